/*
 * Runs each local store request as one blocking job and turns its outcome into an answer for the
 * page. The request and the client handle are copied into the job, so it does not lean on the
 * caller's references. Inside, the House lock gives the folder and device id that the store
 * request needs.
 */
#include "src/app/local_store_commands.hpp"

#include <string>

#include "src/base/result.hpp"
#include "src/local_stores/onboarding_request.hpp"
#include "src/local_stores/profile_request.hpp"
#include "src/routing/command_runner.hpp"

namespace tolva::app {
namespace {

// An outer error means the job itself did not finish and is propagated; an inner one is the job's
// own refusal and rejects with its text.
Outcome settle(std::expected<Result<Json>, base::JoinError> done) {
  if (!done) return propagate(done);
  if (!*done) return Answer::reject(Json(done->error()));
  return Answer::resolve(std::move(**done));
}

}  // namespace

Outcome tolva_onboarding(const Json& request, const House& house, base::Executor& executor) {
  auto client = house.client;
  return settle(executor.run_blocking([request, client]() -> Result<Json> {
    auto locked = routing::lock_house_state(*client);
    if (!locked) return fail(locked.error().message);
    house::Desktop& desktop = **locked;
    return local_stores::onboarding_request(desktop.folder_path().string(), desktop.store().device_id, request);
  }));
}

Outcome tolva_local_profile(const Json& request, const House& house, base::Executor& executor) {
  auto client = house.client;
  return settle(executor.run_blocking([request, client]() -> Result<Json> {
    // Declared outside the block so the copies outlive the lock, which ends with it.
    std::string folder;
    std::string device_id;
    {
      auto locked = routing::lock_house_state(*client);
      if (!locked) return fail(locked.error().message);
      folder = (*locked)->folder_path().string();
      device_id = (*locked)->store().device_id;
    }
    return local_stores::local_profile_request(folder, device_id, request);
  }));
}

}  // namespace tolva::app
