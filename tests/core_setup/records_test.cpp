// JSON forms of the core setup records: the written text (member order, no white space, what is left
// out), and the two reading paths with their object, array and enumeration forms.

#include <gtest/gtest.h>

#include <string>

#include "src/base/json.hpp"
#include "src/core_setup/core_checks.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "tests/core_setup/core_fixtures.hpp"

namespace tolva {

using core_setup::ArrayMode;
using core_setup::ArrayPlan;
using core_setup::Core;
using core_setup::Device;
using core_setup::DeviceKind;
using core_setup::DiagnosticConsent;
using core_setup::Gpu;
using core_setup::MachineWire;
using core_setup::OfferIntent;
using core_setup::Phase;
using core_setup::ReadPath;
using core_setup::core_state_equal;
using core_setup::core_to_json;
using core_setup::default_core_state;
using core_setup::machine_to_json;
using core_setup::parse_state_text;
using core_setup::read_array_mode;
using core_setup::read_core;
using core_setup::read_device;
using core_setup::read_selection;
using core_setup::validate_core;

namespace {

using base::Json;
using testing::json_of;

// Takes the core setup records through writing, reading and checking: core_to_json with
// compact_json gives the text, read_core and the readers of single parts bring values back, and
// validate_core judges what was read. sample_core builds the well-filled state that the golden
// text and the round trip share, while the reading tests vary the complete_state document of the
// fixtures. Reading and checking are separate steps, and a state has to pass both. ReadPath
// selects between the rules for stored state and those for page requests, which differ in the
// enumeration forms they accept.
Core sample_core() {
  // Schema, selection and commerce are not set below; they keep the values of default_core_state,
  // and the golden text spells those out too.
  Core core = default_core_state();
  core.phase = Phase::device_checked;
  MachineWire machine;
  machine.os = "linux";
  machine.architecture = "x86_64";
  // Holds a two-byte UTF-8 letter and two quotes: the letter must be written as its bytes, the
  // quotes with backslashes. memory_bytes and os_version stay unset, so the golden text shows them
  // as null.
  machine.cpu_model = "T\xc3\xabst \"CPU\"";
  machine.logical_cpus = 16;
  machine.display_available = true;
  machine.display_backend = "x11";
  Gpu radeon;
  radeon.model = "Radeon";
  radeon.vendor = "AMD";
  radeon.driver = "amdgpu";
  // 8 GiB, or 2 to the power of 33, which does not fit in 32 bits.
  radeon.vram_bytes = 8589934592ULL;
  radeon.vram_source = "sysfs";
  Gpu unified;
  // The one field this entry sets. The golden text has unified_memory here and leaves it out for
  // the first entry, while the other unset fields appear as null.
  unified.unified_memory = true;
  machine.gpus = {radeon, unified};
  core.machine = machine;
  core.array = ArrayPlan{ArrayMode::plan_remote, {Device{DeviceKind::router, "Lab router", "192.168.1.1"}}};
  // An offer without consent still writes its diagnostic_consent member, as null.
  core.offer = OfferIntent{"APPLICATION", std::nullopt};
  core.bundled.push_back(testing::bundle_record());
  return core;
}

TEST(CoreRecordsWrite, GoldenTextHasSortedMembersAndNoWhiteSpace) {
  // The text is cut around the two bytes of the letter because a raw string does not interpret \x
  // escapes. For the same reason the backslashes before the quotes around CPU are part of the
  // expected text.
  const std::string want =
      R"({"array":{"devices":[{"address":"192.168.1.1","kind":"router","label":"Lab router"}],"mode":"PLAN_REMOTE"},)"
      R"("bundled":[{"asset_count":3,"display_name":"tolva.weather","module_id":"tolva.weather",)"
      R"("module_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("module_version":"1.0.0","permissions":["network"],"verified":true}],)"
      R"("commerce":{"reason":"ENTITLEMENT_ADAPTER_UNAVAILABLE","state":"HOLD"},)"
      R"("machine":{"architecture":"x86_64","cpu_model":"T)"
      "\xc3\xab"
      R"(st \"CPU\"","display_available":true,"display_backend":"x11","gpus":[)"
      R"({"compute_engines":null,"driver":"amdgpu","model":"Radeon","vendor":"AMD","vram_bytes":8589934592,"vram_source":"sysfs"},)"
      R"({"compute_engines":null,"driver":null,"model":null,"unified_memory":true,"vendor":null,"vram_bytes":null,"vram_source":null}],)"
      R"("logical_cpus":16,"memory_bytes":null,"os":"linux","os_version":null},)"
      R"("offer":{"diagnostic_consent":null,"id":"APPLICATION"},"phase":"DEVICE_CHECKED",)"
      R"("schema":"TOLVA_CORE_ONBOARDING_V1","selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})";
  EXPECT_EQ(base::compact_json(core_to_json(sample_core())), want);
}

TEST(CoreRecordsWrite, AbsentValues) {
  struct Case {
    const char* name;
    Core core;
    std::string want;
  };
  Core with_consent = default_core_state();
  with_consent.offer = OfferIntent{"X", DiagnosticConsent{"P", true}};
  // Not a row of the table: its machine serves the searches after the loop.
  Core with_older_machine = sample_core();
  with_older_machine.machine->older_data = true;
  with_older_machine.machine->gpus.clear();
  // Two absent values are written differently: machine as null, offer by leaving the member out.
  const Case kCases[] = {
      {"default state: machine null, no offer member, devices before mode", default_core_state(),
       R"({"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],)"
       R"("commerce":{"reason":"ENTITLEMENT_ADAPTER_UNAVAILABLE","state":"HOLD"},"machine":null,"phase":"WELCOME",)"
       R"("schema":"TOLVA_CORE_ONBOARDING_V1","selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})"},
      {"consent members in byte order", with_consent,
       R"({"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],)"
       R"("commerce":{"reason":"ENTITLEMENT_ADAPTER_UNAVAILABLE","state":"HOLD"},"machine":null,)"
       R"("offer":{"diagnostic_consent":{"accepted":true,"policy_id":"P"},"id":"X"},"phase":"WELCOME",)"
       R"("schema":"TOLVA_CORE_ONBOARDING_V1","selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::compact_json(core_to_json(c.core)), c.want);
  }
  // The older-data flag is never written.
  std::string machine = base::compact_json(machine_to_json(*with_older_machine.machine));
  // Searches for part of a name, so a member called older_data would be found as well as one
  // called older.
  EXPECT_EQ(machine.find("older"), std::string::npos);
  EXPECT_EQ(machine.find("gpu_strength"), std::string::npos);
}

TEST(CoreRecordsWrite, ControlCharactersAreEscapedOthersWrittenAsBytes) {
  Core core = default_core_state();
  // The literal is split after \x01 because b is a hex digit and would otherwise be read as part
  // of the escape.
  core.array.devices.push_back(Device{DeviceKind::other, "tab\there", "a\x01" "b\x7f\xe2\x82\xac"});
  std::string text = base::compact_json(core_to_json(core));
  EXPECT_NE(text.find(R"("address":"a\u0001b)"
                      "\x7f\xe2\x82\xac\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("label":"tab\there")"), std::string::npos) << text;
}

TEST(CoreRecordsRead, RoundTripKeepsEveryValue) {
  Core core = sample_core();
  // Reads the JSON value straight back without going through text, so this covers the record forms
  // and not the parser.
  auto read = read_core(core_to_json(core));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(core_state_equal(*read, core));
  // Numbers keep their kind: a bundled 3 and 3.0 are different records.
  Core other = core;
  other.bundled[0]["asset_count"] = 3.0;
  EXPECT_FALSE(core_state_equal(other, core));
}

TEST(CoreRecordsRead, StatePathForms) {
  struct Case {
    const char* name;
    std::string member;  // name of the member of the sound state to replace
    std::string value;   // its JSON text; empty removes the member
    bool ok;
  };
  // offer and note are not in the sound state, so their rows add a member instead of replacing
  // one. An enumeration may also be an object with exactly one member whose value is null. The
  // array form of a record needs all its elements: ["APPLICATION"] is refused, although the object
  // form may leave the consent out.
  const Case kCases[] = {
      {"phase as a one-member object with null", "phase", R"({"COMPLETE":null})", true},
      {"phase object with an empty object", "phase", R"({"COMPLETE":{}})", false},
      {"phase object with two members", "phase", R"({"COMPLETE":null,"WELCOME":null})", false},
      {"phase object with no member", "phase", R"({})", false},
      {"phase in lower case", "phase", R"("complete")", false},
      {"phase as a number", "phase", "4", false},
      {"phase null", "phase", "null", false},
      {"tier Starter", "selection", R"({"product":"APP","segment":"PERSONAL","tier":"Starter"})", false},
      {"selection with an extra member", "selection",
       R"({"product":"APP","segment":"PERSONAL","tier":"starter","note":"x"})", false},
      {"selection as an array of three", "selection", R"(["APP","PERSONAL","starter"])", true},
      {"selection as an array of two", "selection", R"(["APP","PERSONAL"])", false},
      {"selection as an array of four", "selection", R"(["APP","PERSONAL","starter","starter"])", false},
      {"selection as a text", "selection", R"("APP")", false},
      {"device kind ROUTER", "array",
       R"({"devices":[{"kind":"ROUTER","label":"r","address":""}],"mode":"PLAN_REMOTE"})", false},
      {"device key in another case", "array",
       R"({"devices":[{"Kind":"router","label":"r","address":""}],"mode":"PLAN_REMOTE"})", false},
      {"device as an array", "array", R"({"devices":[["router","r","10.0.0.1"]],"mode":"PLAN_REMOTE"})", true},
      {"array plan as an array", "array", R"(["PLAN_REMOTE",[{"kind":"switch","label":"s","address":""}]])", true},
      {"devices not an array", "array", R"({"devices":{},"mode":"LOCAL_ONLY"})", false},
      {"offer null", "offer", "null", true},
      {"offer without consent member", "offer", R"({"id":"APPLICATION"})", true},
      {"offer without id", "offer", R"({"diagnostic_consent":null})", false},
      {"offer as an array needs both elements", "offer", R"(["APPLICATION"])", false},
      {"offer as an array", "offer", R"(["APPLICATION",null])", true},
      {"accepted given as a text", "offer",
       R"({"id":"APPLICATION","diagnostic_consent":{"policy_id":"P","accepted":"true"}})", false},
      {"machine missing", "machine", "", false},  // COMPLETE needs a machine: read, then refused by the check
      {"bundled missing", "bundled", "", false},
      {"bundled an object", "bundled", R"({})", false},
      {"commerce missing", "commerce", "", false},
      {"schema a number", "schema", "1", false},
      {"unknown top member", "note", R"("x")", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each row, so that one row's change does not reach the next.
    Json doc = testing::complete_state();
    if (c.value.empty()) doc.erase(c.member);
    else doc[c.member] = json_of(c.value);
    auto core = read_core(doc);
    // Passing takes both steps, so a row with false does not tell which one refused. The order
    // matters: the check reads through core, which holds a value only if the reader succeeded.
    bool ok = core.has_value() && validate_core(*core).has_value();
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(CoreRecordsRead, ReaderAcceptsWhatTheCheckRefuses) {
  Json doc = testing::complete_state();
  // A number, a text and an object that is no module record: the reader keeps them as they are and
  // leaves the refusal to validate_core, so a successful read alone does not make a state sound.
  doc["bundled"] = json_of(R"([1,"two",{"x":null}])");
  auto core = read_core(doc);
  ASSERT_TRUE(core.has_value()) << core.error();
  EXPECT_EQ(core->bundled.size(), 3u);
  EXPECT_EQ(validate_core(*core).error(), "CORE_STATE_CORRUPT");

  // A missing machine in WELCOME reads as none.
  Json welcome = testing::complete_state();
  welcome.erase("machine");
  // The phase decides whether a machine is needed: the same document left at COMPLETE is refused
  // in the table above.
  welcome["phase"] = "WELCOME";
  auto read = read_core(welcome);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->machine.has_value());
  // The bundled record of the sound state is still in this document, so the check lets a WELCOME
  // state carry one.
  EXPECT_TRUE(validate_core(*read).has_value());
}

TEST(CoreRecordsRead, CoreInArrayForm) {
  Json doc = testing::complete_state();
  // The elements follow a fixed order, not the sorted one of the written text: schema, phase,
  // machine, array, selection, offer, bundled, commerce. The null stands for an absent offer.
  Json positional = Json::array({doc["schema"], doc["phase"], doc["machine"], doc["array"], doc["selection"],
                                 nullptr, doc["bundled"], doc["commerce"]});
  auto core = read_core(positional);
  ASSERT_TRUE(core.has_value()) << core.error();
  // The document has no offer member and the array has null in its place; both must read as the
  // same state.
  EXPECT_TRUE(core_state_equal(*core, *read_core(doc)));
  // Takes out the null, which leaves seven elements and moves bundled into the offer's place. An
  // absent offer may be left out of an object but not out of an array.
  positional.erase(5);
  EXPECT_FALSE(read_core(positional).has_value());
}

TEST(CoreRecordsRead, RequestPathForms) {
  struct Case {
    const char* name;
    std::string text;
    bool state_ok;
    bool request_ok;
  };
  // The paths part ways in one row: {"starter":{}} is refused for a state and accepted for a
  // request. An object with content or the value false is refused by both, and null is accepted by
  // both.
  const Case kCases[] = {
      {"exact names", R"({"product":"APP","segment":"PERSONAL","tier":"starter"})", true, true},
      {"tier as an object with null", R"({"product":"APP","segment":"PERSONAL","tier":{"starter":null}})", true, true},
      {"tier as an object with an empty object", R"({"product":"APP","segment":"PERSONAL","tier":{"starter":{}}})",
       false, true},
      {"tier as an object with a non-empty object",
       R"({"product":"APP","segment":"PERSONAL","tier":{"starter":{"a":1}}})", false, false},
      {"tier as an object with false", R"({"product":"APP","segment":"PERSONAL","tier":{"starter":false}})", false,
       false},
      {"extra member", R"({"product":"APP","segment":"PERSONAL","tier":"starter","x":1})", false, false},
      {"positional", R"(["OS","ENTERPRISE","custom"])", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json value = json_of(c.text);
    EXPECT_EQ(read_selection(value, ReadPath::state).has_value(), c.state_ok);
    EXPECT_EQ(read_selection(value, ReadPath::request).has_value(), c.request_ok);
  }
  // The same difference holds for an enumeration read on its own, outside a selection.
  EXPECT_EQ(*read_array_mode(json_of(R"({"PLAN_REMOTE":{}})"), ReadPath::request), ArrayMode::plan_remote);
  EXPECT_FALSE(read_array_mode(json_of(R"({"PLAN_REMOTE":{}})"), ReadPath::state).has_value());
  // An enumeration inside a device may take the object form too, and the request path accepts null
  // there, not just the empty object.
  EXPECT_EQ(read_device(json_of(R"({"kind":{"switch":null},"label":"s","address":"a"})"), ReadPath::request)->kind,
            DeviceKind::switch_);
}

TEST(CoreRecordsRead, StateTextParsing) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // These rows test the text, not the record: {} parses although it is no sound state. An empty
  // text is an error, not an empty state.
  const Case kCases[] = {
      {"trailing white space", "{}\n \t\r", true},
      {"trailing garbage", "{} x", false},
      {"two values", "{}{}", false},
      {"repeated key keeps the last value", R"({"a":1,"a":2})", true},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_state_text(c.text).has_value(), c.ok);
  }
  // The table shows just that a repeated key parses; here the later 2 has to win over the 1.
  EXPECT_EQ((*parse_state_text(R"({"a":1,"a":2})"))["a"], 2);
}

}  // namespace
}  // namespace tolva
