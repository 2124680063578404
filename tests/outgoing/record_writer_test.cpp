// The private record writer: its compare-and-swap, its guard, failures injected at each file-system call
// it makes, and changes made from outside between its checks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "src/base/digest.hpp"
#include "src/base/fs_seam.hpp"
#include "src/outgoing/record_writer.hpp"
#include "tests/outgoing/journal_fixture.hpp"

namespace tolva::outgoing {
namespace {

namespace fs = std::filesystem;
using testing::kRecordA;
using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

// Every write needs a held journal lock, so SetUp opens the root and then locks it. lock_ is
// declared after root_ and is therefore destroyed first, while the root it was taken on still
// exists.
class RecordWriterTest : public testing::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    root_.emplace(open_root());
    auto lock = lock_journal(*root_);
    ASSERT_TRUE(lock) << lock.error();
    lock_.emplace(std::move(*lock));
  }
  // The hook is global state, and a test may leave it set or stop early on a failed ASSERT.
  // Clearing it here keeps it from reaching the next test.
  void TearDown() override { base::set_fs_call_hook({}); }

  Status write(const Expectation& expected, std::string_view content,
                      const CustodyGuard& guard = CustodyGuard::none()) {
    return write_private_record(*lock_, kRecordA, expected, content, guard);
  }

  // The temporaries now in the folder.
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(dir_)) {
      if (name.starts_with(".tmp-")) out.push_back(name);
    }
    return out;
  }

  std::optional<PrivateRoot> root_;
  std::optional<JournalLock> lock_;
};

// An absent expectation demands that the target does not exist, and a digest demands that the
// target exists with exactly that content. Any mismatch is JOURNAL_CAS_CONFLICT and must leave the
// folder as it was.
TEST_F(RecordWriterTest, CompareAndSwapOnTheDigestOfTheCurrentContent) {
  const std::string old_digest = base::sha256_hex("old");
  struct Case {
    const char* name;
    bool present;  // the target holds "old" before the write
    Expectation expected;
    const char* code;  // nullptr: written
  };
  const Case kCases[] = {
      {"create when absent", false, std::nullopt, nullptr},
      {"create when present", true, std::nullopt, "JOURNAL_CAS_CONFLICT"},
      {"replace with the current digest", true, old_digest, nullptr},
      {"replace with a stale digest", true, base::sha256_hex("older"), "JOURNAL_CAS_CONFLICT"},
      {"replace when absent", false, old_digest, "JOURNAL_CAS_CONFLICT"},
      {"an upper-case digest is another digest", true,
       [&] {
         std::string upper = old_digest;
         // Digests are compared as text, so the same value in capitals is a conflict. The cast to
         // unsigned char is needed because std::toupper is undefined for negative values.
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }(),
       "JOURNAL_CAS_CONFLICT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a target, whatever the row before left. Removing a file that is not
    // there is no error.
    fs::remove(path(kRecordA));
    if (c.present) write_file(path(kRecordA), "old");
    auto written = write(c.expected, "new");
    if (c.code == nullptr) {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_file(path(kRecordA)), "new");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.code);
      // A refused replacement must not create the target either, so its existence is compared with
      // the row's starting state.
      EXPECT_EQ(fs::exists(path(kRecordA)), c.present);
      if (c.present) {
        EXPECT_EQ(read_file(path(kRecordA)), "old");
      }
    }
    EXPECT_TRUE(temps().empty());
  }
}

TEST_F(RecordWriterTest, AWrittenRecordIsPrivateReadsBackAndIsANewFileEachTime) {
  ASSERT_TRUE(write(std::nullopt, ""));
  EXPECT_EQ(read_file(path(kRecordA)), "") << "empty content makes an empty file";
  struct stat before {};
  ASSERT_EQ(::stat(path(kRecordA).c_str(), &before), 0);
  // The target exists now, so this write has to give the digest of the current content. An absent
  // expectation would be a conflict.
  auto same = write(base::sha256_hex(""), "");
  ASSERT_TRUE(same) << same.error();
  struct stat after {};
  ASSERT_EQ(::stat(path(kRecordA).c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the same content still goes through a new file";
  // The mask drops the file-type bits but keeps the set-id and sticky bits, so a stray special bit
  // would fail the comparison as well.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_nlink, 1u);
  auto read = read_journal_file(*lock_, kRecordA);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->bytes, "");
}

TEST_F(RecordWriterTest, SizeAndNameLimitsRefuseBeforeTouchingTheFolder) {
  const std::string exactly(kPrivateRootFileLimit, 'x');
  auto full = write(std::nullopt, exactly);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(fs::file_size(path(kRecordA)), kPrivateRootFileLimit);
  const auto before = names_in(dir_);
  // Returning 0 lets calls through, so this hook serves the count alone. It is installed after the
  // full-size write, so that the count of zero below speaks for the refused write.
  base::set_fs_call_hook([](base::FsCall, std::uint64_t) { return 0; });
  // The digest given is the right one, which leaves the single extra byte as the only ground for
  // refusal.
  auto over = write(base::sha256_hex(exactly), exactly + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "JOURNAL_SIZE_LIMIT");
  EXPECT_EQ(base::fs_call_count(), 0u) << "nothing was opened, written or renamed";
  EXPECT_EQ(names_in(dir_), before);
  // The names refused are the lock file's own, a 32-character identifier in capitals, and one
  // without the .json ending. A record must never be able to overwrite the lock file.
  for (const std::string& name : {std::string(".outgoing.lock"), std::string(32, 'A') + ".json", std::string("x")}) {
    auto refused = write_private_record(*lock_, name, std::nullopt, "x", CustodyGuard::none());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "JOURNAL_NAME_CUSTODY");
  }
}

// The guard runs once before the temporary is created and once before the rename. Failing the
// first run means no temporary is ever made; failing the second means the finished temporary has
// to be removed again. The factory in kind decides which code a failed check reports.
TEST_F(RecordWriterTest, TheGuardStopsTheWriteAtItsFirstOrItsLastRun) {
  struct Case {
    const char* name;
    CustodyGuard (*kind)(CustodyGuard::Check);
    int fail_at_run;
    const char* code;
  };
  const Case kCases[] = {
      {"live authority, first run", &CustodyGuard::live_authority, 1, "LIVE_AUTHORITY_WITHDRAWN"},
      {"owner authority, second run", &CustodyGuard::owner_authority, 2, "OWNER_AUTHORITY_WITHDRAWN"},
      {"source owner, first run", &CustodyGuard::source_owner, 1, "SOURCE_OWNER_CHANGED"},
      {"destination owner, second run", &CustodyGuard::destination_owner, 2, "DESTINATION_OWNER_CHANGED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path(kRecordA), "old");
    int runs = 0;
    bool temp_seen_at_first_run = false;
    auto written = write(base::sha256_hex("old"), "new", c.kind([&] {
                           ++runs;
                           if (runs == 1) temp_seen_at_first_run = !temps().empty();
                           // With fail_at_run 2 the first run returns true and the second false.
                           // The later check on runs then shows that the guard is not asked again
                           // once it has refused.
                           return runs != c.fail_at_run;
                         }));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.code);
    EXPECT_EQ(runs, c.fail_at_run);
    EXPECT_FALSE(temp_seen_at_first_run) << "the first run comes before any temporary exists";
    EXPECT_EQ(read_file(path(kRecordA)), "old");
    EXPECT_TRUE(temps().empty());
  }
  // A guard that keeps agreeing is run exactly twice in a successful write, which confirms that
  // run 2 in the table is the last one.
  int runs = 0;
  ASSERT_TRUE(write(base::sha256_hex("old"), "new", CustodyGuard::live_authority([&] { return ++runs > 0; })));
  EXPECT_EQ(runs, 2);
}

TEST_F(RecordWriterTest, AFailedCallLeavesTheTargetAndNoTemporaryAndIsNeverRetried) {
  struct Case {
    const char* name;
    base::FsCall call;
    int nth;  // of that kind of call within the write
    const char* code;
    // An error does not always mean that the old content is still there. When the folder sync
    // fails, the rename has already happened and the new content is visible, though the write
    // reports failure.
    bool new_content_in_place;
  };
  // nth counts calls of one kind: the first sync is that of the temporary's data, the second that
  // of the folder after the rename.
  const Case kCases[] = {
      {"temporary cannot be created", base::FsCall::open, 1, "JOURNAL_TEMP_FAILED", false},
      {"write fails", base::FsCall::write, 1, "JOURNAL_WRITE_FAILED", false},
      {"data sync fails", base::FsCall::sync, 1, "JOURNAL_SYNC_FAILED", false},
      {"rename fails", base::FsCall::rename, 1, "JOURNAL_RENAME_FAILED", false},
      {"folder sync fails after the rename", base::FsCall::sync, 2, "JOURNAL_DIRECTORY_SYNC_FAILED", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path(kRecordA), "old");
    std::mutex m;
    std::vector<base::FsCall> calls;
    auto fail = base::fail_nth_fs_call(c.nth, EIO, c.call);
    // The wrapper logs each call before the injector decides on it, so the failing call is in the
    // log too.
    base::set_fs_call_hook([&](base::FsCall call, std::uint64_t n) {
      std::lock_guard lock(m);
      calls.push_back(call);
      return fail(call, n);
    });
    auto written = write(base::sha256_hex("old"), "new");
    // The hook refers to this iteration's locals, so it must be gone before they are, and before
    // the test's own file access below.
    base::set_fs_call_hook({});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.code);
    EXPECT_EQ(read_file(path(kRecordA)), c.new_content_in_place ? "new" : "old");
    EXPECT_TRUE(temps().empty());
    // For the folder sync nth is 2: data sync and folder sync make two entries, and a retry would
    // make a third.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.call), c.nth) << "the failed call was not tried again";
  }
}

// Changes made from outside while the write runs, injected at the guard's second run (the start of the
// last checks before the rename).
TEST_F(RecordWriterTest, ChangesFromOutsideBeforeTheRenameAreCaught) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const std::string& temp)> change;
    const char* code;
    bool temp_stays;  // the name is removed only while it still passes as this write's own file
  };
  // A target with the same content but a new identity is still a conflict, so a matching digest is
  // not enough. The foreign temporary also holds the expected bytes "new"; it is refused for its
  // identity and left in place, because it is not this write's to delete.
  const Case kCases[] = {
      {"target replaced by the same content", [](const fs::path& d, const std::string&) {
         write_file(d / "side", "old");
         fs::rename(d / "side", d / kRecordA);
       }, "JOURNAL_CAS_CONFLICT", false},
      {"target rewritten", [](const fs::path& d, const std::string&) { write_file(d / kRecordA, "other"); },
       "JOURNAL_CAS_CONFLICT", false},
      {"target's bytes changed in place, same length", [](const fs::path& d, const std::string&) {
         // Opening for both input and output does not truncate, so "odd" overwrites the three
         // bytes of "old" in the same file. Neither the inode nor the size gives the change away.
         std::fstream(d / kRecordA, std::ios::in | std::ios::out | std::ios::binary) << "odd";
       }, "JOURNAL_CAS_CONFLICT", false},
      {"temporary truncated", [](const fs::path& d, const std::string& temp) {
         fs::resize_file(d / temp, 1);
       }, "JOURNAL_TEMP_CUSTODY", false},
      {"temporary appended to", [](const fs::path& d, const std::string& temp) {
         std::ofstream(d / temp, std::ios::app) << "x";
       }, "JOURNAL_TEMP_CUSTODY", false},
      {"temporary replaced by a foreign file", [](const fs::path& d, const std::string& temp) {
         write_file(d / "foreign", "new");
         fs::rename(d / "foreign", d / temp);
       }, "JOURNAL_TEMP_CUSTODY", true},
      {"temporary given a second link", [](const fs::path& d, const std::string& temp) {
         // A second link breaks the private file rule, hence the different code, and the temporary
         // no longer passes as removable.
         fs::create_hard_link(d / temp, d / "second");
       }, "JOURNAL_FILE_CUSTODY", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Earlier rows may leave temporaries, links or a changed target behind. The lock file is
    // spared because the fixture still holds the lock taken on it.
    for (const auto& name : names_in(dir_)) {
      if (name != ".outgoing.lock") fs::remove(path(name));
    }
    write_file(path(kRecordA), "old");
    int runs = 0;
    std::string temp;
    auto written = write(base::sha256_hex("old"), "new", CustodyGuard::live_authority([&] {
                           // At run 2 exactly one temporary exists. Its name is not known in
                           // advance, so it is taken from the folder listing and kept for the
                           // existence check at the end.
                           if (++runs == 2) {
                             auto now = temps();
                             EXPECT_EQ(now.size(), 1u);
                             if (!now.empty()) temp = now[0];
                             if (!temp.empty()) c.change(dir_, temp);
                           }
                           // The guard agrees even after the change, so the refusal must come from
                           // the writer's own checks.
                           return true;
                         }));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.code);
    // The check is against "new" and not for "old", since some rows leave "other" or "odd" in the
    // target.
    EXPECT_NE(read_file(path(kRecordA)), "new");
    EXPECT_EQ(fs::exists(path(temp)), c.temp_stays);
  }
}

}  // namespace
}  // namespace tolva::outgoing
