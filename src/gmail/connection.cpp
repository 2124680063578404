/*
 * Starts a Gmail setup: it checks the owner's input, prepares a loopback listener and one-time
 * secrets, opens the browser at a sign-in address and hands the rest to a thread. SetupContext
 * carries what the thread needs, while the PendingSetup in the locked state stands for the same
 * setup towards other callers; both share the flow id, deadline and cancel flag. authorization_url
 * builds the address and check_authorization_url accepts only that shape, so the two have to
 * change together. The setup's check is repeated around the slow steps, because authority, files
 * or deadline may change during them.
 */
#include "src/gmail/connection.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/http_client.hpp"
#include "src/base/loopback_listener.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/provider.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/gmail/random_token.hpp"
#include "src/gmail/return_listener.hpp"
#include "src/gmail/url_form.hpp"

namespace tolva::gmail {

namespace {


constexpr std::string_view kNameOrCategory = "Choose an account name and category.";
constexpr std::string_view kSetupActive = "Finish or cancel the current Gmail setup first.";
constexpr std::string_view kRegistrationNotJson = "Gmail app registration needs review.";
constexpr std::string_view kTwentyAccounts = "You can connect up to twenty Gmail accounts on this computer.";
constexpr std::string_view kNoReturnPath = "Your computer could not open a private account return path.";
constexpr std::string_view kNoSetupPrepared = "Your computer could not prepare account setup.";
constexpr std::string_view kNoRandom = "Your computer could not prepare a private account connection.";
constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";
constexpr std::string_view kThreadNotStarted = "Gmail setup closed before completion. Start again when ready.";

const std::array<std::string_view, 4> kCategories = {"PERSONAL", "WORK", "PRIVATE", "OTHER"};

// Accepts ASCII letters, digits and the characters in `extra`. An empty text passes, so emptiness
// has to be tested apart.
bool all_of_chars(std::string_view text, std::string_view extra) {
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// A random token, or nothing when the system's random source failed (it answers only zero bytes then).
std::optional<std::string> draw_token(base::RandomSource& random) {
  std::string token = random_token(random);
  // 43 characters is also the least that authorization_url accepts for a verifier.
  if (token.size() != 43) return std::nullopt;
  return token;
}

bool valid_redirect_uri(std::string_view uri) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!uri.starts_with(prefix) || !uri.ends_with("/")) return false;
  const auto digits = uri.substr(prefix.size(), uri.size() - prefix.size() - 1);
  // With one to five digits and nothing else, stoul below cannot throw; 65536 to 99999 are left to
  // the range test.
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long port = std::stoul(std::string(digits));
  return port > 0 && port <= 65535;
}

using Listener = base::LoopbackListener;

Result<Listener> open_listener() {
  auto listener = base::listen_on_loopback(0, 16);
  if (!listener) return fail(kNoReturnPath);
  const int flags = ::fcntl(listener->fd.get(), F_GETFL);
  // O_NONBLOCK is added to the flags already set. Without it, an accept with no connection waiting
  // would block.
  if (flags < 0 || ::fcntl(listener->fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(kNoSetupPrepared);
  return listener;
}

// The registration file as the setup reads it: the bytes' snapshot and the parsed registration.
struct RegistrationRead {
  AppRegistration registration;
  // Kept so that check_pending_setup can later tell whether the file is still the one that was
  // read.
  PrivateFileSnapshot snapshot;
};

Result<RegistrationRead> read_registration(const std::string& folder) {
  auto read = read_registration_file(folder);
  if (!read) return propagate(read);
  SecretText bytes(std::move(read->bytes));
  auto value = base::parse_strict_value(bytes.value());
  if (!value) return fail(kRegistrationNotJson);
  auto registration = parse_app_registration(*value);
  // Wiped before the result is tested, so the early return for a refused registration does not
  // skip it.
  wipe_json(*value);
  if (!registration) return propagate(registration);
  return RegistrationRead{std::move(*registration), std::move(read->snapshot)};
}

}  // namespace

Status check_pending_setup(Gmail& gmail, const base::SharedOwnerGate& gate, const AppRegistration& registration,
                           const PrivateFileSnapshot& snapshot, std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>& cancel) {
  // The gate runs again at the end, since authority may lapse while the files in between are read.
  if (auto ok = run_gmail_owner_gate(gate); !ok) return ok;
  if (cancel.load(std::memory_order_acquire) || gmail.clock->monotonic_now() >= deadline) {
    return fail(kSetupCanceledOrExpired);
  }
  // The snapshot test looks at the file, the fingerprint below at the client it names. The account
  // list must then still load under the registration the setup began with.
  if (auto ok = verify_registration_unchanged(snapshot); !ok) return ok;
  auto current = load_app_registration(gmail.folder);
  if (!current) return propagate(current);
  if (client_fingerprint(*current) != client_fingerprint(registration)) return fail(kRegistrationChangedDuringSetup);
  if (auto saved = load_accounts(gmail.folder, registration); !saved) return propagate(saved);
  return run_gmail_owner_gate(gate);
}

Result<std::string> authorization_url(std::string_view client_id, std::uint16_t port, std::string_view state,
                                      std::string_view verifier, std::string_view login_hint) {
  // The verifier's bounds, 43 to 128 characters from the unreserved set, are those of PKCE (RFC
  // 7636).
  if (port == 0 || state.empty() || state.size() > 128 || verifier.size() < 43 || verifier.size() > 128 ||
      !all_of_chars(verifier, "-._~")) {
    return fail(kSetupNotPrepared);
  }
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The 32 digest bytes encode to 43 characters without padding, the length
  // check_authorization_url demands. The verifier itself stays out of the address.
  const std::string challenge = base::base64_encode(base::sha256_bytes(verifier), base::Base64Alphabet::url_safe,
                                                    base::Base64Padding::unpadded);
  // Offline access with forced consent asks Google for a refresh token even when the owner has
  // agreed before; complete_gmail_connection fails without one.
  const std::vector<std::pair<std::string, std::string>> parameters = {
      {"client_id", std::string(client_id)},
      {"redirect_uri", redirect},
      {"response_type", "code"},
      {"scope", std::string(kGmailScopePair)},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
      {"access_type", "offline"},
      {"prompt", "consent select_account"},
      {"login_hint", std::string(login_hint)}};
  return std::string(kAuthorizationEndpoint) + "?" + base::encode_query(parameters);
}

Status check_authorization_url(std::string_view url) {
  if (url.size() > 8192 || base::contains_control(url) || !base::is_valid_utf8(url)) return fail(kSetupNotOpened);
  // Scheme, host and path exactly; no user, password, port or fragment can pass this prefix and the "#" test.
  const std::string prefix = std::string(kAuthorizationEndpoint) + "?";
  if (!url.starts_with(prefix) || url.find('#') != std::string_view::npos) return fail(kSetupNotOpened);
  static_assert(kAuthorizationEndpoint.ends_with(kAuthorizationPath));
  auto pairs = form_pairs(url.substr(prefix.size()));
  if (!pairs || pairs->size() != 10) return fail(kSetupNotOpened);
  static const std::set<std::string> kKeys = {"access_type",  "client_id",     "code_challenge", "code_challenge_method",
                                              "login_hint",   "prompt",        "redirect_uri",   "response_type",
                                              "scope",        "state"};
  std::map<std::string, std::string> values;
  for (auto& [key, value] : *pairs) {
    // emplace reports a repeated key. Ten pairs, all from the ten known keys and none repeated,
    // mean that every key is present, so the lookups below do not insert empty values.
    if (!kKeys.contains(key) || !values.emplace(key, value).second) return fail(kSetupNotOpened);
  }
  const auto& client_id = values["client_id"];
  // The suffix test comes before the subtraction, which therefore cannot wrap.
  if (client_id.size() < 28 || client_id.size() > 256 || !client_id.ends_with(kClientIdSuffix) ||
      !all_of_chars(std::string_view(client_id).substr(0, client_id.size() - kClientIdSuffix.size()), ".-_")) {
    return fail(kSetupNotOpened);
  }
  if (values["response_type"] != "code" || values["scope"] != kGmailScopePair ||
      values["code_challenge_method"] != "S256" || values["access_type"] != "offline" ||
      values["prompt"] != "consent select_account") {
    return fail(kSetupNotOpened);
  }
  const auto& challenge = values["code_challenge"];
  const auto& state = values["state"];
  if (challenge.size() != 43 || !all_of_chars(challenge, "-_") || state.empty() || state.size() > 128 ||
      !all_of_chars(state, "-_")) {
    return fail(kSetupNotOpened);
  }
  if (!normalize_gmail_address(values["login_hint"])) return fail(kSetupNotOpened);
  if (!valid_redirect_uri(values["redirect_uri"])) return fail(kSetupNotOpened);
  return {};
}

Result<base::Json> start_gmail_connection(const SharedGmail& gmail, std::string_view address, std::string_view name,
                                          std::string_view category, const base::SharedOwnerGate& gate) {
  if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
  auto normalized = normalize_gmail_address(address);
  if (!normalized) return propagate(normalized);
  // A view into `name`; the context gets its own copy further down. The limit of 100 counts bytes,
  // so a name in a non-Latin script reaches it with fewer characters.
  const auto trimmed = base::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > 100 || base::contains_control(trimmed)) return fail(kNameOrCategory);
  if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end()) {
    return fail(kNameOrCategory);
  }

  // Shared, because this function and the setup thread both hold it, and the thread can go on
  // after this call has returned.
  auto context = std::make_shared<SetupContext>();
  {
    // Held to the recording of the new setup, the keyring probe and the browser start included (see
    // gmail_state.hpp for why).
    auto lock = lock_gmail_state(*gmail);
    if (!lock) return propagate(lock);
    auto& pending = (*lock)->pending;
    // An ended setup may still sit in `pending`; it does not block a new one and is overwritten
    // below.
    if (pending && setup_active(pending->state)) return fail(kSetupActive);

    auto read = read_registration(gmail->folder);
    if (!read) return propagate(read);
    auto saved = load_accounts(gmail->folder, read->registration);
    if (!saved) return propagate(saved);
    const auto& accounts = saved->accounts.accounts;
    const bool known = std::any_of(accounts.begin(), accounts.end(),
                                   [&](const Account& account) { return account.address == *normalized; });
    // At twenty accounts a known address may still reconnect, since that replaces its entry.
    // complete_gmail_connection applies the limit again to the list it loads.
    if (accounts.size() >= kMaxAccounts && !known) return fail(kTwentyAccounts);

    auto flow_id = draw_token(*gmail->random);
    if (!flow_id) return fail(kNoRandom);
    context->gmail = gmail;
    context->flow_id = std::move(*flow_id);
    context->cancel = std::make_shared<std::atomic<bool>>(false);
    // Monotonic time, so setting the wall clock neither shortens nor extends the setup.
    context->deadline = gmail->clock->monotonic_now() + gmail->setup_timeout;
    context->registration = std::move(read->registration);
    context->snapshot = std::move(read->snapshot);
    context->address = *normalized;
    context->name = std::string(trimmed);
    context->category = std::string(category);
    context->gate = gate;
    const Check check = [&context = *context] { return context.check(); };

    if (auto ok = check(); !ok) return propagate(ok);
    // The flow id in the key keeps this probe item apart from those of other setups.
    if (auto ok = gmail->transport->check_keyring_for_setup(std::string(kProbeKeyPrefix) + context->flow_id, check);
        !ok) {
      return propagate(ok);
    }
    if (auto ok = check(); !ok) return propagate(ok);
    // The listener has to exist before the address is built, because its port is part of the
    // redirect.
    auto listener = open_listener();
    if (!listener) return propagate(listener);
    context->listener = std::move(listener->fd);
    context->port = listener->port;

    auto state_token = draw_token(*gmail->random);
    // Two separate draws: the state travels in the address, the verifier is kept back for the code
    // exchange. A failed first draw leaves `verifier` empty too, so the one test below covers
    // both.
    auto verifier = state_token ? draw_token(*gmail->random) : std::nullopt;
    if (!verifier) return fail(kNoRandom);
    context->state_token = SecretText(std::move(*state_token));
    context->verifier = SecretText(std::move(*verifier));
    auto url = authorization_url(context->registration.client_id, context->port, context->state_token.value(),
                                 context->verifier.value(), context->address);
    if (!url) return propagate(url);
    if (auto ok = check(); !ok) return propagate(ok);
    // Opened before the setup is recorded, so a failure leaves no new pending setup behind. A
    // browser that returns at once waits in the listening socket's queue until its connection is
    // accepted.
    if (auto ok = gmail->transport->open_browser(*url); !ok) return propagate(ok);
    if (auto ok = check(); !ok) return propagate(ok);

    PendingSetup setup;
    setup.flow_id = context->flow_id;
    setup.address = context->address;
    setup.message = std::string(kSetupWaitingMessage);
    setup.deadline = context->deadline;
    setup.state = "WAITING";
    // The same flag as in the context, so setting it through the pending setup reaches the thread.
    setup.cancel = context->cancel;
    setup.owner_gate = gate;
    pending = std::move(setup);
  }

  const std::string flow_id = context->flow_id;
  // Counted before the start, so the thread cannot run uncounted; a failed start takes it back.
  gmail->setup_threads.fetch_add(1);
  // The callable holds its own shared_ptr, so `context` here stays valid for the cleanup after a
  // failed start. Inside, that pointer is moved on, which leaves the setup thread's function as
  // the owner instead of the callable.
  const bool started = gmail->start_thread([context]() mutable {
    auto owned = std::move(context);
    run_gmail_setup_thread(std::move(owned));
  });
  if (!started) {
    // Nobody would ever end a WAITING setup without its thread: it ends here, and the listener closes.
    gmail->setup_threads.fetch_sub(1);
    context->listener.reset();
    settle_pending_setup(*gmail, flow_id, "FAILED", kThreadNotStarted);
  }
  // A failed start is not returned as an error: the answer is the status, read after the setup was
  // settled as FAILED.
  return gmail_configuration_status(*gmail);
}

}  // namespace tolva::gmail
