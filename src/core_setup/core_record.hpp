#pragma once

// The core setup record, `Core`, kept in state.json: its phases, choices and parts, the record a new
// folder starts from, and equality.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/platform/machine.hpp"

namespace tolva::core_setup {

inline constexpr std::string_view kCoreSchema = "TOLVA_CORE_ONBOARDING_V1";
inline constexpr std::string_view kCommerceState = "HOLD";
inline constexpr std::string_view kCommerceReason = "ENTITLEMENT_ADAPTER_UNAVAILABLE";

inline constexpr std::size_t kMaxPlannedDevices = 32;
inline constexpr std::size_t kMaxBundled = 32;
inline constexpr std::size_t kMaxMachineGpus = 8;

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

}  // namespace tolva::core_setup
