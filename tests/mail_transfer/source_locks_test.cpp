/*
 * Exercises the locks a transfer takes on a source folder and the reads and listings made under
 * them, with the exact error code of each refusal. SourceFolder starts each test with a new
 * private folder that has no lock file. The tests of reading and listing first write
 * .outgoing.lock, take a SourceLock through lock() and pass it to the calls. Others change the
 * folder behind a held lock or ask for a second one, and one forks a writer that changes a file
 * during the reads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "src/mail_transfer/mail_transfer_source_locks.hpp"
#include "src/outgoing/journal.hpp"
#include "tests/mail_transfer/free_channel.hpp"
#include "tests/support/lone_fork.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::names_in;
using tolva::testing::write_file;

// Members are set up in declaration order, so temp_ exists before dir_ takes its path from it.
// root_ is filled in the constructor body because the folder must be made before PrivateRoot can
// open it. Destruction runs the other way, so the root goes before temp_.
class SourceFolder : public ::testing::Test {
 protected:
  SourceFolder() {
    make_private_dir(dir_);
    auto root = PrivateRoot::open(dir_.string());
    EXPECT_TRUE(root) << root.error();
    root_ = std::make_unique<PrivateRoot>(std::move(*root));
  }

  SourceLock lock(std::string_view name = kOutgoingLockName) {
    auto held = lock_source_directory(*root_, name);
    EXPECT_TRUE(held) << held.error();
    return std::move(*held);
  }

  tolva::testing::TempDir temp_;
  fs::path dir_ = temp_ / "source";
  std::unique_ptr<PrivateRoot> root_;
};

TEST_F(SourceFolder, LockingNeedsTheFoldersOwnEmptyPrivateLockFile) {
  struct Case {
    const char* name;
    std::string lock_name;
    std::function<void()> prepare;
    std::string want;
  };
  const Case cases[] = {
      {"another lock name", ".drafts.lock", [] {}, "SOURCE_LOCK_NAME"},
      {"no lock file", ".outgoing.lock", [] {}, "SOURCE_EXISTING_LOCK_REQUIRED"},
      {"a lock file with content", ".outgoing.lock", [&] { write_file(dir_ / ".outgoing.lock", "x"); },
       "SOURCE_LOCK_CUSTODY"},
      {"a lock file of mode 0644", ".outgoing.lock", [&] { write_file(dir_ / ".outgoing.lock", "", 0644); },
       "JOURNAL_FILE_CUSTODY"},
      {"a link as lock file", ".transmit.lock",
       [&] {
         write_file(temp_ / "elsewhere", "");
         fs::create_symlink(temp_ / "elsewhere", dir_ / ".transmit.lock");
       },
       "SOURCE_EXISTING_LOCK_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lock names are cleared so that no case inherits the file of the one before. Removing a
    // symbolic link takes away the link, not the file it points to.
    fs::remove(dir_ / ".outgoing.lock");
    fs::remove(dir_ / ".transmit.lock");
    c.prepare();
    const auto before = names_in(dir_);
    auto held = lock_source_directory(*root_, c.lock_name);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), c.want);
    EXPECT_EQ(names_in(dir_), before);  // nothing is ever created
  }
}

TEST_F(SourceFolder, TheOutgoingJournalAndASecondLockAreBusyWhileTheSourceIsHeld) {
  write_file(dir_ / ".outgoing.lock", "");
  {
    // The block releases this lock before the journal is tried again. Holder and callers are one
    // process here, so a lock held by the same process counts as busy too; only the code differs,
    // JOURNAL_BUSY for the journal and SOURCE_BUSY for the transfer.
    SourceLock held = lock();
    auto journal = outgoing::lock_journal(*root_);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error(), "JOURNAL_BUSY");
    auto second = lock_source_directory(*root_, kOutgoingLockName);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "SOURCE_BUSY");
  }
  auto journal = outgoing::lock_journal(*root_);
  EXPECT_TRUE(journal) << journal.error();
  // And the other way round: the engine's lock keeps the transfer out.
  auto refused = lock_source_directory(*root_, kOutgoingLockName);
  // The second journal is still in scope and holds its lock until the test ends.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SOURCE_BUSY");
}

TEST_F(SourceFolder, ALockFileReplacedByNameIsNoticed) {
  write_file(dir_ / ".outgoing.lock", "");
  SourceLock held = lock();
  ASSERT_TRUE(check_source_lock(held));
  write_file(dir_ / "other", "");
  // The new file is as empty as the old one and written by the same helper, so only its identity
  // tells that the name no longer leads to the locked file.
  fs::rename(dir_ / "other", dir_ / ".outgoing.lock");
  auto checked = check_source_lock(held);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "SOURCE_LOCK_REPLACED");
  // There is no file of this name, yet the answer is not an absent file: a replaced lock is
  // reported ahead of the lookup.
  auto read = read_source_file(held, "anything", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "SOURCE_LOCK_REPLACED");
}

TEST_F(SourceFolder, ReadsAreBoundedWholeAndOnlyOfPrivateFiles) {
  write_file(dir_ / ".outgoing.lock", "");
  write_file(dir_ / "empty", "");
  write_file(dir_ / "one", "1");
  write_file(dir_ / "open", "1", 0644);
  fs::create_symlink(dir_ / "one", dir_ / "link");
  SourceLock held = lock();
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::string want;  // "" = read; "absent"
  };
  // The limit is inclusive: the one-byte file is read with limit 1 and refused with limit 0, while
  // an empty file passes even with 0. A limit of 67,108,865, one above 64 MiB, is refused by
  // itself, although the file would fit. A missing file is a successful read with no value, not an
  // error.
  const Case cases[] = {
      {"empty", 0, ""},
      {"one", 0, "SOURCE_SIZE_LIMIT"},
      {"one", 1, ""},
      {"one", 67'108'865, "SOURCE_NAME_OR_LIMIT"},
      {"", 10, "SOURCE_NAME_OR_LIMIT"},
      {"a/b", 10, "SOURCE_NAME_OR_LIMIT"},
      {"..", 10, "SOURCE_NAME_OR_LIMIT"},
      {"missing", 10, "absent"},
      {"link", 10, "SOURCE_READ_CUSTODY"},
      {"open", 10, "JOURNAL_FILE_CUSTODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " limit " + std::to_string(c.limit));
    auto read = read_source_file(held, c.name, c.limit);
    if (c.want.empty()) {
      ASSERT_TRUE(read && *read) << (read ? "absent" : read.error());
      EXPECT_EQ((*read)->bytes, tolva::testing::read_file(dir_ / c.name));
      EXPECT_EQ((*read)->stamp.bytes, (*read)->bytes.size());
    } else if (c.want == "absent") {
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.want);
    }
  }
}

// A writer that ignores the locks: every read that succeeds is one whole version with the stamp it
// answers, and a read overlapping a change is refused.
TEST_F(SourceFolder, AFileChangedOrReplacedWhileItIsReadIsRefused) {
  write_file(dir_ / ".outgoing.lock", "");
  // 4 << 20 is 4 MiB, which gives the writer time to act during a read. The reads below allow 8 <<
  // 20, so the version with one more byte stays under the limit and cannot be refused for its
  // size.
  const std::string base(4 << 20, 'x');
  write_file(dir_ / "record", base);
  SourceLock held = lock();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"appended to", [&] {
         // The file swings between 4 MiB and 4 MiB plus one y, so both lengths are whole versions.
         // The ! uses up the result, as a plain cast to void does not quiet every compiler's
         // unused-result warning.
         int fd = ::open((dir_ / "record").c_str(), O_WRONLY | O_APPEND);
         (void)!::write(fd, "y", 1);
         ::close(fd);
         (void)!::truncate((dir_ / "record").c_str(), static_cast<off_t>(base.size()));
       }},
      {"replaced by name", [&] {
         // The replacement has the same bytes, so a change of content cannot give it away.
         write_file(dir_ / "record.new", base);
         ::rename((dir_ / "record.new").c_str(), (dir_ / "record").c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t writer = ::tolva::testing::fork_single_threaded();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      for (;;) c.change();
    }
    int refused = 0;
    // Three refusals are enough to stop early; 400 reads bound the loop when few of them overlap a
    // change.
    for (int i = 0; i < 400 && refused < 3; ++i) {
      auto read = read_source_file(held, "record", 8 << 20);
      if (!read) {
        EXPECT_TRUE(read.error() == "SOURCE_READ_CHANGED" || read.error() == "SOURCE_READ_CUSTODY" ||
                    read.error() == "JOURNAL_FILE_CUSTODY")
            << read.error();
        ++refused;
        continue;
      }
      ASSERT_TRUE(*read);
      // Never a torn or grown read: exactly the one version, and the size its stamp shows.
      EXPECT_EQ((*read)->bytes.size(), (*read)->stamp.bytes);
      const bool whole = (*read)->bytes == base || (*read)->bytes == base + "y";
      EXPECT_TRUE(whole) << "a read of " << (*read)->bytes.size() << " bytes was not one whole version";
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    EXPECT_GT(refused, 0);
    // The kill may have come between the append and the truncate, so the record is written anew
    // for the next case.
    write_file(dir_ / "record", base);
  }
}

TEST_F(SourceFolder, ListingShowsTheLockFileSortedAndStopsAt4096Names) {
  write_file(dir_ / ".outgoing.lock", "");
  write_file(dir_ / "b", "");
  write_file(dir_ / "a", "");
  SourceLock held = lock();
  auto listed = list_source_directory(held);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{".outgoing.lock", "a", "b"}));
  // With the three files already there, 4094 more make 4097 names, one above the limit.
  for (int i = 0; i < 4094; ++i) write_file(dir_ / ("n" + std::to_string(10000 + i)), "");
  auto over = list_source_directory(held);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "SOURCE_ENTRY_LIMIT");
}

TEST_F(SourceFolder, AnAbsenceLockHoldsAFolderWithoutStoreAndLockFile) {
  {
    auto held = lock_transmit_draft_source(*root_);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(check_names_absent(*held));
    // The drafts store cannot take its folder lock meanwhile.
    auto second = lock_transmit_draft_source(*root_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "SOURCE_BUSY");
    // Creating the lock file breaks the absence that the held lock vouches for, so a check that
    // passed above now fails.
    write_file(dir_ / ".transmit.lock", "");
    auto changed = check_names_absent(*held);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "SOURCE_ABSENCE_CHANGED");
  }
  // The lock file goes first, so that the drafts file alone causes the next refusal.
  fs::remove(dir_ / ".transmit.lock");
  write_file(dir_ / "transmit-drafts-v1.json", "{}");
  auto refused = lock_transmit_draft_source(*root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SOURCE_ABSENCE_CHANGED");
  // The refusal released the folder lock.
  fs::remove(dir_ / "transmit-drafts-v1.json");
  EXPECT_TRUE(lock_transmit_draft_source(*root_));
}

}  // namespace
}  // namespace tolva::migration::testing
