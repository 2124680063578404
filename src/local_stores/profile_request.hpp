#pragma once

// `local_profile_request`: the local profile's dispatcher behind the page command `tolva_local_profile`
// (get, allow, deny, forget, refresh, select_source, remove_source). The caller has copied the data
// folder and the device identity under the House client lock and released it.
//
// A process-wide revocation epoch per (data folder, identity) lets deny, forget and remove_source stop a
// refresh that is still reading: they advance it before they even wait for the store lock, and a refresh
// checks it before every source and again, under the same mutex, around its commit, so nothing a revoked
// refresh read is ever filed. Answers `profile_answer` or "LOCAL_PROFILE_" + code; a refused request
// writes nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/local_stores/profile_values.hpp"

namespace tolva::local_stores {

using base::Json;

inline constexpr std::size_t kProfileRequestLimit = 65'536;
inline constexpr std::uint64_t kRefreshEntryBudget = 4096;
inline constexpr std::uint64_t kRefreshFileBudget = 256;
inline constexpr std::int64_t kRefreshSecondsBudget = 10;

// The shared record of one (data folder, identity) pair; lives as long as the process.
struct ProfileLock {
  base::Guarded<std::uint64_t> epoch{0};
};

// `profile_lock_for`: the pair's record, created on first use. LOCAL_PROFILE_LOCK when the table is
// poisoned.
Result<std::shared_ptr<ProfileLock>> profile_lock_for(std::string_view folder, std::string_view identity);

struct ProfileRequestEnv {
  const base::Clock* clock = &base::system_clock();
  ProfileValueRules values;
  // Called by a refresh before it reads each enabled source ("source") and before its commit
  // ("commit"); lets a test act at those points.
  std::function<void(std::string_view step)> refresh_step;
};

Result<Json> local_profile_request(std::string_view folder, std::string_view identity, const Json& request,
                                   const ProfileRequestEnv& env = {});

}  // namespace tolva::local_stores
