// The journal lock (in-process and across processes), the lock file's custody, bounded reads and the
// listing's name rules and limits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "src/base/clock.hpp"
#include "src/base/digest.hpp"
#include "src/outgoing/journal.hpp"
#include "tests/outgoing/journal_fixture.hpp"
#include "tests/support/lone_fork.hpp"

namespace tolva::outgoing {
namespace {

namespace fs = std::filesystem;
using testing::JournalTest;
using testing::kRecordA;
using testing::kRecordB;
using tolva::testing::write_file;

// Each test opens the scratch directory as a PrivateRoot and takes the journal lock from it;
// reading and listing then work through that lock value. Failures are compared by their exact code
// strings, so a renamed code breaks these tests. Where a lock is expected to stay busy, a fake
// clock is passed in and carries the waiting; the default clock serves where a lock should come.
// record_name pads a number to 32 lower-case hex digits, so 10 becomes thirty-one zeros and an "a"
// before ".json".
std::string record_name(int i) {
  // Room for 32 digits and the closing NUL.
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", i);
  return std::string(hex) + ".json";
}

// `first` stays in scope to the end, so every try of the second caller meets a held lock. A POSIX
// record lock alone would not stop that caller, because such locks never conflict within one
// process.
TEST_F(JournalTest, ASecondLockInTheSameProcessIsBusyAfterOneHundredTries) {
  PrivateRoot root = open_root();
  auto first = lock_journal(root);
  ASSERT_TRUE(first) << first.error();
  base::FakeClock clock;
  const auto start = clock.monotonic_now();
  auto second = lock_journal(root, clock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "JOURNAL_BUSY");
  // 100 x 5 ms = 500 ms means that the last failed try is followed by a wait too; waiting only
  // between the tries would give 99 x 5 = 495 ms.
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::milliseconds(500)) << "100 tries, 5 ms apart";
}

TEST_F(JournalTest, TheLockIsFreeAgainOnceItsHolderIsDropped) {
  PrivateRoot root = open_root();
  { auto first = lock_journal(root); ASSERT_TRUE(first) << first.error(); }
  base::FakeClock clock;
  auto again = lock_journal(root, clock);
  ASSERT_TRUE(again) << again.error();
}

// Two pipes fix the order of events. The child reports only once it holds the lock, and it then
// blocks until the parent writes back, so the parent's first attempt must fall within the child's
// hold.
TEST_F(JournalTest, AnotherProcessHoldingTheLockMakesUsBusyUntilItLetsGo) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // The fork comes before the parent opens the root, so the child's lock rests on its own
  // descriptors and not on inherited ones.
  const pid_t child = ::tolva::testing::fork_single_threaded();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Each step of the child that fails has its own exit code, 2 to 5, which shows up in the
    // parent's status check. _exit skips the exit handlers and destructors copied from the parent.
    auto root = PrivateRoot::open(dir_.string());
    if (!root) ::_exit(2);
    auto lock = lock_journal(*root);
    if (!lock) ::_exit(3);
    char c = 'L';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(4);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(5);
    ::_exit(0);  // the exit drops the lock
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  PrivateRoot root = open_root();
  base::FakeClock clock;
  auto busy = lock_journal(root, clock);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "JOURNAL_BUSY");
  // Let go, and ask with the real clock at once: the lock comes within the half second of tries.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  auto taken = lock_journal(root);
  EXPECT_TRUE(taken) << taken.error();
  // The child is reaped here, and a status of 0 confirms that its lock and both of its pipe steps
  // worked.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(JournalTest, ALockFileOutOfCustodyStopsEveryOperation) {
  const fs::path lock_path = path(".outgoing.lock");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    // nullptr means that locking succeeds.
    const char* on_lock;   // lock_journal after the change
    // read_journal_file must give this same code.
    const char* on_check;  // check_journal_lock on a lock taken before the change
  };
  // The comma in the lambdas runs the rename first, which frees the name for the new entry while
  // the locked file lives on as "-old". In those cases a lock already held and a lock newly asked
  // for look at different files, which is why the two codes differ for the replaced file and the
  // symbolic link.
  const Case kCases[] = {
      {"one byte written", [](const fs::path& p) { write_file(p, "x"); }, "JOURNAL_LOCK_CUSTODY",
       "JOURNAL_LOCK_CUSTODY"},
      // The held file is moved aside (an unlinked one would fail the one-link rule first).
      {"replaced by another empty file",
       [](const fs::path& p) { fs::rename(p, p.string() + "-old"), write_file(p, ""); }, nullptr,
       "JOURNAL_LOCK_REPLACED"},
      {"second hard link", [](const fs::path& p) { fs::create_hard_link(p, p.string() + "-2"); },
       "JOURNAL_FILE_CUSTODY", "JOURNAL_FILE_CUSTODY"},
      {"symbolic link at the name",
       [](const fs::path& p) { fs::rename(p, p.string() + "-old"), fs::create_symlink(p.string() + "-old", p); },
       "JOURNAL_LOCK_CUSTODY", "JOURNAL_LOCK_REPLACED"},
      {"named pipe at the name",
       [](const fs::path& p) { fs::rename(p, p.string() + "-old"), ::mkfifo(p.c_str(), 0600); },
       "JOURNAL_FILE_CUSTODY", "JOURNAL_FILE_CUSTODY"},
      {"mode 0644", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }, "JOURNAL_FILE_CUSTODY",
       "JOURNAL_FILE_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the case before, such as a lock file with a wrong mode or a second link, would
    // otherwise spoil the next first lock.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    PrivateRoot root = open_root();
    {
      auto lock = lock_journal(root);
      ASSERT_TRUE(lock) << lock.error();
      EXPECT_EQ(tolva::testing::mode_of(lock_path), 0600u);
      c.change(lock_path);
      auto checked = check_journal_lock(*lock);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.on_check);
      // kRecordA does not exist in this test, so a read that skipped the lock check would answer
      // "absent" and not an error.
      auto read = read_journal_file(*lock, kRecordA);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.on_check);
    }
    // The first lock went with its block, so a refusal here comes from the state of the file and
    // not from a busy lock.
    auto again = lock_journal(root);
    if (c.on_lock == nullptr) {
      EXPECT_TRUE(again) << "a fresh empty private lock file is simply used";
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.on_lock);
    }
  }
}

TEST_F(JournalTest, ReadsAnswerTheBytesAndDigestOrAbsentOrTheirCode) {
  PrivateRoot root = open_root();
  auto lock = lock_journal(root);
  ASSERT_TRUE(lock) << lock.error();
  write_file(path(kRecordA), "{\"a\":1}");
  write_file(path(kRecordB), "x", 0644);
  write_file(path(".outgoing-owner-v1"), std::string(64, 'c'));
  // The link leads to a record that reads well, so its refusal below is due to the link itself.
  fs::create_symlink(path(kRecordA), path(record_name(7)));

  auto a = read_journal_file(*lock, kRecordA);
  ASSERT_TRUE(a && a->has_value()) << (a ? "absent" : a.error());
  EXPECT_EQ((*a)->bytes, "{\"a\":1}");
  EXPECT_EQ((*a)->sha256, base::sha256_hex("{\"a\":1}"));
  auto owner = read_journal_file(*lock, ".outgoing-owner-v1");
  ASSERT_TRUE(owner && owner->has_value());

  // Absence is a success that holds an empty optional. Callers have to test the result first and
  // the optional second.
  auto missing = read_journal_file(*lock, record_name(9));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  struct Case {
    const char* name;
    std::string file;
    const char* code;
  };
  // Nothing was written under the upper-case or temporary name, yet the answer is a name error and
  // not "absent": the name is judged before the file is looked up.
  const Case kCases[] = {
      {"upper-case hex", std::string(32, 'A') + ".json", "JOURNAL_NAME_CUSTODY"},
      {"the lock file", ".outgoing.lock", "JOURNAL_NAME_CUSTODY"},
      {"a temporary", ".tmp-" + std::string(32, 'a'), "JOURNAL_NAME_CUSTODY"},
      {"mode 0644", kRecordB, "JOURNAL_FILE_CUSTODY"},
      {"symbolic link", record_name(7), "JOURNAL_READ_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = read_journal_file(*lock, c.file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.code);
  }
}

TEST_F(JournalTest, AFileOfExactly64MiBIsReadAndOneByteMoreIsNot) {
  PrivateRoot root = open_root();
  auto lock = lock_journal(root);
  ASSERT_TRUE(lock) << lock.error();
  write_file(path(kRecordA), "");
  // Growing the file by resize fills it with zero bytes, so no buffer of that size has to be
  // written.
  fs::resize_file(path(kRecordA), kPrivateRootFileLimit);
  auto whole = read_journal_file(*lock, kRecordA);
  ASSERT_TRUE(whole && whole->has_value()) << (whole ? "absent" : whole.error());
  EXPECT_EQ((*whole)->bytes.size(), kPrivateRootFileLimit);
  // The same file, one byte longer: the limit itself is still allowed.
  fs::resize_file(path(kRecordA), kPrivateRootFileLimit + 1);
  auto over = read_journal_file(*lock, kRecordA);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "JOURNAL_FILE_CUSTODY");
}

TEST_F(JournalTest, ListingSkipsOurOwnFilesAndRefusesAnyStrangeEntry) {
  PrivateRoot root = open_root();
  auto lock = lock_journal(root);
  ASSERT_TRUE(lock) << lock.error();
  // kRecordB is written before kRecordA, so creation order differs from the ascending order
  // expected below.
  for (const auto& name : {kRecordB, kRecordA, std::string(".outgoing-owner-v1"),
                           std::string(".outgoing-session-v1"), ".tmp-" + std::string(32, 'f')}) {
    write_file(path(name), "x");
  }
  auto listed = list_journal(*lock);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{kRecordA, kRecordB})) << "records only, ascending";

  // Near misses of the accepted forms: upper-case hex in a temporary name, an upper-case
  // extension, 31 digits in place of 32, names shorter than any prefix, and bytes that are not
  // UTF-8.
  const std::string kStrange[] = {"notes.txt", ".DS_Store", ".tmp-" + std::string(32, 'F'),
                                  std::string(32, 'a') + ".JSON", "a", "ab", "\xff\xfe.json",
                                  std::string(31, 'a') + ".json"};
  for (const std::string& name : kStrange) {
    SCOPED_TRACE(name);
    write_file(path(name), "x");
    auto refused = list_journal(*lock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "JOURNAL_NAME_CUSTODY");
    // Removed again so that the next name is the only strange entry.
    fs::remove(path(name));
  }
  fs::create_directory(path(record_name(3)));
  auto with_folder = list_journal(*lock);
  EXPECT_TRUE(with_folder) << "the listing judges names only; reading the entry judges the file";
}

TEST_F(JournalTest, ListingLimitsRecordsAndEntries) {
  PrivateRoot root = open_root();
  auto lock = lock_journal(root);
  ASSERT_TRUE(lock) << lock.error();
  for (int i = 0; i < 1024; ++i) write_file(path(record_name(i)), "");
  auto full = list_journal(*lock);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 1024u);
  write_file(path(record_name(1024)), "");
  auto over = list_journal(*lock);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "JOURNAL_OPERATION_LIMIT");
  // Back to 1024 records, so the refusal at the end can only come from the count of entries.
  fs::remove(path(record_name(1024)));

  // 1024 records, the lock file and temporaries up to 4096 entries with "." and "..": still listed;
  // one more entry is over the limit.
  for (int i = 0; i < 4096 - 2 - 1024 - 1; ++i) write_file(path(".tmp-" + record_name(i).substr(0, 32)), "");
  // The loop made 4096 - 2 - 1024 - 1 = 3069 temporaries. With 1024 records, the lock file, "."
  // and ".." that is exactly 4096.
  auto at_limit = list_journal(*lock);
  ASSERT_TRUE(at_limit) << at_limit.error();
  // Thirty-two times "e" cannot match a zero-padded number from the loop, so this is a new entry,
  // the 4097th.
  write_file(path(".tmp-" + std::string(32, 'e')), "");
  auto entries_over = list_journal(*lock);
  ASSERT_FALSE(entries_over);
  EXPECT_EQ(entries_over.error(), "JOURNAL_OPERATION_LIMIT");
}

}  // namespace
}  // namespace tolva::outgoing
