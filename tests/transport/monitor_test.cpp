// The transport state, its start attempt, health check and per-request starts, the monitor loop on a fake
// clock and the monitor thread with its supervisor, against the fake House on an injected loopback port
// (never 7433) and stub ssh programs.

#include <condition_variable>
#include <stdexcept>

#include "src/base/digest.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/transport/transport_support.hpp"

namespace tolva {

using core_setup::CoreSetup;
using house::SharedDesktop;
using house::Config;
using house::HouseSupervisor;
using house::HouseTransport;
using house::HouseTransportMonitor;
using house::MonitorControl;
using house::TransportEnv;
using house::TransportHandle;
using house::TransportState;
using house::check_configured_peer;
using house::check_peer_after_hello;
using house::check_transport_health;
using house::ensure_transport_before_hello;
using house::ensure_transport_for_hello;
using house::ensure_transport_for_pairing;
using house::house_status_allowed;
using house::kHouseConfigInvalid;
using house::kHouseConfigRemoved;
using house::kHouseConfigUnsafe;
using house::kHouseConfiguredPeerMismatch;
using house::kHouseLocalNetworkDenied;
using house::kHouseLockFailed;
using house::kHouseRequestRefused;
using house::kHouseSignedHelloUnavailable;
using house::kHouseSignedStatusUnavailable;
using house::kTransportConfigFile;
using house::pairing_hold_valid;
using house::request_matches_config;
using house::spawn_house_transport_monitor;
using house::start_transport;
using house::stop_transport;
using house::store_binding_digest;
using house::store_paired_to_config;
using house::typed_config_digest;

namespace {

namespace fs = std::filesystem;
using testing::FakeHouse;
using testing::TempDir;
using namespace transport_testing;
using namespace std::chrono_literals;
using Step = HouseTransportMonitor::Step;

// Shared world of the transport tests: a fake House on a loopback port, a desktop store in a
// temporary folder, a stub ssh program and a transport state on a fake clock. Tests arrange the
// configuration file and the store, then drive the monitor or the free transport functions and
// look at the binding, the tunnel, the hold and the written lines. Where both locks are held here,
// the House lock is taken before the transport lock; new tests should keep that order.
class TransportWorld : public ::testing::Test {
 protected:
  // A failed open throws because the ASSERT macros return from the function they stand in, which a
  // constructor does not allow. The default transport uses the fake House's own port, so a House
  // answers locally and no tunnel is needed; tests that want a tunnel call
  // reset_transport(closed_port()) first.
  TransportWorld() {
    core_ = core_folder(tmp_.path());
    config_dir_ = config_folder(tmp_.path());
    auto opened = house::Desktop::open(tmp_ / "data");
    if (!opened) throw std::runtime_error(opened.error().display());
    house_ = std::make_shared<base::Guarded<house::Desktop>>(std::move(*opened));
    ssh_ = write_stub(tmp_.path(), "ssh", kEchoStub);
    fake_.set_reply("GET", "/house/status", 200, R"({"brain":{}})");
    reset_transport(fake_.port());
  }

  // The environment points at clock_ and writes into sink_, so a transport built from it may not
  // be used after the fixture is gone. Both are declared before transport_ and are therefore
  // destroyed after it.
  TransportEnv env_for(std::uint16_t local_port) {
    TransportEnv env;
    env.clock = &clock_;
    env.ssh_program = ssh_.string();
    env.local_port = local_port;
    env.probe = fixed_probe(0, 0);
    env.write_line = sink_.writer();
    env.diagnostics = false;
    return env;
  }
  // Replaces the handle, so binding, tunnel and hold start empty again. Call it before locking the
  // transport or building a monitor, as both take whatever handle is current at that moment.
  void reset_transport(std::uint16_t local_port) {
    transport_ = std::make_shared<base::Guarded<TransportState>>(config_dir_, env_for(local_port));
  }

  // The sample configuration with the identity of the fake House put in, so that the key it pins
  // is the one the fake signs with.
  Config house_config() {
    Config c = sample_config();
    c.house_id = FakeHouse::kHouseId;
    c.house_pubkey_b64 = fake_.house_pubkey_b64();
    return c;
  }
  void place_config(const Config& c) { write_config(config_dir_, config_text(c)); }
  void remove_config() { fs::remove(config_dir_ / std::string(kTransportConfigFile)); }

  // Pairs the House client with the fake House through its real pairing calls.
  void pair() {
    // The lock is held over the whole exchange. A failed ASSERT in this helper leaves the helper
    // and not the calling test, which then goes on with an unpaired store.
    auto held = house_->lock();
    ASSERT_TRUE(held);
    house::Desktop& desktop = **held;
    auto begun = desktop.begin_pairing(fake_.url(), "test-mac", fake_.fingerprint());
    ASSERT_TRUE(begun) << begun.error().display();
    // The approval has to be queued before the poll, since poll_pairing() asks once and the next
    // line expects the final state from that one answer.
    fake_.push_poll(FakeHouse::Poll::Approved);
    auto state = desktop.poll_pairing();
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_EQ(*state, house::ConnState::Connected);
    // Drops the pairing traffic, so that a test reading requests() later sees just what the
    // transport code sent.
    fake_.clear_requests();
  }

  // A desktop with a pending pairing with the configured House at the local address.
  void pending_pairing(const Config& config) {
    // Writes the fields straight into the store, without any request to the fake House. The
    // address comes from the transport in use, so reset_transport() must come first: a hold is
    // refused when the store names another address.
    auto held = house_->lock();
    ASSERT_TRUE(held);
    house::Store& store = (*held)->store_for_test();
    store.house_url = transport_->lock_ignoring_poison()->env.local_address();
    store.house_id = config.house_id;
    store.house_pubkey_b64 = config.house_pubkey_b64;
    store.pairing_id = "pair-0001";
    store.approval_code = "482913";
  }

  template <class F>
  void with_store(F change) {
    // The change runs while the House lock is held, so it gets the store directly. It may take the
    // transport lock inside, which keeps the order House first, transport second.
    auto held = house_->lock();
    ASSERT_TRUE(held);
    change((*held)->store_for_test());
  }

  // These readers take the transport lock for one expression, so a test must not call them while
  // it holds that lock itself. They ignore poison, which lets the poisoned-lock tests still look
  // at the state.
  bool bound() { return transport_->lock_ignoring_poison()->bound_config_digest.has_value(); }
  std::optional<std::string> bound_digest() { return transport_->lock_ignoring_poison()->bound_config_digest; }
  bool has_tunnel() { return transport_->lock_ignoring_poison()->tunnel.has_value(); }
  bool has_hold() { return transport_->lock_ignoring_poison()->pairing_hold.has_value(); }
  // Needs a running tunnel: the optional is dereferenced without a check. Read the pid before
  // stopping the transport, because afterwards there is no tunnel to ask.
  pid_t tunnel_pid() { return transport_->lock_ignoring_poison()->tunnel->pid(); }
  // A run of the stub is recognised by the file it leaves in the temporary folder. Nothing here
  // deletes that file, so the answer covers the whole test so far and not just the last step.
  bool ssh_ran() { return fs::exists(tmp_ / "args"); }

  // Monitors made here share control_, and with it one stop flag. Each has its own timing and
  // back-off, so a new monitor makes a full attempt on its first step.
  HouseTransportMonitor monitor() { return HouseTransportMonitor(transport_, house_, core_, control_); }
  // Steps the loop on the fake clock, one tick between passes, until `want` comes up (or `limit` passes).
  Step step_until(HouseTransportMonitor& m, Step want, int limit = 1000) {
    // This value comes back unchanged only when the limit is zero or less. The default limit of
    // 1000 passes of 250 ms covers 250 s of fake time, well past the longest back-off of 30 s.
    Step s = Step::Stopped;
    for (int i = 0; i < limit; ++i) {
      s = m.step();
      // Returns before the clock moves, so the caller continues at the very instant of the wanted
      // step.
      if (s == want) return s;
      clock_.advance(250ms);
    }
    // On a timeout the last step is returned, so the caller's EXPECT_EQ shows what the loop was
    // doing instead.
    return s;
  }

  // Throwing while the guard is alive poisons the lock during unwinding. The data behind it is not
  // touched, so tests can check that later calls leave it as it was.
  void poison(const TransportHandle& handle) {
    try {
      auto held = handle->lock();
      throw std::runtime_error("half-updated");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(handle->is_poisoned());
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // transport goes while the clock, the folder, the fake House and the sink it refers to still
  // exist.
  base::FakeClock clock_;
  TempDir tmp_;
  FakeHouse fake_;
  LineSink sink_;
  CoreSetup core_;
  fs::path config_dir_;
  fs::path ssh_;
  SharedDesktop house_;
  std::shared_ptr<MonitorControl> control_ = std::make_shared<MonitorControl>();
  TransportHandle transport_;
};

// ---------------------------------------------------------------------------------------------------
// The monitor loop on the fake clock

TEST_F(TransportWorld, PairedStoreBindsDirectlyAndReportsConnectedOnce) {
  // pair() stores the fake House's address and the transport listens for a House on that same
  // port, so the store matches the configuration and the attempt can bind without ssh.
  place_config(house_config());
  pair();
  auto m = monitor();
  // The first step makes a full attempt at once; there is no initial wait.
  ASSERT_EQ(m.step(), Step::Connected) << m.last_code();
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"MAC_HOUSE_CONNECTED"});
  // The binding is a digest of the parsed values, not of the file's text.
  // EditingTheConfigurationUnbindsWithinOneTick relies on that difference.
  EXPECT_EQ(bound_digest(), typed_config_digest(house_config()));
  EXPECT_FALSE(has_tunnel());
  EXPECT_FALSE(ssh_ran());

  // The attempt proved the House with a hello and a signed status call.
  bool signed_status = false;
  // If several status requests were made, the last one decides. The flag stays false when there
  // was none, so a skipped status call fails the test too.
  for (const auto& r : fake_.requests()) {
    if (r.path.ends_with("/house/status")) signed_status = r.signature_ok;
  }
  EXPECT_TRUE(signed_status);

  // Health checks until the next full attempt 5 s later, which connects again without a second line.
  int health_checks = 0;
  // The loop ends at the first step that is no health check, which has to be the next connected
  // attempt. Any other result is reported by the expectation and also leaves the loop.
  for (;;) {
    clock_.advance(250ms);
    Step s = m.step();
    if (s != Step::HealthCheck) {
      EXPECT_EQ(s, Step::Connected);
      break;
    }
    ++health_checks;
  }
  // Ticks come every 250 ms and the next attempt is due after 5000 ms, which is tick 20. Ticks 1
  // to 19, at 250 ms to 4750 ms, are therefore health checks.
  EXPECT_EQ(health_checks, 19);
  EXPECT_EQ(sink_.lines().size(), 1u);
}

TEST_F(TransportWorld, RemovingTheConfigurationUnbindsWithinOneTick) {
  place_config(house_config());
  pair();
  auto m = monitor();
  ASSERT_EQ(m.step(), Step::Connected) << m.last_code();
  // Just the file goes; the store stays paired. The unbinding has to come from the health check
  // reading the configuration again, not from anything in the store.
  remove_config();
  clock_.advance(250ms);
  // The step still says HealthCheck although it removed the binding, so the step value alone does
  // not tell whether the transport is bound.
  EXPECT_EQ(m.step(), Step::HealthCheck);
  EXPECT_FALSE(bound());
  // Later attempts find nothing configured: not connected, nothing written.
  EXPECT_EQ(step_until(m, Step::NotConnected), Step::NotConnected);
  // The one line is the earlier connected line: losing the configuration is silent.
  EXPECT_EQ(sink_.lines().size(), 1u);
  // Put back, the next attempt connects and reports again after the disconnected period.
  place_config(house_config());
  // The attempt that answered NotConnected ended the connected period, which is why a second
  // connected line is due now.
  EXPECT_EQ(step_until(m, Step::Connected), Step::Connected);
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"MAC_HOUSE_CONNECTED", "MAC_HOUSE_CONNECTED"}));
}

TEST_F(TransportWorld, EditingTheConfigurationUnbindsWithinOneTick) {
  place_config(house_config());
  pair();
  auto m = monitor();
  ASSERT_EQ(m.step(), Step::Connected) << m.last_code();

  // The same values written again in the array form change nothing.
  Config same = house_config();
  // These literals have to equal the values in sample_config(). If the sample changes, this text
  // must change with it, or the digest differs and the binding is dropped.
  write_config(config_dir_, R"(["TOLVA_MAC_HOUSE_TRANSPORT_V1",")" + same.house_id + R"(",")" + same.house_pubkey_b64 +
                                R"(","192.168.1.20","tolva",2222])");
  clock_.advance(250ms);
  EXPECT_EQ(m.step(), Step::HealthCheck);
  EXPECT_TRUE(bound());

  // The ssh user is part of the configuration digest but is not something the store pins. So the
  // edit breaks the binding while the store still counts as paired to the edited configuration.
  Config edited = house_config();
  edited.ssh_user = "owner";
  place_config(edited);
  clock_.advance(250ms);
  EXPECT_EQ(m.step(), Step::HealthCheck);
  EXPECT_FALSE(bound());
  // The store is still paired to the new values: the next attempt binds to them, silently.
  EXPECT_EQ(step_until(m, Step::Connected), Step::Connected);
  EXPECT_EQ(bound_digest(), typed_config_digest(edited));
  // No attempt failed or answered NotConnected between the two connections, so for the monitor
  // this is still the same connected period and no second line is written.
  EXPECT_EQ(sink_.lines().size(), 1u);
}

// Each case starts from a good binding, makes one change in the store that ends the pairing to the
// configuration, and expects the next health check to drop the binding.
TEST_F(TransportWorld, StoreChangesUnbindAtTheNextTick) {
  struct Case {
    const char* name;
    std::function<void(house::Store&)> change;
  };
  const Case kCases[] = {
      {"revoked", [](house::Store& s) { s.revoked = true; }},
      {"credential lost", [](house::Store& s) { s.credential.reset(); }},
      {"a pairing id without a hold", [](house::Store& s) { s.pairing_id = "pair-0002"; }},
      {"pinned to another House", [](house::Store& s) { s.house_id = "house-other"; }},
      {"another address", [](house::Store& s) { s.house_url = "http://127.0.0.1:1"; }},
  };
  place_config(house_config());
  pair();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The copy is taken before the change and written back at the end of the pass, so that every
    // case starts from the same paired store.
    house::Store saved;
    with_store([&](house::Store& s) { saved = s; });
    // A new monitor attempts on its first step. With one monitor for all cases, the loop would
    // have to wait out the 5 s to the next attempt before it could bind again.
    auto m = monitor();
    ASSERT_EQ(m.step(), Step::Connected) << m.last_code();
    with_store(c.change);
    clock_.advance(250ms);
    EXPECT_EQ(m.step(), Step::HealthCheck);
    EXPECT_FALSE(bound());
    with_store([&](house::Store& s) { s = saved; });
  }
}

TEST_F(TransportWorld, CoreSetupNotCompleteUnbinds) {
  place_config(house_config());
  pair();
  auto m = monitor();
  ASSERT_EQ(m.step(), Step::Connected) << m.last_code();
  // Without this file the core setup no longer counts as complete. The configuration and the
  // pairing stay good, so the unbinding below can come from nothing else.
  fs::remove(core_.folder / "state.json");
  clock_.advance(250ms);
  EXPECT_EQ(m.step(), Step::HealthCheck);
  EXPECT_FALSE(bound());
  // Incomplete core setup is an ordinary "not connected" and not a failure, so it gives no code
  // and no back-off.
  EXPECT_EQ(step_until(m, Step::NotConnected), Step::NotConnected);
}

TEST_F(TransportWorld, BackOffAndOnlyTheFirstCodeIsWritten) {
  // The content is valid; the mode 0644 alone makes the configuration unsafe. Every attempt
  // therefore fails with the same code until the file is written anew.
  write_config(config_dir_, config_text(house_config()), 0644);
  auto m = monitor();
  std::vector<std::chrono::steady_clock::time_point> failures;
  // Nine failures give the eight gaps checked below. The time is noted before the clock moves, so
  // each gap is an exact number of 250 ms ticks.
  while (failures.size() < 9) {
    Step s = m.step();
    if (s == Step::Failed) failures.push_back(clock_.monotonic_now());
    ASSERT_NE(s, Step::Connected);
    clock_.advance(250ms);
  }
  std::vector<long> gaps;
  for (std::size_t i = 1; i < failures.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(failures[i] - failures[i - 1]).count());
  }
  // The wait doubles from 1 s up to 16 s; the next value would be 32 s and is capped at 30 s,
  // where it stays.
  EXPECT_EQ(gaps, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"MAC_HOUSE_NOT_READY MAC_HOUSE_CONFIG_UNSAFE"});

  // A second, different code within the same run is not written either.
  write_config(config_dir_, "{}");
  EXPECT_EQ(step_until(m, Step::Failed), Step::Failed);
  // last_code() follows the newest failure even though that code is not written out. The written
  // line and last_code() can therefore differ within one run of failures.
  EXPECT_EQ(m.last_code(), kHouseConfigInvalid);
  EXPECT_EQ(sink_.lines().size(), 1u);

  // An attempt answered "not connected" (unpaired desktop) ends the run and resets the back-off.
  place_config(house_config());
  EXPECT_EQ(step_until(m, Step::NotConnected), Step::NotConnected);
  // Without the reset, the next failure would be followed by the capped wait of 30 s instead of 1
  // s.
  EXPECT_EQ(m.backoff(), 1s);
  write_config(config_dir_, "{}");
  EXPECT_EQ(step_until(m, Step::Failed), Step::Failed);
  // The INVALID code was held back earlier as the second code of its run. It appears now because
  // it is the first code of a new run.
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"MAC_HOUSE_NOT_READY MAC_HOUSE_CONFIG_UNSAFE",
                                                     "MAC_HOUSE_NOT_READY MAC_HOUSE_CONFIG_INVALID"}));
  EXPECT_FALSE(ssh_ran());
}

TEST_F(TransportWorld, UnpairedDesktopIsPolledOnceASecondWithoutOutput) {
  // The configuration is sound but the desktop was never paired, so there is nothing to prove to a
  // House and no reason to start ssh.
  place_config(house_config());
  auto m = monitor();
  std::vector<std::chrono::steady_clock::time_point> attempts;
  while (attempts.size() < 4) {
    Step s = m.step();
    // Between two attempts the loop makes health checks at 250, 500 and 750 ms. A Failed step here
    // would mean that being unpaired is treated as an error.
    ASSERT_TRUE(s == Step::NotConnected || s == Step::HealthCheck);
    if (s == Step::NotConnected) attempts.push_back(clock_.monotonic_now());
    clock_.advance(250ms);
  }
  // Four attempts span three waits of 1 s each. There is no doubling, unlike after failures.
  EXPECT_EQ(attempts[3] - attempts[0], 3s);
  EXPECT_TRUE(sink_.lines().empty());
  EXPECT_FALSE(ssh_ran());
  EXPECT_FALSE(bound());
}

// The fake House is bent in one way per case, the attempt has to fail with the code of the call
// that broke, and nothing may stay bound. The fake is mended after each case; the status case, for
// instance, needs a good hello to get as far as the status call.
TEST_F(TransportWorld, SignedCallFailuresAreWrittenAndUnbind) {
  struct Case {
    const char* name;
    std::function<void(FakeHouse&)> bend;
    std::string want;
  };
  const Case kCases[] = {
      {"the hello is signed by another House",
       [](FakeHouse& f) {
         FakeHouse::HelloScript s;
         s.foreign_key = true;
         f.set_hello(s);
       },
       std::string(kHouseSignedHelloUnavailable)},
      {"the hello does not sign the challenge",
       [](FakeHouse& f) {
         FakeHouse::HelloScript s;
         s.sign_other_text = true;
         f.set_hello(s);
       },
       std::string(kHouseSignedHelloUnavailable)},
      {"the status call fails", [](FakeHouse& f) { f.set_reply("GET", "/house/status", 500, "boom"); },
       std::string(kHouseSignedStatusUnavailable)},
  };
  place_config(house_config());
  pair();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A sink per case, so that the expected lines are those of this case alone.
    LineSink sink;
    {
      // The guard lives in its own block because the monitor below needs the transport lock.
      auto held = transport_->lock();
      (*held)->env.write_line = sink.writer();
    }
    c.bend(fake_);
    // A new monitor starts a new run of failures; an old one would keep quiet about the second and
    // third code.
    auto m = monitor();
    EXPECT_EQ(m.step(), Step::Failed);
    EXPECT_EQ(m.last_code(), c.want);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"MAC_HOUSE_NOT_READY " + c.want});
    EXPECT_FALSE(bound());
    fake_.set_hello({});
    fake_.set_reply("GET", "/house/status", 200, "{}");
    // Puts the fixture's writer back before the local sink goes out of scope. The checks above are
    // EXPECTs, which do not leave the loop, so a failed one does not skip this line.
    transport_->lock_ignoring_poison()->env.write_line = sink_.writer();
  }
}

// ---------------------------------------------------------------------------------------------------
// Tunnels and the pairing hold

TEST_F(TransportWorld, PairedStoreWithoutALocalHouseStartsATunnel) {
  // Nothing listens on this port, so the attempt finds no local House and has to go through ssh.
  // pair() still works, because it talks to the fake House at the fake's own address.
  reset_transport(closed_port());
  // The store is paired to the address the tunnel serves.
  place_config(house_config());
  pair();
  // Without this the store would still name the fake House's address, would not match the
  // transport's local address, and the attempt would not reach the tunnel.
  with_store([&](house::Store& s) { s.house_url = transport_->lock_ignoring_poison()->env.local_address(); });
  std::atomic<bool> stop{false};
  // The tunnel comes up (the stub echoes), but nothing answers through it: the hello fails.
  auto outcome = start_transport(transport_, house_, core_, stop);
  ASSERT_FALSE(outcome);
  // The error is that of the hello, which shows that the tunnel itself started and that the
  // attempt went on to the next stage.
  EXPECT_EQ(outcome.error(), kHouseSignedHelloUnavailable);
  EXPECT_TRUE(ssh_ran());
  // start_transport() leaves the tunnel in place when a later stage fails. Whoever calls it has to
  // follow a failure with stop_transport(), as done below.
  EXPECT_TRUE(has_tunnel());
  const pid_t pid = tunnel_pid();
  // After the failed attempt the monitor stops the transport: the tunnel is disposed of.
  stop_transport(transport_, house_, core_);
  EXPECT_FALSE(has_tunnel());
  EXPECT_FALSE(bound());
  // Dropping the tunnel must also collect the child process, or each failed attempt would leave a
  // dead process behind.
  EXPECT_TRUE(reaped(pid));
}

TEST_F(TransportWorld, PairingHoldKeepsTheTunnelAndExpires) {
  reset_transport(closed_port());
  const Config config = house_config();
  place_config(config);
  pending_pairing(config);
  {
    // House lock first, then transport lock; both are released at the end of the block, before the
    // helpers and the functions below lock again.
    auto h = house_->lock();
    auto t = transport_->lock();
    ASSERT_TRUE(h && t);
    // The fingerprint is the one of the configured key, so the pairing start accepts it. On
    // success it also records the hold that protects the tunnel in the rest of the test.
    auto ensured = ensure_transport_for_pairing(**t, (*h)->store(), house::fingerprint(config.house_pubkey_b64), core_);
    ASSERT_TRUE(ensured) << ensured.error();
  }
  ASSERT_TRUE(has_tunnel());
  ASSERT_TRUE(has_hold());
  EXPECT_EQ(bound_digest(), typed_config_digest(config));
  const pid_t pid = tunnel_pid();

  // The store is not paired yet, so without the hold this check would unbind, as
  // TunnelStartedForAHelloIsUnboundByTheNextHealthCheck shows.
  check_transport_health(transport_, house_, core_);
  EXPECT_TRUE(has_tunnel());
  // The monitor's attempt sees an unpaired store under a valid hold: not connected, nothing unbound.
  std::atomic<bool> stop{false};
  auto attempt = start_transport(transport_, house_, core_, stop);
  ASSERT_TRUE(attempt);
  // The call succeeds with the value false: "not connected" is an answer and not an error.
  EXPECT_FALSE(*attempt);
  EXPECT_TRUE(has_tunnel());
  // Even an explicit stop respects a valid hold. Otherwise the monitor would cut the tunnel while
  // the owner is still approving the pairing.
  stop_transport(transport_, house_, core_);
  EXPECT_TRUE(has_tunnel());

  // The hold is still good 299 s after it was made and gone at 301 s, so its end lies between
  // these two points.
  clock_.advance(299s);
  check_transport_health(transport_, house_, core_);
  EXPECT_TRUE(has_tunnel());
  clock_.advance(2s);
  check_transport_health(transport_, house_, core_);
  // Once the hold has run out, the health check clears tunnel, hold and binding together, so no
  // half of the state stays behind.
  EXPECT_FALSE(has_tunnel());
  EXPECT_FALSE(has_hold());
  EXPECT_FALSE(bound());
  EXPECT_TRUE(reaped(pid));
}

// Makes one real hold and then asks pairing_hold_valid() about altered copies of the store. Each
// refused case departs from the accepted first case in a single point.
TEST_F(TransportWorld, PairingHoldRules) {
  reset_transport(closed_port());
  const Config config = house_config();
  place_config(config);
  pending_pairing(config);
  house::Store held_store;
  {
    auto h = house_->lock();
    auto t = transport_->lock();
    ASSERT_TRUE(h && t);
    ASSERT_TRUE(ensure_transport_for_pairing(**t, (*h)->store(), house::fingerprint(config.house_pubkey_b64), core_));
    // The copy has to be taken from the store the hold was made for, since the hold is tied to
    // that pending pairing.
    held_store = (*h)->store();
  }
  // Just the ssh user differs. The store pins nothing about it, so a refusal shows that the hold
  // is tied to the exact configuration it was made under.
  Config other = config;
  other.ssh_user = "owner";
  struct Case {
    const char* name;
    std::function<void(house::Store&)> change;
    // Handed to pairing_hold_valid() as it stands; false refuses the hold however well the store
    // fits.
    bool gate;
    const Config* config;
    bool valid;
  };
  // A pending pairing needs a non-empty pairing id and a code of exactly six digits: 48291,
  // 4829130 and 48291a are refused for length, length and a letter. The pinned House id has to be
  // present, and id, key and address must agree with the configuration and the transport.
  const Case kCases[] = {
      {"the pending pairing", [](house::Store&) {}, true, &config, true},
      {"gate closed", [](house::Store&) {}, false, &config, false},
      {"another device", [](house::Store& s) { s.device_id = "dev-0000000000000000"; }, true, &config, false},
      {"another configuration", [](house::Store&) {}, true, &other, false},
      {"revoked", [](house::Store& s) { s.revoked = true; }, true, &config, false},
      {"another address", [](house::Store& s) { s.house_url = "http://127.0.0.1:1"; }, true, &config, false},
      {"no House pinned", [](house::Store& s) { s.house_id.reset(); }, true, &config, false},
      {"another key pinned", [](house::Store& s) { s.house_pubkey_b64 = test_house_key('\x09'); }, true, &config, false},
      {"no pairing id", [](house::Store& s) { s.pairing_id.reset(); }, true, &config, false},
      {"an empty pairing id", [](house::Store& s) { s.pairing_id = ""; }, true, &config, false},
      {"a five-digit code", [](house::Store& s) { s.approval_code = "48291"; }, true, &config, false},
      {"a code with a letter", [](house::Store& s) { s.approval_code = "48291a"; }, true, &config, false},
      {"a seven-digit code", [](house::Store& s) { s.approval_code = "4829130"; }, true, &config, false},
      {"no code", [](house::Store& s) { s.approval_code.reset(); }, true, &config, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house::Store store = held_store;
    c.change(store);
    // Locked anew in each pass and released at its end, which also leaves the lock free for the
    // final check after the loop.
    auto t = transport_->lock();
    ASSERT_TRUE(t);
    EXPECT_EQ(pairing_hold_valid(**t, store, c.gate, *c.config), c.valid);
  }
  auto t = transport_->lock();
  (*t)->pairing_hold->expires_at = clock_.monotonic_now();
  // The end of the hold is exclusive: a hold that expires exactly now is already invalid.
  EXPECT_FALSE(pairing_hold_valid(**t, held_store, true, config));
}

TEST_F(TransportWorld, TunnelStartedForAHelloIsUnboundByTheNextHealthCheck) {
  reset_transport(closed_port());
  // The desktop is neither paired nor has it a pending pairing. A hello may still start a tunnel,
  // since a store that pins nothing contradicts no configuration.
  place_config(house_config());
  {
    auto h = house_->lock();
    auto t = transport_->lock();
    ASSERT_TRUE(h && t);
    auto ensured = ensure_transport_for_hello(**t, (*h)->store(), core_);
    ASSERT_TRUE(ensured) << ensured.error();
    // Read through the guard already held here; has_tunnel() would lock the transport a second
    // time.
    EXPECT_TRUE((*t)->tunnel.has_value());
    // A hello makes no hold, and that is the reason the next health check takes the tunnel away.
    // The hello has to run before then.
    EXPECT_FALSE((*t)->pairing_hold.has_value());
  }
  const pid_t pid = tunnel_pid();
  check_transport_health(transport_, house_, core_);
  EXPECT_FALSE(has_tunnel());
  EXPECT_FALSE(bound());
  EXPECT_TRUE(reaped(pid));
}

// ---------------------------------------------------------------------------------------------------
// Per-request starts and the configured peer

TEST_F(TransportWorld, PerRequestStarts) {
  const Config config = house_config();
  const std::string fp = house::fingerprint(config.house_pubkey_b64);
  // Differs from the configuration on disk in the ssh port alone, which is enough for another
  // digest. Used as the binding that existed before the call.
  Config previous = config;
  previous.ssh_port = 22;
  const std::string ok = "ok";
  // Says whether the configuration file is absent, accepted, or valid in content but written with
  // a mode that is refused.
  enum class Place { none, sound, unsafe };
  struct Case {
    const char* name;
    Place file;
    // When true, the state starts out bound to the previous values and not to the current file. A
    // successful start then has to replace the binding and cannot just keep it.
    bool bound_before;
    bool core_complete;
    std::function<void(house::Store&)> store;
    std::optional<std::string> fingerprint;  // pairing when given
    bool local_house;
    // Passed on to the fixed probe. The one case that sets it to something other than 0 is the one
    // that expects the local network to be denied.
    std::int32_t probe;
    std::string want;
    bool bound_after;
    bool tunnel_after;
  };
  auto none = [](house::Store&) {};
  // Whatever the error, the state ends unbound and without a tunnel, also when it was bound
  // before. Having no configuration counts as success only while nothing is bound. A tunnel
  // appears just in the two successful cases with a configuration and no local House.
  const Case kCases[] = {
      {"no configuration, nothing bound", Place::none, false, true, none, std::nullopt, false, 0, ok, false, false},
      {"no configuration, pairing, nothing bound", Place::none, false, true, none, "0000-0000-0000-0000", false, 0, ok,
       false, false},
      {"no configuration while bound", Place::none, true, true, none, std::nullopt, false, 0,
       std::string(kHouseConfigRemoved), false, false},
      {"an unsafe configuration", Place::unsafe, true, true, none, std::nullopt, false, 0,
       std::string(kHouseConfigUnsafe), false, false},
      {"core setup not complete", Place::sound, true, false, none, std::nullopt, true, 0,
       std::string(kHouseRequestRefused), false, false},
      {"pinned to another House", Place::sound, true, true, [](house::Store& s) { s.house_id = "house-other"; },
       std::nullopt, true, 0, std::string(kHouseRequestRefused), false, false},
      {"pinned to another key", Place::sound, false, true,
       [](house::Store& s) { s.house_pubkey_b64 = test_house_key('\x09'); }, std::nullopt, true, 0,
       std::string(kHouseRequestRefused), false, false},
      {"another House address", Place::sound, false, true,
       [](house::Store& s) { s.house_url = "https://house.example:7433"; }, std::nullopt, true, 0,
       std::string(kHouseRequestRefused), false, false},
      {"an empty device id", Place::sound, false, true, [](house::Store& s) { s.device_id = ""; }, std::nullopt, true,
       0, std::string(kHouseRequestRefused), false, false},
      {"pairing with another fingerprint", Place::sound, true, true, none, "0000-0000-0000-0000", true, 0,
       std::string(kHouseRequestRefused), false, false},
      {"hello, House on this machine", Place::sound, false, true, none, std::nullopt, true, 0, ok, true, false},
      {"pairing, House on this machine", Place::sound, false, true, none, fp, true, 0, ok, true, false},
      {"bound under earlier values, House on this machine", Place::sound, true, true, none, std::nullopt, true, 0, ok,
       true, false},
      {"hello, no local House: a tunnel", Place::sound, false, true, none, std::nullopt, false, 0, ok, true, true},
      {"pairing, no local House: a tunnel", Place::sound, false, true, none, fp, false, 0, ok, true, true},
      {"local network denied", Place::sound, false, true, none, fp, false, 2,
       std::string(kHouseLocalNetworkDenied), false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created in each pass, but its port goes into the environment only when the case wants a
    // local House. The other cases get a port on which nothing listens.
    Listener listener;
    TransportEnv env = env_for(c.local_house ? listener.port() : closed_port());
    env.probe = fixed_probe(c.probe, c.probe == 2 ? 3 : 0);
    // A plain state without a lock: the functions under test take the state by reference and
    // expect the caller to have done the locking.
    TransportState state(config_dir_, env);
    // Clears what the previous case left, so that a case with no file really finds none.
    remove_config();
    if (c.file == Place::sound) place_config(config);
    if (c.file == Place::unsafe) write_config(config_dir_, config_text(config), 0640);
    if (c.bound_before) state.bound_config_digest = typed_config_digest(previous);
    // Moved aside and not deleted, because later cases need the same file again; the last line of
    // the loop moves it back.
    if (!c.core_complete) fs::rename(core_.folder / "state.json", tmp_ / "state.json.aside");
    house::Store store;
    // Copies the store of the unpaired desktop. The changes of a case go into the copy, so nothing
    // has to be undone afterwards.
    with_store([&](house::Store& s) { store = s; });
    c.store(store);

    // The fingerprint selects the path: with one it is a pairing start, without one a hello start.
    Status got = c.fingerprint ? ensure_transport_for_pairing(state, store, *c.fingerprint, core_)
                               : ensure_transport_for_hello(state, store, core_);
    EXPECT_EQ(outcome(got), c.want);
    EXPECT_EQ(state.bound_config_digest.has_value(), c.bound_after);
    if (c.bound_after) {
      // The digest has to be that of the file on disk, which catches a start that leaves the
      // earlier binding in place.
      EXPECT_EQ(state.bound_config_digest.value_or(""), typed_config_digest(config));
    }
    EXPECT_EQ(state.tunnel.has_value(), c.tunnel_after);
    // Only a successful pairing start with something bound makes a hold.
    EXPECT_EQ(state.pairing_hold.has_value(), c.fingerprint && got && c.bound_after);
    if (!c.core_complete) fs::rename(tmp_ / "state.json.aside", core_.folder / "state.json");
  }
}

// The transport steps of the ask_house and pair jobs around a real hello to the fake House.
TEST_F(TransportWorld, HelloJobsAroundTheFakeHouse) {
  // Same key and address, but another House id than the one the fake reports. The transport can
  // come up, and the contradiction shows only once the hello has answered.
  Config other_house = house_config();
  other_house.house_id = "house-lan-01";
  const std::string fp = fake_.fingerprint();
  struct Case {
    const char* name;
    std::optional<Config> config;
    std::optional<std::string> fingerprint;
    std::string want_before;  // ensure_transport_before_hello
    // Empty where the transport step is refused, because then no hello is sent and this value is
    // not looked at.
    std::string want_after;   // check_peer_after_hello (when the hello ran)
    bool bound_after;
  };
  const Case kCases[] = {
      {"no configuration: a House on this machine needs no transport", std::nullopt, std::nullopt, "ok", "ok", false},
      {"ask_house, the configured House answers", house_config(), std::nullopt, "ok", "ok", true},
      {"pair, the configured House answers", house_config(), fp, "ok", "ok", true},
      {"pair, the owner confirmed another key", house_config(), "0000-0000-0000-0000",
       std::string(kHouseRequestRefused), "", false},
      {"another House answers", other_house, std::nullopt, "ok", std::string(kHouseConfiguredPeerMismatch), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new state per case, so that neither binding nor hold carries over from the case before.
    reset_transport(fake_.port());
    remove_config();
    if (c.config) place_config(*c.config);
    // Held for the rest of the pass, as the job keeps using the desktop. The two transport
    // functions take the transport lock themselves, so that lock must be free here.
    auto held = house_->lock();
    ASSERT_TRUE(held);
    house::Desktop& desktop = **held;
    // Must run before the hello: it binds the configuration that check_peer_after_hello() later
    // compares the answer with.
    Status before = ensure_transport_before_hello(transport_, desktop.store(), c.fingerprint, core_);
    EXPECT_EQ(outcome(before), c.want_before);
    if (before) {
      auto hello = desktop.hello(fake_.url());
      ASSERT_TRUE(hello) << hello.error().display();
      EXPECT_EQ(outcome(check_peer_after_hello(transport_, *hello)), c.want_after);
    }
    // With a mismatch the binding made before the hello is taken away again, so a wrong House does
    // not leave the transport bound.
    EXPECT_EQ(bound(), c.bound_after);
    EXPECT_EQ(has_hold(), c.fingerprint.has_value() && c.bound_after);
    EXPECT_FALSE(ssh_ran());
  }

  // Done last, since the poison stays with this handle. Both job steps must now report the failed
  // lock and not read a state that may be half updated.
  poison(transport_);
  auto held = house_->lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome(ensure_transport_before_hello(transport_, (*held)->store(), std::nullopt, core_)),
            kHouseLockFailed);
  // The peer's values are made up and do not matter: the failed lock is what gets reported.
  EXPECT_EQ(outcome(check_peer_after_hello(transport_, house::HouseHello{FakeHouse::kHouseId, "k", "f"})),
            kHouseLockFailed);
}

TEST_F(TransportWorld, ConfiguredPeer) {
  const Config config = house_config();
  // Another ssh port and so another digest, while House id and key stay the same. This separates
  // "right House" from "bound to the current configuration".
  Config earlier = config;
  earlier.ssh_port = 22;
  const std::string ok = "ok";
  const std::string mismatch(kHouseConfiguredPeerMismatch);
  enum class Place { none, sound, unsafe };
  struct Case {
    const char* name;
    Place file;
    // The configuration whose digest the state starts with; without a value the state starts
    // unbound.
    std::optional<Config> bound_to;
    std::string house_id;
    std::string house_key;
    std::string want;
    bool bound_after;
  };
  // With a configuration in place, the peer passes when id and key both match and the state is
  // bound to exactly the current values. Every other answer than ok also clears the binding. With
  // nothing configured and nothing bound there is no peer to compare with, so any id and key pass.
  const Case kCases[] = {
      {"nothing configured, nothing bound", Place::none, std::nullopt, "any", "any", ok, false},
      {"nothing configured while bound", Place::none, config, config.house_id, config.house_pubkey_b64, mismatch,
       false},
      {"the configured House, bound", Place::sound, config, config.house_id, config.house_pubkey_b64, ok, true},
      {"another House id", Place::sound, config, "house-other", config.house_pubkey_b64, mismatch, false},
      {"another House key", Place::sound, config, config.house_id, test_house_key('\x09'), mismatch, false},
      {"the configured House, not bound", Place::sound, std::nullopt, config.house_id, config.house_pubkey_b64,
       mismatch, false},
      {"bound to earlier values", Place::sound, earlier, config.house_id, config.house_pubkey_b64, mismatch, false},
      {"an unsafe configuration", Place::unsafe, config, config.house_id, config.house_pubkey_b64,
       std::string(kHouseConfigUnsafe), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TransportState state(config_dir_, env_for(closed_port()));
    remove_config();
    if (c.file == Place::sound) place_config(config);
    // Mode 0660 makes the file unsafe, so its own error is returned although id, key and binding
    // would all match.
    if (c.file == Place::unsafe) write_config(config_dir_, config_text(config), 0660);
    if (c.bound_to) state.bound_config_digest = typed_config_digest(*c.bound_to);
    EXPECT_EQ(outcome(check_configured_peer(state, c.house_id, c.house_key)), c.want);
    EXPECT_EQ(state.bound_config_digest.has_value(), c.bound_after);
  }
}

// Runs two predicates over the same altered stores to show where they part.
// store_paired_to_config() wants a complete, live pairing; request_matches_config() just wants
// nothing in the store to contradict the configuration.
TEST_F(TransportWorld, StorePredicates) {
  const Config config = house_config();
  place_config(config);
  pair();
  house::Store paired;
  with_store([&](house::Store& s) { paired = s; });
  const std::string local = transport_->lock_ignoring_poison()->env.local_address();
  // A loopback ssh host makes the configuration invalid, and an invalid configuration matches no
  // store.
  Config bad = config;
  bad.ssh_host = "127.0.0.1";
  struct Case {
    const char* name;
    std::function<void(house::Store&)> change;
    bool gate;
    const Config* config;
    bool paired;
    // More lenient than the column before: a missing House id gives false for paired and true
    // here, while a different House id gives false for both.
    bool request;  // request_matches_config without a fingerprint
  };
  // Addresses are compared as exact text, so one trailing slash is already another address.
  // Revocation, a lost credential and a pending pairing id end the pairing but do not stop a
  // request, which is what lets such a desktop pair again.
  const Case kCases[] = {
      {"paired", [](house::Store&) {}, true, &config, true, true},
      {"gate closed", [](house::Store&) {}, false, &config, false, false},
      {"invalid configuration", [](house::Store&) {}, true, &bad, false, false},
      {"revoked", [](house::Store& s) { s.revoked = true; }, true, &config, false, true},
      {"no credential", [](house::Store& s) { s.credential.reset(); }, true, &config, false, true},
      {"a pending pairing id", [](house::Store& s) { s.pairing_id = "p"; }, true, &config, false, true},
      {"empty device id", [](house::Store& s) { s.device_id.clear(); }, true, &config, false, false},
      {"address with a trailing slash", [&](house::Store& s) { s.house_url = local + "/"; }, true, &config, false, false},
      {"no address", [](house::Store& s) { s.house_url.reset(); }, true, &config, false, true},
      {"another House id", [](house::Store& s) { s.house_id = "h2"; }, true, &config, false, false},
      {"no House id", [](house::Store& s) { s.house_id.reset(); }, true, &config, false, true},
      {"another key", [](house::Store& s) { s.house_pubkey_b64 = test_house_key('\x09'); }, true, &config, false, false},
      {"nothing pinned",
       [](house::Store& s) {
         s.house_url.reset();
         s.house_id.reset();
         s.house_pubkey_b64.reset();
         s.credential.reset();
       },
       true, &config, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house::Store store = paired;
    c.change(store);
    EXPECT_EQ(store_paired_to_config(store, c.gate, *c.config, local), c.paired);
    EXPECT_EQ(request_matches_config(store, c.gate, *c.config, std::nullopt, local), c.request);
  }
  // When a fingerprint is given, it has to belong to the configured key as well; a fitting store
  // alone is not enough.
  EXPECT_TRUE(request_matches_config(paired, true, config, house::fingerprint(config.house_pubkey_b64), local));
  EXPECT_FALSE(request_matches_config(paired, true, config, fake_.foreign_pubkey_b64(), local));
}

// Fixes the exact text that is hashed. A change to the order of the fields, the spelling of null
// or the sorting of keys changes the digest and fails here.
TEST(StoreBindingDigest, KnownAnswer) {
  house::Store store;
  store.device_id = "dev-0123456789abcdef";
  store.device_secret_b64 = "not part of it";
  store.house_url = "http://127.0.0.1:7433";
  // The keys are given as b, a and are expected as a, b in the hashed text, so the digest does not
  // depend on the order in which a credential was built.
  store.credential = base::Json::object({{"b", 1}, {"a", "x"}});
  store.approval_code = "123456";
  // Unset fields appear as null and are not left out, so each field keeps its place in the array.
  EXPECT_EQ(store_binding_digest(store),
            base::sha256_hex(R"(["dev-0123456789abcdef","http://127.0.0.1:7433",null,null,{"a":"x","b":1},null,false])"));
  // The approval code and the device secret are not part of the digest, so changing them must
  // leave it alone. The revoked flag is part of it, as the last step shows.
  house::Store other = store;
  other.approval_code = "654321";
  other.device_secret_b64 = "changed";
  EXPECT_EQ(store_binding_digest(other), store_binding_digest(store));
  other.revoked = true;
  EXPECT_NE(store_binding_digest(other), store_binding_digest(store));
}

// A status call is allowed when four things hold together: no stop is requested, core setup is
// complete, the file on disk still has the given values, and the state is bound to them. Each
// refusal below breaks one of these.
TEST_F(TransportWorld, StatusAuthority) {
  const Config config = house_config();
  place_config(config);
  // Both are stop flags: running stands for one that is not set, stopping for one that is.
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{true};
  Config edited = config;
  edited.ssh_user = "owner";
  // Sets the binding by hand, so the test needs neither a House nor a tunnel.
  auto bind = [&](const Config& c) { transport_->lock_ignoring_poison()->bound_config_digest = typed_config_digest(c); };
  bind(config);
  EXPECT_TRUE(house_status_allowed(running, core_, transport_, config));
  EXPECT_FALSE(house_status_allowed(stopping, core_, transport_, config));
  EXPECT_FALSE(house_status_allowed(running, CoreSetup{tmp_ / "no-core", true}, transport_, config));
  // The binding still fits the given configuration, but the file has been edited since. The next
  // pair of lines turns this round: the file fits and the binding does not.
  place_config(edited);
  EXPECT_FALSE(house_status_allowed(running, core_, transport_, config));
  place_config(config);
  bind(edited);
  EXPECT_FALSE(house_status_allowed(running, core_, transport_, config));
  transport_->lock_ignoring_poison()->bound_config_digest.reset();
  EXPECT_FALSE(house_status_allowed(running, core_, transport_, config));
}

// ---------------------------------------------------------------------------------------------------
// Poisoned locks

TEST_F(TransportWorld, PoisonedTransportLock) {
  place_config(house_config());
  pair();
  // Bound by hand before the poisoning, so that there is something the calls below could wrongly
  // clear.
  transport_->lock_ignoring_poison()->bound_config_digest = typed_config_digest(house_config());
  poison(transport_);
  std::atomic<bool> stop{false};
  auto attempt = start_transport(transport_, house_, core_, stop);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), kHouseLockFailed);
  // Neither this call nor the next returns an error; what they did or left alone shows in the
  // binding checked below.
  check_transport_health(transport_, house_, core_);
  stop_transport(transport_, house_, core_);
  EXPECT_FALSE(house_status_allowed(stop, core_, transport_, house_config()));
  // Nothing changed the state.
  EXPECT_TRUE(bound());

  auto supervisor = spawn_house_transport_monitor(HouseTransport{transport_}, house_, core_);
  ASSERT_TRUE(supervisor);
  // A poisoned transport still yields a supervisor, but no thread is started for it.
  EXPECT_FALSE(supervisor->monitor_started());
  // Assigning a failure destroys the supervisor held inside. Its destructor meets the poisoned
  // lock too and must leave the binding alone.
  supervisor = fail("dropped");
  EXPECT_TRUE(bound());
}

TEST_F(TransportWorld, PoisonedHouseLock) {
  place_config(house_config());
  pair();
  // Done by hand because poison() takes a transport handle and this is the House lock.
  try {
    auto held = house_->lock();
    throw std::runtime_error("half-updated");
  } catch (const std::runtime_error&) {
  }
  std::atomic<bool> stop{false};
  auto attempt = start_transport(transport_, house_, core_, stop);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), kHouseLockFailed);
  auto m = monitor();
  // The monitor treats the failed lock like any other failed attempt: it returns Failed, writes
  // the code once and does not throw.
  EXPECT_EQ(m.step(), Step::Failed);
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"MAC_HOUSE_NOT_READY MAC_HOUSE_LOCK_FAILED"});
}

// ---------------------------------------------------------------------------------------------------
// The monitor thread and its supervisor (real time)

class MonitorThread : public TransportWorld {
 protected:
  // The thread waits in real time, so it gets the system clock; on the fake clock nobody would
  // move the time forward.
  MonitorThread() {
    TransportEnv env = env_for(fake_.port());
    env.clock = &base::system_clock();
    transport_ = std::make_shared<base::Guarded<TransportState>>(config_dir_, env);
  }
  // A thread left running by a failed expectation must not outlive the sink and folders it uses.
  ~MonitorThread() override {
    // Empty in tests that started no thread. Waiting would be pointless there, as nothing would
    // ever set ended.
    if (!watched_) return;
    watched_->stop.store(true);
    // This body runs before the members of TransportWorld are destroyed, so the thread can still
    // use the sink, the folders and the fake House while it winds down.
    eventually([&] { return watched_->ended.load(); });
  }
  // Keeps a share of the control block, so that the flags can be read and set after the supervisor
  // is gone. Call it as soon as a thread has been started.
  std::shared_ptr<MonitorControl> watch(const HouseSupervisor& supervisor) {
    watched_ = supervisor.control();
    return watched_;
  }
  std::shared_ptr<MonitorControl> watched_;
};

TEST_F(MonitorThread, NoConfigurationStartsNoThread) {
  auto supervisor = spawn_house_transport_monitor(HouseTransport{transport_}, house_, core_);
  ASSERT_TRUE(supervisor);
  EXPECT_FALSE(supervisor->monitor_started());
  // Taken before the supervisor is dropped; afterwards there would be no way to reach the flags.
  auto control = supervisor->control();
  supervisor = fail("dropped");
  EXPECT_TRUE(control->stop.load());
  // Stop is set by the supervisor, ended by the thread. Without a thread ended stays false, so
  // wait for it only when monitor_started() was true.
  EXPECT_FALSE(control->ended.load());
}

TEST_F(MonitorThread, ConnectsThenStopsWithTheSupervisor) {
  place_config(house_config());
  pair();
  auto supervisor = spawn_house_transport_monitor(HouseTransport{transport_}, house_, core_);
  ASSERT_TRUE(supervisor);
  ASSERT_TRUE(supervisor->monitor_started());
  auto control = watch(*supervisor);
  // The line is written by the other thread, so the test has to wait for it before comparing the
  // content.
  EXPECT_TRUE(eventually([&] { return !sink_.lines().empty(); }));
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"MAC_HOUSE_CONNECTED"});
  EXPECT_TRUE(bound());

  // Dropping the supervisor asks the thread to stop and does not prove that it has; hence the wait
  // on the next line.
  supervisor = fail("dropped");
  EXPECT_TRUE(eventually([&] { return control->ended.load(); }));
  // Checked after ended is set, when the thread can no longer bind again.
  EXPECT_FALSE(bound());
  EXPECT_EQ(sink_.lines().size(), 1u);
}

TEST_F(MonitorThread, UnreadableConfigurationStartsTheMonitor) {
  // The mode 0644 makes the file unsafe. Unlike a missing file, one that is refused does start the
  // thread, so that the reason gets reported and a later correction can be picked up.
  write_config(config_dir_, config_text(house_config()), 0644);
  auto supervisor = spawn_house_transport_monitor(HouseTransport{transport_}, house_, core_);
  ASSERT_TRUE(supervisor);
  ASSERT_TRUE(supervisor->monitor_started());
  auto control = watch(*supervisor);
  EXPECT_TRUE(eventually([&] { return !sink_.lines().empty(); }));
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"MAC_HOUSE_NOT_READY MAC_HOUSE_CONFIG_UNSAFE"});
  supervisor = fail("dropped");
  EXPECT_TRUE(eventually([&] { return control->ended.load(); }));
}

TEST_F(MonitorThread, SupervisorNeverWaitsForTheTransportLock) {
  place_config(house_config());
  // Bound by hand, as the test needs a binding to lose but no House to connect to.
  transport_->lock_ignoring_poison()->bound_config_digest = typed_config_digest(house_config());
  // Built directly and told that no monitor was started, so the destructor's own handling of the
  // binding is tested without a thread interfering.
  HouseSupervisor supervisor(std::make_shared<MonitorControl>(), HouseTransport{transport_}, false);
  auto control = supervisor.control();

  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  // Takes the transport lock first and then reports it through holding. The wait gives up m but
  // keeps the transport lock, so the main thread can go on while the transport stays busy.
  std::thread holder([&] {
    auto held = transport_->lock();
    std::unique_lock lock(m);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    // Without this wait the supervisor might be destroyed before the other thread has the lock,
    // and the test would prove nothing.
    cv.wait(lock, [&] { return holding; });
  }
  { HouseSupervisor gone = std::move(supervisor); }
  // Getting here is part of the test: release is set further down, so a destructor that waited for
  // the transport lock would hang for good. The stop flag is set even though the lock was busy.
  EXPECT_TRUE(control->stop.load());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Joined before bound() is called, since bound() waits for the transport lock that this thread
  // holds.
  holder.join();
  EXPECT_TRUE(bound());  // the lock was busy: the state was left as it was

  // With the lock free, destruction unbinds.
  HouseSupervisor second(std::make_shared<MonitorControl>(), HouseTransport{transport_}, false);
  { HouseSupervisor gone = std::move(second); }
  // Same binding and same kind of supervisor as before; the free lock is the sole difference, so
  // this confirms that the binding survived earlier because the lock was busy.
  EXPECT_FALSE(bound());
}

}  // namespace
}  // namespace tolva
