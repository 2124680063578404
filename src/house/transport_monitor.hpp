#pragma once

// The House transport. The desktop always talks to its House at the local House address
// "http://127.0.0.1:7433": either a House listens there on this machine, or the owner has placed the
// transport configuration mac-house-transport-v1.json naming a household machine on the private network,
// and the desktop keeps an ssh local forward from 127.0.0.1:7433 to it.
//
// This part holds the transport state with the monitor thread that keeps the connection up while this
// desktop is paired with the configured House, the per-request checks the `ask_house` and `pair` jobs run
// around their unsigned hello, and the authority check of the signed status call. The configuration is in
// transport_config.hpp, the ssh child in ssh_tunnel.hpp.
//
// Locks: whenever both are held, the House lock (the House client under its mutex) is taken before the
// transport lock. Codes are MAC_HOUSE_* texts; standard error carries "MAC_HOUSE_CONNECTED" and
// "MAC_HOUSE_NOT_READY <code>" lines from the monitor.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/guarded.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/house/ssh_tunnel.hpp"
#include "src/house/transport_config.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/signed_requests.hpp"

namespace tolva::house {

inline constexpr std::string_view kHouseLockFailed = "MAC_HOUSE_LOCK_FAILED";
inline constexpr std::string_view kHouseStartRefused = "MAC_HOUSE_START_REFUSED";
inline constexpr std::string_view kHouseStartChanged = "MAC_HOUSE_START_CHANGED";
inline constexpr std::string_view kHouseBindingChanged = "MAC_HOUSE_BINDING_CHANGED";
inline constexpr std::string_view kHouseSignedHelloUnavailable = "MAC_HOUSE_SIGNED_HELLO_UNAVAILABLE";
inline constexpr std::string_view kHouseSignedStatusUnavailable = "MAC_HOUSE_SIGNED_STATUS_UNAVAILABLE";
inline constexpr std::string_view kHouseConfiguredPeerMismatch = "MAC_HOUSE_CONFIGURED_PEER_MISMATCH";
inline constexpr std::string_view kHouseRequestRefused = "MAC_HOUSE_REQUEST_REFUSED";

// Standard error lines of the monitor.
inline constexpr std::string_view kHouseConnectedLine = "MAC_HOUSE_CONNECTED";
inline constexpr std::string_view kHouseNotReadyLine = "MAC_HOUSE_NOT_READY";

// ---------------------------------------------------------------------------------------------------
// Transport state

struct PairingHold {
  std::string device_id;
  std::string config_digest;
  std::chrono::steady_clock::time_point expires_at;
};

// The value `HouseTransport` holds under its mutex.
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
// The House client under its mutex, as the application's `House` state holds it.
using SharedDesktop = std::shared_ptr<base::Guarded<Desktop>>;

// Application-wide state: a shared reference to the transport state.
struct HouseTransport {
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
class HouseSupervisor {
 public:
  HouseSupervisor(std::shared_ptr<MonitorControl> control, HouseTransport transport, bool monitor_started);
  ~HouseSupervisor();
  HouseSupervisor(HouseSupervisor&& other) noexcept = default;
  HouseSupervisor& operator=(HouseSupervisor&& other) noexcept;
  HouseSupervisor(const HouseSupervisor&) = delete;
  HouseSupervisor& operator=(const HouseSupervisor&) = delete;

  const std::shared_ptr<MonitorControl>& control() const { return control_; }
  bool monitor_started() const { return monitor_started_; }

 private:
  void stop();
  std::shared_ptr<MonitorControl> control_;
  HouseTransport transport_;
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
bool core_setup_complete(const core_setup::CoreSetup& core_setup);

// ---------------------------------------------------------------------------------------------------
// Transport operations

// Takes the tunnel out (disposing of it) and clears the bound digest and the pairing hold.
void unbind_transport(TransportState& state);

// Passes when the store is still paired to the configuration with the snapshot's binding digest, the file
// is unchanged and the transport is bound to it; else unbinds, MAC_HOUSE_BINDING_CHANGED.
Status check_transport_binding(TransportState& state, std::string_view binding, const house::Store& store,
                               bool gate, const Config& config);

// One start attempt of the monitor: true connected, false not connected, or a MAC_HOUSE_* code.
Result<bool> start_transport(const TransportHandle& transport, const SharedDesktop& house,
                             const core_setup::CoreSetup& core_setup, const std::atomic<bool>& stop);
// Between attempts: unbinds when the configuration is gone or changed, or the store no longer matches it
// and no valid pairing hold covers it.
void check_transport_health(const TransportHandle& transport, const SharedDesktop& house,
                            const core_setup::CoreSetup& core_setup);
// After a failed attempt: unbinds unless a valid pairing hold covers the configuration.
void stop_transport(const TransportHandle& transport, const SharedDesktop& house, const core_setup::CoreSetup& core_setup);

// The per-request starts the `ask_house` and `pair` jobs run holding the House lock (the store is the
// House client's record) and the transport lock. Nothing to do without a configuration while nothing is
// bound. Pairing also sets a pairing hold for this device and configuration.
Status ensure_transport_for_hello(TransportState& state, const house::Store& store, const core_setup::CoreSetup& core_setup);
Status ensure_transport_for_pairing(TransportState& state, const house::Store& store, std::string_view fingerprint,
                                    const core_setup::CoreSetup& core_setup);

// After such a hello, under the transport lock: the House that proved itself must be the configured one,
// and the transport bound to this configuration. MAC_HOUSE_CONFIGURED_PEER_MISMATCH (after unbinding).
Status check_configured_peer(TransportState& state, std::string_view house_id, std::string_view house_pubkey_b64);

// The two transport steps of the `ask_house` and `pair` jobs, which hold the House lock for the whole job:
// each takes the transport lock, runs the call above and releases the lock again (a poisoned lock is
// MAC_HOUSE_LOCK_FAILED). The job runs `Desktop::hello` at the owner's address between them; a pair job
// passes the fingerprint the owner confirmed.
Status ensure_transport_before_hello(const TransportHandle& transport, const house::Store& store,
                                     const std::optional<std::string>& confirmed_fingerprint,
                                     const core_setup::CoreSetup& core_setup);
Status check_peer_after_hello(const TransportHandle& transport, const house::HouseHello& hello);

// The authority check of the signed status call: not stopping, core setup complete, configuration
// unchanged on disk and bound. Takes the transport lock itself (poisoned: false).
bool house_status_allowed(const std::atomic<bool>& stop, const core_setup::CoreSetup& core_setup,
                          const TransportHandle& transport, const Config& config);

// ---------------------------------------------------------------------------------------------------
// Monitor

// The monitor loop's state and one pass of it, so the loop's arithmetic can run on a fake clock.
class HouseTransportMonitor {
 public:
  enum class Step { Stopped, HealthCheck, Connected, NotConnected, Failed };

  HouseTransportMonitor(TransportHandle transport, SharedDesktop house, core_setup::CoreSetup core_setup,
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
  SharedDesktop house_;
  core_setup::CoreSetup core_setup_;
  std::shared_ptr<MonitorControl> control_;
  TransportEnv env_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds backoff_{1};
  bool connected_ = false;
  std::string last_code_;
};

// Starts the monitor thread (detached) when the configuration file is present or cannot be read; an
// absent file starts none. Answers the supervisor, or "failed to spawn thread".
Result<HouseSupervisor> spawn_house_transport_monitor(const HouseTransport& transport, const SharedDesktop& house,
                                                         core_setup::CoreSetup core_setup);

}  // namespace tolva::house
