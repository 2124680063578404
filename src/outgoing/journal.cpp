#include "src/outgoing/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/file_lock.hpp"
#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/base/utf8.hpp"

namespace tolva::outgoing {

namespace {


constexpr std::size_t kReadLimit = static_cast<std::size_t>(kPrivateRootFileLimit);

Result<std::vector<std::string>> collect_record_names(const JournalLock& lock) {
  std::vector<std::string> names;
  std::size_t taken = 0;
  // "." and ".." count against the entry limit with the rest.
  const auto take = [&](std::string_view name) -> Status {
    if (taken == kListEntryLimit) return fail("JOURNAL_OPERATION_LIMIT");
    ++taken;
    if (!base::is_valid_utf8(name)) return fail("JOURNAL_NAME_CUSTODY");
    if (name == "." || name == ".." || name == kLockFileName || name == kOwnerFileName ||
        name == kSessionFileName || is_temp_name(name)) {
      return {};
    }
    if (!is_record_name(name)) return fail("JOURNAL_NAME_CUSTODY");
    if (names.size() == kListRecordLimit) return fail("JOURNAL_OPERATION_LIMIT");
    names.emplace_back(name);
    return {};
  };
  auto listed = base::check_names_at(lock.root().fd(), take, "JOURNAL_LIST_FAILED", base::DotNames::Show);
  if (!listed) return propagate(listed);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool is_record_name(std::string_view name) {
  return name.size() == 37 && name.ends_with(".json") && base::is_lower_hex(name.substr(0, 32), 32);
}

bool is_temp_name(std::string_view name) {
  return name.size() == 37 && name.starts_with(".tmp-") && base::is_lower_hex(name.substr(5), 32);
}

bool is_journal_name(std::string_view name) {
  return name == kOwnerFileName || name == kSessionFileName || is_record_name(name);
}

Result<JournalLock> lock_journal(const PrivateRoot& root, const base::Clock& clock) {
  if (auto ok = root.verify(); !ok) return propagate(ok);
  auto directory = base::open_dir_again(root.fd());
  if (!directory) return fail("JOURNAL_LOCK_CUSTODY");
  for (int attempt = 1;; ++attempt) {
    auto locked = base::try_lock_exclusive(directory->get());
    if (locked) break;
    if (locked.error().kind != base::FsFailure::Busy) return fail("JOURNAL_LOCK_FAILED");
    clock.sleep_for(std::chrono::milliseconds(5));
    if (attempt == kLockTries) return fail("JOURNAL_BUSY");
  }
  if (auto ok = root.verify(); !ok) return propagate(ok);
  auto lock_file = base::open_or_create_file_at(root.fd(), kLockFileName, 0600);
  if (!lock_file) return fail("JOURNAL_LOCK_CUSTODY");
  const auto lock_file_id = base::identity_of(lock_file->get());
  const FileKey lock_file_key = lock_file_id ? lock_file_id->key() : FileKey{};
  JournalLock lock(root, std::move(*directory), std::move(*lock_file), lock_file_key);
  if (auto ok = check_journal_lock(lock); !ok) return propagate(ok);
  return lock;
}

Status check_journal_lock(const JournalLock& lock) {
  if (auto ok = lock.root().verify(); !ok) return ok;
  // The usual case in one status call: the name shows the held lock file itself, so that status is the
  // held file's own, and a private, empty file under the name passes every step below (it opens for
  // reading and shows the same status when opened). Anything else goes through the steps, which name it.
  if (auto named = base::identity_at(lock.root().fd(), kLockFileName);
      named && named->key() == lock.lock_file_key() && passes_private_file_rule(*named) && named->bytes == 0) {
    return {};
  }
  auto held = private_file_identity(lock.lock_file_fd());
  if (!held) return propagate(held);
  if (held->bytes != 0) return fail("JOURNAL_LOCK_CUSTODY");
  auto again = base::open_file_at(lock.root().fd(), kLockFileName);
  if (!again) return fail("JOURNAL_LOCK_REPLACED");
  auto now = private_file_identity(again->get());
  if (!now) return propagate(now);
  if (now->key() != held->key() || now->bytes != 0) return fail("JOURNAL_LOCK_REPLACED");
  return {};
}

Result<std::optional<JournalFile>> read_journal_file(const JournalLock& lock, std::string_view name) {
  auto bytes = read_journal_bytes(lock, name);
  if (!bytes) return propagate(bytes);
  if (!*bytes) return std::optional<JournalFile>{};
  std::string digest = base::sha256_hex(**bytes);
  return std::optional<JournalFile>(JournalFile{std::move(**bytes), std::move(digest)});
}

namespace {

// One read of a journal file between the lock checks, proved afterwards to be the file still under the
// name. `read` reads the opened file from its start (its size from the open status given), at most
// kReadLimit bytes (TooLarge past them, as base::read_within answers), and answers what it found.
template <typename T, typename Read>
Result<std::optional<T>> checked_journal_read(const JournalLock& lock, std::string_view name, Read read) {
  if (!is_journal_name(name)) return fail("JOURNAL_NAME_CUSTODY");
  if (auto ok = check_journal_lock(lock); !ok) return propagate(ok);
  auto file = base::open_file_at(lock.root().fd(), name);
  if (!file) {
    if (file.error().kind == base::FsFailure::NotFound) return std::optional<T>{};
    if (file.error().kind == base::FsFailure::NulInName) return fail("INVALID_JOURNAL_NAME");
    return fail("JOURNAL_READ_CUSTODY");
  }
  auto opened = private_file_identity(file->get());
  if (!opened) return propagate(opened);
  base::FsResult<T> found = read(file->get(), opened->bytes);
  // Too large is answered after the custody checks, which come first whatever the read found.
  const bool too_large = !found && base::is_too_large(found.error());
  if (!found && !too_large) return fail("JOURNAL_READ_FAILED");
  if (auto ok = check_private_file(file->get()); !ok) return propagate(ok);
  if (auto ok = check_journal_lock(lock); !ok) return propagate(ok);
  if (too_large) return fail("JOURNAL_SIZE_LIMIT");
  auto same = is_same_file(lock.root().fd(), name, file->get());
  if (!same) return propagate(same);
  if (!*same) return fail("JOURNAL_READ_CUSTODY");
  return std::optional<T>(std::move(*found));
}

}  // namespace

Result<std::optional<std::string>> read_journal_bytes(const JournalLock& lock, std::string_view name) {
  return checked_journal_read<std::string>(
      lock, name, [](int fd, std::size_t size) { return base::read_within(fd, kReadLimit, size); });
}

Result<base::StoredMatch> journal_file_equals(const JournalLock& lock, std::string_view name,
                                               std::string_view expected) {
  auto equal = checked_journal_read<bool>(
      lock, name, [expected](int fd, std::size_t) { return base::compare_within(fd, expected, kReadLimit); });
  if (!equal) return propagate(equal);
  if (!*equal) return base::StoredMatch::Absent;
  return **equal ? base::StoredMatch::Same : base::StoredMatch::Different;
}

Result<std::vector<std::string>> list_journal(const JournalLock& lock) {
  if (auto ok = check_journal_lock(lock); !ok) return propagate(ok);
  auto names = collect_record_names(lock);
  // A lock check failing afterwards replaces both a list and a code of the listing itself.
  if (auto ok = check_journal_lock(lock); !ok) return propagate(ok);
  return names;
}

}  // namespace tolva::outgoing
