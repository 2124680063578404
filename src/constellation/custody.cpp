// File custody of the module registry: link refusal along a path, module files judged by their own handle,
// bounded reads, the file set of a module folder and the lease file check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/bounded_read.hpp"
#include "src/base/private_fs.hpp"

#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/base/utf8.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/manifest.hpp"

namespace tolva::constellation {
// Vets catalogue paths and files before their content is used, and turns a failure into a MODULE_
// code. The link walk here comes first for files and folders alike; after it, a file is judged
// through its open handle, and a folder is listed through a handle that must match the folder just
// examined. Bounded reading builds on the file opening, and the folder walk calls itself for
// subfolders, filling the caller's containers. The lease check stands apart: it compares an
// already open descriptor with what its path names now.
Status refuse_symlinks(const std::filesystem::path& path) {
  auto walked = base::refuse_symlinks(path.string());
  if (walked) return {};
  if (walked.error().kind == base::FsFailure::Symlink) return fail("MODULE_SYMLINK_REFUSED");
  return fail("MODULE_PATH_UNAVAILABLE");
}

// O_NOFOLLOW covers just the last component, so the walk before it is what refuses links among the
// parents. O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so that the type
// check can refuse it.
Result<Fd> open_module_file(const std::filesystem::path& path) {
  if (auto walked = refuse_symlinks(path); !walked) return propagate(walked);
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail("MODULE_PATH_UNAVAILABLE");
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail("MODULE_PATH_UNAVAILABLE");
  if (!S_ISREG(st.st_mode)) return fail("MODULE_FILE_NOT_REGULAR");
  // 0022 masks the group and other write bits: mode 0644 passes, while 0664 leaves 0020 and is
  // refused.
  if ((st.st_mode & 0022) != 0) return fail("MODULE_FILE_WRITABLE");
  return file;
}

Result<std::string> read_bounded_file(const std::filesystem::path& path) {
  auto file = open_module_file(path);
  if (!file) return propagate(file);
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return fail("MODULE_PATH_UNAVAILABLE");
  // An oversized file is refused before reading starts; the limit passed to the read covers growth
  // after this point. A file of exactly 1,048,576 bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > kBoundedFileLimit) return fail("MODULE_FILE_TOO_LARGE");
  auto bytes = base::read_within(file->get(), kBoundedFileLimit);
  if (!bytes) return fail(base::is_too_large(bytes.error()) ? "MODULE_FILE_TOO_LARGE" : "MODULE_PATH_UNAVAILABLE");
  return std::move(*bytes);
}

Status collect_module_files(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                            std::set<std::string>& files, std::size_t depth,
                            std::map<std::string, base::FileGeneration>* seen) {
  // The limits are inclusive: depth 16 is still walked and 17 is refused.
  if (depth > kModuleFolderDepthLimit || files.size() > kModuleFolderPathLimit) {
    return fail("MODULE_FILE_SET_MISMATCH");
  }
  if (auto walked = refuse_symlinks(folder); !walked) return walked;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail("MODULE_PATH_UNAVAILABLE");
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0) return fail("MODULE_DIRECTORY_INVALID");

  // List through a handle of the folder just judged, so a folder swapped after the check is not walked.
  Fd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return fail("MODULE_PATH_UNAVAILABLE");
  struct stat held{};
  if (::fstat(handle.get(), &held) != 0 || base::FileKey::of(held) != base::FileKey::of(st)) {
    return fail("MODULE_PATH_UNAVAILABLE");
  }
  const auto collect_entry = [&](std::string_view name) -> Status {
    if (!base::is_valid_utf8(name)) return fail("MODULE_PATH_INVALID");
    // With prefix "lib" the entry "a.so" becomes "lib/a.so", and the path rules are applied to
    // that joined form.
    std::string relative = prefix ? *prefix + "/" + std::string(name) : std::string(name);
    if (!valid_relative_path(relative)) return fail("MODULE_PATH_INVALID");
    struct stat entry_st{};
    // Looked up relative to the held folder and without following, so a link shows up as a link
    // and not as its target.
    if (::fstatat(handle.get(), std::string(name).c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("MODULE_PATH_UNAVAILABLE");
    }
    if (S_ISREG(entry_st.st_mode)) {
      // Must come before the insert below, which moves `relative` away.
      if (seen) seen->insert_or_assign(relative, base::FileGeneration::of(entry_st));
      files.insert(std::move(relative));
    } else if (S_ISDIR(entry_st.st_mode)) {
      return collect_module_files(folder / std::string(name), relative, files, depth + 1, seen);
    } else if (S_ISLNK(entry_st.st_mode)) {
      return fail("MODULE_SYMLINK_REFUSED");
    } else {
      return fail("MODULE_FILE_NOT_REGULAR");
    }
    return {};
  };
  return base::check_names_at(handle.get(), collect_entry, "MODULE_PATH_UNAVAILABLE");
}

// An flock belongs to the open file, not to its name. If the path were replaced, another process
// could lock the new file while this one still held the old, so both must be the same file.
Status check_lease_file(int fd, const std::filesystem::path& path) {
  struct stat held{};
  struct stat named{};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return fail("MODULE_OWNERSHIP_INVALID");
  const uid_t me = ::geteuid();
  const bool ok = S_ISREG(held.st_mode) && S_ISREG(named.st_mode) &&
                  base::FileKey::of(held) == base::FileKey::of(named) && (held.st_mode & 0777) == 0600 &&
                  (named.st_mode & 0777) == 0600 && held.st_uid == named.st_uid && held.st_uid == me;
  if (!ok) return fail("MODULE_OWNERSHIP_INVALID");
  return {};
}

}  // namespace tolva::constellation
