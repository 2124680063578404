#pragma once

#include <chrono>
#include <thread>

namespace tolva::testing {

// The one way tests wait for something real (a child process, a thread, a server, a file) to happen:
// polls `done` every 10 ms of real time until it holds or `limit` has passed, and answers the last look.
// The limit only keeps a fault from hanging the run: a condition that holds ends the wait at once, so it is
// set far above what anything takes on a busy machine. Deadlines of the code under test run on injected
// clocks instead.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace tolva::testing
