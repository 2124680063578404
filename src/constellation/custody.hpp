#pragma once

// File custody of the catalogue folder: links refused along a path, module files opened and judged by their
// handle, bounded reads, the walk of a module folder and the lease file check.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "src/base/kept_digests.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::constellation {

// An owned file descriptor, closed when dropped.
using Fd = base::UniqueFd;

inline constexpr std::size_t kBoundedFileLimit = 1'048'576;        // module.json, registry.json
inline constexpr std::size_t kModuleFileLimit = 536'870'912;       // every listed module file
inline constexpr std::size_t kModuleFolderDepthLimit = 16;
inline constexpr std::size_t kModuleFolderPathLimit = 10'000;

// Examines "/" and each prefix of the (absolute) path down to the path itself without following links:
// "MODULE_PATH_UNAVAILABLE" when one cannot be examined (or the path is relative or holds "." or ".."),
// "MODULE_SYMLINK_REFUSED" when one is a symbolic link.
Status refuse_symlinks(const std::filesystem::path& path);

// Opens a module file read-only (no-follow, non-blocking, close-on-exec) and judges it by the handle:
// "MODULE_FILE_NOT_REGULAR", "MODULE_FILE_WRITABLE" (group or other write bit), "MODULE_PATH_UNAVAILABLE".
// The owner is not examined.
Result<Fd> open_module_file(const std::filesystem::path& path);

// The bytes of a module file of at most 1 MiB ("MODULE_FILE_TOO_LARGE" above that, also when it grows
// while being read).
Result<std::string> read_bounded_file(const std::filesystem::path& path);

// Collects into `files` the relative paths of the regular files under `folder` ("/"-separated, relative to
// the module folder; `prefix` is the path of `folder` itself, none at the module folder). `seen`, when
// given, receives each file's generation as listed: a hint for planning work, never a verdict.
Status collect_module_files(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                            std::set<std::string>& files, std::size_t depth,
                            std::map<std::string, base::FileGeneration>* seen = nullptr);

// The open lease file and the file its path names now are one regular 0600 file of the effective user;
// else "MODULE_OWNERSHIP_INVALID".
Status check_lease_file(int fd, const std::filesystem::path& path);

}  // namespace tolva::constellation
