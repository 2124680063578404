#pragma once

// The two records of the recovered-mail store besides its item files: the header, which binds the store
// to one owner, one folder and one verified spool manifest, and the recovery ledger, which records for
// every item how far its import has come (one intent per item). Both are written in the encoding of every
// mail transfer record (compact JSON, declared field order, generic values with sorted members, one line
// feed) and read back strictly with exact member sets.
//
// Codes: "MAIL_TRANSFER_JSON" (a record cannot be encoded), "MAIL_TRANSFER_STRICT_JSON" and
// "MAIL_TRANSFER_SHAPE" (bytes that do not read back as the record). The store's own rules over a read
// ledger are checked by the store (parse_recovery_ledger).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/mail_transfer/spool_format.hpp"

namespace tolva::migration {

inline constexpr std::string_view kRecoveredHeaderName = "00000000000000000000000000000000.json";
inline constexpr std::string_view kRecoveryLedgerName = "11111111111111111111111111111111.json";
inline constexpr std::string_view kRecoveredRootSchema = "TOLVA_RECOVERED_MAIL_ROOT_V1";
inline constexpr std::string_view kRecoveryLedgerSchema = "TOLVA_RECOVERED_MAIL_IMPORT_V1";
inline constexpr std::string_view kIntentPrepared = "PREPARED";
inline constexpr std::string_view kIntentCommitted = "COMMITTED";

struct Header {
  std::string schema{kRecoveredRootSchema};
  std::string owner;  // recovered-mail owner digest of the lite root's owner
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  Manifest manifest;
  std::string manifest_sha256;
};
// Field by field; the manifest as same_manifest compares it.
bool same_header(const Header& a, const Header& b);

// The import state of one item. `stamp` is the slot file as last seen: the stage slot right after it was
// written (PREPARED), the target slot after publication (COMMITTED).
struct Intent {
  std::string state;
  std::string stage;
  std::string target;
  std::string payload_sha256;
  SourceStamp stamp;
  bool operator==(const Intent&) const = default;
};

struct Ledger {
  std::string schema{kRecoveryLedgerSchema};
  std::string job_id;
  std::string source_cut_sha256;
  std::map<std::string, Intent> entries;  // by recovery id, written in ascending byte order
  bool operator==(const Ledger&) const = default;
};

// An item's two files in the store: "a" or "b", the first 31 characters of the recovery id, ".json".
struct SlotNames {
  std::string stage;
  std::string target;
};
SlotNames recovery_slot_names(std::string_view recovery_id);

Result<std::string> write_recovered_header(const Header& header);
Result<Header> read_recovered_header(std::string_view bytes);
Result<std::string> write_recovery_ledger(const Ledger& ledger);

// write_recovery_ledger's bytes for a ledger rewritten many times: each entry's text is kept with the
// entry it encodes and made again only when that entry changed, so one rewrite encodes the changed
// entries, not the whole ledger.
class LedgerEncoding {
 public:
  Result<std::string> encode(const Ledger& ledger);

 private:
  std::map<std::string, std::pair<Intent, std::string>> entries_;  // recovery id -> entry and its text
};
// Strict reading and conversion only (MAIL_TRANSFER_STRICT_JSON, MAIL_TRANSFER_SHAPE).
Result<Ledger> read_recovery_ledger(std::string_view bytes);

}  // namespace tolva::migration
