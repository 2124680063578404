// The native initialization lock: what holding accepts, and which changes of the House client's lock
// files or of the folder a later verification notices.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "src/migration/native_locks.hpp"
#include "tests/migration/migration_fixture.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using migration::hold_native_initialization_locks;
using migration::verify_native_initialization_locks;
using testing::ChannelFolders;
using testing::write_file;

// Holding looks at two lock names in the lite folder and records what it finds, and verifying
// later compares the folder with that record. An absent file is a valid state that is remembered,
// so one that appears later counts as a change just as one that vanishes does. The tests keep two
// kinds of error apart: UNSAFE for a lock file that breaks the rules by itself, and CHANGED for a
// state that no longer matches the record.
TEST(NativeLocks, HoldingAcceptsAbsentOrEmptyPrivateLockFiles) {
  ChannelFolders folders;
  auto none = hold_native_initialization_locks(folders.lite_root());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->entries[0].present());
  EXPECT_FALSE(none->entries[1].present());

  write_file(folders.lite_root() / ".device.lock", "", 0600);
  auto one = hold_native_initialization_locks(folders.lite_root());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->entries[0].name, ".device.lock");
  EXPECT_TRUE(one->entries[0].present());
  EXPECT_FALSE(one->entries[1].present());
}

TEST(NativeLocks, HoldingRefusesUnsafeLockFilesAndFolders) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    const char* want;
  };
  // Each case breaks one condition: no content, private mode, a single link, a regular file. The
  // cases are spread over both lock names. The folder's own mode is reported with the lease's
  // error, although no lease is taken here.
  const Case cases[] = {
      {"holds a byte", [](const fs::path& r) { write_file(r / ".device.lock", "x", 0600); },
       "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE"},
      {"mode 0644", [](const fs::path& r) { write_file(r / ".drafts.lock", "", 0644); },
       "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE"},
      {"two links", [](const fs::path& r) {
         write_file(r / ".device.lock", "", 0600);
         fs::create_hard_link(r / ".device.lock", r / "other");
       }, "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE"},
      {"a symbolic link", [](const fs::path& r) {
         // The target is an empty private file that would pass under the lock's name, so the link
         // is what gets refused.
         write_file(r / "target", "", 0600);
         fs::create_symlink(r / "target", r / ".device.lock");
       }, "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE"},
      {"a folder", [](const fs::path& r) { testing::make_folder(r / ".drafts.lock"); },
       "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE"},
      {"root mode 0755", [](const fs::path& r) { ::chmod(r.c_str(), 0755); }, "TWIN_MIGRATION_LEASE_UNSAFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFolders folders;
    c.make(folders.lite_root());
    auto held = hold_native_initialization_locks(folders.lite_root());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), c.want);
  }
}

TEST(NativeLocks, VerificationNoticesAHouseClientStartingOrTheFolderReplaced) {
  struct Case {
    const char* name;
    std::function<void(const ChannelFolders&)> change;
    const char* want;  // nullptr: still verified
  };
  const auto device_lock = [](const ChannelFolders& f) { return f.lite_root() / ".device.lock"; };
  // A file given content has also changed since it was held, yet the expected error is UNSAFE: the
  // file's own rules take precedence over the comparison with the record.
  const Case cases[] = {
      {"nothing changed", [](const ChannelFolders&) {}, nullptr},
      {"an advisory lock taken on it", [&](const ChannelFolders& f) {
         const int fd = ::open(device_lock(f).c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // Without LOCK_NB this call would wait if holding kept an flock of its own on the file,
         // so the case also shows that it keeps none. Locking alters neither content nor
         // modification time, so verification still passes.
         ASSERT_EQ(::flock(fd, LOCK_EX), 0);
         ::close(fd);
       }, nullptr},
      {"the absent one created", [](const ChannelFolders& f) { write_file(f.lite_root() / ".drafts.lock", "", 0600); },
       "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED"},
      {"touched", [&](const ChannelFolders& f) {
         // The first entry is the access time and the second the modification time. A fixed moment
         // far in the past is sure to differ from the recorded time, while the current time might
         // fall in the same clock tick.
         const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, device_lock(f).c_str(), times, 0), 0);
       }, "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED"},
      {"given content", [&](const ChannelFolders& f) { write_file(device_lock(f), "1", 0600); },
       "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE"},
      {"deleted", [&](const ChannelFolders& f) { fs::remove(device_lock(f)); },
       "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED"},
      {"deleted and made again", [&](const ChannelFolders& f) {
         // The new file has the same name, mode and size, so it must be told apart by what a
         // recreated file does not keep, such as its identity or times.
         fs::remove(device_lock(f));
         write_file(device_lock(f), "", 0600);
       }, "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED"},
      {"folder replaced by a copy", [](const ChannelFolders& f) {
         // Moving the old folder away keeps it in existence, so the new one cannot receive its
         // inode number. The path and its content look the same but lead to another folder.
         fs::rename(f.lite_root(), f.temp() / "away");
         testing::make_folder(f.lite_root());
         write_file(f.lite_root() / ".device.lock", "", 0600);
       }, "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFolders folders;
    // Every case starts with one lock file present and the other absent, so both a disappearance
    // and an appearance can be tried.
    write_file(device_lock(folders), "", 0600);
    auto held = hold_native_initialization_locks(folders.lite_root());
    ASSERT_TRUE(held) << held.error();
    c.change(folders);
    auto verified = verify_native_initialization_locks(*held);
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
