/*
 * Exercises the module host over real folders, from opening a catalogue and registry to listing
 * modules and producing bundle records. open_modules yields a host or an error code, make_modules
 * wraps either one, and tolva_modules_list and bundled_modules then work through that wrapper.
 * Core setup is the gate for listings: until its stored state is complete, rows come back as HOLD
 * with a reason, and afterwards they show the module's own state. bundled_modules is the stricter
 * call, since one failing module ends its list where the listing only marks that row. A test that
 * needs records therefore takes them before it alters a payload.
 */
#include "src/modules/module_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "src/constellation/listing.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "tests/registry/module_fixture.hpp"

namespace tolva {

using core_setup::Core;
using core_setup::CoreSetup;
using core_setup::Phase;
using core_setup::check_core_folder;
using core_setup::default_core_state;
using core_setup::save_core;
using core_setup::setup_complete;
using modules::ModuleHost;
using modules::Modules;
using modules::bundle_record;
using modules::bundled_modules;
using modules::make_modules;
using modules::modules_list;
using modules::open_modules;
using modules::tolva_modules_list;
using modules::with_module_host;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::line_to;
using testing::ModuleSpec;
using testing::write_file;

class ModuleHostTest : public testing::CatalogueFixture {
 public:
  // The build order fixes the indexes used below: manifests[0] is tolva.weather, manifests[1]
  // tolva.clocks and manifests[2] tolva.notes. Listings and records come back ordered by id
  // instead, so the two must not be indexed alike.
  void SetUp() override {
    CatalogueFixture::SetUp();
    ModuleSpec weather("tolva.weather", "1.2.1");
    weather.permissions = {"weather.local_profile"};
    weather.files = {{"payload/a.js", "a"}, {"payload/b.css", "b"}, {"payload/c.js", "c"}};
    weather.ui = {"payload/a.js"};
    manifests = build({weather, ModuleSpec("tolva.clocks"), ModuleSpec("tolva.notes")});
  }

  fs::path core_folder() const { return data() / "core"; }

  // Each call opens a new host over the same folders, so a second host sees only what an earlier
  // one left on disk. The host is moved out and the caller owns it.
  ModuleHost open_host() {
    auto host = open_modules(catalogue(), root());
    EXPECT_TRUE(host) << (host ? "" : host.error());
    return std::move(host.value());
  }

  // Core setup finished: phase COMPLETE with the standard selection, the given records stored as reviewed.
  void complete_core_setup(std::vector<Json> bundled) {
    // The folder check comes before save_core writes there. A failing ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(check_core_folder(core_folder(), true));
    Core core = default_core_state();
    core.phase = Phase::complete;
    platform::MachineWire machine;
    machine.os = "linux";
    machine.architecture = "x86_64";
    machine.display_backend = "none";
    core.machine = machine;
    core.bundled = std::move(bundled);
    auto saved = save_core(core_folder(), core);
    ASSERT_TRUE(saved) << saved.error();
    auto complete = setup_complete(CoreSetup{core_folder(), true});
    // Two conditions are checked: the stored state could be read, and what was read counts as
    // complete.
    ASSERT_TRUE(complete && *complete);
  }

  std::vector<Json> manifests;
};

// Returns a reference into the listing, which must outlive it. An absent id fails the test and
// yields a static null value, so the reference still has an object behind it after the return.
const Json& row_of(const Json& listing, const std::string& id) {
  for (const auto& row : listing["modules"]) {
    if (row["module_id"] == id) return row;
  }
  static const Json none;
  ADD_FAILURE() << "no row for " << id;
  return none;
}

TEST_F(ModuleHostTest, OpeningBuildsTheHostBesideTheCoreFolder) {
  ModuleHost host = open_host();
  EXPECT_EQ(host.core.folder, core_folder());
  EXPECT_TRUE(host.core.strict_selection);
  EXPECT_TRUE(host.owner_enabled.empty());
  EXPECT_EQ(host.registry.catalogue.size(), 3u);
}

TEST_F(ModuleHostTest, AnUnopenableRegistryIsAnsweredByEveryUse) {
  // The mode is set explicitly because the one create_directories gives depends on the umask. With
  // 0755, group and others can read and enter the registry root, and opening answers
  // STATE_PATH_INVALID.
  fs::create_directories(root());
  ::chmod(root().c_str(), 0755);
  auto opened = open_modules(catalogue(), root());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "STATE_PATH_INVALID");

  Modules modules = make_modules(std::move(opened));
  // The second round shows that the stored error is not used up by the first call.
  for (int i = 0; i < 2; ++i) {
    auto listed = tolva_modules_list(modules);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "STATE_PATH_INVALID");
    auto bundled = bundled_modules(modules);
    ASSERT_FALSE(bundled);
    EXPECT_EQ(bundled.error(), "STATE_PATH_INVALID");
  }
}

TEST_F(ModuleHostTest, BeforeCoreSetupCompletesEveryRowIsHeld) {
  {
    // The inner scope destroys this host before the next one opens, so the READY seen later must
    // come from the stored receipt and not from memory.
    ModuleHost host = open_host();
    testing::record(host.registry, line_to(manifests[1], "READY"));
  }
  // Altering one payload file makes tolva.notes alone fail its hash check, while the listing still
  // succeeds with three rows.
  write_file(catalogue() / "tolva.notes/payload/app.js", "changed", 0644);
  Modules modules = make_modules(open_host());
  auto listed = tolva_modules_list(modules);
  ASSERT_TRUE(listed) << listed.error();
  const Json& listing = *listed;
  ASSERT_EQ(listing["modules"].size(), 3u);
  // While setup is incomplete, state is overwritten with HOLD and the module's real state moves to
  // lifecycle_state. Hash checking still runs, so hash_verified keeps its true value per module.
  for (const auto& row : listing["modules"]) {
    SCOPED_TRACE(row["module_id"].get<std::string>());
    EXPECT_EQ(row["state"], "HOLD");
    EXPECT_EQ(row["hold_reason"], "CORE_SETUP_INCOMPLETE");
    EXPECT_EQ(row["permissions_bound"], false);
    EXPECT_TRUE(row["service_pid"].is_null());
  }
  EXPECT_EQ(row_of(listing, "tolva.clocks")["lifecycle_state"], "READY");
  EXPECT_EQ(row_of(listing, "tolva.weather")["lifecycle_state"], "AVAILABLE");
  EXPECT_EQ(row_of(listing, "tolva.clocks")["hash_verified"], true);
  EXPECT_EQ(row_of(listing, "tolva.notes")["hash_verified"], false);
}

TEST_F(ModuleHostTest, AnUnreadableCoreStateHoldsRowsWithItsCode) {
  ModuleHost host = open_host();
  ASSERT_TRUE(check_core_folder(core_folder(), true));
  // The host is already open at this point, so the listing has to read the core state when it is
  // asked. An empty object is not a valid state, and the code from setup_complete becomes the hold
  // reason of the rows.
  write_file(core_folder() / "state.json", "{}", 0644);
  auto gate = setup_complete(host.core);
  ASSERT_FALSE(gate);
  Json listing = modules_list(host);
  for (const auto& row : listing["modules"]) EXPECT_EQ(row["hold_reason"], gate.error());
}

TEST_F(ModuleHostTest, AfterCoreSetupCompletesRowsAreMarkedOnly) {
  ModuleHost host = open_host();
  testing::record(host.registry, line_to(manifests[1], "READY"));
  Modules modules = make_modules(std::move(host));
  // Records must be taken before tolva.notes is altered below, because bundled_modules would then
  // answer an error and leave nothing to store as reviewed.
  auto records = bundled_modules(modules);
  ASSERT_TRUE(records) << records.error();
  complete_core_setup(*records);
  write_file(catalogue() / "tolva.notes/payload/app.js", "changed", 0644);

  auto listed = tolva_modules_list(modules);
  ASSERT_TRUE(listed) << listed.error();
  struct Case {
    const char* id;
    const char* state;
    bool hash_verified;
    bool permissions_bound;
  };
  // tolva.clocks has a READY receipt and counts as bound. The other two were not installed, so
  // they stay AVAILABLE and unbound, and the altered tolva.notes is marked by hash_verified
  // without being held.
  const Case kCases[] = {
      {"tolva.clocks", "READY", true, true},
      {"tolva.weather", "AVAILABLE", true, false},
      {"tolva.notes", "AVAILABLE", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    const Json& row = row_of(*listed, c.id);
    EXPECT_EQ(row["state"], c.state);
    EXPECT_EQ(row["hash_verified"], c.hash_verified);
    EXPECT_EQ(row["permissions_bound"], c.permissions_bound);
    EXPECT_FALSE(row.contains("lifecycle_state"));
    EXPECT_FALSE(row.contains("hold_reason"));
  }
}

TEST_F(ModuleHostTest, AListingErrorIsAnsweredUnchanged) {
  Modules modules = make_modules(open_host());
  // The extra space leaves the JSON valid but changes the bytes, which is enough for
  // CATALOGUE_CHANGED. The listing reports this inside a successful result, as a failure listing,
  // while bundled_modules returns it as an error.
  write_file(catalogue() / "registry.json", testing::read_file(catalogue() / "registry.json") + " ", 0644);
  auto listed = tolva_modules_list(modules);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, constellation::listing_failure("CATALOGUE_CHANGED"));
  auto bundled = bundled_modules(modules);
  ASSERT_FALSE(bundled);
  EXPECT_EQ(bundled.error(), "CATALOGUE_CHANGED");
}

TEST_F(ModuleHostTest, BundledModulesAnswersOneRecordPerModule) {
  Modules modules = make_modules(open_host());
  auto records = bundled_modules(modules);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0]["module_id"], "tolva.clocks");
  // Index 2 is tolva.weather because records are ordered by id, although its manifest is at index
  // 0. Its three payload files give asset_count 3.
  EXPECT_EQ((*records)[2], Json({{"module_id", "tolva.weather"},
                                 {"display_name", "tolva.weather"},
                                 {"module_version", "1.2.1"},
                                 {"module_sha256", manifests[0]["module_sha256"]},
                                 {"permissions", {"weather.local_profile"}},
                                 {"asset_count", 3},
                                 {"verified", true}}));
  // JSON equality treats signed and unsigned numbers of the same value as equal, so the comparison
  // above cannot tell the stored type.
  EXPECT_TRUE((*records)[2]["asset_count"].is_number_unsigned());

  // One module that does not verify ends the list with its code.
  write_file(catalogue() / "tolva.notes/payload/app.js", "changed", 0644);
  auto refused = bundled_modules(modules);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MODULE_FILE_HASH_MISMATCH");
}

TEST_F(ModuleHostTest, BundledModulesNeedsOneToThirtyTwoModules) {
  struct Case {
    int modules;
    bool ok;
  };
  const Case kCases[] = {{1, true}, {32, true}, {33, false}, {0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.modules);
    // Both folders are wiped so that no module or receipt of the previous case remains. Only the
    // base SetUp runs again, because this fixture's own would add its three modules to the count.
    fs::remove_all(catalogue());
    fs::remove_all(data());
    CatalogueFixture::SetUp();
    std::vector<ModuleSpec> specs;
    for (int i = 0; i < c.modules; ++i) {
      char id[32];
      // Zero padding keeps text order equal to number order: tolva.m02 sorts before tolva.m10,
      // which tolva.m2 would not.
      std::snprintf(id, sizeof id, "tolva.m%02d", i);
      specs.emplace_back(id);
    }
    build(specs);
    Modules modules = make_modules(open_host());
    auto records = bundled_modules(modules);
    ASSERT_EQ(records.has_value(), c.ok) << (records ? "" : records.error());
    if (c.ok) {
      ASSERT_EQ(records->size(), static_cast<std::size_t>(c.modules));
      // A strict less-than between neighbours proves the order and also rules out duplicate ids.
      for (std::size_t i = 1; i < records->size(); ++i) {
        EXPECT_LT((*records)[i - 1]["module_id"].get<std::string>(), (*records)[i]["module_id"].get<std::string>());
      }
    } else {
      EXPECT_EQ(records.error(), "CORE_BUNDLES_UNAVAILABLE");
    }
  }
}

TEST(BundleRecord, FromListingRows) {
  const Json files = {{"a.js", std::string(64, 'a')}, {"b.js", std::string(64, 'b')}};
  struct Case {
    const char* name;
    Json row;
    std::string want_error;
    Json want;
  };
  // The status must match VERIFIED exactly, including case. A held row passes on its
  // manifest_error when it has one, and other unusable rows fall back to
  // CORE_BUNDLE_VERIFICATION_FAILED. Absent permissions become null, not an empty list, and
  // asset_count is the number of entries in files, here 2.
  const Case kCases[] = {
      {"manifest without permissions",
       {{"manifest_status", "VERIFIED"},
        {"manifest", {{"module_id", "tolva.x"}, {"module_version", "1.0.0"}, {"module_sha256", "s"}, {"files", files}}}},
       "",
       {{"module_id", "tolva.x"},
        {"display_name", "tolva.x"},
        {"module_version", "1.0.0"},
        {"module_sha256", "s"},
        {"permissions", nullptr},
        {"asset_count", 2},
        {"verified", true}}},
      {"manifest held with its code", {{"manifest_status", "HOLD"}, {"manifest_error", "MODULE_UNKNOWN"}},
       "MODULE_UNKNOWN", nullptr},
      {"manifest held without a code", {{"manifest_status", "HOLD"}}, "CORE_BUNDLE_VERIFICATION_FAILED", nullptr},
      {"status in another case", {{"manifest_status", "verified"}}, "CORE_BUNDLE_VERIFICATION_FAILED", nullptr},
      {"verified without a manifest", {{"manifest_status", "VERIFIED"}}, "CORE_BUNDLE_VERIFICATION_FAILED",
       nullptr},
      {"files not an object",
       {{"manifest_status", "VERIFIED"}, {"manifest", {{"module_id", "tolva.x"}, {"files", Json::array()}}}},
       "CORE_BUNDLE_VERIFICATION_FAILED", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto record = bundle_record(c.row);
    if (c.want_error.empty()) {
      ASSERT_TRUE(record) << record.error();
      EXPECT_EQ(*record, c.want);
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), c.want_error);
    }
  }
}

TEST_F(ModuleHostTest, APoisonedLockIsAnsweredByEveryUse) {
  Modules modules = make_modules(open_host());
  // The exception passes through to the caller and leaves the lock poisoned, so later calls answer
  // the lock text without reaching the registry. The lambda spells out its return type because a
  // body that only throws would deduce void.
  EXPECT_THROW(with_module_host(modules, [](ModuleHost&) -> Result<int> { throw std::runtime_error("broken"); }),
               std::runtime_error);
  auto listed = tolva_modules_list(modules);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Module registry lock failed.");
  auto bundled = bundled_modules(modules);
  ASSERT_FALSE(bundled);
  EXPECT_EQ(bundled.error(), "Module registry lock failed.");
}

}  // namespace
}  // namespace tolva
