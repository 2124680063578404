/*
 * Decides whether a delivery may go ahead, and keeps that decision testable afterwards.
 * check_delivery_scope passes the owner gate, reads registration and accounts under the Gmail
 * state lock, matches them against the request and builds a shared authority.
 * check_outgoing_authority repeats the gate and source checks on that object, and authority_check
 * and live_authority wrap it as callbacks for later steps.
 */
#include "src/outgoing/outgoing_authority.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "src/base/result.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/gmail/registration.hpp"
#include "src/gmail/secret_text.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::outgoing {

namespace {

}  // namespace

bool OutgoingAuthority::set_file_proofs(std::vector<gmail::PrivateFileSnapshot> proofs) {
  int unset = 0;
  // The state goes from 0 (unset) through 1 (being written) to 2 (published). Only the caller that
  // moves it from 0 may write the list; later calls get false and change nothing.
  if (!proofs_state_.compare_exchange_strong(unset, 1, std::memory_order_acq_rel)) return false;
  proofs_ = std::move(proofs);
  proofs_state_.store(2, std::memory_order_release);
  return true;
}

const std::vector<gmail::PrivateFileSnapshot>* OutgoingAuthority::file_proofs() const {
  // The acquire load pairs with the release store of 2, so a reader sees the complete list or,
  // while it is still being written, null.
  if (proofs_state_.load(std::memory_order_acquire) != 2) return nullptr;
  return &proofs_;
}

Status check_owner_gate(const base::SharedOwnerGate& gate) {
  if (!gate) return fail(gmail::kOwnerWindowChanged);
  if (auto refused = base::check_owner_gate(*gate)) return fail(std::move(*refused));
  return {};
}

Result<SharedAuthority> check_delivery_scope(const gmail::SharedGmail& gmail, const base::Json& request,
                                             const base::SharedOwnerGate& gate) {
  if (auto ok = check_owner_gate(gate); !ok) return propagate(ok);
  transmit::LocalGmailSnapshot source;
  gmail::Account account;
  {
    // The lock covers every read up to the account copy, so registration, account list and change
    // count are taken together. It ends with this block, before the recheck below.
    auto lock = gmail::lock_gmail_state(*gmail);
    if (!lock) return propagate(lock);
    auto file = gmail::read_registration_file(gmail->folder);
    if (!file) return propagate(file);
    gmail::SecretText bytes(std::move(file->bytes));
    auto value = base::parse_strict_value(bytes.value());
    if (!value) return fail(kOutgoingRequestHeld);
    auto registration = gmail::parse_app_registration(*value);
    // Wiped before the result is tested, so a registration that fails to parse leaves by the same
    // path.
    gmail::wipe_json(*value);
    if (!registration) return propagate(registration);
    auto saved = gmail::load_accounts(gmail->folder, *registration);
    if (!saved) return propagate(saved);

    // The read side's own formulas, so the generation the window holds and this one always agree.
    source.registration = std::move(file->snapshot);
    source.client_fingerprint = gmail::client_fingerprint(*registration);
    source.account_list_digest = saved->content_sha256;
    source.account_change_count = (*lock)->config_generation;
    const std::string generation = transmit::source_generation(source);
    const base::Json& wanted = base::member_or_null(request, "generation");
    if (wanted.is_string() && wanted.get_ref<const std::string&>() != generation) {
      return fail(kSourceChanged);
    }
    const base::Json& id = base::member_or_null(request, "account_id");
    const auto& list = saved->accounts.accounts;
    // An id that is not a string matches no account and ends as unavailable; the type test must
    // come first because get_ref throws on another type.
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const gmail::Account& a) { return id.is_string() && a.id == id.get_ref<const std::string&>(); });
    if (found == list.end()) return fail(kAccountUnavailable);
    // Copied, because the loaded list ends with this block.
    account = *found;
  }
  auto authority = std::make_shared<OutgoingAuthority>(transmit::scope_fingerprint(source),
                                                       transmit::source_generation(source), std::move(account), gmail,
                                                       gate);
  if (auto ok = check_outgoing_authority(*authority); !ok) return propagate(ok);
  return authority;
}

Status check_outgoing_authority(const OutgoingAuthority& authority) {
  if (auto ok = check_owner_gate(authority.gate); !ok) return ok;
  auto digest = gmail::load_local_gmail_config(*authority.gmail);
  if (!digest) return propagate(digest);
  if (*digest != authority.source_digest) return fail(kOutgoingSourceChanged);
  // Without published proofs this step is skipped; with them, the first file that no longer
  // matches ends the check.
  if (const auto* proofs = authority.file_proofs()) {
    for (const auto& proof : *proofs) {
      if (!gmail::verify_registration_unchanged(proof)) return fail(kJournalChanged);
    }
  }
  // The gate is asked again because the window may have changed while the files were being read.
  return check_owner_gate(authority.gate);
}

gmail::Check authority_check(const SharedAuthority& authority) {
  // The captured shared pointer keeps the authority alive as long as the callback, and each call
  // runs the checks anew.
  return [authority]() { return check_outgoing_authority(*authority); };
}

LiveAuthority live_authority(const SharedAuthority& authority) {
  // Here an empty result means the authority still holds, and a text is the refusal code.
  return [authority]() -> std::optional<std::string> {
    if (auto ok = check_outgoing_authority(*authority); !ok) return ok.error();
    return std::nullopt;
  };
}

}  // namespace tolva::outgoing
