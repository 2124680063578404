// The built-in modules as the build lays them out: both load and verify through the real registry and
// module host, carry the values their manifests must declare, and a changed byte anywhere holds the module.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/constellation/loading.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/weather_api_host.hpp"
#include "src/modules/module_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

using modules::Modules;
using modules::bundled_modules;
using modules::make_modules;
using modules::open_modules;
using modules::tolva_modules_list;

namespace {

namespace fs = std::filesystem;
using base::Json;

// The path is fixed at build time by a macro. Tests read this folder directly only to inspect it;
// those that change files work on the copy under temp_, because a change made here would carry
// over into later runs.
const fs::path kBuiltModules = TOLVA_BUILTIN_MODULES_DIR;

// A parse failure is recorded without stopping the test, and a null Json comes back in place of
// the content. EXPECT is used because the fatal ASSERT macros need a function that returns void.
Json read_json(const fs::path& path) {
  auto value = base::parse_strict_value(read_file(path));
  EXPECT_TRUE(value.has_value()) << path;
  return value ? *value : Json();
}

// A private copy of the built catalogue folder (modes kept) and a fresh registry root beside it, so a test
// may change files without touching the build's own folder.
class BuiltinModules : public ::testing::Test {
 protected:
  // Each test gets its own copy. If the ASSERT in fresh_copy fails here, googletest does not run
  // the test body.
  void SetUp() override { fresh_copy(); }

  // Puts the fixture back to its starting state. It also runs between the cases of one test, so it
  // has to clear what an earlier case left behind as well as fill an empty folder.
  void fresh_copy() {
    ASSERT_TRUE(fs::is_directory(kBuiltModules)) << "build the tolva_builtin_modules target first";
    // Both trees must go. Without overwrite options fs::copy reports an error on a file that
    // already exists, and a kept registry root would carry state from one case into the next.
    fs::remove_all(temp_ / "resources");
    fs::remove_all(temp_ / "data");
    // Only the parent of the catalogue is made here, since fs::copy creates the last folder
    // itself. Nothing is created under data, so the registry starts without a root folder.
    fs::create_directories(temp_ / "resources");
    fs::copy(kBuiltModules, catalogue(), fs::copy_options::recursive);
  }

  fs::path catalogue() const { return temp_ / "resources" / "modules"; }
  fs::path registry_root() const { return temp_ / "data" / "constellation"; }

  // Opens the modules on the copied catalogue and the new registry root, so fresh_copy must have
  // run first.
  Modules open() { return make_modules(open_modules(catalogue(), registry_root())); }

  // Requests a new listing on each call, so a row can be compared before and after a file changes.
  // A missing row is recorded as a failure and answered with a null Json, which lets the caller's
  // other checks still report.
  Json listing_row(Modules& modules, const std::string& id) {
    auto listing = tolva_modules_list(modules);
    EXPECT_TRUE(listing.has_value());
    if (!listing) return Json();
    for (const auto& row : (*listing)["modules"]) {
      // The default "" means a row without a module_id simply fails to match instead of throwing.
      if (row.value("module_id", "") == id) return row;
    }
    ADD_FAILURE() << "no row for " << id;
    return Json();
  }

  TempDir temp_;
};

TEST_F(BuiltinModules, TheFolderHoldsTheCatalogueAndOneFolderPerModule) {
  // The whole set of names is compared, so a stray file in the built folder fails the test just as
  // a missing module does.
  EXPECT_EQ(names_in(kBuiltModules), (std::set<std::string>{"registry.json", "tolva.clocks", "tolva.weather"}));
  const Json catalogue = read_json(kBuiltModules / "registry.json");
  EXPECT_EQ(catalogue["schema"], "TOLVA_MODULE_CATALOGUE_V1");
  ASSERT_EQ(catalogue["modules"].size(), 2u);
  // The catalogue's own order: weather first, then clocks.
  EXPECT_EQ(catalogue["modules"][0]["module_id"], "tolva.weather");
  EXPECT_EQ(catalogue["modules"][0]["module_version"], "1.2.1");
  EXPECT_EQ(catalogue["modules"][1]["module_id"], "tolva.clocks");
  EXPECT_EQ(catalogue["modules"][1]["module_version"], "1.0.0");

  for (const auto& row : catalogue["modules"]) {
    const std::string id = row["module_id"];
    SCOPED_TRACE(id);
    const Json manifest = read_json(kBuiltModules / id / "module.json");
    // The digest is recomputed from the manifest and must agree in two places: the module_sha256
    // stored in that same manifest and the one in its catalogue row. A manifest rebuilt without
    // its catalogue row fails on the second comparison.
    auto seal = base::module_sha256(manifest);
    ASSERT_TRUE(seal.has_value());
    EXPECT_EQ(*seal, manifest["module_sha256"]);
    EXPECT_EQ(*seal, row["module_sha256"]);
  }
}

TEST_F(BuiltinModules, BundledModulesAnswersBothVerified) {
  Modules modules = open();
  auto records = bundled_modules(modules);
  ASSERT_TRUE(records.has_value()) << records.error();
  // Fatal on purpose, because the loop below indexes records 0 and 1.
  ASSERT_EQ(records->size(), 2u);

  // The asset counts equal the number of files each manifest lists: three payload files for the
  // clocks, and for the weather ten payload files plus the service program, which makes 11.
  struct Want {
    const char* id;
    const char* version;
    std::uint64_t assets;
    std::vector<std::string> permissions;
  };
  // The listing is in module-id order.
  const Want kWant[] = {
      {"tolva.clocks", "1.0.0", 3, {"clocks.local_store"}},
      {"tolva.weather", "1.2.1", 11, {"weather.local_profile", "weather.provider_after_owner_enable"}},
  };
  // The catalogue lists weather first while the records start with clocks, so the digests are
  // matched by module_id and not by position.
  const Json catalogue_rows = read_json(catalogue() / "registry.json")["modules"];
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kWant[i].id);
    const Json& record = (*records)[i];
    EXPECT_EQ(record["module_id"], kWant[i].id);
    // The display name in these records is the module id itself, not a separate title.
    EXPECT_EQ(record["display_name"], kWant[i].id);
    EXPECT_EQ(record["module_version"], kWant[i].version);
    EXPECT_EQ(record["asset_count"], kWant[i].assets);
    EXPECT_EQ(record["permissions"], Json(kWant[i].permissions));
    EXPECT_EQ(record["verified"], true);
    for (const auto& row : catalogue_rows) {
      if (row["module_id"] == kWant[i].id) {
        EXPECT_EQ(record["module_sha256"], row["module_sha256"]);
      }
    }
  }
}

TEST_F(BuiltinModules, ManifestsDeclareWhatEachModuleIs) {
  auto registry = constellation::Registry::open(catalogue(), registry_root());
  ASSERT_TRUE(registry.has_value()) << registry.error();
  // Taken before the first load_manifest and kept in a named variable, so that whatever it holds
  // lasts through both loads instead of ending with this statement.
  auto lock = constellation::lock_registry(registry_root());
  ASSERT_TRUE(lock.has_value());

  auto weather = constellation::load_manifest(*registry, "tolva.weather");
  ASSERT_TRUE(weather.has_value()) << weather.error();
  EXPECT_EQ(weather->publisher, "BraskArray");
  EXPECT_EQ(weather->service_entrypoint, "service/tolva-weather-service");
  EXPECT_EQ(weather->entrypoints.service, "service/tolva-weather-service");
  EXPECT_EQ(weather->entrypoints.ui, (std::vector<std::string>{"payload/weather-card.css", "payload/weather-card.js"}));
  EXPECT_EQ(weather->ui_surfaces, (std::vector<std::string>{"HOME", "TODAY"}));
  // The one host the service program may reach is the one it is built to reach.
  EXPECT_EQ(weather->network_hosts,
            (std::vector<std::string>{std::string(constellation::weather::kWeatherApiHost)}));
  EXPECT_EQ(weather->filesystem_scope, (std::vector<std::string>{"$XDG_DATA_HOME/tolva/weather-profile.json",
                                                                 "$XDG_DATA_HOME/tolva/weather-last.json"}));
  EXPECT_EQ(weather->state_schema, "TOLVA_WEATHER_STATE_V1");
  // Only the paths are collected; the digests are covered by the verification tests. The expected
  // list is in path order, so the comparison covers the iteration order of files too.
  std::vector<std::string> weather_files;
  for (const auto& [path, digest] : weather->files) weather_files.push_back(path);
  EXPECT_EQ(weather_files,
            (std::vector<std::string>{"payload/gazetteer-core.js", "payload/gazetteer-postal-AU.js",
                                      "payload/gazetteer-postal-CA.js", "payload/gazetteer-postal-DE.js",
                                      "payload/gazetteer-postal-FR.js", "payload/gazetteer-postal-GB.js",
                                      "payload/gazetteer-postal-US.js", "payload/place-search.js",
                                      "payload/weather-card.css", "payload/weather-card.js",
                                      "service/tolva-weather-service"}));

  auto clocks = constellation::load_manifest(*registry, "tolva.clocks");
  ASSERT_TRUE(clocks.has_value()) << clocks.error();
  // A module without a service program carries empty strings here, not an absent value.
  EXPECT_EQ(clocks->service_entrypoint, "");
  EXPECT_EQ(clocks->entrypoints.service, "");
  // The order the page loads them in.
  EXPECT_EQ(clocks->entrypoints.ui,
            (std::vector<std::string>{"payload/clocks.css", "payload/clocks-data.js", "payload/clocks.js"}));
  EXPECT_TRUE(clocks->network_hosts.empty());
  EXPECT_TRUE(clocks->filesystem_scope.empty());
  EXPECT_EQ(clocks->permissions, (std::vector<std::string>{"clocks.local_store"}));
  EXPECT_EQ(clocks->state_schema, "TOLVA_CLOCKS_STATE_V1");
  EXPECT_EQ(clocks->files.size(), 3u);

  // Rules shared by both modules: the manifest passes check_manifest again after loading, depends
  // on no other module, and declares no House access, secrets, authority effect or Mirell access.
  for (const auto* manifest : {&*weather, &*clocks}) {
    SCOPED_TRACE(manifest->module_id);
    EXPECT_TRUE(constellation::check_manifest(*manifest).has_value());
    EXPECT_TRUE(manifest->dependencies.empty());
    EXPECT_TRUE(manifest->House_reads.empty() && manifest->House_writes.empty() && manifest->secrets.empty());
    EXPECT_EQ(manifest->authority_effect, "NONE");
    EXPECT_EQ(manifest->Mirell_access, "NONE");
  }
}

// Changes one bit of one byte, counted back from the end: with 100 bytes and from_end 10, index 89
// changes, and from_end 0 is the last byte. The file size stays the same, so a size comparison
// alone could not notice it.
void flip_byte(const fs::path& path, std::size_t from_end) {
  std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), from_end);
  bytes[bytes.size() - 1 - from_end] ^= 0x01;
  // The mode is read before the rewrite and passed on, so only the content differs and the service
  // program keeps its execute bits. The mask 07777 drops the file type bits from st_mode.
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  write_file(path, bytes, status.st_mode & 07777);
}

TEST_F(BuiltinModules, AChangedModuleIsHeldAndTheOtherStaysVerified) {
  // One change to one module, with the code that both the listing row and bundled_modules must
  // then report.
  struct Case {
    const char* name;
    const char* module;
    std::function<void(const fs::path&)> change;  // given the catalogue folder
    const char* code;
  };
  const Case kCases[] = {
      {"a byte of the weather card", "tolva.weather",
       [](const fs::path& c) { flip_byte(c / "tolva.weather/payload/weather-card.js", 10); },
       "MODULE_FILE_HASH_MISMATCH"},
      {"a byte of the gazetteer", "tolva.weather",
       [](const fs::path& c) { flip_byte(c / "tolva.weather/payload/gazetteer-core.js", 100); },
       "MODULE_FILE_HASH_MISMATCH"},
      {"a byte of the weather service program", "tolva.weather",
       [](const fs::path& c) { flip_byte(c / "tolva.weather/service/tolva-weather-service", 0); },
       "MODULE_FILE_HASH_MISMATCH"},
      {"a byte of the clock zones", "tolva.clocks",
       [](const fs::path& c) { flip_byte(c / "tolva.clocks/payload/clocks-data.js", 20); },
       "MODULE_FILE_HASH_MISMATCH"},
      {"a file the manifest does not list", "tolva.clocks",
       [](const fs::path& c) { write_file(c / "tolva.clocks/payload/extra.js", "1;\n", 0644); },
       "MODULE_FILE_SET_MISMATCH"},
      {"a listed file removed", "tolva.weather",
       [](const fs::path& c) { fs::remove(c / "tolva.weather/payload/gazetteer-postal-FR.js"); },
       "MODULE_FILE_SET_MISMATCH"},
      {"the manifest edited under its seal", "tolva.clocks",
       [](const fs::path& c) {
         // Swaps one letter for another, so the text keeps its length and stays valid JSON while
         // the stored module_sha256 is left alone. If the publisher text were absent, replace
         // would throw instead of letting the case pass unchanged.
         std::string text = read_file(c / "tolva.clocks/module.json");
         const std::string from = "\"BraskArray\"";
         text.replace(text.find(from), from.size(), "\"BraskArrax\"");
         write_file(c / "tolva.clocks/module.json", text, 0644);
       },
       "MODULE_CATALOGUE_MISMATCH"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fresh_copy();

    // The modules are opened and confirmed as verified before the change is made. The hold must
    // therefore come from checking the files again on a later call, not from a check done only at
    // opening.
    Modules modules = open();
    ASSERT_TRUE(bundled_modules(modules).has_value());
    c.change(catalogue());

    const std::string other = std::string(c.module) == "tolva.weather" ? "tolva.clocks" : "tolva.weather";
    const Json changed = listing_row(modules, c.module);
    EXPECT_EQ(changed["manifest_status"], "HOLD");
    EXPECT_EQ(changed["manifest_error"], c.code);
    EXPECT_EQ(changed["hash_verified"], false);
    // A held row carries the error code but no manifest, so a caller cannot pick up values from a
    // manifest that failed verification.
    EXPECT_FALSE(changed.contains("manifest"));
    EXPECT_EQ(listing_row(modules, other)["manifest_status"], "VERIFIED");

    // The two calls differ in strictness: the listing still shows the other module as verified,
    // while bundled_modules fails as a whole with the code of the held one.
    auto records = bundled_modules(modules);
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error(), c.code);
  }
}

}  // namespace
}  // namespace tolva::testing
