// A folder kept by its checked path, and the seam's kinds for a cut of a file and a change of its mode.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "src/base/checked_path.hpp"
#include "src/base/fs_seam.hpp"
#include "src/base/private_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

namespace fs = std::filesystem;
using tolva::testing::mode_of;
using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

class CheckedPathTest : public ::testing::Test {
 protected:
  void TearDown() override { set_fs_call_hook({}); }
  std::string at(const std::string& name) const { return (temp_.path() / name).string(); }
  tolva::testing::TempDir temp_;
};

// A cut of a file's length and a change of its mode reach the disk only through the seam: a failure
// there leaves the file as it was (and a file made for the change is removed again).
TEST_F(CheckedPathTest, ACutAndAModeChangeAreSeamCallsThatCanFail) {
  struct Case {
    const char* name;
    FsCall call;
    std::function<FsResult<void>(int dir_fd, int file_fd)> change;
    std::set<std::string> want_names;
  };
  const Case kCases[] = {
      {"cut", FsCall::truncate, [](int, int fd) { return truncate_fd(fd, 2); }, {"file"}},
      {"mode", FsCall::mode, [](int, int fd) { return set_mode(fd, 0400); }, {"file"}},
      {"the mode of a file just made", FsCall::mode,
       [](int dir, int) -> FsResult<void> {
         auto made = create_file_at(dir, "made", 0600);
         if (!made) return std::unexpected(made.error());
         return {};
       },
       {"file"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(temp_.path() / "file", "bytes", 0600);
    auto dir = CheckedPath(temp_.path().string()).open();
    ASSERT_TRUE(dir);
    UniqueFd file(::open(at("file").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file);
    set_fs_call_hook(fail_nth_fs_call(1, EIO, c.call));
    auto changed = c.change(dir->get(), file.get());
    set_fs_call_hook({});
    ASSERT_FALSE(changed) << "the call did not go through the seam";
    EXPECT_EQ(changed.error().error_number, EIO);
    EXPECT_EQ(read_file(temp_.path() / "file"), "bytes");
    EXPECT_EQ(mode_of(temp_.path() / "file"), 0600u);
    EXPECT_EQ(names_in(temp_.path()), c.want_names);
    ASSERT_TRUE(c.change(dir->get(), file.get())) << "the hook is gone";
    fs::remove(temp_.path() / "made");
    fs::remove(temp_.path() / "file");
  }
}

TEST_F(CheckedPathTest, TheFolderAndItsFilesAreOpenedByPathWithTheLastNameUnfollowed) {
  const CheckedPath folder(at("a/b"));
  ASSERT_TRUE(folder.make_missing(0700));
  EXPECT_EQ(mode_of(temp_.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(temp_.path() / "a/b"), 0700u);
  ASSERT_TRUE(folder.make_missing(0700)) << "folders already there are passed";

  // Appending writes land at the end whatever the offset; the other form writes at the offset.
  write_file(temp_.path() / "a/b/journal", "one\n", 0600);
  {
    auto appending = folder.open_or_create_file("journal", 0600, Writes::at_end);
    ASSERT_TRUE(appending);
    ASSERT_TRUE(write_all(appending->get(), "two\n"));
    auto in_place = folder.open_or_create_file("journal");
    ASSERT_TRUE(in_place);
    ASSERT_TRUE(write_all(in_place->get(), "ONE\n"));
  }
  EXPECT_EQ(read_file(temp_.path() / "a/b/journal"), "ONE\ntwo\n");
  ASSERT_TRUE(folder.open_file("journal"));
  ASSERT_TRUE(folder.sync());

  // A link as the last name is refused, never followed; a failed creating open makes nothing.
  fs::create_symlink(temp_.path() / "a/b/journal", temp_.path() / "a/b/link");
  fs::create_directory_symlink(temp_.path() / "a/b", temp_.path() / "folder-link");
  EXPECT_EQ(folder.open_file("link").error().kind, FsFailure::Symlink);
  EXPECT_EQ(folder.open_or_create_file("link").error().kind, FsFailure::Symlink);
  EXPECT_FALSE(CheckedPath(at("folder-link")).open());
  EXPECT_EQ(folder.open_file("x/y").error().kind, FsFailure::InvalidName);
  set_fs_call_hook(fail_nth_fs_call(1, EACCES, FsCall::open));
  EXPECT_EQ(folder.open_or_create_file("new").error().error_number, EACCES);
  set_fs_call_hook({});
  EXPECT_FALSE(fs::exists(temp_.path() / "a/b/new"));
}

// A new folder keeps the set-group-id bit its parent hands down only when the caller asks for it: a
// private folder is narrowed to 0700, the usual mode of a parent folder keeps it.
TEST_F(CheckedPathTest, MadeFoldersKeepAParentsSetGroupIdBitOnlyWhenAskedFor) {
  fs::create_directory(temp_.path() / "shared");
  ASSERT_EQ(::chmod(at("shared").c_str(), 02700), 0);
  if ((mode_of(temp_.path() / "shared") & S_ISGID) == 0) GTEST_SKIP() << "the set-group-id bit cannot be set here";
  ASSERT_TRUE(make_dirs(at("shared/private/inner"), 0700));
  EXPECT_EQ(mode_of(temp_.path() / "shared/private"), 0700u);
  EXPECT_EQ(mode_of(temp_.path() / "shared/private/inner"), 0700u);
  ::mode_t mask = ::umask(022);
  auto usual = make_dirs(at("shared/usual"), 0777 | S_ISGID);
  ::umask(mask);
  ASSERT_TRUE(usual);
  EXPECT_EQ(mode_of(temp_.path() / "shared/usual"), 02755u);
}

}  // namespace
}  // namespace tolva::base
