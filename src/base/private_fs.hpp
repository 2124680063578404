#pragma once

// Building blocks for private folders and files: folders held open as chains of descriptors from "/"
// opened without following links, files judged by the status of their open descriptor, bounded reads that
// notice a file changing underneath, durable atomic publication and advisory locks with a bounded wait.
//
// Each component keeps its own codes and rules: these functions answer a neutral `FsError` (a kind plus
// the operating system's errno when there was one), which the caller maps to its own code. Nothing here
// repairs anything: modes and owners are checked, never changed (except the explicit fchmod of a file this
// process just created, so the umask cannot weaken it). Calls that change the disk go through
// src/base/fs_seam, so tests can fail them or stop the process at any one of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/file_status.hpp"
#include "src/base/random.hpp"

namespace tolva::base {

enum class FsFailure {
  InvalidPath,   // not absolute, or a "." / ".." / NUL-holding component
  InvalidName,   // a file name that is empty, "." or "..", or holds "/"
  NulInName,     // a file name holding a NUL byte
  NotFound,      // ENOENT
  Symlink,       // a symbolic link where none is allowed (lstat shows one, or O_NOFOLLOW refused it)
  NotDirectory,  // a folder was required
  NotRegular,    // a regular file was required
  WrongMode,     // permission bits (mode & 07777) other than the required ones
  WrongOwner,    // not owned by the effective user
  ExtraLinks,    // link count other than 1
  TooLarge,      // the size before reading is above the limit
  RootChanged,   // "/" is no longer the recorded root
  Changed,       // a held folder, file or name now shows another identity, or a file grew while read
  Exists,        // exclusive creation or publication found the name taken
  Busy,          // the lock stayed held elsewhere for the whole wait
  System,        // any other operating-system failure; `error_number` says which
};

struct FsError {
  FsFailure kind = FsFailure::System;
  int error_number = 0;  // errno when the failure came from a system call, else 0

  // The operating system's text for `error_number`, or a short neutral text for the kind.
  std::string message() const;
  bool operator==(const FsError&) const = default;
};

template <class T>
using FsResult = std::expected<T, FsError>;

// Builds the error for a failed system call from errno: ENOENT, ELOOP, ENOTDIR and EEXIST get their kinds.
FsError fs_error_from_errno(int error_number);
const char* fs_failure_name(FsFailure kind);

// An owned file descriptor; closes on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

std::uint32_t effective_uid();

// fstat of an open descriptor.
FsResult<FileIdentity> identity_of(int fd);
// fstatat of `name` in `dir_fd` without following a final link. Absent names answer NotFound.
FsResult<FileIdentity> identity_at(int dir_fd, std::string_view name);
// lstat of a whole path (links inside the path are followed by the kernel; use refuse_symlinks first).
FsResult<FileIdentity> identity_of_path(std::string_view path);

// Rule checks on a snapshot. Directory: a folder, permissions exactly `mode`, owner the effective user
// (NotDirectory, WrongMode, WrongOwner). File: regular, one link, permissions exactly `mode`, owner the
// effective user (NotRegular, ExtraLinks, WrongMode, WrongOwner).
FsResult<void> require_private_directory(const FileIdentity& id, std::uint32_t mode = 0700);
FsResult<void> require_private_file(const FileIdentity& id, std::uint32_t mode = 0600);

// One normal file name: not empty, not "." or "..", no "/" (InvalidName); no NUL (NulInName).
FsResult<void> check_file_name(std::string_view name);

// Splits an absolute path into its names. Empty components ("//", trailing "/") are skipped; a "." or
// ".." component anywhere, a NUL byte or a relative path is InvalidPath. "/" gives no names.
FsResult<std::vector<std::string>> split_absolute_path(std::string_view path);

// A configured root (a home or data folder) with the links of its existing part resolved: the longest
// prefix that exists goes through realpath, the names below it are appended as they stand. Taken once at
// start, so that a system whose /home is a link can hold private folders below it, while the no-link
// custody still applies from the resolved root downward. A path that split_absolute_path refuses, or
// whose existing part cannot be resolved (a loop, no permission), is answered unchanged, for the custody
// checks to refuse as before.
std::string resolve_root_links(std::string_view path);

// Examines "/" and then every prefix of `path` down to the path itself without following links:// Examines "/" and then every prefix of `path` down to the path itself without following links:
// a prefix that is a link is Symlink, one that cannot be examined is its errno's failure (NotFound ...).
FsResult<void> refuse_symlinks(std::string_view path);

// Open helpers; every descriptor is close-on-exec and nothing follows a final symbolic link.
// Folders: O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_NONBLOCK; a link in place of the folder is Symlink.
FsResult<UniqueFd> open_root_dir();
FsResult<UniqueFd> open_dir_at(int dir_fd, std::string_view name);
// Files for reading: O_RDONLY|O_NOFOLLOW|O_NONBLOCK (a named pipe does not block the open).
FsResult<UniqueFd> open_file_at(int dir_fd, std::string_view name);
// Files for writing or locking: O_RDWR|O_NOFOLLOW|O_NONBLOCK.
FsResult<UniqueFd> open_file_rw_at(int dir_fd, std::string_view name);
// A second, independent open of a held folder ("." relative to it): its own open file description, so a
// flock on it excludes a flock on any other descriptor of the folder, also in this process.
FsResult<UniqueFd> open_dir_again(int dir_fd);
// O_RDWR|O_CREAT|O_NOFOLLOW|O_NONBLOCK without O_EXCL: an existing file is opened as it is (its mode is
// not changed; a new one gets `mode` less the umask).
FsResult<UniqueFd> open_or_create_file_at(int dir_fd, std::string_view name, std::uint32_t mode = 0600);
// Exclusive creation (O_CREAT|O_EXCL|O_RDWR|O_NOFOLLOW|O_NONBLOCK) followed by fchmod(mode), so the umask
// cannot leave a looser or tighter mode. A taken name is Exists.
FsResult<UniqueFd> create_file_at(int dir_fd, std::string_view name, std::uint32_t mode = 0600);
// mkdirat with `mode` (the umask applies); a taken name is Exists. The new folder is then narrowed to the
// bits asked for: Linux hands a set-group-id parent's bit to every new subfolder, which would leave our
// own new private folder 02700 and failing our own checks. A folder that already existed is never changed.
FsResult<void> make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode = 0700);
// The same for a whole path (its parent must exist); the kernel follows links in the parent's path.
FsResult<void> make_dir(const std::string& path, std::uint32_t mode = 0700);
FsResult<void> unlink_at(int dir_fd, std::string_view name);
// unlinkat(AT_REMOVEDIR) of an empty folder (a seam call of the unlink kind).
FsResult<void> remove_dir_at(int dir_fd, std::string_view name);

// A folder held open from "/" one component at a time without following links. Holding the descriptors
// means a folder that is moved away and replaced, even by an equally private one, is noticed by verify().
class DirChain {
 public:
  struct Link {
    std::string name;  // "" for "/"
    UniqueFd fd;
    FileKey key;
  };

  // Walks `path` (split_absolute_path rules). With `create`, a missing component is made with mode 0700
  // (a folder that appears meanwhile is accepted), its parent is synced, and it is opened again.
  // The folder itself gets no rule check here: callers apply require_private_directory to identity().
  static FsResult<DirChain> open(std::string_view path, bool create = false);

  // Opens "/" and every component afresh. "/" with another key is RootChanged; any component whose fresh
  // key differs from the recorded one or from its held descriptor's is Changed; an open failure is its
  // own failure. The folder's fresh descriptor must also satisfy `rule` when one is given.
  FsResult<void> verify(const std::function<FsResult<void>(const FileIdentity&)>& rule = {}) const;

  // The usual case of verify(), with nothing opened: the answer when every name, looked up in the held
  // descriptor of its parent, leads to the held folder (the lookups a walk of fresh descriptors from "/"
  // makes, as one status call each); nothing when anything else is found, which a walk must then name.
  std::optional<FsResult<void>> verify_by_status(const std::function<FsResult<void>(const FileIdentity&)>& rule) const;

  const std::string& path() const { return path_; }
  // The folder itself ("/" for the path "/").
  int fd() const { return links_.back().fd.get(); }
  FileKey key() const { return links_.back().key; }
  FsResult<FileIdentity> identity() const { return identity_of(fd()); }
  // "/" first, the folder itself last.
  const std::vector<Link>& links() const { return links_; }

 private:
  FsResult<void> verify_by_opening(const std::function<FsResult<void>(const FileIdentity&)>& rule) const;

  std::string path_;
  std::vector<Link> links_;
};

// Writes everything, retrying on EINTR and short writes.
FsResult<void> write_all(int fd, std::string_view bytes);
// Reads from the current position until end of file or `max_bytes`, retrying on EINTR. `expected_bytes`
// (the size a status call showed) sizes the buffer once, so a large file is not read through repeated
// growth; more or fewer bytes are still read as they come.
FsResult<std::string> read_up_to(int fd, std::size_t max_bytes, std::size_t expected_bytes = 0);
// Reads like read_up_to but compares the bytes with `expected` as they come, through one small buffer,
// instead of keeping them: a large file checked again costs no fresh buffer whose pages fault in.
struct ReadComparison {
  bool equal = false;          // the bytes read were exactly `expected`
  std::size_t bytes_read = 0;  // all of them, up to `max_bytes`, also after a difference
};
FsResult<ReadComparison> read_compare(int fd, std::string_view expected, std::size_t max_bytes);
// fsync, retried while interrupted. Works for folders too (the folder fsync after a rename).
FsResult<void> sync_fd(int fd);

struct BoundedRead {
  std::string bytes;
  FileIdentity identity;  // taken before the read and found unchanged after it
};
// Reads a whole open file of at most `limit` bytes from offset 0. The status before must show at most
// `limit` bytes (else TooLarge); more than `limit` bytes arriving, or any identity field differing after
// the read, is Changed.
FsResult<BoundedRead> read_bounded(int fd, std::size_t limit);

// `prefix` + 32 lower-case hex digits of 16 random bytes + `suffix`.
std::string random_temp_name(std::string_view prefix, std::string_view suffix, RandomSource& random);

// rename within one folder, replacing the target in one step.
FsResult<void> rename_replace_at(int dir_fd, std::string_view from, std::string_view to);
// renameat2(RENAME_NOREPLACE): a taken target is Exists and is left alone.
FsResult<void> rename_exclusive_at(int dir_fd, std::string_view from, std::string_view to);
// linkat within one folder: a taken target is Exists.
FsResult<void> link_at(int dir_fd, std::string_view from, std::string_view to);

// A temporary file made exclusively in a held folder, written and synced, then put in place under a
// target name. Until it is published, destruction removes the temporary name, but only while that name
// still leads to this very file (someone else's file put there is left alone). Borrows `dir_fd`, which
// must outlive it.
class StagedFile {
 public:
  static FsResult<StagedFile> create(int dir_fd, std::string_view prefix, std::string_view suffix,
                                     RandomSource& random, std::uint32_t mode = 0600);
  // The same under a name the caller chose (created exclusively: a taken name is Exists).
  static FsResult<StagedFile> create_named(int dir_fd, std::string name, std::uint32_t mode = 0600);
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  FileKey key() const { return key_; }

  FsResult<void> write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
  FsResult<void> sync() { return sync_fd(fd_.get()); }

  // Whether the temporary name still leads to this file.
  bool still_named() const;

  // rename over `target` (replacing whatever is there).
  FsResult<void> replace(std::string_view target);
  // Publishes only when `target` is absent. `by_link` links the target and then removes the temporary
  // name; otherwise renameat2(RENAME_NOREPLACE). A taken target is Exists and stays untouched.
  FsResult<void> publish_new(std::string_view target, bool by_link = false);
  // Removes the temporary name if it still leads to this file; idempotent.
  void discard();

 private:
  StagedFile(int dir_fd, std::string name, UniqueFd fd, FileKey key)
      : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)), key_(key) {}
  int dir_fd_ = -1;
  std::string name_;
  UniqueFd fd_;
  FileKey key_;
  bool settled_ = false;
};

// The usual whole sequence: stage `bytes` under a random temporary name, sync it, put it in place
// (replacing, or only when absent with `exclusive`), then sync the folder. Answers the published identity.
struct AtomicWriteOptions {
  std::uint32_t mode = 0600;
  std::string temp_prefix = ".tolva-tmp-";
  std::string temp_suffix = ".tmp";
  bool exclusive = false;
};
FsResult<FileIdentity> write_file_atomic(int dir_fd, std::string_view name, std::string_view bytes,
                                         RandomSource& random, const AtomicWriteOptions& options = {});

// Advisory whole-file locks (flock, never fcntl locks, so they do not vanish when another descriptor of
// the same file is closed in this process).
//
// Tries LOCK_EX|LOCK_NB, and while the lock is held elsewhere (or the try was interrupted) waits
// `interval` on `clock` and tries again until `wait` has passed on `clock`: then Busy. `before_try`, when
// given, runs before every try (a custody re-check) and its failure ends the wait at once. A FakeClock
// makes the wait instant in tests.
FsResult<void> lock_exclusive_with_wait(int fd, const Clock& clock, std::chrono::nanoseconds wait,
                                        const std::function<FsResult<void>()>& before_try = {},
                                        std::chrono::nanoseconds interval = std::chrono::milliseconds(10));
// One non-blocking try: Busy when held elsewhere.
FsResult<void> try_lock_exclusive(int fd);
FsResult<void> unlock(int fd);

}  // namespace tolva::base
