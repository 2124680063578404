#pragma once

// The ssh tunnel of the House transport: the ssh child that forwards 127.0.0.1:7433 to the configured
// household machine, with its readiness echo, its identity and its disposal; and the environment the
// transport reads (clock, random, programs, timings), injected by tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/child_process.hpp"
#include "src/base/clock.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"
#include "src/house/transport_config.hpp"

namespace tolva::house {

inline constexpr std::string_view kHouseLocalNetworkDenied = "MAC_HOUSE_LOCAL_NETWORK_DENIED";
inline constexpr std::string_view kHouseLocalNetworkUnavailable = "MAC_HOUSE_LOCAL_NETWORK_UNAVAILABLE";
inline constexpr std::string_view kHouseSshUnavailable = "MAC_HOUSE_SSH_UNAVAILABLE";
inline constexpr std::string_view kHouseChildIdentityRequired = "MAC_HOUSE_CHILD_IDENTITY_REQUIRED";
inline constexpr std::string_view kHousePipeCustodyRequired = "MAC_HOUSE_PIPE_CUSTODY_REQUIRED";
inline constexpr std::string_view kHouseReadinessFailed = "MAC_HOUSE_READINESS_FAILED";

// ---------------------------------------------------------------------------------------------------
// Injected environment (tests only; the shipped values are the defaults)

// The probe's shape: tolva_network_probe.
using NetworkProbe = std::function<std::int32_t(const char* host, const char* port, std::int32_t* reason)>;

struct TransportTimings {
  std::chrono::milliseconds tick{250};
  std::chrono::seconds connected_recheck{5};
  std::chrono::seconds unpaired_retry{1};
  std::chrono::seconds backoff_cap{30};
  std::chrono::milliseconds local_connect_timeout{150};
  std::chrono::seconds readiness_wait{10};
  std::chrono::milliseconds readiness_poll{20};
  std::chrono::milliseconds dispose_wait{700};
  std::chrono::milliseconds dispose_poll{10};
  std::chrono::seconds pairing_hold{300};
};

struct TransportEnv {
  const base::Clock* clock = &base::system_clock();
  base::RandomSource* random = &base::system_random();
  std::string ssh_program = "/usr/bin/ssh";
  std::string local_host = "127.0.0.1";
  std::uint16_t local_port = 7433;
  // Empty: tolva_network_probe.
  NetworkProbe probe;
  // Receives each standard error line without its line feed. Empty: one write to standard error.
  std::function<void(std::string_view)> write_line;
  // nullopt: TOLVA_MAC_HOUSE_DIAGNOSTICS is read at every tunnel start ("1" exactly switches it on).
  std::optional<bool> diagnostics;
  TransportTimings timings;

  // "http://" + local_host + ":" + local_port: the only address the transport connects the House at.
  std::string local_address() const;
  void report(std::string_view line) const;
};

// ---------------------------------------------------------------------------------------------------
// The ssh tunnel

// Who the started child is, recorded right after the start from /proc: the start time (microseconds
// after boot), the pid, the child's user id and its parent pid.
struct TunnelIdentity {
  std::uint64_t start_time_us = 0;
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t parent_pid = 0;
  friend bool operator==(const TunnelIdentity&, const TunnelIdentity&) = default;
};

// The identity of a live pid now, or nothing when it cannot be read or its start time overflows.
std::optional<TunnelIdentity> read_tunnel_identity(std::int32_t pid);

// The ssh child this process started and owns. Its standard input stays open for the tunnel's life: the
// remote "/bin/cat" and with it the session and its forward run until that input closes. Destruction
// disposes of the child.
class TunnelChild {
 public:
  enum class Disposal {
    Exited,      // ended on its own within the wait after its input closed, and was reaped
    Killed,      // still running after the wait, proven this process's own child, killed and reaped
    Unverified,  // could not be proven ours after the wait: never signalled by pid; its own handle ended it
    None,        // already disposed of
  };

  TunnelChild(std::optional<TunnelIdentity> identity, base::ChildProcess child, const TransportEnv& env);
  ~TunnelChild();
  TunnelChild(TunnelChild&& other) noexcept;
  TunnelChild& operator=(TunnelChild&& other) noexcept;
  TunnelChild(const TunnelChild&) = delete;
  TunnelChild& operator=(const TunnelChild&) = delete;

  const std::optional<TunnelIdentity>& identity() const { return identity_; }
  // The process handle; nothing after disposal.
  base::ChildProcess* child() { return child_ ? &*child_ : nullptr; }
  std::int32_t pid() const { return child_ ? child_->pid() : -1; }

  // Closes the child's standard input, waits for it to end, and kills only a still-running child that
  // is still provably this process's own. Never leaves a zombie.
  Disposal dispose();

 private:
  std::optional<TunnelIdentity> identity_;
  std::optional<base::ChildProcess> child_;
  const base::Clock* clock_;
  std::chrono::milliseconds dispose_wait_;
  std::chrono::milliseconds dispose_poll_;
};

// The 31 arguments given to ssh for `config` (after argv[0]), forwarding 127.0.0.1:`local_port` to the
// House port 7433 on the household machine's loopback.
std::vector<std::string> ssh_tunnel_arguments(const Config& config, std::uint16_t local_port = 7433);

// Probes the network path, starts ssh, proves the child's identity and waits for the readiness echo.
// Codes: MAC_HOUSE_CONFIG_INVALID, MAC_HOUSE_LOCAL_NETWORK_DENIED, MAC_HOUSE_LOCAL_NETWORK_UNAVAILABLE,
// MAC_HOUSE_SSH_UNAVAILABLE, MAC_HOUSE_CHILD_IDENTITY_REQUIRED, MAC_HOUSE_PIPE_CUSTODY_REQUIRED,
// MAC_HOUSE_READINESS_FAILED. After any failure past the start the child is disposed of.
Result<TunnelChild> spawn_ssh_tunnel(const Config& config, const TransportEnv& env = {});

// False once the child has ended (or asking fails), without an identity, or when /proc no longer shows
// the recorded pid, user, parent and start time.
bool verify_tunnel_child(TunnelChild& tunnel);

}  // namespace tolva::house
