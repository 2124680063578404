// The application in its GTK window under Xvfb (the window_app program: the program's window start plus
// a line when the first command is answered) against a bare WebKitGTK 4.1 window that loads a one-line page
// posting one script message (the bare_window program):
// - start to first answered command;
// - idle, some seconds after that first answer: resident memory of the UI process, of the web processes
//   below it and of all its processes together, and the CPU they use while idle;
// - the same idle figures for the program in bridge mode (after one answered command), against the bare
//   window.
// Every launch gets a fresh home folder, so each start is a first start, and a session bus of its own that
// ends with it (dbus-run-session): without one GLib starts a bus daemon on demand, which outlives the
// window. The bus is outside the figures: they are taken from the program's process and the processes
// below it. Resident memory is VmRSS summed over the processes; CPU is the time on a CPU of every thread,
// over the idle interval. After the run, nothing a launch started may be left.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Child;
using Clock = std::chrono::steady_clock;

// Time from the first answer until the program counts as idle, and the length of the idle measurement.
// The page's opening motion (the presence orb breathes twice for 6 s) is over by then.
constexpr auto kSettle = std::chrono::seconds(15);
constexpr auto kIdle = std::chrono::seconds(5);

class Xvfb {
 public:
  Xvfb() : child_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1440x900x24", "-nolisten", "tcp"}, {},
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

// One program started with a fresh home folder and a session bus of its own, both removed with it.
class Launch {
 public:
  explicit Launch(std::vector<std::string> args) : program_(fs::canonical(args.front())) {
    static std::atomic<int> serial{0};
    home_ = home_prefix() + std::to_string(serial++);
    fs::create_directories(home_);
    const std::string h = home_.string();
    args.insert(args.begin(), {"/usr/bin/dbus-run-session", "--"});
    child_.emplace(std::move(args),
                   std::vector<std::string>{
                       "HOME=" + h, "XDG_DATA_HOME=" + h + "/data", "XDG_STATE_HOME=" + h + "/state",
                       "XDG_CACHE_HOME=" + h + "/cache", "XDG_CONFIG_HOME=" + h + "/config",
                       "DISPLAY=" + display(),
                       // No accessibility bus: it would start a dbus-daemon for each launch.
                       "NO_AT_BRIDGE=1", "AT_SPI_BUS_ADDRESS=unix:path=" + h + "/no-accessibility-bus",
                       // The renderer the application picks for itself, given to the bare window too.
                       "WEBKIT_DISABLE_DMABUF_RENDERER=1"},
                   // Their warnings (no accessibility bus, ...) would break up the table.
                   Child::Errors::Dropped);
  }
  ~Launch() {
    child_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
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
  fs::path home_;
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

// Nanoseconds on a CPU of each living thread of `pids`, by thread id.
std::map<std::string, double> thread_cpu_ns(const std::vector<pid_t>& pids) {
  std::map<std::string, double> threads;
  for (pid_t pid : pids) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      threads[task.path().filename().string()] =
          std::strtod(read_file((task.path() / "schedstat").string()).c_str(), nullptr);
    }
  }
  return threads;
}

bool is_web_process(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/comm").rfind("WebKit", 0) == 0;
}

struct Idle {
  double app_bytes = 0;
  double web_bytes = 0;
  double total_bytes = 0;
  double cpu_share = 0;  // CPU seconds per second over the idle interval, all processes
};

// The figures of a program that has just answered its first command.
Idle measure_idle(pid_t root) {
  std::this_thread::sleep_for(kSettle);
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
  std::this_thread::sleep_for(kIdle);
  double used = 0;
  for (const auto& [thread, ns] : thread_cpu_ns(all)) {
    auto seen = before.find(thread);
    used += ns - (seen == before.end() ? 0 : seen->second);
  }
  idle.cpu_share = used / std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return idle;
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
const std::vector<std::string> kBareWindow{TOLVA_BARE_WINDOW};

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

// The bare window's idle figures, taken once per run of this program and set beside both modes.
const std::optional<Idle>& bare_idle() {
  static const std::optional<Idle> idle = []() -> std::optional<Idle> {
    Launch launch(kBareWindow);
    if (!launch.child().line_after("BARE_FIRST_ANSWER") || launch.program_pid() < 0) return std::nullopt;
    return measure_idle(launch.program_pid());
  }();
  return idle;
}

void idle_base(benchmark::State& state, bool with_parts) {
  display();
  for (auto _ : state) {
    const auto& idle = bare_idle();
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("start to first answer window/ours", start_ours)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("start to first answer window/base", start_base)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("idle window/ours", idle_window_ours)->Iterations(1);
  benchmark::RegisterBenchmark("idle window/base", idle_base, true)->Iterations(1);
  benchmark::RegisterBenchmark("idle bridge/ours", idle_bridge_ours)->Iterations(1);
  benchmark::RegisterBenchmark("idle bridge/base", idle_base, false)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto left = left_behind(); !left.empty()) {
    std::fprintf(stderr, "window_bench: %zu processes of its launches are still running:", left.size());
    for (pid_t pid : left) std::fprintf(stderr, " %d", pid);
    std::fprintf(stderr, "\n");
    return 3;
  }
  return 0;
}
