#pragma once

// The migration lease: an exclusive advisory lock on ".channel-migration-v1.lock" in the lite channel's
// folder, taken without waiting, that keeps a second migration out. The lock protects only against
// another migration, not against other writers; every step therefore re-verifies the folder's chain and
// the lock file's identity before it reads or writes.

#include <filesystem>
#include <string_view>

#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/migration/directory_chain.hpp"

namespace tolva::migration {

inline constexpr std::string_view kLeaseFileName = ".channel-migration-v1.lock";

// Held from its taking until it is dropped; dropping it closes both handles, which releases the lock.
// The lock file itself is never removed.
struct MigrationLease {
  std::filesystem::path root;
  DirectoryChain chain;
  base::UniqueFd root_handle;
  base::UniqueFd lock_handle;
  base::DirChain parents;  // the chain held from "/" to the root, for re-checking it without a walk
};

// Walks the lite root, creates the lock file (0600, exclusively) or reuses an existing one as it is,
// requires it to be an empty private single-link file, locks it without waiting, flushes the file and the
// folder, and verifies the new lease at once. Codes: "TWIN_MIGRATION_LEASE_UNSAFE" (the walk, a wrong or
// unopenable lock file, a failed flush), "TWIN_MIGRATION_BUSY" (another process holds the lock),
// "TWIN_MIGRATION_LEASE_CHANGED".
Result<MigrationLease> take_migration_lease(const std::filesystem::path& lite_root);

// `verify_migration_lease`: the root's chain walked afresh must equal the held one, and the lock file
// opened again through the held root handle must be the held file, still empty, 0600, single-link and
// ours. Codes: "TWIN_MIGRATION_LEASE_UNSAFE" (the walk failed), "TWIN_MIGRATION_LEASE_CHANGED".
Status verify_migration_lease(const MigrationLease& lease);

}  // namespace tolva::migration
