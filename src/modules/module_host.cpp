/*
 * Opens the module registry, keeps it behind one lock and passes the application's module commands
 * on to it. The commands go through with_module_host, so they run one at a time and answer the
 * stored error when the registry did not open. modules_list reworks the registry's listing and
 * puts its rows on hold while core setup is incomplete, whereas bundled_modules builds
 * verification records from the unheld listing.
 */
#include "src/modules/module_host.hpp"

#include <unistd.h>

namespace tolva::modules {

using base::member_or_null;

using core_setup::CoreSetup;
using core_setup::kCoreSetupIncomplete;
using core_setup::setup_complete;

namespace {

using base::Json;

constexpr std::size_t kMaxBundledModules = 32;

// A missing key or a value that is not text is simply no match, not an error.
bool is_text(const Json& row, const char* key, std::string_view want) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}


}  // namespace

Result<ModuleHost> open_modules(const std::filesystem::path& catalogue_folder,
                                const std::filesystem::path& registry_root, const base::Clock& clock) {
  auto registry = constellation::Registry::open(catalogue_folder, registry_root, clock);
  if (!registry) return fail(registry.error());
  // The second test catches "/", which is its own parent. A bare relative name such as "modules"
  // has no parent and fails the first.
  if (!registry_root.has_parent_path() || registry_root.parent_path() == registry_root) {
    return fail("CORE_STATE_CUSTODY");
  }
  // A registry root of "/srv/app/modules" gives the core folder "/srv/app/core".
  CoreSetup core{registry_root.parent_path() / "core", true};
  return ModuleHost{std::move(*registry), std::move(core), {}};
}

// A failed opening is stored like a host, so the state exists either way and later calls can
// report why there is no registry.
Modules make_modules(Result<ModuleHost> opened) {
  return Modules{std::make_shared<base::Guarded<Result<ModuleHost>>>(std::move(opened))};
}

Json modules_list(ModuleHost& host) {
  Json listing = host.registry.list();

  std::optional<std::string> hold;
  auto complete = setup_complete(host.core);
  // A setup check that itself fails also holds the modules, with its own error as the reason.
  if (!complete) hold = complete.error();
  else if (!*complete) hold = std::string(kCoreSetupIncomplete);

  auto modules = listing.find("modules");
  // A listing without module rows goes back untouched, so it gets no runs_as_root member either.
  if (modules == listing.end() || !modules->is_array() || modules->empty()) return listing;
  listing["runs_as_root"] = ::geteuid() == 0;
  for (auto& row : *modules) {
    if (!row.is_object()) continue;
    // Both flags are worked out from the registry's state, so this must come before the hold
    // overwrites that state.
    const bool verified = is_text(row, "manifest_status", "VERIFIED");
    const bool running = is_text(row, "state", "ACTIVE") || is_text(row, "state", "READY") ||
                         is_text(row, "state", "QUIET");
    row["hash_verified"] = verified;
    row["permissions_bound"] = verified && running;
    if (hold) {
      auto state = row.find("state");
      // Saves the real state before HOLD replaces it: an ACTIVE row ends with lifecycle_state
      // ACTIVE, state HOLD, no bound permissions and a null service_pid. The listing alone
      // changes, not the registry.
      row["lifecycle_state"] = state == row.end() ? Json(nullptr) : *state;
      row["state"] = "HOLD";
      row["hold_reason"] = *hold;
      row["permissions_bound"] = false;
      row["service_pid"] = nullptr;
    }
  }
  return listing;
}

Result<Json> bundle_record(const Json& row) {
  if (!is_text(row, "manifest_status", "VERIFIED")) {
    // The row's own error text is preferred, and the general code is used when there is none.
    auto error = row.is_object() ? row.find("manifest_error") : row.end();
    if (row.is_object() && error != row.end() && error->is_string()) return fail(error->get<std::string>());
    return fail("CORE_BUNDLE_VERIFICATION_FAILED");
  }
  const Json manifest = member_or_null(row, "manifest");
  const Json files = member_or_null(manifest, "files");
  // A missing manifest yields null files as well, so this one test covers both cases.
  if (!files.is_object()) return fail("CORE_BUNDLE_VERIFICATION_FAILED");
  // The display name is the module id again, and asset_count is the number of entries in files.
  // Other members the manifest lacks are entered as null.
  return Json{{"module_id", member_or_null(manifest, "module_id")},
              {"display_name", member_or_null(manifest, "module_id")},
              {"module_version", member_or_null(manifest, "module_version")},
              {"module_sha256", member_or_null(manifest, "module_sha256")},
              {"permissions", member_or_null(manifest, "permissions")},
              {"asset_count", static_cast<std::uint64_t>(files.size())},
              {"verified", true}};
}

Result<std::vector<Json>> bundled_modules(Modules& modules) {
  return with_module_host(modules, [](ModuleHost& host) -> Result<std::vector<Json>> {
    Json listing = host.registry.list();
    // The registry reports a failed listing inside the answer, so this is looked at before the
    // rows.
    auto error = listing.find("error");
    if (error != listing.end() && error->is_string()) return fail(error->get<std::string>());
    auto rows = listing.find("modules");
    if (rows == listing.end() || !rows->is_array() || rows->empty() || rows->size() > kMaxBundledModules) {
      return fail("CORE_BUNDLES_UNAVAILABLE");
    }
    std::vector<Json> records;
    for (const auto& row : *rows) {
      // The first row that does not verify ends the call with its error; a partial list is never
      // returned.
      auto record = bundle_record(row);
      if (!record) return fail(record.error());
      records.push_back(std::move(*record));
    }
    return records;
  });
}

Result<Json> install_module(Modules& modules, std::string_view module_id) {
  return with_module_host(modules, [&](ModuleHost& host) { return host.registry.install(module_id); });
}

Result<Json> bind_module_permissions(Modules& modules, std::string_view module_id,
                                     const std::vector<std::string>& permissions) {
  return with_module_host(modules,
                          [&](ModuleHost& host) { return host.registry.bind_permissions(module_id, permissions); });
}

// The target state is passed on as given; judging it is left to the registry.
Result<Json> transition_module(Modules& modules, std::string_view module_id, std::string_view target_state) {
  return with_module_host(modules,
                          [&](ModuleHost& host) { return host.registry.transition(module_id, target_state); });
}

Result<Json> remove_module(Modules& modules, std::string_view module_id) {
  return with_module_host(modules, [&](ModuleHost& host) { return host.registry.remove(module_id); });
}

Result<Json> recover_module(Modules& modules, std::string_view module_id) {
  return with_module_host(modules, [&](ModuleHost& host) { return host.registry.recover(module_id); });
}

// The lock is held until the registry answers, so a slow request delays the other module commands.
Result<Json> module_service_request(Modules& modules, std::string_view module_id, const Json& request) {
  return with_module_host(modules, [&](ModuleHost& host) { return host.registry.request(module_id, request); });
}

Result<Json> tolva_modules_list(Modules& modules) {
  // The return type is spelled out because modules_list gives plain Json, while with_module_host
  // must also be able to return a failure.
  return with_module_host(modules, [](ModuleHost& host) -> Result<Json> { return modules_list(host); });
}

}  // namespace tolva::modules
