#pragma once

// The browser bridge: the shell's assets and commands over HTTP on 127.0.0.1, for a browser (the browser
// tests, and owners on a machine without a display). When ready it prints
//   TOLVA_BRIDGE http://127.0.0.1:PORT/index.html#key=KEY
// and one "TOLVA_BRIDGE_WINDOW LABEL KEY" line for each extra window. Protocol:
//   POST /ipc/<command>  header X-Tolva-Key, body = argument object (JSON). 200 with X-Tolva-Outcome
//                        resolve|reject and the JSON value; a wrong or missing key is 403 and runs nothing.
//   GET /events?key=KEY  server-sent events emitted to that window ("event: NAME", "data: JSON").
//   POST /window/destroyed|hidden|shown with the key: the window event, answered after it was handled.
//   GET /eval/TOKEN.js   a script handed to a window (announced on its event stream as "__tolva_eval"),
//                        served once; the page cannot run eval'd text under its content security policy.
//   GET /__tolva/init.js the window's initialization scripts, loaded first by every served HTML page.
//   GET anything else    the embedded assets.
// The invoke key is the window's identity: the main window's key is the printed one. It is taken from the
// X-Tolva-Key header only, except for /events, which also takes ?key=. Every request must carry one
// "Host: 127.0.0.1:PORT" (two Host lines: 400); /ipc, /events and /window refuse an Origin other than the
// bridge's own; only calls and window events take a body (any other request announcing one: 400, or 405
// for a method other than GET and HEAD); Content-Length lines that disagree: 400, and the connection is
// closed. These checks, and the cap on bodies (32 MiB), are made on the request head before any body is
// read; a refused request with a large body, or with a body it does not take, has its connection closed
// unread. A window keeps at most 8 event streams (a new one ends the
// oldest). Each asset's answer is made once and shared by every connection that asks for it. A request's
// head may take up to about 12 KiB (the server's own memory per connection).
//
// Connections cost a descriptor, never a thread: a few polling threads serve them all (libmicrohttpd),
// and a request waiting for its answer (a call, a window event, an event stream with nothing to send)
// is set aside until the answer comes. Any local program can connect, so every connection must send a
// request's head within the head deadline of its start or of its last answer (which is also how long an
// idle connection is kept), and at most a bounded number of connections that have not shown a window's
// key are kept open: past it the oldest of them is closed. An answer that has begun is sent whole unless
// the client goes away: a connection closed after its answer (the client asked for the close) stays open
// until the client has acknowledged the rest, or has acknowledged nothing for the stall time, reading and
// dropping what the client sends meanwhile. Once setup is done, a call reaches the command
// hook on a call thread, which waits for the answer and so may run the command's work itself; at most 64
// calls run at once, and the next waits (its connection set aside) for one of them to end. A call for
// which no thread can be started (the process is at its task limit) is answered 503. Window events and
// posted tasks run on the loop.
//
// Quitting: from quit() on no call begins (Call::begin_change answers false) and every call handed on that
// had not begun is answered 503; calls that had begun are waited for, for the quit wait at most. When it
// ends, every call still unanswered that has not changed a store is answered 503, and its write gate
// (Call::may_write) refuses every change from then on; one that has changed a store is waited for once
// more and answers what it did. Whatever is left is answered 503, and every answer goes out before the
// server stops (the server's thread is given the answer hand-over time to send them). Answers still on their way to clients that read slowly are kept open through all of
// that, and for one more quit wait at most after the server has stopped.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/app.hpp"

namespace tolva::shell {

// Without a port asked for, the bridge listens here, so that its address (and what the browser keeps for
// that address: the page's language, its world clocks) stays the same from one start to the next.
inline constexpr int kDefaultBridgePort = 17433;

struct BridgeOptions {
  // The port asked for; 0: any free port; none: kDefaultBridgePort, or any free port when it is taken,
  // which is said on `notices` with both ports.
  std::optional<int> port;
  std::vector<std::string> extra_windows;
  std::FILE* announce = stdout;
  std::FILE* notices = stderr;
  // How long a connection may take to send a request's head after its start or its last answer.
  std::chrono::milliseconds head_deadline{10000};
  // How long an open event stream may stay silent before it says it is alive, so that a closed page is
  // noticed.
  std::chrono::milliseconds stream_keep_alive{10000};
  // Connections kept open that have not shown a key; 0: sized to the descriptors the process may open.
  std::size_t most_unkeyed = 0;
  // How long quitting waits for the answers of calls that began changing a store, again for those that
  // have written, and once the server has stopped, for answers still on their way (see Quitting above).
  std::chrono::milliseconds quit_wait{5000};
  // How long quitting waits, once every answer is decided, for the server's thread to send them before it
  // stops. Apart from the quit wait: on a busy machine that thread may not run within a short quit wait,
  // and an answer decided but not sent reaches its client as a closed connection.
  std::chrono::milliseconds answer_handover{5000};
};

class BridgeBackend final : public Backend {
 public:
  explicit BridgeBackend(BridgeOptions options);
  ~BridgeBackend() override;

  Status run(Hooks hooks, std::function<Status()> ready) override;
  bool post(std::function<void()> task) override;
  Status create_window(const WindowConfig& config) override;
  bool window_exists(std::string_view label) const override;
  bool window_visible(std::string_view label) const override;
  Status eval(std::string_view label, std::string script) override;
  void emit(std::string_view event, const Json& payload) override;
  std::optional<Monitor> primary_monitor() const override;
  void quit() override;

  // The key of a window (created or announced), empty when unknown.
  std::string key_of(std::string_view label) const;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolva::shell
