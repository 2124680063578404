#pragma once

// The Gmail state: one per process, shared by the command layer, the blocking jobs and the connection
// thread. Everything that changes after creation sits behind the Gmail lock (`lock_gmail_state`): the
// one account setup that may be in progress, the read tables, the account configuration generation and
// the accounts whose credential has worked since start-up.
//
// Lock order: the Gmail lock before the House state's lock (which the owner gate takes). The mail
// provider is never called while the Gmail lock is held.
//
// A Connect (`start_gmail_connection`) holds the lock from its test for an active setup until it has
// recorded the new one, and so across the keyring probe and the browser start (up to 2 s); every other
// Gmail and mail command waits meanwhile. Both stay inside on purpose: the lock is what makes a setup one
// at a time and whole. Released there, a second Connect could pass the test while the first still probes
// or opens the browser (two authorisations at once), and a Disconnect of the address being set up would
// find no setup to cancel, so the one recorded after it would connect again the account just removed. Only
// a reservation that the State answer, Cancel and Disconnect also knew could take its place: a new setup
// state the page does not have.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"
#include "src/gmail/read_tables.hpp"
#include "src/gmail/transport.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kGmailBusy = "Gmail setup is busy. Try again.";
inline constexpr std::string_view kOwnerWindowChanged = "TRANSMIT_OWNER_WINDOW_CHANGED";
inline constexpr std::string_view kWindowHidden = "TRANSMIT_WINDOW_HIDDEN";
inline constexpr std::string_view kSetupCanceledMessage = "Account setup canceled.";

// The one account setup that was started and has not been replaced. The connection thread owns the rest
// of the flow (listener, verifier, state token).
struct PendingSetup {
  std::string flow_id;
  std::string address;  // normalized
  std::optional<std::string> message;
  std::chrono::steady_clock::time_point deadline{};
  std::string state;  // WAITING, CONNECTING, CONNECTED, FAILED, EXPIRED, DENIED, CANCELLED
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<const base::OwnerGate> owner_gate;  // cleared when the setup ends
};

struct GmailLockedState {
  std::optional<PendingSetup> pending;
  ReadTables read_tables;
  std::uint64_t config_generation = 0;        // only grows: +1 on every connect and disconnect
  std::set<std::string> connected_accounts;   // ids whose credential has worked since start-up
};

// Starts an ordinary thread running `body`; false when the system refused to start it.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool start_detached_thread(std::function<void()> body);

// What a Gmail state runs on. Production: the HTTPS transport over the system keyring and the browser,
// the system clock and random source. Tests hand in loopback peers and injected time.
struct GmailServices {
  std::shared_ptr<GmailTransport> transport;
  std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<base::RandomSource> random;
  ThreadStarter start_thread = start_detached_thread;
};

struct Gmail {
  std::string folder;                         // the application data folder's private "gmail" folder
  std::optional<std::string> owner_binding;   // formed at start-up; absent when it could not be
  std::chrono::seconds setup_timeout{300};
  std::shared_ptr<GmailTransport> transport;
  std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<base::RandomSource> random;
  ThreadStarter start_thread;
  std::atomic<int> setup_threads{0};          // connection threads still running
  base::Guarded<GmailLockedState> locked;
};

using SharedGmail = std::shared_ptr<Gmail>;

// `Gmail::new`: the production state over `folder` (the transport reaches the provider, the desktop
// keyring and the default browser). Cannot fail.
SharedGmail make_gmail(std::string folder, std::optional<std::string> owner_binding);
SharedGmail make_gmail(std::string folder, std::optional<std::string> owner_binding, GmailServices services);

using GmailLock = base::Guarded<GmailLockedState>::Lock;

// `lock_gmail_state`: blocks for the Gmail lock. A lock poisoned by an earlier holder answers kGmailBusy
// to every later caller, for the life of the process.
Result<GmailLock> lock_gmail_state(Gmail& gmail);

// `setup_active`: WAITING or CONNECTING.
bool setup_active(std::string_view state);

// The lookups on the pending setup.
PendingSetup* find_cancellable_setup(std::optional<PendingSetup>& pending, std::string_view flow_id);
PendingSetup* find_active_setup_for_address(std::optional<PendingSetup>& pending, std::string_view address);
PendingSetup* waiting_setup(std::optional<PendingSetup>& pending, std::string_view flow_id);
bool is_connecting_setup(const std::optional<PendingSetup>& pending, std::string_view flow_id);

// Ends a setup: sets `state`, the message and clears the owner gate.
void end_setup(PendingSetup& setup, std::string_view state, std::string_view message);

// `settle_pending_setup`: ends the pending setup with `state` and `message` when it is this flow's and
// still active; otherwise changes nothing. Takes the lock itself, also when it is poisoned.
void settle_pending_setup(Gmail& gmail, std::string_view flow_id, std::string_view state, std::string_view message);

// `run_gmail_owner_gate`: the Gmail side's one road to the owner gate. No gate passes. A session key that
// is not 1 to 128 characters without control characters, and every refusal that is not one of the owner
// codes, answer kOwnerWindowChanged.
Status run_gmail_owner_gate(const base::SharedOwnerGate& gate);

// `gmail_configuration_status`: the State answer ("TOLVA_GMAIL_LOCAL_V1"), built entirely under the Gmail
// lock. Errors: kGmailBusy, load_accounts' texts.
Result<base::Json> gmail_configuration_status(Gmail& gmail);

}  // namespace tolva::gmail
