#pragma once

// Service start and the runtime tables: the registry handle's entry per running module service, starting
// and stopping it, and one request-reply exchange with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/service_supervision.hpp"

namespace tolva::constellation {

using Json = base::Json;

class Registry;

// A module's entry in the table of running services: the supervised child, its two pipes (non-blocking)
// and the installation instance it was started under. Dropping an entry that still has its `Control`
// stops the child.
struct RunningService {
  pid_t pid = 0;
  std::optional<base::ProcessIdentity> identity;  // cleared when the service is stopped
  std::unique_ptr<Control> control;
  Fd stdin_pipe;
  Fd stdout_pipe;
  std::uint64_t instance = 0;
  bool exited = false;  // the child was found ended, or was stopped
};

// Starts the module's service under supervision (or marks a module without one as running), taking the
// module's owner lease and keeping it in the held leases. Any older service of the module is stopped
// first. The caller holds the registry lock. Codes: the lease's, STATE_PATH_INVALID, the module file
// codes, MODULE_FILE_HASH_MISMATCH, MODULE_SERVICE_SPAWN_FAILED.
Status start_service(Registry& registry, std::string_view module_id, const Manifest& manifest,
                     std::uint64_t instance);
// Stops the entry's child (the process ends with status 78 when it cannot be stopped in 3 s).
void stop_running_service(RunningService& service);
// Takes the module out of the running tables and stops its service; the held lease stays.
void stop_module_service(Registry& registry, std::string_view module_id);
// `stop_module_service`, then releases the module's held lease.
void release_module_runtime(Registry& registry, std::string_view module_id);

// One request line out and one reply line back, under one deadline of `seconds`: the reply value or
// MODULE_SERVICE_CRASHED, MODULE_SERVICE_TIMEOUT, MODULE_REQUEST_TOO_LARGE, MODULE_REPLY_TOO_LARGE,
// MODULE_REPLY_INVALID.
Result<Json> exchange_with_service(RunningService& service, const Json& payload, std::chrono::seconds seconds);

}  // namespace tolva::constellation
