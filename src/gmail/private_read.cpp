/*
 * Reads a file under a size limit and refuses it unless its folder and the file itself pass
 * ownership and mode checks and nothing moved during the read. The folder is checked by path,
 * reopened as a descriptor, and the file is opened relative to that descriptor and judged through
 * its own. read_private_file wraps this read in path-level identities of file and folder and
 * returns them with a SHA-256 digest as a snapshot. verify_registration_unchanged repeats the
 * whole read and compares the result with an earlier snapshot. No state is kept between calls.
 */
#include "src/gmail/private_read.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

namespace {

// These texts must stay word for word as private_read.hpp lists them. In check_private_dir a
// malformed path and a link on the way share the first text; a failed lstat, a non-directory, and
// a wrong mode or owner have one each.
constexpr std::string_view kDirNotCanonical = "Your Gmail setup folder is unavailable or needs review.";
constexpr std::string_view kDirUnavailable = "Your Gmail setup folder is unavailable.";
constexpr std::string_view kDirNotDirectory = "Your Gmail setup folder needs review.";
constexpr std::string_view kDirNotPrivate = "Your Gmail setup folder must be private to your account.";
constexpr std::string_view kPathInvalid = "Gmail setup path is invalid.";
constexpr std::string_view kFileUnavailable = "Your Gmail setup file is unavailable.";
constexpr std::string_view kFileUncheckable = "Your Gmail setup file could not be checked.";
constexpr std::string_view kFileInvalid = "Your Gmail setup file is invalid.";
constexpr std::string_view kFileNotPrivate = "Your Gmail setup file must be private and owned by your account.";
constexpr std::string_view kFileUnreadable = "Your Gmail setup file could not be read.";
constexpr std::string_view kFileChanged = "Your Gmail setup file changed during reading.";


// lstat reports a link in the last component as the link itself, so a swapped-in link cannot pass
// for its target.
bool lstat_path(const std::string& path, struct stat& out) { return ::lstat(path.c_str(), &out) == 0; }

// The folder that holds `path`, or nothing when the path has none ("/", a bare name).
std::optional<std::string> parent_of(std::string_view path) {
  // "/a/b" gives "/a" and "/b" gives "/". A relative "a/b" gives "a", which check_private_dir then
  // refuses because it is not absolute.
  std::filesystem::path p{std::string(path)};
  if (!p.has_parent_path() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path().string();
}

}  // namespace

std::string file_identity(const struct stat& st, bool folder_form) {
  // The device is widened with its sign and printed unsigned.
  auto device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
  std::string text = std::to_string(device) + ":" + std::to_string(static_cast<std::uint64_t>(st.st_ino)) + ":" +
                     std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" + std::to_string(st.st_mode);
  // A folder's link count, size and times move when unrelated entries come and go, so the folder
  // form stops at the five numbers that do not.
  if (folder_form) return text;
  // The change time catches a rewrite of equal length whose modification time was put back. The
  // access time is left out because reading the file can itself move it.
  text += ":" + std::to_string(static_cast<std::uint64_t>(st.st_nlink)) + ":" +
          std::to_string(static_cast<std::int64_t>(st.st_size)) + ":" +
          std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec)) + ":" +
          std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_nsec)) + ":" +
          std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec)) + ":" +
          std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  return text;
}

Status check_private_dir(std::string_view path) {
  // Canonical means: absolute, no "." or ".." component and no symbolic link on any prefix, which is
  // exactly what resolving every link would leave unchanged.
  if (auto names = base::split_absolute_path(path); !names) return fail(kDirNotCanonical);
  if (auto plain = base::refuse_symlinks(path); !plain) return fail(kDirNotCanonical);
  struct stat st {};
  if (!lstat_path(std::string(path), st)) return fail(kDirUnavailable);
  if (!S_ISDIR(st.st_mode)) return fail(kDirNotDirectory);
  // 0700 passes; 0750 leaves 050 under the mask and is refused. The owner must be the effective
  // user, so a root-owned folder fails for an ordinary account whatever its mode.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return fail(kDirNotPrivate);
  return {};
}

Result<std::string> read_private_bytes(std::string_view path, std::size_t max_bytes) {
  auto parent = parent_of(path);
  if (!parent) return fail(kPathInvalid);
  if (auto dir = check_private_dir(*parent); !dir) return propagate(dir);
  std::string name = std::filesystem::path(std::string(path)).filename().string();

  // The folder was just found canonical; it is opened again from "/" without following links so the
  // file is opened in the very folder that was checked.
  auto chain = base::DirChain::open(*parent);
  if (!chain) return fail(kFileUnavailable);
  auto fd = base::open_file_at(chain->fd(), name);
  if (!fd) return fail(kFileUnavailable);

  // From here the file is judged by its descriptor, so a rename after the open cannot change which
  // file these tests see.
  auto before = base::identity_of(fd->get());
  if (!before) return fail(kFileUncheckable);
  // The size is tested before a byte is read; a file of exactly `max_bytes` passes.
  if (!before->is_regular() || before->bytes > max_bytes) return fail(kFileInvalid);
  // A second hard link would be another name for the same content, possibly outside the private
  // folder, so the link count must be 1.
  if ((before->mode & 077) != 0 || before->owner_uid != base::effective_uid() || before->links != 1) {
    return fail(kFileNotPrivate);
  }

  auto read = base::read_bounded(fd->get(), max_bytes);
  if (!read) {
    if (read.error().kind == base::FsFailure::System) return fail(kFileUnreadable);
    return fail(kFileChanged);
  }
  struct stat after_fd {};
  struct stat after_path {};
  // The descriptor alone would miss a replacement by rename, since it keeps showing the old inode;
  // comparing it with the path's status catches that. The size tests catch growth, truncation and
  // a short read. The order matters: both status structs are compared after both calls have filled
  // them.
  bool unchanged = ::fstat(fd->get(), &after_fd) == 0 && lstat_path(std::string(path), after_path) &&
                   !S_ISLNK(after_path.st_mode) && base::FileGeneration::of(after_fd) == base::FileGeneration::of(after_path) &&
                   static_cast<std::uint64_t>(after_fd.st_size) == before->bytes &&
                   after_fd.st_ino == before->inode && read->bytes.size() == before->bytes &&
                   read->identity == *before;
  if (!unchanged) {
    wipe(read->bytes);
    return fail(kFileChanged);
  }
  return std::move(read->bytes);
}

Result<PrivateFileRead> read_private_file(std::string_view path, std::size_t max_bytes) {
  auto parent = parent_of(path);
  if (!parent) return fail(kSnapshotChanged);
  std::string file_path(path);
  struct stat file_before {};
  struct stat folder_before {};
  // Both identities are taken before the read, so a replacement between here and the open inside
  // read_private_bytes shows as a difference afterwards.
  if (!lstat_path(file_path, file_before) || !lstat_path(*parent, folder_before)) return fail(kSnapshotChanged);

  auto bytes = read_private_bytes(path, max_bytes);
  if (!bytes) return propagate(bytes);

  struct stat file_after {};
  struct stat folder_after {};
  bool same = lstat_path(file_path, file_after) && lstat_path(*parent, folder_after) &&
              file_identity(file_before, false) == file_identity(file_after, false) &&
              file_identity(folder_before, true) == file_identity(folder_after, true);
  if (!same) {
    wipe(*bytes);
    return fail(kSnapshotChanged);
  }
  PrivateFileRead out;
  // The digest must be taken before the bytes are moved out below. `max_bytes` is kept so that a
  // later verification reads under the same limit.
  out.snapshot = PrivateFileSnapshot{file_path, file_identity(file_before, false), file_identity(folder_before, true),
                                     base::sha256_hex(*bytes), max_bytes};
  out.bytes = std::move(*bytes);
  return out;
}

Status verify_registration_unchanged(const PrivateFileSnapshot& snapshot) {
  auto fresh = read_private_file(snapshot.path, snapshot.max_bytes);
  if (!fresh) return propagate(fresh);
  wipe(fresh->bytes);
  // Path and limit are not compared because the fresh read took them from this snapshot. Equal
  // content is not enough: rewriting the same bytes moves the file's times and fails here.
  if (fresh->snapshot.file_identity != snapshot.file_identity ||
      fresh->snapshot.folder_identity != snapshot.folder_identity ||
      fresh->snapshot.content_sha256 != snapshot.content_sha256) {
    return fail(kSnapshotChanged);
  }
  return {};
}

}  // namespace tolva::gmail
