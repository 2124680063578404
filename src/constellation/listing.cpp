// Module state: the installed-module checks, dependencies, the service health check, the receipt view and
// the registry listing.

#include <algorithm>

#include "src/base/result.hpp"
#include "src/constellation/leases.hpp"
#include "src/constellation/listing.hpp"
#include "src/constellation/loading.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"

namespace tolva::constellation {
namespace {

// Judges modules by holding the latest journal receipt against the catalogue row and the live
// tables of this Registry handle. Operations begin with lock_journal or load_installed, which hand
// back the lock together with what was read under it. Registry::list walks the catalogue, builds a
// receipt row or an available row for each module, then adds the manifest and, for running states,
// the dependency verdict. Most trouble with a module stays in its own row; a failed lock or
// journal read replaces the whole listing.
bool is_running_state(std::string_view state) { return state == "READY" || state == "ACTIVE" || state == "QUIET"; }

// The row of a catalogue module without a receipt of its catalogued build.
Json available_row(const CatalogueRow& row, const Receipt* latest) {
  Json out = {{"module_id", row.module_id},
              {"module_version", row.module_version},
              {"module_sha256", row.module_sha256},
              {"state", "AVAILABLE"},
              {"health", latest == nullptr ? "AVAILABLE" : "HOLD"},
              {"instance", 0},
              {"removed", false},
              {"service_pid", nullptr}};
  // A receipt gets here only when its build differs from the catalogued one. With 1.2.0 catalogued
  // and 1.1.0 last recorded, the row offers 1.2.0 as AVAILABLE, its health is HOLD, and 1.1.0
  // appears under the historical keys.
  if (latest != nullptr) {
    out["epoch_status"] = "QUARANTINED_BUILD";
    out["historical_instance"] = latest->instance;
    out["historical_module_version"] = latest->module_version;
    out["historical_module_sha256"] = latest->module_sha256;
  }
  return out;
}

}  // namespace

Result<LockedJournal> lock_journal(Registry& registry) {
  auto lock = lock_registry(registry.registry_root, *registry.clock);
  if (!lock) return propagate(lock);
  auto state = load_journal(registry);
  if (!state) return propagate(state);
  return LockedJournal{std::move(*lock), std::move(*state)};
}

Result<InstalledModule> load_installed(Registry& registry, std::string_view module_id) {
  auto held = lock_journal(registry);
  if (!held) return propagate(held);
  auto manifest = load_manifest(registry, module_id);
  if (!manifest) return propagate(manifest);
  // The manifest was loaded first, so its failure code wins even for a module that is not
  // installed. This receipt is a copy, so moving the journal state into the result below leaves it
  // intact.
  auto receipt = installed_receipt(registry, held->state, module_id);
  if (!receipt) return propagate(receipt);
  return InstalledModule{std::move(held->lock), std::move(held->state), std::move(*manifest), std::move(*receipt)};
}

Result<Receipt> installed_receipt(const Registry& registry, const JournalState& state,
                                  std::string_view module_id) {
  const std::string id(module_id);
  auto latest = state.latest.find(id);
  auto row = registry.catalogue.find(id);
  // The two end() tests must stay ahead of the comparisons that dereference the iterators. An
  // older build counts as not installed, just as a removed one does.
  if (latest == state.latest.end() || row == registry.catalogue.end() || latest->second.removed ||
      latest->second.module_version != row->second.module_version ||
      latest->second.module_sha256 != row->second.module_sha256) {
    return fail("MODULE_NOT_INSTALLED");
  }
  return latest->second;
}

Status check_permission_binding(const std::vector<std::string>& declared, const std::vector<std::string>& bound) {
  const std::set<std::string> bound_set(bound.begin(), bound.end());
  const std::set<std::string> declared_set(declared.begin(), declared.end());
  // The size test catches a repeat that the sets hide: bound {a, a} against declared {a} gives
  // equal sets, but 1 differs from 2. Order does not matter.
  if (bound_set.size() != bound.size() || bound_set != declared_set) return fail("PERMISSION_BINDING_REQUIRED");
  return {};
}

Status check_dependencies(const Registry& registry, std::string_view module_id, const Manifest& manifest,
                          const JournalState& state, std::set<std::string>& path) {
  const std::string id(module_id);
  // In a chain a, b, a the third call finds a already on the path. Leave is built only after this
  // insert succeeds, so reporting a cycle does not erase the outer call's entry.
  if (!path.insert(id).second) return fail("MODULE_DEPENDENCY_CYCLE");
  struct Leave {
    std::set<std::string>& path;
    const std::string& id;
    // Runs on each later return, so the path holds ancestors only. Two dependencies that share a
    // third are therefore not taken for a cycle.
    ~Leave() { path.erase(id); }
  } leave{path, id};

  for (const auto& dependency : manifest.dependencies) {
    auto loaded = load_manifest(registry, dependency);
    if (!loaded) return propagate(loaded);
    auto receipt = installed_receipt(registry, state, dependency);
    // A manifest failure above keeps its own code, while each failure here becomes the same one. A
    // module on a cycle must pass these tests before the recursion can report the cycle.
    if (!receipt || !is_running_state(receipt->state) || receipt->health != "RUNNING" ||
        !service_healthy(registry, dependency)) {
      return fail("MODULE_DEPENDENCY_UNAVAILABLE");
    }
    if (auto bound = check_permission_binding(loaded->permissions, receipt->permissions); !bound) return bound;
    if (auto deeper = check_dependencies(registry, dependency, *loaded, state, path); !deeper) return deeper;
  }
  return {};
}

bool service_healthy(const Registry& registry, std::string_view module_id) {
  const std::string id(module_id);
  auto lease = registry.held_leases.find(id);
  // Without a lease held by this handle that still checks out, nothing else counts, not even an
  // entry in running_without_service.
  if (lease == registry.held_leases.end() || !check_owner_lease(registry.registry_root, id, lease->second)) {
    return false;
  }
  if (registry.running_without_service.contains(id)) return true;
  auto service = registry.running_services.find(id);
  if (service == registry.running_services.end()) return false;
  // When control is empty the live probe is skipped, and the exited flag and the recorded identity
  // decide alone.
  if (service->second.control && service_alive(*service->second.control)) return false;
  return !service->second.exited && service->second.identity.has_value();
}

Json receipt_view(const Registry& registry, const Receipt& receipt) {
  Json view = receipt_value(receipt);
  auto service = registry.running_services.find(receipt.module_id);
  const bool registered = service != registry.running_services.end();
  view["service_pid"] = registered ? Json(static_cast<std::int64_t>(service->second.pid)) : Json(nullptr);
  // Only a recorded RUNNING is corrected; other health values pass through. An unhealthy module
  // with a registered service shows HOLD, and one with no service entry shows RECOVERY_REQUIRED.
  if (receipt.health == "RUNNING" && !service_healthy(registry, receipt.module_id)) {
    view["health"] = registered ? "HOLD" : "RECOVERY_REQUIRED";
  }
  return view;
}

Json listing_failure(std::string_view code) {
  return Json{{"schema", kListingSchema},
              {"modules", Json::array()},
              {"health", "HOLD"},
              {"error", code},
              {"privilege_isolation", "HOLD_SAME_UID"}};
}

Json Registry::list() {
  // held lives until the return, because state and the receipt pointers below refer into it.
  auto held = lock_journal(*this);
  if (!held) return listing_failure(held.error());
  const JournalState& state = held->state;

  Json modules = Json::array();
  for (const auto& [id, catalogued] : catalogue) {
    auto latest = state.latest.find(id);
    const Receipt* receipt = latest == state.latest.end() ? nullptr : &latest->second;
    Json row;
    // The removed flag is not tested here, unlike in installed_receipt, so a removed installation
    // of the catalogued build is still shown from its receipt.
    if (receipt != nullptr && receipt->module_version == catalogued.module_version &&
        receipt->module_sha256 == catalogued.module_sha256) {
      row = receipt_view(*this, *receipt);
    } else {
      row = available_row(catalogued, receipt);
    }

    auto manifest = load_manifest(*this, id);
    if (!manifest) {
      row["manifest_status"] = "HOLD";
      row["manifest_error"] = manifest.error();
    } else {
      auto rendered = manifest_value(*manifest);
      // A manifest that fails to load marks only its row, but one that cannot be rendered ends the
      // listing and drops the rows gathered so far.
      if (!rendered) return listing_failure("MANIFEST_INVALID");
      row["manifest_status"] = "VERIFIED";
      row["manifest"] = std::move(*rendered);
      row["ui_surfaces"] = manifest->ui_surfaces;
      row["entrypoints"] = Json{{"service", manifest->entrypoints.service}, {"ui", manifest->entrypoints.ui}};
      row["permissions_declared"] = manifest->permissions;
      row["network_hosts"] = manifest->network_hosts;
      const auto& row_state = row["state"];
      if (row_state.is_string() && is_running_state(row_state.get_ref<const std::string&>())) {
        // Each module starts its own walk with an empty path. A failure overrides the health that
        // receipt_view chose.
        std::set<std::string> path;
        if (auto dependencies = check_dependencies(*this, id, *manifest, state, path); !dependencies) {
          row["health"] = "HOLD";
          row["dependency_error"] = dependencies.error();
        }
      }
    }
    modules.push_back(std::move(row));
  }

  Json receipt_head = state.receipt_count == 0 ? Json(nullptr) : Json(state.last_receipt_sha256);
  return Json{{"schema", kListingSchema},
              {"modules", std::move(modules)},
              {"privilege_isolation", "HOLD_SAME_UID"},
              {"authority_effect", "NONE"},
              {"Mirell_access", "NONE"},
              {"receipt_head", std::move(receipt_head)}};
}

}  // namespace tolva::constellation
