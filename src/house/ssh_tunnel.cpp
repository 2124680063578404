/*
 * Starts and watches the ssh child that carries the local forward. spawn_ssh_tunnel validates the
 * configuration, probes the network, starts ssh, records who the child is, and returns it once a
 * random line written to its input has come back through its output. A TunnelChild owns the
 * process handle, and its destructor runs dispose, so an early return after the start also ends
 * the child. The identity recorded at the start is the common reference: verify_tunnel_child and
 * dispose compare a fresh reading with it.
 */
#include "src/house/ssh_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "src/base/encoding.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/platform/network_probe.hpp"

namespace tolva::house {


namespace {

// ---------------------------------------------------------------------------------------------------
// Tunnel helpers

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::uint32_t own_euid() { return static_cast<std::uint32_t>(::geteuid()); }
std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool diagnostics_on(const TransportEnv& env) {
  if (env.diagnostics) return *env.diagnostics;
  const char* value = std::getenv("TOLVA_MAC_HOUSE_DIAGNOSTICS");
  return value != nullptr && std::string_view(value) == "1";
}

std::string readiness_line(base::RandomSource& random) {
  // Sixteen random bytes become 32 hex digits, so each start waits for its own line and unrelated
  // output is not taken for the echo. The line feed belongs to the compared text.
  return "TOLVA_MAC_HOUSE_" + base::hex_encode(random.bytes(16)) + "\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Environment

std::string TransportEnv::local_address() const { return "http://" + local_host + ":" + std::to_string(local_port); }

void TransportEnv::report(std::string_view line) const {
  if (write_line) {
    write_line(line);
    return;
  }
  // One write, so lines from other threads do not interleave within it.
  std::string text(line);
  text += '\n';
  (void)base::write_all(STDERR_FILENO, text);
}

// ---------------------------------------------------------------------------------------------------
// Tunnel

std::optional<TunnelIdentity> read_tunnel_identity(std::int32_t pid) {
  auto seen = base::read_process_identity(pid);
  if (!seen || seen->pid != pid) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  // Whole seconds and the remainder are scaled apart to keep the fraction without multiplying the
  // full tick count. At 100 ticks per second, 12345 ticks are 123 s and 45 ticks: 123,000,000 +
  // 450,000 = 123,450,000 microseconds.
  const std::uint64_t seconds = seen->start_ticks / tps;
  const std::uint64_t fraction_us = (seen->start_ticks % tps) * 1'000'000 / tps;
  std::uint64_t whole_us = 0;
  std::uint64_t start_us = 0;
  if (__builtin_mul_overflow(seconds, std::uint64_t{1'000'000}, &whole_us) ||
      __builtin_add_overflow(whole_us, fraction_us, &start_us)) {
    return std::nullopt;
  }
  return TunnelIdentity{start_us, pid, seen->effective_uid, static_cast<std::uint32_t>(seen->parent_pid)};
}

// The clock pointer and the two waits are copied out of env, so env may go away afterwards, but
// the clock it points to must outlive this object.
TunnelChild::TunnelChild(std::optional<TunnelIdentity> identity, base::ChildProcess child, const TransportEnv& env)
    : identity_(identity),
      child_(std::move(child)),
      clock_(env.clock),
      dispose_wait_(env.timings.dispose_wait),
      dispose_poll_(env.timings.dispose_poll) {}

TunnelChild::~TunnelChild() { dispose(); }

TunnelChild::TunnelChild(TunnelChild&& other) noexcept
    : identity_(other.identity_),
      child_(std::move(other.child_)),
      clock_(other.clock_),
      dispose_wait_(other.dispose_wait_),
      dispose_poll_(other.dispose_poll_) {
  // Moving from an optional leaves it engaged, so the source is emptied by hand; otherwise its
  // destructor would try to dispose of a moved-from handle.
  other.child_.reset();
}

TunnelChild& TunnelChild::operator=(TunnelChild&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, which can block for about dispose_wait. The
    // self-assignment test keeps this from ending the very child being assigned.
    dispose();
    identity_ = other.identity_;
    child_ = std::move(other.child_);
    other.child_.reset();
    clock_ = other.clock_;
    dispose_wait_ = other.dispose_wait_;
    dispose_poll_ = other.dispose_poll_;
  }
  return *this;
}

TunnelChild::Disposal TunnelChild::dispose() {
  // Each path below empties child_, which makes a second call, such as the destructor's after an
  // explicit dispose, return None at once.
  if (!child_) return Disposal::None;
  // The remote "/bin/cat" sees the end of its input and the session ends.
  child_->close_stdin();
  child_->close_stdout();
  const auto deadline = clock_->monotonic_now() + dispose_wait_;
  for (;;) {
    auto status = child_->try_wait();
    if (!status) {
      child_.reset();
      return Disposal::Unverified;
    }
    if (status->has_value()) {
      child_->reap();
      child_.reset();
      return Disposal::Exited;
    }
    // The deadline is tested after the status, so the child is asked at least once even with a
    // zero wait. The shipped timings ask every 10 ms for up to 700 ms.
    if (clock_->monotonic_now() >= deadline) break;
    clock_->sleep_for(dispose_poll_);
  }
  const auto now = read_tunnel_identity(child_->pid());
  // The recorded parent must be the calling process, so a copy of this object in a forked process
  // does not pass as the owner. The fresh reading must then match in all four fields, start time
  // included.
  const bool ours = identity_ && identity_->parent_pid == own_pid() && identity_->uid == own_euid() && now &&
                    *now == *identity_;
  if (ours) {
    child_->kill_and_reap();
    child_.reset();
    return Disposal::Killed;
  }
  // Not proven ours: no signal goes out by pid. The handle still holds the unreaped child (so its pid
  // cannot have been recycled) and ends it through its pidfd, so no zombie is left behind.
  child_.reset();
  return Disposal::Unverified;
}

std::vector<std::string> ssh_tunnel_arguments(const Config& config, std::uint16_t local_port) {
  // "-F /dev/null" keeps user and system ssh settings out, and BatchMode prevents prompts.
  // ExitOnForwardFailure makes ssh quit if the forward cannot be set up, so an echo is not
  // mistaken for a working forward. Two unanswered keep-alives at 5 second intervals drop a dead
  // connection after about 10 seconds. The remote cat is what returns the readiness line.
  return {"-F",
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
          "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:7433",
          "-p",
          std::to_string(config.ssh_port),
          config.ssh_user + "@" + config.ssh_host,
          "/bin/cat"};
}

Result<TunnelChild> spawn_ssh_tunnel(const Config& config, const TransportEnv& env) {
  const auto readiness_failed = [] { return fail(kHouseReadinessFailed); };
  if (auto valid = validate_transport_config(config); !valid) return propagate(valid);
  auto address = parse_dotted_ipv4(config.ssh_host);
  if (!address) return fail(kHouseConfigInvalid);

  const std::string host = dotted(*address);
  const std::string port = std::to_string(config.ssh_port);
  std::int32_t reason = -1;
  const std::int32_t result = env.probe ? env.probe(host.c_str(), port.c_str(), &reason)
                                        : tolva_network_probe(host.c_str(), port.c_str(), &reason);
  if (diagnostics_on(env)) {
    env.report("MAC_HOUSE_LOCAL_NETWORK_PATH result=" + std::to_string(result) +
               " unsatisfied_reason=" + std::to_string(reason));
  }
  if (result != platform::kProbeReady) {
    // Denial is reported only when result and reason agree; a denied result with another reason
    // becomes "unavailable".
    if (result == platform::kProbeLocalNetworkDenied && reason == platform::kUnsatisfiedLocalNetworkDenied) {
      return fail(kHouseLocalNetworkDenied);
    }
    return fail(kHouseLocalNetworkUnavailable);
  }

  base::ChildSpec spec;
  spec.program = env.ssh_program;
  spec.args = ssh_tunnel_arguments(config, env.local_port);
  spec.inherit_environment = true;
  spec.stdin_mode = base::StdioMode::Pipe;
  spec.stdout_mode = base::StdioMode::Pipe;
  // The text ssh writes to standard error is discarded, so causes such as a refused login reach
  // the caller only as one of the codes here.
  spec.stderr_mode = base::StdioMode::Null;
  auto started = base::ChildProcess::spawn(spec);
  if (!started) return fail(kHouseSshUnavailable);

  // From here on every failure disposes of the child through `tunnel`'s destructor.
  auto identity = read_tunnel_identity(started->pid());
  TunnelChild tunnel(identity, std::move(*started), env);
  if (!identity || identity->uid != own_euid() || identity->parent_pid != own_pid()) {
    return fail(kHouseChildIdentityRequired);
  }

  const std::string line = readiness_line(*env.random);
  base::ChildProcess& child = *tunnel.child();
  if (child.stdin_fd() < 0) return readiness_failed();
  // The write end must be close-on-exec. A copy inherited by another program would hold ssh's
  // input open after dispose closes this one, and the remote cat would not see the end.
  const int fd_flags = ::fcntl(child.stdin_fd(), F_GETFD);
  if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) == 0) return fail(kHousePipeCustodyRequired);
  if (!child.write_stdin(line)) return readiness_failed();

  base::UniqueFd out = child.take_stdout();
  if (!out) return readiness_failed();
  const int fl_flags = ::fcntl(out.get(), F_GETFL);
  // With a blocking descriptor, read could wait past the deadline and skip the child check below.
  if (fl_flags < 0 || ::fcntl(out.get(), F_SETFL, fl_flags | O_NONBLOCK) != 0) return readiness_failed();

  const base::Clock& clock = *env.clock;
  const auto deadline = clock.monotonic_now() + env.timings.readiness_wait;
  std::string echoed;
  for (;;) {
    char chunk[128];
    ssize_t got = ::read(out.get(), chunk, sizeof chunk);
    if (got == 0) return readiness_failed();
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return readiness_failed();
    if (got > 0) echoed.append(chunk, static_cast<std::size_t>(got));
    // The echo may arrive in pieces. "TOLVA_MAC" alone is a proper prefix and the loop goes on; a
    // login banner differs in its first bytes and fails at once, as does extra text after the
    // line.
    if (echoed == line) break;
    if (echoed.size() > line.size() || line.compare(0, echoed.size(), echoed) != 0) return readiness_failed();
    if (clock.monotonic_now() >= deadline) return readiness_failed();
    if (!verify_tunnel_child(tunnel)) return readiness_failed();
    clock.wait_readable(out.get(), env.timings.readiness_poll);
  }
  // Only the input pipe is needed from here on: it stays with the child and keeps the session
  // open.
  out.reset();
  return tunnel;
}

bool verify_tunnel_child(TunnelChild& tunnel) {
  base::ChildProcess* child = tunnel.child();
  if (child == nullptr) return false;
  // The exit status is asked first because a child that has ended but is not yet reaped still
  // appears in /proc with the same identity.
  auto status = child->try_wait();
  if (!status || status->has_value()) return false;
  if (!tunnel.identity()) return false;
  auto now = read_tunnel_identity(child->pid());
  return now && *now == *tunnel.identity();
}

}  // namespace tolva::house
