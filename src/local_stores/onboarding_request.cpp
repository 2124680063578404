/*
 * Answers one onboarding request by loading the stored state, changing a copy in memory and
 * writing it back under a new generation. The request's shape, size and device id are checked
 * before the store is opened, so a malformed request never reaches the disk. A save merges
 * preferences and a complete stamps the finish time; both then share one tail that bumps the
 * generation, validates the whole state and writes it with the stamp from the read. A refusal at
 * any step before that write only discards the copy.
 */
#include "src/local_stores/onboarding_request.hpp"

#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/local_stores/onboarding_state.hpp"
#include "src/local_stores/store_envelope.hpp"

namespace tolva::local_stores {
namespace {

constexpr std::size_t kDeviceIdLimit = 256;

// The default, validate and upgrade functions that read_preferences is given for this store. The
// static is built on first use and lives on, so handing out a reference is sound.
const StoreDocumentRules& onboarding_rules() {
  static const StoreDocumentRules rules{
      [] { return default_onboarding_state(); },
      [](const Json& state) { return validate_onboarding_state(state); },
      [](Json& state) { return upgrade_onboarding_state(state); },
  };
  return rules;
}

// Anything but get and save is treated as complete, so unknown ops must be refused before this
// call.
Status check_request_keys(const Json& request, std::string_view op) {
  if (op == "get") return check_object_keys(request, {"op"}, true, "ONBOARDING_");
  if (op == "save") {
    return check_object_keys(request, {"op", "expected_generation", "phase", "sub", "preferences"}, true, "ONBOARDING_");
  }
  return check_object_keys(request, {"op", "expected_generation", "acknowledgement"}, true, "ONBOARDING_");
}

Status check_device_id(std::string_view device_id) {
  if (device_id.empty() || device_id.size() > kDeviceIdLimit || !base::is_valid_utf8(device_id) ||
      base::contains_control(device_id)) {
    return onboarding_code("IDENTITY_INVALID");
  }
  return {};
}

// Edits `state` in place and may return a failure with the merge half done; the caller must then
// drop the state, as onboarding_request does.
Status apply_save(Json& state, const Json& request) {
  if (auto screen = check_phase_screen(request["phase"], request["sub"]); !screen) return screen;
  const Json& given = request["preferences"];
  if (!given.is_object()) return onboarding_code("OBJECT_REQUIRED");
  if (!state["preferences"].is_object()) return onboarding_code("STATE_INVALID");
  // The defaults serve here only as the list of permitted preference names.
  const Json defaults = default_onboarding_preferences();
  for (const auto& [key, value] : given.items()) {
    (void)value;
    if (!defaults.contains(key)) return onboarding_code("UNKNOWN_OR_MISSING_FIELD");
  }
  // This must be a copy: `merged` refers into `state`, and the introduction check needs the values
  // from before the merge.
  const Json kept = state["preferences"];
  Json& merged = state["preferences"];
  // Each given key replaces its whole value. Sending limits as {"workers": 2} drops daily_budget
  // and timeout_seconds, and the validation below then refuses it.
  for (const auto& [key, value] : given.items()) merged[key] = value;
  if (auto valid = validate_preferences(merged); !valid) return valid;
  if (auto intro = check_human_introduction(kept, merged); !intro) return intro;
  state["phase"] = request["phase"];
  state["sub"] = request["sub"];
  // Any save reopens a completed onboarding. Both fields change together because the state
  // validator accepts a finish time only beside completed = true.
  state["completed"] = false;
  state["completed_at_ms"] = nullptr;
  return {};
}

}  // namespace

Json onboarding_answer(const Json& state, std::string_view machine_id) {
  return Json{{"authority", "NOT_GRANTED"},
              {"completion_scope", "LOCAL_PREFERENCES_ONLY"},
              {"connection_status", "NOT_CONNECTED"},
              {"data", state},
              {"machine_id", std::string(machine_id)},
              {"ok", true},
              {"protection", "UNVERIFIED"},
              {"protection_gate", "HOLD"}};
}

Result<std::uint64_t> onboarding_now_ms(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return onboarding_code("CLOCK_UNAVAILABLE");
  // Whole seconds and the rest are converted apart: 1.234567890 s gives 1 * 1000 + 234 = 1234,
  // with the part below a millisecond cut off.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(whole, std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::uint64_t>(nanos / 1'000'000), &ms)) {
    return onboarding_code("CLOCK_UNAVAILABLE");
  }
  return ms;
}

Result<Json> onboarding_request(std::string_view folder, std::string_view device_id, const Json& request,
                                const base::Clock& clock) {
  const Json& op_value = base::member_or_null(request, "op");
  if (!op_value.is_string()) return onboarding_code("OP_REQUIRED");
  const std::string op = op_value.get<std::string>();
  if (op != "get" && op != "save" && op != "complete") return onboarding_code("OP_INVALID");
  if (auto keys = check_request_keys(request, op); !keys) return propagate(keys);
  auto encoded = base::canonical_json(request);
  if (!encoded) return onboarding_code("REQUEST_INVALID");
  // The limit applies to the canonical encoding, and a request of exactly the limit passes.
  if (encoded->size() > kOnboardingRequestLimit) return onboarding_code("REQUEST_LIMIT");
  if (auto id = check_device_id(device_id); !id) return propagate(id);
  const std::string machine_id = onboarding_machine_id(device_id);

  auto root = open_onboarding_root(folder, clock);
  if (!root) return propagate(root);
  auto read = read_preferences(*root, machine_id, onboarding_rules());
  if (!read) return propagate(read);
  Json state = std::move(read->data);
  if (op == "get") return onboarding_answer(state, machine_id);

  auto expected = base::json_as_u64(request["expected_generation"]);
  auto stored = base::json_as_u64(state["generation"]);
  // A writer must name the generation it last saw. If two pages both read 4 and one saves, the
  // store holds 5 and the other's request is refused instead of overwriting that save.
  if (!expected || !stored || *expected != *stored) return onboarding_code("STALE_GENERATION");

  if (op == "save") {
    if (auto saved = apply_save(state, request); !saved) return propagate(saved);
  } else {
    const Json& acknowledgement = request["acknowledgement"];
    if (!acknowledgement.is_string() || acknowledgement.get_ref<const std::string&>() != "LOCAL_PREFERENCES_ONLY") {
      return onboarding_code("ACKNOWLEDGEMENT_REQUIRED");
    }
    if (state["phase"] != "welcome" || state["sub"] != "review") return onboarding_code("REVIEW_REQUIRED");
    // Completing again succeeds without a write, so the first finish time and the generation stay
    // as they were.
    if (state["completed"] == true) return onboarding_answer(state, machine_id);
    auto now = onboarding_now_ms(clock);
    if (!now) return propagate(now);
    state["completed"] = true;
    state["completed_at_ms"] = *now;
  }

  // Checked before the addition, so the new generation never passes the maximum the validator
  // allows.
  if (*stored >= kOnboardingGenerationMax) return onboarding_code("GENERATION_LIMIT");
  state["generation"] = *stored + 1;
  if (auto valid = validate_onboarding_state(state); !valid) return propagate(valid);
  if (auto written = write_preferences(*root, machine_id, state, read->stamp); !written) {
    return propagate(written);
  }
  return onboarding_answer(state, machine_id);
}

}  // namespace tolva::local_stores
