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
// X-Tolva-Key header only, except for /events, which also takes ?key=. Every request must carry
// "Host: 127.0.0.1:PORT"; /ipc, /events and /window refuse an Origin other than the bridge's own. These
// checks, and the cap on bodies (32 MiB), are made on the request head before any body is read; a
// refused request with a large body has its connection closed unread. Each connection has its own
// thread; a window keeps at most 8 event streams (a new one ends the oldest). Once setup is done, a call
// reaches the command hook on its connection's thread, which waits for the answer and so may run the
// command's work itself; window events and posted tasks run on the loop.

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
  // The port asked for; 0: any free port; none: kDefaultBridgePort, or any free port when it is taken.
  std::optional<int> port;
  std::vector<std::string> extra_windows;
  std::FILE* announce = stdout;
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
