#pragma once

// write_private_record: replaces or creates one journal file atomically and durably, and only when the
// file still holds what the caller last read (a compare-and-swap on the SHA-256 of its content).
//
// The bytes go to a fresh ".tmp-<32 hex>" file in the same folder, are synced, read back through the
// name and proved still this write's own, and only then renamed over the target; the folder is synced
// and the target read back. The caller's CustodyGuard runs before the target is first read and again as
// the first of the last checks before the rename.
//
// Codes besides those of the lock, reads and the private file rule:
//   "JOURNAL_NAME_CUSTODY", "JOURNAL_SIZE_LIMIT" (over 64 MiB), the guard's own code,
//   "JOURNAL_CAS_CONFLICT"   the target is not in the expected state, or was replaced meanwhile
//   "RANDOM_UNAVAILABLE", "INVALID_JOURNAL_NAME",
//   "JOURNAL_TEMP_FAILED"    the temporary cannot be created
//   "JOURNAL_WRITE_FAILED", "JOURNAL_SYNC_FAILED" (the record is then not written; nothing is retried)
//   "JOURNAL_TEMP_CUSTODY"   the temporary is no longer this write's file or holds other bytes
//   "JOURNAL_RENAME_FAILED"
//   "JOURNAL_DIRECTORY_SYNC_FAILED", "JOURNAL_POSTVERIFY_FAILED": after the rename; the new content may
//                            be in place, a caller that must know reads the target again.
// A failure before the rename leaves the target as it was and removes this write's temporary when the
// temporary name still leads to it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/random.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/journal.hpp"

namespace tolva::outgoing {

// A caller's check run under the journal lock. The writer answers the kind's fixed code, never the
// check's own text.
class CustodyGuard {
 public:
  using Check = std::function<bool()>;

  static CustodyGuard none() { return CustodyGuard("", {}); }
  static CustodyGuard live_authority(Check check) { return {"LIVE_AUTHORITY_WITHDRAWN", std::move(check)}; }
  static CustodyGuard owner_authority(Check check) { return {"OWNER_AUTHORITY_WITHDRAWN", std::move(check)}; }
  static CustodyGuard source_owner(Check check) { return {"SOURCE_OWNER_CHANGED", std::move(check)}; }
  static CustodyGuard destination_owner(Check check) {
    return {"DESTINATION_OWNER_CHANGED", std::move(check)};
  }

  // Nothing when the check passes (or there is none), else the kind's code.
  Status run() const;

 private:
  CustodyGuard(const char* code, Check check) : code_(code), check_(std::move(check)) {}
  const char* code_;
  Check check_;
};

// Absent: the target must not exist. A digest: the target must hold content with exactly this SHA-256.
using Expectation = std::optional<std::string>;

Status write_private_record(const JournalLock& lock, std::string_view name, const Expectation& expected,
                                   std::string_view content, const CustodyGuard& guard,
                                   base::RandomSource& random = base::system_random());

// The expectation as bytes the caller holds: the target must hold exactly `bytes`, whose SHA-256 is
// `sha256` (a caller that wrote or read the target keeps both). The same write and checks; the reads of
// the target are compared with the bytes instead of being hashed.
struct HeldContent {
  std::string_view bytes;
  std::string_view sha256;
};

Status write_private_record(const JournalLock& lock, std::string_view name, const HeldContent& expected,
                                   std::string_view content, const CustodyGuard& guard,
                                   base::RandomSource& random = base::system_random());

}  // namespace tolva::outgoing
