/*
 * Converts operation records to and from their JSON text and moves them through the journal under
 * a held lock. A read goes from the file's bytes through parse_record, which judges the shape, to
 * check_record_binding, which judges whether the values belong together and to this owner and file
 * name. A write runs the same binding check before it serializes. Reads and writes both yield the
 * SHA-256 of the file's bytes, which the next rewrite passes as its expectation.
 * settle_interrupted_record joins the two halves in a read, change and conditional write.
 */
#include "src/outgoing/journal_record.hpp"

#include <array>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;
using base::OrderedJson;


// parse_record finds a state or reason only through these two lists. An enumerator that has a name
// below but is left out here could be written and then not read back.
constexpr std::array kStates = {DeliveryState::PREPARED, DeliveryState::SENDING, DeliveryState::SENT,
                                DeliveryState::UNKNOWN, DeliveryState::ABANDONED};
constexpr std::array kReasons = {FailureReason::TRANSPORT_AMBIGUOUS,   FailureReason::TRANSPORT_PANIC,
                                 FailureReason::INTERRUPTED,           FailureReason::AUTHORITY_WITHDRAWN,
                                 FailureReason::INVALID_PROVIDER_RECEIPT, FailureReason::PERSISTENCE_UNCERTAIN};

// The positions are used as numbers in parse_record (2 is "frozen", 6 "expires_at", 7 "state"), so
// a key moved or inserted here must be followed there.
constexpr std::array<std::string_view, 11> kKeys = {"schema", "owner", "frozen", "session",
                                                    "nonce",  "window", "expires_at", "state",
                                                    "provider_message_id", "provider_thread_id", "reason"};
constexpr std::size_t kRequiredKeys = 8;  // the first eight; the last three read as null when absent

bool is_window_scope(std::string_view text) { return is_opaque_id(text); }

// Accepts five shapes. Without a receipt: PREPARED, SENDING or ABANDONED with no reason, and
// UNKNOWN with a reason. With both provider ids: SENT with no reason, and UNKNOWN with a reason. A
// thread id without a message id, or the reverse, is refused in every state.
Status check_receipt_and_state(const Record& r) {
  const bool held = r.state == DeliveryState::PREPARED || r.state == DeliveryState::SENDING ||
                    r.state == DeliveryState::ABANDONED;
  if (!r.provider_message_id) {
    if (r.provider_thread_id) return fail("INVALID_STORED_RECEIPT");
    if (r.state == DeliveryState::SENT) return fail("INVALID_STORED_STATE");
    if (r.state == DeliveryState::UNKNOWN && !r.reason) return fail("INVALID_STORED_STATE");
    if (held && r.reason) return fail("INVALID_STORED_STATE");
    return {};
  }
  if (!r.provider_thread_id || !is_opaque_id(*r.provider_message_id) || !is_opaque_id(*r.provider_thread_id)) {
    return fail("INVALID_STORED_RECEIPT");
  }
  if (r.state == DeliveryState::SENT) {
    if (r.reason) return fail("INVALID_STORED_STATE");
    // A sent reply must have landed in the thread it answers: context thread "t1" with receipt
    // thread "t2" is refused, as is a reply without context. An UNKNOWN record with a receipt is
    // not held to this.
    if (r.frozen.draft.kind == Kind::REPLY &&
        (!r.frozen.context || r.frozen.context->thread_id != *r.provider_thread_id)) {
      return fail("INVALID_STORED_THREAD");
    }
    return {};
  }
  if (r.state == DeliveryState::UNKNOWN && r.reason) return {};
  return fail("INVALID_STORED_STATE");
}

// Absent values are written as null instead of being left out, so a serialized record carries all
// eleven keys.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A key's value that must be a string or null (absent reads as null).
Result<std::optional<std::string>> nullable_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return fail("JOURNAL_RECORD_INVALID");
  return std::optional<std::string>(value->get_ref<const std::string&>());
}

// Dereferences `value` without a null test, so it is only for the required fields, whose presence
// parse_record has established first.
Result<std::string> required_text(const Json* value) {
  if (!value->is_string()) return fail("JOURNAL_RECORD_INVALID");
  return value->get_ref<const std::string&>();
}

}  // namespace

// These names are also the stored form that parse_record compares with, so renaming one makes
// existing records with that state unreadable. The return after the switch is reached only by a
// value outside the enumerators.
const char* state_name(DeliveryState state) {
  switch (state) {
    case DeliveryState::PREPARED: return "PREPARED";
    case DeliveryState::SENDING: return "SENDING";
    case DeliveryState::SENT: return "SENT";
    case DeliveryState::UNKNOWN: return "UNKNOWN";
    case DeliveryState::ABANDONED: return "ABANDONED";
  }
  return "UNKNOWN";
}

const char* reason_name(FailureReason reason) {
  switch (reason) {
    case FailureReason::TRANSPORT_AMBIGUOUS: return "TRANSPORT_AMBIGUOUS";
    case FailureReason::TRANSPORT_PANIC: return "TRANSPORT_PANIC";
    case FailureReason::INTERRUPTED: return "INTERRUPTED";
    case FailureReason::AUTHORITY_WITHDRAWN: return "AUTHORITY_WITHDRAWN";
    case FailureReason::INVALID_PROVIDER_RECEIPT: return "INVALID_PROVIDER_RECEIPT";
    case FailureReason::PERSISTENCE_UNCERTAIN: return "PERSISTENCE_UNCERTAIN";
  }
  return "PERSISTENCE_UNCERTAIN";
}

Status check_record_binding(const Record& r, std::string_view owner_id, std::string_view file_name,
                                   const FrozenMessageCheck& check_frozen_message) {
  if (r.schema != kJournalSchema || r.owner != owner_id) return fail("JOURNAL_RECORD_BINDING");
  if (!is_lower_hex(r.frozen.operation_id, 32)) return fail("INVALID_OPERATION_ID");
  // A record copied under another operation's file name is refused here, even though its content
  // is otherwise valid.
  if (file_name != r.frozen.operation_id + ".json") return fail("JOURNAL_RECORD_BINDING");
  if (!is_lower_hex(r.session, 32) || !is_lower_hex(r.nonce, 32) || !is_window_scope(r.window)) {
    return fail("JOURNAL_RECORD_BINDING");
  }
  // The first test refuses equal times and keeps the subtraction from going below zero. For a
  // record created at 1000, an expiry of 1000 fails, 1001 passes the first test, and 1000 +
  // kConfirmationWindow is the last value accepted.
  if (r.frozen.created_at >= r.expires_at || r.expires_at - r.frozen.created_at > kConfirmationWindow) {
    return fail("JOURNAL_RECORD_BINDING");
  }
  // A binding that carries no message check refuses the record; the check is never silently
  // skipped.
  if (!check_frozen_message) return fail("JOURNAL_RECORD_BINDING");
  if (auto ok = check_frozen_message(r.frozen); !ok) return ok;
  return check_receipt_and_state(r);
}

// Keys go out in the order they are added here, while parse_record accepts them in any order. A
// new key must be added to kKeys too, or the record will not parse.
std::string serialize_record(const Record& r) {
  OrderedJson out = OrderedJson::object();
  out["schema"] = r.schema;
  out["owner"] = r.owner;
  out["frozen"] = to_json(r.frozen);
  out["session"] = r.session;
  out["nonce"] = r.nonce;
  out["window"] = r.window;
  out["expires_at"] = r.expires_at;
  out["state"] = state_name(r.state);
  out["provider_message_id"] = optional_text(r.provider_message_id);
  out["provider_thread_id"] = optional_text(r.provider_thread_id);
  out["reason"] = r.reason ? OrderedJson(reason_name(*r.reason)) : OrderedJson(nullptr);
  return base::compact_json(out);
}

// Judges only keys, types and known names. Owner, ids, times and the fit of state and receipt
// remain unchecked until check_record_binding runs on the result.
Result<Record> parse_record(std::string_view bytes) {
  auto value = base::parse_strict_value(bytes);
  if (!value || !value->is_object()) return fail("JOURNAL_RECORD_INVALID");
  // The pointers lead into `value`, which has to stay alive and unchanged until the last field is
  // read.
  std::array<const Json*, kKeys.size()> fields{};
  for (auto it = value->begin(); it != value->end(); ++it) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != it.key()) ++index;
    if (index == kKeys.size()) return fail("JOURNAL_RECORD_INVALID");
    fields[index] = &it.value();
  }
  for (std::size_t i = 0; i < kRequiredKeys; ++i) {
    if (fields[i] == nullptr) return fail("JOURNAL_RECORD_INVALID");
  }
  Record r;
  auto text = [&](std::size_t i, std::string& into) -> bool {
    auto t = required_text(fields[i]);
    if (t) into = std::move(*t);
    return t.has_value();
  };
  if (!text(0, r.schema) || !text(1, r.owner) || !text(3, r.session) || !text(4, r.nonce) || !text(5, r.window)) {
    return fail("JOURNAL_RECORD_INVALID");
  }
  auto frozen = read_frozen_data(*fields[2]);
  if (!frozen) return fail("JOURNAL_RECORD_INVALID");
  r.frozen = std::move(*frozen);
  // Refuses negative and fractional numbers and digits in a string, so the conversion below cannot
  // alter the value.
  if (!fields[6]->is_number_unsigned()) return fail("JOURNAL_RECORD_INVALID");
  r.expires_at = fields[6]->get<std::uint64_t>();
  std::string state;
  if (!text(7, state)) return fail("JOURNAL_RECORD_INVALID");
  bool state_known = false;
  for (DeliveryState s : kStates) {
    if (state == state_name(s)) r.state = s, state_known = true;
  }
  if (!state_known) return fail("JOURNAL_RECORD_INVALID");
  auto message_id = nullable_text(fields[8]);
  auto thread_id = nullable_text(fields[9]);
  auto reason = nullable_text(fields[10]);
  if (!message_id || !thread_id || !reason) return fail("JOURNAL_RECORD_INVALID");
  r.provider_message_id = std::move(*message_id);
  r.provider_thread_id = std::move(*thread_id);
  if (*reason) {
    for (FailureReason f : kReasons) {
      if (**reason == reason_name(f)) r.reason = f;
    }
    // A null reason never gets here; a reason still unset after the loop means the text matched no
    // known name.
    if (!r.reason) return fail("JOURNAL_RECORD_INVALID");
  }
  return r;
}

// The digest is that of the bytes as stored, not of the record serialized again. The two can
// differ: a file that omits the three optional keys parses like one holding nulls, yet has another
// digest.
Result<StoredRecord> read_operation_record(const RecordBinding& binding, const JournalLock& lock,
                                            std::string_view file_name) {
  auto file = read_journal_file(lock, file_name);
  if (!file) return propagate(file);
  if (!*file) return fail("OPERATION_NOT_FOUND");
  auto record = parse_record((*file)->bytes);
  if (!record) return propagate(record);
  if (auto ok = check_record_binding(*record, binding.owner_id, file_name, binding.check_frozen_message); !ok) {
    return propagate(ok);
  }
  return StoredRecord{std::move(*record), std::move((*file)->sha256)};
}

Result<std::string> write_operation_record(const RecordBinding& binding, const JournalLock& lock,
                                            const Record& record, const Expectation& expected,
                                            const CustodyGuard& guard, base::RandomSource& random) {
  if (!is_lower_hex(record.frozen.operation_id, 32)) return fail("INVALID_OPERATION_ID");
  // The name is derived from the record itself, so a caller cannot store it under another
  // operation's name.
  const std::string name = record.frozen.operation_id + ".json";
  // A record that would not read back is never written.
  if (auto ok = check_record_binding(record, binding.owner_id, name, binding.check_frozen_message); !ok) {
    return propagate(ok);
  }
  const std::string bytes = serialize_record(record);
  if (auto ok = write_private_record(lock, name, expected, bytes, guard, random); !ok) {
    return propagate(ok);
  }
  // Hashes the very bytes handed to the writer, so the caller can use the result as its next
  // expectation without reading the file again.
  return base::sha256_hex(bytes);
}

// Records in any state but SENDING come back unchanged and without a write, so a second run over a
// settled record does nothing.
Result<Record> settle_interrupted_record(const RecordBinding& binding, const JournalLock& lock,
                                          std::string_view file_name, base::RandomSource& random) {
  auto stored = read_operation_record(binding, lock, file_name);
  if (!stored) return propagate(stored);
  if (stored->record.state != DeliveryState::SENDING) return std::move(stored->record);
  Record settled = std::move(stored->record);
  // State and reason must change together: UNKNOWN without a reason, or SENDING with one, fails
  // the binding check and would not be written.
  settled.state = DeliveryState::UNKNOWN;
  settled.reason = FailureReason::INTERRUPTED;
  // Passing the digest from the read makes the write conditional on the file still being the one
  // read. The move above took only the record, so the digest is intact.
  auto written = write_operation_record(binding, lock, settled, stored->sha256, CustodyGuard::none(), random);
  if (!written) return propagate(written);
  return settled;
}

}  // namespace tolva::outgoing
