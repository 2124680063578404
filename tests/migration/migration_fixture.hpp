#pragma once

// Shared by the migration suites: a free and a lite application folder side by side in a fresh temp
// folder, both private and named by their bundle identifiers, and small file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

class ChannelFolders {
 public:
  ChannelFolders() {
    std::filesystem::create_directory(free_root());
    std::filesystem::create_directory(lite_root());
    ::chmod(free_root().c_str(), 0700);
    ::chmod(lite_root().c_str(), 0700);
  }
  std::filesystem::path free_root() const { return temp_ / "home.brask.tolva.free"; }
  std::filesystem::path lite_root() const { return temp_ / "home.brask.tolva.lite"; }
  const std::filesystem::path& temp() const { return temp_.path(); }

 private:
  TempDir temp_;
};

inline void make_folder(const std::filesystem::path& path, unsigned mode = 0700) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), mode);
}

inline bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tolva::testing
