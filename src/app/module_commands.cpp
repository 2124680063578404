/*
 * Both commands wrap a module host operation in a job and pass it to run_module_job, which runs it
 * on the blocking pool. The outcome has two layers: the outer one fails when the job did not
 * complete, the inner one when the operation refused. The commands differ in their operation and
 * in when the change event goes out.
 */
#include "src/app/module_commands.hpp"

#include "src/base/result.hpp"
#include "src/modules/module_transition.hpp"
#include "src/modules/weather_request.hpp"

namespace tolva::app {

Outcome run_module_job(base::Executor& executor, std::function<Result<base::Json>()> job, ModulesEventOn when,
                       const CoreEventEmitter& emit) {
  auto done = executor.run_blocking(std::move(job));
  if (!done) return propagate(done);
  // A completed job whose operation refused gives false under `answer` and true under
  // `completion`.
  const bool announce = when == ModulesEventOn::completion || done->has_value();
  if (announce && emit) emit(kCoreModulesChangedEvent, base::Json(nullptr));
  if (!*done) return Answer::reject(base::Json(done->error()));
  return Answer::resolve(std::move(**done));
}

Outcome module_transition_command(std::string module_id, std::string state, const modules::Modules& modules,
                                  base::Executor& executor, const CoreEventEmitter& emit) {
  // The job captures this copy, so it holds no reference to the caller's object.
  modules::Modules handle = modules;
  return run_module_job(
      executor,
      [handle, module_id = std::move(module_id), state = std::move(state)]() mutable {
        return modules::tolva_module_transition(handle, module_id, state);
      },
      ModulesEventOn::answer, emit);
}

Outcome weather_command(base::Json request, const modules::Modules& modules, base::Executor& executor,
                        const CoreEventEmitter& emit) {
  modules::Modules handle = modules;
  return run_module_job(
      executor,
      [handle, request = std::move(request)]() mutable { return modules::tolva_weather(handle, request); },
      ModulesEventOn::completion, emit);
}

}  // namespace tolva::app
