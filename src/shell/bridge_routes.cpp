// The browser bridge's requests: what each one is from its head, its refusal, and its answer (a call
// handed to the command hook, a window event, an event stream, a script, an asset).

#include "src/shell/bridge_impl.hpp"

#include <microhttpd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/json.hpp"

namespace tolva::shell {

using detail::announced_length;
using detail::announces_body;
using detail::Clock;
using detail::has_header;
using detail::header;
using detail::header_lines;
using detail::hex_digit;
using detail::BridgeReply;
using detail::lengths_differ;
using detail::Pending;
using detail::percent_decoded;
using detail::queue;
using detail::refusal_answer;
using detail::Request;
using detail::Subscriber;

namespace {

// authorised_window() reads this first. A call or window event has no other way to send its key,
// as the query fallback applies to /events alone.
constexpr const char* kKeyHeader = "X-Tolva-Key";
// A call's answer has status 200 whether it resolved or rejected; this header tells the page which
// of the two it was.
constexpr const char* kOutcomeHeader = "X-Tolva-Outcome";
// A window's page keeps one event stream; a reload opens the next before the old one is noticed gone.
// Past this many streams of one window the oldest is closed.
constexpr std::size_t kMaxStreamsPerWindow = 8;
// The largest call carries 16 MiB of attachments as base64 (about 22 MiB) inside its JSON.
constexpr std::size_t kMaxCallBody = 32 * 1024 * 1024;
// A refused request's body up to this size is read and dropped, which keeps its connection usable.
constexpr std::size_t kSmallRefusedBody = 64 * 1024;

}  // namespace

// What one request is, decided from its head.
struct detail::Request {
  // Set once by new_request() and switched on by answer(). Refused keeps its status in `refusal`;
  // NotAllowed passed refusal() but fits no route, such as a POST to /window/resized with a valid
  // key, and is answered 405.
  enum class Route { Refused, Call, WindowEvent, Events, Eval, Init, Asset, NotAllowed };
  Route route = Route::Asset;
  int refusal = 0;
  std::string path;     // decoded
  std::string target;   // the command, the window event or the script token
  std::string window;   // the key's window
  std::string body;
  // Null until the request is handed on. Once set, the next visit to answer() queues the answer
  // instead of starting the work again.
  std::shared_ptr<Pending> pending;  // a call or window event handed on
};

MHD_Result BridgeBackend::Impl::on_request(void* self, MHD_Connection* connection, const char* url,
                                           const char* method, const char*, const char* upload_data,
                                           std::size_t* upload_size, void** state) {
  return static_cast<Impl*>(self)->handle(connection, url, method, upload_data, upload_size, state);
}

// Runs when the server is done with a request, however it ended. It frees the Request that
// new_request() allocated, after telling the suspensions that nobody waits for its answer any
// more.
void BridgeBackend::Impl::on_completed(void* self, MHD_Connection* connection, void** request,
                                       MHD_RequestTerminationCode code) {
  auto* impl = static_cast<Impl*>(self);
  auto* done = static_cast<Request*>(*request);
  if (done && done->pending) impl->suspensions->finish(*done->pending);
  delete done;
  *request = nullptr;
  impl->connections.request_ended(connection, code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
}

MHD_Result BridgeBackend::Impl::handle(MHD_Connection* connection, const char* url, const char* method,
                                       const char* upload_data, std::size_t* upload_size, void** state) {
  // The server keeps this pointer for the request and passes it back on each later call, so null
  // marks the first call, when just the head has arrived.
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
      // A call refused with Content-Length 2000 goes on: its body is dropped below and answer()
      // sends the refusal. With 65537, one past the limit, or with a chunked body, whose length is
      // unknown, the refusal is queued here.
      if (!length || *length > kSmallRefusedBody || !takes_body(method, request->path)) {
        return queue(connection, refusal_answer(request->refusal));
      }
    }
    // With no answer queued, this tells the server to carry on: it calls again with the body, if
    // there is one, and then with an empty piece.
    return MHD_YES;
  }
  if (*upload_size > 0) {
    if (request->route == Request::Route::Call || request->route == Request::Route::WindowEvent) {
      // refusal() has judged the announced length; this counts the bytes that really arrive. The
      // check comes before the append, so the stored body cannot pass the limit, and MHD_NO makes
      // the server close the connection.
      if (request->body.size() + *upload_size > kMaxCallBody) return MHD_NO;
      request->body.append(upload_data, *upload_size);
    }
    *upload_size = 0;
    // The zero in *upload_size reports the whole piece as consumed, also for routes that ignore
    // it; the server would offer any remainder again.
    return MHD_YES;
  }
  return answer(connection, *request);
}

// Works out the window, then the refusal, then the route, all from the decoded path: "/%69pc/x" is
// guarded and routed just like "/ipc/x". The caller stores the result as the request's state, and
// on_completed() deletes it.
Request* BridgeBackend::Impl::new_request(MHD_Connection* connection, std::string_view method, std::string_view url) {
  auto* request = new Request();
  request->path = percent_decoded(url);
  const std::string& path = request->path;
  // refusal() works out the same condition. The two must stay in step: a path guarded there but
  // not here would have no window and be answered 403 whatever its key.
  const bool guarded = path.starts_with("/ipc/") || path.starts_with("/window/") || path == "/events";
  std::optional<std::string> window;
  if (guarded) window = authorised_window(connection, path);
  if (window) {
    request->window = *window;
    // Comes before refusal(), so a request with a valid key counts as having shown it even when it
    // is then refused for another reason.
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
    // "/ipc/" is 5 characters, so "/ipc/open" gives "open". A bare "/ipc/" names no command and
    // ends up as NotAllowed when posted.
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
    // Strips the 6 characters of "/eval/" and the 3 of ".js": "/eval/3fa.js" has 12, so substr(6,
    // 3) gives "3fa". Upper-case hex digits do not match, and such a path is looked up as an
    // asset.
    request->target = path.substr(6, path.size() - 9);
  } else {
    request->route = Route::Asset;
  }
  return request;
}

std::optional<std::string> BridgeBackend::Impl::window_for_key(std::string_view key) const {
  std::lock_guard lock(mutex);
  for (const auto& [label, slot] : windows) {
    // A slot whose window is not created yet cannot match, even with the right key. The label is
    // returned as a copy, so it stays valid after the lock is released.
    if (slot.created && same_key(slot.key, key)) return label;
  }
  return std::nullopt;
}

std::optional<std::string> BridgeBackend::Impl::authorised_window(MHD_Connection* connection,
                                                                  const std::string& path) const {
  std::string key = header(connection, kKeyHeader);
  // A browser's EventSource cannot set request headers, hence the query. It is read only when the
  // header is missing or empty.
  if (key.empty() && path == "/events") {
    if (const char* query = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "key")) {
      key = percent_decoded(query);
    }
  }
  return window_for_key(key);
}

// The first check that fails decides the status, so the order matters: a head that could be read
// two ways is turned away before any of its values is relied on.
std::optional<int> BridgeBackend::Impl::refusal(MHD_Connection* connection, std::string_view method,
                                                const std::string& path,
                                                const std::optional<std::string>& window) const {
  if (header_lines(connection, "Host").size() > 1 || lengths_differ(connection)) return 400;
  if (!has_header(connection, "Host") || header(connection, "Host") != host()) return 403;
  const bool posted = path.starts_with("/ipc/") || path.starts_with("/window/");
  const bool guarded = posted || path == "/events";
  // Only calls and window events take a body; anything else posted is refused before it is read.
  if (method != "GET" && method != "HEAD" && !posted) return 405;
  if (!takes_body(method, path) && announces_body(connection)) return 400;
  // A request without an Origin passes here, as browsers leave it out of many same-origin
  // requests; the key is still required next.
  if (guarded && has_header(connection, "Origin") && header(connection, "Origin") != origin()) return 403;
  if (guarded && !window) return 403;
  // A body of exactly 33554432 bytes passes and one byte more gets 413. So does a chunked body,
  // since it announces no length to check.
  if (auto length = announced_length(connection); announces_body(connection) && (!length || *length > kMaxCallBody)) {
    return 413;
  }
  return std::nullopt;
}

bool BridgeBackend::Impl::takes_body(std::string_view method, const std::string& path) {
  return method == "POST" && (path.starts_with("/ipc/") || path.starts_with("/window/"));
}

MHD_Result BridgeBackend::Impl::answer(MHD_Connection* connection, Request& request) {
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

std::optional<MHD_Result> BridgeBackend::Impl::answer_when_done(MHD_Connection* connection, Request& request) {
  if (!request.pending) return std::nullopt;
  return queue(connection, suspensions->take_answer(*request.pending));
}

// Runs twice for a call that is handed on: first to parse, suspend and deliver, then after the
// resume to queue the answer. Arguments that do not parse are answered 400 before anything is
// suspended.
MHD_Result BridgeBackend::Impl::answer_call(MHD_Connection* connection, Request& request) {
  if (auto done = answer_when_done(connection, request)) return *done;
  Json args = Json::object();
  // An empty body is a call without arguments and passes an empty object to the hook.
  if (!request.body.empty()) {
    auto parsed = base::parse_general_json(request.body);
    if (!parsed) {
      return queue(connection, BridgeReply{400, {{"Content-Type", "application/json"}}, base::compact_json(Json(parsed.error()))});
    }
    args = std::move(*parsed);
  }
  auto pending = std::make_shared<Pending>();
  // Captures shared pointers and neither `this` nor the request, so an answer that comes after the
  // request has been deleted still finds live objects.
  Responder responder([pending, suspensions = suspensions](bool resolved, const Json& value) {
    suspensions->settle(*pending, BridgeReply{200,
                                             {{kOutcomeHeader, resolved ? "resolve" : "reject"},
                                              {"Cache-Control", "no-store"},
                                              {"Content-Type", "application/json"}},
                                             base::compact_json(value)});
  });
  Call call{std::move(request.target), std::move(args), request.window, responder};
  // Leaves the Call holding the responder. A copy kept here would put off the responder's own
  // answer for a dropped call until this function returned.
  responder = Responder(nullptr);
  call.begin_change = [pending, suspensions = suspensions] { return suspensions->begin_change(*pending); };
  call.may_write = [pending, suspensions = suspensions] { return suspensions->may_write(*pending); };
  // The connection must be suspended before the call is delivered, because another thread may
  // settle it at once.
  if (!suspensions->suspend_for(connection, pending)) return queue(connection, refusal_answer(503));
  request.pending = pending;
  deliver_call(std::move(call), pending);
  return MHD_YES;
}

void BridgeBackend::Impl::deliver_call(Call call, const std::shared_ptr<Pending>& pending) {
  {
    std::lock_guard lock(mutex);
    if (!quitting && !serving) {
      // Pushed under the same lock that read the flags, so quitting cannot begin between the check
      // and the push.
      tasks.push_back([this, call = std::move(call)]() mutable { hooks.call(std::move(call)); });
      tasks_ready.notify_all();
      return;
    }
    if (quitting) {
      // Takes Suspensions::mutex under Impl::mutex, the permitted order. `call` is still alive
      // here, so this 503 comes before the responder's answer for a dropped call.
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

MHD_Result BridgeBackend::Impl::answer_window_event(MHD_Connection* connection, Request& request) {
  if (auto done = answer_when_done(connection, request)) return *done;
  // new_request() lets just three targets through, so whatever is neither "destroyed" nor "hidden"
  // is "shown".
  const WindowEventKind kind = request.target == "destroyed" ? WindowEventKind::Destroyed
                               : request.target == "hidden"  ? WindowEventKind::Hidden
                                                             : WindowEventKind::Shown;
  {
    // Visibility changes here at once, before the hook hears of the event on the loop. A destroyed
    // event leaves the slot's flag as it is.
    std::lock_guard lock(mutex);
    auto& slot = windows[request.window];
    if (kind == WindowEventKind::Hidden) slot.visible = false;
    if (kind == WindowEventKind::Shown) slot.visible = true;
  }
  auto pending = std::make_shared<Pending>();
  if (!suspensions->suspend_for(connection, pending)) return queue(connection, refusal_answer(503));
  request.pending = pending;
  // The task runs later, so it holds its own copy of the event. It settles after the hook returns:
  // the page's "ok" means that the event was handled, not merely queued.
  const bool posted = post_task([this, pending, suspensions = suspensions, event = WindowEvent{request.window, kind}] {
    hooks.event(event);
    suspensions->settle(*pending, BridgeReply{200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"});
  });
  if (!posted) suspensions->settle(*pending, refusal_answer(503));
  return MHD_YES;
}

MHD_Result BridgeBackend::Impl::answer_events(MHD_Connection* connection, Request& request) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->window = request.window;
  subscriber->suspensions = suspensions;
  subscriber->connection = connection;
  // A line that starts with a colon is a comment in an event stream and clients ignore it. It
  // gives the first read something to send, so the stream does not begin suspended.
  subscriber->pending = ": connected\n\n";
  {
    std::lock_guard lock(mutex);
    if (quitting) return queue(connection, refusal_answer(503));
    // Ended streams go first, so that they do not count towards the window's limit.
    drop_ended_streams();
    std::size_t open = 0;
    for (const auto& s : subscribers) open += s->window == request.window ? 1 : 0;
    // New streams are appended, so the walk meets the oldest first. With 8 open it closes one,
    // leaving 7, and the new stream makes 8 again.
    for (auto it = subscribers.begin(); open >= kMaxStreamsPerWindow && it != subscribers.end();) {
      if ((*it)->window == request.window) {
        (*it)->close();
        // Drops just the list's share: the response holds its own pointer to the subscriber until
        // end_stream() runs, so the closed stream can still send its last bytes.
        it = subscribers.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    // Listed before its response exists: messages pushed from now on collect in `pending`, and
    // read_stream() sends them once the answer is under way.
    subscribers.push_back(subscriber);
  }
  connections.watch_by(Clock::now() + options.stream_keep_alive);
  MHD_Response* response = detail::stream_response(subscriber);
  // stream_response() has already marked the subscriber ended in this case, so the next
  // drop_ended_streams() can take it off the list.
  if (!response) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, 200, response);
  // Gives up this function's reference. A queued response lives on until the server is done with
  // it; one that could not be queued is freed here, which runs end_stream().
  MHD_destroy_response(response);
  return queued;
}

// Each script is handed out once: it is moved out and its token erased under one lock, so a second
// request for the same token gets 404.
BridgeReply BridgeBackend::Impl::eval_script(const std::string& token) {
  std::string script;
  {
    std::lock_guard lock(mutex);
    auto it = eval_scripts.find(token);
    if (it == eval_scripts.end()) return refusal_answer(404);
    script = std::move(it->second);
    eval_scripts.erase(it);
  }
  return BridgeReply{200, {{"Cache-Control", "no-store"}, {"Content-Type", "text/javascript; charset=utf-8"}}, std::move(script)};
}

// Joins the "main" window's scripts in their stored order, whichever window asks. Without a "main"
// window, the answer is still 200, with an empty script.
BridgeReply BridgeBackend::Impl::init_script() {
  std::string script;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find("main");
    if (it != windows.end()) {
      // As in the native window: the initialization scripts run in the top frame only.
      for (const auto& s : it->second.init_scripts) script += "if (window === window.top) {\n" + s + "\n}\n";
    }
  }
  return BridgeReply{200, {{"Cache-Control", "no-store"}, {"Content-Type", "text/javascript; charset=utf-8"}}, std::move(script)};
}

}  // namespace tolva::shell
