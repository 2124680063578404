// Core setup records: names, defaults and equality (core_record.hpp), their JSON forms (core_json.hpp),
// the older GPU data (legacy_gpu.hpp), the value checks (core_checks.hpp) and the review of the built-in
// modules (bundle_review.hpp). The state file's custody, lock and gate are in core_state.cpp, the product
// catalog in product_catalog.cpp.

#include "src/core_setup/bundle_review.hpp"
#include "src/core_setup/core_checks.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/core_setup/legacy_gpu.hpp"
#include "src/core_setup/product_catalog.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"

// Reads one step of a record; a failure ends the enclosing reader with the same description.
#define CORE_TRY(name, expr)                                          \
  auto name##_result = (expr);                                        \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto name = std::move(*name##_result)

namespace tolva::core_setup {
namespace {

using base::Json;
using base::member_or_null;

// Upper limit for memory_bytes and for vram_bytes in current entries. A reader that holds numbers
// as doubles keeps integers up to here exact, while 2^53 + 1 would come back as 2^53.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
// Inclusive limit for vram_bytes in older entries; current entries are held to kMaxSafeInteger
// instead.
constexpr std::uint64_t kMaxLegacyVram = 1'125'899'906'842'624;   // 2^50
constexpr std::uint64_t kGiB = 1'073'741'824;

// In these tables a name's position is its enumerator's value: name_of indexes by the value and
// read_enum casts the position back. A table and its enumeration must therefore change together
// and in the same order, or stored texts would be read as other values.
constexpr std::string_view kPhaseNames[] = {"WELCOME", "DEVICE_CHECKED", "ARRAY_REVIEWED",
                                            "DISCLOSURES_ACCEPTED", "COMPLETE"};
constexpr std::string_view kArrayModeNames[] = {"LOCAL_ONLY", "PLAN_REMOTE"};
constexpr std::string_view kDeviceKindNames[] = {"machine", "router", "switch", "other"};
constexpr std::string_view kProductNames[] = {"APP", "OS"};
constexpr std::string_view kSegmentNames[] = {"PERSONAL", "SMALL_BUSINESS", "ENTERPRISE"};
constexpr std::string_view kTierNames[] = {"starter", "plus", "custom"};
constexpr std::string_view kGpuVendorNames[] = {"intel", "amd", "nvidia", "other"};
constexpr std::string_view kMemoryKindNames[] = {"dedicated", "shared", "unknown"};
constexpr std::string_view kVramSourceNames[] = {"driver", "pci_aperture", "none"};
constexpr std::string_view kLegacyTierNames[] = {"none", "unknown", "light", "capable", "strong", "workstation"};
constexpr std::string_view kLegacyBasisNames[] = {"no_gpu", "memory_unreadable", "shared_memory",
                                                  "dedicated_vram"};

template <class E>
std::string_view name_of(std::span<const std::string_view> names, E value) {
  // The index is not checked, so each enumerator passed in needs its entry in the table.
  return names[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------------------------------
// Reading helpers. A field pointer is null when the member is absent.

using Fields = std::vector<const Json*>;

// The members of a record by field, from its object form (by key) or its array form (by position).
Result<Fields> record_fields(const Json& value, std::initializer_list<std::string_view> names) {
  // Slots start as null, so a key left out of the object form stays distinguishable from one
  // written as JSON null. The pointers lead into `value`, which must outlive the returned fields.
  Fields fields(names.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto found = std::find(names.begin(), names.end(), std::string_view(it.key()));
      if (found == names.end()) return fail("unknown field `" + it.key() + "`");
      // The distance from the start of `names` is the field's slot: for {"tier": "plus"} read as a
      // selection, "tier" is the third name and fills slot 2, while slots 0 and 1 stay null.
      fields[static_cast<std::size_t>(found - names.begin())] = &it.value();
    }
    return fields;
  }
  if (value.is_array()) {
    // The array form has no way to skip a field, so its length must match exactly and an optional
    // value that is not there has to be written as null. A selection takes three items, as in
    // ["APP", "PERSONAL", "starter"].
    if (value.size() != names.size()) return fail("invalid length " + std::to_string(value.size()));
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it) fields[i++] = &*it;
    return fields;
  }
  return fail("invalid type: expected a record");
}

// Optional fields treat a missing member and an explicit null alike. The required readers test for
// the null pointer alone, so an explicit null reaches their type check and is refused there.
bool absent(const Json* field) { return field == nullptr || field->is_null(); }

// Checks presence and type only; length, blankness and control characters are left to the value
// checks that run on the finished record.
Result<std::string> required_string(const Json* field) {
  if (field == nullptr) return fail("missing field");
  if (!field->is_string()) return fail("invalid type: expected a string");
  return field->get_ref<const std::string&>();
}

Result<std::optional<std::string>> optional_string(const Json* field) {
  if (absent(field)) return std::optional<std::string>();
  if (!field->is_string()) return fail("invalid type: expected a string");
  return std::optional<std::string>(field->get_ref<const std::string&>());
}

Result<bool> required_bool(const Json* field) {
  if (field == nullptr) return fail("missing field");
  if (!field->is_boolean()) return fail("invalid type: expected a boolean");
  return field->get<bool>();
}

Result<std::optional<bool>> optional_bool(const Json* field) {
  if (absent(field)) return std::optional<bool>();
  if (!field->is_boolean()) return fail("invalid type: expected a boolean");
  return std::optional<bool>(field->get<bool>());
}

// `max` is inclusive and lets a caller guard a narrower target type: read_current_gpu passes
// UINT32_MAX for compute_engines, so its later cast to 32 bits loses nothing.
Result<std::optional<std::uint64_t>> optional_unsigned(const Json* field, std::uint64_t max) {
  if (absent(field)) return std::optional<std::uint64_t>();
  auto value = base::json_as_u64(*field);
  if (!value || *value > max) return fail("invalid value: expected an unsigned integer");
  return std::optional<std::uint64_t>(*value);
}

// An enumeration: its exact name, or {"NAME": null} (on the request path also {"NAME": {}}).
template <class E>
Result<E> read_enum(const Json* field, ReadPath path, std::span<const std::string_view> names) {
  if (field == nullptr) return fail("missing field");
  const std::string* name = nullptr;
  if (field->is_string()) {
    name = &field->get_ref<const std::string&>();
  } else if (field->is_object() && field->size() == 1) {
    const Json& member = field->begin().value();
    // The path decides whether an empty object stands for "no payload": {"APP": {}} is accepted
    // from a request but refused in the state file, where the member must be null.
    bool unit = member.is_null() || (path == ReadPath::request && member.is_object() && member.empty());
    if (!unit) return fail("invalid type: expected a unit variant");
    // Points at the key inside the JSON value, so nothing is copied before the comparison below.
    name = &field->begin().key();
  } else {
    return fail("invalid type: expected an enumeration");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The match is exact, including case. "ENTERPRISE" is at position 2 of kSegmentNames and
    // becomes the Segment with value 2; "enterprise" falls through to the failure.
    if (*name == names[i]) return static_cast<E>(i);
  }
  return fail("unknown variant `" + *name + "`");
}

template <class T, class Reader>
Result<std::vector<T>> read_list(const Json* field, Reader&& reader) {
  // A missing list is an error here, so a caller with an optional list must test the pointer
  // first, as read_machine does for gpus. An empty array is accepted and gives an empty vector.
  if (field == nullptr) return fail("missing field");
  if (!field->is_array()) return fail("invalid type: expected an array");
  std::vector<T> items;
  for (const Json& item : *field) {
    // The first item that fails ends the whole read, so a list is returned complete or not at all.
    CORE_TRY(value, reader(item));
    items.push_back(std::move(value));
  }
  return items;
}

// ---------------------------------------------------------------------------------------------------
// Record readers

Result<Gpu> read_current_gpu(const Json& value) {
  // The order of these names fixes both the slot numbers used below and the order of the array
  // form, so inserting a name in the middle would shift both.
  CORE_TRY(fields, record_fields(value, {"model", "vendor", "driver", "vram_bytes", "vram_source",
                                         "compute_engines", "unified_memory"}));
  Gpu gpu;
  CORE_TRY(model, optional_string(fields[0]));
  CORE_TRY(vendor, optional_string(fields[1]));
  CORE_TRY(driver, optional_string(fields[2]));
  // The full 64-bit range is accepted at this point. A value such as 2^60 reads without error and
  // is refused later by has_invalid_gpu_entry, which applies the 2^53 - 1 limit.
  CORE_TRY(vram_bytes, optional_unsigned(fields[3], UINT64_MAX));
  CORE_TRY(vram_source, optional_string(fields[4]));
  CORE_TRY(compute_engines, optional_unsigned(fields[5], UINT32_MAX));
  CORE_TRY(unified_memory, optional_bool(fields[6]));
  gpu.model = std::move(model);
  gpu.vendor = std::move(vendor);
  gpu.driver = std::move(driver);
  gpu.vram_bytes = vram_bytes;
  gpu.vram_source = std::move(vram_source);
  if (compute_engines) gpu.compute_engines = static_cast<std::uint32_t>(*compute_engines);
  gpu.unified_memory = unified_memory;
  return gpu;
}

// Enumerations are read with ReadPath::state, so the {"NAME": {}} form is refused for older
// entries. Agreement between the fields, such as vendor with vendor_id, is left to
// legacy_gpu_check.
Result<LegacyGpu> read_legacy_gpu(const Json& value) {
  CORE_TRY(fields, record_fields(value, {"vendor", "vendor_id", "device_id", "name", "driver", "memory_kind",
                                         "vram_bytes", "vram_source"}));
  LegacyGpu gpu;
  CORE_TRY(vendor, read_enum<GpuVendor>(fields[0], ReadPath::state, kGpuVendorNames));
  CORE_TRY(vendor_id, required_string(fields[1]));
  CORE_TRY(device_id, required_string(fields[2]));
  CORE_TRY(name, optional_string(fields[3]));
  CORE_TRY(driver, optional_string(fields[4]));
  CORE_TRY(memory_kind, read_enum<MemoryKind>(fields[5], ReadPath::state, kMemoryKindNames));
  CORE_TRY(vram_bytes, optional_unsigned(fields[6], UINT64_MAX));
  CORE_TRY(vram_source, read_enum<VramSource>(fields[7], ReadPath::state, kVramSourceNames));
  gpu.vendor = vendor;
  gpu.vendor_id = std::move(vendor_id);
  gpu.device_id = std::move(device_id);
  gpu.name = std::move(name);
  gpu.driver = std::move(driver);
  gpu.memory_kind = memory_kind;
  gpu.vram_bytes = vram_bytes;
  gpu.vram_source = vram_source;
  return gpu;
}

// Only the shape is read here. gpu_index may be missing because the verdict for an empty list has
// none; read_machine then compares the whole verdict with a freshly computed one.
Result<LegacyGpuStrength> read_legacy_strength(const Json& value) {
  CORE_TRY(fields, record_fields(value, {"tier", "basis", "gpu_index", "ruled"}));
  LegacyGpuStrength strength;
  CORE_TRY(tier, read_enum<LegacyGpuTier>(fields[0], ReadPath::state, kLegacyTierNames));
  CORE_TRY(basis, read_enum<LegacyGpuBasis>(fields[1], ReadPath::state, kLegacyBasisNames));
  CORE_TRY(gpu_index, optional_unsigned(fields[2], UINT64_MAX));
  CORE_TRY(ruled, required_bool(fields[3]));
  strength.tier = tier;
  strength.basis = basis;
  strength.gpu_index = gpu_index;
  strength.ruled = ruled;
  return strength;
}

// One element of gpus: a current entry first, an older one second. Both refuse keys outside their
// fields, so an older entry never reads as a current one.
struct GpuWire {
  // After a successful read_gpu_wire exactly one of the two members is set, and read_machine uses
  // that to tell the shapes apart.
  std::optional<Gpu> current;
  std::optional<LegacyGpu> older;
};

Result<GpuWire> read_gpu_wire(const Json& value) {
  // In array form the shapes differ by length, seven items for a current entry and eight for an
  // older one. An empty object reads as a current entry with nothing set, since all seven of its
  // fields are optional.
  if (auto current = read_current_gpu(value)) return GpuWire{std::move(*current), std::nullopt};
  if (auto older = read_legacy_gpu(value)) return GpuWire{std::nullopt, std::move(*older)};
  return fail("data did not match any variant of untagged enum GpuWire");
}

Result<DiagnosticConsent> read_diagnostic_consent(const Json& value) {
  CORE_TRY(fields, record_fields(value, {"policy_id", "accepted"}));
  CORE_TRY(policy_id, required_string(fields[0]));
  CORE_TRY(accepted, required_bool(fields[1]));
  return DiagnosticConsent{std::move(policy_id), accepted};
}

Result<Commerce> read_commerce(const Json& value) {
  CORE_TRY(fields, record_fields(value, {"state", "reason"}));
  CORE_TRY(state, required_string(fields[0]));
  CORE_TRY(reason, required_string(fields[1]));
  return Commerce{std::move(state), std::move(reason)};
}

// ---------------------------------------------------------------------------------------------------
// Text rules

// At most `max_bytes` bytes, no control character (invalid UTF-8 counts as one), and not blank unless
// blank texts are allowed.
bool text_ok(std::string_view text, std::size_t max_bytes, bool allow_blank) {
  // The limit counts bytes, not characters, so a text with multi-byte UTF-8 characters reaches it
  // with fewer characters.
  if (text.size() > max_bytes || base::contains_control(text)) return false;
  return allow_blank || !base::is_blank(text);
}

// An unset value passes, and so does a blank or empty one; only excess length or a control
// character makes it fail.
bool optional_text_ok(const std::optional<std::string>& text, std::size_t max_bytes) {
  return !text || text_ok(*text, max_bytes, true);
}

bool is_lower_hex4(std::string_view text) { return base::is_lower_hex(text, 4); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Names

std::string_view to_text(Phase value) { return name_of(kPhaseNames, value); }
std::string_view to_text(ArrayMode value) { return name_of(kArrayModeNames, value); }
std::string_view to_text(DeviceKind value) { return name_of(kDeviceKindNames, value); }
std::string_view to_text(Product value) { return name_of(kProductNames, value); }
std::string_view to_text(Segment value) { return name_of(kSegmentNames, value); }
std::string_view to_text(Tier value) { return name_of(kTierNames, value); }
std::string_view to_text(GpuVendor value) { return name_of(kGpuVendorNames, value); }

// ---------------------------------------------------------------------------------------------------
// Defaults and equality

Selection standard_selection() { return Selection{Product::app, Segment::personal, Tier::starter}; }

// All three members must match, so changing just the tier already makes a selection non-standard.
bool is_standard_selection(const Selection& selection) { return selection == standard_selection(); }

// Builds the starting record. The machine is left unset because validate_core refuses one in the
// welcome phase, and the empty module list is allowed up to array_reviewed.
Core default_core_state() {
  Core core;
  core.schema = std::string(kCoreSchema);
  core.phase = Phase::welcome;
  core.array = ArrayPlan{ArrayMode::local_only, {}};
  core.selection = standard_selection();
  core.commerce = Commerce{std::string(kCommerceState), std::string(kCommerceReason)};
  return core;
}

bool array_plan_equal(const ArrayPlan& a, const ArrayPlan& b) { return a == b; }
bool offer_intent_equal(const OfferIntent& a, const OfferIntent& b) { return a == b; }
bool commerce_equal(const Commerce& a, const Commerce& b) { return a == b; }

// Compares the simple members first and the stored JSON records last. Modules are compared
// position by position, so the same records in another order count as a different state.
bool core_state_equal(const Core& a, const Core& b) {
  if (a.schema != b.schema || a.phase != b.phase || a.machine != b.machine) return false;
  if (!array_plan_equal(a.array, b.array) || a.selection != b.selection) return false;
  // Presence is compared before the contents, so that a set a.offer below implies a set b.offer
  // and both can be dereferenced.
  if (a.offer.has_value() != b.offer.has_value()) return false;
  if (a.offer && !offer_intent_equal(*a.offer, *b.offer)) return false;
  if (!commerce_equal(a.commerce, b.commerce)) return false;
  // Equal sizes must be established first, because the loop uses one index for both lists.
  if (a.bundled.size() != b.bundled.size()) return false;
  for (std::size_t i = 0; i < a.bundled.size(); ++i) {
    if (!base::json_equal(a.bundled[i], b.bundled[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Older GPU data

bool legacy_gpu_check(const LegacyGpu& gpu) {
  // Running this first means the vendor comparison below only has to know lower-case ids: "10DE"
  // is refused here rather than being taken for an unlisted vendor.
  if (!is_lower_hex4(gpu.vendor_id) || !is_lower_hex4(gpu.device_id)) return false;
  // The vendor is derived from the id and must agree with the stored one. An entry with vendor_id
  // "1002" has to say amd, and an id outside these three has to say other.
  GpuVendor expected = gpu.vendor_id == "8086"   ? GpuVendor::intel
                       : gpu.vendor_id == "1002" ? GpuVendor::amd
                       : gpu.vendor_id == "10de" ? GpuVendor::nvidia
                                                 : GpuVendor::other;
  if (gpu.vendor != expected) return false;
  if (gpu.name && !text_ok(*gpu.name, 200, false)) return false;
  // The driver may be unset but not empty. With this character set "nvidia-drm" passes, while a
  // text with a dot or a space does not.
  if (gpu.driver) {
    if (gpu.driver->empty() || gpu.driver->size() > 64) return false;
    for (char c : *gpu.driver) {
      bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_';
      if (!allowed) return false;
    }
  }
  // Size and source come as a pair: a size with source none is refused, and so is a source of
  // driver or pci_aperture without a size.
  if (gpu.vram_bytes.has_value() != (gpu.vram_source != VramSource::none)) return false;
  // Zero is not a way to say "unknown"; an unknown size has to be unset. Exactly 2^50 is still
  // accepted.
  if (gpu.vram_bytes && (*gpu.vram_bytes < 1 || *gpu.vram_bytes > kMaxLegacyVram)) return false;
  // Only dedicated memory must come with a size; shared and unknown entries may leave it out.
  // legacy_gpu_strength relies on the size to rank dedicated entries.
  if (gpu.memory_kind == MemoryKind::dedicated && !gpu.vram_bytes) return false;
  return true;
}

// Derives the verdict from the entries alone, in falling priority: the largest dedicated memory,
// then the first shared entry, then unknown. read_machine requires the stored verdict to equal
// this result, so any change to the ranking or limits makes existing older records unreadable.
LegacyGpuStrength legacy_gpu_strength(const std::vector<LegacyGpu>& gpus) {
  // This is the one verdict without a gpu_index, as there is no entry to point at.
  if (gpus.empty()) return LegacyGpuStrength{LegacyGpuTier::none, LegacyGpuBasis::no_gpu, std::nullopt, false};
  std::optional<std::size_t> best;
  std::uint64_t best_bytes = 0;
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const LegacyGpu& gpu = gpus[i];
    // Shared and unknown entries are left out even when they carry a size, so a shared entry with
    // 16 GiB does not outrank a dedicated one with 4 GiB.
    if (gpu.memory_kind != MemoryKind::dedicated || !gpu.vram_bytes) continue;
    // On equal sizes the later entry wins.
    if (!best || *gpu.vram_bytes >= best_bytes) {
      best = i;
      best_bytes = *gpu.vram_bytes;
    }
  }
  if (best) {
    // Each limit belongs to the tier above it. 8 GiB is not below 6 but is below 12, so it gives
    // capable; exactly 12 GiB gives strong and exactly 24 GiB gives workstation.
    LegacyGpuTier tier = best_bytes < 6 * kGiB    ? LegacyGpuTier::light
                         : best_bytes < 12 * kGiB ? LegacyGpuTier::capable
                         : best_bytes < 24 * kGiB ? LegacyGpuTier::strong
                                                  : LegacyGpuTier::workstation;
    return LegacyGpuStrength{tier, LegacyGpuBasis::dedicated_vram, *best, false};
  }
  // Here the first match wins whatever its size, unlike the dedicated entries, where the largest
  // wins and the later one on a tie.
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (gpus[i].memory_kind == MemoryKind::shared)
      return LegacyGpuStrength{LegacyGpuTier::light, LegacyGpuBasis::shared_memory, i, false};
  }
  // Entries exist but none gave a usable verdict, so the index names the first of them. For two
  // entries of kind unknown the result is unknown, memory_unreadable and index 0.
  return LegacyGpuStrength{LegacyGpuTier::unknown, LegacyGpuBasis::memory_unreadable, 0, false};
}

// Carries over name, vendor and driver only. The older memory data is dropped: its source names,
// such as "driver", are not among those has_invalid_gpu_entry accepts. The 200 and 64 byte limits
// already checked on name and driver match the current ones.
Gpu legacy_gpu_to_gpu(const LegacyGpu& gpu) {
  Gpu current;
  current.model = gpu.name;
  current.vendor = std::string(to_text(gpu.vendor));
  current.driver = gpu.driver;
  return current;
}

// ---------------------------------------------------------------------------------------------------
// Readers

Result<Json> parse_state_text(std::string_view text) { return base::parse_general_json(text); }

// Accepts two shapes and returns one. The presence of gpu_strength selects the older shape, whose
// entries are verified and then converted; without it every entry must be a current one. The
// ranges of the other fields are left to machine_is_valid.
Result<MachineWire> read_machine(const Json& value) {
  CORE_TRY(fields, record_fields(value, {"os", "os_version", "architecture", "cpu_model", "logical_cpus",
                                         "memory_bytes", "display_available", "display_backend", "gpus",
                                         "gpu_strength"}));
  MachineWire machine;
  CORE_TRY(os, required_string(fields[0]));
  CORE_TRY(os_version, optional_string(fields[1]));
  CORE_TRY(architecture, required_string(fields[2]));
  CORE_TRY(cpu_model, optional_string(fields[3]));
  CORE_TRY(logical_cpus, optional_unsigned(fields[4], UINT64_MAX));
  CORE_TRY(memory_bytes, optional_unsigned(fields[5], UINT64_MAX));
  CORE_TRY(display_available, required_bool(fields[6]));
  CORE_TRY(display_backend, required_string(fields[7]));
  std::vector<GpuWire> entries;
  // A missing gpus member means no entries, but an explicit null is passed to read_list and
  // refused because it is not an array.
  if (fields[8] != nullptr) {
    CORE_TRY(read, read_list<GpuWire>(fields[8], read_gpu_wire));
    entries = std::move(read);
  }
  std::optional<LegacyGpuStrength> strength;
  // Null counts as no verdict, so a ten-item array form can still describe a current machine by
  // ending in null.
  if (!absent(fields[9])) {
    CORE_TRY(read, read_legacy_strength(*fields[9]));
    strength = read;
  }
  machine.os = std::move(os);
  machine.os_version = std::move(os_version);
  machine.architecture = std::move(architecture);
  machine.cpu_model = std::move(cpu_model);
  machine.logical_cpus = logical_cpus;
  machine.memory_bytes = memory_bytes;
  machine.display_available = display_available;
  machine.display_backend = std::move(display_backend);

  // Without a verdict there is nothing to check older entries against, so a single one makes the
  // whole machine unreadable.
  if (!strength) {
    for (GpuWire& entry : entries) {
      if (!entry.current) return fail("older GPU entry without a strength verdict");
      machine.gpus.push_back(std::move(*entry.current));
    }
    return machine;
  }

  // Older shape: every entry older and sound, and the stored verdict what the entries give.
  if (entries.size() > kMaxMachineGpus) return fail("too many older GPU entries");
  std::vector<LegacyGpu> older;
  for (GpuWire& entry : entries) {
    // A current entry next to a verdict is refused too, so the two shapes cannot be mixed within
    // one machine.
    if (!entry.older || !legacy_gpu_check(*entry.older)) return fail("GPU entry is not a sound older entry");
    older.push_back(std::move(*entry.older));
  }
  // All parts of the verdict must match. One dedicated entry with 8 GiB requires capable,
  // dedicated_vram, index 0 and ruled false; storing strong instead would fail the read.
  if (strength->ruled || !(*strength == legacy_gpu_strength(older))) return fail("GPU strength does not match");
  // Conversion comes after the comparison because it discards the memory sizes and kinds from
  // which the verdict is computed.
  for (const LegacyGpu& gpu : older) machine.gpus.push_back(legacy_gpu_to_gpu(gpu));
  // Records that the data came in the older shape. machine_to_json writes neither this mark nor a
  // verdict, so the machine is written in the current shape.
  machine.older_data = true;
  return machine;
}

// The path is handed on to each enumeration, so ["APP", {"PERSONAL": {}}, "starter"] is accepted
// from a request and refused from the state file.
Result<Selection> read_selection(const Json& value, ReadPath path) {
  CORE_TRY(fields, record_fields(value, {"product", "segment", "tier"}));
  CORE_TRY(product, read_enum<Product>(fields[0], path, kProductNames));
  CORE_TRY(segment, read_enum<Segment>(fields[1], path, kSegmentNames));
  CORE_TRY(tier, read_enum<Tier>(fields[2], path, kTierNames));
  return Selection{product, segment, tier};
}

// Label and address are only checked for being texts; their length, blankness and control
// characters are tested by check_array_plan.
Result<Device> read_device(const Json& value, ReadPath path) {
  CORE_TRY(fields, record_fields(value, {"kind", "label", "address"}));
  CORE_TRY(kind, read_enum<DeviceKind>(fields[0], path, kDeviceKindNames));
  CORE_TRY(label, required_string(fields[1]));
  CORE_TRY(address, required_string(fields[2]));
  return Device{kind, std::move(label), std::move(address)};
}

// Reads a mode that stands alone instead of inside a record. The pointer is that of a reference,
// so the missing-field branch of read_enum cannot apply.
Result<ArrayMode> read_array_mode(const Json& value, ReadPath path) {
  return read_enum<ArrayMode>(&value, path, kArrayModeNames);
}

Result<ArrayPlan> read_array_plan(const Json& value, ReadPath path) {
  CORE_TRY(fields, record_fields(value, {"mode", "devices"}));
  CORE_TRY(mode, read_enum<ArrayMode>(fields[0], path, kArrayModeNames));
  // read_list calls its reader with the item alone, so the lambda carries the path along to
  // read_device.
  CORE_TRY(devices, read_list<Device>(fields[1], [path](const Json& item) { return read_device(item, path); }));
  return ArrayPlan{mode, std::move(devices)};
}

// The path has no effect because neither the offer nor its consent holds an enumeration. A missing
// consent and a null one both leave it unset.
Result<OfferIntent> read_offer_intent(const Json& value, ReadPath /*path*/) {
  CORE_TRY(fields, record_fields(value, {"id", "diagnostic_consent"}));
  CORE_TRY(id, required_string(fields[0]));
  OfferIntent offer{std::move(id), std::nullopt};
  if (!absent(fields[1])) {
    CORE_TRY(consent, read_diagnostic_consent(*fields[1]));
    offer.diagnostic_consent = std::move(consent);
  }
  return offer;
}

// Checks shape and types only, so a record that reads successfully can still be refused by
// validate_core, for example for a machine in the welcome phase.
Result<Core> read_core(const Json& value) {
  CORE_TRY(fields, record_fields(value, {"schema", "phase", "machine", "array", "selection", "offer",
                                         "bundled", "commerce"}));
  Core core;
  CORE_TRY(schema, required_string(fields[0]));
  CORE_TRY(phase, read_enum<Phase>(fields[1], ReadPath::state, kPhaseNames));
  core.schema = std::move(schema);
  core.phase = phase;
  if (!absent(fields[2])) {
    CORE_TRY(machine, read_machine(*fields[2]));
    core.machine = std::move(machine);
  }
  // The pointer must be tested before it is dereferenced in the next call. An explicit null gets
  // past this test and is refused by record_fields, being neither an object nor an array.
  if (fields[3] == nullptr) return fail("missing field `array`");
  CORE_TRY(array, read_array_plan(*fields[3], ReadPath::state));
  core.array = std::move(array);
  if (fields[4] == nullptr) return fail("missing field `selection`");
  CORE_TRY(selection, read_selection(*fields[4], ReadPath::state));
  core.selection = selection;
  if (!absent(fields[5])) {
    CORE_TRY(offer, read_offer_intent(*fields[5], ReadPath::state));
    core.offer = std::move(offer);
  }
  if (fields[6] == nullptr) return fail("missing field `bundled`");
  if (!fields[6]->is_array()) return fail("invalid type: bundled is not an array");
  // Module records are kept as raw JSON, so members this code does not know survive a read and a
  // write. Their contents are checked later by bundled_entry_valid.
  for (const Json& entry : *fields[6]) core.bundled.push_back(entry);
  if (fields[7] == nullptr) return fail("missing field `commerce`");
  CORE_TRY(commerce, read_commerce(*fields[7]));
  core.commerce = std::move(commerce);
  return core;
}

// ---------------------------------------------------------------------------------------------------
// Writers

namespace {

// An unset value is written as null instead of being left out; the optional readers turn it back
// into an unset one.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json gpu_to_json(const Gpu& gpu) {
  Json out = Json::object();
  out["model"] = optional_json(gpu.model);
  out["vendor"] = optional_json(gpu.vendor);
  out["driver"] = optional_json(gpu.driver);
  out["vram_bytes"] = optional_json(gpu.vram_bytes);
  out["vram_source"] = optional_json(gpu.vram_source);
  out["compute_engines"] = gpu.compute_engines ? Json(static_cast<std::uint64_t>(*gpu.compute_engines))
                                               : Json(nullptr);
  // Leaving the key out keeps "not known" apart from a known false. read_current_gpu gives an
  // unset value again when the key is missing.
  if (gpu.unified_memory) out["unified_memory"] = *gpu.unified_memory;
  return out;
}

// Writes GPU entries in the current shape, which is why a verdict must not be added: with
// gpu_strength present, read_machine would demand older entries and refuse these.
Json machine_to_json(const MachineWire& machine) {
  Json out = Json::object();
  out["os"] = machine.os;
  out["os_version"] = optional_json(machine.os_version);
  out["architecture"] = machine.architecture;
  out["cpu_model"] = optional_json(machine.cpu_model);
  out["logical_cpus"] = optional_json(machine.logical_cpus);
  out["memory_bytes"] = optional_json(machine.memory_bytes);
  out["display_available"] = machine.display_available;
  out["display_backend"] = machine.display_backend;
  // Starting from an explicit array makes an empty list come out as [], which read_list accepts,
  // whereas null would be refused.
  Json gpus = Json::array();
  for (const Gpu& gpu : machine.gpus) gpus.push_back(gpu_to_json(gpu));
  out["gpus"] = std::move(gpus);
  return out;
}

// Names come from the same tables that read_enum searches, so a written selection reads back to
// the same values on both paths.
Json selection_to_json(const Selection& selection) {
  Json out = Json::object();
  out["product"] = to_text(selection.product);
  out["segment"] = to_text(selection.segment);
  out["tier"] = to_text(selection.tier);
  return out;
}

Json array_plan_to_json(const ArrayPlan& plan) {
  Json devices = Json::array();
  for (const Device& device : plan.devices) {
    Json entry = Json::object();
    entry["kind"] = to_text(device.kind);
    entry["label"] = device.label;
    entry["address"] = device.address;
    devices.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["mode"] = to_text(plan.mode);
  out["devices"] = std::move(devices);
  return out;
}

Json offer_intent_to_json(const OfferIntent& offer) {
  Json out = Json::object();
  out["id"] = offer.id;
  if (offer.diagnostic_consent) {
    Json consent = Json::object();
    consent["policy_id"] = offer.diagnostic_consent->policy_id;
    consent["accepted"] = offer.diagnostic_consent->accepted;
    out["diagnostic_consent"] = std::move(consent);
  } else {
    // Consent is written as null when unset, whereas core_to_json leaves a missing offer out
    // altogether. The readers take both forms as absent.
    out["diagnostic_consent"] = nullptr;
  }
  return out;
}

Json core_to_json(const Core& core) {
  Json out = Json::object();
  out["schema"] = core.schema;
  out["phase"] = to_text(core.phase);
  out["machine"] = core.machine ? machine_to_json(*core.machine) : Json(nullptr);
  out["array"] = array_plan_to_json(core.array);
  out["selection"] = selection_to_json(core.selection);
  // Object form is what allows this omission; an array form would need a null in the offer's
  // place.
  if (core.offer) out["offer"] = offer_intent_to_json(*core.offer);
  Json bundled = Json::array();
  for (const Json& entry : core.bundled) bundled.push_back(entry);
  out["bundled"] = std::move(bundled);
  Json commerce = Json::object();
  commerce["state"] = core.commerce.state;
  commerce["reason"] = core.commerce.reason;
  out["commerce"] = std::move(commerce);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Value checks

bool has_invalid_text_item(const Json& items) {
  // Treating a non-array as invalid lets bundled_entry_valid pass the permissions member on
  // without a type check of its own. An empty array has no invalid item and passes.
  if (!items.is_array()) return true;
  for (const Json& item : items) {
    if (!item.is_string() || !text_ok(item.get_ref<const std::string&>(), 256, false)) return true;
  }
  return false;
}

bool has_invalid_gpu_entry(const std::vector<Gpu>& gpus) {
  for (const Gpu& gpu : gpus) {
    if (!optional_text_ok(gpu.model, 200)) return true;
    if (!optional_text_ok(gpu.vendor, 64) || !optional_text_ok(gpu.driver, 64)) return true;
    // An unset unified_memory counts as false, so entries converted from older data follow the
    // ordinary rules.
    bool unified = gpu.unified_memory.value_or(false);
    // Unified memory excludes a size and also a source without a size. Without unified memory the
    // two are independent: a size may lack a source and a source may lack a size.
    if (gpu.vram_bytes) {
      if (*gpu.vram_bytes > kMaxSafeInteger || unified) return true;
    } else if (unified && gpu.vram_source) {
      return true;
    }
    if (gpu.compute_engines && *gpu.compute_engines > 256) return true;
    if (gpu.vram_source && *gpu.vram_source != "drm-xe-memory-regions" && *gpu.vram_source != "sysfs")
      return true;
  }
  return false;
}

bool machine_is_valid(const MachineWire& machine) {
  if (machine.os.empty() || !text_ok(machine.os, 80, false)) return false;
  if (machine.architecture.empty() || !text_ok(machine.architecture, 80, false)) return false;
  if (!optional_text_ok(machine.os_version, 200) || !optional_text_ok(machine.cpu_model, 200)) return false;
  // Both ends are inclusive. An unknown count has to be unset, since zero is refused; the same
  // holds for memory_bytes below.
  if (machine.logical_cpus && (*machine.logical_cpus < 1 || *machine.logical_cpus > 1'000'000)) return false;
  if (machine.memory_bytes && (*machine.memory_bytes < 1 || *machine.memory_bytes > kMaxSafeInteger))
    return false;
  // The backend must agree with display_available: "none" requires false and the others require
  // true. "x11" and "wayland" are accepted under any os text, while "macos" needs os "macos" and
  // "win32" needs os "windows".
  const std::string& backend = machine.display_backend;
  if (backend == "x11" || backend == "wayland") {
    if (!machine.display_available) return false;
  } else if (backend == "none") {
    if (machine.display_available) return false;
  } else {
    bool native = (machine.os == "macos" && backend == "macos") || (machine.os == "windows" && backend == "win32");
    if (!native || !machine.display_available) return false;
  }
  // This is the limit that covers current entries, because read_machine counts only the older
  // ones.
  if (machine.gpus.size() > kMaxMachineGpus) return false;
  return !has_invalid_gpu_entry(machine.gpus);
}

bool check_array_plan(const ArrayPlan& plan) {
  if (plan.devices.size() > kMaxPlannedDevices) return false;
  // A local_only plan must have an empty device list, while plan_remote may have one too.
  if (!plan.devices.empty() && plan.mode != ArrayMode::plan_remote) return false;
  for (const Device& device : plan.devices) {
    if (!text_ok(device.label, 80, false)) return false;
    // Blank is allowed here, so a device can be planned with an empty address; its label may not
    // be blank.
    if (!text_ok(device.address, 255, true)) return false;
  }
  return true;
}

namespace {

// Checks five members and ignores others, so a stored record may carry more. fresh_record_ok is
// stricter and demands an exact set of members.
bool bundled_entry_valid(const Json& entry) {
  if (!entry.is_object()) return false;
  // Presence and type are tested before the value is read, and the order of the conditions matters
  // for that. A stored record with verified set to false makes the whole state invalid.
  auto verified = entry.find("verified");
  if (verified == entry.end() || !verified->is_boolean() || !verified->get<bool>()) return false;
  auto module_id = entry.find("module_id");
  if (module_id == entry.end() || !module_id->is_string()) return false;
  const std::string& id = module_id->get_ref<const std::string&>();
  if (id.empty() || !text_ok(id, 128, false)) return false;
  auto digest = entry.find("module_sha256");
  // 64 lower-case hex digits are the 32 bytes of a SHA-256 digest; upper-case digits are refused.
  if (digest == entry.end() || !digest->is_string() ||
      !base::is_lower_hex(digest->get_ref<const std::string&>(), 64))
    return false;
  auto assets = entry.find("asset_count");
  if (assets == entry.end()) return false;
  auto count = base::json_as_u64(*assets);
  if (!count || *count < 1 || *count > 1024) return false;
  auto permissions = entry.find("permissions");
  if (permissions == entry.end() || has_invalid_text_item(*permissions)) return false;
  return true;
}

}  // namespace

// Checks how the parts agree as well as their values, and answers with the same error whichever
// rule fails. bundle_verification reuses it on a candidate record, so a rule added here also
// decides whether fresh modules are accepted.
Status validate_core(const Core& core) {
  if (core.schema != kCoreSchema) return fail(kCoreStateCorrupt);
  // The stored commerce has to equal the catalog's, and a catalog that gives no value also fails
  // the check.
  auto commerce = catalog_commerce();
  if (!commerce || !commerce_equal(core.commerce, *commerce)) return fail(kCoreStateCorrupt);
  if (core.offer && !check_offer(*core.offer)) return fail(kCoreStateCorrupt);
  if (!check_array_plan(core.array)) return fail(kCoreStateCorrupt);
  if (core.bundled.size() > kMaxBundled) return fail(kCoreStateCorrupt);
  // Depends on the declared order of Phase: disclosures_accepted and complete come after
  // array_reviewed, so those two require at least one module.
  if (core.bundled.empty() && core.phase > Phase::array_reviewed) return fail(kCoreStateCorrupt);
  // Equal truth values are the two bad cases: a machine in the welcome phase (true, true) and no
  // machine in a later phase (false, false).
  if (core.machine.has_value() == (core.phase == Phase::welcome)) return fail(kCoreStateCorrupt);
  if (core.machine && !machine_is_valid(*core.machine)) return fail(kCoreStateCorrupt);
  for (const Json& entry : core.bundled) {
    if (!bundled_entry_valid(entry)) return fail(kCoreStateCorrupt);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Review of the built-in modules

namespace {

constexpr std::string_view kBundleMembers[] = {"asset_count",    "display_name", "module_id", "module_sha256",
                                               "module_version", "permissions",  "verified"};

bool bundle_text_ok(const Json& value, std::size_t max_bytes) {
  return value.is_string() && text_ok(value.get_ref<const std::string&>(), max_bytes, false);
}

// Checks one fresh record and adds its id to `seen_ids`, so the caller must pass the same list for
// the whole batch. The digest, the asset count and the permission texts are not judged here;
// validate_core does that afterwards.
bool fresh_record_ok(const Json& record, std::vector<std::string>& seen_ids) {
  if (!record.is_object()) return false;
  auto permissions = record.find("permissions");
  if (permissions == record.end() || !permissions->is_array()) return false;
  // Object keys are unique, so seven members together with the presence of all seven names below
  // rule out an extra one.
  if (record.size() != std::size(kBundleMembers)) return false;
  for (std::string_view name : kBundleMembers) {
    if (record.find(std::string(name)) == record.end()) return false;
  }
  // A read-only lookup cannot create a missing key, so the presence loop above has to come before
  // this and the later lookups.
  const Json& id = record["module_id"];
  // An id that is not a text is handled as an empty one for the duplicate test.
  // bundled_entry_valid refuses it later, when the candidate is validated.
  std::string module_id = id.is_string() ? id.get_ref<const std::string&>() : std::string();
  if (std::find(seen_ids.begin(), seen_ids.end(), module_id) != seen_ids.end()) return false;
  seen_ids.push_back(module_id);
  if (!bundle_text_ok(record["display_name"], 256) || !bundle_text_ok(record["module_version"], 128)) return false;
  // No permission twice; items that are not texts all count as the same absent entry.
  std::vector<std::optional<std::string>> distinct;
  for (const Json& item : *permissions) {
    std::optional<std::string> text;
    if (item.is_string()) text = item.get_ref<const std::string&>();
    // Two unset values compare equal, so ["net", "net"] and [1, 2] are both refused here. A single
    // [1] gets through and is refused later by has_invalid_text_item.
    if (std::find(distinct.begin(), distinct.end(), text) != distinct.end()) return false;
    distinct.push_back(std::move(text));
  }
  return true;
}

}  // namespace

// Compares whole records, so a known module with a new version or digest counts as an addition.
// Stored modules that no longer occur in `fresh` are not reported, and the result keeps the order
// of `fresh`.
std::vector<Json> new_bundle_records(const std::vector<Json>& fresh, const Core& current) {
  std::vector<Json> additions;
  for (const Json& record : fresh) {
    bool stored = std::any_of(current.bundled.begin(), current.bundled.end(),
                              [&](const Json& old) { return base::json_equal(old, record); });
    if (!stored) additions.push_back(record);
  }
  return additions;
}

// One stored record with the same id and the same permissions is enough to answer false. A module
// with no stored record of its id therefore counts as changed.
bool permissions_changed(const std::vector<Json>& stored, const Json& record) {
  for (const Json& old : stored) {
    if (base::json_equal(member_or_null(old, "module_id"), member_or_null(record, "module_id")) &&
        base::json_equal(member_or_null(old, "permissions"), member_or_null(record, "permissions")))
      return false;
  }
  return true;
}

// Picks from the additions those whose permissions differ from what is stored. A module updated
// from one version to another with the same permissions is left out, while a module seen for the
// first time is listed.
std::vector<std::string> permission_change_ids(const std::vector<Json>& additions, const Core& current) {
  std::vector<std::string> ids;
  for (const Json& record : additions) {
    if (!permissions_changed(current.bundled, record)) continue;
    const Json& id = member_or_null(record, "module_id");
    ids.push_back(id.is_string() ? id.get_ref<const std::string&>() : std::string());
  }
  return ids;
}

// Accepts the fresh modules as a whole or refuses them with one error, then reports what differs
// from the stored record. It changes nothing in `stored`; the caller gets the result as a
// BundleReview.
Result<BundleReview> bundle_verification(const Core& stored, const std::vector<Json>& fresh) {
  auto refused = [] { return fail(kCoreBundleVerificationRequired); };
  if (fresh.empty() || fresh.size() > kMaxBundled) return refused();
  // Shared by all calls in the loop, which is how an id repeated anywhere in the batch is found.
  std::vector<std::string> seen_ids;
  for (const Json& record : fresh) {
    if (!fresh_record_ok(record, seen_ids)) return refused();
  }
  // The fresh modules are tried in a copy of the complete record, so the count limit and the
  // per-module checks of validate_core apply. A stored record that is invalid in another part also
  // leads to a refusal.
  Core candidate = stored;
  candidate.bundled = fresh;
  if (!validate_core(candidate)) return refused();
  BundleReview review;
  review.fresh = fresh;
  // The comparison must use `stored`: the candidate already holds the fresh modules, so against it
  // there would be no additions and, in turn, no permission changes.
  review.additions = new_bundle_records(fresh, stored);
  review.permission_changes = permission_change_ids(review.additions, stored);
  return review;
}

}  // namespace tolva::core_setup
