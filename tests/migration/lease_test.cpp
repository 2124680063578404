// The directory chain and the migration lease: the walk's refusals, the lock file rules, a second process
// kept out, a holder killed with SIGKILL and the lease taken over, and the changes a verification notices.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "src/migration/directory_chain.hpp"
#include "src/migration/migration_lease.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/lone_fork.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using migration::kLeaseFileName;
using migration::open_directory_chain;
using migration::take_migration_lease;
using migration::verify_migration_lease;
using testing::ChannelFolders;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// An accepted folder yields a chain with one entry per named path component. Each refusal case
// then differs from an acceptable path in one respect, and all of them share one error code.
TEST(DirectoryChain, RecordsEveryComponentAndRefusesUnsafeFolders) {
  ChannelFolders folders;
  auto opened = open_directory_chain(folders.lite_root());
  ASSERT_TRUE(opened) << opened.error();
  std::size_t components = 0;
  // relative_path() drops the root, so "/tmp/a/b" counts 3. The empty part that a trailing slash
  // produces is skipped, since it names no folder.
  for (const auto& part : folders.lite_root().relative_path()) components += part.empty() ? 0 : 1;
  EXPECT_EQ(opened->chain.size(), components);

  // The link points at the very folder that was accepted above, so its refusal can only come from
  // the link itself.
  fs::create_directory_symlink(folders.lite_root(), folders.temp() / "link");
  testing::make_folder(folders.temp() / "open", 0750);
  // 01700 grants the same access as 0700 and differs only in the sticky bit, so a check that masks
  // with 0777 would let it through.
  testing::make_folder(folders.temp() / "sticky", 01700);
  write_file(folders.temp() / "file", "x");
  struct Case {
    const char* name;
    fs::path path;
  };
  // The / operator of fs::path joins without normalizing, so the "." and ".." components reach the
  // walk as written.
  const Case cases[] = {
      {"relative", "home.brask.tolva.lite"},
      {"a dot component", folders.temp() / "." / "home.brask.tolva.lite"},
      {"a dot-dot component", folders.lite_root() / ".." / "home.brask.tolva.lite"},
      {"reached through a link", folders.temp() / "link"},
      {"mode 0750", folders.temp() / "open"},
      {"sticky bit beside 0700", folders.temp() / "sticky"},
      {"a file", folders.temp() / "file"},
      {"missing", folders.temp() / "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = open_directory_chain(c.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TWIN_MIGRATION_LEASE_UNSAFE");
  }
}

TEST(MigrationLease, CreatesAnEmptyPrivateLockFileAndReusesOneLeftBehind) {
  ChannelFolders folders;
  const fs::path lock = folders.lite_root() / std::string(kLeaseFileName);
  {
    // The inner block ends this lease's lifetime before the second take below.
    auto lease = take_migration_lease(folders.lite_root());
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(mode_of(lock), 0600u);
    EXPECT_EQ(fs::file_size(lock), 0u);
  }
  // Dropping the lease releases the lock; the file stays and is taken again as it is.
  struct stat before {};
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);
  auto again = take_migration_lease(folders.lite_root());
  ASSERT_TRUE(again) << again.error();
  struct stat after {};
  ASSERT_EQ(::stat(lock.c_str(), &after), 0);
  // An equal inode number shows that the second take opened the existing file instead of putting a
  // new one in its place.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(MigrationLease, AWrongLockFileIsRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> make;
  };
  const Case cases[] = {
      {"mode 0644", [](const fs::path& p) { write_file(p, "", 0644); }},
      {"holds a byte", [](const fs::path& p) { write_file(p, "x", 0600); }},
      {"a symbolic link", [](const fs::path& p) {
         // The target is itself an empty 0600 file, so a check that followed the link would find
         // nothing to refuse.
         write_file(p.parent_path() / "target", "", 0600);
         fs::create_symlink(p.parent_path() / "target", p);
       }},
      {"a folder", [](const fs::path& p) { testing::make_folder(p); }},
      {"two links", [](const fs::path& p) {
         // Mode and size are right here; only the link count of 2 gives the file away.
         write_file(p, "", 0600);
         fs::create_hard_link(p, p.parent_path() / "second");
       }},
      {"another owner", [](const fs::path& p) {
         write_file(p, "", 0600);
         // A failed ASSERT inside this lambda returns from the lambda only, and the case loop
         // carries on.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root. The case is passed over with continue because
    // GTEST_SKIP would return from the whole test.
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    // Each case gets fresh folders, so no lock file from an earlier case is in the way.
    ChannelFolders folders;
    const fs::path lock = folders.lite_root() / std::string(kLeaseFileName);
    c.make(lock);
    struct stat before {};
    // lstat describes the link itself, not its target. st_mode also carries the file type, so a
    // link or folder swapped for a regular file would show up below.
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    auto lease = take_migration_lease(folders.lite_root());
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), "TWIN_MIGRATION_LEASE_UNSAFE");
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

TEST(MigrationLease, IsBusyWhileAnotherProcessHoldsIt) {
  ChannelFolders folders;
  testing::LockHolder holder(folders.lite_root() / std::string(kLeaseFileName));
  // Without this check, a holder that never got the lock would look like a lease that fails to
  // notice it.
  ASSERT_TRUE(holder.holding());
  auto lease = take_migration_lease(folders.lite_root());
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), "TWIN_MIGRATION_BUSY");
  holder.release();
  EXPECT_TRUE(take_migration_lease(folders.lite_root()));
}

// A migration killed while it holds the lease leaves the lock file behind but no lock: the next run reuses
// the file and takes the lease at once.
TEST(MigrationLease, IsTakenOverAfterItsHolderWasKilled) {
  ChannelFolders folders;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::tolva::testing::fork_single_threaded();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The lease has to stay in scope through the endless loop below, because dropping it would
    // release the lock before the kill.
    auto lease = take_migration_lease(folders.lite_root());
    const char byte = lease ? 'y' : 'n';
    // _exit ends the child without going back into the test runner or running the destructor of
    // the copied fixture.
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    // pause() returns after a handled signal, hence the loop: the child must not end on its own.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The read blocks until the child reports. With the parent's write end closed, a child that dies
  // early gives a return of 0 instead of a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');

  auto busy = take_migration_lease(folders.lite_root());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "TWIN_MIGRATION_BUSY");

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // kill() only sends the signal. Waiting for the child makes sure that its descriptors are
  // closed, and its lock gone, before the next take.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto taken = take_migration_lease(folders.lite_root());
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(verify_migration_lease(*taken));
}

TEST(MigrationLease, VerificationNoticesAReplacedFolderOrLockFile) {
  struct Case {
    const char* name;
    std::function<void(const ChannelFolders&)> change;
    const char* want;  // nullptr: still verified
  };
  const Case cases[] = {
      {"renamed away and back", [](const ChannelFolders& f) {
         // A rename keeps the folder's inode, so once it is back the path leads to the same folder
         // and lock file.
         fs::rename(f.lite_root(), f.temp() / "away");
         fs::rename(f.temp() / "away", f.lite_root());
       }, nullptr},
      {"replaced by a copy", [](const ChannelFolders& f) {
         // The new folder sits at the same path with an empty 0600 lock file, so looking at names,
         // mode and size of that file would not tell them apart.
         fs::rename(f.lite_root(), f.temp() / "away");
         testing::make_folder(f.lite_root());
         write_file(f.lite_root() / std::string(kLeaseFileName), "", 0600);
       }, "TWIN_MIGRATION_LEASE_CHANGED"},
      {"mode loosened", [](const ChannelFolders& f) { ::chmod(f.lite_root().c_str(), 0755); },
       "TWIN_MIGRATION_LEASE_UNSAFE"},
      {"lock file replaced", [](const ChannelFolders& f) {
         const fs::path lock = f.lite_root() / std::string(kLeaseFileName);
         fs::remove(lock);
         write_file(lock, "", 0600);
       }, "TWIN_MIGRATION_LEASE_CHANGED"},
      {"lock file given content", [](const ChannelFolders& f) {
         // The size goes from 0 to 1. Taking a lease on such a file gives UNSAFE, while a lease
         // already held reports CHANGED.
         write_file(f.lite_root() / std::string(kLeaseFileName), "x", 0600);
       }, "TWIN_MIGRATION_LEASE_CHANGED"},
      {"lock file removed", [](const ChannelFolders& f) {
         fs::remove(f.lite_root() / std::string(kLeaseFileName));
       }, "TWIN_MIGRATION_LEASE_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFolders folders;
    auto lease = take_migration_lease(folders.lite_root());
    ASSERT_TRUE(lease) << lease.error();
    c.change(folders);
    auto verified = verify_migration_lease(*lease);
    // The null case is split off first, since comparing an error string with a null pointer is
    // undefined.
    if (c.want == nullptr) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), c.want);
    }
  }
}

}  // namespace
}  // namespace tolva
