/*
 * Keeps the connection to the configured House bound to three things that must agree: the
 * transport configuration file, the pairing record and the completed core setup. The monitor
 * thread repeats `step()`: when its deadline is due, `start_transport` reuses or builds a tunnel
 * and confirms the peer with a signed hello and status; between deadlines `check_transport_health`
 * re-checks local state. Single requests use the same binding through
 * `ensure_transport_before_hello`, with `check_peer_after_hello` for the answer. Both share one
 * `TransportState` under the transport lock; where a function here takes both locks, the House
 * lock comes first.
 */
#include "src/house/transport_monitor.hpp"


#include <cerrno>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/base/thread.hpp"
#include "src/platform/network_probe.hpp"

namespace tolva::house {

using core_setup::CoreSetup;
using core_setup::setup_complete;

namespace fs = std::filesystem;
using base::Json;

namespace {

// ---------------------------------------------------------------------------------------------------
// Transport helpers

// Whether a House answers on the local House address: one TCP connection, closed at once.
bool local_house_answers(const TransportEnv& env) {
  // The reason is not used: every outcome other than kProbeReady counts as no House, and
  // `bind_fresh` then goes on to spawn a tunnel.
  std::int32_t reason = -1;
  const std::string port = std::to_string(env.local_port);
  return platform::network_probe(env.local_host.c_str(), port.c_str(), &reason,
                                 env.timings.local_connect_timeout) == platform::kProbeReady;
}

// The acquire load pairs with the release store in `HouseSupervisor::stop`. Once the flag is seen,
// core setup is not asked at all.
bool gate_open(const std::atomic<bool>& stop, const CoreSetup& core_setup) {
  return !stop.load(std::memory_order_acquire) && core_setup_complete(core_setup);
}

// Compares only the digest. A House that answered directly on the local address is bound with no
// tunnel in the state, so true here does not mean a tunnel exists.
bool bound_to(const TransportState& state, const std::string& digest) {
  return state.bound_config_digest && *state.bound_config_digest == digest;
}

// The start step shared by the monitor's attempt and the per-request starts: dispose of any old tunnel;
// a House answering on the local address binds directly, otherwise a fresh tunnel does. The configuration
// and the caller's permission are asked again after the slow part, since they may have changed meanwhile.
Status bind_fresh(TransportState& state, const Config& config, const std::string& digest,
                  const std::function<bool()>& still_allowed) {
  // The old tunnel goes before the probe, so that an answer on the local address is not credited
  // to the tunnel being replaced.
  state.tunnel.reset();
  if (local_house_answers(state.env)) {
    if (transport_config_unchanged(state, config) && still_allowed()) {
      state.bound_config_digest = digest;
      return {};
    }
    unbind_transport(state);
    return fail(kHouseStartChanged);
  }
  auto tunnel = spawn_ssh_tunnel(config, state.env);
  if (!tunnel) return fail(tunnel.error());
  if (transport_config_unchanged(state, config) && still_allowed()) {
    // The new tunnel stays a local value until both checks have passed, so the state never holds a
    // child started for a configuration that has since changed.
    state.tunnel.emplace(std::move(*tunnel));
    state.bound_config_digest = digest;
    return {};
  }
  // This tunnel was never moved into the state, so `unbind_transport` cannot reach it and it is
  // disposed of here.
  tunnel->dispose();
  unbind_transport(state);
  return fail(kHouseStartChanged);
}

// The transport configuration a check binds to. An unreadable file unbinds and answers its code; a removed
// one answers no configuration while nothing is bound, and otherwise unbinds and answers `removed`.
Result<std::optional<Config>> read_config_to_bind(TransportState& state, std::string_view removed) {
  auto read = read_transport_config(state.config_dir);
  if (!read) {
    unbind_transport(state);
    return propagate(read);
  }
  // Either a tunnel or a digest is enough to count as bound, since a direct binding has only the
  // digest. With neither, the empty result goes back and the callers succeed without touching the
  // transport.
  if (!*read && (state.tunnel || state.bound_config_digest)) {
    unbind_transport(state);
    return fail(std::string(removed));
  }
  return read;
}

// The caller holds the transport lock. A running tunnel for the same configuration is reused;
// otherwise `bind_fresh` runs. A directly bound House has no tunnel to verify, so each call probes
// it again.
Status ensure_transport(TransportState& state, const house::Store& store,
                        const std::optional<std::string>& fingerprint, const CoreSetup& core_setup,
                        bool pairing) {
  auto read = read_config_to_bind(state, kHouseConfigRemoved);
  if (!read) return propagate(read);
  if (!*read) return {};
  const Config& config = **read;
  const std::string local = state.env.local_address();
  // Core setup is asked anew on each call, while the record and the fingerprint stay those the
  // caller passed in.
  auto still_allowed = [&] {
    return request_matches_config(store, core_setup_complete(core_setup), config, fingerprint, local);
  };
  if (!still_allowed()) {
    unbind_transport(state);
    return fail(kHouseRequestRefused);
  }
  // Second look before anything slow starts. The codes tell the stages apart: kHouseRequestRefused
  // when the request does not fit the configuration, kHouseStartRefused when something moved
  // before the start, kHouseStartChanged when it moved during it.
  if (!validate_transport_config(config) || !transport_config_unchanged(state, config) || !still_allowed()) {
    unbind_transport(state);
    return fail(kHouseStartRefused);
  }
  const std::string digest = typed_config_digest(config);
  // `verify_tunnel_child` is given only the tunnel, not the configuration, so a tunnel bound under
  // another digest has to go before the reuse test below.
  if (state.bound_config_digest && *state.bound_config_digest != digest) unbind_transport(state);
  if (state.tunnel && verify_tunnel_child(*state.tunnel)) {
    if (!transport_config_unchanged(state, config) || !still_allowed()) {
      unbind_transport(state);
      return fail(kHouseStartChanged);
    }
  } else if (auto bound = bind_fresh(state, config, digest, still_allowed); !bound) {
    return bound;
  }
  // Taken only once the transport is bound. A record in the middle of pairing fails
  // `store_paired_to_config`, so without the hold the monitor's next health check would unbind the
  // tunnel the pairing is using. A hello request leaves an existing hold as it is and does not
  // extend it.
  if (pairing) {
    state.pairing_hold = PairingHold{store.device_id, digest,
                                     state.env.clock->monotonic_now() + state.env.timings.pairing_hold};
  }
  return {};
}

// The inner scope destroys the monitor before `ended` is set, so whoever reads true with acquire
// knows that `run()` has returned and done its final unbind.
void monitor_thread(std::shared_ptr<MonitorControl> control, TransportHandle transport, SharedDesktop house,
                    CoreSetup core_setup) {
  {
    HouseTransportMonitor monitor(std::move(transport), std::move(house), std::move(core_setup), control);
    monitor.run();
  }
  control->ended.store(true, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Supervisor

HouseSupervisor::HouseSupervisor(std::shared_ptr<MonitorControl> control, HouseTransport transport,
                                       bool monitor_started)
    : control_(std::move(control)), transport_(std::move(transport)), monitor_started_(monitor_started) {}

HouseSupervisor::~HouseSupervisor() { stop(); }

// The current monitor is told to stop before its handles are overwritten; otherwise nothing would
// set its flag. The source is left with a null `control_`, so its own `stop()` returns at once.
HouseSupervisor& HouseSupervisor::operator=(HouseSupervisor&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
    transport_ = std::move(other.transport_);
    monitor_started_ = other.monitor_started_;
  }
  return *this;
}

// Signals the monitor but does not wait for its thread, which keeps its own references. Repeated
// calls do nothing, because `control_` is reset at the end.
void HouseSupervisor::stop() {
  if (!control_) return;
  // Set before the lock is tried: if the lock is busy, a running monitor still sees the flag at
  // its next step and unbinds at the end of `run()`. An attempt already under way sees it through
  // `gate_open`.
  control_->stop.store(true, std::memory_order_release);
  if (transport_.state) {
    // Never wait here: the monitor may hold the lock through a tunnel start.
    if (auto locked = transport_.state->try_lock()) unbind_transport(**locked);
  }
  control_.reset();
  transport_.state.reset();
}

// ---------------------------------------------------------------------------------------------------
// Predicates

std::string store_binding_digest(const house::Store& store) {
  // The position in the array stands for the field's name, so an unset field must keep its place.
  // Null does that and stays distinct from an empty string. Fields not pushed here, such as
  // `approval_code`, can change without altering the digest.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json array = Json::array();
  array.push_back(store.device_id);
  array.push_back(text_or_null(store.house_url));
  array.push_back(text_or_null(store.house_id));
  array.push_back(text_or_null(store.house_pubkey_b64));
  array.push_back(store.credential ? *store.credential : Json(nullptr));
  array.push_back(text_or_null(store.pairing_id));
  array.push_back(store.revoked);
  return base::json_digest(array);
}

// The strict test, for a finished pairing: every field must be set and equal. A record that has a
// credential but still carries a `pairing_id` does not count as paired.
bool store_paired_to_config(const house::Store& store, bool gate, const Config& config, std::string_view local_address) {
  return gate && validate_transport_config(config).has_value() && !store.revoked && !store.device_id.empty() &&
         store.credential.has_value() && !store.pairing_id.has_value() && store.house_url &&
         *store.house_url == local_address && store.house_id && *store.house_id == config.house_id &&
         store.house_pubkey_b64 && *store.house_pubkey_b64 == config.house_pubkey_b64;
}

// The lenient test, for requests made before or during pairing: an unset field passes, a set one
// must match. With `house_id` "h1" in the configuration, an unset `house_id` is accepted and "h2"
// is refused. Without a fingerprint, as for a plain hello, none is compared.
bool request_matches_config(const house::Store& store, bool gate, const Config& config,
                            const std::optional<std::string>& fingerprint, std::string_view local_address) {
  if (!gate || !validate_transport_config(config) || store.device_id.empty()) return false;
  if (fingerprint && *fingerprint != house::fingerprint(config.house_pubkey_b64)) return false;
  if (store.house_url && *store.house_url != local_address) return false;
  if (store.house_id && *store.house_id != config.house_id) return false;
  if (store.house_pubkey_b64 && *store.house_pubkey_b64 != config.house_pubkey_b64) return false;
  return true;
}

// Whether an unfinished pairing may keep the tunnel although the record is not yet paired. The
// record must already name this House and carry a pairing id. The comparisons in memory come
// first; re-reading the file and verifying the child come last.
bool pairing_hold_valid(TransportState& state, const house::Store& store, bool gate, const Config& config) {
  if (!state.pairing_hold) return false;
  const PairingHold& hold = *state.pairing_hold;
  // The end is exclusive: a hold taken at 100 s for 300 s is valid at 399 s and no longer at 400
  // s. The monotonic clock keeps changes to the wall clock from stretching or cutting it.
  if (!(state.env.clock->monotonic_now() < hold.expires_at)) return false;
  if (store.device_id != hold.device_id) return false;
  const std::string digest = typed_config_digest(config);
  if (hold.config_digest != digest || !gate) return false;
  if (store.revoked || !validate_transport_config(config)) return false;
  if (!store.house_url || *store.house_url != state.env.local_address()) return false;
  if (!store.house_id || *store.house_id != config.house_id) return false;
  if (!store.house_pubkey_b64 || *store.house_pubkey_b64 != config.house_pubkey_b64) return false;
  if (!store.pairing_id || store.pairing_id->empty()) return false;
  if (!store.approval_code || store.approval_code->size() != 6) return false;
  // ASCII digits only, whatever the locale: "012345" passes, while "12a456" and the five-character
  // "12345" do not.
  for (char c : *store.approval_code) {
    if (c < '0' || c > '9') return false;
  }
  if (!bound_to(state, digest) || !transport_config_unchanged(state, config)) return false;
  // A live tunnel is required, so a direct binding does not satisfy a hold.
  return state.tunnel && verify_tunnel_child(*state.tunnel);
}

// Reads the file again on each call. A read error and an absent file both count as changed, so
// callers need no separate error path.
bool transport_config_unchanged(const TransportState& state, const Config& config) {
  auto stored = compare_transport_config(state.config_dir, config);
  return stored && *stored == base::StoredMatch::Same;
}

// An error while reading the setup state counts as not complete, which keeps the gate shut.
bool core_setup_complete(const CoreSetup& core_setup) {
  auto complete = setup_complete(core_setup);
  return complete && *complete;
}

// ---------------------------------------------------------------------------------------------------
// Operations

void unbind_transport(TransportState& state) {
  // The three are cleared together because each is judged with the others: a digest left behind
  // would still satisfy `bound_to`. Clearing an unbound state is harmless. The caller holds the
  // transport lock.
  state.tunnel.reset();
  state.bound_config_digest.reset();
  state.pairing_hold.reset();
}

// `binding` is the digest of the record as it was when the attempt began. It catches a change that
// leaves the record validly paired, such as a replaced credential. Failure is not just an answer:
// it also unbinds.
Status check_transport_binding(TransportState& state, std::string_view binding, const house::Store& store, bool gate,
                               const Config& config) {
  if (store_paired_to_config(store, gate, config, state.env.local_address()) && store_binding_digest(store) == binding &&
      transport_config_unchanged(state, config) && bound_to(state, typed_config_digest(config))) {
    return {};
  }
  unbind_transport(state);
  return fail(kHouseBindingChanged);
}

// True means that the signed hello and the signed status both succeeded. False means there is
// nothing to connect, either no configuration or no matching pairing, and is not an error.
// `step()` backs off only on errors.
Result<bool> start_transport(const TransportHandle& transport, const SharedDesktop& house, const CoreSetup& core_setup,
                             const std::atomic<bool>& stop) {
  const auto lock_failed = [] { return fail(kHouseLockFailed); };
  const auto gate = [&] { return gate_open(stop, core_setup); };

  // A snapshot of the record; the House lock is not held while the tunnel is checked or started.
  house::Store snapshot;
  {
    auto held = house->lock();
    if (!held) return lock_failed();
    snapshot = (*held)->store();
  }
  // The House lock is free from here until the signed calls, so the record may change meanwhile;
  // `check_transport_binding` compares against this digest to notice.
  const std::string binding = store_binding_digest(snapshot);

  // Under the transport lock alone: read and check the transport configuration, then reuse the running
  // tunnel or bind a fresh one.
  std::optional<Config> bound_config;
  std::string local;
  {
    auto held = transport->lock();
    if (!held) return lock_failed();
    TransportState& state = **held;
    local = state.env.local_address();
    auto read = read_transport_config(state.config_dir);
    if (!read) {
      unbind_transport(state);
      return fail(read.error());
    }
    if (!*read) {
      unbind_transport(state);
      return false;
    }
    const Config& config = **read;
    if (!store_paired_to_config(snapshot, gate(), config, local)) {
      // A pairing started by a request may be using this tunnel, so an unpaired record alone is no
      // reason to drop it.
      if (!pairing_hold_valid(state, snapshot, gate(), config)) unbind_transport(state);
      return false;
    }
    if (!validate_transport_config(config) || !transport_config_unchanged(state, config) ||
        !store_paired_to_config(snapshot, gate(), config, local)) {
      unbind_transport(state);
      return fail(kHouseStartRefused);
    }
    const std::string digest = typed_config_digest(config);
    if (state.bound_config_digest && *state.bound_config_digest != digest) unbind_transport(state);
    auto still_allowed = [&] { return store_paired_to_config(snapshot, gate(), config, local); };
    if (state.tunnel && verify_tunnel_child(*state.tunnel)) {
      if (!transport_config_unchanged(state, config) || !still_allowed()) {
        unbind_transport(state);
        return fail(kHouseStartChanged);
      }
    } else if (auto bound = bind_fresh(state, config, digest, still_allowed); !bound) {
      return propagate(bound);
    }
    // Copied out because `read`, which `config` refers to, ends with this block, while the signed
    // calls below still need the values.
    bound_config = config;
  }
  const Config& config = *bound_config;

  // The House lock for the signed calls; the transport lock only around each binding check, so it
  // is free while the status call asks `house_status_allowed`.
  auto house_held = house->lock();
  if (!house_held) return lock_failed();
  house::Desktop& desktop = **house_held;
  // Reads the record through `desktop`, not the snapshot, so a change made while the House lock
  // was free is found. Taking the transport lock inside the House lock keeps the common order.
  const auto check_binding = [&]() -> Status {
    auto held = transport->lock();
    if (!held) return lock_failed();
    return check_transport_binding(**held, binding, desktop.store(), gate(), config);
  };
  if (auto checked = check_binding(); !checked) return propagate(checked);

  auto hello = desktop.hello(local);
  if (!hello) return fail(kHouseSignedHelloUnavailable);
  {
    auto held = transport->lock();
    if (!held) return lock_failed();
    // The id and key the House reported must match the configuration before the status call goes
    // out. Both checks run under one hold of the lock, so no other holder can alter the transport
    // state between them.
    if (auto peer = check_configured_peer(**held, hello->house_id, hello->house_pubkey); !peer) {
      return propagate(peer);
    }
    if (auto checked = check_transport_binding(**held, binding, desktop.store(), gate(), config); !checked) {
      return propagate(checked);
    }
  }

  auto status =
      desktop.status_while_authorized([&] { return house_status_allowed(stop, core_setup, transport, config); });
  if (!status) return fail(kHouseSignedStatusUnavailable);

  // The status call ran without the transport lock, so the binding is confirmed once more before
  // success is reported.
  if (auto checked = check_binding(); !checked) return propagate(checked);
  return true;
}

// Makes no signed call and starts no tunnel; it can only keep or drop what is bound. If either
// lock cannot be taken, the state is left as it is.
void check_transport_health(const TransportHandle& transport, const SharedDesktop& house, const CoreSetup& core_setup) {
  auto house_held = house->lock();
  if (!house_held) return;
  auto held = transport->lock();
  if (!held) return;
  TransportState& state = **held;
  const house::Store& store = (*house_held)->store();
  const bool gate = core_setup_complete(core_setup);
  auto read = read_transport_config(state.config_dir);
  // An unreadable file is treated like a removed one, and here even a pairing hold does not save
  // the binding.
  if (!read || !*read) {
    unbind_transport(state);
    return;
  }
  const Config& config = **read;
  // Two things can keep a binding: a paired record bound to this very configuration, or failing
  // that a valid pairing hold. This first branch does not look at the tunnel child;
  // `start_transport` verifies it when the deadline comes.
  if (store_paired_to_config(store, gate, config, state.env.local_address()) && transport_config_unchanged(state, config) &&
      bound_to(state, typed_config_digest(config))) {
    return;
  }
  if (!pairing_hold_valid(state, store, gate, config)) unbind_transport(state);
}

// Clean-up after a failed attempt. It spares a valid pairing hold, since the attempt may have
// failed while a request was pairing over the same tunnel.
void stop_transport(const TransportHandle& transport, const SharedDesktop& house, const CoreSetup& core_setup) {
  auto house_held = house->lock();
  if (!house_held) return;
  auto held = transport->lock();
  if (!held) return;
  TransportState& state = **held;
  auto read = read_transport_config(state.config_dir);
  if (!read || !*read) {
    unbind_transport(state);
    return;
  }
  if (!pairing_hold_valid(state, (*house_held)->store(), core_setup_complete(core_setup), **read)) {
    unbind_transport(state);
  }
}

Status ensure_transport_for_hello(TransportState& state, const house::Store& store, const CoreSetup& core_setup) {
  return ensure_transport(state, store, std::nullopt, core_setup, false);
}

Status ensure_transport_for_pairing(TransportState& state, const house::Store& store, std::string_view fingerprint,
                                    const CoreSetup& core_setup) {
  return ensure_transport(state, store, std::string(fingerprint), core_setup, true);
}

// Re-reads the file, so a configuration replaced since the hello is caught by the digest. With no
// file and nothing bound, any peer is accepted, as there is nothing to compare it with.
Status check_configured_peer(TransportState& state, std::string_view house_id, std::string_view house_pubkey_b64) {
  auto read = read_config_to_bind(state, kHouseConfiguredPeerMismatch);
  if (!read) return propagate(read);
  if (!*read) return {};
  const Config& config = **read;
  if (house_id == config.house_id && house_pubkey_b64 == config.house_pubkey_b64 &&
      bound_to(state, typed_config_digest(config))) {
    return {};
  }
  unbind_transport(state);
  return fail(kHouseConfiguredPeerMismatch);
}

// A confirmed fingerprint selects the pairing path, which also takes the hold. The House lock is
// not taken here; `store` is the caller's to keep stable.
Status ensure_transport_before_hello(const TransportHandle& transport, const house::Store& store,
                                     const std::optional<std::string>& confirmed_fingerprint,
                                     const CoreSetup& core_setup) {
  auto held = transport->lock();
  if (!held) return fail(kHouseLockFailed);
  if (confirmed_fingerprint) return ensure_transport_for_pairing(**held, store, *confirmed_fingerprint, core_setup);
  return ensure_transport_for_hello(**held, store, core_setup);
}

Status check_peer_after_hello(const TransportHandle& transport, const house::HouseHello& hello) {
  auto held = transport->lock();
  if (!held) return fail(kHouseLockFailed);
  return check_configured_peer(**held, hello.house_id, hello.house_pubkey);
}

// Only answers and never unbinds; the caller's next binding check does that. `start_transport`
// passes it to the status call while holding the House lock, so it must not take that lock itself.
bool house_status_allowed(const std::atomic<bool>& stop, const CoreSetup& core_setup, const TransportHandle& transport,
                          const Config& config) {
  if (stop.load(std::memory_order_acquire) || !core_setup_complete(core_setup)) return false;
  auto held = transport->lock();
  if (!held) return false;
  return transport_config_unchanged(**held, config) && bound_to(**held, typed_config_digest(config));
}

// ---------------------------------------------------------------------------------------------------
// Monitor

HouseTransportMonitor::HouseTransportMonitor(TransportHandle transport, SharedDesktop house, CoreSetup core_setup,
                                             std::shared_ptr<MonitorControl> control)
    : transport_(std::move(transport)),
      house_(std::move(house)),
      core_setup_(std::move(core_setup)),
      control_(std::move(control)) {
  // The injected environment is fixed at start-up; copying it once keeps the loop off the lock.
  env_ = transport_->lock_ignoring_poison()->env;
  // A deadline of now is already due, so the first `step()` attempts a start instead of a health
  // check.
  deadline_ = env_.clock->monotonic_now();
}

HouseTransportMonitor::Step HouseTransportMonitor::step() {
  if (control_->stop.load(std::memory_order_acquire)) return Step::Stopped;
  const base::Clock& clock = *env_.clock;
  // Before the deadline a step is only the local check, so ticks can be frequent without repeating
  // the signed calls.
  if (clock.monotonic_now() < deadline_) {
    check_transport_health(transport_, house_, core_setup_);
    return Step::HealthCheck;
  }
  auto outcome = start_transport(transport_, house_, core_setup_, control_->stop);
  if (!outcome) {
    stop_transport(transport_, house_, core_setup_);
    // Only the first failure of a run is written; one after a connected period always is.
    if (backoff_ == std::chrono::seconds(1) || connected_) {
      env_.report(std::string(kHouseNotReadyLine) + " " + outcome.error());
    }
    // The clock is read again because the attempt may have been slow; the wait counts from its
    // end.
    deadline_ = clock.monotonic_now() + backoff_;
    // The deadline above used the old value, so doubling affects the next failure. From 1 s with a
    // cap of 5 s, the waits are 1, 2, 4, 5 and 5 s.
    backoff_ = backoff_ * 2 >= env_.timings.backoff_cap ? env_.timings.backoff_cap : backoff_ * 2;
    connected_ = false;
    last_code_ = outcome.error();
    return Step::Failed;
  }
  if (*outcome) {
    // Written only on the change to connected; later successful rechecks stay silent.
    if (!connected_) env_.report(kHouseConnectedLine);
    deadline_ = clock.monotonic_now() + env_.timings.connected_recheck;
    connected_ = true;
    backoff_ = std::chrono::seconds(1);
    return Step::Connected;
  }
  // Not being paired is no failure: nothing is reported, and resetting the backoff means that the
  // next real failure is written again.
  deadline_ = clock.monotonic_now() + env_.timings.unpaired_retry;
  connected_ = false;
  backoff_ = std::chrono::seconds(1);
  return Step::NotConnected;
}

// The unbind here waits for the lock, unlike the supervisor's single try, so it covers the case
// where that try found the lock busy.
void HouseTransportMonitor::run() {
  while (step() != Step::Stopped) env_.clock->sleep_for(env_.timings.tick);
  if (auto held = transport_->lock()) unbind_transport(**held);
}

// The file is looked at once, here: one placed later starts no monitor until this is called again.
// The returned supervisor must be kept, since its destructor stops the monitor.
Result<HouseSupervisor> spawn_house_transport_monitor(const HouseTransport& transport, const SharedDesktop& house,
                                                         CoreSetup core_setup) {
  auto control = std::make_shared<MonitorControl>();
  Result<std::optional<Config>> read = std::optional<Config>{};
  {
    auto held = transport.state->lock();
    if (!held) return HouseSupervisor(control, transport, false);
    read = read_transport_config((*held)->config_dir);
  }
  // An absent file starts no thread; an unreadable one does, so its code reaches standard error.
  if (read && !*read) return HouseSupervisor(control, transport, false);
  // The thread is detached, so it captures shared handles by value and does not depend on the
  // supervisor or the caller's arguments staying alive.
  auto monitor = base::start_detached("house-transport", [control, state = transport.state, house,
                                                         core_setup = std::move(core_setup)]() mutable {
    monitor_thread(std::move(control), std::move(state), std::move(house), std::move(core_setup));
  });
  if (!monitor) return fail("failed to spawn thread");
  return HouseSupervisor(control, transport, true);
}

}  // namespace tolva::house
