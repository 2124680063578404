#pragma once

// Connecting one Gmail account: the installed-application authorization with PKCE and a loopback return.
// `start_gmail_connection` checks the request, reserves the one setup slot, probes the keyring, opens the
// loopback listener and the sign-in page, records the setup WAITING and starts the setup thread, which
// waits for the browser's return (return_listener.hpp) and completes the connection (completion.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/private_read.hpp"
#include "src/gmail/registration.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kSetupWaitingMessage = "Finish Google sign-in in your browser, then return here.";
inline constexpr std::string_view kSetupNotPrepared = "Google account setup could not be prepared.";
inline constexpr std::string_view kSetupNotOpened = "Google account setup could not be opened.";
inline constexpr std::string_view kSetupCanceledOrExpired = "Gmail setup canceled or expired.";
inline constexpr std::string_view kRegistrationChangedDuringSetup = "Gmail app registration changed during setup.";
inline constexpr std::string_view kProbeKeyPrefix = "gmail-oauth-probe-";
inline constexpr std::string_view kAccountKeyPrefix = "gmail-oauth-v1-";
// The issuer the provider names in its returns.
inline constexpr std::string_view kProviderIssuer = "https://accounts.google.com";

// `check_pending_setup`: the setup is still the owner's, not cancelled, within its deadline, and its
// registration and account list are unchanged. Takes no lock; callable any number of times.
Status check_pending_setup(Gmail& gmail, const base::SharedOwnerGate& gate, const AppRegistration& registration,
                           const PrivateFileSnapshot& snapshot, std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>& cancel);

// What the setup thread owns from the start until it ends. The state token, the verifier and the
// registration's secret are wiped when it goes away.
struct SetupContext {
  SharedGmail gmail;
  std::string flow_id;
  base::UniqueFd listener;  // non-blocking, 127.0.0.1
  std::uint16_t port = 0;
  SecretText state_token;
  SecretText verifier;
  std::string address;  // normalized
  std::string name;     // trimmed
  std::string category;
  AppRegistration registration;
  PrivateFileSnapshot snapshot;
  std::chrono::steady_clock::time_point deadline{};
  std::shared_ptr<std::atomic<bool>> cancel;
  base::SharedOwnerGate gate;  // kept alive here; the pending setup holds it weakly

  Status check() const {
    return check_pending_setup(*gmail, gate, registration, snapshot, deadline, *cancel);
  }
  bool cancelled() const { return cancel->load(std::memory_order_acquire); }
  bool past_deadline() const { return gmail->clock->monotonic_now() >= deadline; }
};

// `start_gmail_connection`: the State answer with the new flow, or the failure text. A failed start
// leaves the pending setup as it was.
Result<base::Json> start_gmail_connection(const SharedGmail& gmail, std::string_view address, std::string_view name,
                                          std::string_view category, const base::SharedOwnerGate& gate);

// `authorization_url`: the sign-in address with its ten parameters in their fixed order, or
// kSetupNotPrepared.
Result<std::string> authorization_url(std::string_view client_id, std::uint16_t port, std::string_view state,
                                      std::string_view verifier, std::string_view login_hint);

// `check_authorization_url`: the one shape of sign-in address the browser may be asked to open; every
// refusal is kSetupNotOpened.
Status check_authorization_url(std::string_view url);

}  // namespace tolva::gmail
