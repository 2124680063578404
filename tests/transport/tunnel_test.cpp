// The ssh tunnel start against stub ssh programs (real child processes), its identity and disposal, and
// the local-network probe against real loopback sockets.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "src/platform/network_probe.hpp"
#include "tests/transport/transport_support.hpp"

namespace tolva {

using house::Config;
using house::NetworkProbe;
using house::TransportEnv;
using house::TunnelChild;
using house::TunnelIdentity;
using house::kHouseConfigInvalid;
using house::kHouseLocalNetworkDenied;
using house::kHouseLocalNetworkUnavailable;
using house::kHouseReadinessFailed;
using house::kHouseSshUnavailable;
using house::read_tunnel_identity;
using house::spawn_ssh_tunnel;
using house::ssh_tunnel_arguments;
using house::verify_tunnel_child;

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace transport_testing;
using namespace std::chrono_literals;

// A file that can't be opened gives an empty list instead of an error, so a comparison with
// expected lines fails instead of throwing. The newline that ends the last line adds no empty
// entry.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A new fixture is built for each test, so the pid and args files that a stub leaves in its own
// folder ($D, here the TempDir) start out absent. The environment from env_for writes to sink_
// through a captured pointer and must not be used after the fixture is gone.
class TunnelTest : public ::testing::Test {
 protected:
  TransportEnv env_for(const fs::path& stub) {
    TransportEnv env;
    env.ssh_program = stub.string();
    // Ready with reason 0 lets a start get past the probe and on to the stub; tests about the
    // probe replace this member.
    env.probe = fixed_probe(platform::kProbeReady, 0);
    env.write_line = sink_.writer();
    // Set explicitly so that the diagnostics environment variable of the machine running the tests
    // has no say; DiagnosticsVariableMustBeExactlyOne resets this member to bring the variable
    // back in.
    env.diagnostics = false;
    return env;
  }
  // The program is named "ssh" each time, so a second call within one test overwrites the first
  // stub.
  fs::path stub(const std::string& body) { return write_stub(tmp_.path(), "ssh", body); }

  TempDir tmp_;
  LineSink sink_;
};

// The stub writes its arguments before it becomes cat, and the start succeeds only once cat has
// echoed the readiness line. The args file is therefore complete by the time the tunnel is
// returned, and no waiting is needed.
TEST_F(TunnelTest, StartsSshWithTheExactArgumentVector) {
  fs::path ssh = stub(kEchoStub);
  auto tunnel = spawn_ssh_tunnel(sample_config(), env_for(ssh));
  ASSERT_TRUE(tunnel) << tunnel.error();
  const std::vector<std::string> want = {ssh.string(),
                                         "-F",
                                         "/dev/null",
                                         "-T",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "StrictHostKeyChecking=yes",
                                         "-o",
                                         "ExitOnForwardFailure=yes",
                                         "-o",
                                         "ConnectTimeout=8",
                                         "-o",
                                         "ServerAliveInterval=5",
                                         "-o",
                                         "ServerAliveCountMax=2",
                                         "-o",
                                         "ForwardAgent=no",
                                         "-o",
                                         "PermitLocalCommand=no",
                                         "-o",
                                         "ControlMaster=no",
                                         "-o",
                                         "ControlPath=none",
                                         "-o",
                                         "ControlPersist=no",
                                         "-L",
                                         "127.0.0.1:7433:127.0.0.1:7433",
                                         "-p",
                                         "2222",
                                         "tolva@192.168.1.20",
                                         "/bin/cat"};
  EXPECT_EQ(read_lines(tmp_ / "args"), want);
  EXPECT_EQ(want.size(), 32u);  // argv[0] and the 31 arguments
  // The argument builder leaves out the program itself, hence the comparison from the second
  // element on.
  EXPECT_EQ(ssh_tunnel_arguments(sample_config()), std::vector<std::string>(want.begin() + 1, want.end()));

  // The recorded identity is this very child of ours.
  ASSERT_TRUE(tunnel->identity());
  // The stub ends in exec, so cat keeps the pid of the shell that was spawned and the identity
  // stays valid across that change of program.
  EXPECT_EQ(tunnel->identity()->pid, tunnel->pid());
  EXPECT_EQ(tunnel->identity()->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(tunnel->identity()->uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_TRUE(verify_tunnel_child(*tunnel));
  // Its input stays open: the remote side is still running.
  ASSERT_NE(tunnel->child(), nullptr);
  EXPECT_GE(tunnel->child()->stdin_fd(), 0);
  // A negative descriptor means this side no longer holds the output pipe: it served the readiness
  // echo, and only the input is kept for the life of the tunnel.
  EXPECT_LT(tunnel->child()->stdout_fd(), 0);

  // Copied first, because the pid is still needed for the reaped check after the tunnel has given
  // up its child.
  const pid_t pid = tunnel->pid();
  EXPECT_EQ(tunnel->dispose(), TunnelChild::Disposal::Exited);
  EXPECT_TRUE(reaped(pid));
  // Disposing twice is allowed: the second call finds no child left and reports None.
  EXPECT_EQ(tunnel->dispose(), TunnelChild::Disposal::None);
}

// A start counts as ready only if the line written to the child comes back exactly, followed by
// nothing else. The stubs each bend that echo in one way.
TEST_F(TunnelTest, ReadinessOutcomes) {
  const std::string ready = "ok";
  const std::string failed(kHouseReadinessFailed);
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // In the two-piece case head sends bytes 1 to 20, and after 0.2 seconds tail sends byte 21
  // onward with the newline, so the reader has to join partial reads. The banner fails although
  // the right echo follows it, and the repeated line fails although its first copy is right. Both
  // end-of-file cases fail too, whether nothing or a part of the echo came before.
  const Case kCases[] = {
      {"echo in one piece", kEchoStub, ready},
      {"echo in two pieces",
       "echo $$ > \"$D/pid\"\nIFS= read -r line\nprintf '%s' \"$line\" | head -c 20\nsleep 0.2\n"
       "printf '%s\\n' \"$line\" | tail -c +21\nexec cat > /dev/null",
       ready},
      {"a banner first", "echo $$ > \"$D/pid\"\necho 'Welcome to the household machine'\nexec cat", failed},
      {"a wrong echo", "echo $$ > \"$D/pid\"\nIFS= read -r line\nprintf '%sX\\n' \"$line\"\nexec cat > /dev/null", failed},
      {"an echo that runs on", "echo $$ > \"$D/pid\"\nIFS= read -r line\nprintf '%s\\n%s\\n' \"$line\" \"$line\"\nexec cat",
       failed},
      {"end of file (login refused)", "echo $$ > \"$D/pid\"\nexit 255", failed},
      {"end of file after a partial echo",
       "echo $$ > \"$D/pid\"\nIFS= read -r line\nprintf '%s' \"$line\" | head -c 20\nexit 0", failed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this, read_pid could pick up the pid of the previous case and the reaped check would
    // pass for the wrong child. Removing a file that isn't there is no error, which covers the
    // first round.
    fs::remove(tmp_ / "pid");
    auto tunnel = spawn_ssh_tunnel(sample_config(), env_for(stub(c.body)));
    // Success is folded into the text "ok", so one comparison covers both the outcome and the
    // exact error.
    EXPECT_EQ(tunnel ? ready : tunnel.error(), c.want);
    auto pid = read_pid(tmp_ / "pid");
    // Each stub writes its pid as its first step, before it can echo or exit, so the file is there
    // once the start has an outcome.
    ASSERT_TRUE(pid);
    if (tunnel) {
      EXPECT_TRUE(verify_tunnel_child(*tunnel));
      // Only a successful start hands over a child to dispose of. After a failed one the caller
      // holds nothing, so the start itself must have reaped it.
      tunnel->dispose();
    }
    // Whatever happened, the child is gone and reaped.
    EXPECT_TRUE(reaped(*pid));
  }
}

// The stub copies its output to descriptor 3 before cat is redirected to /dev/null. Cat inherits
// that copy, so the pipe stays open and the reader sees neither data nor end of file; only the
// deadline can end the wait.
TEST_F(TunnelTest, ReadinessTimesOutOnTheInjectedClock) {
  base::FakeClock clock;
  // Keeps its output open without ever writing to it.
  TransportEnv env = env_for(stub("echo $$ > \"$D/pid\"\nexec 3>&1\nexec cat > /dev/null"));
  env.clock = &clock;
  // Each wait that sees nothing passes in real time too, so a short deadline keeps the test quick.
  env.timings.readiness_wait = std::chrono::seconds(1);
  const auto before = clock.monotonic_now();
  auto tunnel = spawn_ssh_tunnel(sample_config(), env);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), kHouseReadinessFailed);
  // Measured on the fake clock, so the check shows that the full second of injected time was used
  // up, however fast or slow the machine is.
  EXPECT_GE(clock.monotonic_now() - before, std::chrono::seconds(1));
  // The injected clock can run out before the stub has written its pid; a child that never got that far
  // is reaped all the same, but there is no pid to look for.
  if (auto pid = read_pid(tmp_ / "pid")) {
    EXPECT_TRUE(reaped(*pid));
  }
}

// Ignored signals stay ignored across exec, so sleep inherits the shell's deafness to HUP and
// TERM, and it never reads its input, so closing that doesn't end it either. The echo before it
// makes the start succeed; after that only a forced kill can end the child within the test.
TEST_F(TunnelTest, ChildIgnoringEndOfInputIsKilledAfterTheWait) {
  auto tunnel = spawn_ssh_tunnel(
      sample_config(),
      env_for(stub("echo $$ > \"$D/pid\"\ntrap '' HUP TERM\nIFS= read -r line\nprintf '%s\\n' \"$line\"\nexec sleep 60")));
  ASSERT_TRUE(tunnel) << tunnel.error();
  const pid_t pid = tunnel->pid();
  EXPECT_EQ(tunnel->dispose(), TunnelChild::Disposal::Killed);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(TunnelTest, VerifyIsFalseOnceTheChildHasExited) {
  auto tunnel = spawn_ssh_tunnel(sample_config(), env_for(stub(kEchoStub)));
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_TRUE(verify_tunnel_child(*tunnel));
  const pid_t pid = tunnel->pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The signal takes effect some time after kill returns, so the result is polled. The check must
  // not use up the child's exit status: dispose below still has to report Exited, not None.
  EXPECT_TRUE(eventually([&] { return !verify_tunnel_child(*tunnel); }));
  EXPECT_EQ(tunnel->dispose(), TunnelChild::Disposal::Exited);
  EXPECT_TRUE(reaped(pid));
}

// Starts a child without the ssh start and its readiness exchange. The piped input matters:
// closing it is what ends cat. A failed spawn throws because the fatal gtest assertions can't be
// used in a function that returns a value; gtest reports the exception as a test failure.
base::ChildProcess spawn_plain(const std::string& program, const std::vector<std::string>& args = {}) {
  base::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdin_mode = base::StdioMode::Pipe;
  spec.stdout_mode = base::StdioMode::Null;
  auto child = base::ChildProcess::spawn(spec);
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

TEST_F(TunnelTest, VerifyAndDisposalRefuseAnotherIdentity) {
  // The ssh program named here is never started, as the tunnels below are built directly around
  // plain children.
  TransportEnv env = env_for(tmp_ / "unused");
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    // Bends the identity recorded for the child.
    std::function<std::optional<TunnelIdentity>(TunnelIdentity)> record;
    bool verified;
    TunnelChild::Disposal disposal;
  };
  // Cat exits once its input closes, so its disposal is Exited even with a wrong identity. Sleep
  // outlasts the wait and forces a decision: with a matching identity it is Killed, with a bent
  // one the result is Unverified.
  const Case kCases[] = {
      {"the true identity", "/bin/cat", {}, [](TunnelIdentity id) { return std::optional(id); }, true,
       TunnelChild::Disposal::Exited},
      {"another start time (a recycled pid)", "/bin/cat", {},
       [](TunnelIdentity id) {
         // A difference of one is enough to fail the check; the start time is compared without
         // tolerance.
         id.start_time_us += 1;
         return std::optional(id);
       },
       false, TunnelChild::Disposal::Exited},
      {"another parent", "/bin/cat", {},
       [](TunnelIdentity id) {
         id.parent_pid += 1;
         return std::optional(id);
       },
       false, TunnelChild::Disposal::Exited},
      {"another user", "/bin/cat", {},
       [](TunnelIdentity id) {
         id.uid += 1;
         return std::optional(id);
       },
       false, TunnelChild::Disposal::Exited},
      {"no identity", "/bin/cat", {}, [](TunnelIdentity) { return std::optional<TunnelIdentity>(); }, false,
       TunnelChild::Disposal::Exited},
      {"still running, proven ours", "/bin/sleep", {"60"}, [](TunnelIdentity id) { return std::optional(id); }, true,
       TunnelChild::Disposal::Killed},
      {"still running, not proven ours", "/bin/sleep", {"60"},
       [](TunnelIdentity id) {
         id.start_time_us += 1;
         return std::optional(id);
       },
       false, TunnelChild::Disposal::Unverified},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::ChildProcess child = spawn_plain(c.program, c.args);
    // Read before the child is moved into the tunnel below.
    const pid_t pid = child.pid();
    auto identity = read_tunnel_identity(pid);
    ASSERT_TRUE(identity);
    TunnelChild tunnel(c.record(*identity), std::move(child), env);
    EXPECT_EQ(verify_tunnel_child(tunnel), c.verified);
    EXPECT_EQ(tunnel.dispose(), c.disposal);
    // Expected for the Unverified row as well: whatever dispose reports, the pid must no longer be
    // a child of this process.
    EXPECT_TRUE(reaped(pid));
  }
}

TEST_F(TunnelTest, ProbeDecidesBeforeSshRuns) {
  struct Case {
    const char* name;
    std::int32_t result;
    std::int32_t reason;
    std::string want;
  };
  // The specific denied error needs both the denied result and the denial reason, which is 3. A
  // denied result with reason 0, or a failed result with reason 3, gives the general unavailable
  // error.
  const Case kCases[] = {
      {"local network denied", platform::kProbeLocalNetworkDenied, platform::kUnsatisfiedLocalNetworkDenied,
       std::string(kHouseLocalNetworkDenied)},
      {"denied without the denial reason", platform::kProbeLocalNetworkDenied, 0,
       std::string(kHouseLocalNetworkUnavailable)},
      {"failed", platform::kProbeFailed, 0, std::string(kHouseLocalNetworkUnavailable)},
      {"failed with the denial reason", platform::kProbeFailed, 3, std::string(kHouseLocalNetworkUnavailable)},
      {"still waiting", platform::kProbeWaiting, -1, std::string(kHouseLocalNetworkUnavailable)},
      {"no connection", platform::kProbeFailed, -1, std::string(kHouseLocalNetworkUnavailable)},
  };
  fs::path ssh = stub(kEchoStub);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TransportEnv env = env_for(ssh);
    std::string seen_host, seen_port;
    env.probe = [&](const char* host, const char* port, std::int32_t* reason) {
      // The caller presets the reason to -1, so a probe that leaves it alone reports -1 and not a
      // leftover value.
      EXPECT_EQ(*reason, -1);
      seen_host = host;
      seen_port = port;
      *reason = c.reason;
      return c.result;
    };
    auto tunnel = spawn_ssh_tunnel(sample_config(), env);
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error(), c.want);
    EXPECT_EQ(seen_host, "192.168.1.20");
    EXPECT_EQ(seen_port, "2222");
    // The echo stub would have written this file had it run. It stays absent through the whole
    // table, so no cleanup between cases is needed.
    EXPECT_FALSE(fs::exists(tmp_ / "args")) << "ssh must not be started";
  }
}

TEST_F(TunnelTest, StartFailures) {
  Config bad = sample_config();
  // The fixed probe answers ready, so this refusal can only come from the check of the
  // configuration, before the stub runs.
  bad.ssh_host = "8.8.8.8";
  auto refused = spawn_ssh_tunnel(bad, env_for(stub(kEchoStub)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHouseConfigInvalid);
  EXPECT_FALSE(fs::exists(tmp_ / "args"));

  // The configuration and the probe both pass here, which leaves the start of the program as the
  // step that fails.
  auto missing = spawn_ssh_tunnel(sample_config(), env_for(tmp_ / "no-such-ssh"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kHouseSshUnavailable);
}

TEST_F(TunnelTest, DiagnosticsLine) {
  TransportEnv env = env_for(stub(kEchoStub));
  env.probe = fixed_probe(platform::kProbeLocalNetworkDenied, platform::kUnsatisfiedLocalNetworkDenied);
  env.diagnostics = true;
  (void)spawn_ssh_tunnel(sample_config(), env);
  // The comparison is with the whole list, so exactly one line is expected, and it is written even
  // though the start itself is refused.
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"MAC_HOUSE_LOCAL_NETWORK_PATH result=2 unsatisfied_reason=3"});
}

TEST_F(TunnelTest, DiagnosticsVariableMustBeExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t lines;
  };
  const Case kCases[] = {{"1", 1}, {"true", 0}, {"01", 0}, {"", 0}, {nullptr, 0}};
  const char* saved = std::getenv("TOLVA_MAC_HOUSE_DIAGNOSTICS");
  // Copied into a string because the pointer from getenv may no longer hold the old value once
  // setenv or unsetenv has run in the loop.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    LineSink sink;
    TransportEnv env = env_for(tmp_ / "never-run");
    env.write_line = sink.writer();
    // An empty optional hands the decision to the environment variable; the false set by env_for
    // would override it.
    env.diagnostics.reset();
    // A failed probe ends the start before ssh is run, yet the line is still due when the variable
    // is "1".
    env.probe = fixed_probe(platform::kProbeFailed, 0);
    if (c.value) {
      ::setenv("TOLVA_MAC_HOUSE_DIAGNOSTICS", c.value, 1);
    } else {
      ::unsetenv("TOLVA_MAC_HOUSE_DIAGNOSTICS");
    }
    (void)spawn_ssh_tunnel(sample_config(), env);
    EXPECT_EQ(sink.lines().size(), c.lines);
  }
  // A variable that was unset is unset again, not left empty. The loop uses only EXPECT checks, so
  // a failed case doesn't skip this step.
  if (restore) {
    ::setenv("TOLVA_MAC_HOUSE_DIAGNOSTICS", restore->c_str(), 1);
  } else {
    ::unsetenv("TOLVA_MAC_HOUSE_DIAGNOSTICS");
  }
}

// ---------------------------------------------------------------------------------------------------
// The probe itself

TEST(NetworkProbe, LoopbackOutcomes) {
  Listener listening;
  const std::string open_port = std::to_string(listening.port());
  const std::string shut_port = std::to_string(closed_port());
  struct Case {
    const char* name;
    std::string host;
    std::string port;
    std::int32_t result;
    std::int32_t reason;
  };
  // Reason 0 goes with an address and port that could be tried, whether the connection succeeded
  // or was refused. Reason -1 goes with input that is turned down without a verdict from the
  // network: a name, an IPv6 address, a port that isn't a number, or port 0.
  const Case kCases[] = {
      {"a listening port", "127.0.0.1", open_port, platform::kProbeReady, 0},
      {"a closed port", "127.0.0.1", shut_port, platform::kProbeFailed, 0},
      {"a host name is not looked up", "localhost", open_port, platform::kProbeFailed, -1},
      {"not an address", "house", open_port, platform::kProbeFailed, -1},
      {"not a port", "127.0.0.1", "ssh", platform::kProbeFailed, -1},
      {"port 0", "127.0.0.1", "0", platform::kProbeFailed, -1},
      {"an IPv6 address", "::1", open_port, platform::kProbeFailed, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so a probe that forgets to write the reason is noticed.
    std::int32_t reason = -7;
    EXPECT_EQ(tolva_network_probe(c.host.c_str(), c.port.c_str(), &reason), c.result);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(NetworkProbe, NoVerdictWithinTheWaitIsWaiting) {
  // A listener with a zero backlog takes one connection; further handshakes stay unanswered.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes the kernel choose a free one; getsockname below reads back
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 0), 0);
  socklen_t size = sizeof a;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &size);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::vector<int> fillers;
  // Starts as ready only so that the loop is entered.
  std::int32_t result = platform::kProbeReady;
  std::int32_t reason = -7;
  // Each round adds one more connection that is never accepted and probes again, until the probe
  // no longer gets through. Four rounds bound the loop if the queue never fills.
  for (int i = 0; i < 4 && result == platform::kProbeReady; ++i) {
    // Non-blocking, since a connect whose handshake stays unanswered would otherwise hold up the
    // test here.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Kept open until the checks are done, then closed together.
    fillers.push_back(filler);
    // Wait for the filler's handshake itself (bounded): once it cannot complete, the queue is full.
    pollfd done{filler, POLLOUT, 0};
    (void)::poll(&done, 1, 2000);
    result = platform::network_probe("127.0.0.1", port.c_str(), &reason, 300ms);
  }
  EXPECT_EQ(result, platform::kProbeWaiting);
  EXPECT_EQ(reason, 0);
  for (int fd : fillers) ::close(fd);
  ::close(server);
}

TEST(NetworkProbe, ConnectErrorsMapToVerdicts) {
  struct Case {
    int error_number;
    std::int32_t result;
  };
  // Only the two permission errors count as a denial by the local machine. A refused, unreachable
  // or timed-out peer is an ordinary failure, so it isn't mistaken for a missing permission.
  const Case kCases[] = {
      {0, platform::kProbeReady},          {EPERM, platform::kProbeLocalNetworkDenied},
      {EACCES, platform::kProbeLocalNetworkDenied}, {ECONNREFUSED, platform::kProbeFailed},
      {ENETUNREACH, platform::kProbeFailed}, {EHOSTUNREACH, platform::kProbeFailed},
      {ETIMEDOUT, platform::kProbeFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(platform::probe_result_for_connect_error(c.error_number), c.result);
  }
}

}  // namespace
}  // namespace tolva
