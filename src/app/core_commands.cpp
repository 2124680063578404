/*
 * Runs one core setup request as a job on the blocking pool and turns its result into the page's
 * answer. The innermost function feeds the setup with the module host's list, the middle one wraps
 * success or error code into an object, and the outer one owns the job and the event that follows
 * it.
 */
#include "src/app/core_commands.hpp"

#include <string>

namespace tolva::app {

using core_setup::BundledModuleSource;
using core_setup::CoreRequestEnvironment;
using core_setup::CoreSetup;
using modules::Modules;
using modules::bundled_modules;

Result<base::Json> apply_core_request(const CoreSetup& setup, const base::Json& request, Modules& modules,
                                      const CoreRequestEnvironment& env) {
  // Picks the overload that takes a module source, so this does not call itself.
  return apply_core_request(setup, request, BundledModuleSource([&modules] { return bundled_modules(modules); }),
                            env);
}

base::Json core_request(const CoreSetup& setup, const base::Json& request,
                        Modules& modules, const CoreRequestEnvironment& env) {
  auto projection = apply_core_request(setup, request, modules, env);
  if (!projection) return base::Json{{"error", projection.error()}, {"ok", false}};
  return base::Json{{"core", std::move(*projection)}, {"ok", true}};
}

app::Answer tolva_core_request(const base::Json& request, const CoreSetup& setup,
                               const Modules& modules, base::Executor& executor, const CoreEventEmitter& emit,
                               const CoreRequestEnvironment& env) {
  Modules handle = modules;
  // `mutable`, because `core_request` takes the modules by non-const reference.
  auto job = executor.run_blocking([setup, request, handle, env]() mutable {
    return core_request(setup, request, handle, env);
  });
  if (!job) return app::Answer::reject(base::Json(std::string(kCoreRequestJobFailed)));
  // Whatever the setup answered, the module views may have changed with it.
  if (emit) emit(kCoreModulesChangedEvent, base::Json(nullptr));
  return app::Answer::resolve(std::move(*job));
}

}  // namespace tolva::app
