// The whole-program crash sweep. The test builds of the free and the lite program (tests/fake_mail/app)
// are killed by their file-system seam at one call of (a) the free program's first start, (b) pairing with
// the fake House, (c) one save of each store (family, onboarding, profile, core setup), each kill followed
// by the lite program's first start over what it left, (d) the lite program's first start over a
// populated free channel (those stores, House and native reply drafts, outgoing mail in every delivery
// state, and the temporaries of drafts saves stopped before their renames). After each kill the program
// is started plainly until it settles, and must start, keep every write it acknowledged, and end the lite
// move complete with every item exactly once and no writer's temporary carried into the lite channel.
//
// Each phase's calls are counted in an undisturbed run (the seam's call log). A phase with more calls than
// its share of points (TOLVA_CRASH_SWEEP_POINTS, default 8) is sampled evenly; the sweep prints what it
// tried. The two longest phases are shared out among parts (cases of their own, run side by side): each
// part counts the calls again and takes every kParts-th of the chosen points, so every point is tried
// exactly once.

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/child_process.hpp"
#include "src/base/digest.hpp"
#include "src/base/fs_seam.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/family/family_store.hpp"
#include "src/house_client/unix_private.hpp"
#include "src/local_stores/store_envelope.hpp"
#include "src/migration/owner_binding.hpp"
#include "src/transmit/drafts_custody.hpp"
#include "src/transmit/drafts_store.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/mail_transfer/lite_mail_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kFree = "brask-tolva-free-loopback-mail";
constexpr const char* kLite = "brask-tolva-lite-loopback-mail";
constexpr const char* kLocalHouse = "http://127.0.0.1:7433";
constexpr auto kStartWait = std::chrono::seconds(300);

std::uint64_t points_per_phase() {
  const char* value = std::getenv("TOLVA_CRASH_SWEEP_POINTS");
  return value != nullptr ? std::max<std::uint64_t>(1, std::strtoull(value, nullptr, 10)) : 8;
}

fs::path free_root(const fs::path& home) { return home / "data" / "home.brask.tolva.free"; }
fs::path lite_root(const fs::path& home) { return home / "data" / "home.brask.tolva.lite"; }
fs::path free_state_root(const fs::path& home) { return home / "state" / "brask-tolva" / "free"; }
fs::path lite_state_root(const fs::path& home) { return home / "state" / "brask-tolva" / "lite"; }

// One save of the Transmit drafts store in `folder` by its own writer, stopped right before its rename:
// the seam fails the rename and the removal that follows, which leaves the disk as a free program killed
// there leaves it, its temporary beside the store.
void stop_drafts_save_before_rename(const fs::path& folder, const std::string& owner) {
  const fs::path file = folder / std::string(transmit::kDraftsFileName);
  std::optional<std::string> expected;
  if (fs::exists(file)) expected = base::sha256_hex(read_file(file));
  base::set_fs_call_hook([](base::FsCall call, std::uint64_t) {
    return call == base::FsCall::rename || call == base::FsCall::unlink ? EIO : 0;
  });
  auto saved = transmit::save_drafts(transmit::DraftsStoreConfig{folder.string(), owner},
                                     Json{{"generation", std::string(64, '9')}, {"drafts", Json::array()}}, expected,
                                     [] { return Status{}; });
  base::set_fs_call_hook({});
  ASSERT_FALSE(saved) << "the save was not stopped before its rename";
}

// The store writers' temporaries found below `folder`.
std::vector<std::string> writer_temporaries(const fs::path& folder) {
  const auto is_temporary = [](const std::string& name) {
    return transmit::is_drafts_temp_name(name) || family::is_family_temp_name(name) ||
           core_setup::is_state_temp_name(name) || house::is_private_temp_name(name) ||
           local_stores::is_store_temp_name(local_stores::kOnboardingStore, name) ||
           local_stores::is_store_temp_name(local_stores::kProfileStore, name);
  };
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (is_temporary(entry.path().filename().string())) found.push_back(entry.path().string());
  }
  return found;
}

std::uint64_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<std::uint64_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// Copies a prepared home, modes and all.
void copy_home(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  base::ChildSpec spec;
  spec.program = "/bin/cp";
  spec.args = {"-a", (from / ".").string(), to.string()};
  auto cp = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(cp) << cp.error().message();
  auto status = cp->wait();
  ASSERT_TRUE(status && status->success());
}

// A running program, reached through its browser bridge.
class App {
 public:
  // Starts `program` on `home`; nothing when it ended before it announced its bridge (it was killed).
  static std::optional<App> start(const std::string& program, const fs::path& home, const Env& extra) {
    base::ChildSpec spec;
    spec.program = std::string(TOLVA_BINARY_DIR) + "/" + program;
    spec.args = {"--bridge", "0"};
    spec.environment = {{"HOME", home.string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_STATE_HOME", (home / "state").string()},
                        {"XDG_CACHE_HOME", (home / "cache").string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()},
                        {"PATH", "/usr/bin:/bin"}};
    spec.environment.insert(spec.environment.end(), extra.begin(), extra.end());
    spec.new_process_group = true;
    auto child = base::ChildProcess::spawn(spec);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return std::nullopt;
    auto line = child->read_line(4096, base::system_clock(), std::chrono::steady_clock::now() + kStartWait);
    constexpr std::string_view kAnnounce = "TOLVA_BRIDGE http://127.0.0.1:";
    if (!line || !line->starts_with(kAnnounce)) {
      auto end = child->wait();
      EXPECT_TRUE(end && end->signaled() && end->signal() == SIGKILL)
          << "the program ended before announcing without being killed";
      return std::nullopt;
    }
    // "TOLVA_BRIDGE http://127.0.0.1:<port>/index.html#key=<key>"
    const std::string rest = line->substr(kAnnounce.size());
    return App(std::move(*child), std::stoi(rest.substr(0, rest.find('/'))),
               rest.substr(rest.find("#key=") + 5, 64));
  }

  // The command's answer when it resolved; nothing when the program did not answer (it was killed).
  std::optional<Json> call(const std::string& command, const Json& args) {
    httplib::Client bridge("127.0.0.1", port_);
    bridge.set_read_timeout(kStartWait);
    auto answer = bridge.Post("/ipc/" + command, {{"X-Tolva-Key", key_}}, args.dump(), "application/json");
    if (!answer || answer->status != 200 || answer->get_header_value("x-tolva-outcome") != "resolve") {
      return std::nullopt;
    }
    auto parsed = base::parse_strict_value(answer->body);
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // SIGTERM: the program must end cleanly.
  void stop() {
    (void)child_.signal(SIGTERM);
    auto end = child_.wait();
    EXPECT_TRUE(end && end->success()) << "the program did not end cleanly";
  }

  // The end of a run that was to be killed: stopped as usual when the kill was not reached meanwhile
  // (a kill during the shutdown counts). Whether the kill stopped it.
  bool killed() {
    (void)child_.signal(SIGTERM);
    auto end = child_.wait();
    return end && end->signaled() && end->signal() == SIGKILL;
  }

 private:
  App(base::ChildProcess child, int port, std::string key)
      : child_(std::move(child)), port_(port), key_(std::move(key)) {}
  base::ChildProcess child_;
  int port_;
  std::string key_;
};

// What a phase's run does once the program has announced, and what the plain start after it must find.
struct Phase {
  const char* name;
  const char* program;
  std::function<void(App&, std::vector<std::string>& acked)> act;  // may be empty
  std::size_t steps;  // what an undisturbed run of `act` acknowledges
  std::function<void(const fs::path& home, const std::vector<std::string>& acked)> settle;
};

// Which of a phase's chosen points a run tries: those whose place in the order is `index` modulo `count`.
struct Part {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};
constexpr int kParts = 4;

class CrashSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templates_ = new TempDir();
    mail_ = new FakeMail();
    write_file(templates_->path() / "authority.pem", mail_->authority_pem());
  }
  static void TearDownTestSuite() {
    delete mail_;
    delete templates_;
  }

  static Env mail_env() {
    return {{"FAKE_MAIL_PORT", std::to_string(mail_->port())},
            {"FAKE_MAIL_CA", (templates_->path() / "authority.pem").string()}};
  }

  static Env with(Env env, std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return env;
  }

  // A home the free program has started on once.
  static fs::path first_started() {
    const fs::path home = templates_->path() / "first-started";
    if (!fs::exists(home)) {
      fs::create_directories(home);
      auto app = App::start(kFree, home, mail_env());
      EXPECT_TRUE(app);
      if (app) app->stop();
    }
    return home;
  }

  // A first-started home whose core setup is complete, as pairing requires.
  static fs::path set_up() {
    const fs::path home = templates_->path() / "set-up";
    if (!fs::exists(home)) {
      copy_home(first_started(), home);
      auto app = App::start(kFree, home, mail_env());
      EXPECT_TRUE(app);
      if (!app) return home;
      const Json steps[] = {
          {{"action", "check_machine"}},
          {{"action", "configure_array"},
           {"mode", "LOCAL_ONLY"},
           {"devices", Json::array()},
           {"selection", {{"product", "APP"}, {"segment", "PERSONAL"}, {"tier", "starter"}}}},
          {{"action", "prepare_bundled"}},
          {{"action", "accept_disclosures"}, {"acknowledged", true}},
          {{"action", "complete"}}};
      for (const Json& step : steps) {
        auto answer = app->call("tolva_core_request", Json{{"request", step}});
        EXPECT_TRUE(answer && (*answer)["ok"] == true) << step.dump() << ": " << (answer ? answer->dump() : "none");
      }
      app->stop();
    }
    return home;
  }

  // Runs `phase` once undisturbed on a copy of `prepared` to count its calls, then kills a run at each
  // chosen call of `part` and settles. With `after_start`, only the calls after the announcement (the
  // phase's commands) are points; otherwise the calls up to it.
  void sweep(const Phase& phase, const fs::path& prepared, bool after_start, Part part = {}) {
    const fs::path log = temp_ / "calls.log";
    const fs::path counted = temp_ / "counted";
    copy_home(prepared, counted);
    std::uint64_t first = 0, last = 0;
    {
      auto app = App::start(phase.program, counted, with(mail_env(), "TOLVA_TEST_FS_CALL_LOG", log.string()));
      ASSERT_TRUE(app) << phase.name << ": the undisturbed run did not start";
      const std::uint64_t started = lines_in(log);
      std::vector<std::string> acked;
      if (phase.act) phase.act(*app, acked);
      EXPECT_EQ(acked.size(), phase.steps) << phase.name << ": the undisturbed run did not acknowledge every step";
      const std::uint64_t acted = lines_in(log);
      app->stop();
      first = after_start ? started + 1 : 1;
      last = after_start ? acted : started;
    }
    ASSERT_GE(last, first) << phase.name << ": no file-system call to stop at";
    const std::uint64_t calls = last - first + 1;
    const std::uint64_t points = std::min(calls, points_per_phase());
    std::uint64_t killed = 0, tried = 0;
    for (std::uint64_t i = part.index; i < points; i += part.count) {
      ++tried;
      const std::uint64_t n = points == 1 ? first : first + i * (calls - 1) / (points - 1);
      SCOPED_TRACE(std::string(phase.name) + ": killed at seam call " + std::to_string(n));
      const fs::path home = temp_ / ("point-" + std::to_string(n));
      copy_home(prepared, home);
      std::vector<std::string> acked;
      {
        auto app = App::start(phase.program, home, with(mail_env(), "TOLVA_TEST_FS_STOP_AT", std::to_string(n)));
        if (!app) {
          ++killed;
        } else {
          if (phase.act) phase.act(*app, acked);
          if (app->killed()) ++killed;
        }
      }
      phase.settle(home, acked);
      fs::remove_all(home);
      if (HasFatalFailure()) return;
    }
    std::printf("crash sweep, %s (part %llu of %llu): %llu file-system calls; %llu of %llu points tried%s, %llu runs "
                "stopped by the kill\n",
                phase.name, static_cast<unsigned long long>(part.index + 1), static_cast<unsigned long long>(part.count),
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(tried),
                static_cast<unsigned long long>(points), points < calls ? " (sampled evenly)" : "",
                static_cast<unsigned long long>(killed));
    if (tried == 0) return;
    EXPECT_GT(killed, 0u);
  }

  static TempDir* templates_;
  static FakeMail* mail_;
  TempDir temp_;
};

TempDir* CrashSweep::templates_ = nullptr;
FakeMail* CrashSweep::mail_ = nullptr;

// The phases shared out among parts: the case's parameter is its part.
class CrashSweepPart : public CrashSweep, public ::testing::WithParamInterface<int> {
 protected:
  Part part() const { return {static_cast<std::uint64_t>(GetParam()), kParts}; }
};

// A plain start of `program` that must announce; `check` runs against it before it is stopped.
void plain_start(const char* program, const fs::path& home, const Env& env, const std::function<void(App&)>& check) {
  auto app = App::start(program, home, env);
  ASSERT_TRUE(app) << "a plain start after the kill did not start";
  check(*app);
  app->stop();
}

bool acked(const std::vector<std::string>& list, std::string_view step) {
  return std::find(list.begin(), list.end(), step) != list.end();
}

Json request(Json body) { return Json{{"request", std::move(body)}}; }

bool succeeded(const std::optional<Json>& answer) {
  return answer && answer->is_object() && answer->value("ok", false) == true;
}

// One save of each store through the program's own commands, each acknowledged when answered.
void save_each_store(App& app, std::vector<std::string>& acked) {
  auto family = app.call("tolva_family", request({{"op", "queue"},
                                                  {"expected_generation", 0},
                                                  {"action", "CALENDAR_EVENT"},
                                                  {"payload",
                                                   {{"title", "Dentist, Ada"},
                                                    {"start", "2025-03-01T09:30:00Z"},
                                                    {"end", "2025-03-01T10:00:00Z"},
                                                    {"notes", "card"}}}}));
  if (!succeeded(family)) return;
  acked.push_back("family");
  auto onboarding = app.call("tolva_onboarding", request({{"op", "get"}}));
  if (!succeeded(onboarding)) return;
  if (!succeeded(app.call("tolva_onboarding", request({{"op", "save"},
                                              {"expected_generation", (*onboarding)["data"]["generation"]},
                                              {"phase", "welcome"},
                                              {"sub", "review"},
                                              {"preferences", Json::object()}})))) {
    return;
  }
  acked.push_back("onboarding");
  auto profile = app.call("tolva_local_profile", request({{"op", "get"}}));
  if (!succeeded(profile)) return;
  if (!succeeded(app.call("tolva_local_profile", request({{"op", "allow"},
                                                 {"expected_generation", (*profile)["data"]["generation"]},
                                                 {"acknowledgement", "READ_SELECTED_LOCAL_PROFILE_SOURCES"}})))) {
    return;
  }
  acked.push_back("profile");
  auto core = app.call("tolva_core_request", request({{"action", "check_machine"}}));
  if (!succeeded(core)) return;
  acked.push_back("core");
}

// What the stores answer after the saves of save_each_store: every acknowledged one, and the family's
// job exactly once whenever it is there at all.
void expect_saved_stores(App& app, const std::vector<std::string>& saved) {
  auto family = app.call("tolva_family", request({{"op", "get"}}));
  ASSERT_TRUE(family);
  const Json& queue = (*family)["data"]["queue"];
  EXPECT_LE(queue.size(), 1u);
  if (acked(saved, "family")) {
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]["payload"]["title"], "Dentist, Ada");
  }
  auto onboarding = app.call("tolva_onboarding", request({{"op", "get"}}));
  ASSERT_TRUE(onboarding);
  if (acked(saved, "onboarding")) {
    EXPECT_EQ((*onboarding)["data"]["sub"], "review");
  }
  auto profile = app.call("tolva_local_profile", request({{"op", "get"}}));
  ASSERT_TRUE(profile);
  if (acked(saved, "profile")) {
    EXPECT_EQ((*profile)["data"]["permission"], "ALLOW");
  }
  auto core = app.call("tolva_core_request", request({{"action", "status"}}));
  ASSERT_TRUE(core);
  if (acked(saved, "core")) {
    EXPECT_EQ((*core)["core"]["phase"], "DEVICE_CHECKED");
  }
}

TEST_F(CrashSweep, FreeFirstStart) {
  TempDir empty;
  sweep({"the free program's first start", kFree, {}, 0,
         [](const fs::path& home, const std::vector<std::string>&) {
           plain_start(kFree, home, mail_env(), [](App& app) {
             auto state = app.call("app_state", Json::object());
             ASSERT_TRUE(state);
             EXPECT_EQ((*state)["conn"], "Unpaired");
           });
         }},
        empty.path(), false);
}

TEST_F(CrashSweep, Pairing) {
  FakeHouse house(7433);
  ASSERT_TRUE(house.listening()) << "the House port 7433 is taken";
  const std::string fingerprint = house.fingerprint();
  sweep({"pairing with the House", kFree,
         [&house, &fingerprint](App& app, std::vector<std::string>& acked) {
           auto paired = app.call("pair", Json{{"url", kLocalHouse}, {"fingerprint", fingerprint}});
           if (!succeeded(paired)) return;
           house.push_poll(FakeHouse::Poll::Approved);
           auto polled = app.call("poll_pairing", Json::object());
           if (polled && (*polled)["conn"] == "Connected") acked.push_back("paired");
         },
         1,
         [](const fs::path& home, const std::vector<std::string>& paired) {
           plain_start(kFree, home, mail_env(), [&paired](App& app) {
             auto state = app.call("app_state", Json::object());
             ASSERT_TRUE(state);
             if (acked(paired, "paired")) {
               EXPECT_EQ((*state)["house_id"], FakeHouse::kHouseId);
             }
           });
         }},
        set_up(), true);
}

TEST_P(CrashSweepPart, OneSaveOfEachStore) {
  sweep({"one save of each store", kFree, save_each_store, 4,
         [](const fs::path& home, const std::vector<std::string>& saved) {
           plain_start(kFree, home, mail_env(), [&saved](App& app) { expect_saved_stores(app, saved); });
           if (::testing::Test::HasFatalFailure()) return;
           // Then the lite program's first start over what the kill left: a store's leftover never stops
           // the move nor reaches the lite channel, and every acknowledged save is carried (core setup
           // stays with its channel).
           for (int start = 0; start < 2; ++start) {
             plain_start(kLite, home, mail_env(), [](App&) {});
             if (::testing::Test::HasFatalFailure()) return;
           }
           auto moved = base::parse_strict_value(read_file(lite_root(home) / "migrated-from-free.json"));
           ASSERT_TRUE(moved) << "no receipt";
           EXPECT_EQ((*moved)["status"], "COMPLETE") << moved->dump();
           EXPECT_EQ(writer_temporaries(lite_root(home)), std::vector<std::string>{});
           EXPECT_EQ(writer_temporaries(lite_state_root(home)), std::vector<std::string>{});
           std::vector<std::string> carried = saved;
           std::erase(carried, "core");
           plain_start(kLite, home, mail_env(), [&carried](App& app) { expect_saved_stores(app, carried); });
         }},
        first_started(), true, part());
}

TEST_P(CrashSweepPart, LiteFirstStartOverAPopulatedFreeChannel) {
  // The free channel as its owner leaves it: the stores saved by the program, then its mail.
  const fs::path populated = templates_->path() / "populated";
  copy_home(first_started(), populated);
  {
    auto app = App::start(kFree, populated, mail_env());
    ASSERT_TRUE(app);
    std::vector<std::string> saved;
    save_each_store(*app, saved);
    ASSERT_EQ(saved, (std::vector<std::string>{"family", "onboarding", "profile", "core"}));
    app->stop();
  }
  auto device = base::parse_strict_value(read_file(free_root(populated) / "device.json"));
  ASSERT_TRUE(device);
  const std::string device_id = (*device)["device_id"].get<std::string>();
  migration::testing::write_free_mail(free_root(populated), device_id);
  // Saves of the Transmit drafts stores the free program stopped before their renames: the House reply
  // store, and the one the program keeps in its state folder. Their temporaries are leftovers: they
  // neither stop the move nor reach the lite channel.
  stop_drafts_save_before_rename(free_root(populated) / "state", migration::house_owner_sha256(device_id));
  stop_drafts_save_before_rename(free_state_root(populated), base::sha256_hex("owner"));
  ASSERT_EQ(writer_temporaries(free_root(populated)).size(), 1u);
  ASSERT_EQ(writer_temporaries(free_state_root(populated)).size(), 1u);

  sweep({"the lite program's first start", kLite, {}, 0,
         [](const fs::path& home, const std::vector<std::string>&) {
           // Started plainly until the move has settled: one start completes it, a second finds it done.
           const fs::path receipt = lite_root(home) / "migrated-from-free.json";
           for (int start = 0; start < 2; ++start) {
             plain_start(kLite, home, mail_env(), [](App&) {});
             if (HasFatalFailure()) return;
           }
           auto moved = base::parse_strict_value(read_file(receipt));
           ASSERT_TRUE(moved) << "no receipt";
           EXPECT_EQ((*moved)["status"], "COMPLETE") << moved->dump();
           EXPECT_EQ((*moved)["rebind"], (Json{{"family", "imported"}, {"onboarding", "imported"}, {"profile", "imported"}}));
           EXPECT_EQ((*moved)["typed_mail"]["terminal_receipt"]["items"], 9u);
           const Json summary = migration::testing::read_recovered_store(lite_root(home) / "recovered-mail-v1");
           EXPECT_EQ(summary["items"], 9);
           EXPECT_EQ(summary["variants"],
                     (Json{{"HOUSE_REPLY", 2}, {"NATIVE_GMAIL_REPLY", 2}, {"OUTGOING_AUTHORED", 5}}));
           EXPECT_EQ(writer_temporaries(lite_root(home)), std::vector<std::string>{});
           EXPECT_EQ(writer_temporaries(lite_state_root(home)), std::vector<std::string>{});
           plain_start(kLite, home, mail_env(), [](App& app) {
             expect_saved_stores(app, {"family", "onboarding", "profile"});
           });
         }},
        populated, false, part());
}

INSTANTIATE_TEST_SUITE_P(Points, CrashSweepPart, ::testing::Range(0, kParts));

}  // namespace
}  // namespace tolva::testing
