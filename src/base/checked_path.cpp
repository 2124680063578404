/*
 * Keeps a folder as a path string and builds each path from it afresh, holding no descriptor
 * between calls. The open methods pass a file name through check_file_name before joining it to
 * the folder; path_of itself checks nothing.
 */
#include "src/base/checked_path.hpp"

#include <fcntl.h>

#include "src/base/private_fs_internal.hpp"
#include "src/base/result.hpp"

namespace tolva::base {

using fs_internal::fail_kind;

namespace {

FsResult<UniqueFd> open_path(const std::string& path, int flags) {
  // The system call takes a C string, which ends at its first NUL: "/a\0b" would open "/a", so
  // such a path is refused first.
  if (path.find('\0') != std::string::npos) return fail_kind(FsFailure::InvalidPath);
  return fs_internal::open_at(AT_FDCWD, path, flags);
}

}  // namespace

std::string CheckedPath::path_of(std::string_view name) const {
  std::string path = folder_;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

FsResult<void> CheckedPath::make_missing(std::uint32_t mode) const { return make_dirs(folder_, mode); }

FsResult<UniqueFd> CheckedPath::open() const { return open_path(folder_, fs_internal::kDirFlags); }

FsResult<UniqueFd> CheckedPath::open_file(std::string_view name) const {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  return open_path(path_of(name), fs_internal::kReadFlags);
}

FsResult<UniqueFd> CheckedPath::open_or_create_file(std::string_view name, std::uint32_t mode, Writes writes) const {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  return base::open_or_create_file(path_of(name), mode, writes);
}

FsResult<void> CheckedPath::sync() const {
  auto folder = open();
  if (!folder) return propagate(folder);
  return sync_fd(folder->get());
}

}  // namespace tolva::base
