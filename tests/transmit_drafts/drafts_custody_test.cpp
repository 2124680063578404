// The drafts store's file custody: the folder walk, the two locks, private reads, stamps, the
// unchanged-store proof and both ways of replacing a file.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/transmit_drafts/drafts_fixture.hpp"

namespace tolva::transmit::testing {
namespace {

using tolva::testing::mode_of;
using tolva::testing::write_file;

class DraftsCustodyTest : public DraftsFolderTest {
 protected:
  DraftsStoreLock lock() {
    auto held = lock_drafts_store(root());
    EXPECT_TRUE(held.has_value()) << held.error();
    // The lock is moved out to the caller, so how long it is held depends on the scope of the
    // caller's variable.
    return std::move(*held);
  }
};

TEST_F(DraftsCustodyTest, FolderWalkRefusesLinksUnsafePathsAndFoldersThatAreNotPrivate) {
  const fs::path real = temp_ / "real";
  fs::create_directories(real / "inner");
  // The inner folder is made private so that the two cases reaching it through a link can fail
  // because of the link and not because of its mode.
  fs::permissions(real / "inner", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(real, temp_ / "link");
  fs::create_directory_symlink(real / "inner", temp_ / "inner-link");
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> prepare;
    std::string want;
  };
  // Both calls in the loop must give the same answer for a path. The name with a NUL is built with
  // an explicit length of 2: as a plain literal it would end at the NUL, add nothing to root() and
  // turn into the first case, which is "ok".
  const Case kCases[] = {
      {"private 0700 folder", root(), [] {}, "ok"},
      {"dot and empty components are dropped", (temp_ / ".").string() + "//store/.", [] {}, "ok"},
      {"read-only 0500 folder", root(),
       [&] {
         // The lock file is put there first, because a folder without write permission doesn't let
         // an ordinary user create one in it.
         write_file(root_ / ".transmit.lock", "");
         fs::permissions(root_, fs::perms(0500), fs::perm_options::replace);
       },
       "ok"},
      {"0750 folder", root(), [&] { fs::permissions(root_, fs::perms(0750), fs::perm_options::replace); },
       "TRANSMIT_STORAGE_CUSTODY"},
      {"folder of another owner", root(), [&] { ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0); },
       "TRANSMIT_STORAGE_CUSTODY"},
      {"link as the folder itself", (temp_ / "inner-link").string(), [] {}, "TRANSMIT_STORAGE_CUSTODY"},
      {"link on the way", (temp_ / "link" / "inner").string(), [] {}, "TRANSMIT_STORAGE_CUSTODY"},
      {"relative path", "store", [] {}, "TRANSMIT_STORAGE_CUSTODY"},
      {"dot-dot component", (temp_ / "store" / ".." / "store").string(), [] {}, "TRANSMIT_STORAGE_CUSTODY"},
      {"NUL in a name", root() + std::string("\0x", 2), [] {}, "TRANSMIT_STORAGE_CUSTODY"},
      {"missing folder", (temp_ / "absent").string(), [] {}, "TRANSMIT_STORAGE_CUSTODY"},
      {"a file, not a folder", (temp_ / "plain").string(), [&] { write_file(temp_ / "plain", "x"); },
       "TRANSMIT_STORAGE_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so its mode and owner are put back before each of them. Without
    // this the 0750 mode or the owner 65534 left by one case would decide the result of the cases
    // after it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(root_.c_str(), ::geteuid(), ::getegid()), 0);
    c.prepare();
    EXPECT_EQ(outcome(open_private_folder(c.path)), c.want);
    // Every store operation starts with this walk.
    EXPECT_EQ(outcome(lock_drafts_store(c.path)), c.want);
  }
}

TEST_F(DraftsCustodyTest, LockHeldElsewhereAnswersBusyAndAMissingLockFileIsMadePrivate) {
  {
    // The inner block ends this lock before the cases below, whose own non-blocking flock on the
    // folder and on the lock file has to succeed.
    auto first = lock();
    EXPECT_EQ(mode_of(root_ / ".transmit.lock"), 0600u);
  }
  struct Case {
    const char* name;
    fs::path held;
  };
  // The store takes both locks, so a holder of just one of them, whichever it is, must be enough
  // for the busy answer.
  const Case kCases[] = {{"folder", root_}, {"lock file", root_ / ".transmit.lock"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // flock belongs to the open descriptor: another descriptor in this process is another holder.
    const int fd = ::open(c.held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(outcome(lock_drafts_store(root())), "TRANSMIT_STORAGE_BUSY");
    ::close(fd);
    // Closing the descriptor ended its flock, so the same call now succeeds. This also shows that
    // the busy attempt kept neither lock: one left behind on another descriptor would make this
    // call busy too.
    EXPECT_EQ(outcome(lock_drafts_store(root())), "ok");
  }
}

TEST_F(DraftsCustodyTest, LockFileThatIsNotAnEmptyPrivateFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want_lock;
    // Compared only when the lock was taken; it stays empty for the cases that are refused at the
    // lock.
    std::string want_read;
  };
  const fs::path lock_path = root_ / ".transmit.lock";
  const Case kCases[] = {
      // Taken, then refused at the first verification.
      {"one byte in it", [&] { write_file(lock_path, "x"); }, "ok", "TRANSMIT_STORAGE_CUSTODY"},
      {"mode 0644", [&] { write_file(lock_path, "", 0644); }, "TRANSMIT_STORAGE_CUSTODY", ""},
      {"a link", [&] { fs::create_symlink(temp_ / "elsewhere", lock_path); }, "TRANSMIT_STORAGE_CUSTODY", ""},
      {"two links", [&] {
         write_file(lock_path, "");
         fs::create_hard_link(lock_path, root_ / "second");
       },
       "TRANSMIT_STORAGE_CUSTODY", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removing a symbolic link deletes the link and not its target, and removing a missing name is
    // no error, so this clears up after each kind of case and also works in the first round.
    fs::remove(lock_path);
    fs::remove(root_ / "second");
    c.prepare();
    auto held = lock_drafts_store(root());
    ASSERT_EQ(outcome(held), c.want_lock);
    if (held) {
      EXPECT_EQ(outcome(read_store_file(*held, kDraftsFileName)), c.want_read);
    }
  }
}

TEST_F(DraftsCustodyTest, ReadsOnlyPrivateSingleLinkFilesUpToFourMebibytes) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;
  };
  // The limit is inclusive: a file of exactly kStoreFileLimit bytes is read, and the next case
  // adds a single byte to be refused.
  const std::string exact(kStoreFileLimit, 'x');
  const Case kCases[] = {
      {"exactly 4 MiB", [&] { write_file(drafts_path(), exact); }, "ok"},
      {"one byte more", [&] { write_file(drafts_path(), exact + "x"); }, "TRANSMIT_STORAGE_CUSTODY"},
      {"two hard links", [&] {
         write_file(drafts_path(), "{}");
         fs::create_hard_link(drafts_path(), root_ / "second");
       },
       "TRANSMIT_STORAGE_CUSTODY"},
      {"mode 0644", [&] { write_file(drafts_path(), "{}", 0644); }, "TRANSMIT_STORAGE_CUSTODY"},
      {"a link", [&] {
         // The target lies outside the store folder and holds plain content, so it is the link at
         // the drafts path that has to be refused.
         write_file(temp_ / "outside", "{}");
         fs::create_symlink(temp_ / "outside", drafts_path());
       },
       "TRANSMIT_STORAGE_CUSTODY"},
      {"a folder", [&] { fs::create_directory(drafts_path()); }, "TRANSMIT_STORAGE_CUSTODY"},
      {"owned by another user", [&] {
         write_file(drafts_path(), "{}");
         // Giving a file to another user needs the privilege to do so, as root has. A failing
         // ASSERT here returns from the lambda only; the loop goes on and its checks then fail for
         // this case.
         ASSERT_EQ(::chown(drafts_path().c_str(), 65534, 65534), 0);
       },
       "TRANSMIT_STORAGE_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The path may hold a file, a link or a folder from the round before; remove_all clears each
    // of them and accepts a missing path.
    fs::remove_all(drafts_path());
    fs::remove(root_ / "second");
    c.prepare();
    auto held = lock();
    // The general read, the drafts read and the stamp go through the same cases with one wanted
    // result, so a file that one of them refuses can't get through by another.
    auto full = read_store_file(held, kDraftsFileName);
    auto short_read = read_drafts_file(held);
    EXPECT_EQ(outcome(full), c.want);
    EXPECT_EQ(outcome(short_read), c.want);
    EXPECT_EQ(outcome(stamp_store_file(held.folder_fd(), kDraftsFileName)), c.want);
    if (full) {
      EXPECT_EQ(**full, tolva::testing::read_file(drafts_path()));
    }
  }
}

TEST_F(DraftsCustodyTest, MissingFileReadsAsNothingAndStampsAsAbsent) {
  auto held = lock();
  auto bytes = read_store_file(held, kDraftsFileName);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // There are two layers here: the outer result says that the call succeeded, and the empty inner
  // optional says that there is no file. A missing file is therefore not an error.
  EXPECT_FALSE(bytes->has_value());
  auto stamp = stamp_store_file(held.folder_fd(), kPrincipalFileName);
  ASSERT_TRUE(stamp.has_value()) << stamp.error();
  EXPECT_FALSE(stamp->has_value());
}

TEST_F(DraftsCustodyTest, FileReplacedOrModifiedBetweenTheTwoOpensOfAReadIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> between;
    std::string want;
  };
  // Each change is made by hand between the first open and the confirmation, so the race is played
  // out the same way in every run instead of depending on timing.
  const Case kCases[] = {
      {"untouched", [] {}, "ok"},
      {"replaced by rename (new inode)", [&] {
         // The replacement is 7 bytes long, just as the original is, so a comparison of sizes
         // alone would not notice it.
         write_file(root_ / "next", "{\"b\":2}");
         fs::rename(root_ / "next", drafts_path());
       },
       "TRANSMIT_STORAGE_CUSTODY"},
      {"grown in place", [&] {
         // Appending keeps the inode and the name, but the file grows from 7 to 8 bytes.
         const int fd = ::open(drafts_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, " ", 1), 1);
         ::close(fd);
       },
       "TRANSMIT_STORAGE_CUSTODY"},
      {"removed", [&] { fs::remove(drafts_path()); }, "TRANSMIT_STORAGE_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, since the cases replace, lengthen or remove the file.
    write_file(drafts_path(), "{\"a\":1}");
    auto held = lock();
    // This descriptor stays on the original inode even when the name is later given to another
    // file or removed, which is what makes the comparison with the name possible.
    auto first = base::open_file_at(held.folder_fd(), kDraftsFileName);
    ASSERT_TRUE(first.has_value());
    auto status = base::identity_of(first->get());
    ASSERT_TRUE(status.has_value());
    c.between();
    EXPECT_EQ(outcome(confirm_read_unchanged(held.folder_fd(), kDraftsFileName, first->get(), *status)), c.want);
  }
}

TEST_F(DraftsCustodyTest, FolderSwappedAfterTheLockIsRefused) {
  auto held = lock();
  fs::rename(root_, temp_ / "moved");
  // The new folder has the same path, owner and mode as the locked one, so the refusal has to come
  // from its being a different folder. The lock still refers to the one now named "moved".
  fs::create_directory(root_);
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(outcome(verify_store_folder(held)), "TRANSMIT_STORAGE_CUSTODY");
  EXPECT_EQ(outcome(read_store_file(held, kDraftsFileName)), "TRANSMIT_STORAGE_CUSTODY");
}

TEST_F(DraftsCustodyTest, UnchangedStoreProofComparesBytesAndStamps) {
  write_file(drafts_path(), "{\"a\":1}");
  auto held = lock();
  auto stamp = stamp_store_file(held.folder_fd(), kDraftsFileName);
  ASSERT_TRUE(stamp.has_value());
  const std::optional<std::string> bytes = "{\"a\":1}";
  struct Case {
    const char* name;
    std::optional<std::string> drafts;
    StoreFileStamp drafts_stamp;
    StoreFileStamp principal_stamp;
    std::string want;
  };
  StoreFileStamp older = *stamp;
  // One nanosecond is enough to make the stamp differ, while the bytes expected in that case are
  // the right ones.
  older->modified_ns += 1;
  // No principal file exists in this test, so the fitting stamp for it is nullopt. The last case
  // claims a stamp for that absent file and must count as a change, although everything about the
  // drafts file is as expected.
  const Case kCases[] = {
      {"as expected", bytes, *stamp, std::nullopt, "ok"},
      {"nothing expected for an existing file", std::nullopt, std::nullopt, std::nullopt, "TRANSMIT_STORAGE_CHANGED"},
      {"other bytes", std::string("{\"a\":2}"), *stamp, std::nullopt, "TRANSMIT_STORAGE_CHANGED"},
      {"other stamp", bytes, older, std::nullopt, "TRANSMIT_STORAGE_CHANGED"},
      {"absent file stamped present", bytes, *stamp, *stamp, "TRANSMIT_STORAGE_CHANGED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(verify_store_unchanged(held, c.drafts, std::nullopt, c.drafts_stamp, c.principal_stamp)),
              c.want);
  }
}

TEST_F(DraftsCustodyTest, GuardFailureBeforeTheRenameLeavesTheTargetAndRemovesTheTemporaryFile) {
  write_file(drafts_path(), "old");
  auto held = lock();
  // Listed after the lock is taken, so that the lock file is already among the names and a later
  // difference can only be something a write left behind.
  const std::set<std::string> before = names();
  const StoreGuard refuse = [] { return Status(fail("TRANSMIT_SOURCE_CHANGED")); };
  struct Case {
    const char* name;
    std::function<Status()> write;
  };
  // The expectations passed here match the folder, with "old" as the drafts and no principal file,
  // so the guard is the one thing that can refuse. Its own error code must come back unchanged.
  const Case kCases[] = {
      {"plain write", [&] { return write_drafts_file(held, "new", refuse); }},
      {"replacement of the drafts file",
       [&] { return replace_store_file(held, kDraftsFileName, "new", std::string("old"), std::nullopt, refuse); }},
      {"replacement of the principal file",
       [&] { return replace_store_file(held, kPrincipalFileName, "new", std::string("old"), std::nullopt, refuse); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.write()), "TRANSMIT_SOURCE_CHANGED");
    EXPECT_EQ(tolva::testing::read_file(drafts_path()), "old");
    EXPECT_FALSE(fs::exists(principal_path()));
    EXPECT_EQ(names(), before);
  }
}

TEST_F(DraftsCustodyTest, ReplacementsPutTheNewBytesInPlaceOnlyUnderTheirExpectations) {
  auto held = lock();
  ASSERT_EQ(outcome(write_drafts_file(held, "one", pass_guard())), "ok");
  EXPECT_EQ(mode_of(drafts_path()), 0600u);
  // A stale expectation changes nothing and leaves no temporary file.
  EXPECT_EQ(outcome(replace_store_file(held, kDraftsFileName, "two", std::string("zero"), std::nullopt, pass_guard())),
            "TRANSMIT_STORAGE_CHANGED");
  // The expected drafts bytes are right here, but "p0" is expected of a principal file that
  // doesn't exist. The expectations cover both files, whichever of the two is being replaced.
  EXPECT_EQ(outcome(replace_store_file(held, kPrincipalFileName, "p", std::string("one"), std::string("p0"),
                                       pass_guard())),
            "TRANSMIT_STORAGE_CHANGED");
  EXPECT_EQ(tolva::testing::read_file(drafts_path()), "one");
  // The two replacements build on each other: this one expects no principal file and creates it
  // with "p", and the next one has to expect that "p" while it turns the drafts from "one" into
  // "two".
  ASSERT_EQ(outcome(replace_store_file(held, kPrincipalFileName, "p", std::string("one"), std::nullopt, pass_guard())),
            "ok");
  ASSERT_EQ(outcome(replace_store_file(held, kDraftsFileName, "two", std::string("one"), std::string("p"),
                                       pass_guard())),
            "ok");
  EXPECT_EQ(tolva::testing::read_file(drafts_path()), "two");
  EXPECT_EQ(tolva::testing::read_file(principal_path()), "p");
  EXPECT_EQ(mode_of(principal_path()), 0600u);
  // The whole folder is compared, so a temporary file left by a successful or a refused
  // replacement would show up here.
  EXPECT_EQ(names(), (std::set<std::string>{".legacy-principal-v1", ".transmit.lock", "transmit-drafts-v1.json"}));
}

}  // namespace
}  // namespace tolva::transmit::testing
