/*
 * Copies the loose files of one channel folder into another and answers whether folders hold data
 * that a migration must not overlook. A folder is listed through a descriptor, and its entries are
 * examined through that same descriptor without following links. Temporary files left by store
 * writers are not counted as data, but only when the name fits and the entry is a regular file of
 * the current user. The answers have three outcomes: yes, no, or an error code when something
 * could not be examined, which callers must not take for a no.
 */
#include "src/migration/channel_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/base/bounded_read.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/family/family_store.hpp"
#include "src/local_stores/store_envelope.hpp"
#include "src/migration/directory_chain.hpp"
#include "src/migration/staged_save.hpp"
#include "src/transmit/drafts_custody.hpp"

namespace tolva::migration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadFailed = "TWIN_MIGRATION_READ_FAILED";
constexpr const char* kUnsafe = "TWIN_MIGRATION_UNSAFE";
constexpr std::size_t kCopyPiece = 8192;

bool in_list(NameList list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The names in a folder (opened without following a final link), with a descriptor to examine them by.
struct Listing {
  // Kept open so that entries are examined in the very folder that was listed, even if another
  // folder takes over the path meanwhile.
  base::UniqueFd folder;
  std::vector<std::string> names;
};

// A missing folder is an error here. Callers for whom absence is a normal answer ask look() first.
Result<Listing> list_folder(const fs::path& path) {
  base::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!folder) return fail(kReadFailed);
  auto names = base::list_names_at(folder.get());
  if (!names) return fail(kReadFailed);
  return Listing{std::move(folder), std::move(*names)};
}

// Metadata of a path itself, not following a final link: nothing when it does not exist.
Result<std::optional<base::FileIdentity>> look(const fs::path& path) {
  // Only "not found" turns into an empty answer. Other failures, such as a denied permission, stay
  // errors, so an unreadable path does not pass for a missing one.
  auto seen = base::identity_of_path(path.native());
  if (!seen) {
    if (seen.error().kind == base::FsFailure::NotFound) return std::optional<base::FileIdentity>{};
    return fail(kReadFailed);
  }
  return std::optional<base::FileIdentity>(*seen);
}

// Each property counts: a single byte of content, other permissions or a second hard link makes
// the file more than a bare lock, and the caller then treats it as content.
bool is_empty_lock_file(const base::FileIdentity& id) {
  return id.is_regular() && id.bytes == 0 && id.permissions() == 0600 && id.links == 1 &&
         id.owner_uid == base::effective_uid();
}

// A temporary file of our own staged save, left by a run that was stopped before its rename: transient,
// never the owner's data.
bool is_own_staged_save_leftover(std::string_view name, const base::FileIdentity& id) {
  return is_staged_save_temp_name(name) && id.is_regular() && id.owner_uid == base::effective_uid();
}

// A regular file of ours whose name a store writer uses for its temporary file.
bool is_own_leftover(const NameTest& leftover, std::string_view name, const base::FileIdentity& id) {
  // An unset test matches nothing. The name alone is not enough either, so a folder or link with a
  // temporary file's name still counts as an entry.
  return leftover && leftover(name) && id.is_regular() && id.owner_uid == base::effective_uid();
}

// Copies exactly the expected number of bytes or fails. For 10000 bytes it reads 8192, then 1808,
// then meets the end. If the file has grown so that the second read is full as well, the total of
// 16384 is over the limit and that piece is not written.
base::FsResult<void> stream_copy(int from, int to, std::uint64_t expected) {
  char buffer[kCopyPiece];
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    // An interrupted read delivered nothing, so trying again neither loses nor repeats bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fs_error_from_errno(errno));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // A source that grows or shrinks while it is copied would give a torn copy.
    if (copied > expected) return std::unexpected(base::FsError{base::FsFailure::Changed, 0});
    if (auto ok = base::write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))); !ok) return ok;
  }
  if (copied != expected) return std::unexpected(base::FsError{base::FsFailure::Changed, 0});
  return {};
}

// Answers true when a file was written and false when the destination already held the same bytes.
// With nothing at the target the source is streamed; otherwise it is read whole, compared, and
// saved only after the old file has been moved aside.
Result<bool> copy_one_file(const Listing& listing, const std::string& name, const base::FileIdentity& seen,
                           const fs::path& destination, std::vector<std::string>& quarantined) {
  // A second hard link means the contents can also be changed through another name, so such a file
  // is refused, as is one over the size limit.
  if (seen.links != 1 || seen.bytes > kCopyFileLimit) return fail(kUnsafe);
  auto source = base::open_file_at(listing.folder.get(), name);
  if (!source) return fail(kUnsafe);
  auto opened = base::identity_of(source->get());
  if (!opened) return fail(kUnsafe);
  // The file was examined by name and opened afterwards. Comparing the size and key shows whether
  // another file took the name in between.
  if (opened->bytes != seen.bytes || opened->key() != seen.key()) return fail("TWIN_MIGRATION_SOURCE_CHANGED");

  const fs::path target = destination / name;
  auto existing = look(target);
  if (!existing) return propagate(existing);
  std::optional<std::string> bytes;
  if (*existing) {
    bytes.emplace();
    auto read = base::read_within(source->get(), kCopyFileLimit, seen.bytes);
    if (!read || read->size() != seen.bytes) return fail(kReadFailed);
    *bytes = std::move(*read);
    // Leaving an identical file alone lets a repeated copy run without quarantining what an
    // earlier one already wrote.
    if (channel::same_file_bytes(target, *bytes)) return false;
    if (auto aside = quarantine_existing_file(destination, target, name, quarantined, name); !aside) {
      return propagate(aside);
    }
  }
  // Made only once a file really has to be written, so a source with nothing to copy leaves no
  // empty destination folder behind.
  if (auto ensured = channel::ensure_private_directory(destination); !ensured) {
    return propagate(ensured);
  }
  const int from = source->get();
  auto saved = save_migration_file_with(target, [&bytes, from, &seen](int to) -> base::FsResult<void> {
    // When the bytes were read for the comparison they are also what is saved, so the written file
    // is the one that was compared.
    if (bytes) return base::write_all(to, *bytes);
    return stream_copy(from, to, seen.bytes);
  });
  if (!saved) return fail("TWIN_MIGRATION_SAVE_FAILED");
  return true;
}

}  // namespace

// The tests held as members may be unset, and an unset one simply recognises no name.
bool StoreLeftovers::at_top(std::string_view name) const {
  return family::is_family_temp_name(name) || (house_private && house_private(name));
}

bool StoreLeftovers::in_state(std::string_view name) const { return transmit::is_drafts_temp_name(name); }

// Each store folder has its own rule for temporary names. A folder not listed here has none, so
// whatever lies in it counts as an entry.
bool StoreLeftovers::in_store(std::string_view folder, std::string_view name) const {
  if (folder == "core") return core_state && core_state(name);
  if (folder == "route-receipts") return house_private && house_private(name);
  if (folder == local_stores::kOnboardingStore.root_name) {
    return local_stores::is_store_temp_name(local_stores::kOnboardingStore, name);
  }
  if (folder == local_stores::kProfileStore.root_name) {
    return local_stores::is_store_temp_name(local_stores::kProfileStore, name);
  }
  return false;
}

// Returns how many files were written: with three files of which one is already there unchanged,
// the answer is 2. A folder stops the copy unless it is listed in empty_only and holds nothing but
// leftovers. There is no way back on failure, so files copied before the failing entry stay at the
// destination.
Result<std::uint64_t> copy_channel_files(const fs::path& source, const fs::path& destination, NameList skip_names,
                                         std::vector<std::string>& quarantined, NameList empty_only,
                                         const NameTest& leftover, const FolderNameTest& inner_leftover) {
  auto listing = list_folder(source);
  if (!listing) return propagate(listing);
  std::uint64_t count = 0;
  for (const auto& name : listing->names) {
    if (in_list(skip_names, name)) continue;
    auto seen = base::identity_at(listing->folder.get(), name);
    if (!seen) return fail(kReadFailed);
    // Comes before the owner check, so a link belonging to someone else is passed over instead of
    // failing the copy.
    if (seen->is_symlink() || is_own_leftover(leftover, name, *seen)) continue;
    if (seen->owner_uid != base::effective_uid()) return fail(kUnsafe);
    if (seen->is_directory()) {
      if (in_list(empty_only, name)) {
        // Stays unset when the caller gave no inner test, and then a single entry of whatever name
        // makes the folder count as filled.
        NameTest inner;
        if (inner_leftover) {
          inner = [&inner_leftover, &name](std::string_view entry) { return inner_leftover(name, entry); };
        }
        auto has = dir_has_entries(source / name, inner);
        if (!has) return propagate(has);
        if (!*has) continue;
      }
      return fail("TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED");
    }
    if (!seen->is_regular()) continue;
    auto written = copy_one_file(*listing, name, *seen, destination, quarantined);
    if (!written) return propagate(written);
    if (*written) ++count;
  }
  return count;
}

// Stops with true at the first finding. A name in skip_names is not ignored outright when it is
// one of the three stores: "core" with state.json and state.lock is passed over, but an extra
// notes.txt beside them gives true. A missing folder holds nothing.
Result<bool> scan_for_unhandled_data(const fs::path& folder, NameList skip_names, NameList empty_only,
                                     const StoreLeftovers& leftovers) {
  auto seen = look(folder);
  if (!seen) return propagate(seen);
  if (!*seen) return false;
  if (!(*seen)->is_directory()) return fail(kUnsafe);
  auto listing = list_folder(folder);
  if (!listing) return propagate(listing);
  struct StoreFiles {
    std::string_view folder, a, b;
  };
  static constexpr StoreFiles kStores[] = {{"core", "state.json", "state.lock"},
                                           {"onboarding-v1", "preferences.json", ".onboarding.lock"},
                                           {"local-profile-v1", "profile.json", ".profile.lock"}};
  for (const auto& name : listing->names) {
    if (in_list(skip_names, name)) {
      for (const auto& store : kStores) {
        if (name != store.folder) continue;
        auto foreign = directory_has_foreign_entries(
            folder / name, store.a, store.b,
            [&leftovers, &store](std::string_view entry) { return leftovers.in_store(store.folder, entry); });
        if (!foreign) return propagate(foreign);
        if (*foreign) return true;
      }
      continue;
    }
    auto entry = base::identity_at(listing->folder.get(), name);
    if (!entry) return fail(kReadFailed);
    if (entry->is_directory()) {
      if (!in_list(empty_only, name)) return true;
      auto has = dir_has_entries(folder / name, [&leftovers, &name](std::string_view entry) {
        return leftovers.in_store(name, entry);
      });
      if (!has) return propagate(has);
      if (*has) return true;
      continue;
    }
    // The one regular file that counts as a finding by its name; other regular files are passed
    // over. Links and special files reach the failure below.
    if (name == "transmit-drafts-v1.json") return true;
    if (entry->is_regular()) continue;
    return fail(kUnsafe);
  }
  return false;
}

// Unlike dir_has_entries, a missing folder is an error here, since callers come with a name they
// have just seen in a listing.
Result<bool> directory_has_foreign_entries(const fs::path& folder, std::string_view a, std::string_view b,
                                           const NameTest& leftover) {
  auto seen = look(folder);
  if (!seen) return propagate(seen);
  if (!*seen) return fail(kReadFailed);
  if (!(*seen)->is_directory()) return fail(kUnsafe);
  auto listing = list_folder(folder);
  if (!listing) return propagate(listing);
  for (const auto& name : listing->names) {
    const bool allowed = name == a || name == b;
    if (!allowed && !(leftover && leftover(name))) return true;
    auto entry = base::identity_at(listing->folder.get(), name);
    if (!entry) return fail(kReadFailed);
    // The two expected names must be regular files, so a folder called state.json is foreign. A
    // leftover must also be a regular file of ours, not merely carry a fitting name.
    if (allowed ? !entry->is_regular() : !is_own_leftover(leftover, name, *entry)) return true;
  }
  return false;
}

Result<bool> dir_has_entries(const fs::path& folder, const NameTest& leftover) {
  auto seen = look(folder);
  if (!seen) return propagate(seen);
  if (!*seen) return false;
  if (!(*seen)->is_directory()) return fail(kUnsafe);
  auto listing = list_folder(folder);
  if (!listing) return propagate(listing);
  for (const auto& name : listing->names) {
    // The name is tried first, so metadata is read only for entries that could be leftovers.
    if (!(leftover && leftover(name))) return true;
    auto entry = base::identity_at(listing->folder.get(), name);
    if (!entry) return fail(kReadFailed);
    if (!is_own_leftover(leftover, name, *entry)) return true;
  }
  return false;
}

// Walks down until it meets something that counts. Folders alone do not: a tree of empty folders
// gives false, while a single empty file at its bottom gives true. The skip list and the left-out
// path hold at every depth.
Result<bool> tree_holds_content(const fs::path& folder, NameList skip_names, const fs::path& left_out,
                                bool lock_allowance, const NameTest& leftover) {
  auto seen = look(folder);
  if (!seen) return propagate(seen);
  if (!*seen) return false;
  // Something other than a folder sits where the folder belongs. It is reported as content, so
  // that it is not mistaken for an empty place.
  if (!(*seen)->is_directory()) return true;
  auto listing = list_folder(folder);
  if (!listing) return propagate(listing);
  for (const auto& name : listing->names) {
    if (in_list(skip_names, name)) continue;
    const fs::path path = folder / name;
    if (!left_out.empty() && same_path_components(path, left_out)) continue;
    auto entry = base::identity_at(listing->folder.get(), name);
    if (!entry) return fail(kReadFailed);
    if (lock_allowance && (name == ".device.lock" || name == ".drafts.lock")) {
      if (is_empty_lock_file(*entry)) continue;
      // A file with a lock's name that is not a bare lock may hold something, so it counts as
      // content.
      return true;
    }
    if (is_own_staged_save_leftover(name, *entry) || is_own_leftover(leftover, name, *entry)) continue;
    if (!entry->is_directory()) return true;
    // The lock allowance and the leftover test are not passed down. They apply to the top folder
    // alone, and a lock file in a subfolder counts as content.
    auto inner = tree_holds_content(path, skip_names, left_out, false);
    if (!inner) return propagate(inner);
    if (*inner) return true;
  }
  return false;
}

Result<bool> channel_has_local_data(const fs::path& app_data, const channel::TwinLocal& layout,
                                    const fs::path& left_out, const StoreLeftovers& leftovers) {
  // The store temporaries lie at the top of the application folder, where the lock allowance applies,
  // and the drafts store's at the top of the state folder.
  const NameTest at_top = [&leftovers](std::string_view name) { return leftovers.at_top(name); };
  const NameTest in_state = [&leftovers](std::string_view name) { return leftovers.in_state(name); };
  const struct {
    const fs::path& folder;
    NameList skip;
    bool allowance;
    NameTest leftover;
  } scans[] = {{app_data, kApplicationContentSkipList, true, at_top},
               {layout.state_root, kStateContentSkipList, false, in_state},
               {layout.records_store, {}, false, {}}};
  // The scans run in order and the first hit or error ends them. The records store comes last with
  // no skip list, lock allowance or store leftovers, so nearly everything but empty folders counts
  // there.
  for (const auto& scan : scans) {
    auto found = tree_holds_content(scan.folder, scan.skip, left_out, scan.allowance, scan.leftover);
    if (!found) return propagate(found);
    if (*found) return true;
  }
  return false;
}

}  // namespace tolva::migration
