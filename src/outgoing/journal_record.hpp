#pragma once

// One outgoing operation's journal record: the file <operation id>.json in the journal folder, holding
// the frozen message, the binding a confirmation must match and the delivery state. Records are read
// and written only through read_operation_record and write_operation_record, both under the journal lock,
// and every read and every write runs check_record_binding.
//
// Codes: "JOURNAL_RECORD_INVALID", "JOURNAL_RECORD_BINDING", "INVALID_OPERATION_ID",
// "INVALID_STORED_STATE", "INVALID_STORED_THREAD", "INVALID_STORED_RECEIPT", "OPERATION_NOT_FOUND",
// "SERIALIZE"; the codes of the journal reads, the record writer and the frozen message check pass
// through unchanged. A record that fails a rule is never repaired or skipped.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/outgoing/mail_types.hpp"
#include "src/outgoing/record_writer.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kJournalSchema = "TOLVA_OUTGOING_JOURNAL_V1";
// The longest confirmation window after a prepare, in seconds.
inline constexpr std::uint64_t kConfirmationWindow = 300;

enum class DeliveryState { PREPARED, SENDING, SENT, UNKNOWN, ABANDONED };
enum class FailureReason {
  TRANSPORT_AMBIGUOUS,
  TRANSPORT_PANIC,
  INTERRUPTED,
  AUTHORITY_WITHDRAWN,
  INVALID_PROVIDER_RECEIPT,
  PERSISTENCE_UNCERTAIN,
};
const char* state_name(DeliveryState state);
const char* reason_name(FailureReason reason);

struct Record {
  std::string schema{kJournalSchema};
  std::string owner;
  FrozenData frozen;
  std::string session;
  std::string nonce;
  std::string window;
  std::uint64_t expires_at = 0;
  DeliveryState state = DeliveryState::PREPARED;
  std::optional<std::string> provider_message_id;
  std::optional<std::string> provider_thread_id;
  std::optional<FailureReason> reason;
  bool operator==(const Record&) const = default;
};

// Re-derives the preview and the message text from a frozen operation's inputs and compares them with
// the stored ones (the composition supplies it); nothing, or its code.
using FrozenMessageCheck = std::function<Status(const FrozenData&)>;

// What the engine brings to every record read and write: its journal's owner id and the frozen check.
struct RecordBinding {
  std::string owner_id;
  FrozenMessageCheck check_frozen_message;
};

// Pure: the record belongs to this journal under this file name, and its state and receipt cohere.
Status check_record_binding(const Record& record, std::string_view owner_id, std::string_view file_name,
                                   const FrozenMessageCheck& check_frozen_message);

// The record's file text: compact JSON with the eleven keys in declared order.
std::string serialize_record(const Record& record);
// Reads a record file's text strictly; any failure is "JOURNAL_RECORD_INVALID".
Result<Record> parse_record(std::string_view bytes);

struct StoredRecord {
  Record record;
  std::string sha256;  // of the bytes read: the compare-and-swap token of a later rewrite
};

// Reads and checks one record under the held lock; an absent file is "OPERATION_NOT_FOUND".
Result<StoredRecord> read_operation_record(const RecordBinding& binding, const JournalLock& lock,
                                            std::string_view file_name);

// Checks, serialises and writes the record under its operation id's name. Answers the SHA-256 of the
// bytes written, the expectation of the next rewrite.
Result<std::string> write_operation_record(const RecordBinding& binding, const JournalLock& lock,
                                            const Record& record, const Expectation& expected,
                                            const CustodyGuard& guard,
                                            base::RandomSource& random = base::system_random());

// A record found SENDING when the journal is opened was being sent by a process that stopped: it becomes
// UNKNOWN with reason INTERRUPTED (receipt ids kept as they were), never to be sent again. Records in
// other states are left alone. Answers the record as it now stands.
Result<Record> settle_interrupted_record(const RecordBinding& binding, const JournalLock& lock,
                                          std::string_view file_name,
                                          base::RandomSource& random = base::system_random());

}  // namespace tolva::outgoing
