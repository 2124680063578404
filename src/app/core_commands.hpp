#pragma once

// Body of the page command `tolva_core_request`: first-run core setup. The dispatcher answers
// another window before the body runs. The body runs `core_request` as one job on the blocking pool, resolves with the job's answer (refusals of the
// setup are resolved answers too) and, after every job that completed, emits "tolva-modules-changed"
// without payload so the page reloads its module views. A job that did not complete rejects with
// "CORE_REQUEST_FAILED" and emits nothing.

#include <functional>
#include <string_view>

#include "src/app/dispatcher.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_request.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/modules/module_host.hpp"

namespace tolva::app {

inline constexpr std::string_view kCoreRequestJobFailed = "CORE_REQUEST_FAILED";
inline constexpr std::string_view kCoreModulesChangedEvent = "tolva-modules-changed";

// Emits an event with its payload to every window; its own failure is not the command's concern.
using CoreEventEmitter = std::function<void(std::string_view event, const base::Json& payload)>;

// `apply_core_request` with the module list taken from the module host (under its own mutex).
Result<base::Json> apply_core_request(const core_setup::CoreSetup& setup, const base::Json& request, modules::Modules& modules,
                                      const core_setup::CoreRequestEnvironment& env = {});

// The body of `tolva_core_request` inside its job: {"ok": true, "core": projection} or
// {"ok": false, "error": code}. Every outcome is an answer.
base::Json core_request(const core_setup::CoreSetup& setup, const base::Json& request,
                        modules::Modules& modules, const core_setup::CoreRequestEnvironment& env = {});

// `setup` and `modules` are copied into the job (a shared handle of the module host), so the job owns
// what it uses. `env` is for tests: the lock's clock and the machine sources.
app::Answer tolva_core_request(const base::Json& request, const core_setup::CoreSetup& setup,
                               const modules::Modules& modules, base::Executor& executor, const CoreEventEmitter& emit,
                               const core_setup::CoreRequestEnvironment& env = {});

}  // namespace tolva::app
