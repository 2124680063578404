// The process entry: creates the shell application over the GTK window (or, with --bridge, the browser
// bridge), registers the window-event handler, the setup callback and the command dispatcher, checks the
// embedded context and hands the main thread to the shell's event loop.
//
//   brask-tolva-free                                 the native window
//   brask-tolva-free --bridge [PORT] [--bridge-window LABEL]...
//                                                    the page and commands over http://127.0.0.1:PORT
//   brask-tolva-free --version                       prints "<product name> <version>" and exits
//   brask-tolva-free --help                          prints the usage and every option and exits
//
// The lite program, brask-tolva-lite, is built from this same source and takes the same arguments.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/setup.hpp"
#include "src/base/thread.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/bridge_backend.hpp"
#include "src/shell/gtk_backend.hpp"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct Options {
  bool version = false;
  bool help = false;
  bool bridge = false;
  std::optional<int> port;  // none: the bridge's stable default port
  std::vector<std::string> extra_windows;
};

bool parse_port(std::string_view text, std::optional<int>& port) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  port = value;
  return true;
}

std::string usage_line() {
  return "usage: " + std::string(tolva::app::executable_name()) +
         " [--help] [--version] [--bridge [PORT]] [--bridge-window LABEL]...\n";
}

std::string help_text() {
  const std::string port = std::to_string(tolva::shell::kDefaultBridgePort);
  return usage_line() + "\n" + std::string(tolva::app::product_name()) +
         " opens its page in a window of its own, or with --bridge serves it to a browser.\n\n"
         "  --help                 print this help and exit\n"
         "  --version              print the product name and version and exit\n"
         "  --bridge [PORT]        serve the page on http://127.0.0.1:PORT instead of opening a window, and\n"
         "                         print the address to open; without PORT the address stays the same from\n"
         "                         one start to the next: port " + port + ", or a free port while " + port + "\n"
         "                         is taken; 0 picks a free port\n"
         "  --bridge-window LABEL  with --bridge: serve one more window named LABEL and print its key\n";
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      options.version = true;
    } else if (arg == "--help") {
      options.help = true;
    } else if (arg == "--bridge") {
      options.bridge = true;
      if (i + 1 < argc && parse_port(argv[i + 1], options.port)) ++i;
    } else if (arg == "--bridge-window" && i + 1 < argc) {
      options.extra_windows.emplace_back(argv[++i]);
    } else {
      std::fputs(usage_line().c_str(), stderr);
      return false;
    }
  }
  if (!options.extra_windows.empty() && !options.bridge) {
    std::fprintf(stderr, "--bridge-window needs --bridge\n");
    return false;
  }
  return true;
}

// SIGTERM and SIGINT end the loop cleanly. Threads that libraries start before main have them unblocked,
// so either may arrive on any thread: the handler only writes a byte to this pipe, and the thread that
// reads it asks the loop to quit.
int stop_pipe[2] = {-1, -1};
constexpr char kStopSignalled = 1;
constexpr char kLoopEnded = 0;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = kStopSignalled;
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

bool catch_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Waits for a stop signal (or the end of the loop) and asks the loop to quit.
void watch_stop_signals(tolva::shell::App& app) {
  char byte = kLoopEnded;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (byte == kStopSignalled) app.backend().quit();
}

// The bridge keeps a descriptor for every connection a local program opens, up to bounds it sizes to the
// descriptors the process may open: it may open as many as its hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The embedded context: the page's entry must be in the asset table and decompress.
bool build_context() { return tolva::shell::serve_asset("index.html", "").has_value(); }

}  // namespace

int main(int argc, char** argv) {
  // glibc gives allocating threads heap arenas of their own (up to 8 per core), each keeping freed memory
  // resident; with the web view's and our worker threads that is many MiB of idle memory. Two arenas are
  // enough for our few threads.
  mallopt(M_ARENA_MAX, 2);
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  if (options.help) {
    std::fputs(help_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.version) {
    std::printf("%s\n", tolva::app::version_line().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  if (!catch_stop_signals()) {
    std::fprintf(stderr, "BRASK.TOLVA failed to start: cannot watch for stop signals: %s\n", std::strerror(errno));
    return 1;
  }

  std::unique_ptr<tolva::shell::Backend> backend;
  if (options.bridge) {
    raise_descriptor_limit();
    backend = std::make_unique<tolva::shell::BridgeBackend>(
        tolva::shell::BridgeOptions{options.port, options.extra_windows, stdout});
  } else {
    backend = std::make_unique<tolva::shell::GtkBackend>(tolva::shell::DesktopIdentity{
        std::string(tolva::app::executable_name()), std::string(tolva::app::product_name()),
        std::string(tolva::app::kWindowIconAsset)});
  }
  tolva::shell::App app(std::move(backend));
  tolva::app::install_hooks(app, tolva::app::SetupEnvironment::from_process());

  // The context is built on its own thread with a large stack, as the shell expects, and joined.
  bool context_ok = false;
  auto context = tolva::base::start_thread("tolva-context", [&context_ok] { context_ok = build_context(); },
                                           kContextStack);
  if (!context) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  context->join();
  if (!context_ok) {
    std::fprintf(stderr, "BRASK.TOLVA: the embedded context failed during its creation\n");
    return 101;
  }

  // Without it a stop signal would go unheard: start-up ends here, as when the signals cannot be caught.
  auto stopper = tolva::base::start_thread("tolva-stop", [&app] { watch_stop_signals(app); });
  if (!stopper) {
    std::fprintf(stderr, "BRASK.TOLVA failed to start: cannot watch for stop signals: %s\n",
                 stopper.error().c_str());
    return 1;
  }
  auto status = app.run();
  const char ended = kLoopEnded;
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &ended, 1);
  stopper->join();
  tolva::app::stop_children(app);
  if (!status) {
    // A loop that never got ready could not build the application; a setup error carries its own words.
    if (app.ready()) {
      std::fprintf(stderr, "%s\n", status.error().c_str());
    } else {
      std::fprintf(stderr, "BRASK.TOLVA failed to start: %s\n", status.error().c_str());
    }
  }
  // No own code runs at exit: command bodies may still be running on the executor's threads and hold the
  // app and its states, so the process ends without destroying them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status ? 0 : 1);
}
