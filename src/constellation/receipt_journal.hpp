#pragma once

// The hash-chained lifecycle receipt journal ("receipts.jsonl") with its head and the registry identity: the
// receipt value, its rules, the load that verifies the journal and the append that extends it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::constellation {

using Json = base::Json;

class Registry;

inline constexpr std::string_view kIdentitySchema = "TOLVA_CONSTELLATION_STATE_V1";
inline constexpr std::string_view kHeadSchema = "TOLVA_MODULE_RECEIPT_HEAD_V1";
inline constexpr std::string_view kReceiptSchema = "TOLVA_MODULE_LIFECYCLE_RECEIPT_V1";

inline constexpr std::size_t kReceiptJournalLimit = 67'108'864;  // receipts.jsonl

// One lifecycle receipt, the 14 fields in their declared order.
struct Receipt {
  std::string schema;
  std::uint64_t sequence = 0;
  std::string previous_sha256;
  std::string receipt_sha256;
  std::string timestamp_ns;
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
  std::uint64_t instance = 0;
  std::string event;
  std::string state;
  std::vector<std::string> permissions;
  std::string health;
  bool removed = false;
};

// What the journal load answers: how many receipts the journal holds, the last one's digest and each
// module's latest receipt.
struct JournalState {
  std::string catalogue_sha256;
  std::uint64_t receipt_count = 0;
  std::string last_receipt_sha256 = std::string(64, '0');  // 64 "0" characters for an empty journal
  std::map<std::string, Receipt> latest;
};

// One step forward along AVAILABLE, VERIFIED, PERMISSIONS, BOUND, READY, ACTIVE, QUIET, DISCONNECTED.
bool lifecycle_step_allowed(std::string_view from, std::string_view to);

// The receipt as a JSON object with its 14 members.
Json receipt_value(const Receipt& receipt);
// Reads a JSON object with exactly the 14 members; "JOURNAL_INVALID" otherwise.
Result<Receipt> receipt_from_value(const Json& value);
// SHA-256 of the canonical text of the receipt without "receipt_sha256".
Result<std::string> receipt_digest(const Receipt& receipt);
// The field rules and the event's rule against the module's previous receipt; "JOURNAL_INVALID".
Status check_receipt(const Receipt* previous, const Receipt& receipt);

// Reads the whole journal and verifies every line (canonical text, sequence, chain link, digest and the
// event's rule), then the head and the identity; initialises a fresh root and rolls a lagging head forward.
// An unfinished last line that the head does not count (an append killed inside its write) is cut off,
// and the cut is told on standard error in one line naming the journal and the number of bytes cut.
// Runs under the registry lock; any thread.
//
// The process keeps, per registry root, a copy of the journal bytes it verified with what they verified to.
// A load compares the file's first bytes with that copy in full and checks only the lines after it; a file
// that differs anywhere in the copied bytes (changed, shortened, reordered, regrown) is checked whole again,
// so every answer is the one a check of the whole file gives. The copy costs as much memory as the journal.
Result<JournalState> load_journal(Registry& registry);

// Fills schema, sequence, chain, time and digest, checks the receipt, makes the line durable and then
// rewrites the head. A line that could not be written whole is cut off again. Runs under the registry lock
// on the state loaded in the same operation. A durable line joins the process's verified copy when the file
// held exactly that copy before it.
Result<Receipt> append(Registry& registry, JournalState& state, Receipt receipt);

// How many journal lines the loads of this process have parsed and checked for the root; lines verified by
// an earlier load or written by `append` are not counted again.
std::uint64_t journal_lines_checked(const std::filesystem::path& registry_root);

Status write_head(const Registry& registry, std::string_view catalogue_sha256, std::uint64_t sequence,
                  std::string_view receipt_sha256);

}  // namespace tolva::constellation
