/*
 * Tests that read a file from a private folder, and later check that it is still the same file.
 * The cases build real files, links and pipes in a temporary folder, then compare the exact error
 * text the reader answers. The last test takes a snapshot from read_private_file, changes the
 * file, and hands the snapshot to verify_registration_unchanged, which has to notice the change
 * even when the content is the same.
 */
#include "src/gmail/private_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/gmail/gmail_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using tolva::testing::TempDir;
using tolva::testing::write_file;

// Passed to each read here, and the two size cases are built from it: 32768 bytes are accepted and
// 32769 are refused.
constexpr std::size_t kLimit = 32'768;

TEST(FileIdentity, PrintsElevenNumbersForFilesAndFiveForFolders) {
  struct stat st {};
  st.st_dev = 2049;
  st.st_ino = 131;
  st.st_uid = 1000;
  st.st_gid = 100;
  st.st_mode = S_IFREG | 0600;
  st.st_nlink = 1;
  st.st_size = 156;
  st.st_mtim = {1'700'000'000, 5};
  st.st_ctim = {1'700'000'001, 999'999'999};
  // The mode is printed in decimal with its type bits: octal 100600 is 32768 + 384 = 33152.
  // Nanoseconds follow their seconds as a separate number without padding, so 5 stays "5".
  EXPECT_EQ(file_identity(st, false), "2049:131:1000:100:33152:1:156:1700000000:5:1700000001:999999999");
  st.st_mode = S_IFDIR | 0700;
  // Octal 40700 is 16384 + 448 = 16832. The folder form stops after the mode, leaving out link
  // count, size and times, which move whenever an entry is added to a folder.
  EXPECT_EQ(file_identity(st, true), "2049:131:1000:100:16832");
}

// Each case prepares a folder "dir" inside a private temp folder and names the file to read.
struct ReadCase {
  const char* name;
  std::function<std::string(const std::filesystem::path& root)> prepare;  // answers the path to read
  std::string want;  // "" = read succeeds
};

// Returns the path so that a case can create the folder and name a file in it in one expression.
// It has to run before anything is written below "dir".
std::filesystem::path private_dir(const std::filesystem::path& root) {
  auto dir = root / "dir";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// The first case shows that the common setup is accepted. Most later ones change one property of
// it, so the refusal can be traced to that property.
TEST(ReadPrivateBytes, RefusesEveryFileOrFolderThatIsNotPrivateOrChanges) {
  const std::string folder_review = "Your Gmail setup folder is unavailable or needs review.";
  const std::string file_not_private = "Your Gmail setup file must be private and owned by your account.";
  const ReadCase kCases[] = {
      {"plain private file",
       [](const auto& root) {
         write_file(private_dir(root) / "f.json", "{}");
         return (root / "dir" / "f.json").string();
       },
       ""},
      {"file is a symbolic link",
       [](const auto& root) {
         write_file(private_dir(root) / "real.json", "{}");
         // The link target is relative to "dir" and is itself a private file, so it is the link
         // that causes the refusal and not what it points to.
         std::filesystem::create_symlink("real.json", root / "dir" / "f.json");
         return (root / "dir" / "f.json").string();
       },
       "Your Gmail setup file is unavailable."},
      {"folder reached through a symbolic link",
       [](const auto& root) {
         write_file(private_dir(root) / "f.json", "{}");
         std::filesystem::create_directory_symlink("dir", root / "alias");
         return (root / "alias" / "f.json").string();
       },
       folder_review},
      {"dot-dot component",
       [](const auto& root) {
         write_file(private_dir(root) / "f.json", "{}");
         // This spelling leads to the same file as the plain case; the path is refused for its
         // form, not for what it reaches.
         return (root / "dir" / ".." / "dir" / "f.json").string();
       },
       folder_review},
      {"missing folder", [](const auto& root) { return (root / "absent" / "f.json").string(); }, folder_review},
      {"relative path", [](const auto&) { return std::string("dir/f.json"); }, folder_review},
      {"folder 0750",
       [](const auto& root) {
         // The file itself stays private. The folder's mode is widened afterwards, which gives the
         // group read and search rights.
         write_file(private_dir(root) / "f.json", "{}");
         ::chmod((root / "dir").c_str(), 0750);
         return (root / "dir" / "f.json").string();
       },
       "Your Gmail setup folder must be private to your account."},
      {"file 0644",
       [](const auto& root) {
         write_file(private_dir(root) / "f.json", "{}", 0644);
         return (root / "dir" / "f.json").string();
       },
       file_not_private},
      {"file with a second hard link",
       [](const auto& root) {
         write_file(private_dir(root) / "f.json", "{}");
         // The second name raises the link count to 2 while owner and mode stay as they were.
         std::filesystem::create_hard_link(root / "dir" / "f.json", root / "dir" / "other");
         return (root / "dir" / "f.json").string();
       },
       file_not_private},
      {"exactly the limit",
       [](const auto& root) {
         write_file(private_dir(root) / "f.json", std::string(kLimit, 'x'));
         return (root / "dir" / "f.json").string();
       },
       ""},
      {"one byte over the limit",
       [](const auto& root) {
         write_file(private_dir(root) / "f.json", std::string(kLimit + 1, 'x'));
         return (root / "dir" / "f.json").string();
       },
       "Your Gmail setup file is invalid."},
      {"a folder at the file's name",
       [](const auto& root) {
         ::mkdir((private_dir(root) / "f.json").c_str(), 0700);
         return (root / "dir" / "f.json").string();
       },
       "Your Gmail setup file is invalid."},
      {"a named pipe at the file's name",
       [](const auto& root) {
         ::mkfifo((private_dir(root) / "f.json").c_str(), 0600);
         // Nothing opens this pipe for writing, so a plain blocking open for reading would hang
         // the test here. The reader must answer an error without waiting for a writer.
         return (root / "dir" / "f.json").string();
       },
       "Your Gmail setup file is invalid."},
      {"missing file", [](const auto& root) { return (private_dir(root) / "f.json").string(); },
       "Your Gmail setup file is unavailable."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so each case can use the names "dir" and "f.json" again without
    // meeting leftovers.
    TempDir root;
    std::string path = c.prepare(root.path());
    auto bytes = read_private_bytes(path, kLimit);
    if (c.want.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
    } else {
      // A failed ASSERT ends the whole test, not just this case, because error() may not be read
      // from a result that holds a value.
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), c.want);
    }
  }
}

TEST(ReadPrivateBytes, RefusesAFileOfAnotherOwner) {
  // Changing a file's owner needs root, so for other users the test is reported as skipped rather
  // than passed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir root;
  auto dir = private_dir(root.path());
  write_file(dir / "f.json", "{}");
  // The mode stays private and the folder still belongs to the caller, so the owner of the file is
  // what gets refused.
  ASSERT_EQ(::chown((dir / "f.json").c_str(), 65534, 65534), 0);
  auto bytes = read_private_bytes((dir / "f.json").string(), kLimit);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "Your Gmail setup file must be private and owned by your account.");
}

TEST(ReadPrivateFile, SnapshotNamesTheReadAndItsContent) {
  TempDir root;
  auto dir = private_dir(root.path());
  write_file(dir / "f.json", "abc");
  auto read = read_private_file((dir / "f.json").string(), kLimit);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->bytes, "abc");
  // The SHA-256 of the three bytes "abc", as 64 lower-case hex digits.
  EXPECT_EQ(read->snapshot.content_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(read->snapshot.max_bytes, kLimit);
  EXPECT_EQ(read->snapshot.path, (dir / "f.json").string());
  // Ten colons separate the eleven numbers of a file, and four separate the five of a folder.
  EXPECT_EQ(std::count(read->snapshot.file_identity.begin(), read->snapshot.file_identity.end(), ':'), 10);
  EXPECT_EQ(std::count(read->snapshot.folder_identity.begin(), read->snapshot.folder_identity.end(), ':'), 4);
  // An unchanged file verifies any number of times.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(verify_registration_unchanged(read->snapshot).has_value());
}

// Each change is made between snapshot and check. The last case expects the privacy text instead
// of kSnapshotChanged: a file that is no longer private is reported as such, although its identity
// has changed too.
TEST(VerifyRegistrationUnchanged, DetectsTouchReplacementAndInPlaceRewrite) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> change;
    std::string want;
  };
  const Case kCases[] = {
      {"times touched",
       [](const auto& file) {
         struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
         // Inside this lambda a failed ASSERT leaves the lambda alone; the failure is recorded and
         // the loop goes on to the check.
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       std::string(kSnapshotChanged)},
      {"replaced by a file with the same content",
       [](const auto& file) {
         auto other = file.parent_path() / "next";
         // Same content, so the hash agrees. The rename puts a different inode under the old name,
         // and the identity shows it.
         write_file(other, "same content");
         std::filesystem::rename(other, file);
       },
       std::string(kSnapshotChanged)},
      {"rewritten in place with the same bytes",
       [](const auto& file) {
         // The status-change time moves even when the modification time is put back.
         struct stat before {};
         ::stat(file.c_str(), &before);
         write_file(file, "same content");
         // utimensat takes the access time first and the modification time second.
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       },
       std::string(kSnapshotChanged)},
      {"removed", [](const auto& file) { std::filesystem::remove(file); }, std::string(kSnapshotChanged)},
      {"mode widened", [](const auto& file) { ::chmod(file.c_str(), 0644); },
       "Your Gmail setup file must be private and owned by your account."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto dir = private_dir(root.path());
    write_file(dir / "f.json", "same content");
    auto read = read_private_file((dir / "f.json").string(), kLimit);
    ASSERT_TRUE(read.has_value()) << read.error();
    c.change(dir / "f.json");
    // The snapshot is the sole argument, so the path and the limit for the second look come from
    // it.
    auto verified = verify_registration_unchanged(read->snapshot);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.want);
  }
}

}  // namespace
}  // namespace tolva::gmail
