#pragma once

// The local Gmail source of one Transmit read and the snapshot that records it: the app registration
// file and the account list in the Gmail folder, and the Gmail state's account configuration
// generation, together with everything the read fetched. The read job makes one snapshot; the answer
// composition uses it exactly once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/check.hpp"
#include "src/gmail/private_read.hpp"
#include "src/transmit/source_gmail.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kLocalGmailSourceChanged = "TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED";
inline constexpr std::string_view kSnapshotUsed = "TRANSMIT_LOCAL_GMAIL_SNAPSHOT_USED";
inline constexpr std::string_view kRequestChanged = "TRANSMIT_LOCAL_GMAIL_REQUEST_CHANGED";
// A request that names what an earlier read showed (a generation, a row, a revision) no longer matches.
inline constexpr std::string_view kSourceChanged = "TRANSMIT_SOURCE_CHANGED";

// A flag that goes from false to true once. Moving a snapshot carries its state along.
class UseFlag {
 public:
  UseFlag() = default;
  UseFlag(UseFlag&& other) noexcept : used_(other.used_.load(std::memory_order_acquire)) {}
  UseFlag& operator=(UseFlag&& other) noexcept {
    used_.store(other.used_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  // Sets the flag; true when it was already set.
  bool exchange() { return used_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> used_{false};
};

struct LocalGmailSnapshot {
  std::vector<base::Json> folders;
  gmail::PrivateFileSnapshot registration;
  std::string client_fingerprint;
  std::vector<base::Json> inventory;
  std::vector<base::Json> rows;  // each with a string "id"
  base::SharedOwnerGate owner_gate;  // none: the read runs without a gate
  std::optional<std::string> account_list_digest;  // none: accounts.json did not exist
  base::Json request;
  std::optional<base::Json> pagination;
  std::optional<base::Json> attachment_answer;
  std::shared_ptr<GmailSource> gmail;
  std::uint64_t account_change_count = 0;
  std::uint64_t read_at = 0;  // whole seconds since the Unix epoch
  UseFlag used;
};

// `verify_local_gmail_source`: the owner gate (when there is one), the registration file unchanged, then
// under the Gmail lock the registration and the account list read again and compared with the snapshot
// (client fingerprint, account list digest, configuration generation; a difference is
// "TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED"), then the owner gate again. Every lower text passes through.
Status verify_local_gmail_source(const LocalGmailSnapshot& snapshot);

// `source_still_current`: the source check as a guard for provider page and attachment calls. The
// snapshot must outlive the guard.
gmail::Check source_still_current(const LocalGmailSnapshot& snapshot);

// `source_generation`: hex SHA-256 of "BRASK.TOLVA/LOCAL_GMAIL/scope/v1|" fingerprint "|" D "|" count,
// D being None without an account list and Some("<digest>") with one.
std::string source_generation(const LocalGmailSnapshot& snapshot);

// `scope_fingerprint`: hex SHA-256 of the source generation and the registration read's content digest,
// file identity and folder identity, joined by "|".
std::string scope_fingerprint(const LocalGmailSnapshot& snapshot);

// What the one use of a snapshot gives the answer composition.
struct ReusedSnapshot {
  std::string generation;
  std::vector<base::Json> inventory;
  std::vector<base::Json> rows;
  std::vector<base::Json> folders;
  std::optional<base::Json> pagination;
  std::uint64_t read_at = 0;
  std::optional<base::Json> attachment_answer;
};

// `reuse_read_snapshot`: "TRANSMIT_LOCAL_GMAIL_SNAPSHOT_USED" from the second use on (the first use
// counts even when it failed), "TRANSMIT_LOCAL_GMAIL_REQUEST_CHANGED" when `request` is not the
// snapshot's request as a JSON value, else the source check, else the generation and copies.
Result<ReusedSnapshot> reuse_read_snapshot(LocalGmailSnapshot& snapshot, const base::Json& request);

}  // namespace tolva::transmit
