#pragma once

// A listening TCP socket on 127.0.0.1 that no other socket can share. It is bound without SO_REUSEPORT,
// so no other process (of this user or any other) can bind the same port and take a share of its
// connections; SO_REUSEADDR is set only so that a restart may bind the port while connections of the
// previous run linger in TIME_WAIT (on Linux it never lets a second socket bind beside a live listener).
// Close-on-exec: child processes never inherit it.

#include <cstdint>
#include <string>

#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::base {

struct LoopbackListener {
  UniqueFd fd;  // listening, blocking
  std::uint16_t port = 0;
};

// Binds 127.0.0.1:`port` (0: a free port the system picks) and listens with `backlog`. The error is the
// system's text for the failed step ("bind: Address already in use").
Result<LoopbackListener> listen_on_loopback(std::uint16_t port, int backlog);

}  // namespace tolva::base
