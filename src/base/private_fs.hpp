#pragma once

// The basics of private folders and files: the failure value, owned descriptors, file status and the rule
// checks on it, name and path checks, and open helpers that never follow a final link. Built on these:
// folders held as descriptor chains from "/" (dir_chain), bounded reads (bounded_read), durable atomic
// publication (atomic_publish) and advisory locks with a bounded wait (file_lock).
//
// Each component keeps its own codes and rules: these functions answer a neutral `FsError` (a kind plus
// the operating system's errno when there was one), which the caller maps to its own code. Nothing here
// repairs anything: modes and owners are checked, never changed (except the explicit fchmod of a file this
// process just created, so the umask cannot weaken it). Calls that change the disk go through
// src/base/fs_seam, so tests can fail them or stop the process at any one of them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/file_status.hpp"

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
  TooLarge,      // the size before reading, or the bytes there, above the limit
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
// Where the writes through a descriptor land: at its offset, or each one at the file's end (O_APPEND, for
// a journal that only grows).
enum class Writes { at_offset, at_end };
// O_RDWR|O_CREAT|O_NOFOLLOW|O_NONBLOCK without O_EXCL: an existing file is opened as it is (its mode is
// not changed; a new one gets `mode` less the umask).
FsResult<UniqueFd> open_or_create_file_at(int dir_fd, std::string_view name, std::uint32_t mode = 0600,
                                          Writes writes = Writes::at_offset);
// The same for a whole path (a folder kept by its path, checked_path); the kernel follows links in the
// parent's path.
FsResult<UniqueFd> open_or_create_file(const std::string& path, std::uint32_t mode = 0600,
                                       Writes writes = Writes::at_offset);
// Exclusive creation (O_CREAT|O_EXCL|O_RDWR|O_NOFOLLOW|O_NONBLOCK) followed by fchmod(mode), so the umask
// cannot leave a looser or tighter mode. A taken name is Exists.
FsResult<UniqueFd> create_file_at(int dir_fd, std::string_view name, std::uint32_t mode = 0600);
// mkdirat with `mode` (the umask applies); a taken name is Exists. The new folder is then narrowed to the
// bits asked for: Linux hands a set-group-id parent's bit to every new subfolder, which would leave our
// own new private folder 02700 and failing our own checks (a caller that asks for S_ISGID keeps the bit a
// parent handed down). A folder that already existed is never changed.
FsResult<void> make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode = 0700);
// The same for a whole path (its parent must exist); the kernel follows links in the parent's path.
FsResult<void> make_dir(const std::string& path, std::uint32_t mode = 0700);
// make_dir for each name of `path` in turn, from its first name down (one call per name, also for those
// that exist): a name already there is passed as it is, for the caller's own check to judge; any other
// failure ends the walk.
FsResult<void> make_dirs(const std::string& path, std::uint32_t mode = 0700);
FsResult<void> unlink_at(int dir_fd, std::string_view name);
// unlinkat(AT_REMOVEDIR) of an empty folder (a seam call of the unlink kind).
FsResult<void> remove_dir_at(int dir_fd, std::string_view name);

// Writes everything, retrying on EINTR and short writes.
FsResult<void> write_all(int fd, std::string_view bytes);
// ftruncate to `size` bytes: a writer's cut of its own unfinished tail.
FsResult<void> truncate_fd(int fd, std::uint64_t size);
// fchmod, for a file or folder this process has just made (the umask or a parent's bit left another
// mode); nothing found on disk is ever repaired with it.
FsResult<void> set_mode(int fd, std::uint32_t mode);
// fsync, retried while interrupted. Works for folders too (the folder fsync after a rename).
FsResult<void> sync_fd(int fd);

}  // namespace tolva::base
