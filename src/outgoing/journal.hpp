#pragma once

// The journal lock, listing and bounded reads of a journal folder (a PrivateRoot holding records).
//
// Every operation takes a held JournalLock, never the bare root, so only the lock holder reads or writes
// the folder. The lock is an exclusive flock on a descriptor of the root opened for that lock alone: a
// second lock_journal on the same root waits also inside one process (it is not re-entrant).
//
// Codes besides those of PrivateRoot::verify and the private file rule:
//   "JOURNAL_LOCK_CUSTODY"   "." or ".outgoing.lock" cannot be opened; the lock file is not empty
//   "JOURNAL_BUSY"           100 tries, 5 ms apart, all found the folder locked
//   "JOURNAL_LOCK_FAILED"    flock failed with another error than "would block"
//   "JOURNAL_LOCK_REPLACED"  the lock file's name no longer leads to the held, empty lock file
//   "JOURNAL_NAME_CUSTODY"   a name outside the journal name rule; an unexpected entry in the folder
//   "JOURNAL_READ_CUSTODY"   the name cannot be opened other than by absence, or leads elsewhere after reading
//   "JOURNAL_READ_FAILED"    a read error
//   "JOURNAL_SIZE_LIMIT"     more than 64 MiB were read
//   "JOURNAL_LIST_FAILED"    the folder cannot be opened or read for listing
//   "JOURNAL_OPERATION_LIMIT" more than 4096 entries, or more than 1024 records

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/result.hpp"
#include "src/base/stored_match.hpp"
#include "src/outgoing/private_root.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kLockFileName = ".outgoing.lock";
inline constexpr std::string_view kOwnerFileName = ".outgoing-owner-v1";
inline constexpr std::string_view kSessionFileName = ".outgoing-session-v1";
inline constexpr std::size_t kListEntryLimit = 4096;
inline constexpr std::size_t kListRecordLimit = 1024;
inline constexpr int kLockTries = 100;

// ".outgoing-owner-v1", ".outgoing-session-v1", or 32 lowercase hex digits + ".json".
bool is_journal_name(std::string_view name);
// 32 lowercase hex digits + ".json".
bool is_record_name(std::string_view name);
// ".tmp-" + 32 lowercase hex digits: a write's temporary. One a writer stopped before its rename left is a
// leftover, never a record: it stays where it is, and the listing passes over it.
bool is_temp_name(std::string_view name);

class JournalLock {
 public:
  JournalLock(JournalLock&&) = default;
  JournalLock& operator=(JournalLock&&) = delete;
  JournalLock(const JournalLock&) = delete;

  const PrivateRoot& root() const { return *root_; }
  int lock_file_fd() const { return lock_file_.get(); }
  // The held lock file's device and inode, read once when the lock was taken: an open descriptor's
  // never change, and no other file can take them while it is open.
  FileKey lock_file_key() const { return lock_file_key_; }

 private:
  friend Result<JournalLock> lock_journal(const PrivateRoot& root, const base::Clock& clock);
  JournalLock(const PrivateRoot& root, base::UniqueFd directory, base::UniqueFd lock_file, FileKey lock_file_key)
      : root_(&root),
        directory_(std::move(directory)),
        lock_file_(std::move(lock_file)),
        lock_file_key_(lock_file_key) {}
  const PrivateRoot* root_;
  base::UniqueFd directory_;  // holds the flock; closing it releases the lock
  base::UniqueFd lock_file_;
  FileKey lock_file_key_;  // {0, 0}, which no file has, when its status could not be read
};

// Takes the journal lock; the root must outlive the lock. `clock` spaces the tries (5 ms).
Result<JournalLock> lock_journal(const PrivateRoot& root, const base::Clock& clock = base::system_clock());

// The root still verifies and ".outgoing.lock" is still the held, empty, private lock file.
Status check_journal_lock(const JournalLock& lock);

struct JournalFile {
  std::string bytes;
  std::string sha256;  // the compare-and-swap token of a later rewrite
};

// Reads the journal file `name` whole (at most 64 MiB), proving afterwards that the name still leads to
// the file read. Nothing when the name is absent.
Result<std::optional<JournalFile>> read_journal_file(const JournalLock& lock, std::string_view name);
// The same read and checks, answering only the bytes (for callers that compare bytes, not digests).
Result<std::optional<std::string>> read_journal_bytes(const JournalLock& lock, std::string_view name);
// The same read and checks, comparing the file with `expected` as it is read instead of keeping its bytes:
// Absent when the name is absent, Same when the file holds exactly `expected`, else Different.
Result<base::StoredMatch> journal_file_equals(const JournalLock& lock, std::string_view name,
                                               std::string_view expected);

// The record names of the folder, ascending by byte value. Temporaries and the lock, owner and session
// files are skipped; any other entry is refused.
Result<std::vector<std::string>> list_journal(const JournalLock& lock);

}  // namespace tolva::outgoing
