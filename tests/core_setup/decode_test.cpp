// Strict decoding of the page's setup request: the object and array forms of the eleven actions, the
// field readers, and the size limit measured on the compact text.

#include <gtest/gtest.h>

#include <string>

#include "src/base/json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_request.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/core_setup/request_bench.hpp"

namespace tolva {

using core_setup::ArrayMode;
using core_setup::CoreRequest;
using core_setup::Device;
using core_setup::DeviceKind;
using core_setup::Product;
using core_setup::Segment;
using core_setup::Selection;
using core_setup::Tier;
using core_setup::decode_core_request;
using core_setup::to_text;
using modules::make_modules;

namespace {

using base::Json;
using testing::json_of;

// Feeds parsed JSON to decode_core_request and checks what comes back: the action or the error
// code, the decoded fields, and the length at which a request is refused. The table in Forms goes
// through decoded_action, which turns a success into the action's text and a failure into its
// code, so one expected string covers both. request_of_size builds requests of a chosen compact
// length for the limit tests. The last test goes a step further and sends requests through
// RequestBench, to show that a refusal comes before the core folder is created or the modules are
// listed.
std::string decoded_action(const Result<CoreRequest>& decoded) {
  if (!decoded) return decoded.error();
  return std::string(to_text(decoded->action));
}

TEST(CoreRequestDecoding, Forms) {
  struct Case {
    const char* name;
    const char* request;
    const char* want;  // the action decoded, or the code
  };
  // Names match exactly, letter case and blanks included, and an object may hold the action and
  // that action's own fields, nothing more. In the array form the action comes first and its
  // fields follow in a fixed order:
  // ["configure_array","LOCAL_ONLY",[],["APP","PERSONAL","starter"]] gives mode, devices and
  // selection, the last again by position as product, segment and tier. An element too many or too
  // few is refused.
  const Case kCases[] = {
      {"status", R"({"action":"status"})", "status"},
      {"status with another action's field", R"({"action":"status","offer":{}})", "CORE_REQUEST_INVALID"},
      {"status with an unknown key", R"({"action":"status","x":1})", "CORE_REQUEST_INVALID"},
      {"Status", R"({"action":"Status"})", "CORE_REQUEST_INVALID"},
      {"STATUS", R"({"action":"STATUS"})", "CORE_REQUEST_INVALID"},
      {"leading blank", R"({"action":" status"})", "CORE_REQUEST_INVALID"},
      {"action a number", R"({"action":0})", "CORE_REQUEST_INVALID"},
      {"action null", R"({"action":null})", "CORE_REQUEST_INVALID"},
      {"empty object", "{}", "CORE_REQUEST_INVALID"},
      {"empty array", "[]", "CORE_REQUEST_INVALID"},
      {"null", "null", "CORE_REQUEST_INVALID"},
      {"true", "true", "CORE_REQUEST_INVALID"},
      {"a number", "7", "CORE_REQUEST_INVALID"},
      {"a string", R"("status")", "CORE_REQUEST_INVALID"},
      {"check_machine", R"({"action":"check_machine"})", "check_machine"},
      {"refresh_machine", R"({"action":"refresh_machine"})", "refresh_machine"},
      {"complete", R"({"action":"complete"})", "complete"},
      {"prepare_bundled", R"({"action":"prepare_bundled"})", "prepare_bundled"},
      {"preview_additions", R"({"action":"preview_additions"})", "preview_additions"},
      {"checkout_downloads", R"({"action":"checkout_downloads"})", "checkout_downloads"},
      {"keys in any order", R"({"acknowledged":false,"action":"accept_disclosures"})", "accept_disclosures"},
      {"acknowledged the text true", R"({"action":"accept_disclosures","acknowledged":"true"})",
       "CORE_REQUEST_INVALID"},
      {"acknowledged 1", R"({"action":"accept_disclosures","acknowledged":1})", "CORE_REQUEST_INVALID"},
      {"acknowledged null", R"({"action":"accept_disclosures","acknowledged":null})", "CORE_REQUEST_INVALID"},
      {"acknowledged missing", R"({"action":"accept_disclosures"})", "CORE_REQUEST_INVALID"},
      {"reviewed empty", R"({"action":"review_additions","acknowledged":true,"reviewed":[]})", "review_additions"},
      {"reviewed null", R"({"action":"review_additions","acknowledged":true,"reviewed":null})",
       "CORE_REQUEST_INVALID"},
      {"reviewed an object", R"({"action":"review_additions","acknowledged":true,"reviewed":{}})",
       "CORE_REQUEST_INVALID"},
      {"reviewed missing", R"({"action":"review_additions","acknowledged":true})", "CORE_REQUEST_INVALID"},
      {"configure_array",
       R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"kind":"router","label":"r","address":""}],)"
       R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})",
       "configure_array"},
      {"configure_array without mode",
       R"({"action":"configure_array","devices":[],"selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})",
       "CORE_REQUEST_INVALID"},
      {"configure_array without devices",
       R"({"action":"configure_array","mode":"LOCAL_ONLY","selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})",
       "CORE_REQUEST_INVALID"},
      {"configure_array without selection", R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})",
       "CORE_REQUEST_INVALID"},
      {"configure_array with an extra key",
       R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[],"x":0,)"
       R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})",
       "CORE_REQUEST_INVALID"},
      {"a selection member besides the three",
       R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[],)"
       R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter","note":""}})",
       "CORE_REQUEST_INVALID"},
      {"a tier written Starter",
       R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[],)"
       R"("selection":{"product":"APP","segment":"PERSONAL","tier":"Starter"}})",
       "CORE_REQUEST_INVALID"},
      {"a tier as a one-member object with {}",
       R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[],)"
       R"("selection":{"product":"APP","segment":"PERSONAL","tier":{"starter":{}}}})",
       "configure_array"},
      {"a selection as an array", R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[],)"
                                  R"("selection":["APP","PERSONAL","starter"]})",
       "configure_array"},
      {"a device kind ROUTER",
       R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"kind":"ROUTER","label":"r","address":""}],)"
       R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})",
       "CORE_REQUEST_INVALID"},
      {"a device key Kind",
       R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"Kind":"router","label":"r","address":""}],)"
       R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})",
       "CORE_REQUEST_INVALID"},
      {"devices null", R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":null,)"
                       R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})",
       "CORE_REQUEST_INVALID"},
      {"choose_offer", R"({"action":"choose_offer","offer":{"id":"APPLICATION"}})", "choose_offer"},
      {"offer with a null consent", R"({"action":"choose_offer","offer":{"id":"APPLICATION","diagnostic_consent":null}})",
       "choose_offer"},
      {"offer without an id", R"({"action":"choose_offer","offer":{"diagnostic_consent":null}})",
       "CORE_REQUEST_INVALID"},
      {"offer null", R"({"action":"choose_offer","offer":null})", "CORE_REQUEST_INVALID"},
      {"consent accepted as text",
       R"({"action":"choose_offer","offer":{"id":"A","diagnostic_consent":{"policy_id":"P","accepted":"true"}}})",
       "CORE_REQUEST_INVALID"},
      {"array: status", R"(["status"])", "status"},
      {"array: status with a field", R"(["status",{}])", "CORE_REQUEST_INVALID"},
      {"array: accept_disclosures", R"(["accept_disclosures",true])", "accept_disclosures"},
      {"array: review_additions short", R"(["review_additions",true])", "CORE_REQUEST_INVALID"},
      {"array: review_additions", R"(["review_additions",true,[]])", "review_additions"},
      {"array: review_additions fields swapped", R"(["review_additions",[],true])", "CORE_REQUEST_INVALID"},
      {"array: configure_array", R"(["configure_array","LOCAL_ONLY",[],["APP","PERSONAL","starter"]])",
       "configure_array"},
      {"array: action not first", R"([true,"accept_disclosures"])", "CORE_REQUEST_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // json_of reports text that does not parse and then returns null, which decodes to
    // CORE_REQUEST_INVALID as well. Its own check is what keeps a mistyped row that expects a
    // refusal from passing unnoticed.
    EXPECT_EQ(decoded_action(decode_core_request(json_of(c.request))), c.want);
  }
}

TEST(CoreRequestDecoding, FieldValues) {
  // The reviewed list is taken as it stands: number, text, object, null and boolean get through
  // the decoder, so a decoded request says nothing about whether its elements make sense.
  auto mixed = decode_core_request(
      json_of(R"({"action":"review_additions","acknowledged":false,"reviewed":[3,"x",{"a":[1.0]},null,true]})"));
  ASSERT_TRUE(mixed.has_value());
  // acknowledged has to be a boolean, but false is a valid value: the decoder hands it on instead
  // of refusing the request.
  EXPECT_FALSE(mixed->acknowledged);
  ASSERT_EQ(mixed->reviewed.size(), 5u);
  EXPECT_TRUE(base::json_equal(Json(mixed->reviewed), json_of(R"([3,"x",{"a":[1.0]},null,true])")));

  // Mixes the accepted spellings in one request: the mode is an object whose single member is
  // null, the first device is an object, and the second is an array read as kind, label, address.
  auto plan = decode_core_request(json_of(
      R"({"action":"configure_array","mode":{"PLAN_REMOTE":null},"devices":[{"kind":"switch","label":" lab ","address":"a"},)"
      R"(["other","b",""]],"selection":{"product":"OS","segment":"ENTERPRISE","tier":"custom"}})"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->plan.mode, ArrayMode::plan_remote);
  // Fatal, because the indexed reads below need both devices to be there.
  ASSERT_EQ(plan->plan.devices.size(), 2u);
  EXPECT_EQ(plan->plan.devices[0], (Device{DeviceKind::switch_, " lab ", "a"}));  // texts not trimmed
  EXPECT_EQ(plan->plan.devices[1], (Device{DeviceKind::other, "b", ""}));
  EXPECT_EQ(plan->selection, (Selection{Product::os, Segment::enterprise, Tier::custom}));

  auto offer = decode_core_request(json_of(
      R"({"action":"choose_offer","offer":{"id":"X","diagnostic_consent":{"policy_id":"P","accepted":true}}})"));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->offer.id, "X");
  // The consent is optional, so its presence is checked fatally before the line below reads
  // through it.
  ASSERT_TRUE(offer->offer.diagnostic_consent.has_value());
  EXPECT_EQ(offer->offer.diagnostic_consent->policy_id, "P");
}

// {"action":"review_additions","acknowledged":true,"reviewed":["<pad>"]} whose compact text has `size` bytes
Json request_of_size(std::size_t size, const std::string& filler = "x") {
  // The list starts with one empty text, so base below measures everything except the padding: 65
  // bytes, the quotes of that text included.
  Json request = {{"action", "review_additions"}, {"acknowledged", true}, {"reviewed", Json::array({""})}};
  const std::size_t base = base::compact_json(request).size();
  // Bytes one filler takes in compact text, without the two quotes around it: 1 for x, 2 for a
  // tab, which is written as a backslash and a t.
  const std::size_t written = base::compact_json(Json(filler)).size() - 2;
  std::string pad;
  // Counts written bytes, not characters, and stops at the first total that reaches size. For
  // 32,768 with x, 32,703 characters join the 65 bytes. With tabs the total grows from 65 in steps
  // of 2 and stays odd: 32,767 takes 16,351 tabs, while asking for 32,768 would give 32,769.
  for (std::size_t total = base; total < size; total += written) pad += filler;
  request["reviewed"][0] = pad;
  return request;
}

TEST(CoreRequestDecoding, SizeLimit) {
  struct Case {
    const char* name;
    Json request;
    std::size_t compact_size;
    bool decodes;
  };
  // The limit is inclusive: 32,768 bytes decode and one more is refused. The tab rows use the odd
  // sizes on either side, since two-byte steps cannot land on 32,768. The last row has 16,417
  // characters before escaping and is still too long.
  const Case kCases[] = {
      {"32,768 bytes", request_of_size(32'768), 32'768, true},
      {"32,769 bytes", request_of_size(32'769), 32'769, false},
      // Each tab is written as two bytes: the escape counts, not the character.
      {"escaped tabs to 32,767 bytes", request_of_size(32'767, "\t"), 32'767, true},
      {"escaped tabs to 32,769 bytes", request_of_size(32'769, "\t"), 32'769, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Guards the builder: if the text missed the intended size, the decoding result would say
    // nothing about the limit.
    ASSERT_EQ(base::compact_json(c.request).size(), c.compact_size);
    EXPECT_EQ(decode_core_request(c.request).has_value(), c.decodes);
  }
  // White space the page put between tokens does not count: the measure is of the parsed value.
  std::string spaced = base::pretty_json(request_of_size(32'768));
  // The spaced text has to be above the limit itself, otherwise its acceptance below would prove
  // nothing about white space.
  ASSERT_GT(spaced.size(), 32'768u);
  EXPECT_TRUE(decode_core_request(json_of(spaced)).has_value());
}

// A refused request touches nothing: no folder, no lock file, no module listing.
TEST(CoreRequestDecoding, RefusalTouchesNothing) {
  testing::RequestBench bench;
  // The module source answers with an error, so a request that got as far as the listing would
  // come back with this text. The last check of the test relies on that and shows that the trap
  // works.
  bench.modules = make_modules(fail("must not be listed"));
  // Four reasons to refuse while decoding: an extra key, one byte over the limit, an array with no
  // action, and an action name with a trailing blank.
  const Json kRequests[] = {json_of(R"({"action":"prepare_bundled","x":1})"), request_of_size(32'769),
                            json_of("[]"), json_of(R"({"action":"complete ","acknowledged":true})")};
  for (const Json& request : kRequests) {
    // Cut to 60 characters because one of the requests is more than 32,000 long.
    SCOPED_TRACE(request.dump().substr(0, 60));
    EXPECT_EQ(bench.send(request), Json({{"error", "CORE_REQUEST_INVALID"}, {"ok", false}}));
    EXPECT_FALSE(std::filesystem::exists(bench.core));
  }
  // A well-formed review_additions of exactly the limit is judged further on (here: no state yet).
  EXPECT_EQ(testing::outcome(bench.send(request_of_size(32'768))), "must not be listed");
}

}  // namespace
}  // namespace tolva
