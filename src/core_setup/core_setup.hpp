#pragma once

// First-run core setup: the `CoreSetup` state that the application holds, and the setup-complete gate that
// the mail, pairing, House transport and module commands wait for. The rest has a header per concept:
// core_record.hpp (the `Core` record and its parts), legacy_gpu.hpp (the older GPU data a stored machine may
// still hold), core_json.hpp (the records' JSON forms), core_checks.hpp (their value checks),
// bundle_review.hpp (the review of the built-in modules), product_catalog.hpp (the embedded catalog and
// the offer check), core_state.hpp (the custody, reading and writing of <app data>/core/state.json and the
// advisory lock that serialises changes) and core_request.hpp (the page's setup requests and the phase
// machine).
//
// Codes are upper-case texts, nothing appended; each header names those it answers. Every operation is
// synchronous and runs on the caller's thread (setup requests run on the blocking pool).

#include <filesystem>
#include <string_view>

#include "src/base/result.hpp"

namespace tolva::core_setup {

// The absolute path of the core folder ("core" in the channel's application data folder) and the
// strict-selection flag. The application always builds it with the flag on.
struct CoreSetup {
  std::filesystem::path folder;
  bool strict_selection = true;
};

inline constexpr std::string_view kCoreSetupIncomplete = "CORE_SETUP_INCOMPLETE";

// The setup-complete gate: false without a state file, the read code when it cannot be read, true exactly
// when the phase is COMPLETE and (in strict mode) the selection is the standard one. Takes no lock and
// creates nothing.
Result<bool> setup_complete(const CoreSetup& setup);

// For commands that wait for the gate: success when complete, CORE_SETUP_INCOMPLETE when not yet, or the
// read code.
Status require_setup_complete(const CoreSetup& setup);

}  // namespace tolva::core_setup
