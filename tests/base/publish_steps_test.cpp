// The one publication sequence, step by step: each of its disk-changing calls failed through the seam in
// turn, for each way of placing the target, with the store's check answering yes or no. Whatever fails,
// the target holds its old bytes or the new ones, whole, and the temporary is gone or left on purpose.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/atomic_publish.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/fs_seam.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"
#include "src/base/temp_names.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::TempDir;

constexpr const char* kTarget = "record";
constexpr const char* kTemporary = ".record-tmp";
constexpr const char* kOld = "old bytes";
constexpr const char* kNew = "new bytes, written in two parts";

// What the folder holds after a publication ended.
enum class Left {
  before,                  // the target as it was (old bytes, or absent), nothing else
  before_and_temporary,    // the same, and the temporary, left for the store's sweep
  placed,                  // the target with the new bytes, nothing else
  placed_and_second_link,  // the new target, and the temporary name still a second link to it
};

// One seam call of a publication, and what it answers and leaves when that call fails.
struct Call {
  FsCall call;
  PublishStep step;
  Left left;
  bool by_store = false;  // the answer is the store's refusal (a failed clean-up does not change it)
};

struct Ending {
  std::optional<PublishStep> refused_at;  // nullopt: published
  Left left;
};

// A run with no call failed: its calls in order, and how it ends.
struct Sequence {
  std::vector<Call> calls;
  Ending ending;
};

// The store's check: answers yes; no; or no, and the temporary is not the store's to remove (its folder
// or the name may no longer be its own).
enum class Check { yes, no, no_and_keep };

// The calls every publication makes up to its check: the temporary made, written in two parts, synced.
const std::vector<Call> kStaged{{FsCall::open, PublishStep::create, Left::before},
                                {FsCall::write, PublishStep::write, Left::before},
                                {FsCall::write, PublishStep::write, Left::before},
                                {FsCall::sync, PublishStep::sync, Left::before}};

std::vector<Call> staged_then(const std::vector<Call>& more) {
  std::vector<Call> calls = kStaged;
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// A publication that closes its temporary before the check: a failed close fails the sync step, and the
// temporary is removed as after a failed sync.
const Call kClose{FsCall::close, PublishStep::sync, Left::before};

struct Placement {
  const char* name;
  bool target_before;  // the target holds kOld before the publication
  Publication how;     // without its check, which the case sets
  Sequence accepted;   // the run when the check answers yes
};

// The refused runs end before any placement: every placement refused runs them, with the close of a
// placement that closes first.
Sequence refused(const Placement& placement) {
  std::vector<Call> calls = kStaged;
  if (placement.how.close_before_place) calls.push_back(kClose);
  // The clean-up after the refusal: best effort, the sweep meets what it leaves.
  calls.push_back({FsCall::unlink, PublishStep::check, Left::before_and_temporary, true});
  return {calls, {PublishStep::check, Left::before}};
}
// A store that no longer proves the folder its own leaves the temporary after any failure once it is made.
Sequence refused_and_kept(const Placement& placement) {
  std::vector<Call> calls{{FsCall::open, PublishStep::create, Left::before},
                          {FsCall::write, PublishStep::write, Left::before_and_temporary},
                          {FsCall::write, PublishStep::write, Left::before_and_temporary},
                          {FsCall::sync, PublishStep::sync, Left::before_and_temporary}};
  if (placement.how.close_before_place) {
    calls.push_back({FsCall::close, PublishStep::sync, Left::before_and_temporary});
  }
  return {calls, {PublishStep::check, Left::before_and_temporary}};
}

std::vector<Placement> placements() {
  const std::vector<Call> by_rename{{FsCall::rename, PublishStep::place, Left::before},
                                    {FsCall::sync, PublishStep::sync_folder, Left::placed}};
  return {
      {"renamed over the old target", true, {}, {staged_then(by_rename), {std::nullopt, Left::placed}}},
      // The store keeps its temporary when the rename fails, whole, for its leftover handling to meet.
      {"renamed over the old target, the temporary kept after a failed rename", true,
       {.keep_after_failed_place = true},
       {staged_then({{FsCall::rename, PublishStep::place, Left::before_and_temporary},
                     {FsCall::sync, PublishStep::sync_folder, Left::placed}}),
        {std::nullopt, Left::placed}}},
      {"closed, then renamed over the old target", true, {.close_before_place = true},
       {staged_then({kClose, by_rename[0], by_rename[1]}), {std::nullopt, Left::placed}}},
      // The migration's staged saves: closed before the rename, the temporary kept after a failed rename.
      {"closed, then renamed over the old target, the temporary kept after a failed rename", true,
       {.keep_after_failed_place = true, .close_before_place = true},
       {staged_then({kClose, {FsCall::rename, PublishStep::place, Left::before_and_temporary},
                     {FsCall::sync, PublishStep::sync_folder, Left::placed}}),
        {std::nullopt, Left::placed}}},
      {"renamed to an absent target without replacing", false, {.exclusive = true},
       {staged_then(by_rename), {std::nullopt, Left::placed}}},
      // The link is the placement: once it is made, the target holds the new file even when dropping the
      // temporary name then fails (the store's sweep of its temporaries settles that second link).
      {"linked to an absent target", false, {.exclusive = true, .by_link = true},
       {staged_then({{FsCall::link, PublishStep::place, Left::before},
                     {FsCall::unlink, PublishStep::place, Left::placed_and_second_link},
                     {FsCall::sync, PublishStep::sync_folder, Left::placed}}),
        {std::nullopt, Left::placed}}},
  };
}

const char* check_name(Check check) {
  switch (check) {
    case Check::yes: return "check answers yes";
    case Check::no: return "check answers no";
    case Check::no_and_keep: return "check answers no, temporary not the store's to remove";
  }
  return "";
}

// The content comes in two writes, as a store that streams it writes it.
FsResult<void> write_in_two_parts(int fd) {
  const std::string_view bytes = kNew;
  if (auto ok = write_all(fd, bytes.substr(0, 4)); !ok) return ok;
  return write_all(fd, bytes.substr(4));
}

// One publication in a fresh folder, with `hook` on the seam.
struct Outcome {
  TempDir dir;
  std::optional<std::expected<FileKey, PublishFailure>> answer;
};

void publish(const Placement& placement, Check check, FsCallHook hook, Outcome& out) {
  if (placement.target_before) tolva::testing::write_file(out.dir / kTarget, kOld);
  auto held = open_dir_path(out.dir.path().string());
  ASSERT_TRUE(held.has_value());
  Publication how = placement.how;
  how.check = [check](const StagedFile& staged) {
    EXPECT_TRUE(staged.still_named());
    return check == Check::yes;
  };
  if (check == Check::no_and_keep) how.may_remove = [](const StagedFile&) { return false; };
  const TempNameRule names{[] { return std::string(kTemporary); }, {}};
  set_fs_call_hook(std::move(hook));
  out.answer = publish_file(held->get(), kTarget, write_in_two_parts, names, how);
  set_fs_call_hook({});
}

void expect_left(const Placement& placement, const TempDir& dir, Left left) {
  const bool placed = left == Left::placed || left == Left::placed_and_second_link;
  const bool temporary = left == Left::before_and_temporary || left == Left::placed_and_second_link;
  std::set<std::string> want;
  if (placed || placement.target_before) want.insert(kTarget);
  if (temporary) want.insert(kTemporary);
  EXPECT_EQ(names_in(dir.path()), want);
  if (placed) {
    EXPECT_EQ(read_file(dir / kTarget), kNew);
    EXPECT_EQ(tolva::testing::mode_of(dir / kTarget), 0600u);
  } else if (placement.target_before) {
    EXPECT_EQ(read_file(dir / kTarget), kOld);
  }
  if (left == Left::before_and_temporary) {
    // A temporary left behind holds a beginning of the new bytes; it never became the target.
    EXPECT_TRUE(std::string_view(kNew).starts_with(read_file(dir / kTemporary)));
  }
  if (left == Left::placed_and_second_link) {
    const auto target = identity_of_path((dir / kTarget).string());
    const auto second = identity_of_path((dir / kTemporary).string());
    ASSERT_TRUE(target && second);
    EXPECT_EQ(target->key(), second->key());
    EXPECT_EQ(target->links, 2u);
  }
}

Sequence sequence_for(const Placement& placement, Check check) {
  switch (check) {
    case Check::yes: return placement.accepted;
    case Check::no: return refused(placement);
    case Check::no_and_keep: return refused_and_kept(placement);
  }
  return refused(placement);
}

// The faults this catches: a failed step that leaves the target torn or missing, a temporary that outlives
// a failure it should have been removed after (or one removed that the store said to leave), a failure
// answered at the wrong step or with the wrong error, and a store's refusal that still places the target.
TEST(PublishSteps, EachFailedCallLeavesTheOldOrTheNewTargetAndSaysWhichStepFailed) {
  constexpr int kInjected = EIO;
  for (const Placement& placement : placements()) {
    for (const Check check : {Check::yes, Check::no, Check::no_and_keep}) {
      SCOPED_TRACE(std::string(placement.name) + ", " + check_name(check));
      const Sequence run = sequence_for(placement, check);

      // Nothing failed: the calls come in the expected order, and the run ends as it should.
      std::vector<FsCall> calls;
      Outcome whole;
      publish(placement, check, [&calls](FsCall call, std::uint64_t) {
        calls.push_back(call);
        return 0;
      }, whole);
      ASSERT_TRUE(whole.answer.has_value());
      std::vector<FsCall> want_calls;
      for (const Call& c : run.calls) want_calls.push_back(c.call);
      ASSERT_EQ(calls, want_calls);
      if (run.ending.refused_at) {
        ASSERT_FALSE(whole.answer->has_value());
        EXPECT_EQ(whole.answer->error().step, *run.ending.refused_at);
        EXPECT_TRUE(whole.answer->error().by_store);
        EXPECT_EQ(whole.answer->error().error, FsError{});
      } else {
        ASSERT_TRUE(whole.answer->has_value());
        const auto placed = identity_of_path((whole.dir / kTarget).string());
        ASSERT_TRUE(placed.has_value());
        EXPECT_EQ(**whole.answer, placed->key()) << "the answer names the placed file";
      }
      expect_left(placement, whole.dir, run.ending.left);

      // Each call failed in turn; the calls after it go through.
      for (std::size_t n = 1; n <= run.calls.size(); ++n) {
        const Call& failed = run.calls[n - 1];
        SCOPED_TRACE("failed call " + std::to_string(n) + " (" + fs_call_name(failed.call) + ")");
        Outcome outcome;
        publish(placement, check, fail_nth_fs_call(n, kInjected), outcome);
        ASSERT_TRUE(outcome.answer.has_value());
        ASSERT_FALSE(outcome.answer->has_value()) << "a failed call is never a publication";
        const PublishFailure& answer = outcome.answer->error();
        EXPECT_EQ(answer.step, failed.step);
        EXPECT_EQ(answer.by_store, failed.by_store);
        EXPECT_EQ(answer.error, (failed.by_store ? FsError{} : FsError{FsFailure::System, kInjected}));
        EXPECT_FALSE(answer.unread);
        expect_left(placement, outcome.dir, failed.left);
      }
    }
  }
}

constexpr const char* kFolderVariable = "TOLVA_PUBLISH_CRASH_FOLDER";
constexpr const char* kPlacementVariable = "TOLVA_PUBLISH_CRASH_PLACEMENT";

// A writer's own temporaries as a store draws them, random and of one shape, for its sweep to find.
bool is_writer_temporary(std::string_view name) { return is_hex_temp_name(name, ".record-", 32, ".tmp"); }

// The child's part: one publication of the placement the parent names, acknowledged once it answered.
TEST(PublishStepsCrashChild, DISABLED_Publish) {
  const auto folder = tolva::testing::test_child_parameter(kFolderVariable);
  const auto index = tolva::testing::test_child_parameter(kPlacementVariable);
  ASSERT_TRUE(folder && index);
  const Placement placement = placements().at(std::stoul(*index));
  tolva::testing::run_crash_point_child([&](const tolva::testing::Acknowledge& ack) {
    auto held = open_dir_path(*folder);
    if (!held) return false;
    const TempNameRule names{[] { return random_temp_name(".record-", ".tmp", system_random()); },
                             is_writer_temporary};
    if (!publish_file(held->get(), kTarget, write_in_two_parts, names, placement.how)) return false;
    ack("published");
    return true;
  });
}

// The faults this catches: a kill at some call that leaves the target torn, missing where it was, or old
// after the publication was answered; and a leftover the writer's own sweep would not find or would leave
// as a second link of the target.
TEST(PublishSteps, AKillAtAnyCallLeavesTheOldOrTheNewTargetAndOnlyWhatTheSweepRemoves) {
  const std::vector<Placement> all = placements();
  for (std::size_t index = 0; index < all.size(); ++index) {
    const Placement& placement = all[index];
    SCOPED_TRACE(placement.name);
    TempDir dir;
    auto reset = [&] {
      for (const auto& name : names_in(dir.path())) std::filesystem::remove(dir / name);
      if (placement.target_before) tolva::testing::write_file(dir / kTarget, kOld);
    };
    reset();
    const std::uint64_t tried = tolva::testing::run_crash_points_in_exec(
        "PublishStepsCrashChild.DISABLED_Publish",
        {{kFolderVariable, dir.path().string()}, {kPlacementVariable, std::to_string(index)}},
        [&](const tolva::testing::CrashPoint& point) {
          SCOPED_TRACE("stopped at call " + std::to_string(point.call));
          const bool answered = point.finished || !point.acked.empty();
          const std::set<std::string> names = names_in(dir.path());
          for (const auto& name : names) {
            if (name != kTarget) {
              EXPECT_TRUE(is_writer_temporary(name)) << name;
            }
          }
          if (names.contains(kTarget)) {
            const std::string bytes = read_file(dir / kTarget);
            if (answered || !placement.target_before) {
              EXPECT_EQ(bytes, kNew);
            } else {
              EXPECT_TRUE(bytes == kOld || bytes == kNew) << bytes;
            }
          } else {
            EXPECT_FALSE(answered || placement.target_before) << "the target is gone";
          }
          auto held = open_dir_path(dir.path().string());
          ASSERT_TRUE(held.has_value());
          remove_stale_temporaries(held->get(), is_writer_temporary);
          const std::set<std::string> swept = names_in(dir.path());
          EXPECT_EQ(swept.size(), names.contains(kTarget) ? 1u : 0u) << "the sweep leaves the target alone";
          if (swept.contains(kTarget)) {
            const auto target = identity_of_path((dir / kTarget).string());
            ASSERT_TRUE(target.has_value());
            EXPECT_EQ(target->links, 1u);
          }
          reset();
        });
    EXPECT_EQ(tried, placement.accepted.calls.size()) << "a kill at each call of the publication";
  }
}

}  // namespace
}  // namespace tolva::base
