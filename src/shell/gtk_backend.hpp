#pragma once

// The native backend: GTK 3 windows with a WebKitGTK 4.1 webview each. Pages come from the embedded
// assets on the secure, CORS-enabled custom scheme "tolva"; commands travel through a script-message
// handler with reply, carrying the window's per-launch invoke key, which only the top frame of the page
// receives (in a user script, kept in a closure); navigation away from the scheme is refused.

#include <memory>
#include <string>
#include <string_view>

#include "src/shell/app.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace tolva::shell {

// What the desktop shows of the program, fixed before the first window exists.
struct DesktopIdentity {
  std::string program_name;      // the executable's name (window class, desktop file matching)
  std::string application_name;  // the product's name as people read it
  std::string icon_asset;        // an embedded page asset: the default icon of every window; "" for none
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(DesktopIdentity identity = {});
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

// The side of a window icon in pixels.
inline constexpr int kWindowIconSize = 32;

// Decodes `png` (PNG only, whatever the bytes claim) into a window icon: 8-bit RGBA, exactly
// kWindowIconSize pixels each way. Anything else is refused with a reason, so a bad icon leaves the
// windows without one instead of stretched or broken.
Result<std::shared_ptr<GdkPixbuf>> decode_window_icon(std::string_view png);

}  // namespace tolva::shell
