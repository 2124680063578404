#pragma once

// The module host: the application's side of the module registry. One application-wide state, `Modules`,
// holds the opened registry with what the host remembers between calls (or the text of the error that kept
// the registry from opening), and the host operations that the module commands and first-run core setup
// reach through it.
//
// Texts answered: the registry's codes; "Module registry lock failed." for a poisoned `Modules` lock;
// "CORE_STATE_CUSTODY" for a registry root without a parent; "CORE_BUNDLES_UNAVAILABLE" and
// "CORE_BUNDLE_VERIFICATION_FAILED" for the built-in module records.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/core_setup/core_setup.hpp"

namespace tolva::modules {

inline constexpr std::string_view kModuleLockFailed = "Module registry lock failed.";

struct ModuleHost {
  constellation::Registry registry;
  // The core folder beside the registry root, strict selection on.
  core_setup::CoreSetup core;
  // Modules whose activation the owner granted; lives only in memory, empty at every start.
  std::set<std::string> owner_enabled;
};

// The application-wide state: a mutex around the host, or the text of the error that kept it from opening.
// Shared, so a command can keep its handle; created once and kept until the process ends.
struct Modules {
  std::shared_ptr<base::Guarded<Result<ModuleHost>>> host;
};

// Opens the registry over the catalogue folder and the registry root and builds the host; the registry's
// code when it cannot be opened, "CORE_STATE_CUSTODY" when the root has no parent folder.
Result<ModuleHost> open_modules(const std::filesystem::path& catalogue_folder,
                                const std::filesystem::path& registry_root,
                                const base::Clock& clock = base::system_clock());

// Wraps what `open_modules` answered (host or text) as the state setup registers.
Modules make_modules(Result<ModuleHost> opened);

// Runs `operation` on the host under the `Modules` lock, held for the whole operation: "Module registry
// lock failed." when the lock is poisoned, a copy of the stored text when the host did not open.
template <class F>
auto with_module_host(Modules& modules, F&& operation) -> decltype(operation(std::declval<ModuleHost&>())) {
  auto lock = modules.host->lock();
  if (!lock) return fail(kModuleLockFailed);
  Result<ModuleHost>& slot = **lock;
  if (!slot) return fail(slot.error());
  return operation(*slot);
}

// The answer of `tolva_modules_list`: the registry listing with each row marked `hash_verified` and
// `permissions_bound`, and held with the reason while core setup is not complete; the listing carries
// `runs_as_root` (module services refuse to start for the root user). Never fails.
base::Json modules_list(ModuleHost& host);

// The bundle verification record of one listing row, or the row's manifest error text.
Result<base::Json> bundle_record(const base::Json& row);

// The records of every catalogued module (1 to 32), for core setup's review of the built-in modules. Takes
// the `Modules` lock itself.
Result<std::vector<base::Json>> bundled_modules(Modules& modules);

// The registry's lifecycle operations and service requests on the host, each under the `Modules` lock
// for its whole run: what the module commands call. Each answers the registry's answer (a receipt view,
// or the service's reply) or its code.
Result<base::Json> install_module(Modules& modules, std::string_view module_id);
Result<base::Json> bind_module_permissions(Modules& modules, std::string_view module_id,
                                           const std::vector<std::string>& permissions);
Result<base::Json> transition_module(Modules& modules, std::string_view module_id, std::string_view target_state);
Result<base::Json> remove_module(Modules& modules, std::string_view module_id);
Result<base::Json> recover_module(Modules& modules, std::string_view module_id);
Result<base::Json> module_service_request(Modules& modules, std::string_view module_id, const base::Json& request);

// The job of the command `tolva_modules_list` (the window check and the blocking job around it belong to
// the command layer): `modules_list` under the `Modules` lock.
Result<base::Json> tolva_modules_list(Modules& modules);

}  // namespace tolva::modules
