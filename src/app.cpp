#include "src/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "src/app_commands.hpp"
#include "src/app_states.hpp"

namespace tolva::app {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultWidth = 1280;
constexpr double kDefaultHeight = 820;
constexpr double kMinCapWidth = 960;
constexpr double kMinCapHeight = 640;
constexpr double kMargin = 64;

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Creates `path` with mode 0700 when absent (parents with the usual mode) and accepts an existing
// directory. Custody of the channel's folders (owner, mode, links) belongs to the channel layout.
Status make_private_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("data dir: cannot create " + path.parent_path().string() + ": " + ec.message());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("data dir: cannot create " + path.string() + ": " + std::strerror(errno));
  }
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("data dir: " + path.string() + " is not a directory");
  }
  return {};
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

void advance_mail_session(MailSessionRecord& record) {
  record.generation += 1;
  record.shared_generation->store(record.generation, std::memory_order_release);
  record.scope.clear();
  record.read_table.clear();
  record.owner_table.clear();
}

std::string_view build_channel() { return TOLVA_CHANNEL; }

std::string bundle_id() { return "home.brask.tolva." + std::string(build_channel()); }

SetupEnvironment SetupEnvironment::from_process() {
  SetupEnvironment env;
  env.home = env_var("HOME");
  env.xdg_data_home = env_var("XDG_DATA_HOME");
  if (auto exe = executable_folder()) env.resource_folder = *exe / "resources";
  return env;
}

Result<fs::path> resolve_data_root(const SetupEnvironment& env) {
  // The XDG rule: a relative XDG_DATA_HOME is ignored.
  if (env.xdg_data_home && !env.xdg_data_home->empty() && fs::path(*env.xdg_data_home).is_absolute()) {
    return fs::path(*env.xdg_data_home) / bundle_id();
  }
  if (!env.home || env.home->empty()) return fail("data dir: HOME is not set");
  if (!fs::path(*env.home).is_absolute()) return fail("data dir: HOME is not absolute");
  return fs::path(*env.home) / ".local" / "share" / bundle_id();
}

std::optional<LogicalSize> monitor_logical_size(const std::optional<shell::Monitor>& monitor) {
  if (!monitor) return std::nullopt;
  if (!std::isfinite(monitor->scale) || monitor->scale <= 0) return std::nullopt;
  return LogicalSize{monitor->width / monitor->scale, monitor->height / monitor->scale};
}

WindowSizes main_window_sizes(const std::optional<LogicalSize>& logical) {
  double width = kDefaultWidth;
  double height = kDefaultHeight;
  if (logical && std::isfinite(logical->width) && std::isfinite(logical->height) && logical->width > 0 &&
      logical->height > 0) {
    width = logical->width;
    height = logical->height;
  }
  width = std::max(width - kMargin, 1.0);
  height = std::max(height - kMargin, 1.0);
  return WindowSizes{std::min(width, kDefaultWidth), std::min(height, kDefaultHeight), std::min(width, kMinCapWidth),
                     std::min(height, kMinCapHeight)};
}

std::string channel_init_script(std::string_view channel) {
  return "Object.defineProperty(window,'__tolvaNativeChannel',{value:'" + std::string(channel) +
         "',writable:false,configurable:false});";
}

Status setup_app(shell::App& app, const SetupEnvironment& env) {
  auto& states = app.states();

  // 1. The data root.
  auto data_root = resolve_data_root(env);
  if (!data_root) return std::unexpected(data_root.error());
  if (auto made = make_private_folder(*data_root); !made) return made;

  // 2-3. HOOK (channel layout): `channel_layout(*data_root)` and `ensure_layout_directories` of
  // src/twin_local go here; their error texts end start-up. The folder set becomes `TwinLocal` (step 19).
  // 4. HOOK (House client): `Desktop::open(*data_root)`; a HouseError ends start-up with its text.
  // 5. The resource folder.
  if (!env.resource_folder) return fail("cannot resolve the resource folder");
  // 6. HOOK (channel migration): `run_channel_migration` (returns at once in the free build).

  // 7-9. Core setup, records archive, module host.
  states.manage(std::make_shared<PendingCoreSetup>(), "CoreSetup");
  states.manage(std::make_shared<PendingRecordsArchive>(), "RecordsArchive");
  states.manage(std::make_shared<PendingModules>(), "Modules");
  // 10. HOOK (House authority pin) when the device record holds a House address, id and key.
  // 11-13. Routing, family counter, main window epoch.
  states.manage(std::make_shared<PendingRouting>(), "Routing");
  states.manage(std::make_shared<Family>(), "Family");
  states.manage(std::make_shared<MailWindowEpoch>(), "MailWindowEpoch");
  // 14. Gmail (never fails start-up).
  states.manage(std::make_shared<PendingGmail>(), "Gmail");
  // 15. The mail session record.
  auto mail = std::make_shared<MailSession>();
  mail->state_folder = *data_root;
  // 16-17. House client, transport and its monitor.
  states.manage(std::make_shared<PendingHouse>(), "House");
  states.manage(std::make_shared<PendingMacHouseTransport>(), "MacHouseTransport");
  states.manage(std::make_shared<PendingMacHouseSupervisor>(), "MacHouseSupervisor");
  // 18-19.
  states.manage(mail, "MailSession");
  states.manage(std::make_shared<PendingTwinLocal>(), "TwinLocal");

  // 20. The main window.
  shell::WindowConfig window;
  window.label = std::string(kMainWindow);
  window.url = "index.html";
  window.title = std::string(kMainWindowTitle);
  window.init_scripts.push_back(channel_init_script(build_channel()));
  window.data_dir = *data_root;
  const auto sizes = main_window_sizes(monitor_logical_size(app.backend().primary_monitor()));
  window.width = sizes.width;
  window.height = sizes.height;
  window.min_width = sizes.min_width;
  window.min_height = sizes.min_height;
  return app.backend().create_window(window);
}

void on_main_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (event.window != kMainWindow || event.kind != shell::WindowEventKind::Destroyed) return;
  if (auto epoch = app.states().get<MailWindowEpoch>()) epoch->epoch->fetch_add(1, std::memory_order_acq_rel);
  auto mail = app.states().get<MailSession>();
  if (!mail) return;
  auto locked = mail->record->lock();
  if (!locked) return;  // poisoned: the lock is released again, nothing more
  advance_mail_session(**locked);
}

void install_hooks(shell::App& app, SetupEnvironment env) {
  app.on_window_event(on_main_window_event);
  app.on_setup([env = std::move(env)](shell::App& a) { return setup_app(a, env); });
  app.on_command(dispatch_command);
}

}  // namespace tolva::app
