#pragma once

// Locks on a source folder of the mail transfer, and reads under them that prove each file was read
// whole and unchanged.
//
// lock_source_directory takes an exclusive flock on the folder itself (the lock the outgoing journal and
// the Transmit drafts store take first) and then on the folder's existing, empty lock file (the one they
// take second), so neither can write while the lock is held. A drafts folder that has neither its store
// nor its lock file is held by lock_transmit_draft_source instead, which locks the folder and proves that
// both names stay absent.
//
// Codes: "SOURCE_LOCK_NAME", "SOURCE_DIRECTORY_CUSTODY", "SOURCE_BUSY", "SOURCE_LOCK_FAILED",
// "SOURCE_EXISTING_LOCK_REQUIRED", "SOURCE_LOCK_CUSTODY", "SOURCE_LOCK_REPLACED", "JOURNAL_FILE_CUSTODY",
// "INVALID_JOURNAL_NAME", "SOURCE_NAME_OR_LIMIT", "SOURCE_READ_CUSTODY", "SOURCE_SIZE_LIMIT",
// "SOURCE_READ_FAILED", "SOURCE_READ_CHANGED", "SOURCE_LIST_FAILED", "SOURCE_NAME_CUSTODY",
// "SOURCE_ENTRY_LIMIT", "SOURCE_ABSENCE_CHANGED"; and those of PrivateRoot::verify and open_transfer_file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/result.hpp"
#include "src/mail_transfer/mail_transfer_directories.hpp"

namespace tolva::migration {

inline constexpr std::string_view kTransmitLockName = ".transmit.lock";
inline constexpr std::string_view kOutgoingLockName = ".outgoing.lock";
inline constexpr std::string_view kDraftsStoreName = "transmit-drafts-v1.json";
inline constexpr std::uint64_t kSourceReadLimit = 67'108'864;
inline constexpr int kSourceLockTries = 100;

// Both locks held until destruction. The root is borrowed and must outlive the lock.
class SourceLock {
 public:
  SourceLock(SourceLock&&) = default;
  SourceLock& operator=(SourceLock&&) = delete;
  SourceLock(const SourceLock&) = delete;

  const std::string& name() const { return name_; }
  const PrivateRoot& root() const { return *root_; }
  const SourceStamp& stamp() const { return stamp_; }
  int lock_file_fd() const { return lock_file_.get(); }

 private:
  friend Result<SourceLock> lock_source_directory(const PrivateRoot&, std::string_view, const base::Clock&);
  SourceLock(std::string name, const PrivateRoot& root, SourceStamp stamp, base::UniqueFd directory,
             base::UniqueFd lock_file)
      : name_(std::move(name)), root_(&root), stamp_(stamp), directory_(std::move(directory)),
        lock_file_(std::move(lock_file)) {}
  std::string name_;
  const PrivateRoot* root_;
  SourceStamp stamp_;
  base::UniqueFd directory_;
  base::UniqueFd lock_file_;
};

// The folder lock of a drafts folder without "transmit-drafts-v1.json" and ".transmit.lock".
class AbsenceLock {
 public:
  AbsenceLock(AbsenceLock&&) = default;
  AbsenceLock& operator=(AbsenceLock&&) = delete;
  AbsenceLock(const AbsenceLock&) = delete;

  const PrivateRoot& root() const { return *root_; }

 private:
  friend Result<AbsenceLock> lock_transmit_draft_source(const PrivateRoot&, const base::Clock&);
  AbsenceLock(const PrivateRoot& root, base::UniqueFd directory) : root_(&root), directory_(std::move(directory)) {}
  const PrivateRoot* root_;
  base::UniqueFd directory_;
};

// `name` is ".transmit.lock" or ".outgoing.lock"; the lock file must exist already (it is never made).
// The folder lock is tried up to 100 times 5 ms apart on `clock`.
Result<SourceLock> lock_source_directory(const PrivateRoot& root, std::string_view name,
                                          const base::Clock& clock = base::system_clock());
// The root still verifies and the lock file's name still leads to the held, unchanged lock file.
Status check_source_lock(const SourceLock& lock);

struct SourceFile {
  std::string bytes;
  SourceStamp stamp;  // taken before reading, equal to the status after it
};
// Absent, or the whole private file `name` of at most `limit` bytes (at most 64 MiB), read through one
// descriptor and proved the same file, with the same ten status values, before and after.
Result<std::optional<SourceFile>> read_source_file(const SourceLock& lock, std::string_view name,
                                                    std::uint64_t limit);
// Every name but "." and "..", ascending by bytes (dot files and the lock file included).
Result<std::vector<std::string>> list_source_directory(const SourceLock& lock);

Result<AbsenceLock> lock_transmit_draft_source(const PrivateRoot& root,
                                                const base::Clock& clock = base::system_clock());
// Both "transmit-drafts-v1.json" and ".transmit.lock" are still absent.
Status check_names_absent(const AbsenceLock& lock);

}  // namespace tolva::migration
