#pragma once

// The registry's lock with what is read under it, installed-module checks, module state and the registry
// listing.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"

namespace tolva::constellation {

using Json = base::Json;

inline constexpr std::string_view kListingSchema = "TOLVA_CONSTELLATION_REGISTRY_V1";

// What every operation starts with: the registry lock, then the verified journal. Its code is the lock's
// or the journal's.
struct LockedJournal {
  RegistryLock lock;
  JournalState state;
};
Result<LockedJournal> lock_journal(Registry& registry);

// What every operation on an installed module starts with: the lock, the verified journal and manifest, and
// the module's current installation (`installed_receipt`), read in that order.
struct InstalledModule {
  RegistryLock lock;
  JournalState state;
  Manifest manifest;
  Receipt receipt;
};
Result<InstalledModule> load_installed(Registry& registry, std::string_view module_id);

// The latest receipt when it is open and of the catalogue row's version and seal; "MODULE_NOT_INSTALLED".
Result<Receipt> installed_receipt(const Registry& registry, const JournalState& state,
                                  std::string_view module_id);
// "PERMISSION_BINDING_REQUIRED" unless the bound list names each declared permission once and nothing else.
Status check_permission_binding(const std::vector<std::string>& declared, const std::vector<std::string>& bound);
// Every dependency installed, running, healthy and bound, recursively; `path` holds the modules on the
// current path ("MODULE_DEPENDENCY_CYCLE", "MODULE_DEPENDENCY_UNAVAILABLE").
Status check_dependencies(const Registry& registry, std::string_view module_id, const Manifest& manifest,
                          const JournalState& state, std::set<std::string>& path);

// Whether a module recorded as running really runs under this handle.
bool service_healthy(const Registry& registry, std::string_view module_id);
// The receipt as a JSON object with `service_pid` added and `health` adjusted to the live service.
Json receipt_view(const Registry& registry, const Receipt& receipt);
// The listing's failure answer.
Json listing_failure(std::string_view code);

}  // namespace tolva::constellation
