#pragma once

// The House client's private files: a folder held as a chain of descriptors from "/" (never following a
// link), records read within a bound and only while they stay the same file, publication that replaces
// only the very file that was there when the write began, and advisory lock files with a bounded wait.
//
// Nothing is repaired: folders and files with another owner or mode are refused, never changed. Every
// error is one of the fixed messages below or the operating system's own text; callers carry it as a
// Local House error.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/atomic_publish.hpp"
#include "src/base/clock.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"

namespace tolva::house {

// Bound of every record read: a record of exactly this size is read, one byte more is refused.
inline constexpr std::size_t kPrivateReadLimit = 64u * 1024u * 1024u;
// The error of a record above that bound, and of a write that would make one.
inline constexpr std::string_view kPrivateReadLimitExceeded = "private record exceeds bounded read limit";
inline constexpr std::chrono::milliseconds kPrivateLockRetry{10};

// The identity of a record: device, inode, links, size, modification and status-change times, owner
// and mode, taken from an open descriptor. Equal only when every field is equal.
using RecordGeneration = base::FileIdentity;

// An open private folder. Shared by reference between the client, its locks and callers; the last
// holder closes the descriptors. Never re-pointed: a folder replaced after opening fails every later
// operation until the owner opens it again.
class PrivateDir {
 public:
  PrivateDir(std::filesystem::path path, base::DirChain chain) : path_(std::move(path)), chain_(std::move(chain)) {}
  const std::filesystem::path& path() const { return path_; }
  const base::DirChain& chain() const { return chain_; }
  int fd() const { return chain_.fd(); }

 private:
  std::filesystem::path path_;
  base::DirChain chain_;
};
using PrivateDirRef = std::shared_ptr<const PrivateDir>;

// Opens `path` from "/" (with `create`, missing folders are made 0700 and their parents synced). The
// folder itself must be a directory of the effective user with mode exactly 0700.
Result<PrivateDirRef> open_private_dir(const std::filesystem::path& path, bool create);

// Re-walks the chain from "/": the same root, the same (device, inode) for every component, held and
// fresh; the folder still 0700 of the effective user.
Status verify_private_dir(const PrivateDir& dir);

// One normal file name: not empty, ".", ".." and without "/" or NUL.
Result<std::string> check_record_name(std::string_view name);

// The generation of a proper private record (regular, one link, 0600, effective user); nothing when
// absent.
Result<std::optional<RecordGeneration>> stat_private_record(const PrivateDir& dir, std::string_view name);

// Every operation walks the folder chain from "/" before and after its work; nothing of a walk is kept.
// `before_recheck`, when given, runs after the work and before the walk after it (tests swap a folder
// there).
Result<bool> private_record_exists(const PrivateDir& dir, std::string_view name,
                                   const std::function<void()>& before_recheck = {});

// The record's bytes (at most kPrivateReadLimit), read while its identity stays the same; nothing when
// absent. `before_recheck` as for private_record_exists.
Result<std::optional<std::string>> read_private_record(const PrivateDir& dir, std::string_view name,
                                                       const std::function<void()>& before_recheck = {});

// Writes a ".tolva-private-<32 hex>.tmp" file, syncs it, and puts it in place only over the generation
// seen when the write began (rename when it was present, link when absent), then syncs the folder.
// A failure leaves the target as it was and removes the temporary file while it is still ours.
// `before_replace`, when given, runs after the temporary file is complete and before the target is
// looked at again (tests race a writer there).
Status publish_private_record(const PrivateDir& dir, std::string_view name, std::string_view bytes,
                              base::RandomSource& random = base::system_random(),
                              const std::function<void()>& before_replace = {});
// The same with the content written into the temporary by `write`, for a record written in parts.
Status publish_private_record(const PrivateDir& dir, std::string_view name, const base::ContentWriter& write,
                              base::RandomSource& random = base::system_random(),
                              const std::function<void()>& before_replace = {});

// Whether `name` is a publication's temporary name: ".tolva-private-" + 32 lower-case hex digits + ".tmp".
// The channel migration passes over these names as leftovers, never data.
bool is_private_temp_name(std::string_view name);

// Whether the folder holds any name of that pattern (a publication stopped part-way, or one running).
Result<bool> has_private_temporaries(const PrivateDir& dir);

// Settles publications stopped part-way, for a caller that holds every lock under which records of this
// folder are published (a live publication's temporary looks the same as a stopped one): a temporary
// that is a second link of one of `records` completes its publication (the temporary name goes); a
// temporary with one link never reached its record and is removed. Anything else is left alone.
Status settle_private_publications(const PrivateDir& dir, std::span<const std::string_view> records);

// A held advisory lock; dropping it unlocks and closes the descriptor and releases the folder.
class PrivateLock {
 public:
  PrivateLock(PrivateDirRef dir, std::string name, RecordGeneration identity, base::UniqueFd fd);
  PrivateLock(PrivateLock&&) noexcept = default;
  PrivateLock& operator=(PrivateLock&&) noexcept = default;
  ~PrivateLock();

  const PrivateDirRef& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  // The lock file's identity; its status-change time is not part of it.
  const RecordGeneration& identity() const { return identity_; }

 private:
  PrivateDirRef dir_;
  std::string name_;
  RecordGeneration identity_;
  base::UniqueFd fd_;
};

// Opens or creates the lock file 0600 and tries an exclusive non-blocking flock every 10 ms (on `clock`)
// until `wait` has passed, re-checking the folder and the lock file's name before every try.
Result<PrivateLock> acquire_private_lock(const PrivateDirRef& dir, std::string_view name,
                                         std::chrono::nanoseconds wait,
                                         const base::Clock& clock = base::system_clock());

// The lock belongs to this very folder value and its name still shows the lock's file. Run after taking
// a lock and before each write made under it.
Status lock_still_binds(const PrivateDirRef& dir, const PrivateLock& lock);

}  // namespace tolva::house
