// The private root: which paths and folders are refused at open, what verify() notices afterwards, and
// the private file rule with its two identity probes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/base/json.hpp"
#include "src/outgoing/private_root.hpp"
#include "tests/outgoing/journal_fixture.hpp"

namespace tolva::outgoing {
namespace {

namespace fs = std::filesystem;
using testing::JournalTest;
using tolva::testing::write_file;

// The expected code separates two stages. INVALID_PRIVATE_ROOT is for a path refused for its
// spelling alone: "/journal/." leads to the fixture's own folder and is still refused.
// PRIVATE_ROOT_CUSTODY is for a well-spelled path where the folder found, or a link on the way to
// it, breaks the rules.
TEST_F(JournalTest, OpenRefusesPathsAndFoldersOutsideTheRules) {
  const std::string top = temp_.path().string();
  ASSERT_EQ(::mkdir((temp_ / "real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((temp_ / "real/inner").c_str(), 0700), 0);
  fs::create_directory_symlink(temp_ / "real", temp_ / "link");
  fs::create_directory_symlink(temp_ / "real/inner", temp_ / "last-link");
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0700), 0);
  // std::to_string prints the mode in decimal, so 0755 makes "mode-493", 0600 "mode-384", 01700
  // "mode-960" and 02700 "mode-1472". The table below spells out those names, so a mode added here
  // needs its decimal form there.
  for (unsigned mode : {0755u, 0600u, 01700u, 02700u}) {
    const auto p = temp_ / ("mode-" + std::to_string(mode));
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    // mkdir filters its mode through the umask, so the exact bits, the special ones included, are
    // set by a separate chmod.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  struct Case {
    const char* name;
    std::string path;
    const char* code;
  };
  // In the NUL row the explicit length 9 keeps the whole of "/jour", the zero byte and "nal".
  // Without it the string would end at the zero byte and the row would test the plain name
  // "/jour".
  const Case kCases[] = {
      {"relative path", "journal", "INVALID_PRIVATE_ROOT"},
      {"dot inside", top + "/./journal", "INVALID_PRIVATE_ROOT"},
      {"dot-dot inside", top + "/real/../journal", "INVALID_PRIVATE_ROOT"},
      {"trailing dot", top + "/journal/.", "INVALID_PRIVATE_ROOT"},
      {"trailing dot-dot", top + "/journal/..", "INVALID_PRIVATE_ROOT"},
      {"NUL byte", top + std::string("/jour\0nal", 9), "INVALID_PRIVATE_ROOT"},
      {"link in the middle", top + "/link/inner", "PRIVATE_ROOT_CUSTODY"},
      {"link as the root", top + "/last-link", "PRIVATE_ROOT_CUSTODY"},
      {"missing", top + "/missing", "PRIVATE_ROOT_CUSTODY"},
      {"named pipe", top + "/fifo", "PRIVATE_ROOT_CUSTODY"},
      {"mode 0755", top + "/mode-493", "PRIVATE_ROOT_CUSTODY"},
      {"mode 0600", top + "/mode-384", "PRIVATE_ROOT_CUSTODY"},
      {"mode 1700", top + "/mode-960", "PRIVATE_ROOT_CUSTODY"},
      {"mode 2700", top + "/mode-1472", "PRIVATE_ROOT_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto root = PrivateRoot::open(c.path);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), c.code);
  }
}

TEST_F(JournalTest, ARootOwnedByAnotherUserIsRefused) {
  // Only a privileged process may give a folder away. As root the test's effective user stays 0
  // while the folder gets another owner, which is the mismatch open must refuse.
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto root = PrivateRoot::open(dir_.string());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "PRIVATE_ROOT_CUSTODY");
}

// Empty path components are tolerated, unlike "." and "..", and path() hands back the caller's
// spelling without normalising it.
TEST_F(JournalTest, RepeatedAndTrailingSeparatorsWalkTheSameFolders) {
  const std::string doubled = temp_.path().string() + "//journal/";
  auto root = PrivateRoot::open(doubled);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->path(), doubled);
  EXPECT_TRUE(root->verify());
}

// Two codes are told apart: PRIVATE_ROOT_REPLACED when the path again leads to acceptable folders
// that are not the ones opened, PRIVATE_ROOT_CUSTODY when what stands there now is missing, a link
// or too open.
TEST_F(JournalTest, VerifyNoticesAFolderOfTheChainSwappedOrChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& parent, const fs::path& root)> change;
    const char* code;
  };
  const Case kCases[] = {
      {"root moved away and recreated private",
       [](const fs::path& parent, const fs::path& root) {
         // The old folder is moved, not deleted, so it keeps its inode number and the new folder
         // cannot receive the same one. With a reused number the swap could go unseen.
         fs::rename(root, parent / "old");
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
       },
       "PRIVATE_ROOT_REPLACED"},
      {"intermediate folder swapped for an identical one",
       [](const fs::path& parent, const fs::path&) {
         // Both levels are rebuilt with the same names and modes, so nothing but the identity of
         // the folders differs from what was opened.
         fs::rename(parent, parent.parent_path() / "moved");
         ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((parent / "journal").c_str(), 0700), 0);
       },
       "PRIVATE_ROOT_REPLACED"},
      {"root loosened to 0755", [](const fs::path&, const fs::path& root) { ::chmod(root.c_str(), 0755); },
       "PRIVATE_ROOT_CUSTODY"},
      {"root replaced by a link to itself",
       [](const fs::path& parent, const fs::path& root) {
         // The link leads to the very folder that was opened, so a check that followed links would
         // find the right identity. The expected refusal shows that verify() looks at the entry
         // itself.
         fs::rename(root, parent / "old");
         fs::create_directory_symlink(parent / "old", root);
       },
       "PRIVATE_ROOT_CUSTODY"},
      {"root removed", [](const fs::path&, const fs::path& root) { fs::remove(root); }, "PRIVATE_ROOT_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case wrecks its folder chain, so it gets a temporary tree of its own and leaves the
    // fixture's journal alone.
    tolva::testing::TempDir temp;
    const fs::path parent = temp / "parent";
    const fs::path root_path = parent / "journal";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(root_path.c_str(), 0700), 0);
    auto root = PrivateRoot::open(root_path.string());
    ASSERT_TRUE(root) << root.error();
    // A passing verify() before the change ties the later failure to the change and not to the
    // setup.
    ASSERT_TRUE(root->verify());
    c.change(parent, root_path);
    auto verified = root->verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.code);
  }
}

TEST_F(JournalTest, ThePrivateFileRuleJudgesTheOpenFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool passes;
  };
  // The size limit is inclusive: kPrivateRootFileLimit passes and one byte more fails. resize_file
  // reaches those sizes without writing the data. The mode must be exactly 0600, so 0400 is
  // refused although it grants less.
  const Case kCases[] = {
      {"exactly 64 MiB", [](const fs::path& p) { write_file(p, ""), fs::resize_file(p, kPrivateRootFileLimit); }, true},
      {"64 MiB and one byte",
       [](const fs::path& p) { write_file(p, ""), fs::resize_file(p, kPrivateRootFileLimit + 1); }, false},
      {"empty 0600", [](const fs::path& p) { write_file(p, ""); }, true},
      {"second hard link",
       [](const fs::path& p) { write_file(p, "x"), fs::create_hard_link(p, p.string() + "-2"); }, false},
      {"mode 0644", [](const fs::path& p) { write_file(p, "x", 0644); }, false},
      {"mode 0400", [](const fs::path& p) { write_file(p, "x", 0400); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The row's index in the table gives each file its own name, from file-0 to file-6, so files
    // left by earlier rows do not get in the way.
    const fs::path p = path(std::string("file-") + std::to_string(&c - kCases));
    c.make(p);
    // A read-only open succeeds on a folder too, so the refusal of that row has to come from
    // check_private_file, which sees only the descriptor and never the name.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto ok = check_private_file(fd);
    ::close(fd);
    EXPECT_EQ(ok.has_value(), c.passes);
    if (!ok) {
      EXPECT_EQ(ok.error(), "JOURNAL_FILE_CUSTODY");
    }
  }
}

TEST_F(JournalTest, EntryIdentityAnswersAbsentAKeyOrCustody) {
  PrivateRoot root = open_root();
  write_file(path("plain"), "x");
  // The link's target is the file that passes below, and the pipe has the private mode 0600, so
  // both refusals rest on the kind of entry alone.
  fs::create_symlink(path("plain"), path("link"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

  auto missing = entry_identity(root.fd(), "missing");
  // Two layers are checked: the outer result says that the probe itself worked, the inner optional
  // that no such entry exists. A missing name is therefore an answer and not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto plain = entry_identity(root.fd(), "plain");
  ASSERT_TRUE(plain && plain->has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path("plain").c_str(), &st), 0);
  EXPECT_EQ((*plain)->inode, st.st_ino);

  for (const char* name : {"link", "pipe"}) {
    SCOPED_TRACE(name);
    auto refused = entry_identity(root.fd(), name);  // a pipe must not block the open
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "JOURNAL_FILE_CUSTODY");
  }
}

TEST_F(JournalTest, IsSameFileFollowsTheHeldFileAcrossARename) {
  PrivateRoot root = open_root();
  write_file(path("held"), "x");
  const int held = ::open(path("held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A name that does not exist answers false, not an error. The same name answers true once the
  // held file is renamed to it, because the comparison goes by file identity.
  auto missing = is_same_file(root.fd(), "other", held);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  fs::rename(path("held"), path("other"));
  auto renamed = is_same_file(root.fd(), "other", held);
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  // A file that breaks the private rule gives an error instead of a plain false, so a caller can
  // tell a different file from an unacceptable one.
  write_file(path("loose"), "x", 0644);
  auto loose = is_same_file(root.fd(), "loose", held);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error(), "JOURNAL_FILE_CUSTODY");
  ::close(held);
}

TEST(SourceStamp, WritesTenIntegersInTheirOrderWithNegativeTimes) {
  base::FileIdentity id;
  id.device = 2049;
  id.inode = 77;
  id.owner_uid = 1000;
  id.mode = 0100600;
  id.links = 1;
  id.bytes = 12;
  id.modified = -5;
  id.modified_ns = 9;
  id.changed = 1700000000;
  id.changed_ns = 0;
  const SourceStamp stamp = id;
  // The text is compared whole, so key order and the absence of spaces count. The mode is written
  // in decimal: octal 0100600 is 32768 + 384 = 33152.
  EXPECT_EQ(base::compact_json(source_stamp_json(stamp)),
            R"({"dev":2049,"ino":77,"uid":1000,"mode":33152,"links":1,"bytes":12,"mt":-5,"mtn":9,)"
            R"("ct":1700000000,"ctn":0})");
  SourceStamp later = stamp;
  later.changed_ns = 1;
  EXPECT_NE(stamp, later) << "a moved change time alone is a changed file";
}

}  // namespace
}  // namespace tolva::outgoing
