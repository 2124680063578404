#pragma once

// Bodies of the page commands `tolva_module_transition` and `tolva_weather`. The dispatcher answers
// another window before a body runs. Each body runs its host operation as one job on the blocking pool,
// under the `Modules` lock, resolves with the operation's JSON answer and rejects with its text. A job
// that did not complete reaches the row's join answer and emits nothing.
//
// "tolva-modules-changed" (payload null) is emitted before the answer is delivered: by a transition only
// after a JSON answer; by a weather request after every completed job, a refusal included, because a
// refused weather request may already have installed, recovered or quieted the module.

#include <functional>
#include <string>

#include "src/app/core_commands.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/modules/module_host.hpp"

namespace tolva::app {

enum class ModulesEventOn { answer, completion };

// The common path of both bodies: the job, the event by `when`, the answer.
Outcome run_module_job(base::Executor& executor, std::function<Result<base::Json>()> job, ModulesEventOn when,
                       const CoreEventEmitter& emit);

Outcome module_transition_command(std::string module_id, std::string state, const modules::Modules& modules,
                                  base::Executor& executor, const CoreEventEmitter& emit);

Outcome weather_command(base::Json request, const modules::Modules& modules, base::Executor& executor,
                        const CoreEventEmitter& emit);

}  // namespace tolva::app
