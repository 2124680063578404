#pragma once

// The helpers that private_fs, dir_chain, bounded_read, atomic_publish and file_lock share. Only their
// .cpp files include this header.

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <string_view>

#include "src/base/private_fs.hpp"

namespace tolva::base::fs_internal {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kReadWriteFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

inline std::unexpected<FsError> fail_errno(int error_number) {
  return std::unexpected(fs_error_from_errno(error_number));
}

inline std::unexpected<FsError> fail_kind(FsFailure kind) { return std::unexpected(FsError{kind, 0}); }

// openat, again when interrupted; a name with a NUL inside is refused (NulInName).
FsResult<UniqueFd> open_at(int dir_fd, std::string_view name, int flags);

// unlinkat through the seam; cleanup paths ignore its result.
int unlink_raw(int dir_fd, const char* name);

FileIdentity identity_from_stat(const struct stat& st);

}  // namespace tolva::base::fs_internal
