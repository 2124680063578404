/*
 * Keeps two migrations apart with one exclusive lock file. Taking a lease walks to the root
 * folder, opens the lock file relative to the walked handle, locks it and passes the finished
 * lease to the verifier. Verification changes nothing and compares the path and the lock name as
 * they stand now with the handles the lease holds.
 */
#include "src/base/file_lock.hpp"
#include "src/base/result.hpp"
#include "src/migration/migration_lease.hpp"

namespace tolva::migration {

namespace {

bool is_empty_private_file(const base::FileIdentity& id) {
  return id.is_regular() && id.bytes == 0 && id.permissions() == 0600 && id.links == 1 &&
         id.owner_uid == base::effective_uid();
}

}  // namespace

Result<MigrationLease> take_migration_lease(const std::filesystem::path& lite_root) {
  auto walked = open_directory_chain(lite_root);
  if (!walked) return propagate(walked);
  const auto unsafe = [] { return fail("TWIN_MIGRATION_LEASE_UNSAFE"); };

  auto lock = base::create_file_at(walked->folder.get(), kLeaseFileName, 0600);
  if (!lock && lock.error().kind == base::FsFailure::Exists) {
    // A lock file of an earlier run is reused as it stands; its mode is never changed.
    lock = base::open_file_rw_at(walked->folder.get(), kLeaseFileName);
  }
  if (!lock) return unsafe();
  auto identity = base::identity_of(lock->get());
  if (!identity || !is_empty_private_file(*identity)) return unsafe();

  if (auto locked = base::try_lock_exclusive(lock->get()); !locked) {
    if (locked.error().kind == base::FsFailure::Busy) return fail("TWIN_MIGRATION_BUSY");
    return unsafe();
  }
  if (!base::sync_fd(lock->get()) || !base::sync_fd(walked->folder.get())) return unsafe();

  MigrationLease lease{lite_root, std::move(walked->chain), std::move(walked->folder), std::move(*lock),
                       std::move(walked->held)};
  // Between opening and locking, the name could have come to lead to another file, which a second
  // migration could lock as well; checking here refuses such a lease.
  if (auto verified = verify_migration_lease(lease); !verified) return propagate(verified);
  return lease;
}

Status verify_migration_lease(const MigrationLease& lease) {
  const auto changed = [] { return fail("TWIN_MIGRATION_LEASE_CHANGED"); };
  // False may only mean that the cheap check could not tell, so the full walk decides and supplies
  // the error code.
  if (!same_chain_by_status(lease.parents)) {
    auto walked = open_directory_chain(lease.root);
    if (!walked) return propagate(walked);
    if (walked->chain != lease.chain) return changed();
  }
  auto fresh = base::open_file_at(lease.root_handle.get(), kLeaseFileName);
  if (!fresh) return changed();
  auto fresh_id = base::identity_of(fresh->get());
  auto held_id = base::identity_of(lease.lock_handle.get());
  if (!fresh_id || !held_id) return changed();
  // The held handle keeps its inode in use, so a lock file deleted and created again cannot show
  // the same key.
  if (fresh_id->key() != held_id->key() || !is_empty_private_file(*fresh_id)) return changed();
  return {};
}

}  // namespace tolva::migration
