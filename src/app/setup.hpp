#pragma once

// Start-up of the application: the setup step run once when the shell's loop is ready, the main window,
// and the window-event handler. The command dispatcher is in src/app/dispatcher.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/house_client/house_client.hpp"
#include "src/migration/channel_migration.hpp"
#include "src/shell/app.hpp"

namespace tolva::app {

inline constexpr std::string_view kMainWindow = "main";

// The product as the desktop and `--version` name it, per release channel: the free program
// "brask-tolva-free" ("Brask.Tolva Free", window "Tolva · Free") and the lite program "brask-tolva-lite"
// ("Brask.Tolva Lite", window "Tolva · Lite"). The version is the build's project version
// (CMakeLists.txt), the one place it is written.
std::string_view main_window_title();
std::string_view product_name();
std::string_view executable_name();
inline constexpr std::string_view kProductVersion = TOLVA_VERSION;
// The embedded page asset the native windows take as their default icon: 32 x 32 RGBA.
inline constexpr std::string_view kWindowIconAsset = "brask-brand/icon-32.png";

// "<product name> <version>", the line `--version` prints.
std::string version_line();

// The resource folder for an executable in `executable_folder`: `resources/` beside it when that is a
// folder (the build tree), else `../share/<executable name>` when that is a folder (an installed copy),
// else `resources/` beside it again, whose absence the module registry and records archive report.
std::filesystem::path resolve_resource_folder(const std::filesystem::path& executable_folder);

// The build's channel word ("free" or "lite") and bundle identifier ("home.brask.tolva." + channel).
std::string_view build_channel();
std::string bundle_id();

// Where setup finds its folders: the process environment, or a given one in tests. A missing optional is
// an unset variable.
struct SetupEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  // The folder that holds modules/ and local-records/ (see resolve_resource_folder).
  std::optional<std::filesystem::path> resource_folder;
  std::optional<std::string> xdg_state_home = std::nullopt;
  std::optional<std::string> xdg_cache_home = std::nullopt;
  // Where the House transport's configuration folder is found.
  std::optional<std::string> xdg_config_home = std::nullopt;
  // TOLVA_LOCAL_RECORDS_STORE: an absolute value names the records store folder.
  std::optional<std::string> records_store = std::nullopt;

  static SetupEnvironment from_process();
  // The same variables as the channel's folder set reads them.
  channel::LayoutEnvironment layout_environment() const;
  // HOME and the XDG homes, each set and absolute one with the links of its existing part resolved
  // (base::resolve_root_links); the rest as given. Setup works on this, so every folder below a root is
  // still held without links.
  SetupEnvironment with_resolved_roots() const;
};

// $XDG_DATA_HOME/<bundle id> when XDG_DATA_HOME is set and not empty, else $HOME/.local/share/<bundle id>.
// Fails with "data dir: XDG_DATA_HOME is not absolute", "data dir: HOME is not set" or
// "data dir: HOME is not absolute".
Result<std::filesystem::path> resolve_data_root(const SetupEnvironment& env);

// The monitor's logical size: physical size divided by a finite, positive scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
};
std::optional<LogicalSize> monitor_logical_size(const std::optional<shell::Monitor>& monitor);

// The main window's inner and minimum sizes from the primary monitor's logical size (1280 x 820 when
// missing, not finite or not positive), less 64 each way (at least 1), capped at 1280 x 820 and
// 960 x 640.
struct WindowSizes {
  double width, height, min_width, min_height;
};
WindowSizes main_window_sizes(const std::optional<LogicalSize>& logical);

// `routing_binding_digest`: json_digest of [device id, House id or null] of the House client's record.
std::string routing_binding_digest(const house::Desktop& desktop);

// The initialization script that fixes the read-only, non-configurable `__tolvaNativeChannel`.
std::string channel_init_script(std::string_view channel);

// The initialization script that fixes the read-only `__tolvaMigrationNotice` {reason, status}: a lite
// start whose move of the free channel's data was parked or stopped with a reason.
std::string migration_notice_script(const migration::MigrationNotice& notice);

// The setup step: the roots resolved once (SetupEnvironment::with_resolved_roots), then folders, states in
// their order, the main window. Registered by `main` as the shell's setup callback.
Status setup_app(shell::App& app, const SetupEnvironment& env);

// The window-event handler: a Destroyed event of "main" raises `MailWindowEpoch` and advances the mail
// session; everything else is ignored.
void on_main_window_event(shell::App& app, const shell::WindowEvent& event);

// Wires the three hooks into `app` in the order `main` registers them: window events, setup, commands.
void install_hooks(shell::App& app, SetupEnvironment env);

// After the loop has ended, before the process exits without destroying its states: stops the children the
// program supervises (the module services) and waits for them to be gone.
void stop_children(shell::App& app);

}  // namespace tolva::app
