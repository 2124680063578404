#include "src/base/private_fs.hpp"

#include "src/base/fs_seam.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace tolva::base {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kReadWriteFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

std::unexpected<FsError> fail_errno(int error_number) {
  return std::unexpected(fs_error_from_errno(error_number));
}

std::unexpected<FsError> fail_kind(FsFailure kind) { return std::unexpected(FsError{kind, 0}); }

// unlinkat through the seam; cleanup paths ignore its result.
int unlink_raw(int dir_fd, const char* name) {
  if (int injected = fs_seam_enter(FsCall::unlink)) {
    errno = injected;
    return -1;
  }
  return ::unlinkat(dir_fd, name, 0);
}

FileIdentity identity_from_stat(const struct stat& st) { return FileIdentity::of(st); }

// Names reach the kernel as C strings: a NUL inside would silently shorten them.
FsResult<std::string> c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail_kind(FsFailure::NulInName);
  return std::string(name);
}

FsResult<UniqueFd> open_at(int dir_fd, std::string_view name, int flags) {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  int fd;
  do {
    fd = ::openat(dir_fd, n->c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

// After a successful mkdir: keeps only the permission bits that were asked for and survived the umask.
// The folder is opened without following a link and changed only when it is ours.
FsResult<void> narrow_new_dir(int dir_fd, const char* name, std::uint32_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, kDirFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (st.st_uid != ::geteuid()) return fail_kind(FsFailure::WrongOwner);
  const mode_t wanted = st.st_mode & static_cast<mode_t>(mode) & 0777;
  if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) return fail_errno(errno);
  return {};
}

// One lookup of the whole path that refuses a link in any of its components: the usual answer in two
// system calls instead of one status call per component. Any failure (a link, a missing component, a
// kernel without openat2) is left to the walk name by name, which gives the precise answer.
bool resolves_without_links(std::string_view path) {
  const std::string text(path);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

}  // namespace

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
  return "unknown failure";
}

std::string FsError::message() const {
  if (error_number != 0) return std::strerror(error_number);
  return fs_failure_name(kind);
}

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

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
  if (!n) return std::unexpected(n.error());
  struct stat st {};
  if (::fstatat(dir_fd, n->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  return identity_from_stat(st);
}

FsResult<FileIdentity> identity_of_path(std::string_view path) {
  auto n = c_name(path);
  if (!n) return std::unexpected(n.error());
  struct stat st {};
  if (::lstat(n->c_str(), &st) != 0) return fail_errno(errno);
  return identity_from_stat(st);
}

FsResult<void> require_private_directory(const FileIdentity& id, std::uint32_t mode) {
  if (!id.is_directory()) return fail_kind(FsFailure::NotDirectory);
  if (id.permissions() != mode) return fail_kind(FsFailure::WrongMode);
  if (id.owner_uid != effective_uid()) return fail_kind(FsFailure::WrongOwner);
  return {};
}

FsResult<void> require_private_file(const FileIdentity& id, std::uint32_t mode) {
  if (!id.is_regular()) return fail_kind(FsFailure::NotRegular);
  if (id.links != 1) return fail_kind(FsFailure::ExtraLinks);
  if (id.permissions() != mode) return fail_kind(FsFailure::WrongMode);
  if (id.owner_uid != effective_uid()) return fail_kind(FsFailure::WrongOwner);
  return {};
}

FsResult<void> check_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail_kind(FsFailure::InvalidName);
  }
  if (name.find('\0') != std::string_view::npos) return fail_kind(FsFailure::NulInName);
  return {};
}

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
    for (std::size_t i = kept; i < names->size(); ++i) out += (out.back() == '/' ? "" : "/") + (*names)[i];
    return out;
  }
  return std::string(path);
}

FsResult<void> refuse_symlinks(std::string_view path) {
  auto names = split_absolute_path(path);
  if (!names) return std::unexpected(names.error());
  if (resolves_without_links(path)) return {};
  std::string prefix = "/";
  auto check = [](const std::string& p) -> FsResult<void> {
    auto id = identity_of_path(p);
    if (!id) return std::unexpected(id.error());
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

FsResult<UniqueFd> open_root_dir() {
  int fd;
  do {
    fd = ::open("/", kDirFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

FsResult<UniqueFd> open_dir_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  auto dir = open_at(dir_fd, name, kDirFlags);
  // With O_DIRECTORY the kernel reports a link as ENOTDIR: tell the two apart.
  if (!dir && dir.error().kind == FsFailure::NotDirectory) {
    auto id = identity_at(dir_fd, name);
    if (id && id->is_symlink()) return std::unexpected(FsError{FsFailure::Symlink, ELOOP});
  }
  return dir;
}

FsResult<UniqueFd> open_file_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  return open_at(dir_fd, name, kReadFlags);
}

FsResult<UniqueFd> open_file_rw_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  return open_at(dir_fd, name, kReadWriteFlags);
}

FsResult<UniqueFd> open_dir_again(int dir_fd) {
  int fd;
  do {
    fd = ::openat(dir_fd, ".", kDirFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

FsResult<UniqueFd> open_or_create_file_at(int dir_fd, std::string_view name, std::uint32_t mode) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  if (int injected = fs_seam_enter(FsCall::open)) return fail_errno(injected);
  int fd;
  do {
    fd = ::openat(dir_fd, n->c_str(), kReadWriteFlags | O_CREAT, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

FsResult<UniqueFd> create_file_at(int dir_fd, std::string_view name, std::uint32_t mode) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  if (int injected = fs_seam_enter(FsCall::open)) return fail_errno(injected);
  int fd;
  do {
    fd = ::openat(dir_fd, n->c_str(), kReadWriteFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  UniqueFd owned(fd);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int saved = errno;
    unlink_raw(dir_fd, n->c_str());
    return fail_errno(saved);
  }
  return owned;
}

FsResult<void> make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  std::string n(name);
  if (int injected = fs_seam_enter(FsCall::mkdir)) return fail_errno(injected);
  if (::mkdirat(dir_fd, n.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return narrow_new_dir(dir_fd, n.c_str(), mode);
}

FsResult<void> make_dir(const std::string& path, std::uint32_t mode) {
  if (path.find('\0') != std::string::npos) return fail_kind(FsFailure::InvalidPath);
  if (int injected = fs_seam_enter(FsCall::mkdir)) return fail_errno(injected);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return narrow_new_dir(AT_FDCWD, path.c_str(), mode);
}

FsResult<void> unlink_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  std::string n(name);
  if (unlink_raw(dir_fd, n.c_str()) != 0) return fail_errno(errno);
  return {};
}

FsResult<void> remove_dir_at(int dir_fd, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  std::string n(name);
  if (int injected = fs_seam_enter(FsCall::unlink)) return fail_errno(injected);
  if (::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR) != 0) return fail_errno(errno);
  return {};
}

FsResult<DirChain> DirChain::open(std::string_view path, bool create) {
  auto names = split_absolute_path(path);
  if (!names) return std::unexpected(names.error());
  DirChain chain;
  chain.path_ = std::string(path);
  auto root = open_root_dir();
  if (!root) return std::unexpected(root.error());
  auto root_id = identity_of(root->get());
  if (!root_id) return std::unexpected(root_id.error());
  chain.links_.push_back(Link{"", std::move(*root), root_id->key()});
  for (const auto& name : *names) {
    int parent = chain.links_.back().fd.get();
    auto dir = open_dir_at(parent, name);
    if (!dir && create && dir.error().kind == FsFailure::NotFound) {
      auto made = make_dir_at(parent, name, 0700);
      if (!made && made.error().kind != FsFailure::Exists) return std::unexpected(made.error());
      // The new entry is only durable once its parent is synced.
      if (made) {
        if (auto synced = sync_fd(parent); !synced) return std::unexpected(synced.error());
      }
      dir = open_dir_at(parent, name);
    }
    if (!dir) return std::unexpected(dir.error());
    auto id = identity_of(dir->get());
    if (!id) return std::unexpected(id.error());
    chain.links_.push_back(Link{name, std::move(*dir), id->key()});
  }
  return chain;
}

FsResult<void> DirChain::verify(const std::function<FsResult<void>(const FileIdentity&)>& rule) const {
  if (auto settled = verify_by_status(rule)) return *settled;
  return verify_by_opening(rule);
}

std::optional<FsResult<void>> DirChain::verify_by_status(
    const std::function<FsResult<void>(const FileIdentity&)>& rule) const {
  // Each name is looked up in the held descriptor of its parent, once the parent's own name was shown to
  // lead to that very folder: the same lookups as a walk of fresh descriptors from "/", with one status
  // call per component and nothing opened. Anything unexpected is left to the walk, for its failure.
  struct stat st;
  if (::stat("/", &st) != 0 || identity_from_stat(st).key() != links_.front().key) return std::nullopt;
  FileIdentity fresh = identity_from_stat(st);
  for (std::size_t i = 1; i < links_.size(); ++i) {
    if (::fstatat(links_[i - 1].fd.get(), links_[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    fresh = identity_from_stat(st);
    if (fresh.key() != links_[i].key) return std::nullopt;
  }
  // The fresh status is the held folder's own (the same device and inode), so the rule runs once.
  if (rule) return rule(fresh);
  return FsResult<void>{};
}

FsResult<void> DirChain::verify_by_opening(const std::function<FsResult<void>(const FileIdentity&)>& rule) const {
  auto fresh = open_root_dir();
  if (!fresh) return std::unexpected(fresh.error());
  auto fresh_id = identity_of(fresh->get());
  if (!fresh_id) return std::unexpected(fresh_id.error());
  if (fresh_id->key() != links_.front().key) return fail_kind(FsFailure::RootChanged);
  UniqueFd current = std::move(*fresh);
  FileIdentity current_id = *fresh_id;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const Link& link = links_[i];
    if (i > 0) {
      auto next = open_dir_at(current.get(), link.name);
      if (!next) return std::unexpected(next.error());
      auto next_id = identity_of(next->get());
      if (!next_id) return std::unexpected(next_id.error());
      current = std::move(*next);
      current_id = *next_id;
    }
    auto held_id = identity_of(link.fd.get());
    if (!held_id) return std::unexpected(held_id.error());
    if (current_id.key() != link.key || held_id->key() != link.key) {
      return fail_kind(i == 0 ? FsFailure::RootChanged : FsFailure::Changed);
    }
  }
  if (rule) {
    if (auto ok = rule(current_id); !ok) return ok;
    auto held_id = identity_of(fd());
    if (!held_id) return std::unexpected(held_id.error());
    if (auto ok = rule(*held_id); !ok) return ok;
  }
  return {};
}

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

FsResult<std::string> read_up_to(int fd, std::size_t max_bytes, std::size_t expected_bytes) {
  std::string out;
  // One byte past the expected size lets the read that finds the end fit without growing.
  if (expected_bytes > 0) out.reserve(std::min(max_bytes, expected_bytes + 1));
  int error_number = 0;
  while (out.size() < max_bytes) {
    // Fill the room already there (after a sized reserve: the whole file, then one byte to see its end);
    // otherwise read in 64 KiB steps.
    const std::size_t room = out.capacity() - out.size();
    const bool use_room = room >= 4096 || (expected_bytes > 0 && room > 0);
    const std::size_t want = std::min(use_room ? room : std::size_t{65536}, max_bytes - out.size());
    const std::size_t at = out.size();
    ssize_t n = 0;
    // The new room is read into directly, never zero-filled first.
    out.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
      n = ::read(fd, data + at, want);
      if (n < 0) error_number = errno;
      return at + static_cast<std::size_t>(n < 0 ? 0 : n);
    });
    if (n < 0) {
      if (error_number == EINTR) continue;
      return fail_errno(error_number);
    }
    if (n == 0) break;
  }
  return out;
}

FsResult<ReadComparison> read_compare(int fd, std::string_view expected, std::size_t max_bytes) {
  // Below malloc's mapping threshold, so the buffer comes from the heap and stays warm.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer;
  buffer.resize_and_overwrite(std::min(kChunk, std::max(expected.size() + 1, std::size_t{4096})),
                              [](char*, std::size_t n) { return n; });
  ReadComparison seen{true, 0};
  while (seen.bytes_read < max_bytes) {
    const std::size_t want = std::min(buffer.size(), max_bytes - seen.bytes_read);
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (seen.equal) {
      seen.equal = seen.bytes_read + got <= expected.size() &&
                   std::memcmp(buffer.data(), expected.data() + seen.bytes_read, got) == 0;
    }
    seen.bytes_read += got;
  }
  seen.equal = seen.equal && seen.bytes_read == expected.size();
  return seen;
}

FsResult<void> sync_fd(int fd) {
  if (int injected = fs_seam_enter(FsCall::sync)) return fail_errno(injected);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

FsResult<BoundedRead> read_bounded(int fd, std::size_t limit) {
  auto before = identity_of(fd);
  if (!before) return std::unexpected(before.error());
  if (before->bytes > limit) return fail_kind(FsFailure::TooLarge);
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_errno(errno);
  // One byte past the limit tells a file that grew from one that ends exactly at it.
  std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  auto bytes = read_up_to(fd, want);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > limit) return fail_kind(FsFailure::Changed);
  auto after = identity_of(fd);
  if (!after) return std::unexpected(after.error());
  if (*after != *before || bytes->size() != before->bytes) return fail_kind(FsFailure::Changed);
  return BoundedRead{std::move(*bytes), *before};
}

std::string random_temp_name(std::string_view prefix, std::string_view suffix, RandomSource& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t raw[16];
  random.fill(raw);
  std::string name(prefix);
  for (std::uint8_t b : raw) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  name += suffix;
  return name;
}

FsResult<void> rename_replace_at(int dir_fd, std::string_view from, std::string_view to) {
  if (auto ok = check_file_name(from); !ok) return ok;
  if (auto ok = check_file_name(to); !ok) return ok;
  std::string f(from), t(to);
  if (int injected = fs_seam_enter(FsCall::rename)) return fail_errno(injected);
  if (::renameat(dir_fd, f.c_str(), dir_fd, t.c_str()) != 0) return fail_errno(errno);
  return {};
}

FsResult<void> rename_exclusive_at(int dir_fd, std::string_view from, std::string_view to) {
  if (auto ok = check_file_name(from); !ok) return ok;
  if (auto ok = check_file_name(to); !ok) return ok;
  std::string f(from), t(to);
  if (int injected = fs_seam_enter(FsCall::rename)) return fail_errno(injected);
  if (::syscall(SYS_renameat2, dir_fd, f.c_str(), dir_fd, t.c_str(), RENAME_NOREPLACE) != 0) {
    return fail_errno(errno);
  }
  return {};
}

FsResult<void> link_at(int dir_fd, std::string_view from, std::string_view to) {
  if (auto ok = check_file_name(from); !ok) return ok;
  if (auto ok = check_file_name(to); !ok) return ok;
  std::string f(from), t(to);
  if (int injected = fs_seam_enter(FsCall::link)) return fail_errno(injected);
  if (::linkat(dir_fd, f.c_str(), dir_fd, t.c_str(), 0) != 0) return fail_errno(errno);
  return {};
}

FsResult<StagedFile> StagedFile::create(int dir_fd, std::string_view prefix, std::string_view suffix,
                                        RandomSource& random, std::uint32_t mode) {
  return create_named(dir_fd, random_temp_name(prefix, suffix, random), mode);
}

FsResult<StagedFile> StagedFile::create_named(int dir_fd, std::string name, std::uint32_t mode) {
  // As create_file_at, but the status call that gives the file's key comes first: the mode is set only
  // when the umask left another one.
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  if (int injected = fs_seam_enter(FsCall::open)) return fail_errno(injected);
  int raw;
  do {
    raw = ::openat(dir_fd, name.c_str(), kReadWriteFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail_errno(errno);
  UniqueFd fd(raw);
  auto id = identity_of(fd.get());
  if (id && id->permissions() != mode && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    id = std::unexpected(fs_error_from_errno(errno));
  }
  if (!id) {
    unlink_raw(dir_fd, name.c_str());
    return std::unexpected(id.error());
  }
  return StagedFile(dir_fd, std::move(name), std::move(fd), id->key());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      key_(other.key_),
      settled_(std::exchange(other.settled_, true)) {}

StagedFile::~StagedFile() { discard(); }

bool StagedFile::still_named() const {
  auto id = identity_at(dir_fd_, name_);
  return id && id->key() == key_;
}

void StagedFile::discard() {
  if (settled_) return;
  settled_ = true;
  if (still_named()) unlink_raw(dir_fd_, name_.c_str());
}

FsResult<void> StagedFile::replace(std::string_view target) {
  if (settled_) return fail_kind(FsFailure::NotFound);
  if (auto ok = rename_replace_at(dir_fd_, name_, target); !ok) return ok;
  settled_ = true;
  return {};
}

FsResult<void> StagedFile::publish_new(std::string_view target, bool by_link) {
  if (settled_) return fail_kind(FsFailure::NotFound);
  if (by_link) {
    if (auto ok = link_at(dir_fd_, name_, target); !ok) return ok;
    settled_ = true;
    // The target now holds the file; the temporary name is only a second link to drop.
    if (unlink_raw(dir_fd_, name_.c_str()) != 0) return fail_errno(errno);
    return {};
  }
  if (auto ok = rename_exclusive_at(dir_fd_, name_, target); !ok) return ok;
  settled_ = true;
  return {};
}

FsResult<FileIdentity> write_file_atomic(int dir_fd, std::string_view name, std::string_view bytes,
                                         RandomSource& random, const AtomicWriteOptions& options) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  auto staged = StagedFile::create(dir_fd, options.temp_prefix, options.temp_suffix, random, options.mode);
  if (!staged) return std::unexpected(staged.error());
  if (auto ok = staged->write(bytes); !ok) return std::unexpected(ok.error());
  if (auto ok = staged->sync(); !ok) return std::unexpected(ok.error());
  auto placed = options.exclusive ? staged->publish_new(name) : staged->replace(name);
  if (!placed) return std::unexpected(placed.error());
  if (auto ok = sync_fd(dir_fd); !ok) return std::unexpected(ok.error());
  auto published = identity_at(dir_fd, name);
  if (!published) return std::unexpected(published.error());
  if (published->key() != staged->key()) return fail_kind(FsFailure::Changed);
  return *published;
}

FsResult<void> try_lock_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return fail_kind(FsFailure::Busy);
  return fail_errno(errno);
}

FsResult<void> lock_exclusive_with_wait(int fd, const Clock& clock, std::chrono::nanoseconds wait,
                                        const std::function<FsResult<void>()>& before_try,
                                        std::chrono::nanoseconds interval) {
  const auto deadline = clock.monotonic_now() + wait;
  for (;;) {
    if (before_try) {
      if (auto ok = before_try(); !ok) return ok;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    int error_number = errno;
    if (error_number != EWOULDBLOCK && error_number != EINTR) return fail_errno(error_number);
    if (clock.monotonic_now() >= deadline) return fail_kind(FsFailure::Busy);
    clock.sleep_for(interval);
  }
}

FsResult<void> unlock(int fd) {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

}  // namespace tolva::base
