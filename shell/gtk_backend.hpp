#pragma once

// The native backend: GTK 3 windows with a WebKitGTK 4.1 webview each. Pages come from the embedded
// assets on the secure, CORS-enabled custom scheme "tolva"; commands travel through a script-message
// handler with reply, carrying the window's per-launch invoke key, which only the top frame of the page
// receives (in a user script, kept in a closure); navigation away from the scheme is refused.

#include <memory>

#include "shell/app.hpp"

namespace tolva::shell {

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Status run(Hooks hooks, std::function<Status()> ready) override;
  bool post(std::function<void()> task) override;
  Status create_window(const WindowConfig& config) override;
  bool window_exists(std::string_view label) const override;
  bool window_visible(std::string_view label) const override;
  Status eval(std::string_view label, std::string script) override;
  void emit(std::string_view event, const Json& payload) override;
  std::optional<Monitor> primary_monitor() const override;
  void quit() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The user script that gives the top frame its transport to the native side, bound to `key`.
std::string native_transport_script(std::string_view key);

}  // namespace tolva::shell
