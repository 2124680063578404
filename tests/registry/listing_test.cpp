/*
 * Checks the JSON that Registry::list() builds, and the dependency, permission and
 * installed-receipt checks that go with it. A test writes receipts to the journal with
 * testing::record and sets up in-memory state, meaning held_leases, running_without_service and
 * running_services, then reads the rows back. A row's state follows the journal, while its health
 * also depends on what this registry object holds in memory, so a reopened registry can show READY
 * and still need recovery. The later tests call check_dependencies, check_permission_binding and
 * installed_receipt directly, with the journal loaded under the registry lock where one is needed.
 */
#include <gtest/gtest.h>

#include "src/constellation/leases.hpp"
#include "src/constellation/listing.hpp"
#include "src/constellation/loading.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "src/constellation/running_services.hpp"
#include "tests/registry/module_fixture.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::line_to;
using testing::ModuleSpec;
using testing::read_file;
using testing::receipt_for;
using testing::write_file;

// The result points into the listing passed in, so that listing must be a variable that outlives
// the pointer. An id without a row gives nullptr, which the callers here dereference without a
// check, so they ask for ids that the catalogue contains.
const Json* row_of(const Json& listing, const std::string& id) {
  for (const auto& row : listing["modules"]) {
    if (row["module_id"] == id) return &row;
  }
  return nullptr;
}

// Builds a catalogue of two modules. manifests keeps the order given to build, so index 0 is
// tolva.weather and index 1 is tolva.clocks, whereas the listing sorts its rows by id.
class Listing : public testing::CatalogueFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    ModuleSpec weather("tolva.weather", "1.2.1");
    weather.permissions = {"weather.provider", "weather.local_profile"};
    manifests = build({weather, ModuleSpec("tolva.clocks")});
  }

  // Marks a module as running without a service under this handle, with its lease held.
  static void run_without_service(Registry& registry, const std::string& id) {
    // Takes the lease before marking the module, so a failed take leaves the registry unmarked.
    // The ASSERT ends this helper alone and the calling test carries on.
    auto lease = take_owner_lease(registry, id);
    ASSERT_TRUE(lease) << lease.error();
    registry.held_leases.emplace(id, std::move(*lease));
    registry.running_without_service.insert(id);
  }

  // Index 0 is weather and 1 is clocks; tests build their receipts from these, and one test
  // replaces an entry when it changes the catalogue.
  std::vector<Json> manifests;
};

TEST_F(Listing, AFreshRootListsEveryModuleAvailable) {
  Registry registry = open_registry();
  Json listing = registry.list();
  EXPECT_EQ(listing["schema"], "TOLVA_CONSTELLATION_REGISTRY_V1");
  EXPECT_EQ(listing["privilege_isolation"], "HOLD_SAME_UID");
  EXPECT_EQ(listing["authority_effect"], "NONE");
  EXPECT_EQ(listing["Mirell_access"], "NONE");
  // No receipt has been recorded yet, so the key is present with a null value.
  EXPECT_TRUE(listing["receipt_head"].is_null());
  EXPECT_FALSE(listing.contains("error"));
  ASSERT_EQ(listing["modules"].size(), 2u);
  EXPECT_EQ(listing["modules"][0]["module_id"], "tolva.clocks");  // ascending byte order of ids
  for (const auto& row : listing["modules"]) {
    SCOPED_TRACE(row["module_id"].get<std::string>());
    EXPECT_EQ(row["state"], "AVAILABLE");
    EXPECT_EQ(row["health"], "AVAILABLE");
    EXPECT_TRUE(base::json_equal(row["instance"], Json(0)));
    EXPECT_EQ(row["removed"], false);
    EXPECT_TRUE(row["service_pid"].is_null());
    EXPECT_EQ(row["manifest_status"], "VERIFIED");
    // These two keys are left out of an ordinary row altogether, so a reader has to test for their
    // presence and not for null.
    EXPECT_FALSE(row.contains("epoch_status"));
    EXPECT_FALSE(row.contains("manifest_error"));
  }
  const Json& weather = *row_of(listing, "tolva.weather");
  // The row carries the whole manifest and also repeats some of its fields at the top level; both
  // are compared with what build wrote.
  EXPECT_TRUE(base::json_equal(weather["manifest"], manifests[0]));
  EXPECT_EQ(weather["permissions_declared"], manifests[0]["permissions"]);
  EXPECT_EQ(weather["ui_surfaces"], manifests[0]["ui_surfaces"]);
  EXPECT_EQ(weather["network_hosts"], manifests[0]["network_hosts"]);
  EXPECT_EQ(weather["entrypoints"], manifests[0]["entrypoints"]);
  EXPECT_EQ(weather["module_sha256"], manifests[0]["module_sha256"]);
}

TEST_F(Listing, AnInstalledModuleShowsItsLatestReceipt) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[0], "PERMISSIONS"));
  Json listing = registry.list();
  const Json& row = *row_of(listing, "tolva.weather");
  EXPECT_EQ(row["state"], "PERMISSIONS");
  EXPECT_EQ(row["health"], "AWAITING_PERMISSIONS");
  EXPECT_TRUE(base::json_equal(row["instance"], Json(1)));
  EXPECT_TRUE(row["service_pid"].is_null());
  EXPECT_EQ(row["event"], "AWAIT_PERMISSIONS");
  // The head belongs to the whole journal. It equals this row's receipt because the weather
  // receipts are the last ones recorded.
  EXPECT_EQ(listing["receipt_head"], row["receipt_sha256"]);
  EXPECT_EQ((*row_of(listing, "tolva.clocks"))["state"], "AVAILABLE");
}

TEST_F(Listing, AfterARestartARunningModuleNeedsRecovery) {
  {
    // The inner scope destroys this registry, so the second one starts with the journal on disk
    // and empty in-memory tables.
    Registry before = open_registry();
    testing::record(before, line_to(manifests[1], "READY"));
  }
  Registry registry = open_registry();
  Json listing = registry.list();
  const Json& row = *row_of(listing, "tolva.clocks");
  EXPECT_EQ(row["state"], "READY");
  // The journal still says READY, but the new registry has no lease and no running entry for the
  // module, so state and health part ways.
  EXPECT_EQ(row["health"], "RECOVERY_REQUIRED");
  EXPECT_TRUE(row["service_pid"].is_null());
}

TEST_F(Listing, AModuleWithoutAServiceRunsWhileItsLeaseIsHeld) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[1], "ACTIVE"));
  // Needed on top of the ACTIVE receipt: without the held lease and the running mark the health
  // would be RECOVERY_REQUIRED, as after a restart.
  run_without_service(registry, "tolva.clocks");
  Json listing = registry.list();
  const Json& row = *row_of(listing, "tolva.clocks");
  EXPECT_EQ(row["state"], "ACTIVE");
  EXPECT_EQ(row["health"], "RUNNING");
  EXPECT_FALSE(row.contains("dependency_error"));
  EXPECT_TRUE(service_healthy(registry, "tolva.clocks"));

  // Its lease file replaced: no longer healthy.
  fs::remove(root() / "leases/tolva.clocks.owner");
  write_file(root() / "leases/tolva.clocks.owner", "", 0600);
  EXPECT_FALSE(service_healthy(registry, "tolva.clocks"));
  // The journal and the running mark are untouched, so the replaced lease file alone turns RUNNING
  // into RECOVERY_REQUIRED.
  Json again = registry.list();
  EXPECT_EQ((*row_of(again, "tolva.clocks"))["health"], "RECOVERY_REQUIRED");
}

TEST_F(Listing, ARegisteredServiceThatIsNotHealthyIsHeld) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[1], "READY"));
  // A valid lease is held here so that the exited service is what spoils the health, not a missing
  // lease.
  auto lease = take_owner_lease(registry, "tolva.clocks");
  ASSERT_TRUE(lease);
  registry.held_leases.emplace("tolva.clocks", std::move(*lease));
  // No process is started; the entry is filled in by hand. The instance is 1 to agree with the
  // recorded receipts, and exited marks the service as over.
  RunningService ended;
  ended.pid = 4242;
  ended.instance = 1;
  ended.exited = true;
  registry.running_services.emplace("tolva.clocks", std::move(ended));
  Json listing = registry.list();
  const Json& row = *row_of(listing, "tolva.clocks");
  EXPECT_EQ(row["health"], "HOLD");
  // The pid stays visible in the row after the service has exited, so a non-null service_pid does
  // not mean that the service is alive.
  EXPECT_TRUE(base::json_equal(row["service_pid"], Json(4242)));
}

TEST_F(Listing, ANewCatalogueVersionQuarantinesTheInstalledBuild) {
  {
    Registry before = open_registry();
    testing::record(before, line_to(manifests[1], "BOUND"));
  }
  // Copied before manifests[1] is overwritten below, because the row must still name the seal of
  // the old build.
  const std::string old_seal = manifests[1]["module_sha256"];
  manifests[1] = testing::write_module(catalogue(), ModuleSpec("tolva.clocks", "1.1.0"));
  // The catalogue file is written again with both manifests; a new module folder alone would leave
  // the catalogue row at version 1.0.0.
  testing::write_catalogue(catalogue(), manifests);
  Registry registry = open_registry();
  Json listing = registry.list();
  const Json& row = *row_of(listing, "tolva.clocks");
  // The row describes the new build, which was never installed, hence AVAILABLE and instance 0.
  // The old receipts show through the historical fields, with instance 1 and version 1.0.0, and
  // they put the health at HOLD.
  EXPECT_EQ(row["state"], "AVAILABLE");
  EXPECT_EQ(row["health"], "HOLD");
  EXPECT_EQ(row["epoch_status"], "QUARANTINED_BUILD");
  EXPECT_TRUE(base::json_equal(row["historical_instance"], Json(1)));
  EXPECT_EQ(row["historical_module_version"], "1.0.0");
  EXPECT_EQ(row["historical_module_sha256"], old_seal);
  EXPECT_EQ(row["module_version"], "1.1.0");
  EXPECT_TRUE(base::json_equal(row["instance"], Json(0)));
}

TEST_F(Listing, ARemovedModuleShowsDisconnected) {
  Registry registry = open_registry();
  auto line = line_to(manifests[1], "PERMISSIONS");
  // The removal is one more receipt for instance 1 with the removed flag set; the earlier receipts
  // stay in the line before it.
  line.push_back(receipt_for(manifests[1], "REMOVE", "DISCONNECTED", "STOPPED", 1, {}, true));
  testing::record(registry, line);
  Json listing = registry.list();
  const Json& row = *row_of(listing, "tolva.clocks");
  EXPECT_EQ(row["state"], "DISCONNECTED");
  EXPECT_EQ(row["health"], "STOPPED");
  EXPECT_EQ(row["removed"], true);
}

TEST_F(Listing, AChangedModuleFileHoldsOnlyItsRow) {
  Registry registry = open_registry();
  // Changed after the registry was opened, so the listing itself has to notice that the file no
  // longer matches the digest in the manifest.
  write_file(catalogue() / "tolva.clocks/payload/app.js", "changed", 0644);
  Json listing = registry.list();
  const Json& clocks = *row_of(listing, "tolva.clocks");
  EXPECT_EQ(clocks["manifest_status"], "HOLD");
  EXPECT_EQ(clocks["manifest_error"], "MODULE_FILE_HASH_MISMATCH");
  // The manifest and the fields taken from it are left out when verification fails, so a reader
  // must look at manifest_status before using them.
  EXPECT_FALSE(clocks.contains("manifest"));
  EXPECT_FALSE(clocks.contains("permissions_declared"));
  EXPECT_EQ((*row_of(listing, "tolva.weather"))["manifest_status"], "VERIFIED");
}

TEST_F(Listing, FailureAnswers) {
  {
    Registry registry = open_registry();
    base::FakeClock clock;
    auto busy = Registry::open(catalogue(), root(), clock);
    ASSERT_TRUE(busy);
    // The lock is taken after both registries are open, so list() is the call that meets it.
    testing::LockHolder holder(root() / "registry.lock");
    Json listing = busy->list();
    // Comparing the whole object also proves that nothing else is present; a failure answer has no
    // receipt_head, for example.
    EXPECT_EQ(listing, Json({{"schema", "TOLVA_CONSTELLATION_REGISTRY_V1"},
                             {"modules", Json::array()},
                             {"health", "HOLD"},
                             {"error", "JOURNAL_BUSY"},
                             {"privilege_isolation", "HOLD_SAME_UID"}}));
  }
  Registry registry = open_registry();
  // One line that is not JSON is enough to make the whole journal unreadable, and the listing then
  // reports no modules instead of some of them.
  write_file(root() / "receipts.jsonl", "x\n", 0600);
  Json listing = registry.list();
  EXPECT_EQ(listing["error"], "JOURNAL_INVALID");
  EXPECT_TRUE(listing["modules"].empty());
}

TEST_F(Listing, TheListingWritesNothing) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[1], "PERMISSIONS"));
  const std::string journal = read_file(root() / "receipts.jsonl");
  const std::string head = read_file(root() / "receipt-head.json");
  // The result is dropped on purpose, since the test compares the bytes of both files before and
  // after the call.
  registry.list();
  EXPECT_EQ(read_file(root() / "receipts.jsonl"), journal);
  EXPECT_EQ(read_file(root() / "receipt-head.json"), head);
}

// Two modules that depend on each other. Index 0 of manifests is tolva.app and index 1 is
// tolva.base, which alone declares a permission.
class Dependencies : public testing::CatalogueFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    ModuleSpec app("tolva.app");
    app.dependencies = {"tolva.base"};
    ModuleSpec base_module("tolva.base");
    base_module.permissions = {"base.read"};
    base_module.dependencies = {"tolva.app"};  // a loop: app -> base -> app
    manifests = build({app, base_module});
  }
  std::vector<Json> manifests;
};

TEST_F(Dependencies, RunningModulesAreHeldWhileADependencyIsNotRunning) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[0], "READY"));
  // BOUND comes before READY, so the base counts as unavailable and the loop back to the app is
  // not what gets reported.
  testing::record(registry, line_to(manifests[1], "BOUND"));
  Listing::run_without_service(registry, "tolva.app");
  Json listing = registry.list();
  const Json& app = *row_of(listing, "tolva.app");
  EXPECT_EQ(app["health"], "HOLD");
  EXPECT_EQ(app["dependency_error"], "MODULE_DEPENDENCY_UNAVAILABLE");
}

TEST_F(Dependencies, ALoopOfRunningModulesIsACycle) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[0], "READY"));
  testing::record(registry, line_to(manifests[1], "READY"));
  Listing::run_without_service(registry, "tolva.app");
  // Both modules must be READY and running here. If one were not, the answer would be
  // MODULE_DEPENDENCY_UNAVAILABLE and the loop would stay hidden.
  Listing::run_without_service(registry, "tolva.base");
  Json listing = registry.list();
  EXPECT_EQ((*row_of(listing, "tolva.app"))["dependency_error"], "MODULE_DEPENDENCY_CYCLE");
  EXPECT_EQ((*row_of(listing, "tolva.base"))["dependency_error"], "MODULE_DEPENDENCY_CYCLE");
}

// Runs check_dependencies for tolva.app while the condition of tolva.base varies. The cases show
// an order of judgement: a dependency that is not ready and running is unavailable, one with the
// wrong permissions needs binding, and one that passes both is followed further, where the loop
// back to the app appears.
TEST_F(Dependencies, ChecksOfOneDependency) {
  struct Case {
    const char* name;
    std::vector<Receipt> base_line;
    bool running;
    std::string want;
  };
  const std::vector<std::string> declared = {"base.read"};
  // Replaces the permissions on the BOUND receipt and repeats them on the READY one, so the two
  // agree with each other. Passing an empty list leaves base.read declared but not bound.
  auto with_permissions = [&](std::vector<std::string> permissions) {
    auto line = line_to(manifests[1], "BOUND");
    line.back().permissions = std::move(permissions);
    line.push_back(receipt_for(manifests[1], "TRANSITION", "READY", "RUNNING", 1, line.back().permissions));
    return line;
  };
  // Ends with a HEALTH_HOLD receipt: the state is still ACTIVE, but the health is HOLD. That makes
  // the dependency unavailable even though its lease is held and it is marked as running.
  auto held = [&] {
    auto line = line_to(manifests[1], "ACTIVE");
    line.push_back(receipt_for(manifests[1], "HEALTH_HOLD", "ACTIVE", "HOLD", 1, declared));
    return line;
  };
  const Case kCases[] = {
      {"not installed", {}, false, "MODULE_DEPENDENCY_UNAVAILABLE"},
      {"only bound", line_to(manifests[1], "BOUND"), true, "MODULE_DEPENDENCY_UNAVAILABLE"},
      {"ready but not running here", line_to(manifests[1], "READY"), false, "MODULE_DEPENDENCY_UNAVAILABLE"},
      {"held", held(), true, "MODULE_DEPENDENCY_UNAVAILABLE"},
      {"running with other permissions", with_permissions({}), true, "PERMISSION_BINDING_REQUIRED"},
      {"running, depending back on the module", line_to(manifests[1], "READY"), true, "MODULE_DEPENDENCY_CYCLE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    testing::record(registry, line_to(manifests[0], "READY"));
    Listing::run_without_service(registry, "tolva.app");
    // An empty line means that the base was never installed, so no receipt is recorded for it.
    if (!c.base_line.empty()) testing::record(registry, c.base_line);
    if (c.running) Listing::run_without_service(registry, "tolva.base");
    // Kept in a named variable so that the lock lasts to the end of the loop body, through loading
    // the journal and the checks on it.
    auto lock = lock_registry(root());
    auto state = load_journal(registry).value();
    auto manifest = load_manifest(registry, "tolva.app").value();
    // Starts empty, since the walk begins at tolva.app and no module has been visited yet.
    std::set<std::string> path;
    auto checked = check_dependencies(registry, "tolva.app", manifest, state, path);
    EXPECT_EQ(checked ? "" : checked.error(), c.want);
  }
}

// Bound and declared permissions must match as sets, in any order, yet a repeat is refused:
// declared a against bound a, a fails although both reduce to the same set. Sorting and removing
// duplicates before comparing would lose that rule.
TEST(InstalledChecks, PermissionBinding) {
  struct Case {
    const char* name;
    std::vector<std::string> declared;
    std::vector<std::string> bound;
    bool ok;
  };
  const Case kCases[] = {
      {"both empty", {}, {}, true},
      {"same set in another order", {"a", "b"}, {"b", "a"}, true},
      {"one missing", {"a", "b"}, {"a"}, false},
      {"one extra", {"a"}, {"a", "b"}, false},
      {"repeated in the bound list", {"a"}, {"a", "a"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_permission_binding(c.declared, c.bound);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error(), "PERMISSION_BINDING_REQUIRED");
    }
  }
}

TEST_F(Listing, InstalledReceipt) {
  Registry registry = open_registry();
  auto line = line_to(manifests[1], "PERMISSIONS");
  line.push_back(receipt_for(manifests[1], "REMOVE", "DISCONNECTED", "STOPPED", 1, {}, true));
  testing::record(registry, line);
  // Stops at BOUND, which already counts as installed; a module does not have to be running for
  // installed_receipt to find it.
  testing::record(registry, line_to(manifests[0], "BOUND"));
  auto lock = lock_registry(root());
  auto state = load_journal(registry).value();
  EXPECT_TRUE(installed_receipt(registry, state, "tolva.weather"));
  // The module does have receipts, but the latest one is a removal, and that is answered as not
  // installed.
  auto removed = installed_receipt(registry, state, "tolva.clocks");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "MODULE_NOT_INSTALLED");
  // An id with neither a catalogue entry nor receipts is refused as well, and looking it up does
  // not throw.
  EXPECT_FALSE(installed_receipt(registry, state, "tolva.notes"));

  // Another seal in the catalogue: the installed build no longer counts.
  registry.catalogue["tolva.weather"].module_sha256 = std::string(64, 'c');
  EXPECT_FALSE(installed_receipt(registry, state, "tolva.weather"));
}

}  // namespace
}  // namespace tolva::constellation
