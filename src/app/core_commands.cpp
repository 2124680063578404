#include "src/app/core_commands.hpp"

#include <string>

namespace tolva::app {

using core_setup::BundledModuleSource;
using core_setup::CoreRequestEnvironment;
using core_setup::CoreSetup;
using core_setup::kCoreOwnerWindowRequired;
using modules::Modules;
using modules::bundled_modules;

Result<base::Json> apply_core_request(const CoreSetup& setup, const base::Json& request, Modules& modules,
                                      const CoreRequestEnvironment& env) {
  return apply_core_request(setup, request, BundledModuleSource([&modules] { return bundled_modules(modules); }),
                            env);
}

base::Json core_request(std::string_view window, const CoreSetup& setup, const base::Json& request,
                        Modules& modules, const CoreRequestEnvironment& env) {
  auto refused = [](std::string error) { return base::Json{{"error", std::move(error)}, {"ok", false}}; };
  if (window != "main") return refused(std::string(kCoreOwnerWindowRequired));
  auto projection = apply_core_request(setup, request, modules, env);
  if (!projection) return refused(projection.error());
  return base::Json{{"core", std::move(*projection)}, {"ok", true}};
}

app::Answer tolva_core_request(std::string_view window, const base::Json& request, const CoreSetup& setup,
                               const Modules& modules, base::Executor& executor, const CoreEventEmitter& emit,
                               const CoreRequestEnvironment& env) {
  if (window != "main") {
    return app::Answer::resolve(
        base::Json{{"error", std::string(kCoreOwnerWindowRequired)}, {"ok", false}});
  }
  Modules handle = modules;
  auto job = executor.run_blocking([setup, request, handle, env, label = std::string(window)]() mutable {
    return core_request(label, setup, request, handle, env);
  });
  if (!job) return app::Answer::reject(base::Json(std::string(kCoreRequestJobFailed)));
  // Whatever the setup answered, the module views may have changed with it.
  if (emit) emit(kCoreModulesChangedEvent, base::Json(nullptr));
  return app::Answer::resolve(std::move(*job));
}

}  // namespace tolva::app
