/*
 * Turns a requested target into install, bind, recover, remove and transition calls on the
 * registry. module_transition splits first: turning a module down needs no review, while
 * everything else must pass module_gate before to_ready or reinstall chooses its steps from the
 * current state. A fresh or half-finished installation goes on to bind_and_ready, which checks the
 * review again. A listing is a snapshot, so code that follows a registry step takes a new one. The
 * owner_enabled set, shared with the weather command, remembers that the owner had a module on
 * while it is being brought back.
 */
#include "src/modules/module_transition.hpp"

#include <vector>

#include "src/constellation/running_services.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_state.hpp"

namespace tolva::modules {

using base::Json;

namespace {

constexpr std::string_view kReady = "READY";
constexpr std::string_view kQuiet = "QUIET";
constexpr std::string_view kDisconnected = "DISCONNECTED";
constexpr std::string_view kReinstall = "REINSTALL";

// The kind is tested first because get_ref throws on a value of another kind; a null or a number
// simply does not match.
bool text_is(const Json& value, std::string_view want) {
  return value.is_string() && value.get_ref<const std::string&>() == want;
}

// The listing's own failure text, when it carries one.
Status listing_error(const Json& listing) {
  // On a listing that is not an object, find gives end(), so such a listing passes here and fails
  // later, when find_module_row returns null.
  auto error = listing.find("error");
  if (error != listing.end() && error->is_string()) return fail(error->get<std::string>());
  return {};
}

// The gate's answer as a failure text: not complete is CORE_SETUP_INCOMPLETE.
Status setup_gate(const ModuleHost& host) {
  auto complete = core_setup::setup_complete(host.core);
  if (!complete) return fail(complete.error());
  if (!*complete) return fail(core_setup::kCoreSetupIncomplete);
  return {};
}

// The two states in which an installation exists but has not reached "READY"; bind_and_ready can
// carry on from either.
bool waits_for_binding(std::string_view state) { return state == "BOUND" || state == "PERMISSIONS"; }

// The listing is taken after the binding, so the answer shows the state that the binding led to.
Result<Json> bound_then_listed(ModuleHost& host, std::string_view module_id) {
  if (auto ready = bind_and_ready(host, module_id); !ready) return fail(ready.error());
  return host.registry.list();
}

// An "AVAILABLE" module is installed and then bound, a half-bound one only bound. States not named
// here, such as "READY", "ACTIVE" or "QUIET", go to recover.
Result<Json> to_ready(ModuleHost& host, std::string_view module_id, const std::string& current) {
  if (waits_for_binding(current)) return bound_then_listed(host, module_id);
  if (current == "AVAILABLE") {
    if (auto installed = host.registry.install(module_id); !installed) return fail(installed.error());
    return bound_then_listed(host, module_id);
  }
  if (current == kDisconnected) return fail("Reinstall the module before activating it.");
  return host.registry.recover(module_id);
}

// A module found in "BOUND" or "PERMISSIONS" only has its binding finished. That lets a second
// request complete a reinstall whose install succeeded but whose binding failed.
Result<Json> reinstall(ModuleHost& host, std::string_view module_id, const std::string& current) {
  if (waits_for_binding(current)) return bound_then_listed(host, module_id);
  if (current != kDisconnected) return fail("Disconnect the module before reinstalling it.");
  const Json listing = host.registry.list();
  const Json* row = find_module_row(listing, module_id);
  if (row == nullptr) return fail("Module identity is unavailable");
  // Only a true boolean counts as already removed. A missing member or one of another kind leads
  // to remove, which has to succeed before the install.
  auto removed = row->find("removed");
  if (removed == row->end() || !removed->is_boolean() || !removed->get<bool>()) {
    if (auto gone = host.registry.remove(module_id); !gone) return fail(gone.error());
  }
  if (auto installed = host.registry.install(module_id); !installed) return fail(installed.error());
  return bound_then_listed(host, module_id);
}

}  // namespace

// The pointer refers into `listing`, so the caller must keep that value alive and unchanged while
// using the row. Callers here hold the listing in a local for this reason.
const Json* find_module_row(const Json& listing, std::string_view module_id) {
  if (!listing.is_object()) return nullptr;
  auto rows = listing.find("modules");
  if (rows == listing.end() || !rows->is_array()) return nullptr;
  for (const auto& row : *rows) {
    if (row.is_object() && text_is(base::member_or_null(row, "module_id"), module_id)) return &row;
  }
  return nullptr;
}

// Each call takes a fresh listing, so a state read before a registry step must not stand in for
// one read after it.
std::string module_state(ModuleHost& host, std::string_view module_id) {
  const Json listing = host.registry.list();
  const Json* row = find_module_row(listing, module_id);
  if (row == nullptr) return "AVAILABLE";
  const Json& state = base::member_or_null(*row, "state");
  return state.is_string() ? state.get<std::string>() : std::string("AVAILABLE");
}

Status review_gate(ModuleHost& host, const Json& row) {
  auto record = bundle_record(row);
  if (!record) return fail(record.error());
  auto read = core_setup::read_state(host.core);
  if (!read) return fail(read.error());
  if (!*read) return fail(core_setup::kCoreSetupIncomplete);
  const core_setup::Core& core = (*read)->core;
  // Tested before the phase: under strict selection, an unfinished setup with a non-standard
  // selection is answered with the selection code, not the incomplete one.
  if (host.core.strict_selection && !core_setup::is_standard_selection(core.selection)) {
    return fail("CORE_PRODUCT_SELECTION_UNAVAILABLE");
  }
  if (core.phase != core_setup::Phase::complete) return fail(core_setup::kCoreSetupIncomplete);
  // One equal record is enough. A record that differs in any part json_equal compares matches
  // nothing and needs a new review.
  for (const auto& reviewed : core.bundled) {
    if (base::json_equal(*record, reviewed)) return {};
  }
  return fail("CORE_BUNDLED_REVIEW_CHANGED");
}

Status module_gate(ModuleHost& host, std::string_view module_id) {
  if (auto gate = setup_gate(host); !gate) return gate;
  const Json listing = host.registry.list();
  // Must come before the row lookup; otherwise a listing that carries only an error would be
  // reported as an unknown module.
  if (auto error = listing_error(listing); !error) return error;
  const Json* row = find_module_row(listing, module_id);
  if (row == nullptr) return fail("MODULE_UNKNOWN");
  return review_gate(host, *row);
}

// The review is checked again although module_gate has passed, because an install may have run in
// between and the row may now carry another bundle record. The state is then read anew before each
// step, so a module that binding moves from "PERMISSIONS" to "BOUND" goes on to "READY" in the
// same call.
Status bind_and_ready(ModuleHost& host, std::string_view module_id) {
  {
    const Json listing = host.registry.list();
    const Json* row = find_module_row(listing, module_id);
    if (row == nullptr) return fail("Verified module declaration is unavailable");
    if (auto reviewed = review_gate(host, *row); !reviewed) return reviewed;
  }
  if (module_state(host, module_id) == "PERMISSIONS") {
    const Json listing = host.registry.list();
    const Json* row = find_module_row(listing, module_id);
    if (row == nullptr) return fail("Verified module declaration is unavailable");
    if (!text_is(base::member_or_null(*row, "manifest_status"), "VERIFIED")) {
      return fail("Module verification is incomplete");
    }
    const Json& declared = base::member_or_null(base::member_or_null(*row, "manifest"), "permissions");
    if (!declared.is_array()) return fail("Missing module permission declaration");
    // The whole list is collected before the registry is called, so one entry that is not a text
    // means nothing is bound. An empty array is accepted and binds an empty list.
    std::vector<std::string> permissions;
    for (const auto& permission : declared) {
      if (!permission.is_string()) return fail("Invalid module permission");
      permissions.push_back(permission.get<std::string>());
    }
    if (auto bound = host.registry.bind_permissions(module_id, permissions); !bound) return fail(bound.error());
  }
  if (module_state(host, module_id) == "BOUND") {
    if (auto ready = host.registry.transition(module_id, kReady); !ready) return fail(ready.error());
  }
  return {};
}

Result<Json> module_off(ModuleHost& host, std::string_view module_id) {
  const Json listing = host.registry.list();
  if (auto error = listing_error(listing); !error) return fail(error.error());
  const Json* row = find_module_row(listing, module_id);
  if (row == nullptr) return fail("MODULE_UNKNOWN");
  const Json& removed = base::member_or_null(*row, "removed");
  // Either sign is enough to skip the removal, so turning off a module that is already gone
  // succeeds again.
  if ((removed.is_boolean() && removed.get<bool>()) || text_is(base::member_or_null(*row, "state"), "AVAILABLE")) {
    return *row;
  }
  return host.registry.remove(module_id);
}

Result<Json> module_transition(ModuleHost& host, std::string_view module_id, std::string_view target) {
  const std::string id(module_id);
  if (target == kQuiet || target == kDisconnected) {
    // Before setup completes, turning a module down always means taking its installation away.
    if (!setup_gate(host)) {
      // Any failure of setup_gate leads here, an unreadable core state included. The mark is
      // dropped first, so it is gone even if the removal fails.
      host.owner_enabled.erase(id);
      return module_off(host, module_id);
    }
    // Here the mark is dropped only after the registry has moved the module; a refused transition
    // leaves it as it was.
    auto moved = host.registry.transition(module_id, target);
    if (!moved) return moved;
    host.owner_enabled.erase(id);
    return moved;
  }
  if (auto gate = module_gate(host, module_id); !gate) return fail(gate.error());

  // "ACTIVE" is among the targets refused here: a caller can ask for "READY" at most. The gate has
  // already run, so its failure is reported ahead of this one.
  if (target != kReady && target != kReinstall) return fail("Owner enablement is required before activation.");
  // Read before any step, since the steps change it. With target "READY", an "ACTIVE" module gives
  // keep = true, so its mark is set once recovery succeeds; a "BOUND" module without a mark gives
  // false. "REINSTALL" always gives false, so the owner has to enable the module again. A failed
  // step returns before the mark is touched.
  const std::string current = module_state(host, module_id);
  const bool keep = target == kReady && (current == "ACTIVE" || host.owner_enabled.contains(id));
  Result<Json> answer = target == kReady ? to_ready(host, module_id, current) : reinstall(host, module_id, current);
  if (!answer) return answer;
  if (keep) {
    host.owner_enabled.insert(id);
  } else {
    host.owner_enabled.erase(id);
  }
  return answer;
}

void stop_module_services(Modules& modules) {
  [[maybe_unused]] auto done = with_module_host(modules, [](ModuleHost& host) -> Status {
    // The ids are copied out first because stop_module_service receives the registry and may
    // change the map that this loop would otherwise be walking.
    std::vector<std::string> running;
    for (const auto& [id, service] : host.registry.running_services) running.push_back(id);
    for (const auto& id : running) constellation::stop_module_service(host.registry, id);
    return {};
  });
}

Result<Json> tolva_module_transition(Modules& modules, std::string_view module_id, std::string_view target) {
  return with_module_host(modules,
                          [&](ModuleHost& host) { return module_transition(host, module_id, target); });
}

}  // namespace tolva::modules
