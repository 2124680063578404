/*
 * Takes exclusive flocks on a source folder and on the lock file in it, then reads and lists the
 * folder under them. lock_source_directory returns a SourceLock that keeps both descriptors open
 * together with the lock file's stamp. read_source_file and list_source_directory run
 * check_source_lock before and after their work, so a result comes back only if the lock file's
 * name still led to the held file at both ends. lock_transmit_draft_source covers the folder that
 * has no lock file: it holds the folder alone, and check_names_absent can be repeated while it is
 * held.
 */
#include "src/mail_transfer/mail_transfer_source_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "src/base/bounded_read.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/base/utf8.hpp"

namespace tolva::migration {

namespace {


// "." under the root, to hold the folder's flock on a description of its own.
Result<base::UniqueFd> open_locked_directory(const PrivateRoot& root) {
  // A flock belongs to the open file description. A dup of root.fd() would share its lock with the
  // root's own descriptor, so closing this one would not release it.
  auto folder = base::open_dir_again(root.fd());
  if (!folder) return fail("SOURCE_DIRECTORY_CUSTODY");
  return std::move(*folder);
}

// Up to 100 tries 5 ms apart. `any_error_waits`: every failure waits (the absence lock); otherwise only
// "would block" and interruptions do, and any other error is SOURCE_LOCK_FAILED at once.
Status lock_folder(int fd, const base::Clock& clock, bool any_error_waits) {
  // The sleep follows the last try too, so a folder that stays busy costs 100 x 5 ms = 500 ms of
  // sleep before SOURCE_BUSY.
  for (int attempt = 1; attempt <= kSourceLockTries; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int error_number = errno;
    // An interrupted call uses up one of the tries like a busy one does.
    if (!any_error_waits && error_number != EINTR && error_number != EWOULDBLOCK) {
      return fail("SOURCE_LOCK_FAILED");
    }
    clock.sleep_for(std::chrono::milliseconds(5));
  }
  return fail("SOURCE_BUSY");
}

// The eight values a lock file keeps while it is held (the change time is left out).
bool same_lock_file(const SourceStamp& a, const SourceStamp& b) {
  // Device and inode tell which file it is; the other values show a change to that same file, such
  // as a hard link added to it (links) or a byte written (bytes, modification time).
  return a.device == b.device && a.inode == b.inode && a.links == b.links && a.bytes == b.bytes &&
         a.modified == b.modified && a.modified_ns == b.modified_ns && a.owner_uid == b.owner_uid && a.mode == b.mode;
}

// `status_failure` names a failed status call only; a file that fails the privacy check keeps that
// check's own code.
Result<SourceStamp> private_stamp(int fd, std::string_view status_failure) {
  if (auto ok = outgoing::check_private_file(fd); !ok) return propagate(ok);
  auto id = base::identity_of(fd);
  if (!id) return fail(status_failure);
  return *id;
}

}  // namespace

Result<SourceLock> lock_source_directory(const PrivateRoot& root, std::string_view name, const base::Clock& clock) {
  if (name != kTransmitLockName && name != kOutgoingLockName) return fail("SOURCE_LOCK_NAME");
  if (auto ok = root.verify(); !ok) return propagate(ok);
  auto directory = open_locked_directory(root);
  if (!directory) return propagate(directory);
  if (auto ok = lock_folder(directory->get(), clock, false); !ok) return propagate(ok);
  // The wait for the folder lock can take half a second, so the root is verified again before the
  // lock file is opened through it.
  if (auto ok = root.verify(); !ok) return propagate(ok);
  auto lock_file = base::open_file_at(root.fd(), name);
  if (!lock_file) return fail("SOURCE_EXISTING_LOCK_REQUIRED");
  auto stamp = private_stamp(lock_file->get(), "SOURCE_LOCK_CUSTODY");
  if (!stamp) return propagate(stamp);
  // A lock file holds no data: a single byte in it refuses the source.
  if (stamp->bytes != 0) return fail("SOURCE_LOCK_CUSTODY");
  // Tried once, because a writer that takes the folder lock first is already kept out by the lock
  // held above. Every failure here reads as busy.
  if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0) return fail("SOURCE_BUSY");
  SourceLock lock(std::string(name), root, *stamp, std::move(*directory), std::move(*lock_file));
  // The stamp dates from before the file's flock. Checking now catches a lock file swapped between
  // the open and the flock.
  if (auto ok = check_source_lock(lock); !ok) return propagate(ok);
  return lock;
}

Status check_source_lock(const SourceLock& lock) {
  if (auto ok = lock.root().verify(); !ok) return ok;
  // A held lock file that no name leads to any more was replaced or removed under us.
  if (auto held = base::identity_of(lock.lock_file_fd()); held && held->links == 0) return fail("SOURCE_LOCK_REPLACED");
  // The link count is looked at first so that a removed lock file is reported as replaced,
  // whatever the privacy check would say about it.
  auto fresh = private_stamp(lock.lock_file_fd(), "SOURCE_LOCK_CUSTODY");
  if (!fresh) return propagate(fresh);
  // If the lock file was renamed away and a new empty one put in its place, the held file still
  // has a link and only the inode found by name differs. Closing this second descriptor leaves the
  // flock alone, as it has a description of its own.
  auto reopened = base::open_file_at(lock.root().fd(), lock.name());
  if (!reopened) return fail("SOURCE_LOCK_REPLACED");
  auto named = private_stamp(reopened->get(), "SOURCE_LOCK_CUSTODY");
  if (!named) return propagate(named);
  if (!same_lock_file(lock.stamp(), *fresh) || !same_lock_file(*fresh, *named)) return fail("SOURCE_LOCK_REPLACED");
  return {};
}

Result<std::optional<SourceFile>> read_source_file(const SourceLock& lock, std::string_view name,
                                                    std::uint64_t limit) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      limit > kSourceReadLimit) {
    return fail("SOURCE_NAME_OR_LIMIT");
  }
  if (auto ok = check_source_lock(lock); !ok) return propagate(ok);
  // The system call would stop at the zero byte: "a.json", a zero byte and "x" would open
  // "a.json".
  if (name.find('\0') != std::string_view::npos) return fail("INVALID_JOURNAL_NAME");
  const int dir = lock.root().fd();
  auto first = base::open_file_at(dir, name);
  if (!first) {
    if (first.error().kind != base::FsFailure::NotFound) return fail("SOURCE_READ_CUSTODY");
    // Absence is an answer too, so it is given only if the lock still holds after the failed open.
    if (auto ok = check_source_lock(lock); !ok) return propagate(ok);
    return std::optional<SourceFile>{};
  }
  auto before = private_stamp(first->get(), "SOURCE_READ_CUSTODY");
  if (!before) return propagate(before);
  // A file of exactly `limit` bytes passes; one byte more is refused before anything is read.
  if (before->bytes > limit) return fail("SOURCE_SIZE_LIMIT");
  auto bytes = base::read_within(first->get(), static_cast<std::size_t>(limit),
                                 static_cast<std::size_t>(before->bytes));
  // More than the limit arrived: the file grew since its look, answered below with every other change.
  const bool grew = !bytes && base::is_too_large(bytes.error());
  if (!bytes && !grew) return fail("SOURCE_READ_FAILED");
  if (auto ok = outgoing::check_private_file(first->get()); !ok) return propagate(ok);
  auto second = base::open_file_at(dir, name);
  if (!second) return fail("SOURCE_READ_CHANGED");
  if (auto ok = outgoing::check_private_file(second->get()); !ok) return propagate(ok);
  // A file that grew, shrank, was rewritten or was replaced by another one under the name shows here.
  if (grew || bytes->size() != before->bytes) return fail("SOURCE_READ_CHANGED");
  // A rewrite of the same length passes the size test. The full stamp, which includes the change
  // time, is compared for the descriptor that was read and for the file now under the name.
  auto after_first = base::identity_of(first->get());
  if (!after_first || *after_first != *before) return fail("SOURCE_READ_CHANGED");
  auto after_second = base::identity_of(second->get());
  if (!after_second || *after_second != *before) return fail("SOURCE_READ_CHANGED");
  if (auto ok = check_source_lock(lock); !ok) return propagate(ok);
  return std::optional<SourceFile>(SourceFile{std::move(*bytes), *before});
}

Result<std::vector<std::string>> list_source_directory(const SourceLock& lock) {
  if (auto ok = check_source_lock(lock); !ok) return propagate(ok);
  auto listed = [&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    const auto take = [&](std::string_view name) -> Status {
      if (!base::is_valid_utf8(name)) return fail("SOURCE_NAME_CUSTODY");
      // Tested before the name is added, so exactly kTransferEntryLimit names pass and the next
      // one fails.
      if (names.size() == kTransferEntryLimit) return fail("SOURCE_ENTRY_LIMIT");
      names.emplace_back(name);
      return {};
    };
    auto visited = base::check_names_at(lock.root().fd(), take, "SOURCE_LIST_FAILED");
    if (!visited) return propagate(visited);
    std::stable_sort(names.begin(), names.end());
    return names;
  }();
  // Checked before `listed` is looked at, so a lost lock is reported in preference to a listing
  // error.
  if (auto ok = check_source_lock(lock); !ok) return propagate(ok);
  return listed;
}

Result<AbsenceLock> lock_transmit_draft_source(const PrivateRoot& root, const base::Clock& clock) {
  if (auto ok = root.verify(); !ok) return propagate(ok);
  auto directory = open_locked_directory(root);
  if (!directory) return propagate(directory);
  if (auto ok = lock_folder(directory->get(), clock, true); !ok) return propagate(ok);
  AbsenceLock lock(root, std::move(*directory));
  // The names are tested after the lock is taken, since a writer could have made one of them
  // during the wait. This call also repeats the root check.
  if (auto ok = check_names_absent(lock); !ok) return propagate(ok);
  return lock;
}

Status check_names_absent(const AbsenceLock& lock) {
  if (auto ok = lock.root().verify(); !ok) return ok;
  for (std::string_view name : {kDraftsStoreName, kTransmitLockName}) {
    // A folder under either name counts too: the open without O_DIRECTORY still succeeds on one.
    auto fd = open_transfer_file(lock.root().fd(), name);
    // An error here means that absence could not be established, which is kept apart from a name
    // that was found.
    if (!fd) return propagate(fd);
    if (*fd) return fail("SOURCE_ABSENCE_CHANGED");
  }
  return lock.root().verify();
}

}  // namespace tolva::migration
