#pragma once

// The module transition command's host operation, and the helpers the weather command shares with it.
// The page asks for a target in the owner's terms ("READY", "QUIET", "DISCONNECTED" or "REINSTALL"); the
// host turns it into the registry's lifecycle operations, guarded by core setup's completion and by the
// owner's review of the built-in modules, and keeps `owner_enabled` in step.
//
// Every function here runs on a host the caller holds under the `Modules` lock. A failed registry step is
// answered by its code; steps that succeeded before it stay in place.

#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/modules/module_host.hpp"

namespace tolva::modules {

// The first row of the listing's `modules` array with this `module_id`; null when there is none.
const base::Json* find_module_row(const base::Json& listing, std::string_view module_id);

// The module's listing `state` when it is a text, else "AVAILABLE".
std::string module_state(ModuleHost& host, std::string_view module_id);

// In front of every step that can make a module run: core setup complete, the listing readable, the
// module known ("MODULE_UNKNOWN") and `review_gate` passed.
Status module_gate(ModuleHost& host, std::string_view module_id);

// The row's bundle record must equal one record that the owner reviewed during core setup:
// "CORE_SETUP_INCOMPLETE", "CORE_PRODUCT_SELECTION_UNAVAILABLE", "CORE_BUNDLED_REVIEW_CHANGED", or the
// record's own or the core state reader's text.
Status review_gate(ModuleHost& host, const base::Json& row);

// Binds the declared permissions of a module waiting in "PERMISSIONS" and moves a "BOUND" module to
// "READY"; a module in any other state passes unchanged.
Status bind_and_ready(ModuleHost& host, std::string_view module_id);

// Removes the module's installation: the receipt view of the removal, or a copy of the row when there is
// nothing to remove (never installed, or already removed).
Result<base::Json> module_off(ModuleHost& host, std::string_view module_id);

// The body of `tolva_module_transition`: the fresh listing, a receipt view or a copy of the row, or a text.
Result<base::Json> module_transition(ModuleHost& host, std::string_view module_id, std::string_view target);

// When the program ends: every running module service is stopped and reaped before this returns, so no
// service outlives the program (its receipts still say it ran; the next start lists it as needing the owner's recovery).
void stop_module_services(Modules& modules);

// The job of `tolva_module_transition`: `module_transition` under the `Modules` lock.
Result<base::Json> tolva_module_transition(Modules& modules, std::string_view module_id, std::string_view target);

}  // namespace tolva::modules
