#pragma once

// The read and write time-outs of an exchange as one rule: it ends once no byte has moved in either
// direction for the limit, counted from when the connection became ready for the request (the connect
// time-out covers the connection and its TLS handshake before that) or from the last byte that moved.
// A byte sent counts as much as a byte received: a peer that has read a request and stays silent stalls
// the exchange as surely as one that stops reading it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tolva::base {

class StallWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A limit of 0 never ends an exchange.
  explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

  // The connection is ready for the request: the clock starts. `moved`: the count of bytes the connection
  // moved before (a kept connection counts its earlier exchanges).
  void start(TimePoint now, std::uint64_t moved = 0) {
    started_ = true;
    moved_ = moved;
    last_move_ = now;
  }

  // `moved`: the bytes sent and received so far, together, on the count `start` was given; `moved_at`: when
  // the last of them moved, where the caller knows it (a socket's counts do), else when it looks. True once
  // none has moved for the limit; never before `start`.
  bool stalled(TimePoint now, std::uint64_t moved, std::optional<TimePoint> moved_at = std::nullopt) {
    if (!started_ || limit_.count() <= 0) return false;
    if (moved != moved_) {
      moved_ = moved;
      last_move_ = std::max(last_move_, std::min(moved_at.value_or(now), now));
    }
    return now - last_move_ >= limit_;
  }

 private:
  std::chrono::milliseconds limit_;
  bool started_ = false;
  std::uint64_t moved_ = 0;
  TimePoint last_move_{};
};

}  // namespace tolva::base
