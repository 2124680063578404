/*
 * Exercises the folder operations that the mail transfer rests on: probing and listing files,
 * creating and opening folders, and publishing a staged file under its final name. Publication
 * checks the stage against the stamp and digest taken when it was written, links it to the target
 * name, removes the stage name and proves the target once more. Its guard is called between those
 * steps, and the tests use it to change files or to stop halfway. The fixture holds one private
 * folder, and listing, writing and publishing need its journal lock to be taken first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/base/digest.hpp"
#include "src/mail_transfer/mail_transfer_directories.hpp"
#include "src/outgoing/record_writer.hpp"
#include "tests/mail_transfer/free_channel.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

const std::string kStage = std::string(32, 'a') + ".json";
const std::string kTarget = std::string(32, 'b') + ".json";
// These are 13 bytes. Tests below overwrite index 2, the r of record, with X to get other content
// of the same size.
const std::string kContent = "{\"record\":1}\n";

class TransferFolder : public ::testing::Test {
 protected:
  // The folder has to exist with private permissions before PrivateRoot::open, which refuses a
  // folder that others may read.
  TransferFolder() {
    make_private_dir(dir_);
    auto root = PrivateRoot::open(dir_.string());
    EXPECT_TRUE(root) << root.error();
    root_ = std::make_unique<PrivateRoot>(std::move(*root));
  }

  // Two layers are checked: the outer result tells whether the probe worked, the inner optional
  // whether the file exists. Here both must hold, and an empty stamp is answered after a reported
  // failure.
  SourceStamp stamp(const std::string& name) {
    auto s = read_transfer_file(*root_, name);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : SourceStamp{};
  }

  // Writes the stage with the record writer, as the import does, and answers its stamp.
  SourceStamp write_stage(const outgoing::JournalLock& lock) {
    auto ok = outgoing::write_private_record(lock, kStage, std::nullopt, kContent, outgoing::CustodyGuard::none());
    EXPECT_TRUE(ok) << ok.error();
    return stamp(kStage);
  }

  // Declared first because the initializer of dir_ uses it. Members are destroyed in reverse
  // order, so root_ goes before the temporary folder does.
  tolva::testing::TempDir temp_;
  fs::path dir_ = temp_ / "transfer";
  std::unique_ptr<PrivateRoot> root_;
};

TEST_F(TransferFolder, NamesOutsideTheRuleAreRefusedBeforeAnyOpen) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The last name is built with an explicit length of 3, as a plain literal would end at the zero
  // byte and become just "a".
  const Case cases[] = {{"", "TRANSFER_NAME"},     {".", "TRANSFER_NAME"},
                        {"..", "TRANSFER_NAME"},   {"a/b", "TRANSFER_NAME"},
                        {std::string("a\0b", 3), "INVALID_JOURNAL_NAME"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + ":" + c.name);
    auto opened = open_transfer_file(root_->fd(), c.name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want);
    // Creating a folder must apply the same name rule as opening a file, with the same code for
    // each name.
    auto created = create_transfer_directory(*root_, c.name);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.want);
  }
}

TEST_F(TransferFolder, FilesAreProbedWithoutFollowingLinksAndStampedOnlyWhenPrivate) {
  write_file(dir_ / "private", "x", 0600);
  write_file(dir_ / "open", "x", 0644);
  // The link leads to a file that would pass on its own, so the refusal below is for the link and
  // not for its target.
  fs::create_symlink(dir_ / "private", dir_ / "link");
  auto missing = read_transfer_file(*root_, "missing");
  ASSERT_TRUE(missing);
  // A missing file is a successful probe with an empty optional, not an error, so callers can tell
  // absence from bad custody.
  EXPECT_FALSE(*missing);
  auto link = read_transfer_file(*root_, "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "TRANSFER_FILE_CUSTODY");
  auto open = read_transfer_file(*root_, "open");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "JOURNAL_FILE_CUSTODY");
  auto ok = read_transfer_file(*root_, "private");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->bytes, 1u);
  EXPECT_EQ((*ok)->links, 1u);
}

TEST_F(TransferFolder, ListingIsSortedHoldsDotFilesAndStopsAt4096Names) {
  auto lock = outgoing::lock_journal(*root_);
  ASSERT_TRUE(lock) << lock.error();
  // The lock file is already there, so 4095 more names make exactly 4096, the most a listing
  // answers. The numbers n10000 to n14094 have equal width, and the dot of the lock file sorts
  // before n.
  for (int i = 0; i < 4095; ++i) write_file(dir_ / ("n" + std::to_string(10000 + i)), "");
  auto listed = list_transfer_directory(*lock);  // 4095 files and the lock file
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4096u);
  EXPECT_EQ(listed->front(), ".outgoing.lock");
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
  write_file(dir_ / "one-more", "");
  // With 4097 names the whole listing is refused and not cut short, so a caller cannot take a
  // partial list for a full one.
  auto over = list_transfer_directory(*lock);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "TRANSFER_ENTRY_LIMIT");
}

TEST_F(TransferFolder, CreatedFoldersAreNewPrivateRootsAndOpenedFoldersAreTheProbedOnes) {
  auto made = create_transfer_directory(*root_, "spool");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(tolva::testing::mode_of(dir_ / "spool"), 0700u);
  // Creation is exclusive: a folder that is already there is an error even if it is private and
  // was made by the call above.
  auto again = create_transfer_directory(*root_, "spool");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "TRANSFER_EXCLUSIVE_DIRECTORY");

  auto opened = open_transfer_directory(*root_, "spool");
  ASSERT_TRUE(opened && *opened);
  // Equal keys show that opening by name reached the very folder that was created.
  EXPECT_EQ((*opened)->key(), made->key());
  auto absent = open_transfer_directory(*root_, "none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  fs::create_symlink(dir_ / "spool", dir_ / "alias");
  auto link = open_transfer_directory(*root_, "alias");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "TRANSFER_DIRECTORY_CUSTODY");
  make_private_dir(dir_ / "loose");
  // Group read on an otherwise private folder is enough for the refusal.
  fs::permissions(dir_ / "loose", fs::perms::group_read, fs::perm_options::add);
  auto loose = open_transfer_directory(*root_, "loose");
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error(), "PRIVATE_ROOT_CUSTODY");
}

TEST_F(TransferFolder, PublicationLeavesOnlyTheTargetAndRepeatsWithoutChange) {
  auto lock = outgoing::lock_journal(*root_);
  ASSERT_TRUE(lock) << lock.error();
  const SourceStamp written = write_stage(*lock);
  const std::string digest = base::sha256_hex(kContent);
  auto published = publish_transfer_stage(*lock, kStage, kTarget, written, digest, {});
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{".outgoing.lock", kTarget}));
  // The target is the staged file itself under another name, not a copy, so it keeps the identity
  // stamped at writing; a link count of 1 shows that the stage name is gone.
  EXPECT_TRUE(same_pending_identity(*published, written));
  EXPECT_EQ(published->links, 1u);
  EXPECT_EQ(read_file(dir_ / kTarget), kContent);
  // The stage no longer exists, so this call finds the target already in place. It answers the
  // same stamp, which lets an interrupted import simply publish again.
  auto repeated = publish_transfer_stage(*lock, kStage, kTarget, written, digest, {});
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, *published);
}

TEST_F(TransferFolder, PublicationResumesFromEveryStateACrashLeaves) {
  auto lock = outgoing::lock_journal(*root_);
  ASSERT_TRUE(lock) << lock.error();
  const SourceStamp written = write_stage(*lock);
  const std::string digest = base::sha256_hex(kContent);
  // A crash between the link and the unlink: both names lead to the file.
  ASSERT_EQ(::link((dir_ / kStage).c_str(), (dir_ / kTarget).c_str()), 0);
  // With both names leading to the written file, the call has just the unlink left to do. It must
  // accept the existing target because it is the same file.
  auto healed = publish_transfer_stage(*lock, kStage, kTarget, written, digest, {});
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_FALSE(fs::exists(dir_ / kStage));
  // Neither name: nothing was ever staged.
  fs::remove(dir_ / kTarget);
  // Without stage and target there is nothing to finish, and the call must say so and not report a
  // completed publication.
  auto missing = publish_transfer_stage(*lock, kStage, kTarget, written, digest, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "TRANSFER_STAGE_MISSING");
}

TEST_F(TransferFolder, APublicationStopsWhenTheStagedFileIsNotTheWrittenOne) {
  auto lock = outgoing::lock_journal(*root_);
  ASSERT_TRUE(lock) << lock.error();
  const std::string digest = base::sha256_hex(kContent);
  struct Case {
    const char* name;
    std::function<void(const SourceStamp&)> spoil;
    std::string stage, target, want;
  };
  const Case cases[] = {
      {"names differing only in case", {}, kStage, std::string(32, 'B') + ".json", "TRANSFER_NAME"},
      {"equal names", {}, kStage, kStage, "TRANSFER_STAGE_TARGET"},
      {"the same size and time, other bytes",
       [&](const SourceStamp& s) {
         // Same length and, after utimensat, the same modification time, so the stamp still fits
         // and it takes the digest to notice the change.
         std::string other = kContent;
         other[2] = 'X';
         write_file(dir_ / kStage, other);
         timespec times[2] = {{s.modified, s.modified_ns}, {s.modified, s.modified_ns}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / kStage).c_str(), times, 0), 0);
       },
       kStage, kTarget, "TRANSFER_PENDING_BYTES"},
      {"a moved modification time",
       [&](const SourceStamp& s) {
         // Here the content stays right and the time moves by five seconds, so the file is refused
         // for its stamp although its digest would match.
         timespec times[2] = {{s.modified + 5, 0}, {s.modified + 5, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / kStage).c_str(), times, 0), 0);
       },
       kStage, kTarget, "TRANSFER_PENDING_CUSTODY"},
      {"an unrelated file under the target name",
       [&](const SourceStamp&) { write_file(dir_ / kTarget, kContent); }, kStage, kTarget,
       "TRANSFER_PENDING_CUSTODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / kStage);
    fs::remove(dir_ / kTarget);
    const SourceStamp written = write_stage(*lock);
    // The two cases about names have no spoil function, and calling an empty std::function would
    // throw.
    if (c.spoil) c.spoil(written);
    const std::string target_before = fs::exists(dir_ / kTarget) ? read_file(dir_ / kTarget) : "";
    auto published = publish_transfer_stage(*lock, c.stage, c.target, written, digest, {});
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.want);
    // Just the case with an unrelated target gets here. That file has the very bytes to be
    // published, yet it must be neither taken as the result nor overwritten.
    if (!target_before.empty()) {
      EXPECT_EQ(read_file(dir_ / kTarget), target_before);
    }
  }
}

// The staged file is read once, before the link; whatever changes it after that read is still refused
// before the publication answers.
TEST_F(TransferFolder, AStagedFileChangedAfterItWasReadIsRefused) {
  auto lock = outgoing::lock_journal(*root_);
  ASSERT_TRUE(lock) << lock.error();
  const std::string digest = base::sha256_hex(kContent);
  // Changes content while size, file and modification time stay as stamped, so a check has to look
  // at more than those to find it.
  const auto other_bytes_same_time = [&](const fs::path& path, const SourceStamp& s) {
    std::string other = kContent;
    other[2] = 'X';
    // Opened without truncation and written in place, so the file remains the same one under both
    // names and does not pass through another size.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    ::close(fd);
    // The modification time can be set back this way, but the status-change time cannot.
    timespec times[2] = {{s.modified, s.modified_ns}, {s.modified, s.modified_ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    int at_guard;  // 1: after the stage was read, before the link; 2: after the link; 3: after the unlink
    std::function<void(const SourceStamp&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {"the stage swapped for a copy", 1,
       [&](const SourceStamp&) {
         // A copy renamed over the stage has the right bytes but is another file, so the digest
         // alone would accept it.
         write_file(dir_ / "copy", kContent);
         fs::rename(dir_ / "copy", dir_ / kStage);
       },
       "TRANSFER_STAGE_CHANGED"},
      {"a byte appended to the stage", 1,
       [&](const SourceStamp&) { write_file(dir_ / kStage, kContent + " "); }, "TRANSFER_STAGE_CHANGED"},
      {"other bytes of the same size and time, before the link", 1,
       [&](const SourceStamp& s) { other_bytes_same_time(dir_ / kStage, s); }, "TRANSFER_STAGE_CHANGED"},
      {"other bytes of the same size and time, after the link", 2,
       [&](const SourceStamp& s) { other_bytes_same_time(dir_ / kTarget, s); }, "TRANSFER_PUBLICATION_CHANGED"},
      {"other bytes of the same size and time, after the unlink", 3,
       [&](const SourceStamp& s) { other_bytes_same_time(dir_ / kTarget, s); }, "TRANSFER_PUBLICATION_CHANGED"},
      {"the target swapped for a copy after the unlink", 3,
       [&](const SourceStamp&) {
         write_file(dir_ / "copy", kContent);
         fs::rename(dir_ / "copy", dir_ / kTarget);
       },
       "TRANSFER_PUBLICATION_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may leave the stage, the target or both behind; removing a name that does not
    // exist is no error.
    for (const auto& name : {kStage, kTarget, std::string("copy")}) fs::remove(dir_ / name);
    const SourceStamp written = write_stage(*lock);
    int calls = 0;
    auto published = publish_transfer_stage(*lock, kStage, kTarget, written, digest, [&]() -> Status {
      // Counts the guard's calls, so the change lands at one step: with at_guard 2 the first call
      // passes, the second spoils the target after the link, and the third does nothing.
      if (++calls == c.at_guard) c.spoil(written);
      // The guard reports success even after spoiling the file, so the refusal must come from the
      // publication's own checks.
      return {};
    });
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.want);
  }
}

// A run that finds the stage name already gone links and unlinks nothing, so it reads the target's content
// once and proves the target at the end by its status. A target rewritten in place in between, with its
// size kept and its modification time set back, still shows a new status-change time: refused.
TEST_F(TransferFolder, ATargetRewrittenInPlaceBeforeTheFinalProofIsRefused) {
  auto lock = outgoing::lock_journal(*root_);
  ASSERT_TRUE(lock) << lock.error();
  const SourceStamp written = write_stage(*lock);
  const std::string digest = base::sha256_hex(kContent);
  // Publishes once to the end, so that the call under test finds the stage gone and takes the path
  // without link or unlink.
  ASSERT_TRUE(publish_transfer_stage(*lock, kStage, kTarget, written, digest, {}));
  ASSERT_FALSE(fs::exists(dir_ / kStage));

  const fs::path target = dir_ / kTarget;
  bool rewritten = false;
  const auto rewrite_in_place = [&] {
    // Stamped before the first rewrite and kept outside the loop, so repeated tries compare with
    // the untouched target.
    const SourceStamp before = stamp(kTarget);
    // The status-change time moves at the clock's coarse tick: rewrite until it shows.
    rewritten = tolva::testing::eventually([&] {
      std::string other = kContent;
      other[2] = 'X';
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      // A failed open, write or time change answers false, and eventually tries again.
      if (fd < 0) return false;
      const bool whole = ::pwrite(fd, other.data(), other.size(), 0) == static_cast<ssize_t>(other.size());
      ::close(fd);
      const timespec times[2] = {{before.modified, before.modified_ns}, {before.modified, before.modified_ns}};
      if (!whole || ::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) return false;
      const SourceStamp after = stamp(kTarget);
      // Both halves are needed: size and modification time must look unchanged, and the generation
      // must differ, since that is all the final proof has left to go by.
      return same_pending_identity(after, before) && after.generation() != before.generation();
    });
  };
  // The last argument runs after the content was read and before the final proof, so the digest
  // has already matched the old bytes.
  auto proved = publish_transfer_stage(*lock, kStage, kTarget, written, digest, {}, rewrite_in_place);
  // Checked first: if the rewrite never showed a new generation, the refusal expected below would
  // prove nothing.
  ASSERT_TRUE(rewritten);
  ASSERT_FALSE(proved) << "a target with other bytes was accepted";
  EXPECT_EQ(proved.error(), "TRANSFER_PUBLICATION_CHANGED");
}

TEST_F(TransferFolder, AGuardFailingAfterTheLinkLeavesBothNamesAndTheNextCallCompletes) {
  auto lock = outgoing::lock_journal(*root_);
  ASSERT_TRUE(lock) << lock.error();
  const SourceStamp written = write_stage(*lock);
  const std::string digest = base::sha256_hex(kContent);
  int calls = 0;
  auto refused = publish_transfer_stage(*lock, kStage, kTarget, written, digest, [&]() -> Status {
    // The second call comes after the link and before the unlink, so stopping here leaves the
    // state of an interrupted run without ending the process.
    if (++calls == 2) return std::unexpected(std::string("TRANSFER_CHECKPOINT"));
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TRANSFER_CHECKPOINT");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{".outgoing.lock", kStage, kTarget}));
  // The next call needs no cleanup beforehand: it recognises the linked target as the written file
  // and removes the stage name.
  auto done = publish_transfer_stage(*lock, kStage, kTarget, written, digest, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{".outgoing.lock", kTarget}));
}

}  // namespace
}  // namespace tolva::migration::testing
