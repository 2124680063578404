/*
 * Checks what start-up builds from an environment of folders, and what happens when part of it is
 * unusable. Small tables cover window sizes, the data root and the channel script; the fixture
 * then runs setup_app over a temporary home and reads back the states, the folders on disk and the
 * main window. Faults split two ways: bad paths and unusable data or state folders end setup with
 * an error text, while Gmail, routing and module faults are kept in their state and start-up goes
 * on. The last tests deliver window events to a finished app and follow the epoch and the mail
 * generation.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <fstream>
#include <functional>
#include <future>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/setup.hpp"
#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/house/transport_monitor.hpp"
#include "src/house_client/house_client.hpp"
#include "src/modules/module_host.hpp"
#include "src/records/records_archive.hpp"
#include "src/shell/bridge_backend.hpp"
#include "src/transmit/drafts_owner.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::app {

using channel::TwinLocal;
using channel::pin_local_house_authority;
using core_setup::CoreSetup;
using core_setup::check_core_folder;
using core_setup::setup_complete;
using house::HouseSupervisor;
using house::HouseTransport;
using modules::Modules;
using records::RecordsArchive;

namespace {

// The wanted sizes start from the logical monitor, pixels divided by scale. 64 comes off each
// dimension, the result is capped at 1280 x 820 and raised to at least 1, and the 960 x 640
// minimum shrinks with a smaller window. 1440 x 900 leaves 1376 x 836, so the cap applies; 1000 x
// 700 leaves 936 x 636, which becomes the minimum too; 64 x 65 leaves 0 and 1, and both come out
// as 1.
TEST(MainWindowSize, FromThePrimaryMonitor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<shell::Monitor> monitor;
    WindowSizes want;
  };
  // A missing monitor or one bad number gives a single fixed answer, the same as a 1280 x 820
  // monitor less 64 in each dimension. A height of 0 therefore also discards a good width of 1440.
  const Case kCases[] = {
      {"no monitor", std::nullopt, {1216, 756, 960, 640}},
      {"scale factor 0", shell::Monitor{2880, 1800, 0}, {1216, 756, 960, 640}},
      {"scale factor not finite", shell::Monitor{2880, 1800, nan}, {1216, 756, 960, 640}},
      {"negative scale", shell::Monitor{2880, 1800, -2}, {1216, 756, 960, 640}},
      {"width not finite", shell::Monitor{inf, 900, 1}, {1216, 756, 960, 640}},
      {"height zero", shell::Monitor{1440, 0, 1}, {1216, 756, 960, 640}},
      {"1440 x 900", shell::Monitor{1440, 900, 1}, {1280, 820, 960, 640}},
      {"1440 x 900 at scale 2", shell::Monitor{2880, 1800, 2}, {1280, 820, 960, 640}},
      {"1000 x 700", shell::Monitor{1000, 700, 1}, {936, 636, 936, 636}},
      {"tiny", shell::Monitor{50, 20, 1}, {1, 1, 1, 1}},
      {"exactly the margin", shell::Monitor{64, 65, 1}, {1, 1, 1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = main_window_sizes(monitor_logical_size(c.monitor));
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.min_width, c.want.min_width);
    EXPECT_EQ(got.min_height, c.want.min_height);
  }
}

// An absolute XDG_DATA_HOME wins, an unset or empty one falls back to .local/share below HOME, and
// a relative one is an error even when HOME is good.
TEST(DataRoot, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string want;  // path or error text
  };
  const Case kCases[] = {
      {"XDG_DATA_HOME", "/home/o", "/xdg", "/xdg/home.brask.tolva.free"},
      {"HOME fallback", "/home/o", std::nullopt, "/home/o/.local/share/home.brask.tolva.free"},
      {"empty XDG_DATA_HOME", "/home/o", "", "/home/o/.local/share/home.brask.tolva.free"},
      // The folder set refuses a relative data home, so the data root does not quietly move elsewhere.
      {"relative XDG_DATA_HOME", "/home/o", "xdg", "data dir: XDG_DATA_HOME is not absolute"},
      {"no HOME", std::nullopt, std::nullopt, "data dir: HOME is not set"},
      {"relative HOME", "home", std::nullopt, "data dir: HOME is not absolute"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetupEnvironment env{c.home, c.xdg, std::nullopt};
    auto root = resolve_data_root(env);
    EXPECT_EQ(root ? root->string() : root.error(), c.want);
  }
}

// With both flags false, page script can neither assign another channel to the property nor define
// it again.
TEST(ChannelScript, DefinesAReadOnlyProperty) {
  EXPECT_EQ(channel_init_script("free"),
            "Object.defineProperty(window,'__tolvaNativeChannel',{value:'free',writable:false,configurable:false});");
}

// The setup step over a real (not running) browser bridge backend in a temporary home.
class SetupFixture : public ::testing::Test {
 protected:
  // home_ is declared before app_, so it already exists when env() runs here. Apps that tests
  // build for themselves call setup_app without install_hooks; the window event tests use app_,
  // which has had both.
  SetupFixture()
      : app_(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr})) {
    install_hooks(app_, env());
  }

  // Only the home, the data home and the resource folder are set, so the state and config folders
  // take their defaults below the temporary home. The resource folder is named but not created,
  // and setup has to succeed without it.
  SetupEnvironment env() const {
    return SetupEnvironment{home_.path().string(), (home_ / "data").string(), home_ / "resources"};
  }

  testing::TempDir home_;
  shell::App app_;
};

// Values that pass from one subsystem to another are followed through: the device id is read from
// the House record and then looked for in the drafts owner of the mail session and in the Gmail
// binding.
TEST_F(SetupFixture, RegistersTheTwelveStatesInOrderAndBuildsTheMainWindow) {
  auto status = setup_app(app_, env());
  ASSERT_TRUE(status.has_value()) << status.error();
  const std::vector<std::string> want = {"CoreSetup", "RecordsArchive", "Modules",          "Routing",
                                         "Family",    "MailWindowEpoch", "Gmail",           "House",
                                         "HouseTransport", "HouseSupervisor", "MailSession", "TwinLocal"};
  EXPECT_EQ(app_.states().order(), want);
  EXPECT_TRUE(app_.backend().window_exists("main"));

  struct ::stat st {};
  const auto root = home_ / "data" / "home.brask.tolva.free";
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // This mask leaves out the set-id and sticky bits; StartsInASetgidHome compares with 07777 and
  // covers those.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every state is the subsystem's own, built over the channel's folders.
  auto& states = app_.states();
  auto layout = states.get<TwinLocal>();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->app_data, root);
  EXPECT_EQ(layout->state_root, home_ / ".local/state/brask-tolva/free");
  EXPECT_EQ(layout->shared, home_ / "data/brask-tolva/shared");
  for (const auto& folder : {layout->state_root, layout->cache_root, layout->logs, layout->route_receipts,
                             layout->experiments, layout->shared}) {
    SCOPED_TRACE(folder.string());
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  auto core = states.get<CoreSetup>();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->folder, root / "core");
  EXPECT_TRUE(core->strict_selection);

  auto archive = states.get<RecordsArchive>();
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->script, home_ / "resources/local-records/records_store.py");
  EXPECT_EQ(archive->store, root / "local-records-v1");

  auto modules = states.get<Modules>();
  ASSERT_TRUE(modules && modules->host);

  auto house_state = states.get<House>();
  ASSERT_TRUE(house_state && house_state->client);
  // The id is copied out because the House lock ends with the block, and the mail and Gmail checks
  // below still need it.
  std::string device_id;
  {
    auto desktop = house_state->client->lock();
    ASSERT_TRUE(desktop.has_value());
    device_id = (*desktop)->store().device_id;
    EXPECT_EQ((*desktop)->folder_path(), root);
  }
  EXPECT_TRUE(device_id.starts_with("dev-")) << device_id;
  EXPECT_TRUE(std::filesystem::exists(root / "device.json"));

  // The mail session starts at generation 0 with the drafts owner of this state folder and device.
  auto mail = states.get<MailSession>();
  ASSERT_TRUE(mail && mail->record);
  {
    auto record = mail->record->lock();
    ASSERT_TRUE(record.has_value());
    const auto drafts = transmit::drafts_store_config(layout->state_root.string(), device_id);
    EXPECT_EQ((*record)->owner_record, (Json{{"owner", drafts.owner}, {"root", drafts.root}}));
    EXPECT_EQ((*record)->generation, 0u);
    EXPECT_EQ((*record)->shared_generation->load(), 0u);
  }

  // Gmail runs over the private "gmail" folder, bound to this channel and device.
  auto gmail_state = states.get<GmailStartup>();
  ASSERT_TRUE(gmail_state);
  ASSERT_TRUE(gmail_state->running.has_value()) << gmail_state->running.error();
  EXPECT_EQ((*gmail_state->running)->folder, (root / "gmail").string());
  // The binding joins a fixed prefix, the channel and the device id with bars, so a device dev-1
  // would give a text ending in |free|dev-1. Another device therefore gets another binding.
  EXPECT_EQ((*gmail_state->running)->owner_binding,
            "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|" + device_id);
  ASSERT_EQ(::stat((root / "gmail").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto transport = states.get<HouseTransport>();
  ASSERT_TRUE(transport && transport->state);
  {
    auto locked = transport->state->lock();
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ((*locked)->config_dir, home_ / ".config/brask-tolva/native-house/free");
    EXPECT_FALSE((*locked)->tunnel.has_value());
  }
  auto supervisor = states.get<HouseSupervisor>();
  ASSERT_TRUE(supervisor);
  EXPECT_FALSE(supervisor->monitor_started()) << "no transport configuration, no monitor";
}

// A home whose folders carry the set-group-id bit (Linux hands it to every new subfolder): start-up still
// succeeds, every folder it makes is exactly 0700, and the core gate answers instead of a custody fault.
TEST_F(SetupFixture, StartsInASetgidHome) {
  // The bit is set before setup so that the folders created below inherit it; a plain mkdir with
  // mode 0700 would then end up as 02700.
  ASSERT_EQ(::chmod(home_.path().c_str(), 02755), 0);
  auto status = setup_app(app_, env());
  ASSERT_TRUE(status.has_value()) << status.error();
  auto& states = app_.states();
  auto layout = states.get<TwinLocal>();
  ASSERT_TRUE(layout);
  auto core = states.get<CoreSetup>();
  ASSERT_TRUE(core);
  ASSERT_EQ(check_core_folder(core->folder, true), true);
  for (const auto& folder : {layout->app_data, core->folder, layout->state_root, layout->cache_root, layout->logs,
                             layout->route_receipts, layout->experiments, layout->shared}) {
    SCOPED_TRACE(folder.string());
    struct ::stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The wide mask takes in the set-group-id bit, so 02700 fails here, although a mask of 0777
    // would show it as 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  auto complete = setup_complete(*core);
  ASSERT_TRUE(complete.has_value()) << complete.error();
  // A fresh profile has not been through core setup, so the right answer is the value false and
  // not an error.
  EXPECT_FALSE(*complete);
  auto house_state = states.get<House>();
  ASSERT_TRUE(house_state && house_state->client);
  auto desktop = house_state->client->lock();
  ASSERT_TRUE(desktop.has_value());
  EXPECT_TRUE((*desktop)->verified_local_device_id().has_value());
}

// The routing stores are loaded at setup, bound to this device and no House yet. A fresh profile has no
// store file and nothing is written; a store that cannot be read holds consent and start-up goes on.
TEST_F(SetupFixture, LoadsTheRoutingStoresWithoutEverEndingStartUp) {
  const auto receipts = home_ / ".local/state/brask-tolva/free/route-receipts";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool hold;
  };
  // Both cases share one home, so their order counts: the fresh profile must run before the second
  // case leaves its broken file in the receipts folder.
  const Case kCases[] = {
      {"fresh profile", [] {}, false},
      {"unreadable owner store",
       [&] {
         std::filesystem::create_directories(receipts);
         ::chmod(receipts.c_str(), 0700);
         testing::write_file(receipts / "routing_owner_v1.json", "{not json");
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    shell::App app(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
    auto status = setup_app(app, env());
    ASSERT_TRUE(status.has_value()) << status.error();
    auto layout = app.states().get<TwinLocal>();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->route_receipts, receipts);
    auto routing_state = app.states().get<RoutingHandle>();
    ASSERT_TRUE(routing_state && routing_state->state && routing_state->counter);
    std::string device_id;
    {
      auto desktop = app.states().get<House>()->client->lock();
      ASSERT_TRUE(desktop.has_value());
      device_id = (*desktop)->store().device_id;
      // The binding is a digest over compact JSON with the device id first and the House second,
      // null while there is none. For a device dev-1 the digested text is ["dev-1",null].
      EXPECT_EQ(routing_binding_digest(**desktop),
                base::digest(R"([")" + device_id + R"(",null])"));
    }
    auto locked = routing_state->state->lock();
    ASSERT_TRUE(locked.has_value());
    const routing::Routing& r = **locked;
    EXPECT_EQ(r.store_dir, receipts);
    EXPECT_EQ(r.binding, base::digest(R"([")" + device_id + R"(",null])"));
    // The broken owner store alone sets hold and clears owner_store_ok. The thread and turn stores
    // have no file in either case, and a missing file counts as readable.
    EXPECT_EQ(r.hold, c.hold);
    EXPECT_EQ(r.owner_store_ok, !c.hold);
    EXPECT_TRUE(r.thread_store_ok && r.turn_store_ok);
    EXPECT_TRUE(r.outside_routes_enabled);
    EXPECT_EQ(r.command_counter, routing_state->counter) << "one counter shared with the command layer";
    EXPECT_EQ(testing::names_in(receipts).size(), c.hold ? 1u : 0u) << "loading writes nothing";
  }
}

// A Gmail folder that is not private is never repaired: Gmail keeps the refusal as its state for the mail
// commands to answer, and start-up goes on.
TEST_F(SetupFixture, AGmailFolderOthersMayReadStopsGmailButNotStartUp) {
  const auto root = home_ / "data" / "home.brask.tolva.free";
  std::filesystem::create_directories(root / "gmail");
  // The data root is made private by hand because the House client ends setup over a root that
  // others may read. Only the gmail folder below it may be at fault here.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root / "gmail").c_str(), 0755), 0);
  auto status = setup_app(app_, env());
  ASSERT_TRUE(status.has_value()) << status.error();
  auto gmail_state = app_.states().get<GmailStartup>();
  ASSERT_TRUE(gmail_state);
  ASSERT_FALSE(gmail_state->running.has_value());
  EXPECT_EQ(gmail_state->running.error(), "Your Gmail setup folder is unavailable or needs private storage review.");
  // The unchanged mode and the empty folder show that setup neither tightened the folder nor wrote
  // into it.
  EXPECT_EQ(testing::mode_of(root / "gmail"), 0755u);
  EXPECT_TRUE(testing::names_in(root / "gmail").empty());
  EXPECT_TRUE(app_.backend().window_exists("main"));
}

// The second app starts over the same home, so it finds the device record on disk and must take
// the id from it. A newly made id would change both the Gmail binding and the drafts owner, since
// each is built from it.
TEST_F(SetupFixture, ASecondStartKeepsTheDeviceIdentity) {
  ASSERT_TRUE(setup_app(app_, env()).has_value());
  auto binding = [](shell::App& app) { return app.states().get<GmailStartup>()->running.value()->owner_binding; };
  auto owner = [](shell::App& app) { return app.states().get<MailSession>()->record->lock().value()->owner_record; };
  const auto first_binding = binding(app_);
  const auto first_owner = owner(app_);
  shell::App again(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
  ASSERT_TRUE(setup_app(again, env()).has_value());
  EXPECT_EQ(binding(again), first_binding);
  EXPECT_EQ(owner(again), first_owner);
}

// An absolute path from the environment replaces the default store below the data root; a relative
// or empty one is ignored without an error. A relative XDG_DATA_HOME, by contrast, ends setup.
TEST_F(SetupFixture, TheRecordsStoreFolderMayBeNamedByTheEnvironment) {
  const auto root = home_ / "data" / "home.brask.tolva.free";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::filesystem::path want;
  };
  const Case kCases[] = {
      {"unset", std::nullopt, root / "local-records-v1"},
      {"absolute", "/srv/records", "/srv/records"},
      {"relative is ignored", "records", root / "local-records-v1"},
      {"empty is ignored", "", root / "local-records-v1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    shell::App app(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
    SetupEnvironment e = env();
    e.records_store = c.value;
    ASSERT_TRUE(setup_app(app, e).has_value());
    EXPECT_EQ(app.states().get<RecordsArchive>()->store, c.want);
  }
}

// Each case spoils one input and names the refusal it meets. With neither HOME nor XDG_DATA_HOME
// the data root itself fails; with an absolute XDG_DATA_HOME the root resolves, and the missing
// HOME is refused by the folder set as TWIN_HOME_REQUIRED.
TEST_F(SetupFixture, FailuresEndSetup) {
  struct Case {
    const char* name;
    SetupEnvironment env;
    std::string want;
  };
  const std::string home = home_.path().string();
  const std::string data = (home_ / "data").string();
  const auto resources = home_ / "resources";
  const Case kCases[] = {
      {"no HOME", SetupEnvironment{std::nullopt, std::nullopt, resources}, "data dir: HOME is not set"},
      {"no HOME beside XDG_DATA_HOME", SetupEnvironment{std::nullopt, data, resources}, "TWIN_HOME_REQUIRED"},
      {"relative XDG_DATA_HOME", SetupEnvironment{home, "data", resources}, "data dir: XDG_DATA_HOME is not absolute"},
      {"relative XDG_STATE_HOME",
       SetupEnvironment{.home = home, .xdg_data_home = data, .resource_folder = resources, .xdg_state_home = "state"},
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"XDG_CACHE_HOME with ..",
       SetupEnvironment{
           .home = home, .xdg_data_home = data, .resource_folder = resources, .xdg_cache_home = home + "/a/../b"},
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"relative XDG_CONFIG_HOME",
       SetupEnvironment{.home = home, .xdg_data_home = data, .resource_folder = resources, .xdg_config_home = "conf"},
       "MAC_HOUSE_CONFIG_PATH_REFUSED"},
      {"no resource folder", SetupEnvironment{home, std::nullopt, std::nullopt}, "cannot resolve the resource folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto status = setup_app(app_, c.env);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.want);
    // One app goes through all the cases, so a window left behind by an earlier failed start would
    // show here.
    EXPECT_FALSE(app_.backend().window_exists("main"));
  }
}

// Setup of this fixture's home in a child process, as root or as the unprivileged user 65534; answers
// the setup error, or "" when setup succeeded.
std::string setup_error_in_child(const SetupEnvironment& env, bool as_other_user) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // A child process is needed because giving up the real, effective and saved user ids together
  // cannot be undone, and the test must keep its own rights for the cases that follow.
  const pid_t pid = ::tolva::testing::fork_single_threaded();
  if (pid == 0) {
    ::close(out[0]);
    // Groups go first, then the group ids, then the user ids: once the user id is given up, the
    // process may no longer change the others. A failure exits with 3, so setup is not run with
    // the wrong rights.
    if (as_other_user && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                          ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    shell::App app(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
    auto status = setup_app(app, env);
    const std::string text = status ? "" : status.error();
    [[maybe_unused]] auto written = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent's own write end is closed by now, so read answers 0 once the child has exited; with
  // that end open the loop would wait forever. Reading comes before waitpid so that the child
  // cannot block on a full pipe.
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a non-zero exit gets its own text, so a crashed child is not mistaken for the
  // empty answer that means success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return text;
}

// Each way the data folder can be unusable is told apart, with its path, instead of one text for all.
TEST_F(SetupFixture, AnUnusableDataFolderSaysWhatIsWrongWithIt) {
  const auto data = home_ / "data";
  const auto root = data / "home.brask.tolva.free";
  const std::string where = root.string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Permission bits do not hold root back, so the two permission cases run setup as user 65534.
    // The file and the link are refused whoever asks.
    bool as_other_user;
    std::string want;
  };
  const Case kCases[] = {
      {"a file", [&] { testing::write_file(root, "not a folder"); }, false, "data dir: " + where + " is not a folder"},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directories(home_ / "elsewhere");
         std::filesystem::create_directory_symlink(home_ / "elsewhere", root);
       },
       false, "data dir: " + where + " is a symbolic link; it must be a folder of its own"},
      {"another user's folder",
       [&] {
         std::filesystem::create_directories(root);
         ::chmod(root.c_str(), 0700);
       },
       true, "data dir: no permission to open " + where + " (it belongs to another user, or its mode forbids it)"},
      {"our own folder without permission",
       [&] {
         std::filesystem::create_directories(root);
         // This folder does belong to the user who opens it, and the mode of 0 is what shuts that
         // user out. The system reports the same refusal as for a stranger's folder, hence one
         // text that names both causes.
         ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
         ::chmod(root.c_str(), 0);
       },
       true, "data dir: no permission to open " + where + " (it belongs to another user, or its mode forbids it)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    // Removing the data folder takes away the link but not the folder it points to, so that one is
    // removed separately.
    std::filesystem::remove_all(home_ / "elsewhere");
    std::filesystem::create_directories(data);
    // The unprivileged user may reach the data folder's parent and write beside it, nothing more.
    ::chmod(home_.path().c_str(), 0755);
    // Giving a folder to another user needs root, so this test has to run as root. Because the
    // child's user owns data, a refusal can only come from what the case arranged inside it.
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    c.arrange();
    EXPECT_EQ(setup_error_in_child(env(), c.as_other_user), c.want);
  }
  std::filesystem::remove_all(data);
}

TEST_F(SetupFixture, UnusableChannelFoldersEndSetup) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Only the start of the error is compared; it tells which part refused, the folder set or the
    // House client.
    std::string want_prefix;
  };
  const auto root = home_ / "data" / "home.brask.tolva.free";
  const Case kCases[] = {
      // A file where the state root belongs: the folder set cannot be made private.
      {"a file as the state root",
       [&] {
         std::filesystem::create_directories(home_ / ".local/state/brask-tolva");
         testing::write_file(home_ / ".local/state/brask-tolva/free", "x");
       },
       "TWIN_"},
      // The House client refuses a data folder that others may read.
      {"a data root open to others",
       [&] {
         // The cases share one home: the file from the case before has to go, or setup would stop
         // at the state root again.
         std::filesystem::remove(home_ / ".local/state/brask-tolva/free");
         // The root may be left over from the case before with mode 0700, so its mode is set
         // explicitly. Setup does not tighten an existing root, which is why the House client gets
         // to refuse it.
         std::filesystem::create_directories(root);
         ::chmod(root.c_str(), 0755);
       },
       "LOCAL: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    shell::App app(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
    auto status = setup_app(app, env());
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().starts_with(c.want_prefix)) << status.error();
    EXPECT_FALSE(app.backend().window_exists("main"));
  }
}

// The House the device record names is pinned as the one local House both channels accept.
TEST_F(SetupFixture, TheDeviceRecordsHouseIsPinnedOnlyWhenComplete) {
  const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // SHA-256 of the key text itself.
  const std::string kKeyFingerprint = "905f28def18eaac05ae6f12b2c3452744afaf626da1343d57b395b544e0519b6";
  const std::string kOtherFingerprint(64, 'e');
  const auto root = home_ / "data" / "home.brask.tolva.free";
  const auto shared = home_ / "data" / "brask-tolva" / "shared";
  const auto pin = shared / "house-authority-v1.json";

  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> house_id;
    std::optional<std::string> key;
    std::optional<std::string> pinned_before;  // fingerprint already pinned for house-1
    std::optional<std::string> want_error;
    std::optional<std::string> want_pinned;  // fingerprint in the pin afterwards; nullopt: no pin file
  };
  // A pin is written only when address, id and key are all present; with one missing, setup
  // succeeds and leaves no file. A matching earlier pin passes. A different one ends setup and
  // keeps its old fingerprint, and an address that is not local is refused without a pin.
  const Case kCases[] = {
      {"nothing paired", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"address and id but no key", "http://127.0.0.1:7433", "house-1", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"key and id but no address", std::nullopt, "house-1", kKey, std::nullopt, std::nullopt, std::nullopt},
      {"all three", "http://127.0.0.1:7433", "house-1", kKey, std::nullopt, std::nullopt, kKeyFingerprint},
      {"the same House already pinned", "http://127.0.0.1:7433", "house-1", kKey, kKeyFingerprint, std::nullopt,
       kKeyFingerprint},
      {"another House already pinned", "http://127.0.0.1:7433", "house-1", kKey, kOtherFingerprint,
       "TWIN_SHARED_AUTHORITY_MISMATCH", kOtherFingerprint},
      {"a House that is not the local one", "https://house.example/", "house-1", kKey, std::nullopt,
       "TWIN_LOCAL_HOUSE_REQUIRED", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // This clears both the device record and the shared pin; an old pin would otherwise decide the
    // next case.
    std::filesystem::remove_all(home_ / "data");
    if (c.pinned_before) {
      ASSERT_TRUE(pin_local_house_authority(shared, "http://127.0.0.1:7433", "house-1", *c.pinned_before));
    }
    {
      // The data folder was just removed, so this creates the device record that setup later reads
      // from disk. The block closes it before setup opens it again.
      auto desktop = house::Desktop::open(root);
      ASSERT_TRUE(desktop.has_value()) << desktop.error().display();
      desktop->store_for_test().house_url = c.url;
      desktop->store_for_test().house_id = c.house_id;
      desktop->store_for_test().house_pubkey_b64 = c.key;
      ASSERT_TRUE(desktop->save().has_value());
    }

    shell::App app(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
    auto status = setup_app(app, env());
    if (c.want_error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), *c.want_error);
      EXPECT_FALSE(app.backend().window_exists("main"));
    } else {
      ASSERT_TRUE(status.has_value()) << status.error();
    }
    if (!c.want_pinned) {
      EXPECT_FALSE(std::filesystem::exists(pin));
      continue;
    }
    // With exceptions switched off, broken JSON gives a discarded value, which equals nothing and
    // fails the comparison. The pin is compared whole, so an extra member fails too.
    auto parsed = base::Json::parse(testing::read_file(pin), nullptr, false);
    EXPECT_EQ(parsed, (base::Json{{"fingerprint", *c.want_pinned},
                                  {"house_id", "house-1"},
                                  {"schema", "TOLVA_TWIN_LOCAL_AUTHORITY_PIN_V1"},
                                  {"url", "http://127.0.0.1:7433"}}));
  }
}

// A catalogue that does not open keeps start-up going; the module list answers the registry's error.
TEST_F(SetupFixture, AModuleRegistryThatDoesNotOpenIsAnsweredByTheModuleList) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& modules)> arrange;
    std::string want;
  };
  const Case kCases[] = {
      {"no catalogue folder", [](const std::filesystem::path&) {}, "MODULE_PATH_UNAVAILABLE"},
      {"a catalogue of another schema",
       [](const std::filesystem::path& modules) {
         std::filesystem::create_directories(modules);
         testing::write_file(modules / "registry.json", R"({"schema":"SOMETHING_ELSE","modules":[]})");
       },
       "CATALOGUE_INVALID"},
      {"a catalogue that is not JSON",
       [](const std::filesystem::path& modules) {
         std::filesystem::create_directories(modules);
         testing::write_file(modules / "registry.json", "{not json");
       },
       "JSON_INVALID"},
  };
  base::Executor executor(2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const auto resources = home / "resources";
    c.arrange(resources / "modules");
    SetupEnvironment e{home.path().string(), (home / "data").string(), resources};
    shell::App app(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
    auto status = setup_app(app, e);
    ASSERT_TRUE(status.has_value()) << status.error();

    // What the host holds is the registry's own error.
    auto modules = app.states().get<Modules>();
    ASSERT_TRUE(modules);
    std::string held;
    {
      // Three layers are unwrapped: the lock may fail, the host holds either a registry or an
      // error, and the error is the text wanted. The block releases the lock before the command
      // runs, since the command answers from the same host.
      auto host = modules->host->lock();
      ASSERT_TRUE(host.has_value());
      ASSERT_FALSE((*host)->has_value());
      held = (*host)->error();
    }
    EXPECT_EQ(held, c.want);

    // A std::promise can only be moved, so it is shared: the responder's closure stays copyable,
    // and the promise lives as long as the last copy.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    shell::Responder responder([promise](bool resolved, const Json& value) { promise->set_value({resolved, value}); });
    run_command(*find_command("tolva_modules_list"), app,
                shell::Call{"tolva_modules_list", Json::object(), "main", std::move(responder)}, executor);
    EXPECT_EQ(answered.get(), Answer::reject(Json(held)));
  }
}

// Only a Destroyed event whose label is exactly main counts. Each one raises the epoch and the
// mail generation by one and clears the scope, the read rows and the bound drafts, so the second
// gives 2 and 2.
TEST_F(SetupFixture, ADestroyedMainWindowEndsTheMailWindowIdentityOnce) {
  ASSERT_TRUE(setup_app(app_, env()).has_value());
  auto epoch = app_.states().get<MailWindowEpoch>()->epoch;
  auto mail = app_.states().get<MailSession>();
  {
    // The record is filled so that clearing it can be seen. The lock ends with the block because
    // the handling of a destroyed window needs it too.
    auto record = mail->record->lock();
    ASSERT_TRUE(record.has_value());
    (*record)->scope_generation = "account-scope";
    (*record)->read_rows["r"] = 1;
    (*record)->bound_drafts["o"] = 2;
  }

  struct Case {
    const char* name;
    shell::WindowEvent event;
    std::uint64_t epoch_after;
    std::uint64_t generation_after;
  };
  const Case kCases[] = {
      {"hidden main", {"main", shell::WindowEventKind::Hidden}, 0, 0},
      {"shown main", {"main", shell::WindowEventKind::Shown}, 0, 0},
      {"destroyed other", {"other", shell::WindowEventKind::Destroyed}, 0, 0},
      {"destroyed Main (case)", {"Main", shell::WindowEventKind::Destroyed}, 0, 0},
      {"destroyed main", {"main", shell::WindowEventKind::Destroyed}, 1, 1},
      {"destroyed main again", {"main", shell::WindowEventKind::Destroyed}, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    app_.deliver_window_event(c.event);
    EXPECT_EQ(epoch->load(), c.epoch_after);
    // The lock is taken inside the loop body and given up at its end, so the next event finds the
    // record free.
    auto record = mail->record->lock();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)->generation, c.generation_after);
    EXPECT_EQ((*record)->shared_generation->load(), c.generation_after);
    if (c.generation_after > 0) {
      EXPECT_TRUE((*record)->scope_generation.empty());
      EXPECT_TRUE((*record)->read_rows.empty());
      EXPECT_TRUE((*record)->bound_drafts.empty());
    } else {
      EXPECT_EQ((*record)->scope_generation, "account-scope");
    }
  }
}

// The epoch stands outside the mail record, so a destroyed window is still counted when the
// record's lock is poisoned. The record is left alone then, and its generation stays 0.
TEST_F(SetupFixture, APoisonedMailSessionStillRaisesTheEpoch) {
  ASSERT_TRUE(setup_app(app_, env()).has_value());
  auto epoch = app_.states().get<MailWindowEpoch>()->epoch;
  auto mail = app_.states().get<MailSession>();
  try {
    // The guard is still held when the exception leaves this scope; its release during unwinding
    // is what poisons the lock.
    auto record = mail->record->lock();
    ASSERT_TRUE(record.has_value());
    throw std::runtime_error("fault while the mail session is held");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mail->record->is_poisoned());
  app_.deliver_window_event({"main", shell::WindowEventKind::Destroyed});
  EXPECT_EQ(epoch->load(), 1u);
  auto record = mail->record->lock_ignoring_poison();
  EXPECT_EQ(record->generation, 0u);
}

}  // namespace
}  // namespace tolva::app
