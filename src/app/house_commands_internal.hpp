#pragma once

// What the House command bodies share among their source files: taking the House lock for one job and
// running a job on the blocking pool with the House job failure answer.

#include <expected>
#include <utility>

#include "src/app/dispatcher.hpp"
#include "src/app/house_commands.hpp"
#include "src/base/executor.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/house_client/house_client.hpp"
#include "src/routing/command_runner.hpp"

namespace tolva::app {

using HouseJobLock = base::Guarded<house::Desktop>::Lock;

// Waits for the House lock through `lock_house_state`: a poisoned lock answers the lock failure once.
inline std::expected<HouseJobLock, base::Json> lock_house_for_job(const HouseHandle& house) {
  if (!house) return std::unexpected(house_lock_failure());
  auto locked = routing::lock_house_state(*house);
  if (!locked) return std::unexpected(house_lock_failure());
  return std::move(*locked);
}

// Runs `job` (returning the answer object) as one blocking job; a job that did not complete answers the
// House job failure.
template <class F>
app::Answer run_house_job(base::Executor& executor, F&& job) {
  auto done = executor.run_blocking(std::forward<F>(job));
  if (!done) return app::Answer::resolve(app::house_job_failure(done.error()));
  return app::Answer::resolve(std::move(*done));
}

}  // namespace tolva::app
