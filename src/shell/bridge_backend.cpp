#include "src/shell/bridge_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <thread>

#include "src/base/json.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/loopback_server.hpp"

namespace tolva::shell {

namespace {

constexpr const char* kKeyHeader = "X-Tolva-Key";
constexpr const char* kOutcomeHeader = "X-Tolva-Outcome";
constexpr const char* kEvalEvent = "__tolva_eval";
// Each connection runs on its own thread, so a slow or idle client, an open event stream and a call in
// flight never wait for one another. Past this many at once new connections queue.
constexpr std::size_t kMaxConnectionThreads = 512;
// A window's page keeps one event stream; a reload opens the next before the old one is noticed gone.
// Past this many streams of one window the oldest is closed.
constexpr std::size_t kMaxStreamsPerWindow = 8;
// The largest call carries 16 MiB of attachments as base64 (about 22 MiB) inside its JSON.
constexpr std::size_t kMaxCallBody = 32 * 1024 * 1024;
// A refused request's body up to this size is read and dropped, which keeps its connection usable.
constexpr std::size_t kSmallRefusedBody = 64 * 1024;
// The page keeps its connections for as long as it runs.
constexpr time_t kKeepAliveSeconds = 300;
constexpr std::size_t kKeepAliveRequests = 1'000'000;
// How long start-up waits for the listener thread to run.
constexpr auto kListenerStart = std::chrono::seconds(10);

// Runs each accepted connection on a thread of its own (up to kMaxConnectionThreads at once; more wait).
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    if (running_ >= kMaxConnectionThreads) {
      waiting_.push_back(std::move(fn));
      return;
    }
    start(std::move(fn));
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
    done_.wait(lock, [&] { return running_ == 0; });
    waiting_.clear();
  }

 private:
  // Under mutex_.
  void start(std::function<void()> fn) {
    ++running_;
    std::thread([this, fn = std::move(fn)]() mutable {
      for (;;) {
        fn();
        fn = nullptr;
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          --running_;
          done_.notify_all();
          return;
        }
        fn = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::function<void()>> waiting_;
  std::size_t running_ = 0;
  bool shutting_down_ = false;
};

// The loopback TCP port of a socket address, or -1.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The sockets of this process whose local loopback port is `port`, as (socket, peer port): the listener
// (peer -1) and its accepted connections. The server library does not hand its sockets to handlers;
// this is how a refusal reaches the connection it came in on, and how start-up and stop reach the rest.
std::vector<std::pair<int, int>> sockets_on_port(int port) {
  std::vector<std::pair<int, int>> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return found;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    int fd = -1;
    const std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd == own) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || port_of(local) != port) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    found.emplace_back(fd, ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? port_of(peer) : -1);
  }
  ::closedir(fds);
  return found;
}

// The port the listener is bound to, or -1: the one asked for (0: any free one); none asked, the stable
// default, and any free port only when the default is taken. Bound by us and never shared
// (LoopbackServer): a port another program holds is refused.
int bind_listener(LoopbackServer<>& server, std::optional<int> asked) {
  auto bind = [&](int port) -> Result<std::uint16_t> {
    if (port < 0 || port > 65535) return fail("port out of range");
    return server.bind_loopback(static_cast<std::uint16_t>(port));
  };
  if (asked && *asked != 0) {
    auto bound = bind(*asked);
    return bound ? *bound : -1;
  }
  if (!asked) {
    if (auto bound = bind(kDefaultBridgePort)) return *bound;
  }
  auto any = bind(0);
  return any ? *any : -1;
}

// Answers `status` on the connection of `req` itself and closes that connection, so that a body the
// client announced is never read. The server library still holds the descriptor number and will read,
// write and close it: it is replaced by one end of a socket pair whose other end is already closed, so
// the library sees the end of the stream and the number is never free for reuse while it holds it.
// False when the connection was not found.
bool answer_and_close(const httplib::Request& req, int status, const char* reason) {
  for (auto [fd, peer_port] : sockets_on_port(req.local_port)) {
    if (peer_port != req.remote_port) continue;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    ::close(pair[1]);
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const bool replaced = ::dup3(pair[0], fd, O_CLOEXEC) == fd;
    ::close(pair[0]);
    if (!replaced) ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  return false;
}

// Whether the request announces a body (a length above zero, or a chunked one).
bool announces_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// The announced body length; nullopt when it is chunked or not a number.
std::optional<std::size_t> announced_length(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty()) return 0;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct WindowSlot {
  std::string key;
  bool created = false;
  bool visible = true;
  std::vector<std::string> init_scripts;
};

// One open event stream.
struct Subscriber {
  std::string window;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> pending;
  bool closed = false;

  void push(std::string message) {
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(message));
    }
    wake.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    wake.notify_all();
  }
};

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

std::string inject_init_tag(std::string html) {
  static const std::string kTag = "<script src=\"/__tolva/init.js\"></script>";
  auto head = html.find("<head");
  if (head != std::string::npos) {
    auto close = html.find('>', head);
    if (close != std::string::npos) {
      html.insert(close + 1, kTag);
      return html;
    }
  }
  return kTag + html;
}

}  // namespace

struct BridgeBackend::Impl {
  BridgeOptions options;
  LoopbackServer<> server;
  int bound_port = -1;
  std::thread server_thread;
  Hooks hooks;

  mutable std::mutex mutex;  // windows, scripts, subscribers, tasks, flags
  std::condition_variable tasks_ready;
  std::deque<std::function<void()>> tasks;
  bool quitting = false;
  bool loop_running = false;
  bool serving = false;  // setup is done: calls go straight to the command hook
  std::map<std::string, WindowSlot, std::less<>> windows;
  std::map<std::string, std::string> eval_scripts;
  std::list<std::shared_ptr<Subscriber>> subscribers;

  // The label of the window whose key this is, when the window exists.
  std::optional<std::string> window_for_key(std::string_view key) const {
    std::lock_guard lock(mutex);
    for (const auto& [label, slot] : windows) {
      if (slot.created && same_key(slot.key, key)) return label;
    }
    return std::nullopt;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(bound_port); }
  std::string origin() const { return "http://" + host(); }

  void routes() {
    server.new_task_queue = [] { return new ConnectionThreads(); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_payload_max_length(kMaxCallBody);
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });

    server.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res)) return;
      handle_ipc(req.matches[1].str(), req, res);
    });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res)) return;
      handle_events(req, res);
    });
    server.Post(R"(/window/(destroyed|hidden|shown))", [this](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res)) return;
      handle_window_event(req.matches[1].str(), req, res);
    });
    // Anything else posted (or put, patched or deleted) is refused; the route exists so that a small
    // body is read and the connection stays usable.
    auto not_allowed = [this](const httplib::Request& req, httplib::Response& res) {
      if (!refused(req, res)) res.status = 405;
    };
    server.Post(".*", not_allowed);
    server.Put(".*", not_allowed);
    server.Patch(".*", not_allowed);
    server.Delete(".*", not_allowed);
    server.Get(R"(/eval/([0-9a-f]+)\.js)", [this](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res)) return;
      std::string script;
      {
        std::lock_guard lock(mutex);
        auto it = eval_scripts.find(req.matches[1].str());
        if (it == eval_scripts.end()) {
          res.status = 404;
          return;
        }
        script = std::move(it->second);
        eval_scripts.erase(it);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(script, "text/javascript; charset=utf-8");
    });
    server.Get("/__tolva/init.js", [this](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res)) return;
      std::string script;
      {
        std::lock_guard lock(mutex);
        auto it = windows.find("main");
        if (it != windows.end()) {
          // As in the native window: the initialization scripts run in the top frame only.
          for (const auto& s : it->second.init_scripts) script += "if (window === window.top) {\n" + s + "\n}\n";
        }
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(script, "text/javascript; charset=utf-8");
    });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res)) return;
      handle_asset(req, res);
    });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    auto asset = serve_asset(req.path, origin());
    if (!asset) {
      res.status = 404;
      res.set_content(asset.error(), "text/plain; charset=utf-8");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    if (asset->content_security_policy) {
      res.set_header("Content-Security-Policy", *asset->content_security_policy);
      asset->bytes = inject_init_tag(std::move(asset->bytes));
    }
    res.set_content(std::move(asset->bytes), asset->content_type);
  }

  // The refusal of a request, from its head alone: every request must name this listener as its Host (a
  // page of another name that resolves here must not reach it); calls, event streams and window events
  // must come from no page or from our own origin, with a window's key (from the header, or for an event
  // stream also from the query); no body may exceed what the largest call needs.
  std::optional<int> refusal(const httplib::Request& req) const {
    if (req.get_header_value("Host") != host()) return 403;
    const bool posted = req.path.starts_with("/ipc/") || req.path.starts_with("/window/");
    const bool guarded = posted || req.path == "/events";
    // Only calls and window events take a body; anything else posted is refused before it is read.
    if (req.method != "GET" && req.method != "HEAD" && !posted) return 405;
    if (guarded && req.has_header("Origin") && req.get_header_value("Origin") != origin()) return 403;
    if (guarded && !authorised_window(req)) return 403;
    if (auto length = announced_length(req); announces_body(req) && (!length || *length > kMaxCallBody)) return 413;
    return std::nullopt;
  }

  // Runs on the request's head, before any body is read. A refused request without a body is answered
  // here. One with a small body goes on to its route, which reads that body and refuses it, so the
  // connection stays usable; a larger or chunked one is answered and its connection closed, so that its
  // body is never read.
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) const {
    using Handled = httplib::Server::HandlerResponse;
    auto status = refusal(req);
    if (!status) return Handled::Unhandled;
    if (announces_body(req)) {
      auto length = announced_length(req);
      if (length && *length <= kSmallRefusedBody) return Handled::Unhandled;
      const char* reason = *status == 413 ? "Payload Too Large" : *status == 405 ? "Method Not Allowed" : "Forbidden";
      if (answer_and_close(req, *status, reason)) {
        res.status = *status;
        return Handled::Handled;
      }
      res.set_header("Connection", "close");
    }
    refuse(*status, res);
    return Handled::Handled;
  }

  // For the routes: answers the request's refusal, if any.
  bool refused(const httplib::Request& req, httplib::Response& res) const {
    auto status = refusal(req);
    if (status) refuse(*status, res);
    return status.has_value();
  }

  static void refuse(int status, httplib::Response& res) {
    res.status = status;
    if (status == 403) res.set_content("{\"error\":\"forbidden\"}", "application/json");
  }

  std::optional<std::string> authorised_window(const httplib::Request& req) const {
    std::string key = req.get_header_value(kKeyHeader);
    if (key.empty() && req.path == "/events" && req.has_param("key")) key = req.get_param_value("key");
    return window_for_key(key);
  }

  void handle_ipc(std::string command, const httplib::Request& req, httplib::Response& res) {
    auto window = authorised_window(req);
    if (!window) {
      res.status = 403;
      res.set_content("{\"error\":\"forbidden\"}", "application/json");
      return;
    }
    Json args = Json::object();
    if (!req.body.empty()) {
      auto parsed = base::parse_general_json(req.body);
      if (!parsed) {
        res.status = 400;
        res.set_content(base::compact_json(Json(parsed.error())), "application/json");
        return;
      }
      args = std::move(*parsed);
    }
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    Responder responder([answer](bool resolved, const Json& value) { answer->set_value({resolved, value}); });
    Call call{std::move(command), std::move(args), *window, responder};
    responder = Responder(nullptr);
    if (!deliver_call(std::move(call))) {
      res.status = 503;
      return;
    }
    auto [resolved, value] = future.get();
    res.set_header(kOutcomeHeader, resolved ? "resolve" : "reject");
    res.set_header("Cache-Control", "no-store");
    res.set_content(base::compact_json(value), "application/json");
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    auto window = authorised_window(req);
    if (!window) {
      res.status = 403;
      return;
    }
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->window = *window;
    {
      std::lock_guard lock(mutex);
      if (quitting) {
        res.status = 503;
        return;
      }
      std::size_t open = 0;
      for (const auto& s : subscribers) open += s->window == *window ? 1 : 0;
      for (auto it = subscribers.begin(); open >= kMaxStreamsPerWindow && it != subscribers.end();) {
        if ((*it)->window == *window) {
          (*it)->close();
          it = subscribers.erase(it);
          --open;
        } else {
          ++it;
        }
      }
      subscribers.push_back(subscriber);
    }
    subscriber->push(": connected\n\n");
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lock(subscriber->mutex);
            subscriber->wake.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return subscriber->closed || !subscriber->pending.empty(); });
            if (subscriber->closed) return false;
            batch.swap(subscriber->pending);
          }
          if (batch.empty()) batch.push_back(": keep-alive\n\n");
          for (const auto& message : batch) {
            if (!sink.write(message.data(), message.size())) return false;
          }
          return true;
        },
        [this, subscriber](bool) {
          std::lock_guard lock(mutex);
          subscribers.remove(subscriber);
        });
  }

  void handle_window_event(const std::string& what, const httplib::Request& req, httplib::Response& res) {
    auto window = authorised_window(req);
    if (!window) {
      res.status = 403;
      return;
    }
    WindowEventKind kind = what == "destroyed" ? WindowEventKind::Destroyed
                           : what == "hidden"  ? WindowEventKind::Hidden
                                               : WindowEventKind::Shown;
    {
      std::lock_guard lock(mutex);
      auto& slot = windows[*window];
      if (kind == WindowEventKind::Hidden) slot.visible = false;
      if (kind == WindowEventKind::Shown) slot.visible = true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    bool posted = post_task([this, done, event = WindowEvent{*window, kind}] {
      hooks.event(event);
      done->set_value();
    });
    if (!posted) {
      res.status = 503;
      return;
    }
    future.get();
    res.set_content("{\"ok\":true}", "application/json");
  }

  // Once setup is done a call goes to the command hook on the connection's own thread: the hook hands
  // its work on and never needs the loop, which would only add a thread hand-off each way. A call that
  // comes in while setup runs waits for it on the loop. False when the loop is gone.
  bool deliver_call(Call call) {
    {
      std::lock_guard lock(mutex);
      if (quitting) return false;
      if (!serving) {
        tasks.push_back([this, call = std::move(call)]() mutable { hooks.call(std::move(call)); });
        tasks_ready.notify_all();
        return true;
      }
    }
    // This thread only waits for the answer: the command may run its work here.
    call.caller_waits = true;
    hooks.call(std::move(call));
    return true;
  }

  bool post_task(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (quitting) return false;
      tasks.push_back(std::move(task));
    }
    tasks_ready.notify_all();
    return true;
  }

  void broadcast(std::string_view window, const std::string& message) {
    std::lock_guard lock(mutex);
    for (auto& s : subscribers) {
      if (window.empty() || s->window == window) s->push(message);
    }
  }

  void stop_server() {
    {
      std::lock_guard lock(mutex);
      for (auto& s : subscribers) s->close();
    }
    server.stop();
    // A client in the middle of a request (one sending a byte now and then) would keep its connection's
    // thread reading, and the listener waits for every connection thread: end them all.
    if (bound_port > 0) {
      for (auto [fd, peer] : sockets_on_port(bound_port)) {
        if (peer >= 0) ::shutdown(fd, SHUT_RDWR);
      }
    }
    if (server_thread.joinable()) server_thread.join();
  }
};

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
  impl_->routes();
}

BridgeBackend::~BridgeBackend() {
  quit();
  impl_->stop_server();
}

Status BridgeBackend::run(Hooks hooks, std::function<Status()> ready) {
  impl_->hooks = std::move(hooks);
  const int port = bind_listener(impl_->server, impl_->options.port);
  if (port <= 0) {
    return fail("BRIDGE_LISTEN_FAILED: cannot listen on 127.0.0.1:" +
                std::to_string(impl_->options.port.value_or(kDefaultBridgePort)));
  }
  impl_->bound_port = port;
  auto listening = std::make_shared<std::promise<void>>();
  auto listener_ended = listening->get_future();
  impl_->server_thread = std::thread([this, listening] {
    impl_->server.listen_after_bind();
    listening->set_value();
  });
  // stop() is a no-op until the listener runs; wait for it (boundedly) so that every path can stop it.
  const auto give_up = std::chrono::steady_clock::now() + kListenerStart;
  while (!impl_->server.is_running() &&
         listener_ended.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout &&
         std::chrono::steady_clock::now() < give_up) {
  }
  if (!impl_->server.is_running()) {
    quit();
    // A listener that starts late is stopped as soon as it runs.
    while (listener_ended.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) impl_->server.stop();
    impl_->server_thread.join();
    return fail("BRIDGE_LISTEN_FAILED: the listener on " + impl_->host() + " did not start");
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
  impl_->tasks_ready.notify_all();
}

std::string BridgeBackend::key_of(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? std::string() : it->second.key;
}

int BridgeBackend::port() const { return impl_->bound_port; }

}  // namespace tolva::shell
