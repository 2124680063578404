/*
 * Creates the shared Gmail state, looks up and ends the pending setup, translates owner gate
 * refusals into the codes the page knows, and builds the State answer. The lookups and end_setup
 * take no lock; their callers reach the setup through a lock they already hold.
 * settle_pending_setup and gmail_configuration_status take it themselves and so must not be called
 * with it held.
 */
#include "src/gmail/gmail_state.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <utility>

#include "src/base/result.hpp"
#include "src/base/thread.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/registration.hpp"

namespace tolva::gmail {

namespace {


// The owner codes the page acts on; every other refusal of the gate reads as a changed owner window.
constexpr std::array<std::string_view, 6> kOwnerCodes = {
    "TRANSMIT_WINDOW_HIDDEN",          "TRANSMIT_SETUP_REQUIRED",         "TRANSMIT_OWNER_WINDOW_CHANGED",
    "TRANSMIT_MAIN_WINDOW_REQUIRED",   "TRANSMIT_NATIVE_PROFILE_CHANGED", "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE"};

// Counts characters rather than bytes, so 128 two-byte characters still pass although they take
// 256 bytes. A key for which no count can be formed is refused.
bool usable_session_key(std::string_view key) {
  auto count = base::scalar_count(key);
  return count && *count >= 1 && *count <= 128 && !base::contains_control(key);
}

base::Json flow_object(const PendingSetup& setup, std::chrono::steady_clock::time_point now) {
  std::uint64_t left = 0;
  // The deadline test comes before the subtraction because the result is unsigned and a passed
  // deadline would wrap to a huge number. The cast drops fractions: 299.9 seconds left reads 299,
  // and an ended setup reads 0.
  if (setup_active(setup.state) && setup.deadline > now) {
    left = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(setup.deadline - now).count());
  }
  return base::Json{{"id", setup.flow_id},
                    {"address", setup.address},
                    {"state", setup.state},
                    {"expires_in_seconds", left},
                    {"message", setup.message ? base::Json(*setup.message) : base::Json(nullptr)}};
}

}  // namespace

bool start_detached_thread(std::function<void()> body) {
  return base::start_detached("gmail", std::move(body)).has_value();
}

SharedGmail make_gmail(std::string folder, std::optional<std::string> owner_binding, GmailServices services) {
  auto gmail = std::make_shared<Gmail>();
  gmail->folder = std::move(folder);
  gmail->owner_binding = std::move(owner_binding);
  gmail->transport = std::move(services.transport);
  gmail->clock = std::move(services.clock);
  gmail->random = std::move(services.random);
  // An empty starter falls back to the ordinary detached thread, so start_thread can be called
  // without a test.
  gmail->start_thread = services.start_thread ? std::move(services.start_thread) : start_detached_thread;
  return gmail;
}

Result<GmailLock> lock_gmail_state(Gmail& gmail) {
  auto lock = gmail.locked.lock();
  if (!lock) return fail(kGmailBusy);
  return std::move(*lock);
}

bool setup_active(std::string_view state) { return state == "WAITING" || state == "CONNECTING"; }

// Also accepts FAILED and EXPIRED, so a setup that has already stopped can still be turned into
// CANCELLED; CONNECTED, DENIED and CANCELLED find nothing. The pointer leads into the optional
// itself and is good only while the lock is held and the setup is not replaced.
PendingSetup* find_cancellable_setup(std::optional<PendingSetup>& pending, std::string_view flow_id) {
  if (!pending || pending->flow_id != flow_id) return nullptr;
  const auto& s = pending->state;
  return (s == "WAITING" || s == "CONNECTING" || s == "FAILED" || s == "EXPIRED") ? &*pending : nullptr;
}

PendingSetup* find_active_setup_for_address(std::optional<PendingSetup>& pending, std::string_view address) {
  if (!pending || pending->address != address || !setup_active(pending->state)) return nullptr;
  return &*pending;
}

// Stricter than setup_active: a setup that has moved on to CONNECTING no longer matches.
PendingSetup* waiting_setup(std::optional<PendingSetup>& pending, std::string_view flow_id) {
  if (!pending || pending->flow_id != flow_id || pending->state != "WAITING") return nullptr;
  return &*pending;
}

bool is_connecting_setup(const std::optional<PendingSetup>& pending, std::string_view flow_id) {
  return pending && pending->flow_id == flow_id && pending->state == "CONNECTING";
}

// Leaves the cancel flag alone; the cancel and disconnect paths set it themselves before calling
// this. The flow id and address stay, so the State answer can still show how the setup ended.
void end_setup(PendingSetup& setup, std::string_view state, std::string_view message) {
  setup.state = std::string(state);
  setup.owner_gate.reset();
  setup.message = std::string(message);
}

void settle_pending_setup(Gmail& gmail, std::string_view flow_id, std::string_view state, std::string_view message) {
  // The thread's last word must land even after a panic elsewhere poisoned the lock.
  auto lock = gmail.locked.lock_ignoring_poison();
  auto& pending = lock->pending;
  // Both tests matter. A newer setup has another flow id, and one already cancelled is no longer
  // active, so a late result from the thread overwrites neither.
  if (pending && pending->flow_id == flow_id && setup_active(pending->state)) end_setup(*pending, state, message);
}

Status run_gmail_owner_gate(const base::SharedOwnerGate& gate) {
  if (!gate) return {};
  // Tested before the gate runs, so an unusable key never reaches check_owner_gate.
  if (!usable_session_key(gate->session_key)) return fail(kOwnerWindowChanged);
  auto refusal = base::check_owner_gate(*gate);
  if (!refusal) return {};
  for (auto code : kOwnerCodes) {
    if (*refusal == code) return fail(code);
  }
  return fail(kOwnerWindowChanged);
}

Result<base::Json> gmail_configuration_status(Gmail& gmail) {
  auto lock = lock_gmail_state(gmail);
  if (!lock) return propagate(lock);
  base::Json answer = {{"schema", "TOLVA_GMAIL_LOCAL_V1"},
                       {"source", "LOCAL_GMAIL"},
                       {"mail_access", "FULL_SCOPE_OWNER_GATED"},
                       {"preview_access", "READ_ONLY"},
                       {"send_default", "OWNER_REVIEW_REQUIRED"},
                       {"house_admitted", false},
                       {"secure_storage", "SYSTEM_KEYRING"}};
  base::Json rows = base::Json::array();
  // A registration that does not load is part of the answer, not an error: the rows stay empty and
  // its text becomes the message. Accounts that do not load, by contrast, fail the whole call.
  auto registration = load_app_registration(gmail.folder);
  if (registration) {
    auto saved = load_accounts(gmail.folder, *registration);
    if (!saved) return propagate(saved);
    for (const auto& account : saved->accounts.accounts) {
      // CONNECTED needs the id in the in-memory set, which starts empty, so a saved account reads
      // SAVED after a restart until its credential has worked.
      rows.push_back({{"id", account.id},
                      {"address", account.address},
                      {"name", account.name},
                      {"category", account.category},
                      {"connected_at", account.connected_at},
                      {"state", (*lock)->connected_accounts.contains(account.id) ? "CONNECTED" : "SAVED"}});
    }
    answer["state"] = "READY";
    answer["message"] = nullptr;
  } else {
    // A file that can be seen (links followed) is held for review; none at all still needs configuring.
    const auto path = std::filesystem::path(gmail.folder) / std::string(kRegistrationFileName);
    struct stat st {};
    answer["state"] = ::stat(path.c_str(), &st) == 0 ? "CONFIGURATION_HELD" : "NOT_CONFIGURED";
    answer["message"] = registration.error();
  }
  // True only for NOT_CONFIGURED; a held configuration file gives false.
  answer["configuration_required"] = answer["state"] == "NOT_CONFIGURED";
  answer["accounts"] = std::move(rows);
  const auto& pending = (*lock)->pending;
  answer["flow"] = pending ? flow_object(*pending, gmail.clock->monotonic_now()) : base::Json(nullptr);
  return answer;
}

}  // namespace tolva::gmail
