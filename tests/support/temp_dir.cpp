/*
 * Gives tests a private folder and helpers that write, read and examine files. The constructor
 * resolves the temporary path and has mkdtemp create a uniquely named folder there; the destructor
 * reopens the folders inside, then deletes the tree, ignoring errors. The helpers report most
 * failures to the running test.
 */
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tolva::testing {

TempDir::TempDir() {
  // /tmp may itself be reached through a link on some systems: resolve it once.
  std::error_code ec;
  auto base = std::filesystem::canonical(std::filesystem::temp_directory_path(), ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X's in place, so it needs a writable string.
  std::string pattern = (base / "tolva-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
  ::chmod(path_.c_str(), 0700);
}

TempDir::~TempDir() {
  // Empty when the constructor could not make a folder.
  if (path_.empty()) return;
  std::error_code ec;
  // Make everything removable again in case a test took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A folder is reopened before increment() descends into it. Links are passed over, since chmod
    // would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
  {
    // The inner block closes the stream, so the bytes are written out before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ::stat stat_of(const std::filesystem::path& path) {
  struct ::stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::uint32_t mode_of(const std::filesystem::path& path) {
  struct ::stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "cannot examine " << path;
    return 0;
  }
  // The mask drops the file type: 0100644 becomes 0644.
  return status.st_mode & 07777;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace tolva::testing
