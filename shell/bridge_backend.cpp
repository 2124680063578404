#include "shell/bridge_backend.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "shell/assets.hpp"

namespace tolva::shell {

namespace {

constexpr const char* kKeyHeader = "X-Tolva-Key";
constexpr const char* kOutcomeHeader = "X-Tolva-Outcome";
constexpr const char* kEvalEvent = "__tolva_eval";
// Every open event stream holds one server thread, and every call in flight holds one until its body
// answers; the pool must be wide enough that neither starves the other.
constexpr std::size_t kServerThreads = 64;

// A slot can exist before its window: the constructor gives "main" a key with `created` false, and
// that key opens nothing until `create_window` sets the flag.
struct WindowSlot {
  std::string key;
  bool created = false;
  bool visible = true;
  std::vector<std::string> init_scripts;
};

// One open event stream.
struct Subscriber {
  // Set before the subscriber joins the shared list and not changed afterwards, so `broadcast`
  // reads it without this object's mutex.
  std::string window;
  // Guards `pending` and `closed`. `broadcast` and `stop_server` take it while holding
  // `Impl::mutex`, so code that holds this one must not lock the other.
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

// The blank line ends the message. Event "tick" with the data 5 becomes the lines "event: tick"
// and "data: 5" and an empty line.
std::string sse_message(std::string_view event, const Json& data) {
  return "event: " + std::string(event) + "\ndata: " + base::compact_json(data) + "\n\n";
}

// A line break in the name would end the event line early and turn the rest into a field of its
// own.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == ':') return false;
  }
  return true;
}

// Puts the tag directly behind the opening head tag, so the init script runs before the scripts
// that follow it there. Without a head the tag goes in front of the whole text.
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
  httplib::Server server;
  // -1 until `run` has bound the socket. It is set before the server thread starts, so the request
  // handlers read it without the lock.
  int bound_port = -1;
  std::thread server_thread;
  Hooks hooks;

  mutable std::mutex mutex;  // windows, scripts, subscribers, tasks, flags
  std::condition_variable tasks_ready;
  std::deque<std::function<void()>> tasks;
  bool quitting = false;
  bool loop_running = false;
  // `std::less<>` lets a `string_view` label be looked up without building a string.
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

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(bound_port); }

  void routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };

    server.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      handle_ipc(req.matches[1].str(), req, res);
    });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
    server.Post(R"(/window/(destroyed|hidden|shown))", [this](const httplib::Request& req, httplib::Response& res) {
      handle_window_event(req.matches[1].str(), req, res);
    });
    server.Get(R"(/eval/([0-9a-f]+)\.js)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string script;
      {
        std::lock_guard lock(mutex);
        auto it = eval_scripts.find(req.matches[1].str());
        if (it == eval_scripts.end()) {
          res.status = 404;
          return;
        }
        // Taken out and erased under one lock, so a script is served at most once; a second
        // request for the same token gets 404.
        script = std::move(it->second);
        eval_scripts.erase(it);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(script, "text/javascript; charset=utf-8");
    });
    // Answers with the scripts of "main" whichever window's page asks; the answer is empty until
    // `create_window` has stored them.
    server.Get("/__tolva/init.js", [this](const httplib::Request&, httplib::Response& res) {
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
    // Must stay the last route: the server takes the first pattern that matches, and this one
    // would swallow the other GET paths.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle_asset(req, res); });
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
    // Only an asset that comes with a policy gets the init tag; the bytes of the others go out
    // unchanged.
    if (asset->content_security_policy) {
      res.set_header("Content-Security-Policy", *asset->content_security_policy);
      asset->bytes = inject_init_tag(std::move(asset->bytes));
    }
    res.set_content(std::move(asset->bytes), asset->content_type);
  }

  // The query parameter counts only when the header is absent or empty. A browser's EventSource
  // cannot set headers, so an event stream needs it.
  std::optional<std::string> authorised_window(const httplib::Request& req) const {
    std::string key = req.get_header_value(kKeyHeader);
    if (key.empty() && req.has_param("key")) key = req.get_param_value("key");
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
    // Shared because the posted task must be copyable, as `std::function` demands, and a promise
    // is not.
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    Responder responder([answer](bool resolved, const Json& value) { answer->set_value({resolved, value}); });
    Call call{std::move(command), std::move(args), *window, responder};
    // Gives up this thread's copy before the wait, leaving the responder to the call alone.
    responder = Responder(nullptr);
    bool posted = post_task([this, call = std::move(call)]() mutable { hooks.call(std::move(call)); });
    if (!posted) {
      res.status = 503;
      return;
    }
    auto [resolved, value] = future.get();
    // A rejected command still answers with status 200, so the page has to read this header to
    // tell the two outcomes apart.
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
      // The flag is tested under the same lock that adds the subscriber. A stream therefore either
      // joins before `quit`, and is closed by `stop_server`, or is refused.
      std::lock_guard lock(mutex);
      if (quitting) {
        res.status = 503;
        return;
      }
      subscribers.push_back(subscriber);
    }
    // A line starting with a colon is a comment to the browser. It gives the first provider call
    // something to send, instead of waiting up to ten seconds.
    subscriber->push(": connected\n\n");
    res.set_header("Cache-Control", "no-store");
    // The server calls the provider again and again until it returns false; each call sends one
    // batch.
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lock(subscriber->mutex);
            subscriber->wake.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return subscriber->closed || !subscriber->pending.empty(); });
            if (subscriber->closed) return false;
            // Takes the whole queue at once, so the lock is free during the socket writes and a
            // slow client does not hold up `push`.
            batch.swap(subscriber->pending);
          }
          // The wait timed out. Besides keeping the connection open, this write fails once the
          // client is gone, which ends the stream.
          if (batch.empty()) batch.push_back(": keep-alive\n\n");
          for (const auto& message : batch) {
            if (!sink.write(message.data(), message.size())) return false;
          }
          return true;
        },
        [this, subscriber](bool) {
          // Runs when the stream ends. Once the entry is gone, `eval` no longer counts it as a
          // listener for the window.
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
    // The route pattern admits three words only, so the last branch can only be "shown".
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
    // The page gets its reply after the hook has run on the loop thread, not merely after the
    // event was queued.
    future.get();
    res.set_content("{\"ok\":true}", "application/json");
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

  // An empty `window` means every stream. Callers must not hold `mutex`, which is locked here.
  void broadcast(std::string_view window, const std::string& message) {
    std::lock_guard lock(mutex);
    for (auto& s : subscribers) {
      if (window.empty() || s->window == window) s->push(message);
    }
  }

  void stop_server() {
    {
      std::lock_guard lock(mutex);
      // Streams are closed first because each occupies a server thread that could otherwise sleep
      // up to ten seconds while the server stops.
      for (auto& s : subscribers) s->close();
    }
    server.stop();
    if (server_thread.joinable()) server_thread.join();
  }
};

BridgeBackend::BridgeBackend(BridgeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->windows["main"].key = new_invoke_key();
  for (const auto& label : impl_->options.extra_windows) {
    // Marking "main" as created here would make the later `create_window` for it fail.
    if (label == "main") continue;
    auto& slot = impl_->windows[label];
    // A label listed twice keeps its first key.
    if (slot.key.empty()) slot.key = new_invoke_key();
    // Windows other than "main" stand for secondary webviews: they exist from the start.
    slot.created = true;
  }
  impl_->routes();
}

// Also covers a backend whose `run` was never called: there is then no thread to join. After a
// finished `run`, the second stop finds nothing left to do.
BridgeBackend::~BridgeBackend() {
  quit();
  impl_->stop_server();
}

Status BridgeBackend::run(Hooks hooks, std::function<Status()> ready) {
  impl_->hooks = std::move(hooks);
  int port = impl_->options.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return fail("BRIDGE_LISTEN_FAILED: cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port));
  impl_->bound_port = port;
  impl_->server_thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the listener runs; wait for it so that every path can stop it again.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(impl_->mutex);
    impl_->loop_running = true;
  }

  // The server already accepts requests here, but the loop has not started, so tasks posted
  // meanwhile wait in the queue.
  auto status = ready();
  if (!status) {
    quit();
    impl_->stop_server();
    return status;
  }
  if (impl_->options.announce) {
    // The key follows the "#", a part of the address that browsers do not send to the server; the
    // page itself has to read it.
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
      // Tests the queue and not `quitting`, so tasks accepted before `quit` still run and the
      // window events waiting on them are answered.
      if (impl_->tasks.empty()) break;
      task = std::move(impl_->tasks.front());
      impl_->tasks.pop_front();
    }
    // Runs without the lock, since a task may post, emit or create a window, and each of these
    // locks the same mutex.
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
  // Only "main" refuses a second creation. Another label keeps its key, becomes visible again and
  // takes the new scripts.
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

// Success does not mean that the script ran: with no stream open for the window it is dropped and
// the result is still success.
Status BridgeBackend::eval(std::string_view label, std::string script) {
  // The token has to consist of the digits 0-9 and a-f, or the /eval route would not match it.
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
  // Sent after the script is stored, so the page cannot ask too early, and outside the block above
  // because `broadcast` takes the same lock.
  impl_->broadcast(label, sse_message(kEvalEvent, Json("/eval/" + token + ".js")));
  return {};
}

void BridgeBackend::emit(std::string_view event, const Json& payload) {
  // There is no status to return, so an event with an invalid name is dropped silently.
  if (!valid_event_name(event)) return;
  impl_->broadcast({}, sse_message(event, payload));
}

// With no monitor, `main_window_sizes` starts from 1280 by 820, takes off the margin of 64 and
// asks for 1216 by 756.
std::optional<Monitor> BridgeBackend::primary_monitor() const { return std::nullopt; }

// Only sets the flag and wakes the loop. Stopping the server is left to `run` and the destructor,
// so a task or a request thread can call this without waiting for itself.
void BridgeBackend::quit() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->quitting = true;
  }
  impl_->tasks_ready.notify_all();
}

// Empty for an unknown label; "main" has its key from construction on, before its window exists.
std::string BridgeBackend::key_of(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? std::string() : it->second.key;
}

int BridgeBackend::port() const { return impl_->bound_port; }

}  // namespace tolva::shell
