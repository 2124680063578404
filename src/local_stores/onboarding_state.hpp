#pragma once

// What an onboarding state may hold: the screen table, the 21 preferences with their value rules, the
// completion rule, the upgrade of older stored states and the store's owner value and checksum.
// Failures are "ONBOARDING_" + a code.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::local_stores {

using base::Json;

inline constexpr std::string_view kOnboardingSchema = "brask.tolva.onboarding.v1";
inline constexpr std::uint64_t kOnboardingGenerationMax = 9'007'199'254'740'991;  // 2^53 - 1

Json default_onboarding_state();
Json default_onboarding_preferences();

// A failure with the store's code: "ONBOARDING_" + `name`.
std::unexpected<std::string> onboarding_code(std::string_view name);

// `onboarding_machine_id`: json_digest of ["brask.tolva.onboarding.machine.v1", device id].
std::string onboarding_machine_id(std::string_view device_id);
// `onboarding_checksum`: json_digest of ["brask.tolva.onboarding.storage.v1", machine_id, data].
std::string onboarding_checksum(std::string_view machine_id, const Json& data);

// `check_phase_screen`: PHASE_REQUIRED, SCREEN_REQUIRED or INVALID_PHASE_SCREEN.
Status check_phase_screen(const Json& phase, const Json& sub);

// `validate_text`: STRING_REQUIRED, INVALID_TEXT (more than `max` characters or a control character) or
// CREDENTIAL_NOT_ALLOWED.
Status validate_onboarding_text(const Json& value, std::size_t max);

// `validate_preferences`: exactly the 21 keys, each by its rule, in the fixed order.
Status validate_preferences(const Json& preferences);

// `check_human_introduction`: without human_intro "YES" the introduction fields stay and no interest is
// added.
Status check_human_introduction(const Json& before, const Json& after);

// `validate_onboarding_state`. Stored times (completed_at_ms, welcome_home_seen) must be positive
// integers; they are not compared with the wall clock, so a clock set back never makes a stored state
// unreadable. complete itself writes the current time.
Status validate_onboarding_state(const Json& state);

// `upgrade_onboarding_state`: screen "I-07" becomes "I-07A" and missing newer preferences get their
// defaults.
Status upgrade_onboarding_state(Json& state);

}  // namespace tolva::local_stores
