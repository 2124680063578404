#include "src/app/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/registration.hpp"
#include "src/house/transport_monitor.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/unix_private.hpp"
#include "src/migration/channel_migration.hpp"
#include "src/modules/module_host.hpp"
#include "src/modules/module_transition.hpp"
#include "src/records/records_archive.hpp"

namespace tolva::app {

using channel::LayoutEnvironment;
using channel::TwinLocal;
using channel::build_is_lite;
using channel::bundle_identifier;
using channel::channel_layout;
using channel::channel_word;
using channel::ensure_layout_directories;
using channel::house_key_fingerprint;
using channel::pin_local_house_authority;
using core_setup::CoreSetup;
using house::HouseSupervisor;
using house::HouseTransport;
using house::TransportState;
using house::house_transport_config_path;
using house::spawn_house_transport_monitor;
using modules::Modules;
using modules::make_modules;
using modules::open_modules;
using records::RecordsArchive;
using records::make_records_archive;
using records::records_store_folder;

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

// Why an existing data folder cannot be opened, in words that name what to mend.
std::string data_folder_unusable(const fs::path& path, const base::FsError& error) {
  const std::string where = path.string();
  switch (error.kind) {
    case base::FsFailure::Symlink:
      return "data dir: " + where + " is a symbolic link; it must be a folder of its own";
    case base::FsFailure::NotDirectory:
      return "data dir: " + where + " is not a folder";
    case base::FsFailure::NotFound:
      return "data dir: " + where + " is missing";
    default:
      break;
  }
  if (error.error_number == EACCES || error.error_number == EPERM) {
    return "data dir: no permission to open " + where + " (it belongs to another user, or its mode forbids it)";
  }
  return "data dir: cannot open " + where + ": " + error.message();
}

// Creates `path` with mode 0700 when absent (parents with the usual mode) and accepts an existing
// directory. Custody of the channel's folders (owner, mode, links) belongs to the channel layout. The
// folder itself is made and examined through its parent's descriptor, so a link put in its place is
// refused, not followed.
Status make_private_folder(const fs::path& path) {
  // The parents take the usual mode: what the umask leaves of 0777, with the set-group-id bit a parent
  // hands down kept.
  if (auto parents = base::make_dirs(path.parent_path().string(), 0777 | S_ISGID); !parents) {
    return fail("data dir: cannot create " + path.parent_path().string() + ": " + parents.error().message());
  }
  auto cannot_create = [&](const base::FsError& error) {
    return fail("data dir: cannot create " + path.string() + ": " + error.message());
  };
  auto parent = base::DirChain::open(path.parent_path().string());
  if (!parent) return cannot_create(parent.error());
  const std::string name = path.filename().string();
  auto made = base::make_dir_at(parent->fd(), name, 0700);
  if (!made && made.error().kind != base::FsFailure::Exists) return cannot_create(made.error());
  if (made) {
    if (auto synced = base::sync_fd(parent->fd()); !synced) return cannot_create(synced.error());
  }
  auto folder = base::open_dir_at(parent->fd(), name);
  if (!folder) return fail(data_folder_unusable(path, folder.error()));
  return {};
}

GmailStartup start_gmail(const fs::path& folder, std::string owner_binding) {
  if (auto ensured = gmail::ensure_gmail_dir(folder.string()); !ensured) {
    return GmailStartup{std::unexpected(ensured.error())};
  }
  if (auto installed = gmail::install_carried_registration(folder.string()); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
  }
  return GmailStartup{gmail::make_gmail(folder.string(), std::move(owner_binding))};
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::string_view build_channel() { return channel_word(build_is_lite()); }

std::string bundle_id() { return std::string(bundle_identifier(build_is_lite())); }

std::string_view main_window_title() { return build_is_lite() ? "Tolva · Lite" : "Tolva · Free"; }

std::string_view product_name() { return build_is_lite() ? "Brask.Tolva Lite" : "Brask.Tolva Free"; }

std::string_view executable_name() { return build_is_lite() ? "brask-tolva-lite" : "brask-tolva-free"; }

std::string version_line() { return std::string(product_name()) + " " + std::string(kProductVersion); }

fs::path resolve_resource_folder(const fs::path& executable_folder) {
  const fs::path beside = executable_folder / "resources";
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside;
  // The executable folder comes from /proc/self/exe with every link resolved, so dropping "bin/.."
  // lexically names the same folder the kernel would.
  const fs::path installed = (executable_folder / ".." / "share" / executable_name()).lexically_normal();
  if (fs::is_directory(installed, ec)) return installed;
  return beside;
}

SetupEnvironment SetupEnvironment::from_process() {
  SetupEnvironment env;
  env.home = env_var("HOME");
  env.xdg_data_home = env_var("XDG_DATA_HOME");
  if (auto exe = executable_folder()) env.resource_folder = resolve_resource_folder(*exe);
  env.xdg_state_home = env_var("XDG_STATE_HOME");
  env.xdg_cache_home = env_var("XDG_CACHE_HOME");
  env.xdg_config_home = env_var("XDG_CONFIG_HOME");
  env.records_store = env_var("TOLVA_LOCAL_RECORDS_STORE");
  return env;
}

LayoutEnvironment SetupEnvironment::layout_environment() const {
  return LayoutEnvironment{home, xdg_data_home, xdg_state_home, xdg_cache_home};
}

SetupEnvironment SetupEnvironment::with_resolved_roots() const {
  SetupEnvironment resolved = *this;
  for (std::optional<std::string>* root : {&resolved.home, &resolved.xdg_data_home, &resolved.xdg_state_home,
                                           &resolved.xdg_cache_home, &resolved.xdg_config_home}) {
    if (*root && !(*root)->empty()) *root = base::resolve_root_links(**root);
  }
  return resolved;
}

Result<fs::path> resolve_data_root(const SetupEnvironment& env) {
  // The channel's folder set takes a set, non-empty XDG_DATA_HOME as it stands for its shared and records
  // folders; the data root follows the same rule so that all of them live under one data home.
  if (env.xdg_data_home && !env.xdg_data_home->empty()) {
    if (!fs::path(*env.xdg_data_home).is_absolute()) return fail("data dir: XDG_DATA_HOME is not absolute");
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

std::string routing_binding_digest(const house::Desktop& desktop) {
  return routing::routing_binding(desktop.store().device_id, desktop.store().house_id);
}

std::string channel_init_script(std::string_view channel) {
  return "Object.defineProperty(window,'__tolvaNativeChannel',{value:'" + std::string(channel) +
         "',writable:false,configurable:false});";
}

std::string migration_notice_script(const migration::MigrationNotice& notice) {
  const base::Json value{{"reason", notice.reason}, {"status", notice.status}};
  return "Object.defineProperty(window,'__tolvaMigrationNotice',{value:Object.freeze(" + base::compact_json(value) +
         "),writable:false,configurable:false});";
}

Status setup_app(shell::App& app, const SetupEnvironment& given) {
  auto& states = app.states();
  // The configured roots, resolved once: a link above them (a /home that links elsewhere) is the
  // system's, every folder below them is ours and held without links.
  const SetupEnvironment env = given.with_resolved_roots();

  // The data root, created private before anything opens it.
  auto data_root = resolve_data_root(env);
  if (!data_root) return propagate(data_root);
  if (auto made = make_private_folder(*data_root); !made) return made;

  // The channel's folder set and its private folders.
  auto layout = channel_layout(*data_root, env.layout_environment(), build_is_lite());
  if (!layout) return propagate(layout);
  if (auto ensured = ensure_layout_directories(*layout); !ensured) return ensured;
  const fs::path& app_data = layout->app_data;

  // The House client and its device identity.
  auto desktop = house::Desktop::open(app_data);
  if (!desktop) return fail(desktop.error().display());

  // The resource folder.
  if (!env.resource_folder) return fail("cannot resolve the resource folder");
  const fs::path& resources = *env.resource_folder;
  // The channel migration: a lite program moves the free channel's data before anything below opens
  // the folders; the free program has nothing to move.
  migration::MigrationInputs migration_inputs;
  migration_inputs.lite = build_is_lite();
  migration_inputs.lite_root = app_data;
  migration_inputs.layout = *layout;
  migration_inputs.device_id = desktop->store().device_id;
  migration_inputs.resource_folder = resources;
  migration_inputs.leftovers = {.core_state = core_setup::is_state_temp_name,
                                 .house_private = house::is_private_temp_name};
  auto migrated = migration::run_channel_migration(migration_inputs);
  if (!migrated) return propagate(migrated);

  // Core setup.
  const CoreSetup core_setup{app_data / "core", /*strict_selection=*/true};
  states.manage(std::make_shared<CoreSetup>(core_setup), "CoreSetup");

  // The records archive.
  RecordsArchive archive = make_records_archive(resources, layout->records_store);
  archive.store = records_store_folder(layout->records_store, env.records_store);
  states.manage(std::make_shared<RecordsArchive>(std::move(archive)), "RecordsArchive");

  // The module host; a registry that does not open is kept as its error for the module commands. No
  // module service starts here: one that ran when the program last ended waits for the owner.
  states.manage(std::make_shared<Modules>(make_modules(open_modules(resources / "modules", app_data / "constellation"))),
                "Modules");

  // The House the device record already names must be the one both channels accept.
  const house::Store& store = desktop->store();
  if (store.house_url && store.house_id && store.house_pubkey_b64) {
    auto pinned = pin_local_house_authority(layout->shared, *store.house_url, *store.house_id,
                                            house_key_fingerprint(*store.house_pubkey_b64));
    if (!pinned) return pinned;
  }

  // The routing stores, bound to this device and House. An unreadable store puts consent on hold
  // inside the state; it never ends start-up.
  auto routing_state = routing::Routing::load(layout->route_receipts, routing_binding_digest(*desktop), true);
  const SharedCounter routing_counter = routing_state.command_counter;
  states.manage(std::make_shared<RoutingHandle>(RoutingHandle{
                    std::make_shared<base::Guarded<routing::Routing>>(std::move(routing_state)), routing_counter}),
                "Routing");
  // The family command counter and the main window's epoch.
  states.manage(std::make_shared<Family>(), "Family");
  states.manage(std::make_shared<MailWindowEpoch>(), "MailWindowEpoch");
  // Gmail (never fails start-up): a folder that cannot be made private is kept as the state's error;
  // a registration that cannot be installed is reported and start-up goes on without it.
  states.manage(std::make_shared<GmailStartup>(
                    start_gmail(app_data / "gmail", outgoing_owner_binding(build_channel(), store.device_id))),
                "Gmail");
  // The mail session record.
  auto mail = std::make_shared<MailSession>(new_mail_session(layout->state_root, store.device_id));

  // The House client under its mutex.
  auto house_state = std::make_shared<House>(House{std::make_shared<base::Guarded<house::Desktop>>(std::move(*desktop))});
  states.manage(house_state, "House");

  // The House transport and its monitor.
  auto config_dir = house_transport_config_path(build_channel(), env.xdg_config_home, env.home);
  if (!config_dir) return propagate(config_dir);
  HouseTransport transport{std::make_shared<base::Guarded<TransportState>>(*config_dir)};
  auto supervisor = spawn_house_transport_monitor(transport, house_state->client, core_setup);
  if (!supervisor) return propagate(supervisor);
  states.manage(std::make_shared<HouseTransport>(transport), "HouseTransport");
  states.manage(std::make_shared<HouseSupervisor>(std::move(*supervisor)), "HouseSupervisor");

  // The mail session record and the local twin folders join the managed state.
  states.manage(mail, "MailSession");
  states.manage(std::make_shared<TwinLocal>(*layout), "TwinLocal");

  // The main window.
  shell::WindowConfig window;
  window.label = std::string(kMainWindow);
  window.url = "index.html";
  window.title = std::string(main_window_title());
  window.init_scripts.push_back(channel_init_script(build_channel()));
  // A parked move, or one that stopped with a reason, is never silent: the page shows it.
  if (migrated->notice) window.init_scripts.push_back(migration_notice_script(*migrated->notice));
  window.data_dir = app_data;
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

void stop_children(shell::App& app) {
  if (auto module_host = app.states().get<Modules>()) modules::stop_module_services(*module_host);
}

void install_hooks(shell::App& app, SetupEnvironment env) {
  app.on_window_event(on_main_window_event);
  app.on_setup([env = std::move(env)](shell::App& a) { return setup_app(a, env); });
  app.on_command(dispatch_command);
}

}  // namespace tolva::app
