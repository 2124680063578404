/*
 * Parks libmicrohttpd connections while their answers are worked out elsewhere, and wakes them
 * once an answer exists. A request passes through suspend_for, settle, take_answer and finish,
 * each holding the one mutex. For quitting, cut_off and resume_all_suspended set flags that make
 * suspend_for refuse new requests.
 */
#include "src/shell/bridge_suspensions.hpp"

#include <algorithm>
#include <utility>

namespace tolva::shell::detail {

void Suspensions::resume(Pending& pending) {
  if (!pending.suspended || stopped) return;
  pending.suspended = false;
  MHD_resume_connection(pending.connection);
}

bool Suspensions::suspend_for(MHD_Connection* connection, const std::shared_ptr<Pending>& pending) {
  std::lock_guard lock(mutex);
  if (closing || stopped) return false;
  pending->connection = connection;
  pending->suspended = true;
  // The weak pointers keep no request alive, so expired and finished ones are swept out here;
  // nothing else shrinks the list before the stop.
  std::erase_if(handed_on, [](const std::weak_ptr<Pending>& p) {
    auto held = p.lock();
    return !held || held->finished;
  });
  handed_on.push_back(pending);
  MHD_suspend_connection(connection);
  return true;
}

void Suspensions::settle(Pending& pending, BridgeReply answer) {
  std::lock_guard lock(mutex);
  // The first answer wins: once cut_off has stored its 503, a late answer from the work is
  // dropped.
  if (pending.answered) return;
  pending.answered = true;
  pending.answer = std::move(answer);
  resume(pending);
}

BridgeReply Suspensions::take_answer(Pending& pending) {
  std::lock_guard lock(mutex);
  return pending.answered ? std::move(pending.answer) : refusal_answer(503);
}

void Suspensions::finish(Pending& pending) {
  std::lock_guard lock(mutex);
  pending.finished = true;
  finished.notify_all();
}

bool Suspensions::begin_change(Pending& pending) {
  std::lock_guard lock(mutex);
  // Tested before `closing`, so a call that has begun carries on through quitting.
  if (pending.begun) return true;
  if (closing || pending.answered) return false;
  pending.begun = true;
  return true;
}

bool Suspensions::may_write(Pending& pending) {
  std::lock_guard lock(mutex);
  if (pending.cut_off) return false;
  // A permitted write counts as begun too, so a later begin_change agrees even while closing.
  pending.begun = true;
  pending.wrote = true;
  return true;
}

void Suspensions::cut_off(const std::function<bool(const Pending&)>& given_up) {
  std::lock_guard lock(mutex);
  closing = true;
  for (auto& weak : handed_on) {
    auto pending = weak.lock();
    if (!pending || pending->answered || !given_up(*pending)) continue;
    pending->answered = true;
    pending->cut_off = true;
    pending->answer = refusal_answer(503);
    resume(*pending);
  }
}

void Suspensions::wait_for_answers(std::chrono::milliseconds quit_wait) {
  std::unique_lock lock(mutex);
  // The condition is tested before the first wait, so an empty list returns at once.
  finished.wait_for(lock, quit_wait, [&] {
    return std::all_of(handed_on.begin(), handed_on.end(), [](const std::weak_ptr<Pending>& weak) {
      auto pending = weak.lock();
      return !pending || pending->finished;
    });
  });
}

void Suspensions::resume_all_suspended() {
  std::lock_guard lock(mutex);
  for (auto& weak : handed_on) {
    if (auto pending = weak.lock()) resume(*pending);
  }
  handed_on.clear();
  stopped = true;
}

}  // namespace tolva::shell::detail
