#pragma once

// `onboarding_request`: the onboarding store's dispatcher behind the page command `tolva_onboarding`
// (get, save, complete). The caller holds the House client lock for the whole call; between processes
// the store's own lock is held from opening the root to the answer. Answers the success object or a
// failure text "ONBOARDING_" + code; a refused request writes nothing.

#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::local_stores {

using base::Json;

inline constexpr std::size_t kOnboardingRequestLimit = 2'097'152;

// `onboarding_answer`: {ok, data, machine_id} and the fixed statuses: nothing is connected, granted,
// protected or verified by onboarding.
Json onboarding_answer(const Json& state, std::string_view machine_id);

// `onboarding_now_ms`: milliseconds since the Unix epoch; CLOCK_UNAVAILABLE before the epoch.
Result<std::uint64_t> onboarding_now_ms(const base::Clock& clock);

Result<Json> onboarding_request(std::string_view folder, std::string_view device_id, const Json& request,
                                const base::Clock& clock = base::system_clock());

}  // namespace tolva::local_stores
