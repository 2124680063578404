#include "src/shell/bridge_backend.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/loopback_listener.hpp"
#include "src/base/thread.hpp"
#include "src/shell/bridge_assets.hpp"
#include "src/shell/bridge_call_threads.hpp"
#include "src/shell/bridge_connections.hpp"
#include "src/shell/bridge_http.hpp"
#include "src/shell/bridge_streams.hpp"
#include "src/shell/bridge_suspensions.hpp"

namespace tolva::shell {

using detail::announced_length;
using detail::Clock;
using detail::announces_body;
using detail::has_header;
using detail::header;
using detail::header_lines;
using detail::hex_digit;
using detail::HttpAnswer;
using detail::keep_escaped;
using detail::lengths_differ;
using detail::Pending;
using detail::percent_decoded;
using detail::queue;
using detail::refusal_answer;
using detail::sse_message;
using detail::Subscriber;
using detail::Suspensions;
using detail::valid_event_name;

namespace {

constexpr const char* kKeyHeader = "X-Tolva-Key";
constexpr const char* kOutcomeHeader = "X-Tolva-Outcome";
constexpr const char* kEvalEvent = "__tolva_eval";
// A window's page keeps one event stream; a reload opens the next before the old one is noticed gone.
// Past this many streams of one window the oldest is closed.
constexpr std::size_t kMaxStreamsPerWindow = 8;
// The largest call carries 16 MiB of attachments as base64 (about 22 MiB) inside its JSON.
constexpr std::size_t kMaxCallBody = 32 * 1024 * 1024;
// A refused request's body up to this size is read and dropped, which keeps its connection usable.
constexpr std::size_t kSmallRefusedBody = 64 * 1024;
// A connection that has started sending a body or reading an answer and then makes no progress for
// this long is closed (a head is bounded by the head deadline instead).
constexpr unsigned kStalledSeconds = 30;
// What the server keeps for each connection (the request's head, the read buffer, the answer's head),
// which also bounds a request's head (about 11.9 KiB, above the 8 KiB common servers take). It is what a
// connection without a key can make the program hold, times the number of such connections.
constexpr std::size_t kConnectionMemory = 12 * 1024;
// The server's polling threads; no connection ever holds one while it waits.
constexpr unsigned kPollingThreads = 2;

// What one request is, decided from its head.
struct Request {
  enum class Route { Refused, Call, WindowEvent, Events, Eval, Init, Asset, NotAllowed };
  Route route = Route::Asset;
  int refusal = 0;
  std::string path;     // decoded
  std::string target;   // the command, the window event or the script token
  std::string window;   // the key's window
  std::string body;
  std::shared_ptr<Pending> pending;  // a call or window event handed on
};

struct WindowSlot {
  std::string key;
  bool created = false;
  bool visible = true;
  std::vector<std::string> init_scripts;
};

}  // namespace

struct BridgeBackend::Impl {
  BridgeOptions options;
  base::UniqueFd listener;
  int bound_port = -1;
  MHD_Daemon* daemon = nullptr;
  Hooks hooks;
  std::shared_ptr<Suspensions> suspensions = std::make_shared<Suspensions>();

  mutable std::mutex mutex;  // windows, scripts, subscribers, tasks, flags
  std::condition_variable tasks_ready;
  std::deque<std::function<void()>> tasks;
  bool quitting = false;
  bool loop_running = false;
  bool serving = false;  // setup is done: calls go straight to the command hook
  std::map<std::string, WindowSlot, std::less<>> windows;
  std::map<std::string, std::string> eval_scripts;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  detail::CallThreads call_threads;
  detail::AssetAnswers assets;
  detail::Connections connections;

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

  // ---- the listener ----

  // Binds the port asked for (0: any free one); none asked, the stable default, and any free port only
  // when the default is taken, which is said on the notices stream. Bound by us and never shared: a port
  // another program holds is refused.
  bool bind_listener() {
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

  bool start_server() {
    const std::size_t limit = connections.connection_limit(options.head_deadline, options.most_unkeyed);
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

  static void on_connection(void* connections, MHD_Connection* connection, void** context,
                            MHD_ConnectionNotificationCode code) {
    static_cast<detail::Connections*>(connections)->connection_changed(connection, context, code);
  }

  // Says "alive" on every stream silent for the keep-alive interval; the time the next one falls due (max:
  // no stream is open).
  Clock::time_point keep_streams_alive(Clock::time_point now) {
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

  static void on_completed(void* self, MHD_Connection* connection, void** request, MHD_RequestTerminationCode) {
    auto* impl = static_cast<Impl*>(self);
    auto* done = static_cast<Request*>(*request);
    if (done && done->pending) impl->suspensions->finish(*done->pending);
    delete done;
    *request = nullptr;
    impl->connections.request_ended(connection);
  }

  // ---- requests ----

  std::optional<std::string> authorised_window(MHD_Connection* connection, const std::string& path) const {
    std::string key = header(connection, kKeyHeader);
    if (key.empty() && path == "/events") {
      if (const char* query = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "key")) {
        key = percent_decoded(query);
      }
    }
    return window_for_key(key);
  }

  // The refusal of a request, from its head alone: every request must name this listener as its one Host
  // (a page of another name that resolves here must not reach it; two Hosts, or two Content-Lengths that
  // disagree, are a malformed head that peers could read differently); calls, event streams and window
  // events must come from no page or from our own origin, with a window's key (from the header, or for an
  // event stream also from the query); a request that takes no body must announce none; no body may
  // exceed what the largest call needs.
  std::optional<int> refusal(MHD_Connection* connection, std::string_view method, const std::string& path,
                             const std::optional<std::string>& window) const {
    if (header_lines(connection, "Host").size() > 1 || lengths_differ(connection)) return 400;
    if (!has_header(connection, "Host") || header(connection, "Host") != host()) return 403;
    const bool posted = path.starts_with("/ipc/") || path.starts_with("/window/");
    const bool guarded = posted || path == "/events";
    // Only calls and window events take a body; anything else posted is refused before it is read.
    if (method != "GET" && method != "HEAD" && !posted) return 405;
    if (!takes_body(method, path) && announces_body(connection)) return 400;
    if (guarded && has_header(connection, "Origin") && header(connection, "Origin") != origin()) return 403;
    if (guarded && !window) return 403;
    if (auto length = announced_length(connection); announces_body(connection) && (!length || *length > kMaxCallBody)) {
      return 413;
    }
    return std::nullopt;
  }

  // Only calls and window events are posted with a body.
  static bool takes_body(std::string_view method, const std::string& path) {
    return method == "POST" && (path.starts_with("/ipc/") || path.starts_with("/window/"));
  }

  Request* new_request(MHD_Connection* connection, std::string_view method, std::string_view url) {
    auto* request = new Request();
    request->path = percent_decoded(url);
    const std::string& path = request->path;
    const bool guarded = path.starts_with("/ipc/") || path.starts_with("/window/") || path == "/events";
    std::optional<std::string> window;
    if (guarded) window = authorised_window(connection, path);
    if (window) {
      request->window = *window;
      connections.show_key(connection);
    }
    if (auto status = refusal(connection, method, path, window)) {
      request->route = Request::Route::Refused;
      request->refusal = *status;
      return request;
    }
    using Route = Request::Route;
    if (method == "POST" && path.starts_with("/ipc/") && path.size() > 5) {
      request->route = Route::Call;
      request->target = path.substr(5);
    } else if (method == "POST" && (path == "/window/destroyed" || path == "/window/hidden" || path == "/window/shown")) {
      request->route = Route::WindowEvent;
      request->target = path.substr(8);
    } else if (method != "GET" && method != "HEAD") {
      request->route = Route::NotAllowed;
    } else if (path == "/events") {
      request->route = Route::Events;
    } else if (path == "/__tolva/init.js") {
      request->route = Route::Init;
    } else if (path.starts_with("/eval/") && path.ends_with(".js") && path.size() > 9 &&
               std::all_of(path.begin() + 6, path.end() - 3, [](char c) { return hex_digit(c) >= 0 && !(c >= 'A' && c <= 'F'); })) {
      request->route = Route::Eval;
      request->target = path.substr(6, path.size() - 9);
    } else {
      request->route = Route::Asset;
    }
    return request;
  }

  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                               const char*, const char* upload_data, std::size_t* upload_size, void** state) {
    return static_cast<Impl*>(self)->handle(connection, url, method, upload_data, upload_size, state);
  }

  // Called once when a request's head is complete, once per piece of its body, then once more with no
  // piece (and again after each resume) until an answer is queued.
  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                    std::size_t* upload_size, void** state) {
    auto* request = static_cast<Request*>(*state);
    if (!request) {
      connections.request_started(connection);
      request = new_request(connection, method, url);
      *state = request;
      // A refused request with a body is answered now and its connection closed, so that the body is
      // never read: a large one, and any body on a request that takes none (a slow body would otherwise
      // hold the connection past the head deadline). A small body of a refused call is read and dropped
      // first, keeping the page's connection usable. A request whose lengths disagree is closed too,
      // whatever the first one says: no one can tell where the next request would begin.
      const bool body_or_doubt = announces_body(connection) || lengths_differ(connection);
      if (request->route == Request::Route::Refused && body_or_doubt) {
        auto length = announced_length(connection);
        if (!length || *length > kSmallRefusedBody || !takes_body(method, request->path)) {
          return queue(connection, refusal_answer(request->refusal));
        }
      }
      return MHD_YES;
    }
    if (*upload_size > 0) {
      if (request->route == Request::Route::Call || request->route == Request::Route::WindowEvent) {
        if (request->body.size() + *upload_size > kMaxCallBody) return MHD_NO;
        request->body.append(upload_data, *upload_size);
      }
      *upload_size = 0;
      return MHD_YES;
    }
    return answer(connection, *request);
  }

  MHD_Result answer(MHD_Connection* connection, Request& request) {
    using Route = Request::Route;
    switch (request.route) {
      case Route::Refused:
        return queue(connection, refusal_answer(request.refusal));
      case Route::NotAllowed:
        return queue(connection, refusal_answer(405));
      case Route::Call:
        return answer_call(connection, request);
      case Route::WindowEvent:
        return answer_window_event(connection, request);
      case Route::Events:
        return answer_events(connection, request);
      case Route::Eval:
        return queue(connection, eval_script(request.target));
      case Route::Init:
        return queue(connection, init_script());
      case Route::Asset:
        return assets.queue(connection, request.path, origin());
    }
    return MHD_NO;
  }

  // A request handed on waits suspended. The first call here hands it on; after the resume, the answer
  // (or, when the bridge stopped first, 503) is queued.
  std::optional<MHD_Result> answer_when_done(MHD_Connection* connection, Request& request) {
    if (!request.pending) return std::nullopt;
    return queue(connection, suspensions->take_answer(*request.pending));
  }

  MHD_Result answer_call(MHD_Connection* connection, Request& request) {
    if (auto done = answer_when_done(connection, request)) return *done;
    Json args = Json::object();
    if (!request.body.empty()) {
      auto parsed = base::parse_general_json(request.body);
      if (!parsed) {
        return queue(connection, HttpAnswer{400, {{"Content-Type", "application/json"}}, base::compact_json(Json(parsed.error()))});
      }
      args = std::move(*parsed);
    }
    auto pending = std::make_shared<Pending>();
    Responder responder([pending, suspensions = suspensions](bool resolved, const Json& value) {
      suspensions->settle(*pending, HttpAnswer{200,
                                               {{kOutcomeHeader, resolved ? "resolve" : "reject"},
                                                {"Cache-Control", "no-store"},
                                                {"Content-Type", "application/json"}},
                                               base::compact_json(value)});
    });
    Call call{std::move(request.target), std::move(args), request.window, responder};
    responder = Responder(nullptr);
    call.begin_change = [pending, suspensions = suspensions] { return suspensions->begin_change(*pending); };
    call.may_write = [pending, suspensions = suspensions] { return suspensions->may_write(*pending); };
    if (!suspensions->suspend_for(connection, pending)) return queue(connection, refusal_answer(503));
    request.pending = pending;
    deliver_call(std::move(call), pending);
    return MHD_YES;
  }

  // Once setup is done a call goes to the command hook on a call thread, which waits for the answer and
  // so may run the command's work itself (the connection meanwhile holds no thread). A call that comes in
  // while setup runs waits for it on the loop. A call the bridge cannot take (it is quitting, or no thread
  // can be started for it) is answered 503 before it is dropped, so that its responder's own answer for
  // a dropped call never reaches the page.
  void deliver_call(Call call, const std::shared_ptr<Pending>& pending) {
    {
      std::lock_guard lock(mutex);
      if (!quitting && !serving) {
        tasks.push_back([this, call = std::move(call)]() mutable { hooks.call(std::move(call)); });
        tasks_ready.notify_all();
        return;
      }
      if (quitting) {
        suspensions->settle(*pending, refusal_answer(503));
        return;
      }
    }
    // The thread keeps its own copy of the hook: quitting never waits for a thread.
    std::function<void()> work = [hook = hooks.call, call = std::move(call)]() mutable {
      call.caller_waits = true;
      hook(std::move(call));
    };
    if (!call_threads.run(work)) suspensions->settle(*pending, refusal_answer(503));
  }

  MHD_Result answer_window_event(MHD_Connection* connection, Request& request) {
    if (auto done = answer_when_done(connection, request)) return *done;
    const WindowEventKind kind = request.target == "destroyed" ? WindowEventKind::Destroyed
                                 : request.target == "hidden"  ? WindowEventKind::Hidden
                                                               : WindowEventKind::Shown;
    {
      std::lock_guard lock(mutex);
      auto& slot = windows[request.window];
      if (kind == WindowEventKind::Hidden) slot.visible = false;
      if (kind == WindowEventKind::Shown) slot.visible = true;
    }
    auto pending = std::make_shared<Pending>();
    if (!suspensions->suspend_for(connection, pending)) return queue(connection, refusal_answer(503));
    request.pending = pending;
    const bool posted = post_task([this, pending, suspensions = suspensions, event = WindowEvent{request.window, kind}] {
      hooks.event(event);
      suspensions->settle(*pending, HttpAnswer{200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"});
    });
    if (!posted) suspensions->settle(*pending, refusal_answer(503));
    return MHD_YES;
  }

  MHD_Result answer_events(MHD_Connection* connection, Request& request) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->window = request.window;
    subscriber->suspensions = suspensions;
    subscriber->connection = connection;
    subscriber->pending = ": connected\n\n";
    {
      std::lock_guard lock(mutex);
      if (quitting) return queue(connection, refusal_answer(503));
      drop_ended_streams();
      std::size_t open = 0;
      for (const auto& s : subscribers) open += s->window == request.window ? 1 : 0;
      for (auto it = subscribers.begin(); open >= kMaxStreamsPerWindow && it != subscribers.end();) {
        if ((*it)->window == request.window) {
          (*it)->close();
          it = subscribers.erase(it);
          --open;
        } else {
          ++it;
        }
      }
      subscribers.push_back(subscriber);
    }
    connections.watch_by(Clock::now() + options.stream_keep_alive);
    MHD_Response* response = detail::stream_response(subscriber);
    if (!response) return MHD_NO;
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
  }

  // Drops the streams whose connections are done. Under mutex.
  void drop_ended_streams() {
    subscribers.remove_if([](const std::shared_ptr<Subscriber>& s) { return s->has_ended(); });
  }

  HttpAnswer eval_script(const std::string& token) {
    std::string script;
    {
      std::lock_guard lock(mutex);
      auto it = eval_scripts.find(token);
      if (it == eval_scripts.end()) return refusal_answer(404);
      script = std::move(it->second);
      eval_scripts.erase(it);
    }
    return HttpAnswer{200, {{"Cache-Control", "no-store"}, {"Content-Type", "text/javascript; charset=utf-8"}}, std::move(script)};
  }

  HttpAnswer init_script() {
    std::string script;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find("main");
      if (it != windows.end()) {
        // As in the native window: the initialization scripts run in the top frame only.
        for (const auto& s : it->second.init_scripts) script += "if (window === window.top) {\n" + s + "\n}\n";
      }
    }
    return HttpAnswer{200, {{"Cache-Control", "no-store"}, {"Content-Type", "text/javascript; charset=utf-8"}}, std::move(script)};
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

  // The start of quitting: no call begins any more, and every request handed on whose call has not
  // begun is answered 503 now (a call that begins nothing has changed nothing, and the page may make it
  // again); calls that began go on to their own answers.
  void close_calls() { suspensions->cut_off([](const Pending& p) { return !p.begun; }); }

  // Stops serving. Calls that had not begun are answered 503 at once (they have changed nothing, and the
  // page may make them again), and those that began are waited for, for a while. Then every call still
  // unanswered that has not written is answered 503 and will never write; a call that has written is
  // waited for once more, so that its answer says what it did. Whatever is still unanswered after that
  // is answered 503, and every 503 is sent before the server stops: no call is left without an answer,
  // and none writes after the server stopped waiting for it.
  void stop_server() {
    if (!daemon) return;
    connections.stop_watching();
    {
      std::lock_guard lock(mutex);
      for (auto& s : subscribers) s->close();
    }
    close_calls();
    suspensions->wait_for_answers(options.quit_wait);
    suspensions->cut_off([](const Pending& p) { return !p.wrote; });
    suspensions->wait_for_answers(options.quit_wait);
    suspensions->cut_off([](const Pending&) { return true; });
    suspensions->wait_for_answers(options.quit_wait);
    // Every suspended connection is resumed before the server stops, as it requires.
    suspensions->resume_all_suspended();
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    assets.drop();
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
