#pragma once

// The bodies of `tolva_onboarding` and `tolva_local_profile`. The dispatcher answers another window
// before these run. Onboarding holds the House client lock for the whole store request; the profile
// only copies the client's folder and device id under it, so a long refresh never holds up pairing or
// routing. A poisoned House lock rejects with "Native routing state is held. Your draft stays here.".

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"

namespace tolva::app {

Outcome tolva_onboarding(const Json& request, const House& house, base::Executor& executor);
Outcome tolva_local_profile(const Json& request, const House& house, base::Executor& executor);

}  // namespace tolva::app
