#pragma once

// The House transport. The desktop always talks to its House at the local House address
// "http://127.0.0.1:7433": either a House listens there on this machine, or the owner has placed the
// transport configuration mac-house-transport-v1.json naming a household machine on the private network,
// and the desktop keeps an ssh local forward from 127.0.0.1:7433 to it.
//
// Three parts:
//  - the configuration: where the file lives, its custody and format rules, its digest;
//  - the tunnel: the ssh child with its readiness echo, its identity and its disposal;
//  - the transport state with the monitor thread that keeps the connection up while this desktop is
//    paired with the configured House, the per-request checks the `ask_house` and `pair` jobs run around
//    their unsigned hello, and the authority check of the signed status call.
//
// Locks: whenever both are held, the House lock (the House client under its mutex) is taken before the
// transport lock. Codes are MAC_HOUSE_* texts; standard error carries "MAC_HOUSE_CONNECTED" and
// "MAC_HOUSE_NOT_READY <code>" lines from the monitor.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "house-client/src/house_client.hpp"
#include "src/core_setup/core_setup.hpp"

namespace tolva {

// ---------------------------------------------------------------------------------------------------
// Codes

inline constexpr std::string_view kMacHouseConfigPathRefused = "MAC_HOUSE_CONFIG_PATH_REFUSED";
inline constexpr std::string_view kMacHouseConfigUnsafe = "MAC_HOUSE_CONFIG_UNSAFE";
inline constexpr std::string_view kMacHouseConfigInvalid = "MAC_HOUSE_CONFIG_INVALID";
inline constexpr std::string_view kMacHouseConfigRemoved = "MAC_HOUSE_CONFIG_REMOVED";
inline constexpr std::string_view kMacHouseLocalNetworkDenied = "MAC_HOUSE_LOCAL_NETWORK_DENIED";
inline constexpr std::string_view kMacHouseLocalNetworkUnavailable = "MAC_HOUSE_LOCAL_NETWORK_UNAVAILABLE";
inline constexpr std::string_view kMacHouseSshUnavailable = "MAC_HOUSE_SSH_UNAVAILABLE";
inline constexpr std::string_view kMacHouseChildIdentityRequired = "MAC_HOUSE_CHILD_IDENTITY_REQUIRED";
inline constexpr std::string_view kMacHousePipeCustodyRequired = "MAC_HOUSE_PIPE_CUSTODY_REQUIRED";
inline constexpr std::string_view kMacHouseReadinessFailed = "MAC_HOUSE_READINESS_FAILED";
inline constexpr std::string_view kMacHouseLockFailed = "MAC_HOUSE_LOCK_FAILED";
inline constexpr std::string_view kMacHouseStartRefused = "MAC_HOUSE_START_REFUSED";
inline constexpr std::string_view kMacHouseStartChanged = "MAC_HOUSE_START_CHANGED";
inline constexpr std::string_view kMacHouseBindingChanged = "MAC_HOUSE_BINDING_CHANGED";
inline constexpr std::string_view kMacHouseSignedHelloUnavailable = "MAC_HOUSE_SIGNED_HELLO_UNAVAILABLE";
inline constexpr std::string_view kMacHouseSignedStatusUnavailable = "MAC_HOUSE_SIGNED_STATUS_UNAVAILABLE";
inline constexpr std::string_view kMacHouseConfiguredPeerMismatch = "MAC_HOUSE_CONFIGURED_PEER_MISMATCH";
inline constexpr std::string_view kMacHouseRequestRefused = "MAC_HOUSE_REQUEST_REFUSED";

// Standard error lines of the monitor.
inline constexpr std::string_view kMacHouseConnectedLine = "MAC_HOUSE_CONNECTED";
inline constexpr std::string_view kMacHouseNotReadyLine = "MAC_HOUSE_NOT_READY";

// ---------------------------------------------------------------------------------------------------
// Configuration

inline constexpr std::string_view kTransportConfigFile = "mac-house-transport-v1.json";
inline constexpr std::string_view kTransportConfigSchema = "TOLVA_MAC_HOUSE_TRANSPORT_V1";
inline constexpr std::size_t kTransportConfigLimit = 4096;

// The file's typed content, members in the file's order.
struct Config {
  std::string schema;
  std::string house_id;
  std::string house_pubkey_b64;
  std::string ssh_host;
  std::string ssh_user;
  std::uint16_t ssh_port = 0;
  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration folder: the configuration home (XDG_CONFIG_HOME when set and not empty, else
// HOME/.config), then "brask-tolva/native-house", then the channel word. MAC_HOUSE_CONFIG_PATH_REFUSED
// without a home, for a relative home or one with a ".." component, or a channel other than "free" and
// "lite". Nothing on disk is examined.
Result<std::filesystem::path> house_transport_config_path(std::string_view channel);
// The same rule over given environment values (nullopt: unset).
Result<std::filesystem::path> house_transport_config_path(std::string_view channel,
                                                          const std::optional<std::string>& xdg_config_home,
                                                          const std::optional<std::string>& home);

// Reads mac-house-transport-v1.json in `folder`: nothing when the folder or file does not exist, else the
// checked configuration, MAC_HOUSE_CONFIG_UNSAFE (a link on the path, wrong owner or mode, more than one
// link or 4096 bytes, a change around the read, any other file-system error) or MAC_HOUSE_CONFIG_INVALID.
// Read afresh by every caller; nothing is created or repaired.
Result<std::optional<Config>> read_transport_config(const std::filesystem::path& folder);

// The file's JSON form (an object with exactly the six members, or an array of the six values in order)
// followed by `validate_transport_config`. MAC_HOUSE_CONFIG_INVALID on any failure.
Result<Config> parse_transport_config(std::string_view bytes);

// Every rule of the configuration: schema, house id characters and length, a 32-byte House key in
// canonical padded base64, ssh_host a private dotted-decimal IPv4 address, ssh_user characters, port not 0.
Status validate_transport_config(const Config& config);

// The four numbers of a dotted-decimal IPv4 address (0 to 255, no leading zeros, signs or spaces).
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text);
// 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& address);

// json_digest of the six members as an object (ssh_port a number).
std::string typed_config_digest(const Config& config);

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

// ---------------------------------------------------------------------------------------------------
// Transport state

struct PairingHold {
  std::string device_id;
  std::string config_digest;
  std::chrono::steady_clock::time_point expires_at;
};

// The value `MacHouseTransport` holds under its mutex.
struct TransportState {
  explicit TransportState(std::filesystem::path config_dir, TransportEnv env = {})
      : env(std::move(env)), config_dir(std::move(config_dir)) {}

  TransportEnv env;
  std::filesystem::path config_dir;
  std::optional<TunnelChild> tunnel;
  std::optional<std::string> bound_config_digest;
  std::optional<PairingHold> pairing_hold;
};

using TransportHandle = std::shared_ptr<base::Guarded<TransportState>>;
// The `House` application-wide state's client: the House client under its mutex.
using HouseHandle = std::shared_ptr<base::Guarded<house::Desktop>>;

// Application-wide state: a shared reference to the transport state.
struct MacHouseTransport {
  TransportHandle state;
};

// What the monitor thread and the supervisor share.
struct MonitorControl {
  std::atomic<bool> stop{false};
  // Set by the monitor thread as its very last step (after it dropped every other reference).
  std::atomic<bool> ended{false};
};

// Application-wide value, never looked up: destroying it stops the monitor. The destructor sets the
// stop flag, then only tries the transport lock and, when it got it unpoisoned, unbinds.
class MacHouseSupervisor {
 public:
  MacHouseSupervisor(std::shared_ptr<MonitorControl> control, MacHouseTransport transport, bool monitor_started);
  ~MacHouseSupervisor();
  MacHouseSupervisor(MacHouseSupervisor&& other) noexcept = default;
  MacHouseSupervisor& operator=(MacHouseSupervisor&& other) noexcept;
  MacHouseSupervisor(const MacHouseSupervisor&) = delete;
  MacHouseSupervisor& operator=(const MacHouseSupervisor&) = delete;

  const std::shared_ptr<MonitorControl>& control() const { return control_; }
  bool monitor_started() const { return monitor_started_; }

 private:
  void stop();
  std::shared_ptr<MonitorControl> control_;
  MacHouseTransport transport_;
  bool monitor_started_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Predicates over the House client's record

// json_digest of [device_id, house_url, house_id, house_pubkey_b64, credential, pairing_id, revoked]
// (absent values null).
std::string store_binding_digest(const house::Store& store);

// Paired, not revoked, pinned to the local House address and to the configured House.
bool store_paired_to_config(const house::Store& store, bool gate, const Config& config,
                            std::string_view local_address);
// Pins nothing else than the local address and the configured House (a store that pinned nothing passes);
// a given fingerprint must be the configured key's.
bool request_matches_config(const house::Store& store, bool gate, const Config& config,
                            const std::optional<std::string>& fingerprint, std::string_view local_address);
// The pairing hold still protects a live, verified tunnel for this pending pairing.
bool pairing_hold_valid(TransportState& state, const house::Store& store, bool gate, const Config& config);

// True only when the file in the state's folder reads now as a configuration with the same six values.
bool transport_config_unchanged(const TransportState& state, const Config& config);

// Core setup complete; a read error counts as not complete.
bool core_setup_complete(const CoreSetup& core_setup);

// ---------------------------------------------------------------------------------------------------
// Transport operations

// Takes the tunnel out (disposing of it) and clears the bound digest and the pairing hold.
void unbind_transport(TransportState& state);

// Passes when the store is still paired to the configuration with the snapshot's binding digest, the file
// is unchanged and the transport is bound to it; else unbinds, MAC_HOUSE_BINDING_CHANGED.
Status check_transport_binding(TransportState& state, std::string_view binding, const house::Store& store,
                               bool gate, const Config& config);

// One start attempt of the monitor: true connected, false not connected, or a MAC_HOUSE_* code.
Result<bool> start_transport(const TransportHandle& transport, const HouseHandle& house,
                             const CoreSetup& core_setup, const std::atomic<bool>& stop);
// Between attempts: unbinds when the configuration is gone or changed, or the store no longer matches it
// and no valid pairing hold covers it.
void check_transport_health(const TransportHandle& transport, const HouseHandle& house,
                            const CoreSetup& core_setup);
// After a failed attempt: unbinds unless a valid pairing hold covers the configuration.
void stop_transport(const TransportHandle& transport, const HouseHandle& house, const CoreSetup& core_setup);

// The per-request starts the `ask_house` and `pair` jobs run holding the House lock (the store is the
// House client's record) and the transport lock. Nothing to do without a configuration while nothing is
// bound. Pairing also sets a pairing hold for this device and configuration.
Status ensure_transport_for_hello(TransportState& state, const house::Store& store, const CoreSetup& core_setup);
Status ensure_transport_for_pairing(TransportState& state, const house::Store& store, std::string_view fingerprint,
                                    const CoreSetup& core_setup);

// After such a hello, under the transport lock: the House that proved itself must be the configured one,
// and the transport bound to this configuration. MAC_HOUSE_CONFIGURED_PEER_MISMATCH (after unbinding).
Status check_configured_peer(TransportState& state, std::string_view house_id, std::string_view house_pubkey_b64);

// The two transport steps of the `ask_house` and `pair` jobs, which hold the House lock for the whole job:
// each takes the transport lock, runs the call above and releases the lock again (a poisoned lock is
// MAC_HOUSE_LOCK_FAILED). The job runs `Desktop::hello` at the owner's address between them; a pair job
// passes the fingerprint the owner confirmed.
Status ensure_transport_before_hello(const TransportHandle& transport, const house::Store& store,
                                     const std::optional<std::string>& confirmed_fingerprint,
                                     const CoreSetup& core_setup);
Status check_peer_after_hello(const TransportHandle& transport, const house::HouseHello& hello);

// The authority check of the signed status call: not stopping, core setup complete, configuration
// unchanged on disk and bound. Takes the transport lock itself (poisoned: false).
bool house_status_allowed(const std::atomic<bool>& stop, const CoreSetup& core_setup,
                          const TransportHandle& transport, const Config& config);

// ---------------------------------------------------------------------------------------------------
// Monitor

// The monitor loop's state and one pass of it, so the loop's arithmetic can run on a fake clock.
class HouseTransportMonitor {
 public:
  enum class Step { Stopped, HealthCheck, Connected, NotConnected, Failed };

  HouseTransportMonitor(TransportHandle transport, HouseHandle house, CoreSetup core_setup,
                        std::shared_ptr<MonitorControl> control);

  // One pass without the sleep: a health check while `deadline` lies ahead, else a start attempt and its
  // report. Stopped once the stop flag is set.
  Step step();
  // The loop: step, sleep one tick, until stopped; then unbinds (waiting for the transport lock).
  void run();

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  std::chrono::seconds backoff() const { return backoff_; }
  bool connected() const { return connected_; }
  // The code of the last failed attempt.
  const std::string& last_code() const { return last_code_; }

 private:
  TransportHandle transport_;
  HouseHandle house_;
  CoreSetup core_setup_;
  std::shared_ptr<MonitorControl> control_;
  TransportEnv env_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds backoff_{1};
  bool connected_ = false;
  std::string last_code_;
};

// Starts the monitor thread (detached) when the configuration file is present or cannot be read; an
// absent file starts none. Answers the supervisor, or "failed to spawn thread".
Result<MacHouseSupervisor> spawn_house_transport_monitor(const MacHouseTransport& transport, const HouseHandle& house,
                                                         CoreSetup core_setup);

}  // namespace tolva
