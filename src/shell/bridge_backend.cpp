#include "src/shell/bridge_backend.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "src/base/json.hpp"
#include "src/base/loopback_listener.hpp"
#include "src/shell/bridge_impl.hpp"

namespace tolva::shell {

using detail::Clock;
using detail::keep_escaped;
using detail::Pending;
using detail::sse_message;
using detail::Subscriber;
using detail::valid_event_name;

namespace {

constexpr const char* kEvalEvent = "__tolva_eval";
// A connection that has started sending a body or reading an answer and then makes no progress for
// this long is closed (a head is bounded by the head deadline instead); so is one closed by the server
// whose client has acknowledged none of the rest of its answer for as long.
constexpr unsigned kStalledSeconds = 30;
// What the server keeps for each connection (the request's head, the read buffer, the answer's head),
// which also bounds a request's head (about 11.9 KiB, above the 8 KiB common servers take). It is what a
// connection without a key can make the program hold, times the number of such connections.
constexpr std::size_t kConnectionMemory = 12 * 1024;
// The server's polling threads; no connection ever holds one while it waits.
constexpr unsigned kPollingThreads = 2;

}  // namespace

bool BridgeBackend::Impl::bind_listener() {
  auto bind = [&](int port) -> Result<base::LoopbackListener> {
    if (port < 0 || port > 65535) return fail("port out of range");
    return base::listen_on_loopback(static_cast<std::uint16_t>(port), SOMAXCONN);
  };
  const auto asked = options.port;
  Result<base::LoopbackListener> bound = fail("not bound");
  if (asked && *asked != 0) {
    bound = bind(*asked);
  } else if (!asked) {
    bound = bind(kDefaultBridgePort);
    if (!bound) {
      bound = bind(0);
      if (bound && options.notices) {
        std::fprintf(options.notices, "BRASK.TOLVA: port %d on 127.0.0.1 is taken; the bridge serves port %d instead\n",
                     kDefaultBridgePort, static_cast<int>(bound->port));
        std::fflush(options.notices);
      }
    }
  } else {
    bound = bind(0);
  }
  if (!bound) return false;
  // Accepted connections inherit it: small answers leave at once instead of waiting for an ACK.
  const int yes = 1;
  ::setsockopt(bound->fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // The server's threads share it and must never block in accept.
  ::fcntl(bound->fd.get(), F_SETFL, ::fcntl(bound->fd.get(), F_GETFL) | O_NONBLOCK);
  bound_port = bound->port;
  listener = std::move(bound->fd);
  return true;
}

bool BridgeBackend::Impl::start_server() {
  const std::size_t limit = connections.connection_limit(options.head_deadline, options.most_unkeyed,
                                                         std::chrono::seconds(kStalledSeconds));
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::on_request, this,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.get()),
      MHD_OPTION_THREAD_POOL_SIZE, kPollingThreads,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limit),
      MHD_OPTION_CONNECTION_TIMEOUT, kStalledSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &connections,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped, nullptr,
      MHD_OPTION_END);
  if (!daemon) return false;
  // From here the server owns the listening socket and closes it when it stops.
  (void)listener.release();
  if (!connections.start_watching([this](Clock::time_point now) { return keep_streams_alive(now); })) {
    // Refused a thread: the server stops again, and start-up ends as when it could not start.
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    return false;
  }
  return true;
}

void BridgeBackend::Impl::on_connection(void* connections, MHD_Connection* connection, void** context,
                                        MHD_ConnectionNotificationCode code) {
  static_cast<detail::Connections*>(connections)->connection_changed(connection, context, code);
}

Clock::time_point BridgeBackend::Impl::keep_streams_alive(Clock::time_point now) {
  std::vector<std::shared_ptr<Subscriber>> open;
  {
    std::lock_guard lock(mutex);
    drop_ended_streams();
    open.assign(subscribers.begin(), subscribers.end());
  }
  auto due = Clock::time_point::max();
  for (auto& s : open) due = std::min(due, s->keep_alive(now, options.stream_keep_alive));
  return due;
}

void BridgeBackend::Impl::drop_ended_streams() {
  subscribers.remove_if([](const std::shared_ptr<Subscriber>& s) { return s->has_ended(); });
}

bool BridgeBackend::Impl::post_task(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    if (quitting) return false;
    tasks.push_back(std::move(task));
  }
  tasks_ready.notify_all();
  return true;
}

void BridgeBackend::Impl::broadcast(std::string_view window, const std::string& message) {
  std::lock_guard lock(mutex);
  for (auto& s : subscribers) {
    if (window.empty() || s->window == window) s->push(message);
  }
}

void BridgeBackend::Impl::close_calls() { suspensions->cut_off([](const Pending& p) { return !p.begun; }); }

void BridgeBackend::Impl::stop_server() {
  if (!daemon) return;
  {
    std::lock_guard lock(mutex);
    for (auto& s : subscribers) s->close();
  }
  close_calls();
  suspensions->wait_for_answers(options.quit_wait);
  suspensions->cut_off([](const Pending& p) { return !p.wrote; });
  suspensions->wait_for_answers(options.quit_wait);
  suspensions->cut_off([](const Pending&) { return true; });
  suspensions->wait_for_answers(options.answer_handover);
  // Every suspended connection is resumed before the server stops, as it requires.
  suspensions->resume_all_suspended();
  MHD_stop_daemon(daemon);
  daemon = nullptr;
  // The connection guard worked through the waits: an answer sent meanwhile (one the quit waited for)
  // is kept open until its client has it. What it still keeps is given one more quit wait at most.
  connections.stop_watching(options.quit_wait);
  assets.drop();
}

BridgeBackend::BridgeBackend(BridgeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->windows["main"].key = new_invoke_key();
  for (const auto& label : impl_->options.extra_windows) {
    if (label == "main") continue;
    auto& slot = impl_->windows[label];
    if (slot.key.empty()) slot.key = new_invoke_key();
    // Windows other than "main" stand for secondary webviews: they exist from the start.
    slot.created = true;
  }
}

BridgeBackend::~BridgeBackend() {
  quit();
  impl_->stop_server();
}

Status BridgeBackend::run(Hooks hooks, std::function<Status()> ready) {
  impl_->hooks = std::move(hooks);
  if (!impl_->bind_listener()) {
    return fail("BRIDGE_LISTEN_FAILED: cannot listen on 127.0.0.1:" +
                std::to_string(impl_->options.port.value_or(kDefaultBridgePort)));
  }
  if (!impl_->start_server()) {
    quit();
    return fail("BRIDGE_LISTEN_FAILED: the server on " + impl_->host() + " did not start");
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->loop_running = true;
  }

  auto status = ready();
  if (!status) {
    quit();
    impl_->stop_server();
    return status;
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->serving = true;
  }
  if (impl_->options.announce) {
    std::fprintf(impl_->options.announce, "TOLVA_BRIDGE %s/index.html#key=%s\n", impl_->origin().c_str(),
                 key_of("main").c_str());
    for (const auto& label : impl_->options.extra_windows) {
      if (label == "main") continue;
      std::fprintf(impl_->options.announce, "TOLVA_BRIDGE_WINDOW %s %s\n", label.c_str(), key_of(label).c_str());
    }
    std::fflush(impl_->options.announce);
  }

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(impl_->mutex);
      impl_->tasks_ready.wait(lock, [&] { return impl_->quitting || !impl_->tasks.empty(); });
      if (impl_->tasks.empty()) break;
      task = std::move(impl_->tasks.front());
      impl_->tasks.pop_front();
    }
    task();
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->loop_running = false;
  }
  impl_->stop_server();
  return {};
}

bool BridgeBackend::post(std::function<void()> task) { return impl_->post_task(std::move(task)); }

Status BridgeBackend::create_window(const WindowConfig& config) {
  std::lock_guard lock(impl_->mutex);
  auto& slot = impl_->windows[config.label];
  if (slot.created && config.label == "main") return fail("a window labelled " + config.label + " already exists");
  if (slot.key.empty()) slot.key = new_invoke_key();
  slot.created = true;
  slot.visible = true;
  slot.init_scripts = config.init_scripts;
  return {};
}

bool BridgeBackend::window_exists(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && it->second.created;
}

bool BridgeBackend::window_visible(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && it->second.created && it->second.visible;
}

Status BridgeBackend::eval(std::string_view label, std::string script) {
  std::string token = new_invoke_key().substr(0, 32);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->quitting) return fail("the event loop is gone");
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end() || !it->second.created) return fail("no window labelled " + std::string(label));
    // Scripts nobody fetches would pile up; a window without an open stream has no page to run them.
    impl_->drop_ended_streams();
    bool listening = false;
    for (const auto& s : impl_->subscribers) listening = listening || s->window == label;
    if (!listening) return {};
    impl_->eval_scripts[token] = std::move(script);
  }
  impl_->broadcast(label, sse_message(kEvalEvent, Json("/eval/" + token + ".js")));
  return {};
}

void BridgeBackend::emit(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return;
  impl_->broadcast({}, sse_message(event, payload));
}

std::optional<Monitor> BridgeBackend::primary_monitor() const { return std::nullopt; }

void BridgeBackend::quit() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->quitting = true;
  }
  impl_->close_calls();
  impl_->tasks_ready.notify_all();
}

std::string BridgeBackend::key_of(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? std::string() : it->second.key;
}

int BridgeBackend::port() const { return impl_->bound_port; }

}  // namespace tolva::shell
