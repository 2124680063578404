// Value checks of the core setup state: the state check, GPU entries and machine rules, the older GPU
// data with its strength verdict, and the offer check against the product catalog.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/base/json.hpp"
#include "src/core_setup/core_checks.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/product_catalog.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using core_setup::ArrayMode;
using core_setup::ArrayPlan;
using core_setup::Core;
using core_setup::DeviceKind;
using core_setup::DiagnosticConsent;
using core_setup::Gpu;
using core_setup::MachineWire;
using core_setup::OfferIntent;
using core_setup::Product;
using core_setup::array_plan_equal;
using core_setup::catalog_commerce;
using core_setup::check_offer;
using core_setup::check_offer_in;
using core_setup::core_state_equal;
using core_setup::default_core_state;
using core_setup::has_invalid_gpu_entry;
using core_setup::machine_is_valid;
using core_setup::machine_to_json;
using core_setup::offer_mismatch;
using core_setup::product_catalog_text;
using core_setup::read_core;
using core_setup::read_machine;
using core_setup::to_text;
using core_setup::validate_core;

namespace {

using base::Json;
using testing::json_of;

// This is 2^30. Being 64 bits wide, it keeps products such as 24 * kGiB from overflowing, and kGiB
// multiples minus 1 give the last byte count below a tier.
constexpr std::uint64_t kGiB = 1'073'741'824;

// Runs the two stages in order: reading settles the shape, then validate_core judges the values.
// The text "unreadable" marks a failure of the first stage, so that a caller can tell it from a
// code returned by the second.
Status check_doc(const Json& doc) {
  auto core = read_core(doc);
  if (!core) return fail("unreadable");
  return validate_core(*core);
}

// Each row changes one place in a state that is otherwise sound, so a refusal can be put down to
// that one change. The first row writes the schema that is expected and proves that the starting
// state passes.
TEST(ValidateCore, Rules) {
  struct Case {
    const char* name;
    std::string pointer;  // JSON pointer into the sound COMPLETE state
    std::string value;    // "" removes
    bool ok;
  };
  // One byte over the label limit; substr(1) cuts it to the 80 bytes that still pass. The lengths
  // are counted in bytes, not in characters.
  const std::string label81(81, 'l');
  const std::string address255(255, 'a');
  const std::string address256(256, 'a');
  // Some rows depend on two members. An empty bundled list is refused in COMPLETE but passes in
  // DISCLOSURES_ACCEPTED, and a machine is refused once the phase is WELCOME. Blank and control
  // characters go beyond ASCII: U+3000 counts as blank and U+0085 as a control character. An
  // asset_count of 3.0 is refused although it equals 3, and a display_name of 7 passes because the
  // state check does not look at that member, unlike the review of a fresh list.
  const Case kCases[] = {
      {"sound state", "/schema", R"("TOLVA_CORE_ONBOARDING_V1")", true},
      {"other schema", "/schema", R"("TOLVA_CORE_ONBOARDING_V2")", false},
      {"other commerce reason", "/commerce/reason", R"("OPEN")", false},
      {"other commerce state", "/commerce/state", R"("OPEN")", false},
      {"LOCAL_ONLY with a device", "/array",
       R"({"mode":"LOCAL_ONLY","devices":[{"kind":"machine","label":"m","address":""}]})", false},
      {"PLAN_REMOTE with an empty address", "/array",
       R"({"mode":"PLAN_REMOTE","devices":[{"kind":"machine","label":"m","address":""}]})", true},
      {"label of 80 bytes", "/array",
       R"({"mode":"PLAN_REMOTE","devices":[{"kind":"machine","label":")" + label81.substr(1) + R"(","address":""}]})",
       true},
      {"label of 81 bytes", "/array",
       R"({"mode":"PLAN_REMOTE","devices":[{"kind":"machine","label":")" + label81 + R"(","address":""}]})", false},
      {"blank label", "/array", R"({"mode":"PLAN_REMOTE","devices":[{"kind":"machine","label":" \u3000","address":""}]})",
       false},
      {"label with a control character", "/array",
       R"({"mode":"PLAN_REMOTE","devices":[{"kind":"machine","label":"a\u0085","address":""}]})", false},
      {"address of 255 bytes", "/array",
       R"({"mode":"PLAN_REMOTE","devices":[{"kind":"machine","label":"m","address":")" + address255 + R"("}]})", true},
      {"address of 256 bytes", "/array",
       R"({"mode":"PLAN_REMOTE","devices":[{"kind":"machine","label":"m","address":")" + address256 + R"("}]})", false},
      {"COMPLETE with bundled []", "/bundled", "[]", false},
      {"DISCLOSURES_ACCEPTED with bundled []", "/phase", R"("DISCLOSURES_ACCEPTED")", true},
      {"bundled digest in upper case", "/bundled/0/module_sha256",
       R"("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")", false},
      {"bundled digest of 63 digits", "/bundled/0/module_sha256",
       R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde")", false},
      {"asset_count 0", "/bundled/0/asset_count", "0", false},
      {"asset_count 1", "/bundled/0/asset_count", "1", true},
      {"asset_count 1024", "/bundled/0/asset_count", "1024", true},
      {"asset_count 1025", "/bundled/0/asset_count", "1025", false},
      {"asset_count 3.0", "/bundled/0/asset_count", "3.0", false},
      {"verified false", "/bundled/0/verified", "false", false},
      {"verified missing", "/bundled/0/verified", "", false},
      {"blank module id", "/bundled/0/module_id", R"("  ")", false},
      {"module id of 129 bytes", "/bundled/0/module_id", "\"" + std::string(129, 'm') + "\"", false},
      {"permission of 257 bytes", "/bundled/0/permissions", "[\"" + std::string(257, 'p') + "\"]", false},
      {"permission of 256 bytes", "/bundled/0/permissions", "[\"" + std::string(256, 'p') + "\"]", true},
      {"blank permission", "/bundled/0/permissions", R"([" "])", false},
      {"permission not a text", "/bundled/0/permissions", "[1]", false},
      {"permissions not an array", "/bundled/0/permissions", R"("network")", false},
      {"other members of an entry are not looked at", "/bundled/0/display_name", "7", true},
      {"offer APPLICATION", "/offer", R"({"id":"APPLICATION","diagnostic_consent":null})", true},
      {"offer application", "/offer", R"({"id":"application"})", false},
      {"offer with a consent the row does not ask for", "/offer",
       R"({"id":"APPLICATION","diagnostic_consent":{"policy_id":"TOLVA_REQUIRED_CHANNEL_DIAGNOSTICS_V1","accepted":true}})",
       false},
      {"WELCOME with a machine", "/phase", R"("WELCOME")", false},
      {"machine os blank", "/machine/os", R"(" ")", false},
      {"machine logical_cpus 0", "/machine/logical_cpus", "0", false},
      {"machine logical_cpus 1000000", "/machine/logical_cpus", "1000000", true},
      {"machine logical_cpus 1000001", "/machine/logical_cpus", "1000001", false},
      {"machine memory_bytes 0", "/machine/memory_bytes", "0", false},
      {"machine os_version blank is allowed", "/machine/os_version", R"("")", true},
      {"machine cpu_model of 201 bytes", "/machine/cpu_model", "\"" + std::string(201, 'c') + "\"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row, so that one row's change does not carry over into the next.
    Json doc = testing::complete_state();
    Json::json_pointer pointer(c.pointer);
    // Removal goes through the parent, because a member is erased by its key: for
    // /bundled/0/verified the parent is the record at /bundled/0 and the key is "verified". An
    // empty text can carry this meaning since it is not valid JSON and so could not be a value.
    if (c.value.empty()) doc[pointer.parent_pointer()].erase(pointer.back());
    else doc[pointer] = json_of(c.value);
    auto result = check_doc(doc);
    EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    // A bad row may be refused at either stage. Only a refusal by validate_core has to carry the
    // corrupt-state code; a row that could not be read is let through here with its own marker.
    if (!c.ok && result.error() != "unreadable") {
      EXPECT_EQ(result.error(), "CORE_STATE_CORRUPT");
    }
  }
}

// The loop adds m1 to m31 to the sound state and the result still passes; m32 is the record too
// many. The ids differ, so it is the length of the list that decides.
TEST(ValidateCore, BundledLimit) {
  Json doc = testing::complete_state();
  for (int i = 1; i < 32; ++i) doc["bundled"].push_back(testing::bundle_record("m" + std::to_string(i)));
  EXPECT_TRUE(check_doc(doc).has_value());
  doc["bundled"].push_back(testing::bundle_record("m32"));
  EXPECT_FALSE(check_doc(doc).has_value());
}

// The backend has to fit both the system and the availability flag. On linux, x11 and wayland go
// with an available display and none with an unavailable one; macos belongs to macos and win32 to
// windows. Names match by exact case, so X11 is refused.
TEST(MachineRules, DisplayBackends) {
  struct Case {
    const char* os;
    const char* backend;
    bool available;
    bool ok;
  };
  const Case kCases[] = {
      {"linux", "x11", true, true},      {"linux", "x11", false, false},   {"linux", "wayland", true, true},
      {"linux", "none", false, true},    {"linux", "none", true, false},   {"macos", "macos", true, true},
      {"macos", "macos", false, false},  {"windows", "win32", true, true}, {"linux", "macos", true, false},
      {"linux", "X11", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.backend + (c.available ? " available" : " unavailable"));
    // Members not set here keep their defaults, and the architecture is the same in each row, so
    // the outcome turns on the system, the backend and the flag.
    MachineWire machine;
    machine.os = c.os;
    machine.architecture = "x86_64";
    machine.display_backend = c.backend;
    machine.display_available = c.available;
    EXPECT_EQ(machine_is_valid(machine), c.ok);
  }
}

// Covers the rules for one entry first and the number of entries afterwards. Absent members are
// fine, but unified memory set to true rules out both a size and a source for dedicated memory,
// even when only one of them is given.
TEST(MachineRules, GpuEntries) {
  struct Case {
    const char* name;
    Gpu gpu;
    bool invalid;
  };
  // Starts from an entry with nothing set and applies one change, so each row names just the
  // members that matter to it.
  auto gpu = [](auto&& change) {
    Gpu g;
    change(g);
    return g;
  };
  // The limits come in pairs around the edge. The largest memory size that passes is 2^53 - 1, or
  // 9,007,199,254,740,991, and one byte more is refused; 256 compute engines pass and 257 do not.
  // A blank model is allowed here, whereas the older shape refuses a blank name.
  const Case kCases[] = {
      {"all absent", Gpu{}, false},
      {"unified memory with vram_bytes", gpu([](Gpu& g) { g.unified_memory = true; g.vram_bytes = 1; }), true},
      {"unified memory with a source only", gpu([](Gpu& g) { g.unified_memory = true; g.vram_source = "sysfs"; }),
       true},
      {"unified memory false with the largest vram",
       gpu([](Gpu& g) { g.unified_memory = false; g.vram_bytes = 9'007'199'254'740'991ULL; g.vram_source = "sysfs"; }),
       false},
      {"vram of 2^53", gpu([](Gpu& g) { g.vram_bytes = 9'007'199'254'740'992ULL; }), true},
      {"source in upper case", gpu([](Gpu& g) { g.vram_source = "SYSFS"; }), true},
      {"xe memory regions source", gpu([](Gpu& g) { g.vram_source = "drm-xe-memory-regions"; }), false},
      {"256 compute engines", gpu([](Gpu& g) { g.compute_engines = 256; }), false},
      {"257 compute engines", gpu([](Gpu& g) { g.compute_engines = 257; }), true},
      {"model of 200 bytes", gpu([](Gpu& g) { g.model = std::string(200, 'm'); }), false},
      {"model of 201 bytes", gpu([](Gpu& g) { g.model = std::string(201, 'm'); }), true},
      {"vendor of 65 bytes", gpu([](Gpu& g) { g.vendor = std::string(65, 'v'); }), true},
      {"driver with a control character", gpu([](Gpu& g) { g.driver = "i915\n"; }), true},
      {"blank model is allowed", gpu([](Gpu& g) { g.model = " "; }), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The function answers true for a bad entry, so the flag in this table runs opposite to the ok
    // flag of the other tables.
    EXPECT_EQ(has_invalid_gpu_entry({c.gpu}), c.invalid);
  }
  MachineWire machine;
  machine.os = "linux";
  machine.architecture = "aarch64";
  machine.display_backend = "none";
  // These entries have nothing set, which the first row above shows to be acceptable, so the step
  // from 8 to 9 tests the count by itself.
  machine.gpus.resize(8);
  EXPECT_TRUE(machine_is_valid(machine));
  machine.gpus.resize(9);
  EXPECT_FALSE(machine_is_valid(machine));
}

// ---------------------------------------------------------------------------------------------------
// Older GPU data

Json older_entry(const std::string& kind, std::optional<std::uint64_t> vram, const std::string& vendor = "nvidia",
                 const std::string& vendor_id = "10de") {
  Json entry = Json::object();
  entry["vendor"] = vendor;
  entry["vendor_id"] = vendor_id;
  entry["device_id"] = "1f91";
  entry["memory_kind"] = kind;
  // The source has to follow the size. An entry naming the driver as its source without a size is
  // refused, and so is one that has a size but the source "none", so a fixed source would make one
  // half of the callers' entries bad.
  if (vram) {
    entry["vram_bytes"] = *vram;
    entry["vram_source"] = "driver";
  } else {
    entry["vram_source"] = "none";
  }
  return entry;
}

// Overwrites both members on the same linux machine. A null strength is written as null and reads
// like a machine that has no strength, which lets callers build current-shape machines with this
// helper too.
Json older_machine(const Json& gpus, const Json& strength) {
  Json machine = testing::linux_machine();
  machine["gpus"] = gpus;
  machine["gpu_strength"] = strength;
  return machine;
}

// The index is passed as JSON because it may be null: with no entries there is nothing for the
// verdict to point at. The ruled member is false here, as the reader refuses true.
Json strength(const std::string& tier, const std::string& basis, const Json& index) {
  return Json{{"tier", tier}, {"basis", basis}, {"gpu_index", index}, {"ruled", false}};
}

// The stored verdict is not taken on trust: it has to equal the one that follows from the entries.
// Dedicated memory decides first, then shared memory, then unreadable entries, and an empty list
// gives "none".
TEST(OlderGpuData, StrengthVectors) {
  struct Case {
    const char* name;
    std::vector<Json> gpus;
    Json want;
  };
  auto dedicated = [](std::uint64_t bytes) { return older_entry("dedicated", bytes); };
  // Tiers for dedicated memory start at 6, 12 and 24 GiB, with each bound belonging to the higher
  // tier. Two entries of 8 GiB give "capable" with index 1, as a tie goes to the later entry.
  // Shared entries work the other way: in the list unknown, shared, shared the first shared one is
  // named, again index 1. A shared entry that states 4 GiB is still judged as shared.
  const Case kCases[] = {
      {"no entries", {}, strength("none", "no_gpu", nullptr)},
      {"just below 6 GiB", {dedicated(6 * kGiB - 1)}, strength("light", "dedicated_vram", 0)},
      {"6 GiB", {dedicated(6 * kGiB)}, strength("capable", "dedicated_vram", 0)},
      {"just below 12 GiB", {dedicated(12 * kGiB - 1)}, strength("capable", "dedicated_vram", 0)},
      {"12 GiB", {dedicated(12 * kGiB)}, strength("strong", "dedicated_vram", 0)},
      {"just below 24 GiB", {dedicated(24 * kGiB - 1)}, strength("strong", "dedicated_vram", 0)},
      {"24 GiB", {dedicated(24 * kGiB)}, strength("workstation", "dedicated_vram", 0)},
      {"equal sizes: the later entry", {dedicated(8 * kGiB), dedicated(8 * kGiB)},
       strength("capable", "dedicated_vram", 1)},
      {"the largest wins", {dedicated(16 * kGiB), dedicated(4 * kGiB)}, strength("strong", "dedicated_vram", 0)},
      {"dedicated before shared", {older_entry("shared", std::nullopt), dedicated(2 * kGiB)},
       strength("light", "dedicated_vram", 1)},
      {"first shared entry", {older_entry("unknown", std::nullopt), older_entry("shared", std::nullopt),
                              older_entry("shared", std::nullopt)},
       strength("light", "shared_memory", 1)},
      {"shared with a size is still shared", {older_entry("shared", 4 * kGiB)}, strength("light", "shared_memory", 0)},
      {"nothing readable", {older_entry("unknown", std::nullopt)}, strength("unknown", "memory_unreadable", 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting from an explicit array makes the row without entries produce [] and not null, which
    // the reader refuses for gpus.
    Json gpus = Json::array();
    for (const Json& g : c.gpus) gpus.push_back(g);
    auto machine = read_machine(older_machine(gpus, c.want));
    ASSERT_TRUE(machine.has_value()) << machine.error();
    // The flag records that the entries came in the older shape. It is set even for the empty
    // list, where the strength member is the sole sign of that shape.
    EXPECT_TRUE(machine->older_data);
    EXPECT_EQ(machine->gpus.size(), c.gpus.size());
    // Any other verdict is refused.
    for (const char* tier : {"none", "unknown", "light", "capable", "strong", "workstation"}) {
      // Skips the right tier, which leaves five wrong ones. Basis and index stay correct, so a
      // refusal is due to the tier.
      if (tier == c.want["tier"].get<std::string>()) continue;
      Json other = c.want;
      other["tier"] = tier;
      EXPECT_FALSE(read_machine(older_machine(gpus, other)).has_value()) << tier;
    }
    // The tier, basis and index are right here, which shows that ruled set to true is enough for a
    // refusal.
    Json ruled = c.want;
    ruled["ruled"] = true;
    EXPECT_FALSE(read_machine(older_machine(gpus, ruled)).has_value());
  }
}

// Checks one older entry at a time. Vendor and vendor_id have to agree, so intel with 1002 is
// refused while amd with 1002 passes, and ids have to be in lower case. The vendor "other" may
// come with an id such as 1af4.
TEST(OlderGpuData, EntryRule) {
  struct Case {
    const char* name;
    Json entry;
    bool ok;
  };
  // A discarded value erases the key, while null is stored as a value. The row with a null name
  // needs that difference, because it tests a name that is present but null.
  auto with = [](Json entry, const std::string& key, const Json& value) {
    if (value.is_discarded()) entry.erase(key);
    else entry[key] = value;
    return entry;
  };
  const Json sound = older_entry("dedicated", 8 * kGiB);
  const Json drop = Json(Json::value_t::discarded);
  // An older entry may state at most 2^50 bytes, a lower limit than the 2^53 - 1 of a current
  // entry. Driver names take letters, digits, hyphen and underscore, so nvidia.ko fails on its
  // dot. A name may be null but not blank, and a model key, which belongs to the current shape,
  // spoils an older entry.
  const Case kCases[] = {
      {"sound", sound, true},
      {"intel with the amd id", older_entry("shared", std::nullopt, "intel", "1002"), false},
      {"amd with the amd id", older_entry("shared", std::nullopt, "amd", "1002"), true},
      {"other with an unknown id", older_entry("shared", std::nullopt, "other", "1af4"), true},
      {"nvidia id in upper case", older_entry("shared", std::nullopt, "nvidia", "10DE"), false},
      {"device id of 3 digits", with(sound, "device_id", "1f9"), false},
      {"driver source without bytes", with(sound, "vram_bytes", drop), false},
      {"bytes with source none", with(sound, "vram_source", "none"), false},
      {"dedicated without bytes", older_entry("dedicated", std::nullopt), false},
      {"vram of 2^50", with(sound, "vram_bytes", 1'125'899'906'842'624ULL), true},
      {"vram of 2^50 + 1", with(sound, "vram_bytes", 1'125'899'906'842'625ULL), false},
      {"vram of 0", with(sound, "vram_bytes", 0), false},
      {"pci aperture source", with(sound, "vram_source", "pci_aperture"), true},
      {"name of 200 bytes", with(sound, "name", std::string(200, 'n')), true},
      {"name of 201 bytes", with(sound, "name", std::string(201, 'n')), false},
      {"blank name", with(sound, "name", " "), false},
      {"name with a control character", with(sound, "name", "GTX\u0090"), false},
      {"name null", with(sound, "name", nullptr), true},
      {"driver with a dot", with(sound, "driver", "nvidia.ko"), false},
      {"driver with letters, digits, - and _", with(sound, "driver", "nvidia_drm-535"), true},
      {"empty driver", with(sound, "driver", ""), false},
      {"driver of 65 bytes", with(sound, "driver", std::string(65, 'd')), false},
      {"vendor in upper case", with(sound, "vendor", "NVIDIA"), false},
      {"vendor as a unit object", with(sound, "vendor", Json{{"nvidia", nullptr}}), true},
      {"a model key fits neither shape", with(sound, "model", "x"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json gpus = Json::array({c.entry});
    // The verdict depends on the entry; one of these fits every sound entry of this table.
    bool read = false;
    // Tries the verdicts in turn until one is accepted. The sound entry has 8 GiB and fits
    // "capable", the one of 2^50 bytes fits "workstation", and the shared ones fit "light". An
    // entry refused under each of the four is therefore refused for itself and not for a wrong
    // verdict.
    for (const Json& verdict : {strength("capable", "dedicated_vram", 0), strength("workstation", "dedicated_vram", 0),
                                strength("light", "shared_memory", 0), strength("unknown", "memory_unreadable", 0)})
      read = read || read_machine(older_machine(gpus, verdict)).has_value();
    EXPECT_EQ(read, c.ok);
  }
}

// First follows one older entry through reading and writing, then checks how the reader tells the
// two shapes apart and which mixtures it refuses.
TEST(OlderGpuData, ShapesAndConversion) {
  // The five required keys of the older shape read as an older entry.
  Json five = json_of(R"({"vendor":"intel","vendor_id":"8086","device_id":"3e92","memory_kind":"shared",)"
                      R"("vram_source":"none"})");
  // Name and driver are optional in the older shape; they are added here to show where they end
  // up.
  five["name"] = "UHD Graphics 630";
  five["driver"] = "i915";
  auto machine = read_machine(older_machine(Json::array({five}), strength("light", "shared_memory", 0)));
  ASSERT_TRUE(machine.has_value()) << machine.error();
  EXPECT_TRUE(machine->older_data);
  // The name becomes the model, and vendor and driver carry over. The ids and the memory kind have
  // no place in the result, and the source "none" turns into an absent source. Shared memory does
  // not set unified_memory either, which stays absent.
  Gpu want;
  want.model = "UHD Graphics 630";
  want.vendor = "intel";
  want.driver = "i915";
  // Has to stop the test on a wrong size, because the next line reads the first entry.
  ASSERT_EQ(machine->gpus.size(), 1u);
  EXPECT_EQ(machine->gpus[0], want);
  // Writing gives the current shape, with no gpu_strength left. Comparing text pins what happens
  // to absent members: vram_bytes, vram_source and compute_engines are written as null, while
  // unified_memory is left out.
  EXPECT_EQ(base::compact_json(machine_to_json(*machine)),
            R"({"architecture":"x86_64","cpu_model":"Test CPU","display_available":false,"display_backend":"none",)"
            R"("gpus":[{"compute_engines":null,"driver":"i915","model":"UHD Graphics 630","vendor":"intel",)"
            R"("vram_bytes":null,"vram_source":null}],"logical_cpus":8,"memory_bytes":17179869184,"os":"linux",)"
            R"("os_version":"12"})");

  // Besides acceptance, a row states which shape was recognised. In refused rows the older flag is
  // not compared, so its value there has no meaning.
  struct Case {
    const char* name;
    Json machine;
    bool ok;
    bool older;
  };
  Json no_gpus = testing::linux_machine();
  // A missing gpus member is accepted, whereas the null set further down is refused.
  no_gpus.erase("gpus");
  Json current = Json::array({json_of(R"({"model":"Radeon"})")});
  Json legacy = Json::array({older_entry("shared", std::nullopt)});
  // Nine entries are one over the limit of eight. The row pairs them with the verdict that fits
  // them, light with index 0, so the count is the reason for the refusal.
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(older_entry("shared", std::nullopt));
  Json gpus_null = testing::linux_machine();
  gpus_null["gpus"] = nullptr;
  // A strength has to come with older entries or with none; beside a current entry it is refused,
  // and an older entry without it is refused as well. The gpu_index may be left out where it would
  // be null, but an unknown key is not accepted. Both the strength and the machine may also be
  // written as arrays with their members in a fixed order, and a machine array of nine, one short,
  // fails.
  const Case kCases[] = {
      {"no gpus member", no_gpus, true, false},
      {"gpus null", gpus_null, false, false},
      {"an empty object is a current entry", older_machine(Json::array({Json::object()}), nullptr), true, false},
      {"strength null is no strength", older_machine(current, nullptr), true, false},
      {"strength with current entries", older_machine(current, strength("none", "no_gpu", nullptr)), false, false},
      {"strength with no entries", older_machine(Json::array(), strength("none", "no_gpu", nullptr)), true, true},
      {"no entries, index 0", older_machine(Json::array(), strength("none", "no_gpu", 0)), false, false},
      {"older entry without strength", older_machine(legacy, nullptr), false, false},
      {"mixed shapes", older_machine(Json::array({legacy[0], current[0]}), strength("light", "shared_memory", 0)),
       false, false},
      {"nine older entries", older_machine(nine, strength("light", "shared_memory", 0)), false, false},
      {"strength without gpu_index",
       older_machine(Json::array(), Json{{"tier", "none"}, {"basis", "no_gpu"}, {"ruled", false}}), true, true},
      {"strength with an unknown key",
       older_machine(Json::array(), Json{{"tier", "none"}, {"basis", "no_gpu"}, {"ruled", false}, {"x", 1}}), false,
       false},
      {"strength as an array", older_machine(Json::array(), Json::array({"none", "no_gpu", nullptr, false})), true,
       true},
      {"machine with an unknown key", [] {
         Json m = testing::linux_machine();
         m["hostname"] = "h";
         return m;
       }(),
       false, false},
      {"machine as an array of ten",
       Json::array({"linux", nullptr, "x86_64", nullptr, nullptr, nullptr, false, "none", Json::array(), nullptr}),
       true, false},
      {"machine as an array of nine",
       Json::array({"linux", nullptr, "x86_64", nullptr, nullptr, nullptr, false, "none", Json::array()}), false,
       false},
      {"negative cpu count", [] {
         Json m = testing::linux_machine();
         // A negative count already fails while reading, before the range check on the values
         // would see it.
         m["logical_cpus"] = -1;
         return m;
       }(),
       false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = read_machine(c.machine);
    EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
    if (read) {
      // Reached just for accepted machines, since a refused one has no flag to read.
      EXPECT_EQ(read->older_data, c.older);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Offers and the catalog

TEST(OfferCheck, EmbeddedCatalog) {
  // One text column holds either outcome, the product on success or the code on refusal. Ids match
  // by exact case, and a consent is refused where the offer does not ask for one, even if it is
  // accepted and names the catalog's policy.
  struct Case {
    const char* name;
    OfferIntent offer;
    std::string want;  // "APP" or a code
  };
  const Case kCases[] = {
      {"the application offer", {"APPLICATION", std::nullopt}, "APP"},
      {"lower-case id", {"application", std::nullopt}, "CORE_OFFER_INVALID"},
      {"unknown id", {"OS", std::nullopt}, "CORE_OFFER_INVALID"},
      {"consent where none is asked",
       {"APPLICATION", DiagnosticConsent{"TOLVA_REQUIRED_CHANNEL_DIAGNOSTICS_V1", true}},
       "CORE_DIAGNOSTIC_CONSENT_REQUIRED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto product = check_offer(c.offer);
    EXPECT_EQ(product ? std::string(to_text(*product)) : product.error(), c.want);
  }
  // A mismatch is reported in two situations: the offer resolves to another product, or it does
  // not resolve at all. The unknown id NOPE is therefore a mismatch even for the app.
  EXPECT_TRUE(offer_mismatch(Product::os, OfferIntent{"APPLICATION", std::nullopt}));
  EXPECT_FALSE(offer_mismatch(Product::app, OfferIntent{"APPLICATION", std::nullopt}));
  EXPECT_TRUE(offer_mismatch(Product::app, OfferIntent{"NOPE", std::nullopt}));
}

TEST(OfferCheck, OtherCatalogs) {
  // The id FIRST appears twice on purpose of the lookup order: the earlier row wins, so the result
  // is OS and consent is required. With the later row it would be APP, and the consent would be
  // refused. LOOSE carries the text "yes", which is not the boolean true and so does not ask for
  // consent.
  const std::string with_diagnostics = R"({"lineup":{"diagnostics":{"policy_id":"POLICY"},"offers":[
      {"id":"FIRST","product":"OS","diagnostics_required":true},
      {"id":"FIRST","product":"APP"},
      {"id":"ODD","product":"WATCH"},
      {"id":"LOOSE","product":"APP","diagnostics_required":"yes"}]}})";
  struct Case {
    const char* name;
    std::string catalog;
    OfferIntent offer;
    std::string want;
  };
  // A consent has to be present, be accepted and name the policy of this catalog; missing any of
  // the three gives the consent code. A catalog that is not JSON, or whose offers are empty or not
  // an array, gives the same code as an unknown id.
  const Case kCases[] = {
      {"accepted consent naming the policy", with_diagnostics, {"FIRST", DiagnosticConsent{"POLICY", true}}, "OS"},
      {"consent not accepted", with_diagnostics, {"FIRST", DiagnosticConsent{"POLICY", false}},
       "CORE_DIAGNOSTIC_CONSENT_REQUIRED"},
      {"consent for another policy", with_diagnostics, {"FIRST", DiagnosticConsent{"OTHER", true}},
       "CORE_DIAGNOSTIC_CONSENT_REQUIRED"},
      {"consent missing", with_diagnostics, {"FIRST", std::nullopt}, "CORE_DIAGNOSTIC_CONSENT_REQUIRED"},
      {"product neither APP nor OS", with_diagnostics, {"ODD", std::nullopt}, "CORE_OFFER_INVALID"},
      {"only true asks for consent", with_diagnostics, {"LOOSE", std::nullopt}, "APP"},
      {"catalog not JSON", "{", {"FIRST", std::nullopt}, "CORE_OFFER_INVALID"},
      {"no offers", R"({"lineup":{"offers":[]}})", {"FIRST", std::nullopt}, "CORE_OFFER_INVALID"},
      {"offers not an array", R"({"lineup":{"offers":{}}})", {"FIRST", std::nullopt}, "CORE_OFFER_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto product = check_offer_in(c.catalog, c.offer);
    EXPECT_EQ(product ? std::string(to_text(*product)) : product.error(), c.want);
  }
}

TEST(ProductCatalog, EmbeddedBytesAreThePageFile) {
  // Compares the embedded text with the file byte for byte, so even a change of white space in one
  // of them has to be made in the other. TOLVA_SOURCE_DIR has to point at the source tree for the
  // file to be found.
  EXPECT_EQ(product_catalog_text(), testing::read_file(std::string(TOLVA_SOURCE_DIR) + "/web/product-catalog.json"));
  auto catalog = base::parse_strict_value(product_catalog_text());
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ((*catalog)["schema"], "TOLVA_PRODUCT_CATALOG_V1");
  // The consent rows of the earlier tests spell out this policy id, so a new id in the catalog
  // means changing those rows as well.
  EXPECT_EQ((*catalog)["lineup"]["diagnostics"]["policy_id"], "TOLVA_REQUIRED_CHANNEL_DIAGNOSTICS_V1");
  auto commerce = catalog_commerce();
  ASSERT_TRUE(commerce.has_value());
  // The default state holds its own commerce value, which has to stay equal to the one read from
  // the catalog. Changing the state or reason in one place alone fails here.
  EXPECT_EQ(*commerce, default_core_state().commerce);
  EXPECT_EQ(commerce->reason, "ENTITLEMENT_ADAPTER_UNAVAILABLE");
}

// Changes one member at a time on a copy, to show that equality notices it.
TEST(CoreEquality, Members) {
  Core a = testing::complete_state().is_object() ? *read_core(testing::complete_state()) : Core{};
  Core b = a;
  EXPECT_TRUE(core_state_equal(a, b));
  // The flag counts for equality although the written machine has no member for it, so two cores
  // that differ in nothing else are still unequal.
  b.machine->older_data = true;
  EXPECT_FALSE(core_state_equal(a, b));
  ArrayPlan one{ArrayMode::plan_remote, {{DeviceKind::router, "r", "1"}, {DeviceKind::switch_, "s", "2"}}};
  // Has the same two devices in the other order. Device order is part of the plan, so the two
  // plans are not equal.
  ArrayPlan swapped{ArrayMode::plan_remote, {one.devices[1], one.devices[0]}};
  EXPECT_FALSE(array_plan_equal(one, swapped));
  // Resets the copy first; otherwise the flag set above would already make the two unequal and the
  // offer would go untested.
  b = a;
  b.offer = OfferIntent{"APPLICATION", std::nullopt};
  EXPECT_FALSE(core_state_equal(a, b));
}

}  // namespace
}  // namespace tolva
