// Review of the built-in modules: the checks on a freshly listed set and the additions and permission
// changes it yields against the stored list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json.hpp"
#include "src/core_setup/bundle_review.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "tests/core_setup/core_fixtures.hpp"

namespace tolva {

using core_setup::Core;
using core_setup::Phase;
using core_setup::bundle_verification;
using core_setup::new_bundle_records;
using core_setup::read_core;

namespace {

using base::Json;
using testing::bundle_record;
using testing::json_of;

// Puts another bundled list into the sound COMPLETE state. An empty list also moves the phase back
// to array_reviewed, because the state check refuses a COMPLETE core with nothing bundled and the
// stored side has to stay sound for the fresh side to be what a case tests.
Core stored_with(std::vector<Json> bundled) {
  auto core = read_core(testing::complete_state());
  EXPECT_TRUE(core.has_value());
  core->bundled = std::move(bundled);
  if (core->bundled.empty()) core->phase = Phase::array_reviewed;
  return *core;
}

// Takes the record by value, so the caller's copy stays as it was and one base record can serve
// many rows. A discarded value means removal, which leaves null free as an ordinary value to
// store.
Json changed(Json record, const std::string& member, const Json& value) {
  if (value.is_discarded()) record.erase(member);
  else record[member] = value;
  return record;
}

TEST(BundleVerification, FreshListRules) {
  struct Case {
    const char* name;
    std::vector<Json> fresh;
    bool ok;
  };
  const Json weather = bundle_record("tolva.weather");
  const Json drop = Json(Json::value_t::discarded);
  std::vector<Json> thirty_three;
  // The ids m0 to m32 all differ, so the duplicate rule cannot be what refuses the list of 33; the
  // count is.
  for (int i = 0; i < 33; ++i) thirty_three.push_back(bundle_record("m" + std::to_string(i)));
  // Dropping the last record leaves m0 to m31, the longest list that is accepted.
  std::vector<Json> thirty_two(thirty_three.begin(), thirty_three.end() - 1);
  const Case kCases[] = {
      {"one record", {weather}, true},
      {"empty list", {}, false},
      {"32 records", thirty_two, true},
      {"33 records", thirty_three, false},
      {"an eighth member", {changed(weather, "hash_verified", true)}, false},
      {"verified missing", {changed(weather, "verified", drop)}, false},
      {"two records with one module id", {weather, changed(weather, "module_version", "2.0.0")}, false},
      {"a repeated permission", {changed(weather, "permissions", json_of(R"(["network","network"])"))}, false},
      {"two permissions that are not texts", {changed(weather, "permissions", json_of("[1,2]"))}, false},
      {"permissions not an array", {changed(weather, "permissions", "network")}, false},
      {"no permissions", {changed(weather, "permissions", Json::array())}, true},
      {"display name of 256 bytes", {changed(weather, "display_name", std::string(256, 'd'))}, true},
      {"display name of 257 bytes", {changed(weather, "display_name", std::string(257, 'd'))}, false},
      {"blank display name", {changed(weather, "display_name", "\t")}, false},
      {"version of 129 bytes", {changed(weather, "module_version", std::string(129, 'v'))}, false},
      {"upper-case digest fails the state check",
       {changed(weather, "module_sha256", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")}, false},
      {"not an object", {json_of("[]")}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stored list is empty here, so the outcome rests on the fresh list alone.
    auto review = bundle_verification(stored_with({}), c.fresh);
    EXPECT_EQ(review.has_value(), c.ok);
    if (!review) {
      // Each refusal gives this same code, whichever rule was broken, so the traced case name is
      // what tells a failing row apart.
      EXPECT_EQ(review.error(), "CORE_BUNDLE_VERIFICATION_REQUIRED");
    }
  }
}

// The two results compare different things. An addition is a fresh record that differs from the
// stored ones in some member, while a permission change looks at the permissions under one module
// id. So version 2.0.0 of the weather module is an addition without a permission change.
TEST(BundleVerification, AdditionsAndPermissionChanges) {
  struct Case {
    const char* name;
    std::vector<Json> stored;
    std::vector<Json> fresh;
    std::vector<std::string> additions;  // module ids
    std::vector<std::string> permission_changes;
  };
  const Json weather = bundle_record("tolva.weather");
  // With no permissions at all, this module shows that a new id is reported as a permission change
  // even when it asks for nothing.
  const Json clocks = changed(bundle_record("tolva.clocks"), "permissions", Json::array());
  const Json weather_v2 = changed(weather, "module_version", "2.0.0");
  // Holds the same two permissions as weather_two in the opposite order. The order inside a record
  // counts, although the order of the records in the list does not.
  const Json weather_reordered = changed(weather, "permissions", json_of(R"(["location","network"])"));
  const Json weather_two = changed(weather, "permissions", json_of(R"(["network","location"])"));
  const Case kCases[] = {
      {"empty stored list: all are additions and changes", {}, {weather, clocks},
       {"tolva.weather", "tolva.clocks"}, {"tolva.weather", "tolva.clocks"}},
      {"same list", {weather, clocks}, {weather, clocks}, {}, {}},
      {"same records in another order", {weather, clocks}, {clocks, weather}, {}, {}},
      {"new version, same permissions", {weather}, {weather_v2}, {"tolva.weather"}, {}},
      {"new module without permissions", {weather}, {weather, clocks}, {"tolva.clocks"}, {"tolva.clocks"}},
      {"permissions reordered", {weather_two}, {weather_reordered}, {"tolva.weather"}, {"tolva.weather"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto review = bundle_verification(stored_with(c.stored), c.fresh);
    // Stops the test on a refusal, since the lines below read through the result.
    ASSERT_TRUE(review.has_value()) << review.error();
    std::vector<std::string> additions;
    // Additions are whole records. Taking their ids in sequence also pins their order, which is
    // that of the fresh list: weather, then clocks.
    for (const Json& record : review->additions) additions.push_back(record["module_id"].get<std::string>());
    EXPECT_EQ(additions, c.additions);
    EXPECT_EQ(review->permission_changes, c.permission_changes);
    // The review hands back the complete fresh list, unchanged records included, and not just the
    // additions.
    EXPECT_EQ(review->fresh.size(), c.fresh.size());
  }
  // Records compare as JSON values that keep number kinds apart: 3.0 is not the stored 3.
  EXPECT_EQ(new_bundle_records({changed(weather, "asset_count", 3.0)}, stored_with({weather})).size(), 1u);
}

}  // namespace
}  // namespace tolva
