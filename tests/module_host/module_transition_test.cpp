// The module transition command's host operation over real registry folders, with modules that bring no
// service program: the owner's road from each lifecycle state to each target, the gates in front of it,
// the owner's enablement set, and turning a module off before core setup completes.

#include "src/modules/module_transition.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "tests/registry/module_fixture.hpp"

namespace tolva::modules {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ModuleSpec;

const std::string kClocks = "tolva.clocks";

// Holds one open Modules for the whole test, so commands and direct registry steps act on the same
// host. Members are public because the case tables reach them through lambdas that take the
// fixture.
class ModuleTransition : public testing::CatalogueFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    // Asking for a permission gives tolva.clocks a separate binding step, so an installation stops
    // at PERMISSIONS until bind_permissions is called. Being built first, it is manifests[0].
    ModuleSpec clocks(kClocks);
    clocks.permissions = {"clocks.local_store"};
    manifests = build({clocks, ModuleSpec("tolva.notes")});
    // The registry is opened here, before a test body runs, so a later write to the catalogue
    // happens under an open registry.
    modules = make_modules(open_modules(catalogue(), root()));
  }

  fs::path core_folder() const { return data() / "core"; }

  // Core setup finished with the given records as the owner's review (the current ones by default).
  void complete_core_setup(std::optional<std::vector<Json>> reviewed = std::nullopt) {
    // Without an argument the review is what bundled_modules answers now, so the catalogue must
    // still verify at this point. Passing altered records stores a review that disagrees with the
    // catalogue.
    if (!reviewed) {
      auto records = bundled_modules(modules);
      ASSERT_TRUE(records) << records.error();
      reviewed = *records;
    }
    ASSERT_TRUE(core_setup::check_core_folder(core_folder(), true));
    core_setup::Core core = core_setup::default_core_state();
    core.phase = core_setup::Phase::complete;
    platform::MachineWire machine;
    machine.os = "linux";
    machine.architecture = "x86_64";
    machine.display_backend = "none";
    core.machine = machine;
    core.bundled = *reviewed;
    ASSERT_TRUE(core_setup::save_core(core_folder(), core));
  }

  // Runs a callback on the locked host and hands back its plain value. The callback's return type
  // becomes the value type of the Result, which is why callbacks with nothing to report still
  // return something, such as the 0 in bring_to.
  template <class F>
  auto on_host(F&& f) {
    return with_module_host(modules, [&](ModuleHost& host) -> Result<decltype(f(host))> { return f(host); }).value();
  }

  // Drives the module with the registry's own operations (no host gate) to `target`.
  void bring_to(const std::string& target) {
    // Expects a module that is still AVAILABLE and stops as soon as the target is reached. The
    // road is install, bind, then one transition per step.
    on_host([&](ModuleHost& host) {
      auto& r = host.registry;
      if (target == "AVAILABLE") return 0;
      // install runs past VERIFIED to PERMISSIONS for this module, so this state is reached by
      // recording a receipt directly.
      if (target == "VERIFIED") {
        testing::record(r, {testing::receipt_for(manifests[0], "INSTALL", "VERIFIED", "VERIFIED", 1)});
        return 0;
      }
      EXPECT_TRUE(r.install(kClocks));
      if (target == "PERMISSIONS") return 0;
      EXPECT_TRUE(r.bind_permissions(kClocks, {"clocks.local_store"}));
      // BOUND is tested before the first transition, so it returns with no step taken. For QUIET
      // the loop makes three transitions, READY, ACTIVE and QUIET, and leaves before DISCONNECTED.
      for (const char* step : {"READY", "ACTIVE", "QUIET", "DISCONNECTED"}) {
        if (target == "BOUND") return 0;
        auto moved = r.transition(kClocks, step);
        EXPECT_TRUE(moved) << step << ": " << (moved ? "" : moved.error());
        if (target == step) return 0;
      }
      return 0;
    });
  }

  // Reads the lifecycle state itself, so it also works while core setup is incomplete and a
  // listing would show HOLD.
  std::string state() {
    return on_host([](ModuleHost& host) { return module_state(host, kClocks); });
  }
  bool enabled() {
    return on_host([](ModuleHost& host) { return host.owner_enabled.contains(kClocks); });
  }
  // Writes to the set directly, which gives a test an enabled module without going through a
  // transition command.
  void enable() {
    on_host([](ModuleHost& host) { return host.owner_enabled.insert(kClocks).second; });
  }
  // Counts one receipt per line ending. A registry that has written nothing has no file, and that
  // counts as 0. Comparing counts before and after a command shows whether it wrote anything.
  std::size_t receipts() {
    if (!fs::exists(root() / "receipts.jsonl")) return 0;
    std::string text = testing::read_file(root() / "receipts.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::vector<Json> manifests;
  Modules modules;
};

// The owner's road from each state to each target, with core setup complete and the module reviewed.
struct RoadCase {
  // Must be a state that bring_to can reach; the test asserts it before sending the command.
  const char* from;
  const char* target;
  // What comes back: "listing" (the registry listing), "receipt:EVENT" (that receipt's view), an error
  // text, or "refused" (any registry code, nothing changed).
  const char* answer;
  const char* after;  // the module's state afterwards
};

// Lets the test framework print a case in its messages as, for example, ACTIVE -> QUIET.
std::ostream& operator<<(std::ostream& out, const RoadCase& c) { return out << c.from << " -> " << c.target; }

class ModuleTransitionRoad : public ModuleTransition, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(ModuleTransitionRoad, FollowsTheOwnersRoad) {
  const RoadCase& c = GetParam();
  complete_core_setup();
  bring_to(c.from);
  ASSERT_EQ(state(), c.from);
  // Taken after bring_to, whose own receipts would otherwise count as written by the command.
  const std::size_t before = receipts();

  auto answer = tolva_module_transition(modules, kClocks, c.target);
  const std::string want = c.answer;
  if (want == "listing") {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["schema"], "TOLVA_CONSTELLATION_REGISTRY_V1");
    // The pointer refers into the answer, which stays alive to the end of the test.
    const Json* row = find_module_row(*answer, kClocks);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["state"], c.after);
  } else if (want.starts_with("receipt:")) {
    ASSERT_TRUE(answer) << answer.error();
    // The prefix "receipt:" is 8 characters long, so "receipt:RECOVER" leaves RECOVER to compare
    // with the event.
    EXPECT_EQ((*answer)["event"], want.substr(8));
    EXPECT_EQ((*answer)["state"], c.after);
  } else if (want == "refused") {
    ASSERT_FALSE(answer) << answer->dump();
    // Registry codes consist of capitals and underscores, which tells them from the sentences the
    // command itself answers, such as the one about disconnecting first. Any code is accepted, but
    // no receipt may have been added.
    EXPECT_TRUE(std::all_of(answer.error().begin(), answer.error().end(),
                            [](char ch) { return (ch >= 'A' && ch <= 'Z') || ch == '_'; }))
        << answer.error();
    EXPECT_EQ(receipts(), before);
  } else {
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), want);
    EXPECT_EQ(receipts(), before);
  }
  EXPECT_EQ(state(), c.after);
}

constexpr const char* kDisconnectFirst = "Disconnect the module before reinstalling it.";

// Eight states times four targets give 32 rows. READY finishes an installation from AVAILABLE,
// PERMISSIONS or BOUND and answers a listing, but recovers a READY, ACTIVE or QUIET module and
// answers a receipt. REINSTALL works from PERMISSIONS, BOUND and DISCONNECTED. QUIET is reached
// only from ACTIVE, and DISCONNECTED only from QUIET. ACTIVE is not a target here, since the
// command refuses it.
INSTANTIATE_TEST_SUITE_P(
    StateTable, ModuleTransitionRoad,
    ::testing::Values(
        RoadCase{"AVAILABLE", "READY", "listing", "READY"},
        RoadCase{"AVAILABLE", "REINSTALL", kDisconnectFirst, "AVAILABLE"},
        RoadCase{"AVAILABLE", "QUIET", "refused", "AVAILABLE"},
        RoadCase{"AVAILABLE", "DISCONNECTED", "refused", "AVAILABLE"},
        RoadCase{"PERMISSIONS", "READY", "listing", "READY"},
        RoadCase{"PERMISSIONS", "REINSTALL", "listing", "READY"},
        RoadCase{"PERMISSIONS", "QUIET", "refused", "PERMISSIONS"},
        RoadCase{"PERMISSIONS", "DISCONNECTED", "refused", "PERMISSIONS"},
        RoadCase{"BOUND", "READY", "listing", "READY"},
        RoadCase{"BOUND", "REINSTALL", "listing", "READY"},
        RoadCase{"BOUND", "QUIET", "refused", "BOUND"},
        RoadCase{"BOUND", "DISCONNECTED", "refused", "BOUND"},
        RoadCase{"VERIFIED", "READY", "MODULE_UNAVAILABLE", "VERIFIED"},
        RoadCase{"VERIFIED", "REINSTALL", kDisconnectFirst, "VERIFIED"},
        RoadCase{"VERIFIED", "QUIET", "refused", "VERIFIED"},
        RoadCase{"VERIFIED", "DISCONNECTED", "refused", "VERIFIED"},
        RoadCase{"READY", "READY", "receipt:RECOVER", "READY"},
        RoadCase{"READY", "REINSTALL", kDisconnectFirst, "READY"},
        RoadCase{"READY", "QUIET", "refused", "READY"},
        RoadCase{"READY", "DISCONNECTED", "refused", "READY"},
        RoadCase{"ACTIVE", "READY", "receipt:RECOVER", "READY"},
        RoadCase{"ACTIVE", "REINSTALL", kDisconnectFirst, "ACTIVE"},
        RoadCase{"ACTIVE", "QUIET", "receipt:TRANSITION", "QUIET"},
        RoadCase{"ACTIVE", "DISCONNECTED", "refused", "ACTIVE"},
        RoadCase{"QUIET", "READY", "receipt:RECOVER", "READY"},
        RoadCase{"QUIET", "REINSTALL", kDisconnectFirst, "QUIET"},
        RoadCase{"QUIET", "QUIET", "refused", "QUIET"},
        RoadCase{"QUIET", "DISCONNECTED", "receipt:TRANSITION", "DISCONNECTED"},
        RoadCase{"DISCONNECTED", "READY", "Reinstall the module before activating it.", "DISCONNECTED"},
        RoadCase{"DISCONNECTED", "REINSTALL", "listing", "READY"},
        RoadCase{"DISCONNECTED", "QUIET", "refused", "DISCONNECTED"},
        RoadCase{"DISCONNECTED", "DISCONNECTED", "refused", "DISCONNECTED"}),
    [](const ::testing::TestParamInfo<RoadCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique; the pair of
      // state and target gives both, as in ACTIVE_to_QUIET.
      return std::string(info.param.from) + "_to_" + info.param.target;
    });

TEST_F(ModuleTransition, GatesComeBeforeTheTargetIsJudged) {
  struct Case {
    const char* name;
    std::function<void(ModuleTransition&)> arrange;
    const char* module;
    const char* target;
    std::string want;
  };
  // The order of the checks shows in the answers: ACTIVE gets the setup code while setup is
  // incomplete, and the enablement text only once setup is complete. Targets are case-sensitive,
  // so "ready" is treated like ACTIVE and not like READY.
  const Case kCases[] = {
      {"setup incomplete, ACTIVE asked", [](ModuleTransition&) {}, "tolva.clocks", "ACTIVE", "CORE_SETUP_INCOMPLETE"},
      {"setup incomplete, READY asked", [](ModuleTransition&) {}, "tolva.clocks", "READY", "CORE_SETUP_INCOMPLETE"},
      {"ACTIVE asked of a reviewed module", [](ModuleTransition& t) { t.complete_core_setup(); }, "tolva.clocks",
       "ACTIVE", "Owner enablement is required before activation."},
      {"a lower-case target", [](ModuleTransition& t) { t.complete_core_setup(); }, "tolva.clocks", "ready",
       "Owner enablement is required before activation."},
      {"READY of a module not in the catalogue", [](ModuleTransition& t) { t.complete_core_setup(); },
       "tolva.unknown", "READY", "MODULE_UNKNOWN"},
      {"REINSTALL of a module not in the catalogue", [](ModuleTransition& t) { t.complete_core_setup(); },
       "tolva.unknown", "REINSTALL", "MODULE_UNKNOWN"},
      {"a review that no longer matches",
       [](ModuleTransition& t) {
         // Records are ordered by id, so index 0 is tolva.clocks. Emptying its permissions makes
         // the stored review differ from the manifest, which still asks for clocks.local_store.
         auto records = bundled_modules(t.modules).value();
         records[0]["permissions"] = Json::array();
         t.complete_core_setup(records);
       },
       "tolva.clocks", "READY", "CORE_BUNDLED_REVIEW_CHANGED"},
      {"a module whose manifest fails",
       [](ModuleTransition& t) {
         // Setup is completed first because collecting the records would fail once the payload is
         // altered.
         t.complete_core_setup();
         testing::write_file(t.catalogue() / "tolva.clocks/payload/app.js", "changed", 0644);
       },
       "tolva.clocks", "READY", "MODULE_FILE_HASH_MISMATCH"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removing the core folder returns to incomplete setup, so a case gets only the setup that its
    // own arrange step creates.
    fs::remove_all(core_folder());
    c.arrange(*this);
    auto answer = tolva_module_transition(modules, c.module, c.target);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), c.want);
    // Zero holds over the whole loop, because no case gets far enough to write a receipt.
    EXPECT_EQ(receipts(), 0u);
    // Puts back the exact text the manifest was hashed from. A different byte would make the next
    // case fail its hash check and not the gate it is about.
    testing::write_file(catalogue() / "tolva.clocks/payload/app.js", "console.log('app');\n", 0644);
  }
}

TEST_F(ModuleTransition, AnotherSelectionIsRefusedByTheReviewGate) {
  complete_core_setup();
  // Starts from the stored state and changes only the tier, so setup stays complete and the review
  // still matches. The selection is then the one thing left for the gate to refuse.
  auto stored = core_setup::read_state(core_setup::CoreSetup{core_folder(), false}).value().value().core;
  stored.selection.tier = core_setup::Tier::plus;
  ASSERT_TRUE(core_setup::save_core(core_folder(), stored));
  auto answer = on_host([](ModuleHost& host) {
    // The row pointer refers into this listing, so the listing is kept in a variable while the
    // gate reads the row.
    const Json listing = host.registry.list();
    return review_gate(host, *find_module_row(listing, kClocks));
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "CORE_PRODUCT_SELECTION_UNAVAILABLE");
}

TEST_F(ModuleTransition, QuietBeforeSetupCompletesRemovesTheInstallation) {
  // Core setup is left incomplete on purpose. The same request that answers a TRANSITION to QUIET
  // after setup answers a REMOVE here and takes the module to DISCONNECTED.
  bring_to("ACTIVE");
  enable();
  auto answer = tolva_module_transition(modules, kClocks, "QUIET");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["event"], "REMOVE");
  EXPECT_EQ((*answer)["removed"], true);
  EXPECT_FALSE(enabled());
  EXPECT_EQ(state(), "DISCONNECTED");

  // Nothing left to remove: the row itself comes back and nothing is written.
  const std::size_t before = receipts();
  auto again = tolva_module_transition(modules, kClocks, "DISCONNECTED");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["module_id"], kClocks);
  EXPECT_EQ((*again)["removed"], true);
  EXPECT_EQ(receipts(), before);
}

TEST_F(ModuleTransition, QuietBeforeSetupCompletesForAModuleNeverInstalledAnswersItsRow) {
  // Enabling a module that has no installation shows that the set is cleared even when there is
  // nothing to remove.
  enable();
  auto answer = tolva_module_transition(modules, kClocks, "QUIET");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["state"], "AVAILABLE");
  EXPECT_EQ((*answer)["module_id"], kClocks);
  EXPECT_FALSE(enabled());
  EXPECT_EQ(receipts(), 0u);

  // The way out before setup still requires a catalogue entry, so an unknown id is an error and
  // not an empty success.
  auto unknown = tolva_module_transition(modules, "tolva.unknown", "DISCONNECTED");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "MODULE_UNKNOWN");
}

TEST_F(ModuleTransition, OwnerEnablementFollowsEveryAnswer) {
  complete_core_setup();
  struct Step {
    const char* name;
    const char* target;
    bool ok;
    bool enabled_after;
  };
  // bring_to works on the registry alone and leaves the owner's set empty. The first READY below
  // therefore puts the module in itself, because the module was ACTIVE when asked.
  bring_to("ACTIVE");
  // The steps build on one another: the first leaves the module READY and in the set, and the
  // refused ones must change neither.
  const Step kSteps[] = {
      {"READY of an ACTIVE module keeps the owner's grant", "READY", true, true},
      {"a refused step leaves the set as it was", "DISCONNECTED", false, true},
      {"READY again while in the set keeps it", "READY", true, true},
      {"a target without a road changes nothing", "ACTIVE", false, true},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto answer = tolva_module_transition(modules, kClocks, s.target);
    EXPECT_EQ(answer.has_value(), s.ok) << (answer ? answer->dump() : answer.error());
    EXPECT_EQ(enabled(), s.enabled_after);
  }

  // QUIET with setup complete takes the module out.
  on_host([](ModuleHost& host) { return host.registry.transition(kClocks, "ACTIVE").has_value(); });
  ASSERT_TRUE(tolva_module_transition(modules, kClocks, "QUIET"));
  EXPECT_FALSE(enabled());
  // READY of a QUIET module outside the set recovers it without putting it in.
  ASSERT_TRUE(tolva_module_transition(modules, kClocks, "READY"));
  EXPECT_EQ(state(), "READY");
  EXPECT_FALSE(enabled());
  // REINSTALL always takes it out.
  enable();
  // REINSTALL is refused while the module is READY, so it is walked through ACTIVE and QUIET to
  // DISCONNECTED first. These registry steps do not touch the set, so the module is still enabled
  // when REINSTALL runs.
  on_host([](ModuleHost& host) {
    host.registry.transition(kClocks, "ACTIVE");
    host.registry.transition(kClocks, "QUIET");
    return host.registry.transition(kClocks, "DISCONNECTED").has_value();
  });
  ASSERT_TRUE(tolva_module_transition(modules, kClocks, "REINSTALL"));
  EXPECT_EQ(state(), "READY");
  EXPECT_FALSE(enabled());
}

TEST_F(ModuleTransition, QuietBeforeSetupLeavesTheSetEvenWhenTheRemovalFails) {
  // The module must be ACTIVE before the catalogue is touched, since the registry steps would fail
  // afterwards.
  bring_to("ACTIVE");
  enable();
  // A catalogue changed under the open registry makes every registry step fail.
  testing::write_file(catalogue() / "registry.json", testing::read_file(catalogue() / "registry.json") + " ", 0644);
  auto answer = tolva_module_transition(modules, kClocks, "QUIET");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "CATALOGUE_CHANGED");
  // The command reports the failed removal, yet the module has left the set, so an error does not
  // keep the enablement alive.
  EXPECT_FALSE(enabled());
}

TEST_F(ModuleTransition, APoisonedLockAnswersTheLockText) {
  EXPECT_THROW(with_module_host(modules, [](ModuleHost&) -> Result<int> { throw std::runtime_error("broken"); }),
               std::runtime_error);
  // Setup is incomplete here, yet READY gets the lock text and not CORE_SETUP_INCOMPLETE: taking
  // the lock comes before the gates.
  for (const char* target : {"READY", "QUIET", "REINSTALL"}) {
    auto answer = tolva_module_transition(modules, kClocks, target);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Module registry lock failed.");
  }
}

TEST_F(ModuleTransition, AnUnopenedRegistryAnswersItsCode) {
  // A separate wrapper is built around a failed opening, and the fixture's own open registry plays
  // no part. The stored code is answered ahead of the setup gate, which would also refuse READY
  // here.
  Modules failed = make_modules(fail("STATE_PATH_INVALID"));
  auto answer = tolva_module_transition(failed, kClocks, "READY");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "STATE_PATH_INVALID");
}

}  // namespace
}  // namespace tolva::modules
