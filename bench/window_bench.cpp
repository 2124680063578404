// The application in its GTK window under Xvfb (the window_app program: the program's window start plus
// a line when the first command is answered) against a bare WebKitGTK 4.1 window that loads a one-line page
// posting one script message (the bare_window program):
// - start to first answered command;
// - idle, some seconds after that first answer: resident memory of the UI process, of the web processes
//   below it and of all its processes together, and the CPU they use while idle;
// - the same idle figures for the program in bridge mode (after one answered command), against the bare
//   window;
// - the window's idle figures with the world clocks shown, over one whole minute (four of their quarter-
//   minute redraws and one turn of the minute), against the bare window over the same length. Its home is
//   prepared by the program itself in bridge mode, as a person's would be: core setup completed, paired
//   with a fake House at the House address, the clocks module made ready, onboarding completed. The
//   window then gets three clocks through the page (window_app's probe), opens Home, and is probed before
//   and after the idle minute: every clock's time must be on screen and must have turned, else the row
//   fails. The fake House runs in this process, outside the figures; when the House port is taken the row
//   says so and is not measured.
// Every launch gets a fresh home folder, so each start is a first start (the clocks row's window starts
// in its prepared one), a runtime folder of its own and a session bus of its own that ends with it
// (dbus-run-session, activating nothing): without one GLib starts a bus daemon on demand, which outlives the
// window. The bus is outside the figures: they are taken from the program's process and the processes
// below it. Resident memory is VmRSS summed over the processes; CPU is the time on a CPU of every thread,
// over the idle interval. After the run, nothing a launch started may be left.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "src/base/json.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/support/eventually.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Child;
using tolva::base::Json;
using tolva::testing::FakeHouse;
using Clock = std::chrono::steady_clock;

// Time from the first answer until the program counts as idle, and the length of the idle measurement.
// The page's opening motion (the presence orb breathes twice for 6 s) is over by then.
constexpr auto kSettle = std::chrono::seconds(15);
// TOLVA_WINDOW_BENCH_SETTLE=SECONDS: a longer settle, to take a program apart once all it does at rest
// is in its stride (the idle rows then say something else than the table's).
Clock::duration settle() {
  const char* given = std::getenv("TOLVA_WINDOW_BENCH_SETTLE");
  return given ? std::chrono::seconds(std::atoi(given)) : Clock::duration(kSettle);
}
constexpr auto kIdle = std::chrono::seconds(5);
// With the clocks shown: a whole minute holds each of their quarter-minute redraws and the turn of the
// minute once, wherever it starts.
constexpr auto kClocksIdle = std::chrono::seconds(60);
const std::vector<std::string> kClockZones{"Asia/Tokyo", "America/New_York", "Pacific/Kiritimati"};

// It does not reset when its last client leaves: a launch that connects during a reset is refused.
class Xvfb {
 public:
  Xvfb()
      : child_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1440x900x24", "-nolisten", "tcp", "-noreset"}, {},
               Child::Errors::Dropped) {
    auto number = child_.line_after("");
    if (!number) std::abort();
    display_ = ":" + *number;
  }
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

const std::string& display() {
  static Xvfb xvfb;
  return xvfb.display();
}

// The start of the home folders of this run's launches.
std::string home_prefix() { return (fs::temp_directory_path() / "tolva-window-bench-").string() + std::to_string(::getpid()) + "-"; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A home folder of this run, removed with it.
class Home {
 public:
  Home() {
    static std::atomic<int> serial{0};
    path_ = home_prefix() + std::to_string(serial++);
    fs::create_directories(path_);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One program started with a session bus of its own, ended with it, in a fresh home folder removed with
// it or in the given one.
class Launch {
 public:
  explicit Launch(std::vector<std::string> args, const Home* home = nullptr) : program_(fs::canonical(args.front())) {
    if (!home) {
      own_home_.emplace();
      home = &*own_home_;
    }
    const std::string h = home->path().string();
    // The bus activates no services (its configuration names no service folder): a desktop portal or a
    // keyring daemon started on demand would outlive the launch, and the document portal mounts a file
    // system in the runtime folder.
    args.insert(args.begin(), {"/usr/bin/dbus-run-session",
                               "--config-file=" TOLVA_SOURCE_DIR "/tests/support/session-bus.conf", "--"});
    fs::create_directories(h + "/runtime");
    fs::permissions(h + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    child_.emplace(std::move(args),
                   std::vector<std::string>{
                       "HOME=" + h, "XDG_DATA_HOME=" + h + "/data", "XDG_STATE_HOME=" + h + "/state",
                       "XDG_CACHE_HOME=" + h + "/cache", "XDG_CONFIG_HOME=" + h + "/config",
                       "XDG_RUNTIME_DIR=" + h + "/runtime", "DISPLAY=" + display(),
                       // No accessibility bus: it would start a dbus-daemon for each launch.
                       "NO_AT_BRIDGE=1", "AT_SPI_BUS_ADDRESS=unix:path=" + h + "/no-accessibility-bus",
                       // The renderer the application picks for itself, given to the bare window too.
                       "WEBKIT_DISABLE_DMABUF_RENDERER=1"},
                   // Their warnings (no accessibility bus, ...) would break up the table.
                   Child::Errors::Dropped);
  }
  ~Launch() { child_.reset(); }
  Child& child() { return *child_; }

  // The measured program's own process, below the bus session; -1 when it is gone.
  pid_t program_pid() const {
    for (pid_t pid : bench::descendants(child_->pid())) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program_) return pid;
    }
    return -1;
  }

 private:
  fs::path program_;
  std::optional<Home> own_home_;  // destroyed after the child
  std::optional<Child> child_;
};

// The processes still running with the home folder of one of this run's launches.
std::vector<pid_t> left_behind() {
  const std::string marker = "HOME=" + home_prefix();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = read_file(entry.path().string() + "/environ");
    for (std::size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
      if (environment.compare(at, marker.size(), marker) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (environment.find('\0', at) == std::string::npos) break;
    }
  }
  return found;
}

double resident_bytes(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

// The command name of a process or thread, from its comm file.
std::string comm_of(const fs::path& dir) {
  std::string name = read_file((dir / "comm").string());
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

struct ThreadTime {
  double ns = 0;
  std::string name;  // "process comm / thread comm"
};

// Nanoseconds on a CPU of each living thread of `pids`, by thread id.
std::map<std::string, ThreadTime> thread_cpu_ns(const std::vector<pid_t>& pids) {
  std::map<std::string, ThreadTime> threads;
  for (pid_t pid : pids) {
    const fs::path process = "/proc/" + std::to_string(pid);
    const std::string process_name = comm_of(process);
    std::error_code error;
    for (const auto& task : fs::directory_iterator(process / "task", error)) {
      threads[task.path().filename().string()] = {
          std::strtod(read_file((task.path() / "schedstat").string()).c_str(), nullptr),
          process_name + " / " + comm_of(task.path())};
    }
  }
  return threads;
}

// TOLVA_WINDOW_BENCH_THREADS set: each idle interval also prints, on standard error, the time of every
// thread that ran in it, the busiest first, so that a figure can be taken apart by process and thread.
bool print_threads() { return std::getenv("TOLVA_WINDOW_BENCH_THREADS") != nullptr; }

bool is_web_process(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/comm").rfind("WebKit", 0) == 0;
}

struct Idle {
  double app_bytes = 0;
  double web_bytes = 0;
  double total_bytes = 0;
  double cpu_share = 0;  // CPU seconds per second over the idle interval, all processes
};

// The figures of a settled program over an idle interval of `length`.
Idle measure_interval(pid_t root, Clock::duration length) {
  Idle idle;
  std::vector<pid_t> all{root};
  for (pid_t pid : bench::descendants(root)) all.push_back(pid);
  for (pid_t pid : all) {
    const double bytes = resident_bytes(pid);
    idle.total_bytes += bytes;
    if (pid == root) {
      idle.app_bytes = bytes;
    } else if (is_web_process(pid)) {
      idle.web_bytes += bytes;
    }
  }
  // A thread that ends during the interval takes its time with it; one that starts counts from zero.
  const auto before = thread_cpu_ns(all);
  const auto start = Clock::now();
  std::this_thread::sleep_for(length);
  double used = 0;
  std::vector<std::pair<double, std::string>> by_thread;
  for (const auto& [thread, time] : thread_cpu_ns(all)) {
    auto seen = before.find(thread);
    const double spent = time.ns - (seen == before.end() ? 0 : seen->second.ns);
    used += spent;
    if (spent > 0) by_thread.emplace_back(spent, time.name + " (" + thread + ")");
  }
  const double elapsed_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  idle.cpu_share = used / elapsed_ns;
  if (print_threads()) {
    std::sort(by_thread.rbegin(), by_thread.rend());
    std::fprintf(stderr, "window_bench: %.1f s idle, %.3f %% of a core in all; by thread, ms:\n", elapsed_ns / 1e9,
                 idle.cpu_share * 100);
    for (const auto& [spent, name] : by_thread) std::fprintf(stderr, "  %9.2f  %s\n", spent / 1e6, name.c_str());
  }
  return idle;
}

// The figures of a program that has just answered its first command.
Idle measure_idle(pid_t root, Clock::duration length = kIdle) {
  std::this_thread::sleep_for(settle());
  return measure_interval(root, length);
}

void report(benchmark::State& state, const Idle& idle, bool with_parts) {
  if (with_parts) {
    state.counters["app process resident [bytes]"] = idle.app_bytes;
    state.counters["web processes resident [bytes]"] = idle.web_bytes;
  }
  state.counters["all processes resident [bytes]"] = idle.total_bytes;
  state.counters["cpu [cpu]"] = idle.cpu_share;
}

const std::vector<std::string> kWindowApp{TOLVA_WINDOW_APP};
// TOLVA_WINDOW_BENCH_BARE_CALLS=N: the bare window also makes N message round trips every 2,500 ms, as
// many as the journal loop's cycle asks of the program, so that a table shows what Home at rest costs
// beyond the engine's own price of those round trips.
std::vector<std::string> bare_window() {
  std::vector<std::string> program{TOLVA_BARE_WINDOW};
  if (const char* calls = std::getenv("TOLVA_WINDOW_BENCH_BARE_CALLS")) program.emplace_back(calls);
  return program;
}
const std::vector<std::string> kBareWindow = bare_window();

void start_window(benchmark::State& state, const std::vector<std::string>& program, const std::string& answer) {
  display();
  for (auto _ : state) {
    const auto start = Clock::now();
    Launch launch(program);
    if (!launch.child().line_after(answer)) {
      state.SkipWithError("no first answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void start_ours(benchmark::State& state) { start_window(state, kWindowApp, "TOLVA_FIRST_ANSWER"); }
void start_base(benchmark::State& state) { start_window(state, kBareWindow, "BARE_FIRST_ANSWER"); }

// The bare window's idle figures over an interval of `length`, taken once per run of this program and
// set beside every row measured over that length.
const std::optional<Idle>& bare_idle(Clock::duration length) {
  static std::map<Clock::rep, std::optional<Idle>> taken;
  auto [at, inserted] = taken.try_emplace(length.count());
  if (inserted) {
    Launch launch(kBareWindow);
    if (launch.child().line_after("BARE_FIRST_ANSWER") && launch.program_pid() >= 0) {
      at->second = measure_idle(launch.program_pid(), length);
    }
  }
  return at->second;
}

void idle_base(benchmark::State& state, bool with_parts, Clock::duration length) {
  display();
  for (auto _ : state) {
    const auto& idle = bare_idle(length);
    if (!idle) {
      state.SkipWithError("the bare window did not answer");
      break;
    }
    report(state, *idle, with_parts);
  }
}

void idle_window_ours(benchmark::State& state) {
  for (auto _ : state) {
    Launch launch(kWindowApp);
    if (!launch.child().line_after("TOLVA_FIRST_ANSWER") || launch.program_pid() < 0) {
      state.SkipWithError("no first answer");
      break;
    }
    report(state, measure_idle(launch.program_pid()), true);
  }
}

void idle_bridge_ours(benchmark::State& state) {
  for (auto _ : state) {
    Launch launch({TOLVA_APP, "--bridge", "0"});
    auto url = launch.child().line_after("TOLVA_BRIDGE ");
    if (!url) {
      state.SkipWithError("the bridge did not start");
      break;
    }
    // "http://127.0.0.1:PORT/index.html#key=KEY"
    const int port = std::atoi(url->c_str() + url->rfind(':') + 1);
    const std::string key = url->substr(url->find("#key=") + 5);
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/ipc/tolva_owner_display_name", {{"X-Tolva-Key", key}}, "{}", "application/json");
    if (!res || res->status != 200 || launch.program_pid() < 0) {
      state.SkipWithError("no first answer");
      break;
    }
    report(state, measure_idle(launch.program_pid()), false);
  }
}

// The member `key` of `value` as text; empty when it is not text.
std::string text_of(const Json& value, const char* key) {
  auto it = value.is_object() ? value.find(key) : value.end();
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool says_ok(const Json& value) {
  auto it = value.is_object() ? value.find("ok") : value.end();
  return it != value.end() && *it == true;
}

// The program in bridge mode, reached over its loopback address with its key.
class BridgeClient {
 public:
  // `url`: "http://127.0.0.1:PORT/index.html#key=KEY".
  explicit BridgeClient(const std::string& url)
      : client_("127.0.0.1", std::atoi(url.c_str() + url.rfind(':') + 1)), key_(url.substr(url.find("#key=") + 5)) {
    // Core setup reads the machine; on a busy machine that takes a while.
    client_.set_read_timeout(std::chrono::seconds(120));
  }

  // The answer of a command that resolved, else what it answered.
  std::expected<Json, std::string> call(const std::string& command, const Json& args) {
    auto res = client_.Post("/ipc/" + command, {{"X-Tolva-Key", key_}}, tolva::base::compact_json(args), "application/json");
    if (!res) return std::unexpected(command + ": no answer");
    auto value = tolva::base::parse_json(res->body);
    if (res->status != 200 || res->get_header_value("X-Tolva-Outcome") != "resolve" || !value) {
      return std::unexpected(command + " answered " + std::to_string(res->status) + " " + res->body);
    }
    return *value;
  }

 private:
  httplib::Client client_;
  std::string key_;
};

// Prepares `home` as a person's is when the clocks show, through the program in bridge mode: core setup
// completed, paired with `house` (approved at the House), the clocks module ready, onboarding completed.
// The program then ends on SIGTERM, as at the end of a session. Empty when done, else what failed.
std::string prepare_home(const Home& home, FakeHouse& house) {
  Launch launch({TOLVA_APP, "--bridge", "0"}, &home);
  auto url = launch.child().line_after("TOLVA_BRIDGE ");
  if (!url) return "the bridge did not start";
  BridgeClient bridge(*url);
  const Json core_steps[] = {
      {{"action", "status"}},
      {{"action", "check_machine"}},
      {{"action", "configure_array"}, {"mode", "LOCAL_ONLY"}, {"devices", Json::array()},
       {"selection", {{"product", "APP"}, {"segment", "PERSONAL"}, {"tier", "starter"}}}},
      {{"action", "prepare_bundled"}},
      {{"action", "accept_disclosures"}, {"acknowledged", true}},
      {{"action", "complete"}},
  };
  for (const Json& request : core_steps) {
    auto answer = bridge.call("tolva_core_request", {{"request", request}});
    if (!answer) return answer.error();
    if (!says_ok(*answer)) return "core setup " + text_of(request, "action") + ": " + tolva::base::compact_json(*answer);
  }

  auto asked = bridge.call("ask_house", {{"url", house.url()}});
  if (!asked) return asked.error();
  if (text_of(*asked, "fingerprint") != house.fingerprint()) return "ask_house: " + tolva::base::compact_json(*asked);
  auto paired = bridge.call("pair", {{"url", house.url()}, {"fingerprint", house.fingerprint()}});
  if (!paired) return paired.error();
  if (!says_ok(*paired)) return "pair: " + tolva::base::compact_json(*paired);
  house.push_poll(FakeHouse::Poll::Approved);
  auto connected = bridge.call("poll_pairing", Json::object());
  if (!connected) return connected.error();
  if (text_of(*connected, "conn") != "Connected") return "poll_pairing: " + tolva::base::compact_json(*connected);

  auto ready = bridge.call("tolva_module_transition", {{"moduleId", "tolva.clocks"}, {"state", "READY"}});
  if (!ready) return ready.error();

  // Onboarding as its walk ends: the owner's name given, the review screen reached, then completed.
  const Json onboarding_steps[] = {
      {{"op", "get"}},
      {{"op", "save"}, {"phase", "welcome"}, {"sub", "review"}, {"preferences", {{"user_name", "Ada"}}}},
      {{"op", "complete"}, {"acknowledgement", "LOCAL_PREFERENCES_ONLY"}},
  };
  Json generation;
  for (Json request : onboarding_steps) {
    if (!generation.is_null()) request["expected_generation"] = generation;
    auto answer = bridge.call("tolva_onboarding", {{"request", request}});
    if (!answer) return answer.error();
    auto data = says_ok(*answer) ? answer->find("data") : answer->end();
    if (data == answer->end() || !data->is_object() || !data->contains("generation")) {
      return "onboarding " + text_of(request, "op") + ": " + tolva::base::compact_json(*answer);
    }
    generation = (*data)["generation"];
  }

  const pid_t program = launch.program_pid();
  if (program < 0 || ::kill(program, SIGTERM) != 0) return "the bridge program ended by itself";
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    if (launch.program_pid() < 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "the bridge program did not end on SIGTERM";
}

// Runs window_app's probe in the page once; its report, or nothing when none came.
std::optional<Json> probe(Launch& launch) {
  const pid_t program = launch.program_pid();
  if (program < 0 || ::kill(program, SIGWINCH) != 0) return std::nullopt;
  auto line = launch.child().line_after("TOLVA_PROBE ", std::chrono::seconds(30));
  if (!line) return std::nullopt;
  auto report = tolva::base::parse_json(*line);
  if (!report || !report->is_object()) return std::nullopt;
  return *report;
}

// The times of the local clock and of every chosen one, when all of them are on screen.
std::optional<std::vector<std::string>> clock_times(const std::optional<Json>& report) {
  if (!report || text_of(*report, "stage") != "clocks") return std::nullopt;
  auto times = report->find("times");
  auto on_screen = report->find("on_screen");
  if (times == report->end() || !times->is_array() || times->size() != kClockZones.size() + 1) return std::nullopt;
  if (on_screen == report->end() || *on_screen != times->size()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& t : *times) {
    if (!t.is_string()) return std::nullopt;
    texts.push_back(t.get<std::string>());
  }
  return texts;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

void idle_clocks_ours(benchmark::State& state) {
  display();
  for (auto _ : state) {
    FakeHouse house(7433);
    if (!house.listening()) {
      std::fprintf(stderr, "window_bench: the House port 127.0.0.1:7433 is taken, so the window with the clocks "
                           "shown cannot be paired: that row is not measured\n");
      state.SkipWithError("the House port 127.0.0.1:7433 is taken");
      break;
    }
    // What the paired page reads at rest, as the browser test of the clocks scripts it.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    house.set_reply("GET", "/house/status", 200,
                    R"({"desktop_decision_context":"right-pane.v1","mirell_detail":{"open_proposals":0},"ok":true})");
    house.set_journal(2, {Json{{"seq", 1}, {"type", "user.message.committed"}, {"at", std::floor(now) - 900},
                               {"text", "Is the boiler service booked?"}},
                          Json{{"seq", 2}, {"type", "tolva.response.committed"}, {"at", std::floor(now) - 890},
                               {"text", "Yes, on Thursday."}}});
    Home home;
    if (auto failed = prepare_home(home, house); !failed.empty()) {
      state.SkipWithError(("preparing the home: " + failed).c_str());
      break;
    }
    std::vector<std::string> args{TOLVA_WINDOW_APP, "--probe-clocks"};
    args.insert(args.end(), kClockZones.begin(), kClockZones.end());
    Launch launch(args, &home);
    if (!launch.child().line_after("TOLVA_FIRST_ANSWER") || launch.program_pid() < 0) {
      state.SkipWithError("no first answer");
      break;
    }
    // The first probe chooses the clocks and loads the page again; the next ones open Home.
    std::optional<Json> last;
    for (const auto deadline = Clock::now() + std::chrono::seconds(120);
         !clock_times(last = probe(launch)) && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!clock_times(last)) {
      state.SkipWithError(("the clocks are not on screen: " + (last ? tolva::base::compact_json(*last) : "no probe answer")).c_str());
      break;
    }
    std::this_thread::sleep_for(settle());
    const auto before = clock_times(probe(launch));
    const Idle idle = measure_interval(launch.program_pid(), kClocksIdle);
    last = probe(launch);
    const auto after = clock_times(last);
    if (!before || !after) {
      state.SkipWithError(("the clocks left the screen: " + (last ? tolva::base::compact_json(*last) : "no probe answer")).c_str());
      break;
    }
    // A whole minute lies between the two probes, so every clock must show another time.
    bool turned = true;
    for (std::size_t i = 0; i < before->size(); ++i) turned = turned && (*before)[i] != (*after)[i];
    if (!turned) {
      state.SkipWithError(("the clocks did not turn: " + joined(*before) + " then " + joined(*after)).c_str());
      break;
    }
    report(state, idle, true);
    state.SetLabel(std::to_string(after->size()) + " clocks on screen, turned from " + joined(*before) + " to " + joined(*after));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("start to first answer window/ours", start_ours)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("start to first answer window/base", start_base)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("idle window/ours", idle_window_ours)->Iterations(1);
  benchmark::RegisterBenchmark("idle window/base", idle_base, true, kIdle)->Iterations(1);
  benchmark::RegisterBenchmark("idle bridge/ours", idle_bridge_ours)->Iterations(1);
  benchmark::RegisterBenchmark("idle bridge/base", idle_base, false, kIdle)->Iterations(1);
  benchmark::RegisterBenchmark("idle window, clocks shown/ours", idle_clocks_ours)->Iterations(1);
  benchmark::RegisterBenchmark("idle window, clocks shown/base", idle_base, true, kClocksIdle)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A launch's last processes may still be on their way out on a busy machine: only those still running
  // once they have had time to end are left behind.
  tolva::testing::eventually([] { return left_behind().empty(); });
  if (auto left = left_behind(); !left.empty()) {
    std::fprintf(stderr, "window_bench: %zu processes of its launches are still running:", left.size());
    for (pid_t pid : left) std::fprintf(stderr, " %d", pid);
    std::fprintf(stderr, "\n");
    return 3;
  }
  return 0;
}
