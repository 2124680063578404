#pragma once

// The browser bridge's state, shared by its own source files: bridge_backend.cpp (the listener, the
// server's start and stop, the loop and the public calls) and bridge_routes.cpp (what each request is and
// how it is answered). Not part of the bridge's interface.
//
// The bridge's locks, and the one order in which two of them may be held:
//   Impl::mutex           the window state: windows, scripts, event streams, tasks and the flags.
//   Suspensions::mutex    every request waiting for its answer and every event stream's bytes; taken
//                         alone or under Impl::mutex (a stream closed or pushed to, a call answered 503
//                         while the window state is held), never the other way round; a store's own lock
//                         may be held when it is taken (a call's write gate), so nothing under it waits.
//   Connections' lock, AssetAnswers' lock and CallThreads' lock are each taken alone: none is held while
//   another lock of the bridge is taken, and none is taken under another.
// No lock is held while a hook, a posted task or a call's work runs.

#include <microhttpd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/private_fs.hpp"
#include "src/shell/bridge_assets.hpp"
#include "src/shell/bridge_backend.hpp"
#include "src/shell/bridge_call_threads.hpp"
#include "src/shell/bridge_connections.hpp"
#include "src/shell/bridge_http.hpp"
#include "src/shell/bridge_streams.hpp"
#include "src/shell/bridge_suspensions.hpp"

namespace tolva::shell {

namespace detail {

// What one request is, decided from its head (bridge_routes.cpp).
struct Request;

struct WindowSlot {
  std::string key;
  bool created = false;
  bool visible = true;
  std::vector<std::string> init_scripts;
};

}  // namespace detail

struct BridgeBackend::Impl {
  BridgeOptions options;
  base::UniqueFd listener;
  int bound_port = -1;
  MHD_Daemon* daemon = nullptr;
  Hooks hooks;
  std::shared_ptr<detail::Suspensions> suspensions = std::make_shared<detail::Suspensions>();

  // The window state lock (see the order above): guards the fields from here to `subscribers`.
  mutable std::mutex mutex;
  std::condition_variable tasks_ready;
  std::deque<std::function<void()>> tasks;
  bool quitting = false;
  bool loop_running = false;
  bool serving = false;  // setup is done: calls go straight to the command hook
  std::map<std::string, detail::WindowSlot, std::less<>> windows;
  std::map<std::string, std::string> eval_scripts;
  std::list<std::shared_ptr<detail::Subscriber>> subscribers;

  // Each under its own lock.
  detail::CallThreads call_threads;
  detail::AssetAnswers assets;
  detail::Connections connections;

  // The label of the window whose key this is, when the window exists.
  std::optional<std::string> window_for_key(std::string_view key) const;

  std::string host() const { return "127.0.0.1:" + std::to_string(bound_port); }
  std::string origin() const { return "http://" + host(); }

  // ---- the server (bridge_backend.cpp) ----

  // Binds the port asked for (0: any free one); none asked, the stable default, and any free port only
  // when the default is taken, which is said on the notices stream. Bound by us and never shared: a port
  // another program holds is refused.
  bool bind_listener();
  bool start_server();
  static void on_connection(void* connections, MHD_Connection* connection, void** context,
                            MHD_ConnectionNotificationCode code);
  // Says "alive" on every stream silent for the keep-alive interval; the time the next one falls due (max:
  // no stream is open).
  detail::Clock::time_point keep_streams_alive(detail::Clock::time_point now);
  // Drops the streams whose connections are done. Under mutex.
  void drop_ended_streams();
  bool post_task(std::function<void()> task);
  void broadcast(std::string_view window, const std::string& message);
  // The start of quitting: no call begins any more, and every request handed on whose call has not
  // begun is answered 503 now (a call that begins nothing has changed nothing, and the page may make it
  // again); calls that began go on to their own answers.
  void close_calls();
  // Stops serving. Calls that had not begun are answered 503 at once (they have changed nothing, and the
  // page may make them again), and those that began are waited for, for a while. Then every call still
  // unanswered that has not written is answered 503 and will never write; a call that has written is
  // waited for once more, so that its answer says what it did. Whatever is still unanswered after that
  // is answered 503, and every 503 is sent before the server stops: no call is left without an answer,
  // and none writes after the server stopped waiting for it. Answers that went out whole and are still
  // on their way to slow clients are given one more quit wait at most once the server has stopped.
  void stop_server();

  // ---- requests (bridge_routes.cpp) ----

  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                               const char*, const char* upload_data, std::size_t* upload_size, void** state);
  static void on_completed(void* self, MHD_Connection* connection, void** request, MHD_RequestTerminationCode code);
  // Called once when a request's head is complete, once per piece of its body, then once more with no
  // piece (and again after each resume) until an answer is queued.
  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                    std::size_t* upload_size, void** state);
  detail::Request* new_request(MHD_Connection* connection, std::string_view method, std::string_view url);
  std::optional<std::string> authorised_window(MHD_Connection* connection, const std::string& path) const;
  // The refusal of a request, from its head alone: every request must name this listener as its one Host
  // (a page of another name that resolves here must not reach it; two Hosts, or two Content-Lengths that
  // disagree, are a malformed head that peers could read differently); calls, event streams and window
  // events must come from no page or from our own origin, with a window's key (from the header, or for an
  // event stream also from the query); a request that takes no body must announce none; no body may
  // exceed what the largest call needs.
  std::optional<int> refusal(MHD_Connection* connection, std::string_view method, const std::string& path,
                             const std::optional<std::string>& window) const;
  // Only calls and window events are posted with a body.
  static bool takes_body(std::string_view method, const std::string& path);
  MHD_Result answer(MHD_Connection* connection, detail::Request& request);
  // A request handed on waits suspended. The first call here hands it on; after the resume, the answer
  // (or, when the bridge stopped first, 503) is queued.
  std::optional<MHD_Result> answer_when_done(MHD_Connection* connection, detail::Request& request);
  MHD_Result answer_call(MHD_Connection* connection, detail::Request& request);
  // Once setup is done a call goes to the command hook on a call thread, which waits for the answer and
  // so may run the command's work itself (the connection meanwhile holds no thread). A call that comes in
  // while setup runs waits for it on the loop. A call the bridge cannot take (it is quitting, or no thread
  // can be started for it) is answered 503 before it is dropped, so that its responder's own answer for
  // a dropped call never reaches the page.
  void deliver_call(Call call, const std::shared_ptr<detail::Pending>& pending);
  MHD_Result answer_window_event(MHD_Connection* connection, detail::Request& request);
  MHD_Result answer_events(MHD_Connection* connection, detail::Request& request);
  detail::BridgeReply eval_script(const std::string& token);
  detail::BridgeReply init_script();
};

}  // namespace tolva::shell
