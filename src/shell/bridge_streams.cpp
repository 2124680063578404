#include "src/shell/bridge_streams.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "src/base/json.hpp"

namespace tolva::shell::detail {

namespace {

// The stream's next bytes; with none yet its connection is suspended until some are pushed.
ssize_t read_stream(void* held, std::uint64_t, char* buffer, std::size_t room) {
  auto& subscriber = **static_cast<std::shared_ptr<Subscriber>*>(held);
  std::lock_guard lock(subscriber.suspensions->mutex);
  if (!subscriber.pending.empty()) {
    const std::size_t n = std::min(room, subscriber.pending.size());
    std::memcpy(buffer, subscriber.pending.data(), n);
    subscriber.pending.erase(0, n);
    subscriber.last_sent = Clock::now();
    return static_cast<ssize_t>(n);
  }
  if (subscriber.closed || subscriber.suspensions->stopped) return MHD_CONTENT_READER_END_OF_STREAM;
  subscriber.suspended = true;
  MHD_suspend_connection(subscriber.connection);
  return 0;
}

// The stream's connection is done with it. Only marked here (the server calls this from inside its own
// work); the bridge's list drops it at its next look.
void end_stream(void* held) {
  auto* subscriber = static_cast<std::shared_ptr<Subscriber>*>(held);
  {
    std::lock_guard lock((*subscriber)->suspensions->mutex);
    (*subscriber)->ended = true;
  }
  delete subscriber;
}

}  // namespace

void Subscriber::push(const std::string& message) {
  std::lock_guard lock(suspensions->mutex);
  pending += message;
  wake();
}

void Subscriber::close() {
  std::lock_guard lock(suspensions->mutex);
  closed = true;
  wake();
}

bool Subscriber::has_ended() {
  std::lock_guard lock(suspensions->mutex);
  return ended;
}

Clock::time_point Subscriber::keep_alive(Clock::time_point now, Clock::duration interval) {
  std::lock_guard lock(suspensions->mutex);
  if (pending.empty() && now - last_sent >= interval) {
    pending = ": keep-alive\n\n";
    wake();
  }
  // A stream with bytes waiting is due again once they have gone out; until then, one interval on.
  const auto from = pending.empty() ? last_sent : now;
  return from + interval;
}

void Subscriber::wake() {
  if (!suspended || suspensions->stopped) return;
  suspended = false;
  MHD_resume_connection(connection);
}

MHD_Response* stream_response(const std::shared_ptr<Subscriber>& subscriber) {
  auto* held = new std::shared_ptr<Subscriber>(subscriber);
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &read_stream, held,
                                                             &end_stream);
  if (!response) {
    end_stream(held);
    return nullptr;
  }
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  return response;
}

std::string sse_message(std::string_view event, const Json& data) {
  return "event: " + std::string(event) + "\ndata: " + base::compact_json(data) + "\n\n";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == ':') return false;
  }
  return true;
}

}  // namespace tolva::shell::detail
