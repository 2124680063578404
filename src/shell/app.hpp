#pragma once

// The webview application shell: one application object over one of two backends (the GTK window or the
// browser bridge). The command layer sees only this header: the setup callback, the registry of
// application-wide states by type, windows by label, command calls with their responders, events to every
// window, script evaluation, monitor size and window events.

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "src/base/result.hpp"

namespace tolva::shell {

using Json = nlohmann::json;

// Answers one command call, exactly once: the first resolve or reject wins, later ones are ignored.
// Copies share the same call. A responder dropped without an answer rejects the call with
// "Command was dropped without an answer." so that no page promise stays pending.
class Responder {
 public:
  using Sink = std::function<void(bool resolved, const Json& value)>;
  explicit Responder(Sink sink);
  void resolve(Json value) const;
  void reject(Json value) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One call of the page: the command name as sent, the argument object, the calling window's label.
// `caller_waits`: the thread that delivers the call does nothing but wait for its answer (a bridge
// connection's own thread), so the command may run its work there instead of handing it on.
// `begin_change`: asked by a command just before it starts work that may change what is stored. True:
// the call has begun, and a backend that is quitting waits (for a while) for its answer. False: the
// backend is quitting and the call had not begun: the command starts nothing, and the backend answers
// the call itself (the bridge: 503). Empty: always true.
// `may_write`: the call's write gate (src/base/write_gate.hpp), set for the thread that runs its work and
// asked just before each change of a store or of the House's record. False: the backend has stopped waiting for the call and
// answered it itself (the bridge, quitting: 503), so its work must change nothing more. True: the call
// has changed something, and a quitting backend waits (for a while) for its own answer. Empty: always true.
struct Call {
  std::string command;
  Json args;
  std::string window;
  Responder responder;
  bool caller_waits = false;
  std::function<bool()> begin_change = nullptr;
  std::function<bool()> may_write = nullptr;
};

enum class WindowEventKind { Destroyed, Hidden, Shown };

struct WindowEvent {
  std::string window;
  WindowEventKind kind;
};

// A monitor as the windowing system reports it: physical pixels and the scale factor.
struct Monitor {
  double width = 0;
  double height = 0;
  double scale = 0;
};

struct Rgba {
  unsigned char r = 0, g = 0, b = 0, a = 255;
};

// A window to build: label, page address within the assets, sizes in logical points, scripts run in the
// top frame of every page load before the page's own scripts, and the webview data folder.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title;
  double width = 1200;
  double height = 680;
  double min_width = 960;
  double min_height = 640;
  bool centered = true;
  Rgba background{7, 11, 22, 255};
  std::vector<std::string> init_scripts;
  std::filesystem::path data_dir;
};

// What a backend does. All methods may be called from any thread unless said otherwise.
class Backend {
 public:
  struct Hooks {
    // On the loop thread in the window; the bridge hands a call over on the thread that took it in, which
    // then only waits for the answer (Call::caller_waits).
    std::function<void(Call)> call;
    std::function<void(WindowEvent)> event;    // on the loop thread
  };

  virtual ~Backend() = default;
  // Runs the event loop on the calling thread. `ready` runs once on the loop thread before any window
  // exists; its error ends the loop and is the answer. Otherwise returns when the application quits.
  virtual Status run(Hooks hooks, std::function<Status()> ready) = 0;
  // Queues `task` for the loop thread; false when the loop is gone.
  virtual bool post(std::function<void()> task) = 0;
  // Builds a window; on the loop thread.
  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool window_exists(std::string_view label) const = 0;
  virtual bool window_visible(std::string_view label) const = 0;
  // Queues `script` for the page of window `label`; does not wait for it to run. Fails when the window
  // or the loop is gone.
  virtual Status eval(std::string_view label, std::string script) = 0;
  // Emits an event with a JSON payload to every window.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The primary monitor, when there is one that can be read.
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual void quit() = 0;
};

// Application-wide states by type. Registration order is kept for inspection.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state, std::string name) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(state));
    if (inserted) order_.push_back(std::move(name));
  }
  // The state of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

class App {
 public:
  using SetupHook = std::function<Status(App&)>;
  using EventHook = std::function<void(App&, const WindowEvent&)>;
  // Answers true when it took the call (and so its responder); false leaves the call to the shell,
  // which rejects it as an unknown command. It may run on any thread (see Backend::Hooks::call).
  using CommandHook = std::function<bool(App&, Call&)>;

  explicit App(std::unique_ptr<Backend> backend);

  void on_window_event(EventHook hook) { event_hook_ = std::move(hook); }
  void on_setup(SetupHook hook) { setup_hook_ = std::move(hook); }
  void on_command(CommandHook hook) { command_hook_ = std::move(hook); }

  // Runs the application to its end. A setup error is answered as
  // "Failed to setup app: error encountered during setup hook: " + text.
  Status run();

  // Whether the event loop reported ready (and so the setup callback ran). An error of run() before that
  // is one of building the application, such as a display that cannot be opened.
  bool ready() const { return ready_.load(); }

  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }
  Backend& backend() { return *backend_; }

  // Delivers one call as the backends do: to the command hook on the calling thread, or rejected with
  // "Command NAME not found". Exposed so tests can drive the command layer without a backend loop.
  void deliver_call(Call call);
  void deliver_window_event(const WindowEvent& event);

 private:
  std::unique_ptr<Backend> backend_;
  StateRegistry states_;
  SetupHook setup_hook_;
  EventHook event_hook_;
  CommandHook command_hook_;
  std::atomic<bool> ready_{false};
};

// Per-launch invoke keys: 32 random bytes as 64 lower-case hex digits.
std::string new_invoke_key();
// Constant-time comparison of two keys.
bool same_key(std::string_view a, std::string_view b);

// "thread_id" -> "threadId": the member name a parameter travels under.
std::string camel_case(std::string_view snake);

// The JSON text of `value` as a JavaScript expression (used to hand values to page scripts).
std::string js_literal(const Json& value);

}  // namespace tolva::shell
