// Lifecycle operations: installation, transitions and permission binding, removal and recovery, and the
// service start and stop that they share.

#include <fcntl.h>

#include <algorithm>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/leases.hpp"
#include "src/constellation/listing.hpp"
#include "src/constellation/loading.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "src/constellation/running_services.hpp"

namespace tolva::constellation {
namespace {

// Carries out module lifecycle operations by checking the journal's latest receipt, changing the
// runtime where needed and appending a receipt with the new state. Install and remove take the
// journal lock directly; the other operations begin with load_installed. Starting a service takes
// the owner lease first and, on success, leaves it in the registry's held_leases beside an entry
// in running_services or running_without_service. Those three tables are the shared runtime state,
// and they must agree: a running module has its lease and one registration. The final receipt is
// appended after the runtime change, and a failed final append releases the runtime again.
bool is_running_state(std::string_view state) { return state == "READY" || state == "ACTIVE" || state == "QUIET"; }

// An exact, case-sensitive match. It lets transition refuse an unknown word before the step table
// is asked.
bool is_state_text(std::string_view text) {
  for (std::string_view state : {"AVAILABLE", "VERIFIED", "PERMISSIONS", "BOUND", "READY", "ACTIVE", "QUIET",
                                 "DISCONNECTED"}) {
    if (text == state) return true;
  }
  return false;
}

// The last append of an operation: on failure the module's runtime is released and the append's code
// answered.
Result<Json> append_last(Registry& registry, JournalState& state, const Receipt& receipt) {
  auto stored = append(registry, state, receipt);
  if (!stored) {
    // Without a stored receipt the journal would not account for a service just started, so the
    // service is stopped and the lease given up.
    release_module_runtime(registry, receipt.module_id);
    return propagate(stored);
  }
  return receipt_view(registry, *stored);
}

// Shared by transition and recover, and run before either starts a service, so a failed
// requirement leaves a current service and its lease untouched.
Status check_running_requirements(const Registry& registry, std::string_view module_id,
                                  const InstalledModule& loaded) {
  if (auto bound = check_permission_binding(loaded.manifest.permissions, loaded.receipt.permissions); !bound) {
    return bound;
  }
  std::set<std::string> path;
  return check_dependencies(registry, module_id, loaded.manifest, loaded.state, path);
}

bool set_nonblocking(int fd) {
  // The present flags are read first because F_SETFL replaces the whole set of status flags;
  // writing O_NONBLOCK alone would drop the others.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Works on a record outside the table: one just taken out by stop_module_service, or one that
// start_service has not registered yet.
void stop_running_service(RunningService& service) {
  stop_control(service.control);
  service.exited = true;
  service.identity.reset();
}

// Does nothing when the module has no entry, so callers need not ask first. The record leaves the
// table before the stop begins. The lease is not touched here; callers that go on to change the
// module hold it themselves.
void stop_module_service(Registry& registry, std::string_view module_id) {
  const std::string id(module_id);
  registry.running_without_service.erase(id);
  auto entry = registry.running_services.find(id);
  if (entry == registry.running_services.end()) return;
  RunningService service = std::move(entry->second);
  registry.running_services.erase(entry);
  stop_running_service(service);
}

// The order matters: erasing the lease unlocks the module for other processes, so the service has
// to be stopped before that.
void release_module_runtime(Registry& registry, std::string_view module_id) {
  stop_module_service(registry, module_id);
  registry.held_leases.erase(std::string(module_id));
}

// Taking the lease also pulls it out of held_leases when this registry already has it, which lets
// a restart pass without colliding with its own lock. From there the local variable owns it: a
// failure on the way drops and releases it, with the earlier service already stopped, and success
// puts it back in the table.
Status start_service(Registry& registry, std::string_view module_id, const Manifest& manifest,
                     std::uint64_t instance) {
  auto lease = take_owner_lease(registry, module_id);
  if (!lease) return propagate(lease);
  stop_module_service(registry, module_id);
  const std::string id(module_id);
  // A module without an entrypoint has no process, yet it is registered and keeps its lease, so
  // later transitions find it just like one with a service.
  if (manifest.service_entrypoint.empty()) {
    registry.running_without_service.insert(id);
    registry.held_leases.insert_or_assign(id, std::move(*lease));
    return {};
  }

  const auto data_folder = registry.registry_root / kModulesFolder / id;
  if (auto made = ensure_state_directory(data_folder); !made) return made;
  const auto module_folder = registry.catalogue_folder / id;
  const auto executable_path = module_folder / manifest.service_entrypoint;
  // The digest is computed from this open handle, and the same handle goes on to spawn_supervised,
  // so a file swapped in under the path afterwards is not the one that was hashed.
  auto executable = open_module_file(executable_path);
  if (!executable) return propagate(executable);
  auto digest = base::module_file_digest(executable->get());
  if (!digest) return propagate(digest);
  auto recorded = manifest.files.find(manifest.service_entrypoint);
  // An entrypoint that the manifest's file list lacks gets the same code as one whose digest
  // differs.
  if (recorded == manifest.files.end() || recorded->second != *digest) return fail("MODULE_FILE_HASH_MISMATCH");

  // XDG_DATA_HOME points to the module's folder under the registry root, made above, not to the
  // catalogue folder that holds its files.
  ServiceCommand command{executable_path.native(),
                         {{"XDG_DATA_HOME", data_folder.native()},
                          {"TOLVA_MODULE_ID", id},
                          {"TOLVA_MODULE_AUTHORITY", "NONE"}},
                         module_folder.native()};
  auto control = spawn_supervised(command, executable->get(), recorded->second);
  if (!control) return fail("MODULE_SERVICE_SPAWN_FAILED");

  RunningService service;
  // The pid and both pipes are taken from the control before it is moved into the record.
  service.pid = (*control)->pid();
  service.identity = process_identity(service.pid);
  service.stdin_pipe = (*control)->take_stdin();
  service.stdout_pipe = (*control)->take_stdout();
  service.control = std::move(*control);
  service.instance = instance;
  // The pipes are tested before their descriptors are used. Any missing part stops the new
  // process, since a half-equipped service must not reach the table.
  if (!service.stdin_pipe || !service.stdout_pipe || !service.identity ||
      !set_nonblocking(service.stdin_pipe.get()) || !set_nonblocking(service.stdout_pipe.get())) {
    stop_running_service(service);
    return fail("MODULE_SERVICE_SPAWN_FAILED");
  }
  registry.running_services.insert_or_assign(id, std::move(service));
  registry.held_leases.insert_or_assign(id, std::move(*lease));
  return {};
}

Result<Json> Registry::install(std::string_view module_id) {
  auto held = lock_journal(*this);
  if (!held) return propagate(held);
  JournalState& state = held->state;
  auto manifest = load_manifest(*this, module_id);
  if (!manifest) return propagate(manifest);

  const std::string id(module_id);
  // The receipt is copied out because the appends below work on the same journal state that the
  // iterator points into.
  auto latest_entry = state.latest.find(id);
  std::optional<Receipt> latest;
  if (latest_entry != state.latest.end()) latest = latest_entry->second;
  // Version and digest must both match for a refusal. A change in either one replaces the
  // installation, and a removed module can be installed again unchanged.
  if (latest && !latest->removed && latest->module_version == manifest->module_version &&
      latest->module_sha256 == manifest->module_sha256) {
    return fail("MODULE_ALREADY_INSTALLED");
  }
  // Held locally until the function returns, so the module is owned while its receipts are written
  // and is free again while it waits for permissions.
  auto lease = take_owner_lease(*this, module_id);
  if (!lease) return propagate(lease);
  stop_module_service(*this, module_id);

  // A replaced installation is closed under its own version and instance before the new one opens.
  if (latest && !latest->removed) {
    Receipt closing = *latest;
    closing.event = "REMOVE";
    closing.state = "DISCONNECTED";
    closing.health = "STOPPED";
    closing.removed = true;
    auto stored = append(*this, state, closing);
    if (!stored) return propagate(stored);
    latest = *stored;
  }
  Receipt opening;
  opening.module_id = id;
  opening.module_version = manifest->module_version;
  opening.module_sha256 = manifest->module_sha256;
  // Numbering continues across removal: after instance 3, removed or replaced, the next is 4; a
  // module with no receipt starts at 1. The fresh receipt also leaves behind the permissions bound
  // earlier.
  opening.instance = latest ? latest->instance + 1 : 1;
  opening.event = "INSTALL";
  opening.state = "VERIFIED";
  opening.health = "VERIFIED";
  auto opened = append(*this, state, opening);
  if (!opened) return propagate(opened);

  Receipt waiting = *opened;
  waiting.event = "AWAIT_PERMISSIONS";
  waiting.state = "PERMISSIONS";
  waiting.health = "AWAITING_PERMISSIONS";
  return append_last(*this, state, waiting);
}

Result<Json> Registry::transition(std::string_view module_id, std::string_view target_state) {
  auto loaded = load_installed(*this, module_id);
  if (!loaded) return propagate(loaded);
  const Receipt& current = loaded->receipt;
  // Asked before the general step check so that this step gets its own code: binding goes through
  // bind_permissions, which compares the permission list.
  if (target_state == "BOUND" && current.state == "PERMISSIONS") return fail("PERMISSION_BINDING_REQUIRED");
  if (!is_state_text(target_state) || !lifecycle_step_allowed(current.state, target_state)) {
    return fail("LIFECYCLE_TRANSITION_INVALID");
  }
  if (is_running_state(target_state)) {
    if (auto ready = check_running_requirements(*this, module_id, *loaded); !ready) {
      return propagate(ready);
    }
  }

  // Starts as a copy, so version, digest, instance and permissions carry over, and so does health
  // unless a branch below sets it.
  Receipt next = current;
  next.event = "TRANSITION";
  next.state = std::string(target_state);
  // Declared outside the branches so that the lease outlives the final append. Inside its branch
  // it would be released before the DISCONNECTED receipt was stored.
  std::optional<OwnerLease> disconnect_lease;
  if (target_state == "READY") {
    if (auto started = start_service(*this, module_id, loaded->manifest, current.instance); !started) {
      return propagate(started);
    }
    next.health = "RUNNING";
  } else if (target_state == "ACTIVE" || target_state == "QUIET") {
    // The journal may say READY from an earlier process while this registry holds no lease. That
    // case answers MODULE_RECOVERY_REQUIRED, and recover has to run first.
    if (auto held = require_held_lease(*this, module_id); !held) return propagate(held);
    const std::string id(module_id);
    const bool registered = running_services.contains(id) || running_without_service.contains(id);
    if (!registered || current.health != "RUNNING") return fail("MODULE_RECOVERY_REQUIRED");
    if (!service_healthy(*this, module_id)) {
      // The runtime goes first, then the hold is recorded with the state left as it was. With the
      // lease gone, further ACTIVE or QUIET requests ask for recovery, which accepts a module
      // still recorded in a running state.
      release_module_runtime(*this, module_id);
      Receipt hold = current;
      hold.event = "HEALTH_HOLD";
      hold.health = "HOLD";
      if (auto stored = append(*this, loaded->state, hold); !stored) return propagate(stored);
      return fail("MODULE_SERVICE_CRASHED");
    }
  } else if (target_state == "DISCONNECTED") {
    auto lease = take_owner_lease(*this, module_id);
    if (!lease) return propagate(lease);
    disconnect_lease.emplace(std::move(*lease));
    stop_module_service(*this, module_id);
    next.health = "STOPPED";
  }
  return append_last(*this, loaded->state, next);
}

Result<Json> Registry::bind_permissions(std::string_view module_id, const std::vector<std::string>& permissions) {
  auto loaded = load_installed(*this, module_id);
  if (!loaded) return propagate(loaded);
  if (loaded->receipt.state != "PERMISSIONS") return fail("LIFECYCLE_TRANSITION_INVALID");
  const std::set<std::string> given(permissions.begin(), permissions.end());
  // A set drops repeats, so the list "a", "a" gives size 1 against 2 and is refused.
  if (given.size() != permissions.size()) return fail("PERMISSION_DUPLICATE");
  const std::set<std::string> declared(loaded->manifest.permissions.begin(), loaded->manifest.permissions.end());
  for (const auto& permission : given) {
    if (!declared.contains(permission)) return fail("PERMISSION_UNDECLARED");
  }
  // The loop has shown that each given permission is declared, so a difference here means that a
  // declared one is missing. Binding is all or nothing; a module that declares none is bound with
  // an empty list.
  if (given != declared) return fail("PERMISSION_BINDING_INCOMPLETE");

  Receipt bound = loaded->receipt;
  bound.permissions.assign(given.begin(), given.end());  // ascending byte order
  bound.event = "BIND";
  bound.state = "BOUND";
  bound.health = "BOUND";
  return append_last(*this, loaded->state, bound);
}

// Works from the journal without loading the manifest, so a module whose catalogue files have
// changed or gone can still be removed. The local lease lasts until the closing receipt has been
// stored or refused.
Result<Json> Registry::remove(std::string_view module_id) {
  auto held = lock_journal(*this);
  if (!held) return propagate(held);
  JournalState& state = held->state;
  auto latest = state.latest.find(std::string(module_id));
  if (latest == state.latest.end() || latest->second.removed) return fail("MODULE_NOT_INSTALLED");
  Receipt closing = latest->second;
  auto lease = take_owner_lease(*this, module_id);
  if (!lease) return propagate(lease);
  stop_module_service(*this, module_id);
  closing.event = "REMOVE";
  closing.state = "DISCONNECTED";
  closing.health = "STOPPED";
  closing.removed = true;
  return append_last(*this, state, closing);
}

Result<Json> Registry::recover(std::string_view module_id) {
  auto loaded = load_installed(*this, module_id);
  if (!loaded) return propagate(loaded);
  // The journal must still show READY, ACTIVE or QUIET; a module that was disconnected or not yet
  // started has nothing to recover.
  if (!is_running_state(loaded->receipt.state)) return fail("MODULE_UNAVAILABLE");
  if (auto ready = check_running_requirements(*this, module_id, *loaded); !ready) {
    return propagate(ready);
  }
  // The instance is kept, because this restarts the same installation. A service still running
  // under this registry is stopped and replaced.
  if (auto started = start_service(*this, module_id, loaded->manifest, loaded->receipt.instance); !started) {
    return propagate(started);
  }
  Receipt recovered = loaded->receipt;
  recovered.event = "RECOVER";
  // Recovery ends in READY even when the module was ACTIVE or QUIET before; returning there takes
  // a further transition.
  recovered.state = "READY";
  recovered.health = "RUNNING";
  return append_last(*this, loaded->state, recovered);
}

}  // namespace tolva::constellation
