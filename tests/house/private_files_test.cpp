/*
 * Tests private folders, the records in them and their lock files, mainly by changing the file
 * system around a folder that is already held. A folder is opened once by path, and the later
 * calls work on that held value, so many tests move, replace or chmod something and then expect
 * the next call to refuse. Races are staged inside a single call, through a callback argument or
 * through the file system call hook, and a flag or the final contents show what happened. Refusals
 * are compared by their full text, so a changed message breaks these tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "src/base/fs_seam.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/unix_private.hpp"
#include "tests/house/house_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {
namespace {

namespace fs = std::filesystem;
using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;
using namespace tolva::house::testing;

constexpr const char* kDirMode =
    "private directory must already be current-UID owned mode 0700; existing permissions are not migrated";
// A failed open is reported with EXPECT, which does not stop the test, and comes back as nullptr.
// A caller that goes on to use the folder has to check for null itself.
PrivateDirRef open_dir(const fs::path& path, bool create = false) {
  auto dir = open_private_dir(path, create);
  EXPECT_TRUE(dir.has_value()) << (dir ? "" : dir.error());
  return dir ? *dir : nullptr;
}

TEST(PrivateDirOpen, CreatesMissingFoldersPrivateAndReopens) {
  TempDir tmp;
  // Neither b nor c exists yet, so create has to make both, and the folder on the way must come
  // out as private as the last one.
  const fs::path deep = tmp.path() / "b" / "c";
  auto dir = open_dir(deep, /*create=*/true);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(mode_of(tmp.path() / "b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_NE(open_dir(deep), nullptr);

  // A folder made public later is refused, and left as it is.
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  // The mode is looked at again on each route: by the check on the folder already held, and by a
  // new open of the same path.
  auto verified = verify_private_dir(*dir);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kDirMode);
  EXPECT_EQ(mode_of(deep), 0755u);
  auto reopened = open_private_dir(deep, false);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), kDirMode);
}

// A set-group-id parent hands its bit to new subfolders; the folders we make are still exactly 0700,
// so the House client opens (and later verifies) its own new folder.
TEST(PrivateDirOpen, CreatesExactly0700UnderASetgidParent) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 02700), 0);
  const fs::path deep = tmp.path() / "b" / "c";
  auto dir = open_dir(deep, /*create=*/true);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(mode_of(tmp.path() / "b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(verify_private_dir(*dir).has_value());
  // The client's own folder is missing too, so Desktop::open has to create it under the same
  // set-group-id parent and end with a mode it accepts itself.
  auto desktop = Desktop::open(tmp.path() / "app");
  ASSERT_TRUE(desktop.has_value()) << desktop.error().display();
  EXPECT_EQ(mode_of(tmp.path() / "app"), 0700u);
}

TEST(PrivateDirOpen, RefusesBadPaths) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string path;
    bool create;
    std::string want;
  };
  // The paths are joined as strings because fs::path's own joining drops the left side when the
  // right side starts with a slash. The NUL case gives its length, 4, since a plain C string would
  // end after "/a" and name an ordinary folder.
  const Case kCases[] = {
      {"relative", "relative/dir", true, "private directory requires an absolute path"},
      {"empty", "", true, "private directory requires an absolute path"},
      {"dot", tmp.path().string() + "/./x", true, "private directory cannot contain dot components"},
      {"dot dot", tmp.path().string() + "/../x", true, "private directory cannot contain dot components"},
      {"trailing dot dot", tmp.path().string() + "/x/..", true, "private directory cannot contain dot components"},
      {"NUL", tmp.path().string() + std::string("/a\0b", 4), true, "NUL in private filename"},
      {"missing without create", tmp.path().string() + "/absent", false, "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dir = open_private_dir(c.path, c.create);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), c.want);
  }
  // With create on, the "/x/.." case could have made x before it met the dots, so the whole path
  // has to be checked before the first folder is made.
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST(PrivateDirOpen, RefusesExistingFolderOfOtherMode) {
  TempDir tmp;
  fs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0750);
  // Create is on, yet a folder that already exists is not repaired. 0750 gives nothing to others
  // and only read and search to the group, and it is still refused: the mode must be exactly 0700.
  auto dir = open_private_dir(tmp / "open", true);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), kDirMode);
  EXPECT_EQ(mode_of(tmp / "open"), 0750u);
}

TEST(PrivateDirVerify, NoticesReplacedComponents) {
  struct Case {
    const char* name;
    bool symlink;
  };
  const Case kCases[] = {{"renamed away and recreated", false}, {"replaced by a symbolic link", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path mid = tmp / "mid";
    auto dir = open_dir(mid / "leaf", true);
    ASSERT_NE(dir, nullptr);
    // The leaf moves along inside mid, so the held folder is still intact at moved/leaf; only the
    // path that led to it has changed.
    fs::rename(mid, tmp / "moved");
    if (c.symlink) {
      fs::create_directory_symlink(tmp / "moved", mid);
    } else {
      fs::create_directories(mid / "leaf");
      ::chmod(mid.c_str(), 0700);
      ::chmod((mid / "leaf").c_str(), 0700);
    }
    auto verified = verify_private_dir(*dir);
    ASSERT_FALSE(verified);
    // The link case is only required to fail here; the next test pins its message.
    if (!c.symlink) {
      EXPECT_EQ(verified.error(), "private directory pathname generation changed");
    }
    // Every later operation fails the same way.
    EXPECT_FALSE(read_private_record(*dir, "device.json"));
    EXPECT_FALSE(publish_private_record(*dir, "x.json", "{}"));
    // The held folder is now moved/leaf, so a publication that skipped the path check would leave
    // its file there.
    EXPECT_FALSE(fs::exists(tmp / "moved" / "leaf" / "x.json"));
  }
}

// The walk after the work proves every component from "/" again, as the one before it does. A middle
// folder moved away and replaced by a link to it leaves the folder's path leading to the held folder, so
// only a walk that opens each component without following links notices; the walk answers the failure of
// that open. Swapped between the work and the walk after it: after a read (of a present or an absent
// record), after the existence check and after a publication's replace.
TEST(PrivateDirVerify, AMiddleFolderSwappedBeforeTheCheckAfterTheWorkIsRefused) {
  enum class Op { ReadPresent, ReadAbsent, Exists, Publish };
  struct Case {
    const char* name;
    Op op;
    bool symlink;
    std::string want;
  };
  // ELOOP is the error of an open that refuses to follow a link and meets one. The text is taken
  // from strerror so that it matches the system's wording.
  const std::string kLinkOpen = std::strerror(ELOOP);
  const std::string kChanged = "private directory pathname generation changed";
  const Case kCases[] = {
      {"read, a link in its place", Op::ReadPresent, true, kLinkOpen},
      {"read of an absent record, a link in its place", Op::ReadAbsent, true, kLinkOpen},
      {"existence check, a link in its place", Op::Exists, true, kLinkOpen},
      {"publication, a link in its place", Op::Publish, true, kLinkOpen},
      {"read, a new folder in its place", Op::ReadPresent, false, kChanged},
      {"publication, a new folder in its place", Op::Publish, false, kChanged},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path mid = tmp / "mid";
    auto dir = open_dir(mid / "leaf", true);
    ASSERT_NE(dir, nullptr);
    // Without the file, the read has nothing to return. It must still report the swapped folder
    // and not answer that there is no record.
    if (c.op != Op::ReadAbsent) write_file(mid / "leaf" / "r.json", "{}", 0600);
    bool swapped = false;
    const auto swap = [&] {
      swapped = true;
      fs::rename(mid, tmp / "moved");
      if (c.symlink) {
        fs::create_directory_symlink(tmp / "moved", mid);
      } else {
        fs::create_directories(mid / "leaf");
        // The new leaf gets the right mode, so that what sets it apart from the held folder is its
        // identity and not its permissions.
        fs::permissions(mid / "leaf", fs::perms::owner_all, fs::perm_options::replace);
      }
    };
    // Starts as a success and is only overwritten by an error, so an operation that misses the
    // swap leaves it as it is and fails the assertion below.
    Status answered;
    switch (c.op) {
      case Op::ReadPresent:
      case Op::ReadAbsent: {
        if (auto read = read_private_record(*dir, "r.json", swap); !read) answered = propagate(read);
        break;
      }
      case Op::Exists: {
        if (auto exists = private_record_exists(*dir, "r.json", swap); !exists) answered = propagate(exists);
        break;
      }
      case Op::Publish: {
        // The folder sync after the replace is the publication's second sync.
        int syncs = 0;
        // The hook is called for each kind of file system call, so it counts the syncs alone and
        // lets the first one pass. It answers 0 each time, and the publication carries on.
        base::set_fs_call_hook([&](base::FsCall call, std::uint64_t) {
          if (call == base::FsCall::sync && ++syncs == 2) swap();
          return 0;
        });
        answered = publish_private_record(*dir, "r.json", "new");
        // The hook is not tied to this folder and refers to locals of this case, so it has to be
        // cleared before they go out of scope and before the next case makes its calls.
        base::set_fs_call_hook({});
        break;
      }
    }
    // Guards against an empty pass: if the callback or the second sync never came, the case would
    // have tested nothing.
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(answered) << "the swap went unnoticed";
    EXPECT_EQ(answered.error(), c.want);
  }
}

TEST(PrivateRecordName, TableOfNames) {
  struct Case {
    const char* name;
    std::string record;
    std::string want;  // empty: accepted
  };
  // A leading dot is allowed; as dot names only the whole names "." and ".." are refused. The NUL
  // case needs its explicit length, 3, or the string would end at "a" and be accepted.
  const Case kCases[] = {
      {"plain", "device.json", ""},
      {"hidden", ".device.lock", ""},
      {"empty", "", "private record requires one normal filename"},
      {"dot", ".", "private record requires one normal filename"},
      {"dot dot", "..", "private record requires one normal filename"},
      {"slash", "a/b", "private record requires one normal filename"},
      {"NUL", std::string("a\0b", 3), "NUL in private filename"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_record_name(c.record);
    if (c.want.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.want);
    }
  }
}

TEST(PrivateRecord, RefusesRecordsThatAreNotPrivate) {
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to; that is why the folder
    // is passed in as an argument.
    void (*make)(const fs::path& dir);
  };
  // Each case breaks the rule in its own way. The file with two links and the target of the
  // symbolic link both have mode 0600, so the mode cannot be what gets them refused.
  const Case kCases[] = {
      {"mode 0644", [](const fs::path& d) { write_file(d / "r.json", "{}", 0644); }},
      {"two links",
       [](const fs::path& d) {
         write_file(d / "r.json", "{}", 0600);
         fs::create_hard_link(d / "r.json", d / "other");
       }},
      {"symbolic link",
       [](const fs::path& d) {
         write_file(d / "target", "{}", 0600);
         fs::create_symlink(d / "target", d / "r.json");
       }},
      {"folder", [](const fs::path& d) { fs::create_directory(d / "r.json"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = open_dir(tmp.path());
    ASSERT_NE(dir, nullptr);
    c.make(tmp.path());
    // An unfit record is an error and not a "no", so a caller cannot take the name for free.
    auto exists = private_record_exists(*dir, "r.json");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error(), kRecordRules);
    auto read = read_private_record(*dir, "r.json");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kRecordRules);
    // A rename over the 0644 file would work, so the refusal has to come from a check of the
    // target. Publishing does not repair a bad record by replacing it.
    auto published = publish_private_record(*dir, "r.json", "new");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), kRecordRules);
    EXPECT_FALSE(any_temp_file(tmp.path()));
  }
}

TEST(PrivateRecord, AbsentRecordReadsAsNothing) {
  TempDir tmp;
  auto dir = open_dir(tmp.path());
  ASSERT_NE(dir, nullptr);
  auto read = read_private_record(*dir, "absent.json");
  // There are two layers to test: the outer one says whether the read worked, the inner one
  // whether there was a record. Absence is a success with an empty inner value, so the bytes may
  // be used only after both checks.
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  auto exists = private_record_exists(*dir, "absent.json");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST(PrivateRecord, ReadBoundIsSixtyFourMebibytes) {
  struct Case {
    const char* name;
    std::size_t size;
    const char* want;  // nullptr: read whole
  };
  // The bound is inclusive: a record of exactly kPrivateReadLimit bytes comes back whole, and one
  // byte more is refused, not cut short.
  const Case kCases[] = {
      {"exactly the bound", kPrivateReadLimit, nullptr},
      {"one byte more", kPrivateReadLimit + 1, "private record exceeds bounded read limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = open_dir(tmp.path());
    ASSERT_NE(dir, nullptr);
    write_file(tmp / "big", std::string(c.size, 'x'), 0600);
    auto read = read_private_record(*dir, "big");
    if (c.want == nullptr) {
      ASSERT_TRUE(read) << read.error();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->size(), c.size);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.want);
    }
  }
}

TEST(PrivatePublish, WritesNewAndReplacesExisting) {
  TempDir tmp;
  auto dir = open_dir(tmp.path());
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(publish_private_record(*dir, "r.json", "first"));
  EXPECT_EQ(read_file(tmp / "r.json"), "first");
  EXPECT_EQ(mode_of(tmp / "r.json"), 0600u);
  // The record exists by now, so this call has to replace it, while the first one had to create
  // it.
  ASSERT_TRUE(publish_private_record(*dir, "r.json", "second"));
  EXPECT_EQ(read_file(tmp / "r.json"), "second");
  EXPECT_FALSE(any_temp_file(tmp.path()));
}

// Another writer changes the target between the start of a publication and its replace step: the
// publication fails, the other writer's file stays whole, and our temporary file is gone.
TEST(PrivatePublish, GenerationChangeDuringPublishLeavesOtherWritersFile) {
  struct Case {
    const char* name;
    bool target_before;
    bool remove_instead;
    std::string want;
  };
  // Three ways in which the target can differ from what the publication saw at its start: another
  // file in its place, a file where there was none, and none where there was one.
  const Case kCases[] = {
      {"rewritten", true, false, "private target generation changed before replace"},
      {"appeared", false, false, "private target generation changed before replace"},
      {"vanished", true, true, "private target generation changed before replace"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = open_dir(tmp.path());
    ASSERT_NE(dir, nullptr);
    if (c.target_before) write_file(tmp / "r.json", "old", 0600);
    auto race = [&] {
      if (c.remove_instead) {
        fs::remove(tmp / "r.json");
        return;
      }
      // The other writer publishes whole files by rename, as this layer does.
      write_file(tmp / "other.tmp", "theirs", 0600);
      fs::rename(tmp / "other.tmp", tmp / "r.json");
    };
    // The default random source is spelled out only to reach the last argument, the callback that
    // runs before the replace step.
    auto published = publish_private_record(*dir, "r.json", "ours", base::system_random(), race);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.want);
    if (c.remove_instead) {
      // The removal stands: the publication must not bring back a record that another writer has
      // deleted in the meantime.
      EXPECT_FALSE(fs::exists(tmp / "r.json"));
    } else {
      EXPECT_EQ(read_file(tmp / "r.json"), "theirs");
    }
    EXPECT_FALSE(any_temp_file(tmp.path()));
  }
}

// The folder is swapped for another after the last walk before the replace step and before the rename or
// link itself: the record lands in the folder that was moved away, and the publication must say so rather
// than report a success the folder's path does not show.
// Swapped before the replacement, or after it (at the folder sync, the second sync of a publication):
// the check after the replacement must notice either way.
TEST(PrivatePublish, AFolderSwappedJustBeforeTheReplaceIsNotASuccess) {
  struct Case {
    const char* name;
    bool target_before;
    // The call at which the folder is swapped. An existing record is replaced by rename; a new one
    // is placed by link, which fails if the name has been taken, where rename would overwrite it.
    base::FsCall replace_call;
    int nth = 1;  // of that kind of call
  };
  const Case kCases[] = {
      {"over an existing record", true, base::FsCall::rename},
      {"as a new record", false, base::FsCall::link},
      {"over an existing record, after the replace", true, base::FsCall::sync, 2},
      {"as a new record, after the link", false, base::FsCall::sync, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp / "d";
    fs::create_directory(folder);
    // The mode of a new folder depends on the umask, so it is set to exactly 0700; otherwise the
    // open below could be refused.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    if (c.target_before) write_file(folder / "r.json", "old", 0600);
    auto dir = open_dir(folder);
    ASSERT_NE(dir, nullptr);
    bool swapped = false;
    int seen = 0;
    base::set_fs_call_hook([&](base::FsCall call, std::uint64_t) {
      // The counter moves only for the chosen kind of call, because the left side is tested first.
      // With sync and 2, the first sync passes and the second one swaps. The std::filesystem calls
      // below do not go through this hook, so the rename cannot set it off again.
      if (call == c.replace_call && ++seen == c.nth) {
        swapped = true;
        fs::rename(folder, tmp / "moved");
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
      }
      return 0;
    });
    auto published = publish_private_record(*dir, "r.json", "new");
    base::set_fs_call_hook({});
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "private directory pathname generation changed");
    // The new folder at the old path has no record, which is why a success would mislead a caller
    // who looks there.
    EXPECT_FALSE(fs::exists(folder / "r.json"));
  }
}

TEST(PrivateLock, CreatesLockFilePrivateAndReleasesOnDrop) {
  TempDir tmp;
  auto dir = open_dir(tmp.path());
  ASSERT_NE(dir, nullptr);
  {
    auto lock = acquire_private_lock(dir, ".test.lock", std::chrono::seconds(2));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(mode_of(tmp / ".test.lock"), 0600u);
    EXPECT_TRUE(lock_still_binds(dir, *lock));
  }
  // Dropped: it can be taken again at once, and the file stays.
  auto again = acquire_private_lock(dir, ".test.lock", std::chrono::seconds(0));
  // A wait of zero leaves no time to poll, so success here shows that the lock was already free
  // when the scope above ended.
  EXPECT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::exists(tmp / ".test.lock"));
}

TEST(PrivateLock, BusyAgainstAnotherProcessAfterPollingTheWholeWait) {
  TempDir tmp;
  auto dir = open_dir(tmp.path());
  ASSERT_NE(dir, nullptr);
  // The file is made beforehand with mode 0600, so the other process has something to lock and our
  // attempt passes the private file check and gets as far as the lock itself.
  write_file(tmp / ".test.lock", "", 0600);
  LockHolder holder(tmp / ".test.lock");
  CountingClock clock;
  auto lock = acquire_private_lock(dir, ".test.lock", std::chrono::seconds(2), clock);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "private initialization/update lock busy");
  const auto waits = clock.waits();
  ASSERT_FALSE(waits.empty());
  for (auto w : waits) EXPECT_EQ(w, std::chrono::milliseconds(10));
  // Two seconds in steps of 10 ms are 2000 / 10 = 200 waits. One more or less is allowed, so the
  // test does not depend on how the last step meets the deadline.
  EXPECT_GE(waits.size(), 199u);
  EXPECT_LE(waits.size(), 201u);
}

TEST(PrivateLock, RefusesLockFileThatIsNotPrivate) {
  TempDir tmp;
  auto dir = open_dir(tmp.path());
  ASSERT_NE(dir, nullptr);
  write_file(tmp / ".test.lock", "", 0644);
  auto lock = acquire_private_lock(dir, ".test.lock", std::chrono::seconds(2));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), kRecordRules);
  // As with folders, a wrong mode is refused and not repaired.
  EXPECT_EQ(mode_of(tmp / ".test.lock"), 0644u);
}

TEST(PrivateLock, StillBindsOnlyTheSameFolderValueAndFile) {
  struct Case {
    const char* name;
    bool other_dir_value;
    bool delete_file;
    bool replace_file;
  };
  // Each row changes one thing after the lock was taken, so each refusal has a single cause. The
  // case where nothing changes is checked in the first lock test.
  const Case kCases[] = {
      {"lock file deleted", false, true, false},
      {"lock file replaced", false, false, true},
      {"another folder value of the same path", true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = open_dir(tmp.path());
    ASSERT_NE(dir, nullptr);
    auto lock = acquire_private_lock(dir, ".test.lock", std::chrono::seconds(2));
    ASSERT_TRUE(lock) << lock.error();
    PrivateDirRef check_dir = dir;
    // Opening the path again gives a second value for the same folder. A lock belongs to the value
    // it was taken with, so the same path is not enough.
    if (c.other_dir_value) check_dir = open_dir(tmp.path());
    if (c.delete_file) fs::remove(tmp / ".test.lock");
    // The lock stays on the old file, which no longer has the name. Another process that opens the
    // name gets the new file and could lock it at the same time, so the held lock no longer keeps
    // others out.
    if (c.replace_file) {
      write_file(tmp / "fresh", "", 0600);
      fs::rename(tmp / "fresh", tmp / ".test.lock");
    }
    auto binds = lock_still_binds(check_dir, *lock);
    ASSERT_FALSE(binds);
    EXPECT_EQ(binds.error(), "private update lock no longer binds this directory");
  }
}

}  // namespace
}  // namespace tolva::house
