/*
 * Opens, locks, reads and replaces the files of the drafts store relative to one held folder
 * descriptor. lock_drafts_store comes first: the DraftsStoreLock it answers is what the reads and
 * writes work on, and the verify methods compare what a name leads to now with what that lock
 * holds. The two writers hand their checks to publish_file as a callback, so these run on the
 * finished temporary file just before it takes the real name. The callback's own error, a guard's
 * included, travels out through a local Status.
 */
#include "src/transmit/drafts_custody.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "src/base/file_lock.hpp"
#include "src/base/private_files.hpp"
#include "src/base/result.hpp"

namespace tolva::transmit {
namespace {

// A lock that stays held costs about 100 x 5 ms = 500 ms before BUSY is answered.
// lock_drafts_store waits for two locks in turn, so it can keep its caller for about one second.
constexpr int kLockTries = 100;
constexpr auto kLockPause = std::chrono::milliseconds(5);

// One counter for both temporary-name forms, so no two names of this process ever repeat.
std::atomic<std::uint64_t> temp_counter{0};

std::unexpected<std::string> custody() { return fail(kStorageCustody); }
std::unexpected<std::string> changed() { return fail(kStorageChanged); }

constexpr std::string_view kTempLead = ".transmit-";
constexpr std::string_view kOwnedTempLead = ".transmit-owned-";

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string next_temp_name(std::string_view prefix) {
  const std::uint64_t n = temp_counter.fetch_add(1);
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// The store's temporaries: `prefix`, the writer's pid, "-" and a counter of this process.
base::TempNameRule temp_rule(std::string_view prefix) {
  // The lambda keeps a view, not a copy, so `prefix` must outlive the rule; both callers pass a
  // constant. is_drafts_temp_name must recognise what next_temp_name makes, or leftovers would not
  // be found at the next lock.
  return {[prefix] { return next_temp_name(prefix); }, is_drafts_temp_name};
}

Status run_guard(const StoreGuard& guard) {
  // A store write must never go on because nobody checked its authority.
  if (!guard) return custody();
  return guard();
}

Status try_lock_repeatedly(int fd) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (base::try_lock_exclusive(fd)) return {};
    std::this_thread::sleep_for(kLockPause);
  }
  return fail(kStorageBusy);
}

Result<base::UniqueFd> open_or_create_lock_file(int folder_fd) {
  // One round is normally enough: open the file, or create it when absent. The second round serves
  // the race in which creation finds the name taken. If the name then vanishes and creation loses
  // again, the loop ends with CUSTODY instead of trying without limit.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = base::open_file_rw_at(folder_fd, kLockFileName);
    if (opened) return std::move(*opened);
    if (opened.error().kind != base::FsFailure::NotFound) return custody();
    auto made = base::create_file_at(folder_fd, kLockFileName, 0600);
    if (made) return std::move(*made);
    // Another process made it between our two opens: open theirs.
    if (made.error().kind != base::FsFailure::Exists) return custody();
  }
  return custody();
}

}  // namespace

bool is_drafts_temp_name(std::string_view name) {
  std::string_view rest;
  // The longer lead is tested first because it also begins with the shorter one. Tested the other
  // way round, ".transmit-owned-12-3" would leave "owned-12-3", whose part before the dash is no
  // number, and the leftover would not be recognised.
  if (name.starts_with(kOwnedTempLead)) {
    rest = name.substr(kOwnedTempLead.size());
  } else if (name.starts_with(kTempLead)) {
    rest = name.substr(kTempLead.size());
  } else {
    return false;
  }
  const auto dash = rest.find('-');
  return dash != std::string_view::npos && is_digits(rest.substr(0, dash)) && is_digits(rest.substr(dash + 1));
}

bool is_private_file(const base::FileIdentity& status) {
  // The mask 077 covers all group and other bits: 0600 passes, 0640 does not. A link count of one
  // refuses a file with a second name, through which its bytes could change, and one already
  // unlinked, whose count is zero.
  return status.is_regular() && status.bytes <= kStoreFileLimit && (status.mode & 077) == 0 &&
         status.owner_uid == base::effective_uid() && status.links == 1;
}

bool is_private_folder(const base::FileIdentity& status) {
  return status.is_directory() && (status.mode & 077) == 0 && status.owner_uid == base::effective_uid();
}

Result<base::DirChain> open_private_folder(std::string_view path) {
  if (path.empty() || path.front() != '/') return custody();
  // "." and empty components are dropped as a path normaliser would; ".." and NUL stay and are refused.
  std::string normal;
  std::size_t start = 0;
  // The bound includes path.size() so that the part after the last slash is handled too, even when
  // empty. For "/a//./b/" the parts are "", "a", "", ".", "b" and "", and `normal` becomes "/a/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      normal += '/';
      normal += part;
    }
    start = end + 1;
  }
  if (normal.empty()) normal = "/";
  auto chain = base::DirChain::open(normal);
  if (!chain) return custody();
  auto status = chain->identity();
  if (!status || !is_private_folder(*status)) return custody();
  return std::move(*chain);
}

Result<DraftsStoreLock> lock_drafts_store(std::string_view root) {
  auto folder = open_private_folder(root);
  if (!folder) return propagate(folder);
  // The order is fixed: folder first, lock file second. Each early return destroys the descriptors
  // opened so far, which also gives up a lock already gained.
  if (auto locked = try_lock_repeatedly(folder->fd()); !locked) return propagate(locked);
  auto lock_file = open_or_create_lock_file(folder->fd());
  if (!lock_file) return propagate(lock_file);
  auto status = base::identity_of(lock_file->get());
  if (!status || !is_private_file(*status)) return custody();
  if (auto locked = try_lock_repeatedly(lock_file->get()); !locked) return propagate(locked);
  DraftsStoreLock lock{std::string(root), std::move(*folder), std::move(*lock_file)};
  // While the locks were waited for, the path may have been pointed at another folder, and a lock
  // on the old one would not cover what callers reach by name. On failure the local `lock` is
  // destroyed and both locks are released.
  if (auto ok = verify_store_folder(lock); !ok) return propagate(ok);
  // A write holds both locks while its temporary file exists: every one found now is a leftover.
  base::remove_stale_temporaries(lock.folder_fd(), is_drafts_temp_name);
  return lock;
}

Status verify_store_folder(const DraftsStoreLock& lock) {
  auto held = base::identity_of(lock.folder_fd());
  if (!held) return custody();
  auto fresh = open_private_folder(lock.root);
  if (!fresh) return propagate(fresh);
  auto fresh_status = fresh->identity();
  if (!fresh_status || fresh_status->key() != held->key()) return custody();
  return {};
}

Status verify_store_lock(const DraftsStoreLock& lock) {
  auto held = base::identity_of(lock.lock_file.get());
  if (!held) return custody();
  // If the lock file were deleted and made anew, another process could lock the new file while
  // this one still holds the old. Opening the name again and comparing the keys shows that.
  auto named = base::open_file_at(lock.folder_fd(), kLockFileName);
  if (!named) return custody();
  auto named_status = base::identity_of(named->get());
  if (!named_status) return custody();
  if (!is_private_file(*held) || !is_private_file(*named_status)) return custody();
  if (held->bytes != 0 || named_status->bytes != 0 || held->key() != named_status->key()) return custody();
  return {};
}

StoreFileStamp stamp_of(const base::FileIdentity& status) {
  return status.generation();
}

Result<StoreFileStamp> stamp_store_file(int folder_fd, std::string_view name) {
  auto file = base::open_file_at(folder_fd, name);
  if (!file) {
    // Absence is a good answer, not an error: the Result holds an empty stamp, and two empty
    // stamps are equal. A file that was missing and still is thus counts as unchanged.
    if (file.error().kind == base::FsFailure::NotFound) return StoreFileStamp{};
    return custody();
  }
  auto status = base::identity_of(file->get());
  if (!status || !is_private_file(*status)) return custody();
  return stamp_of(*status);
}

Status confirm_read_unchanged(int folder_fd, std::string_view name, int first_fd,
                              const base::FileIdentity& first) {
  // Two questions need two descriptors. The name opened anew tells whether it still leads to the
  // file that was read; the first descriptor tells whether that file was altered meanwhile. A
  // rename over the name fails the key comparison, while a write in place keeps the key but shows
  // in the size or times.
  auto again = base::open_file_at(folder_fd, name);
  if (!again) return custody();
  auto second = base::identity_of(again->get());
  again->reset();
  if (!second) return custody();
  auto third = base::identity_of(first_fd);
  if (!third) return custody();
  if (!is_private_file(*second) || !is_private_file(*third)) return custody();
  if (first.key() != second->key()) return custody();
  if (first.bytes != third->bytes || first.modified != third->modified ||
      first.modified_ns != third->modified_ns || first.changed != third->changed ||
      first.changed_ns != third->changed_ns) {
    return custody();
  }
  return {};
}

Result<std::optional<std::string>> read_store_file(const DraftsStoreLock& lock, std::string_view name) {
  if (auto ok = verify_store_folder(lock); !ok) return propagate(ok);
  if (auto ok = verify_store_lock(lock); !ok) return propagate(ok);
  auto file = base::open_file_at(lock.folder_fd(), name);
  if (!file) {
    if (file.error().kind == base::FsFailure::NotFound) return std::optional<std::string>{};
    return custody();
  }
  auto first = base::identity_of(file->get());
  if (!first || !is_private_file(*first)) return custody();
  auto bytes = base::read_within(file->get(), kStoreFileLimit);
  if (!bytes) return custody();
  if (auto ok = confirm_read_unchanged(lock.folder_fd(), name, file->get(), *first); !ok) {
    return propagate(ok);
  }
  if (auto ok = verify_store_folder(lock); !ok) return propagate(ok);
  if (auto ok = verify_store_lock(lock); !ok) return propagate(ok);
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_drafts_file(const DraftsStoreLock& lock) {
  if (auto ok = verify_store_folder(lock); !ok) return propagate(ok);
  auto file = base::open_file_at(lock.folder_fd(), kDraftsFileName);
  if (!file) {
    if (file.error().kind == base::FsFailure::NotFound) return std::optional<std::string>{};
    return custody();
  }
  auto status = base::identity_of(file->get());
  if (!status || !is_private_file(*status)) return custody();
  auto bytes = base::read_within(file->get(), kStoreFileLimit);
  if (!bytes) return custody();
  if (auto ok = verify_store_folder(lock); !ok) return propagate(ok);
  return std::optional<std::string>(std::move(*bytes));
}

Status verify_store_unchanged(const DraftsStoreLock& lock, const std::optional<std::string>& drafts,
                              const std::optional<std::string>& principal, const StoreFileStamp& drafts_stamp,
                              const StoreFileStamp& principal_stamp) {
  if (auto ok = verify_store_folder(lock); !ok) return ok;
  if (auto ok = verify_store_lock(lock); !ok) return ok;
  auto drafts_now = read_store_file(lock, kDraftsFileName);
  if (!drafts_now) return propagate(drafts_now);
  if (*drafts_now != drafts) return changed();
  auto principal_now = read_store_file(lock, kPrincipalFileName);
  if (!principal_now) return propagate(principal_now);
  if (*principal_now != principal) return changed();
  // Equal bytes do not suffice: a file replaced by another one with the same content passes the
  // comparisons above, but its stamp differs. Stamping after the reads also covers changes made
  // while they ran.
  auto drafts_stamp_now = stamp_store_file(lock.folder_fd(), kDraftsFileName);
  if (!drafts_stamp_now) return propagate(drafts_stamp_now);
  if (*drafts_stamp_now != drafts_stamp) return changed();
  auto principal_stamp_now = stamp_store_file(lock.folder_fd(), kPrincipalFileName);
  if (!principal_stamp_now) return propagate(principal_stamp_now);
  if (*principal_stamp_now != principal_stamp) return changed();
  if (auto ok = verify_store_folder(lock); !ok) return ok;
  return verify_store_lock(lock);
}

Status write_drafts_file(const DraftsStoreLock& lock, std::string_view bytes, const StoreGuard& guard) {
  // publish_file reports only the step at which it stopped, so the callback leaves its real error
  // here. It is used only for a stop at the check step, when the callback has run and failed; a
  // stop at another step answers CUSTODY.
  Status checked;
  const base::Publication how{.check = [&](const base::StagedFile&) {
    checked = verify_store_folder(lock);
    if (checked) checked = run_guard(guard);
    return checked.has_value();
  }};
  auto placed = base::publish_file(lock.folder_fd(), kDraftsFileName, bytes, temp_rule(kTempLead), how);
  if (!placed) return placed.error().step == base::PublishStep::check ? checked : custody();
  return verify_store_folder(lock);
}

Status replace_store_file(const DraftsStoreLock& lock, std::string_view name, std::string_view bytes,
                          const std::optional<std::string>& drafts, const std::optional<std::string>& principal,
                          const StoreGuard& guard) {
  const int folder = lock.folder_fd();
  // The stamps are taken first and then tied to the caller's expected bytes by
  // verify_store_unchanged, which compares both. The checks before the rename all use this same
  // pair.
  auto drafts_stamp = stamp_store_file(folder, kDraftsFileName);
  if (!drafts_stamp) return propagate(drafts_stamp);
  auto principal_stamp = stamp_store_file(folder, kPrincipalFileName);
  if (!principal_stamp) return propagate(principal_stamp);
  if (auto ok = verify_store_unchanged(lock, drafts, principal, *drafts_stamp, *principal_stamp); !ok) return ok;

  // Everything between the temporary's sync and the rename: the folder and lock, the temporary still
  // the private file we wrote under its name and holding our bytes, and the two files unchanged around the
  // guard.
  Status checked;
  auto before_rename = [&](const base::StagedFile& staged) -> Status {
    if (auto ok = verify_store_folder(lock); !ok) return ok;
    if (auto ok = verify_store_lock(lock); !ok) return ok;
    auto named = stamp_store_file(folder, staged.name());
    if (!named) return propagate(named);
    auto own = base::identity_of(staged.fd());
    // Only the key is compared at this point. A missing name gives an empty stamp, so that case is
    // refused before the stamp is dereferenced.
    if (!*named || !own || !is_private_file(*own) || (*named)->key() != own->key()) return custody();
    if (auto ok = verify_store_unchanged(lock, drafts, principal, *drafts_stamp, *principal_stamp); !ok) return ok;
    // The guard is the caller's code and may take any time, so what was proved before it has to be
    // proved again after it.
    if (auto ok = run_guard(guard); !ok) return ok;
    if (auto ok = verify_store_unchanged(lock, drafts, principal, *drafts_stamp, *principal_stamp); !ok) return ok;
    own = base::identity_of(staged.fd());
    if (!own || !is_private_file(*own)) return custody();
    named = stamp_store_file(folder, staged.name());
    if (!named) return propagate(named);
    // Now the whole stamp must agree, not just the key, so that name and descriptor show one file
    // in one state before its bytes are compared.
    if (*named != stamp_of(*own)) return custody();
    auto read = read_store_file(lock, staged.name());
    if (!read) return propagate(read);
    if (*read != std::optional<std::string>(std::string(bytes))) return custody();
    return {};
  };
  const base::Publication how{
      .check =
          [&](const base::StagedFile& staged) {
            checked = before_rename(staged);
            return checked.has_value();
          },
      // Removed only while the folder is still ours; StagedFile then removes the name only while it still
      // leads to our own file, so anything else put there stays.
      .may_remove = [&](const base::StagedFile&) { return verify_store_folder(lock).has_value(); }};
  auto placed = base::publish_file(folder, name, bytes, temp_rule(kOwnedTempLead), how);
  if (!placed) return placed.error().step == base::PublishStep::check ? checked : custody();

  if (auto ok = verify_store_folder(lock); !ok) return ok;
  if (auto ok = verify_store_lock(lock); !ok) return ok;
  // The rename has happened by now, and a failure from here on does not bring the old file back. A
  // caller told of one must read the store again to learn its content.
  auto placed_bytes = read_store_file(lock, name);
  if (!placed_bytes) return propagate(placed_bytes);
  if (*placed_bytes != std::optional<std::string>(std::string(bytes))) return changed();

  // From here on the replaced file is the one expected.
  std::optional<std::string> drafts_now = drafts;
  std::optional<std::string> principal_now = principal;
  StoreFileStamp drafts_stamp_now = *drafts_stamp;
  StoreFileStamp principal_stamp_now = *principal_stamp;
  // Any name other than the drafts file is taken for the principal file, so callers may pass only
  // these two.
  const bool drafts_replaced = name == kDraftsFileName;
  // The renamed temporary is a different file, so the stamp taken at the start cannot match it.
  // When the principal file is replaced, the drafts keep their old bytes and stamp, while the
  // principal gets the new bytes and this one.
  auto fresh = stamp_store_file(folder, name);
  if (!fresh) return propagate(fresh);
  (drafts_replaced ? drafts_now : principal_now) = std::string(bytes);
  (drafts_replaced ? drafts_stamp_now : principal_stamp_now) = *fresh;
  // This second run of the guard notices authority lost around the rename; its error is answered
  // although the new file is in place.
  if (auto ok = run_guard(guard); !ok) return ok;
  return verify_store_unchanged(lock, drafts_now, principal_now, drafts_stamp_now, principal_stamp_now);
}

}  // namespace tolva::transmit
