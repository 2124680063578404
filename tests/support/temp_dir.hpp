#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace tolva::testing {

// A fresh private folder under a path without symbolic links, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path` (creating or truncating) with `mode`.
void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0600);
// Reads the whole file; an unreadable file fails the current test.
std::string read_file(const std::filesystem::path& path);
// The names of the entries of a folder (an unreadable folder throws, which fails the current test).
std::set<std::string> names_in(const std::filesystem::path& folder);
// The permission bits (mode & 07777) of `path` itself, not following a final link; a path that cannot be
// examined fails the current test and answers 0.
std::uint32_t mode_of(const std::filesystem::path& path);
// The status of `path` itself, not following a final link; a path that cannot be examined fails the current
// test and answers a zeroed status.
struct ::stat stat_of(const std::filesystem::path& path);

}  // namespace tolva::testing
