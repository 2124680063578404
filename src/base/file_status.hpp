#pragma once

// What one status call says of a file, in three widths: which file (`FileKey`), which generation of its
// bytes (`FileGeneration`: the file, its size and its two times) and the whole snapshot the custody rules
// check (`FileIdentity`: the generation with link count, owner and mode). Each comparison rule is the
// defaulted equality of its width, so a caller picks the rule by picking the width.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tolva::base {

// (device, inode): which file a name or descriptor leads to.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  static FileKey of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  bool operator==(const FileKey&) const = default;
};

// One generation of a file's bytes. Two are the same generation only when all seven values are equal; a
// replacement shows another inode, a write a newer modification or status-change time.
struct FileGeneration {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::int64_t modified = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed = 0;
  std::int64_t changed_ns = 0;

  static FileGeneration of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),  static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  }
  FileKey key() const { return {device, inode}; }
  bool operator==(const FileGeneration&) const = default;
};

// How long before a read began a file must have last changed for what was read to count as settled:
// times are kept at the file system's granularity, so a change in the same tick as the read could still
// show the old times.
inline constexpr std::chrono::seconds kSettledAge{2};

// Whether a file last changed at `generation` had settled when a read began at `started`.
inline bool settled_before(const FileGeneration& generation, std::chrono::system_clock::time_point started) {
  const std::int64_t started_s = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  return std::max(generation.modified, generation.changed) + kSettledAge.count() < started_s;
}

// The whole snapshot: the generation plus what the private file and folder rules check (links, owner,
// mode). Two snapshots are the same only when every field is equal.
struct FileIdentity : FileGeneration {
  std::uint64_t links = 0;
  std::uint32_t owner_uid = 0;
  std::uint32_t mode = 0;  // the whole mode word, file type included

  static FileIdentity of(const struct stat& st) {
    FileIdentity id;
    static_cast<FileGeneration&>(id) = FileGeneration::of(st);
    id.links = static_cast<std::uint64_t>(st.st_nlink);
    id.owner_uid = static_cast<std::uint32_t>(st.st_uid);
    id.mode = static_cast<std::uint32_t>(st.st_mode);
    return id;
  }
  const FileGeneration& generation() const { return *this; }
  bool is_directory() const { return S_ISDIR(mode); }
  bool is_regular() const { return S_ISREG(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
  std::uint32_t permissions() const { return mode & 07777; }
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace tolva::base
