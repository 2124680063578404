/*
 * Wraps the system calls on files and folders so that failures come back as FsError values and
 * opened descriptors are handed out in a UniqueFd. Opening, creating or removing by folder
 * descriptor and name first checks that the name is a single component. Calls that change the disk
 * enter the file-system seam first; a non-zero answer there stands for the errno of a call that is
 * then not made. New folders, and files from create_file_at, get their final mode through the open
 * descriptor as the last step.
 */
#include "src/base/private_fs.hpp"

#include "src/base/fs_seam.hpp"
#include "src/base/private_fs_internal.hpp"
#include "src/base/result.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tolva::base {

using fs_internal::fail_errno;
using fs_internal::fail_kind;
using fs_internal::identity_from_stat;
using fs_internal::kDirFlags;
using fs_internal::kReadFlags;
using fs_internal::kReadWriteFlags;
using fs_internal::open_at;
using fs_internal::unlink_raw;

namespace {

// Names reach the kernel as C strings: a NUL inside would silently shorten them.
FsResult<std::string> c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail_kind(FsFailure::NulInName);
  return std::string(name);
}

}  // namespace

namespace fs_internal {

// Reports an injected failure just as unlinkat reports a real one, -1 with errno set, so callers
// need one error path for both.
int unlink_raw(int dir_fd, const char* name) {
  if (int injected = fs_seam_enter(FsCall::unlink)) {
    errno = injected;
    return -1;
  }
  return ::unlinkat(dir_fd, name, 0);
}

FileIdentity identity_from_stat(const struct stat& st) { return FileIdentity::of(st); }

// A string_view need not end in NUL, so the kernel gets the checked copy. An open cut short by a
// signal is simply tried again.
FsResult<UniqueFd> open_at(int dir_fd, std::string_view name, int flags) {
  auto n = c_name(name);
  if (!n) return propagate(n);
  int fd;
  do {
    fd = ::openat(dir_fd, n->c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

}  // namespace fs_internal

namespace {

// After a successful mkdir: keeps only the permission bits that were asked for and survived the umask.
// The folder is opened without following a link and changed only when it is ours.
FsResult<void> narrow_new_dir(int dir_fd, const char* name, std::uint32_t mode) {
  auto dir = open_at(dir_fd, name, kDirFlags);
  if (!dir) return propagate(dir);
  const int fd = dir->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  // The open went by name, so it may have found another folder put there since the mkdir; one with
  // a different owner is left untouched.
  if (st.st_uid != ::geteuid()) return fail_kind(FsFailure::WrongOwner);
  // A folder asked for with 0700 inside a setgid parent can show 02700; masked with 0700 that
  // gives 0700, and set_mode drops the inherited bit. Asked for with 0777 under umask 022 it shows
  // 0755, which the mask leaves alone, so no call is made.
  const mode_t wanted = st.st_mode & static_cast<mode_t>(mode) & 07777;
  if ((st.st_mode & 07777) != wanted) return set_mode(fd, wanted);
  return {};
}

// An open that may create the file, through the seam.
FsResult<UniqueFd> open_creating(int dir_fd, const std::string& name, std::uint32_t mode, Writes writes) {
  if (int injected = fs_seam_enter(FsCall::open)) return fail_errno(injected);
  // Without O_EXCL an existing file is opened as it stands and keeps its mode; `mode` counts only
  // for a new file, less the umask. O_APPEND makes each write land at the current end of the file.
  const int flags = kReadWriteFlags | O_CREAT | (writes == Writes::at_end ? O_APPEND : 0);
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

// One lookup of the whole path that refuses a link in any of its components: the usual answer in two
// system calls instead of one status call per component. Any failure (a link, a missing component, a
// kernel without openat2) is left to the walk name by name, which gives the precise answer.
bool resolves_without_links(std::string_view path) {
  // refuse_symlinks has already split the path, which refuses a NUL, so this copy reaches the
  // kernel whole.
  const std::string text(path);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // This covers every component, while O_NOFOLLOW would guard only the last one. O_PATH looks the
  // target up without needing read permission on it.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

}  // namespace

// The number travels with the kind, so callers can branch on the kind while message() still gives
// the system's own text.
FsError fs_error_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return {FsFailure::NotFound, error_number};
    case ELOOP:
      return {FsFailure::Symlink, error_number};
    case ENOTDIR:
      return {FsFailure::NotDirectory, error_number};
    case EEXIST:
      return {FsFailure::Exists, error_number};
    default:
      return {FsFailure::System, error_number};
  }
}

const char* fs_failure_name(FsFailure kind) {
  switch (kind) {
    case FsFailure::InvalidPath: return "invalid path";
    case FsFailure::InvalidName: return "invalid file name";
    case FsFailure::NulInName: return "NUL in file name";
    case FsFailure::NotFound: return "not found";
    case FsFailure::Symlink: return "symbolic link refused";
    case FsFailure::NotDirectory: return "not a directory";
    case FsFailure::NotRegular: return "not a regular file";
    case FsFailure::WrongMode: return "wrong permission bits";
    case FsFailure::WrongOwner: return "wrong owner";
    case FsFailure::ExtraLinks: return "link count is not 1";
    case FsFailure::TooLarge: return "file too large";
    case FsFailure::RootChanged: return "root changed";
    case FsFailure::Changed: return "identity changed";
    case FsFailure::Exists: return "already exists";
    case FsFailure::Busy: return "lock busy";
    case FsFailure::System: return "system error";
  }
  // Reached only by a value outside the listed kinds. Leaving out a default label lets a compiler
  // warn when a new kind has no name.
  return "unknown failure";
}

// The error number wins over the kind: {Symlink, ELOOP} gives the system's text for ELOOP, not
// "symbolic link refused".
std::string FsError::message() const {
  if (error_number != 0) return std::strerror(error_number);
  return fs_failure_name(kind);
}

UniqueFd::~UniqueFd() { reset(); }

// The source is emptied before this object closes its old descriptor, so the moved one never has
// two owners.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// The caller takes over the duty to close; this object then holds -1 and its destructor does
// nothing.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}


// Asked once: nothing in the program changes its user ids, and every owner check of every file write
// would otherwise cost a system call.
std::uint32_t effective_uid() {
  static const auto uid = static_cast<std::uint32_t>(::geteuid());
  return uid;
}

FsResult<FileIdentity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  return identity_from_stat(st);
}

FsResult<FileIdentity> identity_at(int dir_fd, std::string_view name) {
  auto n = c_name(name);
  if (!n) return propagate(n);
  struct stat st {};
  // Without following, a link is described as a link, which is what lets open_dir_at recognise
  // one.
  if (::fstatat(dir_fd, n->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  return identity_from_stat(st);
}

// lstat spares only the last component; links earlier in the path are still followed. That is why
// refuse_symlinks asks about every prefix in turn.
FsResult<FileIdentity> identity_of_path(std::string_view path) {
  auto n = c_name(path);
  if (!n) return propagate(n);
  struct stat st {};
  if (::lstat(n->c_str(), &st) != 0) return fail_errno(errno);
  return identity_from_stat(st);
}

FsResult<void> require_private_directory(const FileIdentity& id, std::uint32_t mode) {
  if (!id.is_directory()) return fail_kind(FsFailure::NotDirectory);
  // The bits must match exactly: where 0700 is asked for, a stricter 0500 is refused as well.
  if (id.permissions() != mode) return fail_kind(FsFailure::WrongMode);
  if (id.owner_uid != effective_uid()) return fail_kind(FsFailure::WrongOwner);
  return {};
}

FsResult<void> require_private_file(const FileIdentity& id, std::uint32_t mode) {
  if (!id.is_regular()) return fail_kind(FsFailure::NotRegular);
  // A second hard link would let the same bytes be reached and changed under another name, outside
  // the folder being checked.
  if (id.links != 1) return fail_kind(FsFailure::ExtraLinks);
  if (id.permissions() != mode) return fail_kind(FsFailure::WrongMode);
  if (id.owner_uid != effective_uid()) return fail_kind(FsFailure::WrongOwner);
  return {};
}

// Accepts exactly one component. A slash would make the kernel walk through further folders, where
// a no-follow flag does not guard the earlier names.
FsResult<void> check_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail_kind(FsFailure::InvalidName);
  }
  if (name.find('\0') != std::string_view::npos) return fail_kind(FsFailure::NulInName);
  return {};
}

// Empty parts are dropped, so "/a//b/" gives {a, b} and "/" gives an empty list. "." and ".." are
// refused rather than resolved, because text alone cannot tell where ".." leads after a link.
FsResult<std::vector<std::string>> split_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail_kind(FsFailure::InvalidPath);
  if (path.find('\0') != std::string_view::npos) return fail_kind(FsFailure::InvalidPath);
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (part == "." || part == "..") return fail_kind(FsFailure::InvalidPath);
    if (!part.empty()) names.emplace_back(part);
    at = slash + 1;
  }
  return names;
}

// With /link pointing to /data, "/link/new/x" is tried with three names, then two, both not found;
// "/link" resolves to "/data" and the answer is "/data/new/x". A path that cannot be split, or a
// failure other than ENOENT, gives the input back unchanged.
std::string resolve_root_links(std::string_view path) {
  auto names = split_absolute_path(path);
  if (!names) return std::string(path);
  // The longest existing prefix goes through realpath; the names below it do not exist, so they hold no
  // link, and are appended as they stand.
  for (std::size_t kept = names->size() + 1; kept-- > 0;) {
    std::string prefix = "/";
    for (std::size_t i = 0; i < kept; ++i) prefix += (i == 0 ? "" : "/") + (*names)[i];
    char* resolved = ::realpath(prefix.c_str(), nullptr);
    if (resolved == nullptr) {
      if (errno == ENOENT) continue;
      return std::string(path);
    }
    std::string out(resolved);
    std::free(resolved);
    // The prefix may resolve to "/" itself, which already ends in a slash; adding another would
    // give "//new".
    for (std::size_t i = kept; i < names->size(); ++i) out += (out.back() == '/' ? "" : "/") + (*names)[i];
    return out;
  }
  return std::string(path);
}

FsResult<void> refuse_symlinks(std::string_view path) {
  auto names = split_absolute_path(path);
  if (!names) return propagate(names);
  if (resolves_without_links(path)) return {};
  // The walk for "/a/b" looks at "/", "/a" and "/a/b", and stops at the first link or failed
  // lookup, so a missing component is reported as such. If it meets neither, the path passes even
  // though the quick lookup failed.
  std::string prefix = "/";
  auto check = [](const std::string& p) -> FsResult<void> {
    auto id = identity_of_path(p);
    if (!id) return propagate(id);
    if (id->is_symlink()) return fail_kind(FsFailure::Symlink);
    return {};
  };
  if (auto ok = check(prefix); !ok) return ok;
  for (const auto& name : *names) {
    if (prefix.size() > 1) prefix += '/';
    prefix += name;
    if (auto ok = check(prefix); !ok) return ok;
  }
  return {};
}

// The starting point for descending with open_dir_at, which takes single names and so cannot open
// "/" itself.
FsResult<UniqueFd> open_root_dir() {
  int fd;
  do {
    fd = ::open("/", kDirFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

FsResult<UniqueFd> open_dir_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  auto dir = open_at(dir_fd, name, kDirFlags);
  // With O_DIRECTORY the kernel reports a link as ENOTDIR: tell the two apart.
  if (!dir && dir.error().kind == FsFailure::NotDirectory) {
    // This second lookup only sharpens the error. If it fails or finds no link, the first answer
    // stands.
    auto id = identity_at(dir_fd, name);
    if (id && id->is_symlink()) return std::unexpected(FsError{FsFailure::Symlink, ELOOP});
  }
  return dir;
}

FsResult<UniqueFd> open_file_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  return open_at(dir_fd, name, kReadFlags);
}

FsResult<UniqueFd> open_file_rw_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  return open_at(dir_fd, name, kReadWriteFlags);
}

// Goes straight to open_at because check_file_name refuses ".". Unlike dup, this gives a separate
// open file description, with its own offset and flock locks.
FsResult<UniqueFd> open_dir_again(int dir_fd) {
  return open_at(dir_fd, ".", kDirFlags);
}

FsResult<UniqueFd> open_or_create_file_at(int dir_fd, std::string_view name, std::uint32_t mode, Writes writes) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  return open_creating(dir_fd, std::string(name), mode, writes);
}

FsResult<UniqueFd> open_or_create_file(const std::string& path, std::uint32_t mode, Writes writes) {
  // This takes a whole path, so slashes are allowed; a relative one starts at the working
  // directory.
  if (path.find('\0') != std::string::npos) return fail_kind(FsFailure::InvalidPath);
  return open_creating(AT_FDCWD, path, mode, writes);
}

FsResult<UniqueFd> create_file_at(int dir_fd, std::string_view name, std::uint32_t mode) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  auto n = c_name(name);
  if (!n) return propagate(n);
  if (int injected = fs_seam_enter(FsCall::open)) return fail_errno(injected);
  int fd;
  do {
    // O_EXCL makes an existing name, even a link, fail with EEXIST, so a success means this call
    // made the file.
    fd = ::openat(dir_fd, n->c_str(), kReadWriteFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  UniqueFd owned(fd);
  // The umask may have cut the bits: 0660 under umask 022 creates 0640, and this brings it back to
  // 0660.
  if (auto narrowed = set_mode(fd, mode); !narrowed) {
    // The file is ours to remove, and left behind it would make a retry fail with Exists. The
    // first error is already held in `narrowed`, so the unlink cannot overwrite it.
    unlink_raw(dir_fd, n->c_str());
    return propagate(narrowed);
  }
  return owned;
}

FsResult<void> make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  std::string n(name);
  // The seam comes before mkdirat, so an injected failure leaves no folder behind.
  if (int injected = fs_seam_enter(FsCall::mkdir)) return fail_errno(injected);
  if (::mkdirat(dir_fd, n.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return narrow_new_dir(dir_fd, n.c_str(), mode);
}

FsResult<void> make_dir(const std::string& path, std::uint32_t mode) {
  if (path.find('\0') != std::string::npos) return fail_kind(FsFailure::InvalidPath);
  if (int injected = fs_seam_enter(FsCall::mkdir)) return fail_errno(injected);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  // AT_FDCWD makes a relative path resolve from the same place as in the mkdir above.
  return narrow_new_dir(AT_FDCWD, path.c_str(), mode);
}

// Works from the top down: "/a/b/" tries "/", "/a" and "/a/b", skipping the empty last part.
// Exists is passed over, so levels already there keep their mode and only new ones are narrowed to
// `mode`.
FsResult<void> make_dirs(const std::string& path, std::uint32_t mode) {
  std::filesystem::path prefix;
  for (const auto& name : std::filesystem::path(path)) {
    if (name.empty()) continue;
    prefix /= name;
    auto made = make_dir(prefix.native(), mode);
    if (!made && made.error().kind != FsFailure::Exists) return made;
  }
  return {};
}

FsResult<void> unlink_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  std::string n(name);
  // unlink_raw enters the seam itself; entering it here too would count one removal twice.
  if (unlink_raw(dir_fd, n.c_str()) != 0) return fail_errno(errno);
  return {};
}

FsResult<void> remove_dir_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  std::string n(name);
  if (int injected = fs_seam_enter(FsCall::unlink)) return fail_errno(injected);
  // unlink_raw passes no flags and so cannot remove a folder. The kernel refuses one that still
  // has entries.
  if (::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR) != 0) return fail_errno(errno);
  return {};
}

// A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers 6 from
// offset 4. The seam is entered each round, so an injected failure can also strike halfway; bytes
// already written then stay. Empty input makes no call.
FsResult<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (int injected = fs_seam_enter(FsCall::write)) return fail_errno(injected);
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FsResult<void> sync_fd(int fd) {
  // Entered once, outside the retry loop, so a signal does not count as a second sync.
  if (int injected = fs_seam_enter(FsCall::sync)) return fail_errno(injected);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

// A size beyond the end extends the file with zero bytes. The descriptor's offset does not move,
// so a caller that writes next must mind where it stands.
FsResult<void> truncate_fd(int fd, std::uint64_t size) {
  if (int injected = fs_seam_enter(FsCall::truncate)) return fail_errno(injected);
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

// fchmod ignores the umask, so the bits end up as given. Working on the descriptor keeps the
// change on the opened file even if its name now leads elsewhere.
FsResult<void> set_mode(int fd, std::uint32_t mode) {
  if (int injected = fs_seam_enter(FsCall::mode)) return fail_errno(injected);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return {};
}

}  // namespace tolva::base
