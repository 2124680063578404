#include "src/app/core_commands.hpp"

#include <string>

namespace tolva {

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

}  // namespace tolva
