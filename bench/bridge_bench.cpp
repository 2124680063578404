// Commands through the browser bridge of the real program, against a bare cpp-httplib loopback server
// answering a fixed JSON body, both asked by the same kept-alive client; and start to first answered
// command, the program in bridge mode against the bare server in a process of its own (this program
// run with --bare-server).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "tests/support/loopback_server.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Child;

// Both bare servers, the one on a thread here and the one in its own process, send this same body,
// so their rows rest on equal answers.
const char* kBody = R"({"modules":[{"module_id":"tolva.clocks","state":"ACTIVE"}],"ok":true})";

struct Target {
  int port = 0;
  std::string key;
};

// "http://127.0.0.1:PORT/index.html#key=KEY" as port and key.
Target parse_announce(const std::string& url) {
  Target t;
  auto colon = url.rfind(':');
  t.port = std::atoi(url.c_str() + colon + 1);
  t.key = url.substr(url.find("#key=") + 5);
  return t;
}

class App {
 public:
  App() : home_(fs::temp_directory_path() / ("tolva-bench-home-" + std::to_string(::getpid()))) {
    fs::create_directories(home_);
    const std::string h = home_.string();
    // HOME and the four XDG folders all point below the temporary home. Child places these entries
    // ahead of the inherited ones, so the owner's own folders are not picked up through them.
    child_.emplace(std::vector<std::string>{TOLVA_APP, "--bridge", "0"},
                   std::vector<std::string>{"HOME=" + h, "XDG_DATA_HOME=" + h + "/data", "XDG_STATE_HOME=" + h + "/state",
                                            "XDG_CACHE_HOME=" + h + "/cache", "XDG_CONFIG_HOME=" + h + "/config"});
    // This waits until the program announces its address, so a finished App has a target to ask.
    // End of output or line_after's 60-second limit aborts the benchmark.
    auto url = child_->line_after("TOLVA_BRIDGE ");
    if (!url) std::abort();
    target_ = parse_announce(*url);
  }
  ~App() {
    // The program is killed and reaped before its home is removed, so it cannot write there during
    // the removal. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    child_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  const Target& target() const { return target_; }
  fs::path home() const { return home_; }

 private:
  fs::path home_;
  std::optional<Child> child_;
  Target target_;
};

// Started on the first call and shared by the command rows. command_ours calls it before
// round_trip begins its loop, so the start is not in their figures.
App& app() {
  static App instance;
  return instance;
}

class BareServer {
 public:
  BareServer() {
    // The pattern takes any command name and the handler ignores the key, which is why
    // command_base can pass "k".
    server_.Post(R"(/ipc/(\w+))", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Tolva-Outcome", "resolve");
      res.set_content(kBody, "application/json");
    });
    server_.set_tcp_nodelay(true);
    // The socket already listens after the bind; connections wait in its backlog until the thread serves.
    const auto bound = server_.bind_loopback(0);
    if (!bound || !server_.serve("bare-server")) std::abort();
    port_ = *bound;
  }
  int port() const { return port_; }

 private:
  tolva::testing::LoopbackServer<> server_;
  int port_ = 0;
};

// No response at all and any status other than 200 both count as failure; the body is not looked
// at.
bool ask(httplib::Client& client, const Target& target, const std::string& command) {
  auto res = client.Post("/ipc/" + command, {{"X-Tolva-Key", target.key}}, "{}", "application/json");
  return res && res->status == 200;
}

void round_trip(benchmark::State& state, const Target& target, const std::string& command) {
  httplib::Client client("127.0.0.1", target.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // This untimed command opens the connection that keep-alive lets the timed ones reuse, and stops
  // the row early if the command is not answered.
  if (!ask(client, target, command)) {
    state.SkipWithError("the command failed");
    return;
  }
  for (auto _ : state) {
    if (!ask(client, target, command)) state.SkipWithError("the command failed");
  }
}

void command_ours(benchmark::State& state, std::string command) { round_trip(state, app().target(), command); }

void command_base(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; one server then answers them all.
  static BareServer server;
  round_trip(state, Target{server.port(), "k"}, "tolva_modules_list");
}

// Start to first answer: spawn, read the announced address, answer one command, stop.
void start_ours(benchmark::State& state) {
  for (auto _ : state) {
    // Making the home and, at the end of the iteration, killing the program and removing the home
    // are timed too.
    App fresh;
    httplib::Client client("127.0.0.1", fresh.target().port);
    if (!ask(client, fresh.target(), "tolva_owner_display_name")) state.SkipWithError("no first answer");
  }
}

void start_base(benchmark::State& state) {
  // posix_spawn does not search PATH, so the child needs a full path. It is read once, outside the
  // timed loop.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    Child child({self, "--bare-server"}, {});
    auto url = child.line_after("TOLVA_BRIDGE ");
    if (!url) {
      state.SkipWithError("the bare server did not start");
      break;
    }
    Target target = parse_announce(*url);
    httplib::Client client("127.0.0.1", target.port);
    if (!ask(client, target, "x")) state.SkipWithError("no first answer");
  }
}

int bare_server_main() {
  httplib::Server server;
  server.Post(R"(/ipc/(\w+))", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Tolva-Outcome", "resolve");
    res.set_content(kBody, "application/json");
  });
  server.set_tcp_nodelay(true);
  // The port is bound before it is announced, so the parent can connect as soon as it reads the
  // line.
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("TOLVA_BRIDGE http://127.0.0.1:%d/index.html#key=k\n", port);
  // Standard output is a pipe here and therefore buffered; without the flush the parent would wait
  // for a line still held in this process.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmarks are registered, so the child only serves and does not run them
  // itself.
  if (argc == 2 && std::string(argv[1]) == "--bare-server") return bare_server_main();
  benchmark::RegisterBenchmark("bridge modules list/ours", command_ours, std::string("tolva_modules_list"));
  benchmark::RegisterBenchmark("bridge modules list/base", command_base);
  benchmark::RegisterBenchmark("bridge owner name/ours", command_ours, std::string("tolva_owner_display_name"));
  benchmark::RegisterBenchmark("bridge owner name/base", command_base);
  benchmark::RegisterBenchmark("bridge app_state/ours", command_ours, std::string("app_state"));
  benchmark::RegisterBenchmark("bridge app_state/base", command_base);
  // Each iteration starts a whole process, so the count is fixed at five.
  benchmark::RegisterBenchmark("start to first answer bridge/ours", start_ours)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("start to first answer bridge/base", start_base)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
