#pragma once

// First-run core setup: the `Core` record kept in <app data>/core/state.json, its JSON forms, its value
// checks, the custody of the folder and the file, the advisory lock that serialises changes, the embedded
// product catalog with its offer check, the machine record with the older GPU data it may still hold, and
// the setup-complete gate that the mail, pairing, House transport and module commands wait for.
//
// Codes (upper-case texts, nothing appended): CORE_STATE_CUSTODY, CORE_STATE_STORAGE, CORE_STATE_CORRUPT,
// CORE_BUSY from the state file; CORE_OFFER_INVALID, CORE_DIAGNOSTIC_CONSENT_REQUIRED from the offer
// check; CORE_SETUP_INCOMPLETE from `require_setup_complete`. Every operation is synchronous and runs on
// the caller's thread (setup requests run on the blocking pool).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/platform/machine.hpp"

namespace tolva::core_setup {

// ---------------------------------------------------------------------------------------------------
// The application-wide state

// The absolute path of the core folder ("core" in the channel's application data folder) and the
// strict-selection flag. The application always builds it with the flag on.
struct CoreSetup {
  std::filesystem::path folder;
  bool strict_selection = true;
};

inline constexpr std::string_view kCoreStateCustody = "CORE_STATE_CUSTODY";
inline constexpr std::string_view kCoreStateStorage = "CORE_STATE_STORAGE";
inline constexpr std::string_view kCoreStateCorrupt = "CORE_STATE_CORRUPT";
inline constexpr std::string_view kCoreBusy = "CORE_BUSY";
inline constexpr std::string_view kCoreOfferInvalid = "CORE_OFFER_INVALID";
inline constexpr std::string_view kCoreDiagnosticConsentRequired = "CORE_DIAGNOSTIC_CONSENT_REQUIRED";
inline constexpr std::string_view kCoreSetupIncomplete = "CORE_SETUP_INCOMPLETE";

inline constexpr std::string_view kCoreSchema = "TOLVA_CORE_ONBOARDING_V1";
inline constexpr std::string_view kCommerceState = "HOLD";
inline constexpr std::string_view kCommerceReason = "ENTITLEMENT_ADAPTER_UNAVAILABLE";

inline constexpr std::size_t kStateFileLimit = 131'072;  // exactly this many bytes still pass
inline constexpr std::size_t kMaxPlannedDevices = 32;
inline constexpr std::size_t kMaxBundled = 32;
inline constexpr std::size_t kMaxMachineGpus = 8;

// ---------------------------------------------------------------------------------------------------
// Records

// Declared order is the order setup moves on; comparisons use it.
enum class Phase { welcome, device_checked, array_reviewed, disclosures_accepted, complete };
enum class ArrayMode { local_only, plan_remote };
enum class DeviceKind { machine, router, switch_, other };
enum class Product { app, os };
enum class Segment { personal, small_business, enterprise };
enum class Tier { starter, plus, custom };

std::string_view to_text(Phase value);
std::string_view to_text(ArrayMode value);
std::string_view to_text(DeviceKind value);
std::string_view to_text(Product value);
std::string_view to_text(Segment value);
std::string_view to_text(Tier value);

struct Device {
  DeviceKind kind = DeviceKind::machine;
  std::string label;
  std::string address;
  friend bool operator==(const Device&, const Device&) = default;
};

struct ArrayPlan {
  ArrayMode mode = ArrayMode::local_only;
  std::vector<Device> devices;
  friend bool operator==(const ArrayPlan&, const ArrayPlan&) = default;
};

struct Selection {
  Product product = Product::app;
  Segment segment = Segment::personal;
  Tier tier = Tier::starter;
  friend bool operator==(const Selection&, const Selection&) = default;
};

struct DiagnosticConsent {
  std::string policy_id;
  bool accepted = false;
  friend bool operator==(const DiagnosticConsent&, const DiagnosticConsent&) = default;
};

struct OfferIntent {
  std::string id;
  std::optional<DiagnosticConsent> diagnostic_consent;
  friend bool operator==(const OfferIntent&, const OfferIntent&) = default;
};

struct Commerce {
  std::string state;
  std::string reason;
  friend bool operator==(const Commerce&, const Commerce&) = default;
};

// The machine record and its current GPU entry are the probe's types (src/platform/machine.hpp); the
// older-data flag rides on the record and is never written.
using Gpu = platform::Gpu;
using MachineWire = platform::MachineWire;

struct Core {
  std::string schema;
  Phase phase = Phase::welcome;
  std::optional<MachineWire> machine;
  ArrayPlan array;
  Selection selection;
  std::optional<OfferIntent> offer;
  // The reviewed built-in modules, held as the JSON values they were read or listed as.
  std::vector<base::Json> bundled;
  Commerce commerce;
};

// Product APP, segment PERSONAL, tier starter.
Selection standard_selection();
bool is_standard_selection(const Selection& selection);

// The record a core folder without state.json starts from: WELCOME, no machine, LOCAL_ONLY with no
// devices, the standard selection, no offer, nothing bundled, commerce on hold.
Core default_core_state();

// Member-by-member equality; the machine's older-data flag counts, bundled entries compare as JSON values
// (1 and 1.0 differ).
bool core_state_equal(const Core& a, const Core& b);
bool array_plan_equal(const ArrayPlan& a, const ArrayPlan& b);
bool offer_intent_equal(const OfferIntent& a, const OfferIntent& b);
bool commerce_equal(const Commerce& a, const Commerce& b);

// ---------------------------------------------------------------------------------------------------
// Older GPU data (records written by earlier releases)

enum class GpuVendor { intel, amd, nvidia, other };
enum class MemoryKind { dedicated, shared, unknown };
enum class VramSource { driver, pci_aperture, none };
enum class LegacyGpuTier { none, unknown, light, capable, strong, workstation };
enum class LegacyGpuBasis { no_gpu, memory_unreadable, shared_memory, dedicated_vram };

std::string_view to_text(GpuVendor value);

struct LegacyGpu {
  GpuVendor vendor = GpuVendor::other;
  std::string vendor_id;
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> driver;
  MemoryKind memory_kind = MemoryKind::unknown;
  std::optional<std::uint64_t> vram_bytes;
  VramSource vram_source = VramSource::none;
};

struct LegacyGpuStrength {
  LegacyGpuTier tier = LegacyGpuTier::none;
  LegacyGpuBasis basis = LegacyGpuBasis::no_gpu;
  std::optional<std::uint64_t> gpu_index;
  bool ruled = false;
  friend bool operator==(const LegacyGpuStrength&, const LegacyGpuStrength&) = default;
};

// The older-entry rule: ids of 4 lower-case hex digits, vendor agreeing with vendor_id, bounded name and
// driver texts, vram_bytes (1 to 2^50) present exactly when vram_source is not none, dedicated memory
// with a size.
bool legacy_gpu_check(const LegacyGpu& gpu);

// The verdict older releases stored beside their GPU list, computed again from the entries (ruled false).
LegacyGpuStrength legacy_gpu_strength(const std::vector<LegacyGpu>& gpus);

// model = name, vendor = the lower-case vendor text, driver = driver; older capacity data is dropped.
Gpu legacy_gpu_to_gpu(const LegacyGpu& gpu);

// ---------------------------------------------------------------------------------------------------
// JSON forms

// The state file text is read by the general reader: one value, a repeated key keeps its last value, at
// most 127 open arrays and objects.
Result<base::Json> parse_state_text(std::string_view text);

// Readers take an object (members by key, unknown keys refused) or an array of the field values in
// declared order. Enumerations are their exact text or a one-member object {"NAME": null}; on the request
// path the member may also be {}. The error text is a description for logs only: callers answer
// CORE_STATE_CORRUPT (state) or CORE_REQUEST_INVALID (request).
enum class ReadPath { state, request };

Result<Core> read_core(const base::Json& value);
Result<MachineWire> read_machine(const base::Json& value);
Result<Selection> read_selection(const base::Json& value, ReadPath path);
Result<Device> read_device(const base::Json& value, ReadPath path);
Result<ArrayMode> read_array_mode(const base::Json& value, ReadPath path);
Result<ArrayPlan> read_array_plan(const base::Json& value, ReadPath path);
Result<OfferIntent> read_offer_intent(const base::Json& value, ReadPath path);

// Writers build generic JSON values (keys held in byte order); write them with base::compact_json. The
// offer member is left out when there is none; machine is null when absent and never carries
// gpu_strength; a GPU entry carries unified_memory only when it is known.
base::Json core_to_json(const Core& core);
base::Json machine_to_json(const MachineWire& machine);
base::Json gpu_to_json(const Gpu& gpu);
base::Json selection_to_json(const Selection& selection);
base::Json array_plan_to_json(const ArrayPlan& plan);
base::Json offer_intent_to_json(const OfferIntent& offer);

// ---------------------------------------------------------------------------------------------------
// Value checks

// True when an item is not a text, is over 256 bytes, is blank or holds a control character. A value that
// is not an array counts as invalid.
bool has_invalid_text_item(const base::Json& items);

// True when one current-shape entry breaks the GPU rules (text sizes, vram_bytes below 2^53, at most 256
// compute engines, vram_source "sysfs" or "drm-xe-memory-regions", unified memory without VRAM values).
bool has_invalid_gpu_entry(const std::vector<Gpu>& gpus);

// The machine rules of the state check.
bool machine_is_valid(const MachineWire& machine);

// At most 32 devices, devices only with PLAN_REMOTE, labels 1 to 80 bytes not blank, addresses at most
// 255 bytes; no control characters.
bool check_array_plan(const ArrayPlan& plan);

// Success or CORE_STATE_CORRUPT.
Status validate_core(const Core& core);

// ---------------------------------------------------------------------------------------------------
// Review of the built-in modules

inline constexpr std::string_view kCoreBundleVerificationRequired = "CORE_BUNDLE_VERIFICATION_REQUIRED";

// The comparison of the module host's fresh list with the stored `bundled` list.
struct BundleReview {
  std::vector<base::Json> fresh;        // the fresh list as given
  std::vector<base::Json> additions;    // fresh records equal to no stored record, in fresh order
  std::vector<std::string> permission_changes;  // module ids of additions whose permissions are new
};

// 1 to 32 records, each exactly the seven bundle members, module ids unique, display_name (1 to 256
// bytes) and module_version (1 to 128 bytes) not blank and without control characters, no permission
// twice, and the stored record with these as `bundled` passing validate_core; else
// CORE_BUNDLE_VERIFICATION_REQUIRED.
Result<BundleReview> bundle_verification(const Core& stored, const std::vector<base::Json>& fresh);

// Copies of the fresh records that equal (as JSON values) no record of the stored list.
std::vector<base::Json> new_bundle_records(const std::vector<base::Json>& fresh, const Core& current);
// True when the stored list is empty or holds no record with the same module_id and permissions.
bool permissions_changed(const std::vector<base::Json>& stored, const base::Json& record);
// The module_id texts of the additions for which permissions_changed holds.
std::vector<std::string> permission_change_ids(const std::vector<base::Json>& additions, const Core& current);

// ---------------------------------------------------------------------------------------------------
// Product catalog

// The catalog compiled into the program, byte for byte the page's web/product-catalog.json.
std::string_view product_catalog_text();

// The offer's product, or CORE_OFFER_INVALID / CORE_DIAGNOSTIC_CONSENT_REQUIRED, judged against the
// embedded catalog (parsed on every call) or against the given catalog text.
Result<Product> check_offer(const OfferIntent& offer);
Result<Product> check_offer_in(std::string_view catalog_text, const OfferIntent& offer);

// True when the offer fails the check or belongs to another product than `product`.
bool offer_mismatch(Product product, const OfferIntent& offer);

// The catalog's commerce block {state, reason}, which a stored commerce must equal.
Result<Commerce> catalog_commerce();

// ---------------------------------------------------------------------------------------------------
// The state file

// The folder path must be absolute without "." or ".." parts; no ancestor may be anything but a real
// directory; the folder must be mode 0700 and owned by the effective user. Answers whether it exists
// (with `create`, missing folders are made with mode 0700 and the answer is true).
Result<bool> check_core_folder(const std::filesystem::path& folder, bool create);

struct StateRead {
  Core core;
  base::Json document;  // the parsed file, as it was read
};

// Nothing when the folder or state.json does not exist (nothing is created). Otherwise the checked record
// and its document, or CORE_STATE_CUSTODY / CORE_STATE_STORAGE / CORE_STATE_CORRUPT. In strict mode a
// record with another selection than the standard one is checked without its offer (and answered with
// it), so the gate can answer "not complete" instead of an error.
Result<std::optional<StateRead>> read_state(const CoreSetup& setup);

// Checks the document as a `Core`, writes it compactly to ".state-<pid>-<ns>" (mode 0600, synced) and
// renames it over state.json, then syncs the folder. The caller holds the state lock; temporaries left by
// writers that no longer run are removed first. Codes:
// CORE_STATE_CORRUPT, CORE_STATE_STORAGE (over 131,072 bytes or any write step).
Status write_state(const std::filesystem::path& folder, const base::Json& document,
                   const base::Clock& clock = base::system_clock());

// Whether `name` is the temporary name of a state write, ".state-<pid>-<ns>" (decimal digits). One left by
// a writer stopped before its rename is a leftover, never data: the channel migration neither counts nor
// copies it.
bool is_state_temp_name(std::string_view name);

// validate_core, then write_state of core_to_json.
Status save_core(const std::filesystem::path& folder, const Core& core,
                 const base::Clock& clock = base::system_clock());

// The exclusive advisory lock on state.lock, held until the object goes away.
class StateLock {
 public:
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  int fd_ = -1;
};

// Opens (creating, mode 0600) state.lock and tries flock(LOCK_EX|LOCK_NB) up to 200 times, 10 ms of
// `clock` apart: about 2 s before CORE_BUSY. CORE_STATE_CUSTODY for a lock file that cannot be opened or
// is not a private single-link regular file; CORE_STATE_STORAGE for other lock errors.
Result<StateLock> lock_state(const std::filesystem::path& folder,
                             const base::Clock& clock = base::system_clock());

// The setup-complete gate: false without a state file, the read code when it cannot be read, true exactly
// when the phase is COMPLETE and (in strict mode) the selection is the standard one. Takes no lock and
// creates nothing.
Result<bool> setup_complete(const CoreSetup& setup);

// For commands that wait for the gate: success when complete, CORE_SETUP_INCOMPLETE when not yet, or the
// read code.
Status require_setup_complete(const CoreSetup& setup);


// ---------------------------------------------------------------------------------------------------
// Setup requests and the phase machine

inline constexpr std::string_view kCoreRequestInvalid = "CORE_REQUEST_INVALID";
inline constexpr std::string_view kCoreProductSelectionUnavailable = "CORE_PRODUCT_SELECTION_UNAVAILABLE";
inline constexpr std::string_view kCorePhaseRequired = "CORE_PHASE_REQUIRED";
inline constexpr std::string_view kCorePhaseLocked = "CORE_PHASE_LOCKED";
inline constexpr std::string_view kCoreArrayInvalid = "CORE_ARRAY_INVALID";
inline constexpr std::string_view kCoreDisclosuresRequired = "CORE_DISCLOSURES_REQUIRED";
inline constexpr std::string_view kCoreBundledReviewChanged = "CORE_BUNDLED_REVIEW_CHANGED";
inline constexpr std::string_view kCoreBundledReviewLocked = "CORE_BUNDLED_REVIEW_LOCKED";
inline constexpr std::string_view kCoreBundledPreviewChanged = "CORE_BUNDLED_PREVIEW_CHANGED";

// A request, written back as compact JSON, may be at most this many bytes (exactly this many pass).
inline constexpr std::size_t kCoreRequestLimit = 32'768;

// The eleven actions, in declaration order (which also fixes the order of fields in the array form).
enum class CoreAction {
  status,
  check_machine,
  choose_offer,
  refresh_machine,
  configure_array,
  accept_disclosures,
  complete,
  prepare_bundled,
  preview_additions,
  review_additions,
  checkout_downloads,
};

std::string_view to_text(CoreAction value);

// One decoded request. Only the fields of its action are set: offer (choose_offer); plan and selection
// (configure_array, the plan holding its mode and devices); acknowledged (accept_disclosures,
// review_additions); reviewed (review_additions, the page's rows passed through unchanged).
struct CoreRequest {
  CoreAction action = CoreAction::status;
  OfferIntent offer;
  ArrayPlan plan;
  Selection selection;
  bool acknowledged = false;
  std::vector<base::Json> reviewed;
};

// Strict decoding of the page's request: at most 32,768 bytes of compact JSON, then the object form
// {"action": name, fields...} with exactly the action's fields, or the array form [name, fields...] in
// declared order. Pure; every failure is CORE_REQUEST_INVALID.
Result<CoreRequest> decode_core_request(const base::Json& request);

// The setup projection: the record's JSON document with "complete" and, for a machine read from older
// GPU data, machine.gpu_observation_status "LEGACY_UNVERIFIED_REFRESH_REQUIRED".
base::Json setup_projection(const Core& core);

// The answer for a stored selection other than the installed product's (strict mode): the projection
// with complete false, product_hold and offer_validation.
base::Json held_product_projection(const Core& core);

// The verified built-in module records (the module host's `bundled_modules`), or its code.
using BundledModuleSource = std::function<Result<std::vector<base::Json>>()>;

// What a request reads besides the core folder: the clock of the lock's waits and the temporary file's
// name, and the machine sources of a fresh observation (the live machine when absent).
struct CoreRequestEnvironment {
  const base::Clock* clock = &base::system_clock();
  std::optional<platform::MachineSources> machine;
};

// Decodes the request, refuses other products in strict mode, reads the state and the module list
// before the lock, takes state.lock, applies at most one step of the phase machine to the record read
// under the lock, writes it when it changed and answers the projection; or one code. `bundled` is called
// before state.lock is taken, never while holding it.
Result<base::Json> apply_core_request(const CoreSetup& setup, const base::Json& request,
                                      const BundledModuleSource& bundled, const CoreRequestEnvironment& env = {});

}  // namespace tolva::core_setup
