// The replacement of the registry's identity and head: every call that changes the disk goes through the
// file-system seam, a failure at any of them keeps the old file whole, and a process killed at any of them
// leaves the old or the new file and a temporary file that the next opening removes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "src/base/clock.hpp"
#include "src/base/fs_seam.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "tests/registry/module_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using base::FsCall;
using testing::ModuleSpec;
using testing::read_file;
using tolva::testing::Acknowledge;
using tolva::testing::CrashPoint;

// The temporary files of replacements in the root.
std::vector<std::string> leftovers_in(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& name : testing::names_in(root)) {
    if (name.ends_with(".next")) found.push_back(name);
  }
  return found;
}

std::optional<std::string> read_if_there(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_file(path);
}

// A fresh root opened (the identity, the empty journal and its head written), then one module taken to its
// permissions step in one locked operation (the head replaced at each receipt). Reports each step once it
// is done: "opened", then "appended" for each receipt.
bool life(const fs::path& catalogue, const fs::path& root, const base::Clock& clock, const Json& manifest,
          const Acknowledge& ack) {
  auto registry = Registry::open(catalogue, root, clock);
  if (!registry) return false;
  ack("opened");
  auto lock = lock_registry(root, clock);
  if (!lock) return false;
  auto state = load_journal(*registry);
  if (!state) return false;
  for (const auto& receipt : testing::line_to(manifest, "PERMISSIONS")) {
    if (!append(*registry, *state, receipt)) return false;
    ack("appended");
  }
  return true;
}

constexpr const char* kReplacementCatalogueVariable = "TOLVA_REPLACEMENT_CATALOGUE";
constexpr const char* kReplacementRootVariable = "TOLVA_REPLACEMENT_ROOT";

// The life as the crash sweep's child: a fresh exec of this program, since the test process may already run
// the thread pool that checks module files.
TEST(ReplacementChild, DISABLED_Life) {
  const auto catalogue = tolva::testing::test_child_parameter(kReplacementCatalogueVariable);
  const auto root = tolva::testing::test_child_parameter(kReplacementRootVariable);
  ASSERT_TRUE(catalogue && root);
  const base::FakeClock clock;
  const Json manifest = testing::manifest_of(ModuleSpec("tolva.clocks"));
  tolva::testing::run_crash_point_child(
      [&](const Acknowledge& ack) { return life(*catalogue, *root, clock, manifest, ack); });
}

class Replacement : public testing::CatalogueFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    manifests_ = build({ModuleSpec("tolva.clocks"), ModuleSpec("tolva.weather", "1.2.1")});
  }

  void TearDown() override { base::set_fs_call_hook({}); }

  bool life(const Acknowledge& ack) { return constellation::life(catalogue(), root(), clock_, manifests_[0], ack); }

  base::FakeClock clock_;
  std::vector<Json> manifests_;
};

TEST_F(Replacement, AFailureAtAnyCallKeepsTheOldFileAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    FsCall call;
    std::uint64_t nth;  // of that kind of call
    bool replaced;      // the failure came after the rename
    const char* code = "JOURNAL_WRITE_FAILED";
  };
  const Case kCases[] = {
      // The head that is there is opened for writing first, as every private file of the root is opened.
      {"opening the head for writing", FsCall::open, 1, false, "JOURNAL_INVALID"},
      {"creating the temporary file", FsCall::open, 2, false},
      {"writing it", FsCall::write, 1, false},
      {"syncing it", FsCall::sync, 1, false},
      {"renaming it over the head", FsCall::rename, 1, false},
      {"syncing the root", FsCall::sync, 2, true},
  };
  const Json next = Json{{"a", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    const std::string head = read_file(root() / "receipt-head.json");
    base::set_fs_call_hook(base::fail_nth_fs_call(c.nth, EIO, c.call));
    auto replaced = replace_private_file(registry, "receipt-head.json", next);
    base::set_fs_call_hook({});
    ASSERT_FALSE(replaced) << "the failed call was not made through the seam";
    EXPECT_EQ(replaced.error(), c.code);
    EXPECT_EQ(read_file(root() / "receipt-head.json"), c.replaced ? testing::canonical(next) : head);
    EXPECT_TRUE(leftovers_in(root()).empty());
  }
}

TEST_F(Replacement, AStopAtAnyCallLeavesTheOldOrTheNewFileAndTheNextOpeningRemovesTheLeftover) {
  // What a life that is never stopped leaves: the identity, and the head after each step (the empty
  // journal's, then one per receipt).
  std::string identity;
  std::vector<std::string> heads;
  {
    const Acknowledge reference = [&](const std::string&) { heads.push_back(read_file(root() / "receipt-head.json")); };
    ASSERT_TRUE(life(reference));
    identity = read_file(root() / "registry.identity");
    fs::remove_all(data());
  }
  ASSERT_EQ(heads.size(), 3u);
  // The position of a head among those steps; a head of any other bytes was torn or made up.
  const auto step_of = [&](const std::string& found) -> std::ptrdiff_t {
    auto at = std::find(heads.begin(), heads.end(), found);
    return at == heads.end() ? -1 : at - heads.begin();
  };

  std::size_t stopped_with_a_leftover = 0;
  const tolva::testing::ChildEnvironment environment = {{kReplacementCatalogueVariable, catalogue().string()},
                                                        {kReplacementRootVariable, root().string()}};
  const auto tried = tolva::testing::run_crash_points_in_exec("ReplacementChild.DISABLED_Life", environment,
                                                              [&](const CrashPoint& point) {
    SCOPED_TRACE("stopped at seam call " + std::to_string(point.call));
    const auto done = static_cast<std::ptrdiff_t>(point.acked.size()) - 1;  // the last step acknowledged
    if (!leftovers_in(root()).empty()) ++stopped_with_a_leftover;

    // Whole files only: absent, old or new, never behind what was acknowledged.
    const auto found_identity = read_if_there(root() / "registry.identity");
    if (found_identity) {
      EXPECT_EQ(*found_identity, identity);
    }
    if (done >= 0) {
      EXPECT_TRUE(found_identity);
    }
    const auto found_head = read_if_there(root() / "receipt-head.json");
    if (found_head) {
      EXPECT_GE(step_of(*found_head), 0) << *found_head;
      EXPECT_GE(step_of(*found_head), done);
    }

    // The next start of the program opens the root and finds no temporary file left.
    auto reopened = Registry::open(catalogue(), root(), clock_);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(leftovers_in(root()), std::vector<std::string>{});
    EXPECT_EQ(read_file(root() / "registry.identity"), identity);
    EXPECT_GE(step_of(read_file(root() / "receipt-head.json")), std::max<std::ptrdiff_t>(done, 0));
    fs::remove_all(data());
  });
  EXPECT_GT(tried, 0u);
  EXPECT_GT(stopped_with_a_leftover, 0u) << "no stop fell inside a replacement";
}

}  // namespace
}  // namespace tolva::constellation
