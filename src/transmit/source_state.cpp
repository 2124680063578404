/*
 * Runs a step under the Gmail lock with the current configuration generation; when locking fails,
 * the step never runs.
 */
#include "src/base/result.hpp"
#include "src/transmit/source_state.hpp"

namespace tolva::transmit {

Status GmailStateSource::with_gmail_lock(const std::function<Status(std::uint64_t config_generation)>& step) {
  auto lock = gmail::lock_gmail_state(*gmail_);
  if (!lock) return propagate(lock);
  return step((*lock)->config_generation);
}

}  // namespace tolva::transmit
