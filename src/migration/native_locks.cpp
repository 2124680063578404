/*
 * Notices whether another program has touched a channel folder's lock files, without taking any
 * lock. Holding records the folder chain and, for each name, either its absence or an open handle
 * with its identity; verification repeats the same opening and compares the results. The holder
 * stays unchanged, so every later check is made against the first state.
 */
#include "src/base/result.hpp"
#include "src/migration/native_locks.hpp"

namespace tolva::migration {

namespace {

constexpr const char* kUnsafe = "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE";
constexpr const char* kChanged = "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED";

}  // namespace

Result<NativeLockEntry> open_native_lock_entry(int root_handle, std::string_view name) {
  NativeLockEntry entry;
  // The name is kept for an absent file too, since verification must look it up again.
  entry.name = std::string(name);
  auto file = base::open_file_at(root_handle, name);
  if (!file) {
    if (file.error().kind == base::FsFailure::NotFound) return entry;
    return fail(kUnsafe);
  }
  auto identity = base::identity_of(file->get());
  if (!identity || !identity->is_regular() || identity->bytes != 0 || identity->permissions() != 0600 ||
      identity->owner_uid != base::effective_uid() || identity->links != 1) {
    return fail(kUnsafe);
  }
  entry.identity = *identity;
  entry.handle = std::move(*file);
  return entry;
}

Result<NativeLockHolder> hold_native_initialization_locks(const std::filesystem::path& root) {
  auto walked = open_directory_chain(root);
  if (!walked) return propagate(walked);
  NativeLockHolder holder{root, std::move(walked->chain), std::move(walked->folder), {}};
  for (std::size_t i = 0; i < kNativeLockNames.size(); ++i) {
    auto entry = open_native_lock_entry(holder.root_handle.get(), kNativeLockNames[i]);
    if (!entry) return propagate(entry);
    holder.entries[i] = std::move(*entry);
  }
  // The entries are opened one after the other, so this check catches a change to the first while
  // the second was being opened.
  if (auto verified = verify_native_initialization_locks(holder); !verified) {
    return propagate(verified);
  }
  return holder;
}

Status verify_native_initialization_locks(const NativeLockHolder& holder) {
  auto walked = open_directory_chain(holder.root);
  if (!walked) return propagate(walked);
  if (walked->chain != holder.chain) return fail(kChanged);
  for (const auto& held : holder.entries) {
    auto fresh = open_native_lock_entry(holder.root_handle.get(), held.name);
    // The code depends on the change: a lock file that now holds one byte fails the opening rule
    // and is UNSAFE, while one that only got a new time is CHANGED.
    if (!fresh) return propagate(fresh);
    // This works both ways: a file that appeared and a file that vanished each stop the step.
    if (held.present() != fresh->present()) return fail(kChanged);
    if (!held.present()) continue;
    // Every field of the identity, the times included: a House client touching its lock file counts.
    if (fresh->identity != held.identity) return fail(kChanged);
    auto now = base::identity_of(held.handle->get());
    if (!now || *now != held.identity) return fail(kChanged);
  }
  return {};
}

}  // namespace tolva::migration
