// Lifecycle operations with a real service: installation, the transition line, permission binding,
// removal and recovery, and a SIGKILL of the app at every point of a run of them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "src/constellation/listing.hpp"
#include "tests/module_services/service_fixture.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/support/test_child.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::has_children;
using testing::kProbe;
using testing::ModuleSpec;
using testing::process_gone;
using Events = std::vector<std::tuple<std::string, std::string, std::string>>;

class Lifecycle : public testing::ServiceFixture {};

TEST_F(Lifecycle, InstallBindAndTheLineToDisconnected) {
  Registry registry = open_registry();
  auto installed = registry.install(kProbe);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["state"], "PERMISSIONS");
  EXPECT_EQ((*installed)["instance"], 1);
  auto again = registry.install(kProbe);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "MODULE_ALREADY_INSTALLED");

  auto bound = registry.bind_permissions(kProbe, {"clock.read", "alarm.write"});
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ((*bound)["permissions"], (Json{"alarm.write", "clock.read"}));

  pid_t pid = 0;
  for (const char* step : {"READY", "ACTIVE", "QUIET", "DISCONNECTED"}) {
    SCOPED_TRACE(step);
    auto moved = registry.transition(kProbe, step);
    ASSERT_TRUE(moved) << moved.error();
    if (std::string(step) == "READY") pid = service_pid(registry);
    if (std::string(step) != "DISCONNECTED") {
      EXPECT_EQ((*moved)["service_pid"], pid);
    }
  }
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(testing::lockable_elsewhere(root() / "leases/tolva.probe.owner"));
  EXPECT_EQ(events(registry), (Events{{"INSTALL", "VERIFIED", "VERIFIED"},
                                      {"AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS"},
                                      {"BIND", "BOUND", "BOUND"},
                                      {"TRANSITION", "READY", "RUNNING"},
                                      {"TRANSITION", "ACTIVE", "RUNNING"},
                                      {"TRANSITION", "QUIET", "RUNNING"},
                                      {"TRANSITION", "DISCONNECTED", "STOPPED"}}));
  auto reinstall = registry.install(kProbe);
  ASSERT_FALSE(reinstall);
  EXPECT_EQ(reinstall.error(), "MODULE_ALREADY_INSTALLED");
  ASSERT_TRUE(registry.remove(kProbe));
  auto next = registry.install(kProbe);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["instance"], 2);
}

TEST_F(Lifecycle, RefusedStepsWriteNothing) {
  Registry registry = open_registry();
  bring_to(registry, "BOUND");
  const Events before = events(registry);
  struct Case {
    const char* target;
    const char* want;
  };
  const Case kCases[] = {{"BOUND", "LIFECYCLE_TRANSITION_INVALID"},   {"ACTIVE", "LIFECYCLE_TRANSITION_INVALID"},
                         {"VERIFIED", "LIFECYCLE_TRANSITION_INVALID"}, {"AVAILABLE", "LIFECYCLE_TRANSITION_INVALID"},
                         {"ready", "LIFECYCLE_TRANSITION_INVALID"},    {"SLEEPING", "LIFECYCLE_TRANSITION_INVALID"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto moved = registry.transition(kProbe, c.target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.want);
  }
  auto recovered = registry.recover(kProbe);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), "MODULE_UNAVAILABLE");
  EXPECT_EQ(events(registry), before);
  EXPECT_FALSE(has_children());
}

TEST_F(Lifecycle, PermissionBindingIsAllOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    const char* want;
  };
  const Case kCases[] = {
      {"one named twice", {"clock.read", "clock.read", "alarm.write"}, "PERMISSION_DUPLICATE"},
      {"an undeclared one", {"clock.read", "camera.use"}, "PERMISSION_UNDECLARED"},
      {"one missing", {"clock.read"}, "PERMISSION_BINDING_INCOMPLETE"},
  };
  Registry registry = open_registry();
  ASSERT_TRUE(registry.install(kProbe));
  auto early = registry.transition(kProbe, "BOUND");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "PERMISSION_BINDING_REQUIRED");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bound = registry.bind_permissions(kProbe, c.permissions);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), c.want);
  }
  auto bound = registry.bind_permissions(kProbe, {"clock.read", "alarm.write"});
  ASSERT_TRUE(bound) << bound.error();
  auto twice = registry.bind_permissions(kProbe, {"clock.read", "alarm.write"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "LIFECYCLE_TRANSITION_INVALID");
}

TEST_F(Lifecycle, DeadServiceIsHeldThenNeedsRecovery) {
  Registry registry = open_registry();
  bring_to(registry, "ACTIVE");
  const pid_t pid = service_pid(registry);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !service_healthy(registry, kProbe); }));

  auto quiet = registry.transition(kProbe, "QUIET");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "MODULE_SERVICE_CRASHED");
  EXPECT_EQ(std::get<0>(events(registry).back()), "HEALTH_HOLD");
  EXPECT_EQ(events(registry).back(), (std::tuple<std::string, std::string, std::string>{"HEALTH_HOLD", "ACTIVE", "HOLD"}));
  auto again = registry.transition(kProbe, "QUIET");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "MODULE_RECOVERY_REQUIRED");
  auto asked = ask(registry, "env");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "MODULE_RECOVERY_REQUIRED");

  auto recovered = registry.recover(kProbe);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ((*recovered)["state"], "READY");
  EXPECT_EQ((*recovered)["health"], "RUNNING");
  EXPECT_TRUE(ask(registry, "env"));
}

TEST_F(Lifecycle, AfterReopeningAModuleLeftActiveIsRecovered) {
  pid_t old_pid = 0;
  {
    Registry first = open_registry();
    bring_to(first, "ACTIVE");
    old_pid = service_pid(first);
  }
  EXPECT_TRUE(process_gone(old_pid));
  Registry registry = open_registry();
  auto quiet = registry.transition(kProbe, "QUIET");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "MODULE_RECOVERY_REQUIRED");
  Json listing = registry.list();
  EXPECT_EQ(listing["modules"][0]["health"], "RECOVERY_REQUIRED");

  auto recovered = registry.recover(kProbe);
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_TRUE(registry.transition(kProbe, "ACTIVE"));
  auto answer = ask(registry, Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(base::json_equal(*answer, Json::object()));
  EXPECT_EQ(std::get<0>(events(registry).back()), "TRANSITION");
}

TEST_F(Lifecycle, NewCatalogueBuildReplacesAnActiveInstallation) {
  Registry registry = open_registry();
  bring_to(registry, "ACTIVE");
  const pid_t pid = service_pid(registry);
  ModuleSpec newer = testing::probe_spec();
  newer.version = "1.1.0";
  // The running program's file cannot be rewritten in place; the new build brings a new file.
  fs::remove(catalogue() / kProbe / "service/probe");
  manifests = build({newer});
  // The catalogue changed under the open handle: a new handle reads it, and the old one's service goes.
  registry = open_registry();
  EXPECT_TRUE(process_gone(pid));
  auto moved = registry.transition(kProbe, "QUIET");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "MODULE_NOT_INSTALLED");
  auto installed = registry.install(kProbe);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["instance"], 2);
  const Events all = events(registry);
  EXPECT_EQ(Events(all.end() - 3, all.end()), (Events{{"REMOVE", "DISCONNECTED", "STOPPED"},
                                                      {"INSTALL", "VERIFIED", "VERIFIED"},
                                                      {"AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS"}}));
}

TEST_F(Lifecycle, RemovalStopsTheServiceAndKeepsTheBinding) {
  Registry registry = open_registry();
  bring_to(registry, "ACTIVE");
  const pid_t pid = service_pid(registry);
  auto removed = registry.remove(kProbe);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ((*removed)["permissions"], (Json{"alarm.write", "clock.read"}));
  EXPECT_EQ((*removed)["removed"], true);
  auto twice = registry.remove(kProbe);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "MODULE_NOT_INSTALLED");
}

TEST_F(Lifecycle, FailedRestartLeavesNoServiceNoLeaseAndNoReceipt) {
  Registry registry = open_registry();
  bring_to(registry, "ACTIVE");
  const pid_t pid = service_pid(registry);
  const Events before = events(registry);
  // A data folder that is no longer private stops the start.
  ASSERT_EQ(::chmod((root() / "modules" / kProbe).c_str(), 0750), 0);
  auto recovered = registry.recover(kProbe);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), "STATE_PATH_INVALID");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(events(registry), before);
  EXPECT_FALSE(registry.running_services.contains(kProbe));
  EXPECT_TRUE(testing::lockable_elsewhere(root() / "leases/tolva.probe.owner"));
  ASSERT_EQ(::chmod((root() / "modules" / kProbe).c_str(), 0700), 0);
  EXPECT_TRUE(registry.recover(kProbe));
}

TEST_F(Lifecycle, ModuleWithoutServiceAndDependencies) {
  ModuleSpec clocks("tolva.clocks");
  ModuleSpec alarms("tolva.alarms");
  alarms.dependencies = {"tolva.clocks"};
  build({testing::probe_spec(), clocks, alarms});
  Registry registry = open_registry();
  for (const char* id : {"tolva.clocks", "tolva.alarms"}) {
    ASSERT_TRUE(registry.install(id));
    ASSERT_TRUE(registry.bind_permissions(id, {}));
  }
  auto early = registry.transition("tolva.alarms", "READY");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "MODULE_DEPENDENCY_UNAVAILABLE");

  auto ready = registry.transition("tolva.clocks", "READY");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(registry.running_without_service.contains("tolva.clocks"));
  EXPECT_EQ((*ready)["health"], "RUNNING");
  EXPECT_TRUE(registry.transition("tolva.alarms", "READY"));
  auto asked = registry.request("tolva.clocks", Json{{"operation", "p"}, {"scope", "local"}, {"payload", 1}});
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "MODULE_SERVICE_UNAVAILABLE");
  EXPECT_FALSE(has_children());
}

// The operations of a whole run, each one's receipts in order. A run killed at any moment must leave a
// registry that opens, a journal that verifies and the module's receipts a prefix of these ending at an
// operation's boundary (or, inside installation, after its opening receipt, which the operation allows).
const std::vector<std::vector<std::string>> kRunEvents = {
    {"INSTALL", "AWAIT_PERMISSIONS"}, {"BIND"},     {"TRANSITION"}, {"TRANSITION"},
    {"RECOVER"},                      {"TRANSITION"}, {"TRANSITION"}, {"REMOVE"},
    {"INSTALL", "AWAIT_PERMISSIONS"}};

void run_all(Registry& registry) {
  (void)registry.install(kProbe);
  (void)registry.bind_permissions(kProbe, {"clock.read", "alarm.write"});
  (void)registry.transition(kProbe, "READY");
  (void)registry.transition(kProbe, "ACTIVE");
  (void)registry.recover(kProbe);
  (void)registry.transition(kProbe, "ACTIVE");
  (void)registry.transition(kProbe, "QUIET");
  (void)registry.remove(kProbe);
  (void)registry.install(kProbe);
}

constexpr const char* kCatalogueVariable = "TOLVA_KILLED_APP_CATALOGUE";
constexpr const char* kRootVariable = "TOLVA_KILLED_APP_ROOT";
constexpr int kStarterChannelFd = 3;

bool send_all(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool receive_all(int fd, void* data, std::size_t size) {
  return ::recv(fd, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

// The starter of the app runs of the next test, in another process: a fresh exec of this test program that
// runs none of our code itself, so it keeps one thread and may fork (the test process keeps the shared
// pool's threads once a module file was checked, and a run forked from it could hang). For each byte on
// its descriptor 3 it forks one app that opens the root and makes the whole run, sends the app's pid, and
// once the app ended its wait status. The app is reaped only at the next byte (or the end of the channel),
// so the pid the test may still signal cannot be reused before.
TEST(KilledAppStarter, DISABLED_Serve) {
  const auto catalogue = testing::test_child_parameter(kCatalogueVariable);
  const auto root = testing::test_child_parameter(kRootVariable);
  ASSERT_TRUE(catalogue && root);
  pid_t app = -1;
  for (char byte = 0; receive_all(kStarterChannelFd, &byte, 1);) {
    if (app > 0) ::waitpid(app, nullptr, 0);
    app = testing::fork_single_threaded();
    if (app == 0) {
      ::close(kStarterChannelFd);
      auto registry = Registry::open(*catalogue, *root);
      if (registry) run_all(*registry);
      ::_exit(registry ? 0 : 1);
    }
    siginfo_t ended{};
    if (!send_all(kStarterChannelFd, &app, sizeof app) || app < 0 ||
        ::waitid(P_PID, static_cast<id_t>(app), &ended, WEXITED | WNOWAIT) != 0) {
      break;
    }
    const int status = ended.si_code == CLD_EXITED ? ended.si_status << 8 : ended.si_status;
    if (!send_all(kStarterChannelFd, &status, sizeof status)) break;
  }
  if (app > 0) ::waitpid(app, nullptr, 0);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

class KilledApp : public testing::CatalogueFixture {};

TEST_F(KilledApp, EveryPointOfARunLeavesAnOldOrNewState) {
  ModuleSpec spec(kProbe);
  spec.permissions = {"clock.read", "alarm.write"};
  build({spec});
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  base::UniqueFd channel(ends[0]);
  base::UniqueFd starter_end(ends[1]);
  auto starter = testing::spawn_test_child(
      "KilledAppStarter.DISABLED_Serve",
      {{kCatalogueVariable, catalogue().string()}, {kRootVariable, root().string()}}, starter_end.get());
  ASSERT_TRUE(starter) << starter.error().message();
  starter_end.reset();
  // Starts one app run (its pid, or -1 when it could not be started).
  auto run_child = [&]() -> pid_t {
    pid_t pid = -1;
    if (!send_all(channel.get(), "r", 1) || !receive_all(channel.get(), &pid, sizeof pid)) return -1;
    return pid;
  };
  // The wait status of the run once it ended (-1 when the starter went away).
  auto ended = [&]() -> int {
    int status = -1;
    return receive_all(channel.get(), &status, sizeof status) ? status : -1;
  };
  // How long one whole run takes here, to spread the kills over it (from the fork, as the kills are timed;
  // the starter's own start comes before).
  std::chrono::steady_clock::time_point started;
  {
    const pid_t pid = run_child();
    ASSERT_GT(pid, 0);
    started = std::chrono::steady_clock::now();
    const int status = ended();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto whole = std::chrono::steady_clock::now() - started;
  std::vector<std::string> full;
  for (const auto& op : kRunEvents) full.insert(full.end(), op.begin(), op.end());

  constexpr int kKills = 40;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    // A fresh root initialised before the run: a kill inside the initialisation itself is refused for good
    // by design, and is not what this test is about.
    fs::remove_all(root());
    { Registry fresh = open_registry(); }
    const pid_t pid = run_child();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(whole * i / kKills);
    ::kill(pid, SIGKILL);
    ASSERT_NE(ended(), -1);

    auto registry = Registry::open(catalogue(), root());
    ASSERT_TRUE(registry) << registry.error();
    auto lock = lock_registry(registry->registry_root);
    ASSERT_TRUE(lock);
    auto state = load_journal(*registry);
    ASSERT_TRUE(state) << state.error();
    std::vector<std::string> seen;
    for (const auto& r : testing::journal_receipts(registry->registry_root)) seen.push_back(r.event);
    ASSERT_LE(seen.size(), full.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), full.begin()));
    std::size_t boundary = 0;
    bool on_boundary = seen.empty();
    for (const auto& op : kRunEvents) {
      boundary += op.size();
      if (seen.size() == boundary || (op.front() == "INSTALL" && seen.size() == boundary - 1)) on_boundary = true;
    }
    EXPECT_TRUE(on_boundary) << seen.size();
  }
  channel.reset();  // the starter ends at end of file
  const auto starter_status = starter->wait();
  ASSERT_TRUE(starter_status);
  EXPECT_TRUE(starter_status->success()) << "the starter failed";
}

}  // namespace
}  // namespace tolva::constellation
