#pragma once

// Reads of the Gmail folder's small files. A file is read only when it is a private file of the owner in
// a private folder, and only when it stays the same file, with the same status, for the whole read. A
// snapshot of one read lets a later step prove that the file is still exactly the one it read.
//
// Failure texts (exact): "Your Gmail setup folder is unavailable or needs review.", "Your Gmail setup
// folder is unavailable.", "Your Gmail setup folder needs review.", "Your Gmail setup folder must be
// private to your account.", "Gmail setup path is invalid.", "Your Gmail setup file is unavailable.",
// "Your Gmail setup file could not be checked.", "Your Gmail setup file is invalid.", "Your Gmail setup
// file must be private and owned by your account.", "Your Gmail setup file could not be read.", "Your
// Gmail setup file changed during reading." and, for snapshots, "Existing Google connections need review
// or reconnect. Import did not complete."
//
// Stateless and lock-free; callable from any thread.

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/result.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kSnapshotChanged =
    "Existing Google connections need review or reconnect. Import did not complete.";

struct PrivateFileSnapshot {
  std::string path;
  std::string file_identity;    // 11 numbers, taken before the read
  std::string folder_identity;  // 5 numbers of the folder that holds the file
  std::string content_sha256;
  std::size_t max_bytes = 0;
  bool operator==(const PrivateFileSnapshot&) const = default;
};

struct PrivateFileRead {
  std::string bytes;  // the caller wipes them when they hold secrets
  PrivateFileSnapshot snapshot;
};

// `file_identity`: "device:inode:uid:gid:mode:links:size:mtime:mtime_ns:ctime:ctime_ns" (file form) or
// "device:inode:uid:gid:mode" (folder form), decimal; mode is the whole st_mode.
std::string file_identity(const struct stat& status, bool folder_form);

// `check_private_dir`: an absolute, canonical path (no symbolic link, "." or ".." anywhere) to a
// directory of the effective user without group or other permission bits.
Status check_private_dir(std::string_view path);

// `read_private_bytes`: the whole file, at most `max_bytes` of it, after the checks above.
Result<std::string> read_private_bytes(std::string_view path, std::size_t max_bytes);

// `read_private_file`: read_private_bytes with the file's and folder's identities compared around it.
Result<PrivateFileRead> read_private_file(std::string_view path, std::size_t max_bytes);

// `verify_registration_unchanged`: a fresh read of the snapshot's file shows the same file identity,
// folder identity and content digest. Works for any snapshot.
Status verify_registration_unchanged(const PrivateFileSnapshot& snapshot);

}  // namespace tolva::gmail
