/*
 * Stages the mail of a free channel into a spool and checks the result, the refusals and what an
 * interrupted run leaves behind. Staging reads the sources in a first pass, creates the spool
 * folder, reads them again while it writes the items, and puts the manifest in last, so a manifest
 * stands for a whole spool. at_spool_creation lets a test step in between the two passes through
 * the file-system hook, which has to be set before staging and cleared after it. The last tests
 * stop staging at successive file-system changes and then run it again.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "src/base/digest.hpp"
#include "src/base/fs_seam.hpp"
#include "src/mail_transfer/spool_format.hpp"
#include "src/mail_transfer/spool_staging.hpp"
#include "src/outgoing/journal.hpp"
#include "src/transmit/drafts_store.hpp"
#include "tests/mail_transfer/free_channel.hpp"
#include "tests/mail_transfer/spool_check.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/lone_fork.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

class Staging : public FreeChannel {
 protected:
  // The job is passed in, so a test can hand over an altered copy while the root, owner and spool
  // path stay the fixture's own.
  Result<StagedSpool> stage(const TransferJob& job) {
    return stage_passive_mail_spool(free_root().string(), source_, job, spool().string(), authority(),
                                    convert_outgoing_record);
  }

  TransferJob resolved() {
    auto j = job();
    EXPECT_TRUE(j) << j.error();
    return j ? *j : TransferJob{};
  }

  // Every file of the free root, by path, with its bytes.
  std::map<std::string, std::string> free_files() const {
    std::map<std::string, std::string> files;
    // Recursive, since the sources lie in several folders. Folders themselves are skipped, so a
    // new empty folder would not show in a comparison.
    for (const auto& entry : fs::recursive_directory_iterator(free_root())) {
      if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
  }

  Manifest manifest_on_disk() const {
    auto m = read_spool_manifest(read_file(spool() / std::string(kManifestName)));
    EXPECT_TRUE(m) << m.error();
    return m ? *m : Manifest{};
  }
};

// Runs `hook` once, at the first folder creation of the process: the spool folder, made after the first
// pass while every source lock is held.
void at_spool_creation(std::function<void()> hook) {
  // Kept behind a shared pointer because the hook is a function object that may be copied: the
  // copies then share one flag, and the hook still runs once.
  auto done = std::make_shared<bool>(false);
  base::set_fs_call_hook([hook = std::move(hook), done](base::FsCall call, std::uint64_t) {
    if (call == base::FsCall::mkdir && !*done) {
      *done = true;
      // The flag is already set at this point, so a folder that the hook itself creates through
      // the same seam does not run it again.
      hook();
    }
    // Zero lets the intercepted call go ahead, so staging carries on after the hook and meets what
    // it changed.
    return 0;
  });
}

TEST_F(Staging, PopulatedFreeChannelBecomesASpoolWhoseManifestVerifies) {
  populate(2, 2);
  const auto before = free_files();
  const TransferJob j = resolved();
  auto staged = stage(j);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->items, 9u);  // two House rows, two native drafts, one record in each delivery state
  expect_complete_spool(spool(), staged->manifest_sha256, j);
  EXPECT_EQ(python_spool_check(spool()), "OK");

  const Manifest m = manifest_on_disk();
  EXPECT_EQ(m.source_cut_sha256, staged->source_cut_sha256);
  EXPECT_EQ(m.payload_bytes, staged->payload_bytes);
  EXPECT_EQ(m.source_bytes, staged->source_bytes);
  std::vector<std::string> variants;
  std::vector<std::string> states;
  // Both lists are filled in manifest order, so equal positions belong together: the fifth item is
  // an OUTGOING_AUTHORED record in state PREPARED.
  for (const auto& item : m.items) {
    variants.push_back(item.variant);
    states.push_back(item.source_state);
  }
  EXPECT_EQ(variants, (std::vector<std::string>{"HOUSE_REPLY", "HOUSE_REPLY", "NATIVE_GMAIL_REPLY",
                                                "NATIVE_GMAIL_REPLY", "OUTGOING_AUTHORED", "OUTGOING_AUTHORED",
                                                "OUTGOING_AUTHORED", "OUTGOING_AUTHORED", "OUTGOING_AUTHORED"}));
  EXPECT_EQ(states, (std::vector<std::string>{"UNSENT", "UNSENT", "UNSENT", "UNSENT", "PREPARED", "SENDING", "SENT",
                                              "UNKNOWN", "ABANDONED"}));
  // The proofs name every file read, in reading order.
  std::vector<std::string> outgoing_files;
  for (const auto& file : m.proofs[2].files) outgoing_files.push_back(file.name);
  EXPECT_EQ(outgoing_files.front(), ".outgoing-owner-v1");
  EXPECT_EQ(outgoing_files.size(), 7u);
  EXPECT_EQ(m.proofs[1].files.size(), 2u);
  // Staging only reads its sources.
  EXPECT_EQ(free_files(), before);
}

TEST_F(Staging, FreeRootWithoutMailStagesThreeAbsentProofs) {
  const TransferJob j = resolved();
  auto staged = stage(j);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->items, 0u);
  EXPECT_EQ(staged->source_bytes, 0u);
  EXPECT_EQ(staged->payload_bytes, 0u);
  const Manifest m = manifest_on_disk();
  // A source that is not there still gets its proof, with no file names, so its absence is
  // recorded and not just left out.
  for (const auto& proof : m.proofs) {
    EXPECT_EQ(proof.status, "ABSENT");
    EXPECT_TRUE(proof.files.empty());
  }
  expect_complete_spool(spool(), staged->manifest_sha256, j);
}

TEST_F(Staging, StateFolderWithoutStoreOrLockIsHeldAndProvedAbsent) {
  make_private_dir(state());
  const TransferJob j = resolved();
  auto staged = stage(j);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(manifest_on_disk().proofs[0].status, "ABSENT");
  EXPECT_TRUE(names_in(state()).empty());  // the absence lock creates nothing
}

TEST_F(Staging, AStoreAppearingInTheHeldStateFolderStopsBeforeTheManifest) {
  make_private_dir(state());
  const TransferJob j = resolved();
  // The first pass has already found the folder without a store. The lock file appearing now makes
  // that finding untrue, so staging must stop even though the file is empty.
  at_spool_creation([&] { write_file(state() / ".transmit.lock", ""); });
  auto staged = stage(j);
  // Cleared before the assertions, which may return early: the hook refers to this fixture and
  // would otherwise stay set for the tests that follow.
  base::set_fs_call_hook({});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED");
  EXPECT_FALSE(fs::exists(spool() / std::string(kManifestName)));
}

TEST_F(Staging, AGmailFolderAppearingDuringStagingStopsBeforeTheManifest) {
  const TransferJob j = resolved();
  at_spool_creation([&] { make_private_dir(free_root() / "gmail"); });
  auto staged = stage(j);
  base::set_fs_call_hook({});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED");
  EXPECT_FALSE(fs::exists(spool() / std::string(kManifestName)));
}

TEST_F(Staging, ADraftChangedBetweenThePassesWritesNoManifest) {
  populate(2, 2);
  const TransferJob j = resolved();
  // A writer that ignores the locks rewrites the SENT record in place: its text is no longer the one the
  // first pass read.
  const fs::path record = outgoing() / (std::string(32, '3') + ".json");
  at_spool_creation([&] {
    std::string bytes = read_file(record);
    // Six letters replace six, so the record keeps its size and it takes more than a size
    // comparison to notice the change.
    bytes.replace(bytes.find("Thanks"), 6, "THANKS");
    write_file(record, bytes);
  });
  auto staged = stage(j);
  base::set_fs_call_hook({});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "MAIL_TRANSFER_SOURCE_CHANGED");
  EXPECT_FALSE(fs::exists(spool() / std::string(kManifestName)));
  // The items before it were written: two House rows, two native drafts, two records, and the lock.
  EXPECT_EQ(names_in(spool()).size(), 7u);
}

TEST_F(Staging, AnOwnerChangeDuringTheSecondPassStopsTheWrites) {
  populate(1, 1);
  const TransferJob j = resolved();
  // The owner breaks after the first pass, so the folder and its lock file exist by the time
  // staging stops, but no item has been written.
  at_spool_creation([&] { source_.broken = true; });
  auto staged = stage(j);
  base::set_fs_call_hook({});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "TWIN_SOURCE_OWNER_CHANGED");
  EXPECT_EQ(names_in(spool()), (std::set<std::string>{".outgoing.lock"}));
}

TEST_F(Staging, StagingRefusesAJobOfAnotherRootOrOwner) {
  populate(1, 1);
  TransferJob j = resolved();
  TransferJob other_root = j;
  other_root.source_root = j.source_root + "/";  // the same components: accepted
  auto same = stage_passive_mail_spool(free_root().string() + "//", source_, other_root, spool().string(),
                                       authority(), convert_outgoing_record);
  EXPECT_TRUE(same) << same.error();
  // Removed so that the last assertion of this test shows that neither refused run made a spool
  // folder.
  fs::remove_all(spool());

  TransferJob moved = j;
  moved.source_root = (temp_ / "x" / "home.brask.tolva.free").string();
  auto refused = stage(moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MAIL_TRANSFER_SOURCE_JOB_BINDING");

  TransferJob rebound = j;
  // The root agrees again in this copy, so the altered source binding alone must bring the
  // refusal.
  rebound.source_binding["schema"] = "OTHER";
  refused = stage(rebound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MAIL_TRANSFER_SOURCE_JOB_BINDING");
  EXPECT_FALSE(fs::exists(spool()));
}

// The source locks are the ones the drafts store and the outgoing journal take: while staging holds
// them, another process that saves a draft or an outgoing record is told it is busy, and nothing of what
// it wanted to write, nor of what staging reads, is lost.
TEST_F(Staging, WritersInAnotherProcessAreBusyWhileStagingHoldsTheSourceLocks) {
  populate(1, 1);
  const TransferJob j = resolved();
  const auto before = free_files();
  std::vector<std::string> answers;
  // Runs the attempt in a child process and brings its answer back through a pipe, so the locks
  // are contended between processes. The parent waits for the child before it returns, so answers
  // follow the order of the calls.
  const auto contend = [&](std::function<std::string()> attempt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::tolva::testing::fork_single_threaded();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child inherits the parent's hook; it is cleared so that the attempt's own file-system
      // calls run without it.
      base::set_fs_call_hook({});
      // The child leaves through _exit once the answer is written. A normal return would run the
      // rest of the test a second time and destroy the fixture that the parent still uses.
      const std::string answer = attempt();
      (void)!::write(fds[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now. With that end open, the read below would never
    // see the end of the pipe and would block.
    std::string answer;
    char buffer[256];
    // One read may bring just part of the answer, so the pieces are joined until read answers 0 at
    // the end of the pipe or an error.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    answers.push_back(answer);
  };
  const auto save_house = [&] {
    transmit::DraftsStoreConfig config{state().string(), source_.house_owner_sha256()};
    // The digest is taken from the store file at the moment of the attempt, so it matches what is
    // on disk in both rounds.
    auto ok = transmit::save_drafts(config, Json{{"generation", std::string(64, '9')}, {"drafts", Json::array()}},
                                    base::sha256_hex(read_file(state() / "transmit-drafts-v1.json")),
                                    [] { return Status{}; });
    return ok ? std::string("saved") : ok.error();
  };
  const auto save_native = [&] {
    transmit::DraftsStoreConfig config{native().string(), kNativeOwner};
    auto ok = transmit::save_drafts(config, Json{{"generation", std::string(64, '9')}, {"drafts", Json::array()}},
                                    base::sha256_hex(read_file(native() / "transmit-drafts-v1.json")),
                                    [] { return Status{}; });
    return ok ? std::string("saved") : ok.error();
  };
  // Stops once the journal lock is taken and writes no record, so success reads "locked" here
  // where the other two answer "saved".
  const auto save_record = [&] {
    auto root = outgoing::PrivateRoot::open(outgoing().string());
    if (!root) return root.error();
    auto lock = outgoing::lock_journal(*root);
    return lock ? std::string("locked") : lock.error();
  };
  // Staging cannot go on until the hook returns, so the source locks stay held through all three
  // attempts.
  at_spool_creation([&] {
    contend(save_house);
    contend(save_native);
    contend(save_record);
  });
  auto staged = stage(j);
  base::set_fs_call_hook({});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(answers, (std::vector<std::string>{"TRANSMIT_STORAGE_BUSY", "TRANSMIT_STORAGE_BUSY", "JOURNAL_BUSY"}));
  EXPECT_EQ(free_files(), before);
  expect_complete_spool(spool(), staged->manifest_sha256, j);
  // Once staging let go, the same writes go through.
  answers.clear();
  // This round runs after staging has returned, and the saves may now change the sources, which is
  // why free_files is compared before it.
  contend(save_house);
  contend(save_native);
  contend(save_record);
  EXPECT_EQ(answers, (std::vector<std::string>{"saved", "saved", "locked"}));
}

TEST_F(Staging, AnUnfinishedSpoolOfThisJobIsClearedAndStagedAgain) {
  populate(1, 1);
  const TransferJob j = resolved();
  // What a run stopped after its first item file leaves: the lock file, one item, a writer's temporary.
  at_spool_creation([] {});
  {
    auto first = stage(j);
    ASSERT_TRUE(first) << first.error();
  }
  base::set_fs_call_hook({});
  // Read before the manifest is removed, since it is what names the last item's file.
  const Manifest m = manifest_on_disk();
  fs::remove(spool() / std::string(kManifestName));
  fs::remove(spool() / m.items.back().filename);
  // A name with the .tmp- prefix counts as a writer's leftover, so it may be cleared; the cases of
  // AnythingElseAtTheSpoolPathIsLeftAlone show that a stranger's name may not.
  write_file(spool() / (".tmp-" + std::string(32, 'a')), "partial");

  auto again = stage(j);
  ASSERT_TRUE(again) << again.error();
  expect_complete_spool(spool(), again->manifest_sha256, j);
}

TEST_F(Staging, ACompleteButUnrecordedSpoolOfThisJobIsStagedAgain) {
  populate(1, 1);
  const TransferJob j = resolved();
  auto first = stage(j);
  ASSERT_TRUE(first) << first.error();
  auto again = stage(j);
  ASSERT_TRUE(again) << again.error();
  // The sources did not change between the runs, so both must answer the same cut. The manifest
  // digests are not compared.
  EXPECT_EQ(again->source_cut_sha256, first->source_cut_sha256);
  expect_complete_spool(spool(), again->manifest_sha256, j);
}

TEST_F(Staging, AnythingElseAtTheSpoolPathIsLeftAlone) {
  populate(1, 1);
  const TransferJob j = resolved();
  // Differs from j in its id alone; root and bindings stay the same, so a spool staged for it is
  // complete and yet not this job's.
  TransferJob other_job = j;
  other_job.job_id = std::string(64, '8');
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a file", [&] { write_file(spool(), "x"); }},
      {"a dangling link", [&] { fs::create_symlink(temp_ / "nowhere", spool()); }},
      {"a link to a folder", [&] {
         // The folder behind the link is empty and private, but what stands at the spool path is a
         // link, and it must not be followed.
         make_private_dir(temp_ / "elsewhere");
         fs::create_symlink(temp_ / "elsewhere", spool());
       }},
      {"a folder with a stranger file", [&] {
         make_private_dir(spool());
         write_file(spool() / "notes.txt", "mine");
       }},
      {"a folder with items but no lock file", [&] {
         make_private_dir(spool());
         write_file(spool() / (std::string(32, 'a') + ".json"), "{}\n");
       }},
      {"a folder with an item that is no passive item", [&] {
         make_private_dir(spool());
         // Having the lock file is not enough for a folder to be cleared: an empty JSON object is
         // no passive item, so the content must be kept.
         write_file(spool() / ".outgoing.lock", "");
         write_file(spool() / (std::string(32, 'a') + ".json"), "{}\n");
       }},
      {"a complete spool of another job", [&] {
         auto staged = stage_passive_mail_spool(free_root().string(), source_, other_job, spool().string(),
                                                authority(), convert_outgoing_record);
         ASSERT_TRUE(staged) << staged.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::set<std::string> names;
    // symlink_status looks at the link itself, so names are listed for a real folder and stay
    // empty for a file or a link, whether it dangles or leads to a folder.
    if (fs::is_directory(fs::symlink_status(spool()))) names = names_in(spool());
    auto staged = stage(j);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "MAIL_TRANSFER_SPOOL_EXISTS");
    if (fs::is_directory(fs::symlink_status(spool()))) {
      EXPECT_EQ(names_in(spool()), names);
    }
    // Clears the path for the next case. For a link this removes the link and leaves the folder it
    // leads to.
    fs::remove_all(spool());
  }
}

// SIGKILL at every file-system change of one staging run: what is left is never a spool that could pass
// as complete (a manifest exists only over a whole spool), and the next run stages a complete spool.
TEST_F(Staging, StagingStoppedAtAnyPointLeavesNoFalseSpoolAndTheNextRunStartsClean) {
  populate(1, 1);
  const TransferJob j = resolved();
  // The first function is the run that gets stopped, and the second judges what is left after each
  // stop and then stages again in full.
  const auto tried = tolva::testing::run_crash_points(
      [&](const tolva::testing::Acknowledge& ack) {
        auto staged = stage(j);
        if (!staged) return false;
        ack(staged->manifest_sha256);
        return true;
      },
      [&](const tolva::testing::CrashPoint& point) {
        SCOPED_TRACE(point.call);
        const bool has_manifest = fs::exists(spool() / std::string(kManifestName));
        if (has_manifest) {
          // Only the manifest's own rename completes a spool, and then all of it is there.
          const std::string digest = base::sha256_hex(read_file(spool() / std::string(kManifestName)));
          expect_complete_spool(spool(), digest, j);
        }
        auto again = stage(j);
        ASSERT_TRUE(again) << again.error();
        expect_complete_spool(spool(), again->manifest_sha256, j);
        // Puts the path back to empty, so the next stopped run again starts from creating the
        // folder.
        fs::remove_all(spool());
      });
  // Guards against an empty proof: if staging no longer passed through the hooked calls, hardly
  // any point would be tried and the checks above would say nothing.
  EXPECT_GT(tried, 20u);
}

// A second run stopped while it clears the leftover of the first still leaves nothing that passes as
// complete, and a third run finishes.
TEST_F(Staging, ClearingALeftoverSpoolIsItselfSafeToStop) {
  populate(1, 1);
  const TransferJob j = resolved();
  auto make_leftover = [&] {
    auto staged = stage(j);
    ASSERT_TRUE(staged) << staged.error();
  };
  make_leftover();
  // Unlike the test before, the check does not remove the spool at its end. The complete spool
  // made by its last staging is the leftover that the next stopped run has to clear.
  const auto tried = tolva::testing::run_crash_points(
      [&](const tolva::testing::Acknowledge&) { return stage(j).has_value(); },
      [&](const tolva::testing::CrashPoint& point) {
        SCOPED_TRACE(point.call);
        if (fs::exists(spool() / std::string(kManifestName))) {
          expect_complete_spool(spool(), base::sha256_hex(read_file(spool() / std::string(kManifestName))), j);
        }
        auto again = stage(j);
        ASSERT_TRUE(again) << again.error();
        expect_complete_spool(spool(), again->manifest_sha256, j);
      });
  EXPECT_GT(tried, 5u);
}

}  // namespace
}  // namespace tolva::migration::testing
