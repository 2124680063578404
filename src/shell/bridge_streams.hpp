#pragma once

// The browser bridge's event streams: one open stream's bytes, and the server's answer that sends them.
// Not part of the bridge's interface.

#include <microhttpd.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/shell/app.hpp"
#include "src/shell/bridge_connections.hpp"
#include "src/shell/bridge_suspensions.hpp"

namespace tolva::shell::detail {

// One open event stream. Its connection is suspended while it has nothing to send.
struct Subscriber {
  std::string window;
  std::shared_ptr<Suspensions> suspensions;
  MHD_Connection* connection = nullptr;
  // Under suspensions->mutex:
  std::string pending;
  bool closed = false;
  bool suspended = false;
  bool ended = false;  // its connection is done with it
  Clock::time_point last_sent = Clock::now();

  void push(const std::string& message);
  void close();
  // Whether its connection is done with it.
  bool has_ended();
  // Says "alive" when the stream has been silent for `interval`; the time it falls due next.
  Clock::time_point keep_alive(Clock::time_point now, Clock::duration interval);
  // Under suspensions->mutex.
  void wake();
};

// The never-ending answer that sends the stream's bytes as they are pushed; null when the server could
// not make one.
MHD_Response* stream_response(const std::shared_ptr<Subscriber>& subscriber);

// One server-sent event.
std::string sse_message(std::string_view event, const Json& data);
bool valid_event_name(std::string_view name);

}  // namespace tolva::shell::detail
