// Staged saves, set-asides and the store reader: names, what a failure at each step leaves, and a save
// killed at every file-system call leaving the old or the new file, never a torn one.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>

#include "src/base/fs_seam.hpp"
#include "src/migration/staged_save.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using base::FsCall;
using migration::is_staged_save_temp_name;
using migration::quarantine_existing_file;
using migration::read_migration_source;
using migration::save_migration_file;
using migration::staged_save_temp_name;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Clears the seam's hook after a case that set one.
struct SeamReset {
  // A failed ASSERT returns from the test early; the destructor still runs then and keeps the hook
  // from failing calls in later tests.
  ~SeamReset() { base::set_fs_call_hook({}); }
};

TEST(StagedSave, TemporaryNamesCarryTheProcessAndOneSharedCounter) {
  const std::string pid = std::to_string(::getpid());
  const std::string first = staged_save_temp_name("migrated-from-free.json");
  const std::string second = staged_save_temp_name("migrated-from-free.json");
  const std::string prefix = ".mig-migrated-from-free.json-" + pid + "-";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  ASSERT_TRUE(second.starts_with(prefix)) << second;
  // The number after the prefix is the counter, and two names in a row must differ by one.
  EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
  // The set-aside names draw from the same counter.
  const std::string aside = migration::set_aside_name("family.json");
  const std::string third = staged_save_temp_name("x");
  // The set-aside name took a number in between: if second ended in 1, aside took 2 and third ends
  // in 3, which is 1 + 2.
  EXPECT_EQ(std::stoull(third.substr(third.rfind('-') + 1)), std::stoull(second.substr(prefix.size())) + 2);
  EXPECT_TRUE(std::regex_match(aside, std::regex(R"(family\.json\.premig-[0-9]+-[0-9]+)"))) << aside;
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, three bytes long. The nine bytes compared
  // are ".mig-" (5), "a" (1) and the replacement (3); process id and counter follow.
  EXPECT_EQ(staged_save_temp_name(std::string("a\xff", 2)).substr(0, 9), ".mig-a\xEF\xBF\xBD");
}

TEST(StagedSave, RecognisesOnlyItsOwnTemporaryNames) {
  struct Case {
    const char* name;
    bool want;
  };
  // A name counts when ".mig-" is followed by a non-empty part and two runs of digits, set off by
  // dashes. The middle part may hold dashes itself, as in ".mig-a-b-1-2", so the numbers have to
  // be found from the end.
  const Case cases[] = {
      {".mig-migrated-from-free.json-4242-0", true},
      {".mig-a-b-1-2", true},
      {".mig-x-1-17", true},
      {".mig--1-2", false},
      {".mig-x-1-", false},
      {".mig-x--2", false},
      {".mig-x-1a-2", false},
      {"mig-x-1-2", false},
      {".mig-", false},
      {"family.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_staged_save_temp_name(c.name), c.want);
  }
}

TEST(StagedSave, ReplacesTheTargetWithAPrivateFileAndLeavesNothingElse) {
  TempDir dir;
  // The old file starts at 0644, so the 0600 found after the save shows that the mode is not taken
  // over from the file replaced.
  write_file(dir / "receipt.json", "old", 0644);
  ASSERT_TRUE(save_migration_file(dir / "receipt.json", "new"));
  EXPECT_EQ(read_file(dir / "receipt.json"), "new");
  EXPECT_EQ(testing::mode_of(dir / "receipt.json"), 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"receipt.json"}));

  // The length is given as 4 to cover the 0xFF byte. Such a name is refused here, although
  // staged_save_temp_name would replace the byte.
  auto refused = save_migration_file(dir / std::string("bad\xff", 4), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TWIN_MIGRATION_PATH");
  // The root path has no last part from which a temporary name could be built.
  auto no_name = save_migration_file("/", "x");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), "TWIN_MIGRATION_PATH");
  // The path is well formed, so this fails as a save and not as a path error.
  auto missing_folder = save_migration_file(dir / "missing" / "x", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "TWIN_MIGRATION_SAVE_FAILED");
}

// The save's calls in order: open (create), write, sync, close, rename, sync of the folder.
TEST(StagedSave, AFailureAtEachStepLeavesWhatThePartSays) {
  struct Case {
    const char* name;
    FsCall call;
    const char* target;        // the target's content afterwards
    bool temporary_left;       // a ".mig-" file stays beside it
  };
  const Case cases[] = {
      {"creating the temporary file", FsCall::open, "old", false},
      {"writing", FsCall::write, "old", false},
      {"flushing the file", FsCall::sync, "old", false},
      // The close comes before the rename: an error it reports stops the save with the target untouched.
      {"closing the file", FsCall::close, "old", false},
      // A failed rename leaves the temporary file, whole; the move passes over it as a leftover.
      {"renaming", FsCall::rename, "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeamReset reset;
    TempDir dir;
    write_file(dir / "receipt.json", "old");
    // The first call of the chosen kind fails with EIO. The hook is set after the old file is
    // written, so that the seeding is not disturbed.
    base::set_fs_call_hook(base::fail_nth_fs_call(1, EIO, c.call));
    auto saved = save_migration_file(dir / "receipt.json", "new");
    // Cleared before the checks, so that reading back the folder runs without the hook.
    base::set_fs_call_hook({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "TWIN_MIGRATION_SAVE_FAILED");
    EXPECT_EQ(read_file(dir / "receipt.json"), c.target);
    std::set<std::string> others = names_in(dir.path());
    others.erase("receipt.json");
    ASSERT_EQ(others.size(), c.temporary_left ? 1u : 0u);
    for (const auto& name : others) {
      EXPECT_TRUE(is_staged_save_temp_name(name)) << name;
      // Whatever is left behind has to be complete and private, since it is a whole copy of the
      // new content.
      EXPECT_EQ(read_file(dir / name), "new");
      EXPECT_EQ(testing::mode_of(dir / name), 0600u);
    }
  }
  // The folder's flush comes after the rename: the failure is reported with the target replaced.
  SeamReset reset;
  TempDir dir;
  write_file(dir / "receipt.json", "old");
  // The first sync is that of the file and the second that of the folder, so this failure comes
  // when the rename is already done. An error from a save therefore does not prove that the old
  // content is still there.
  base::set_fs_call_hook(base::fail_nth_fs_call(2, EIO, FsCall::sync));
  auto saved = save_migration_file(dir / "receipt.json", "new");
  base::set_fs_call_hook({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "TWIN_MIGRATION_SAVE_FAILED");
  EXPECT_EQ(read_file(dir / "receipt.json"), "new");
}

// A failed close removes the temporary only while its name still leads to the file the save made: a file
// put under that name meanwhile is someone else's and stays.
TEST(StagedSave, AFailedCloseLeavesAFileThatTookTheTemporarysName) {
  SeamReset reset;
  TempDir dir;
  write_file(dir / "receipt.json", "old");
  // The hook runs before the call it is asked about: zero lets the call go ahead, and an errno
  // value makes it fail.
  base::set_fs_call_hook([&dir](FsCall call, std::uint64_t) {
    if (call != FsCall::close) return 0;
    // The listing is a finished set of names, so renaming and creating files inside the loop does
    // not disturb it.
    for (const auto& name : names_in(dir.path())) {
      if (!is_staged_save_temp_name(name)) continue;
      // A rename keeps the file itself, so "moved-aside" is now the one the save wrote, and the
      // temporary name is free for another.
      fs::rename(dir / name, dir / "moved-aside");
      write_file(dir / name, "theirs");
    }
    return EIO;
  });
  auto saved = save_migration_file(dir / "receipt.json", "new");
  base::set_fs_call_hook({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "TWIN_MIGRATION_SAVE_FAILED");
  EXPECT_EQ(read_file(dir / "receipt.json"), "old");
  std::set<std::string> others = names_in(dir.path());
  others.erase("receipt.json");
  others.erase("moved-aside");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(is_staged_save_temp_name(*others.begin()));
  // Had the clean-up removed by name alone, this file would be gone.
  EXPECT_EQ(read_file(dir / *others.begin()), "theirs");
  // The save's own file survives as well, because its temporary name no longer leads to it.
  EXPECT_EQ(read_file(dir / "moved-aside"), "new");
}

TEST(StagedSave, AProcessKilledAtAnyCallLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const std::string old_bytes = R"({"schema":"TOLVA_CHANNEL_MIGRATION_V2","status":"IN_PROGRESS"})";
  const std::string new_bytes(70000, 'n');  // more than one write's worth of pipe-sized pieces
  write_file(dir / "receipt.json", old_bytes);
  // Collects which of the two contents turned up over all the crash points.
  std::set<std::string> seen;
  const auto tried = testing::run_crash_points(
      [&](const testing::Acknowledge& ack) {
        if (!save_migration_file(dir / "receipt.json", new_bytes)) return false;
        // Acknowledged only once the save has returned success; from then on the old content is no
        // longer an acceptable outcome.
        ack("saved");
        return true;
      },
      [&](const testing::CrashPoint& point) {
        const std::string now = read_file(dir / "receipt.json");
        EXPECT_TRUE(now == old_bytes || now == new_bytes) << "torn after call " << point.call;
        // Before the acknowledgement either content will do, because the process may have died on
        // either side of the rename.
        if (!point.acked.empty()) {
          EXPECT_EQ(now, new_bytes);
        }
        seen.insert(now == old_bytes ? "old" : "new");
        // Only temporary files of our own save may lie beside it.
        for (const auto& name : names_in(dir.path())) {
          if (name != "receipt.json") {
            EXPECT_TRUE(is_staged_save_temp_name(name)) << name;
          }
        }
        // Old content is put back and leftovers are removed, so the next crash point starts from
        // the same state.
        write_file(dir / "receipt.json", old_bytes);
        for (const auto& name : names_in(dir.path())) {
          if (name != "receipt.json") fs::remove(dir / name);
        }
      });
  EXPECT_GE(tried, 4u);
  // Both outcomes are required. With just one of them, the crash points would all have fallen on
  // the same side of the rename and the test would show little.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST(MigrationSource, ReadsPrivateFilesUpTo4MiB) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* want;  // nullptr: read; "absent": nothing
  };
  // 4 MiB is 4 * 1024 * 1024 = 4194304 bytes, and this size is still read. The link, folder and
  // owner cases share one code with the oversized file, while an absent file is a success without
  // content.
  const Case cases[] = {
      {"exactly 4 MiB", [](const fs::path& p) { write_file(p, std::string(4194304, 'a')); }, nullptr},
      {"one byte more", [](const fs::path& p) { write_file(p, std::string(4194305, 'a')); }, "TWIN_MIGRATION_UNSAFE"},
      {"absent", [](const fs::path&) {}, "absent"},
      {"two links", [](const fs::path& p) {
         write_file(p, "{}");
         fs::create_hard_link(p, p.string() + ".second");
       }, "TWIN_MIGRATION_UNSAFE"},
      {"a symbolic link", [](const fs::path& p) {
         // The target would be readable under its own name, so the refusal is due to the link.
         write_file(p.string() + ".target", "{}");
         fs::create_symlink(p.string() + ".target", p);
       }, "TWIN_MIGRATION_UNSAFE"},
      {"a folder", [](const fs::path& p) { testing::make_folder(p); }, "TWIN_MIGRATION_UNSAFE"},
      {"another owner", [](const fs::path& p) {
         write_file(p, "{}");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }, "TWIN_MIGRATION_UNSAFE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    // The cases share one folder, so the running number gives each its own path.
    const fs::path path = dir / ("store-" + std::to_string(n++) + ".json");
    c.make(path);
    auto read = read_migration_source(path);
    if (c.want == nullptr) {
      ASSERT_TRUE(read && *read) << (read ? "absent" : read.error());
      // The size is compared with the file on disk to catch a read that stops short.
      EXPECT_EQ((*read)->size(), fs::file_size(path));
    } else if (std::string_view(c.want) == "absent") {
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.want);
    }
  }
}

TEST(Quarantine, SetsAFileAsideBesideItAndNeverOverAnother) {
  TempDir dir;
  write_file(dir / "family.json", "owner's");
  // Successive calls add to this list, so at the end it also shows whether a failed call added
  // anything.
  std::vector<std::string> quarantined;
  ASSERT_TRUE(quarantine_existing_file(dir.path(), dir / "family.json", "family.json", quarantined,
                                       "family.json"));
  EXPECT_EQ(quarantined, (std::vector<std::string>{"family.json"}));
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string aside = *names.begin();
  EXPECT_TRUE(std::regex_match(aside, std::regex(R"(family\.json\.premig-[0-9]+-[0-9]+)"))) << aside;
  // The file is moved with its content intact, and the single name left in the folder shows that
  // no copy stayed behind.
  EXPECT_EQ(read_file(dir / aside), "owner's");

  // A set-aside name that is taken already (names repeat across processes within a second) is never
  // replaced: the file stays where it is.
  write_file(dir / "family.json", "newer");
  const std::string probe = staged_save_temp_name("probe");
  // The probe uses up one number of the shared counter, so the next set-aside takes the following
  // one: a probe ending in 7 means a name ending in 8. No other name may be drawn before the call
  // below.
  const std::string next = std::to_string(std::stoull(probe.substr(probe.rfind('-') + 1)) + 1);
  const auto now = migration::epoch_seconds();
  // The name also holds the current second. Taking it for this second and the next keeps the
  // collision certain if the clock ticks before the call.
  for (auto seconds : {now, now + 1}) {
    write_file(dir / ("family.json.premig-" + std::to_string(seconds) + "-" + next), "earlier");
  }
  auto taken = quarantine_existing_file(dir.path(), dir / "family.json", "family.json", quarantined, "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "TWIN_MIGRATION_UNSAFE");
  EXPECT_EQ(read_file(dir / "family.json"), "newer");
  // Both files that held the names must keep their content, whichever of them was hit.
  for (auto seconds : {now, now + 1}) {
    EXPECT_EQ(read_file(dir / ("family.json.premig-" + std::to_string(seconds) + "-" + next)), "earlier");
  }
  // Removed so that the next call finds nothing to set aside, which is an error and not a silent
  // success.
  fs::remove(dir / "family.json");

  auto missing = quarantine_existing_file(dir.path(), dir / "family.json", "family.json", quarantined, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "TWIN_MIGRATION_UNSAFE");
  // Still the one entry from the first call: neither of the two failed calls recorded a file as
  // set aside.
  EXPECT_EQ(quarantined.size(), 1u);
}

}  // namespace
}  // namespace tolva
