/*
 * Trades the authorization code for tokens, proves the signed-in address and records the account
 * in the keyring and the account list. The provider calls run before the Gmail lock is taken;
 * under the lock the setup, registration and list are looked at again, since they may have moved
 * meanwhile. The keyring item is written before the list, so that a newly listed account already
 * has its credential, and restore_credential takes that write back when the list cannot be saved.
 * The shared state in memory changes last.
 */
#include "src/gmail/completion.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <utility>

#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/gmail/refresh_record.hpp"

namespace tolva::gmail {

namespace {


constexpr std::string_view kCanceledOnEntry = "Account setup canceled.";
constexpr std::string_view kCanceledOrExpired = "Account setup canceled or expired. Connect again when you are ready.";
constexpr std::string_view kRegistrationChanged = "Gmail app registration changed during setup. Connect again.";
constexpr std::string_view kTooManyAccounts = "Too many Gmail accounts are already connected.";
constexpr std::string_view kConnectedMessage =
    "Gmail connected on this computer. You can read its inbox when you choose.";

// sodium_memcmp takes the same time wherever the bytes differ but needs equal lengths, hence the
// size test first. Two empty texts are equal without a call.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

Status restore_credential(Gmail& gmail, std::string_view key, std::string_view written,
                          const std::optional<SecretText>& previous) {
  auto current = gmail.transport->read_credential(key);
  // An item that cannot be read, or no longer holds `written`, may have been changed by another
  // writer, so it is left alone.
  if (!current || !same_secret(current->value(), written)) return fail(kCredentialReviewRequired);
  wipe(current->value());
  const auto put_back = previous ? gmail.transport->write_credential(key, previous->value())
                                 : gmail.transport->delete_credential(key);
  if (!put_back) return fail(kCredentialReviewRequired);
  return {};
}

Status complete_gmail_connection(SetupContext& context, std::string_view code) {
  auto& gmail = *context.gmail;
  auto& transport = *gmail.transport;
  if (context.cancelled()) return fail(kCanceledOnEntry);
  if (auto ok = context.check(); !ok) return ok;
  // The token endpoint compares this with the redirect sent in the sign-in address, so it has to
  // match authorization_url's spelling down to the closing slash.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(context.port) + "/";
  auto tokens = transport.exchange_code(context.registration, code, context.verifier.value(), redirect);
  if (!tokens) return propagate(tokens);
  if (auto ok = context.check(); !ok) return ok;
  auto profile = transport.read_profile(tokens->access_token.value());
  if (!profile) return propagate(profile);
  if (auto ok = context.check(); !ok) return ok;
  auto signed_in = normalize_gmail_address(*profile);
  if (!signed_in) return propagate(signed_in);
  if (*signed_in != context.address) return fail(kDifferentAccountSignedIn);
  // with_gmail_access could not renew an access token alone, so the setup ends before anything is
  // stored.
  if (!tokens->refresh_token) return fail(kTokensUnusable);

  auto lock = lock_gmail_state(gmail);
  if (!lock) return propagate(lock);
  // A cancel, the deadline or a newer setup may have come during the provider calls; the flow id
  // tells this setup from a later one.
  if (context.cancelled() || context.past_deadline() || !is_connecting_setup((*lock)->pending, context.flow_id)) {
    return fail(kCanceledOrExpired);
  }
  auto current = load_app_registration(gmail.folder);
  if (!current) return propagate(current);
  if (client_fingerprint(*current) != client_fingerprint(context.registration)) return fail(kRegistrationChanged);
  auto saved = load_accounts(gmail.folder, context.registration);
  if (!saved) return propagate(saved);

  Account account;
  // The id depends on client and address alone, so a reconnection finds the same list entry and
  // keyring key.
  account.id = account_id_for(context.registration, context.address);
  account.address = context.address;
  account.name = context.name;
  account.category = context.category;
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number:
  // -5 is stored as 0.
  account.connected_at = static_cast<std::uint64_t>(std::max<std::int64_t>(gmail.clock->unix_seconds(), 0));
  auto record = refresh_record_json(context.registration.client_id, account, tokens->refresh_token->value());
  if (!record) return propagate(record);
  const std::string key = std::string(kAccountKeyPrefix) + account.id;

  auto& list = saved->accounts.accounts;
  auto existing = std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.id == account.id; });
  const bool is_saved = existing != list.end();
  // With twenty accounts saved, reconnecting one of them passes and a new address is refused.
  if (!is_saved && list.size() >= kMaxAccounts) return fail(kTooManyAccounts);
  if (auto ok = context.check(); !ok) return ok;

  std::optional<SecretText> previous;
  // A failed read stops the reconnection of a saved account, whose old item could not be put back
  // later. For a new account it counts as no previous item, and undo then deletes what was
  // written.
  if (auto read = transport.read_credential(key)) {
    previous = std::move(*read);
  } else if (is_saved) {
    return propagate(read);
  }
  if (auto ok = context.check(); !ok) return ok;

  // From the write on, a failure puts the item back as it was; when that cannot be done safely the
  // review code is the answer.
  auto undo = [&](std::string failure) -> Status {
    if (auto restored = restore_credential(gmail, key, record->value(), previous); !restored) return restored;
    return std::unexpected(std::move(failure));
  };
  if (auto ok = transport.write_credential(key, record->value()); !ok) return undo(ok.error());
  if (auto ok = context.check(); !ok) return undo(ok.error());
  if (is_saved) {
    *existing = account;
  } else {
    list.push_back(account);
  }
  const Check guard = [&context] { return context.check(); };
  // The digest comes from the load above, so a list changed by another writer since then stops the
  // save, and the keyring write is undone.
  if (auto ok = save_accounts(gmail.folder, saved->accounts, saved->content_sha256, guard, *gmail.random); !ok) {
    return undo(ok.error());
  }
  if (auto ok = context.check(); !ok) return ok;

  (*lock)->config_generation += 1;
  (*lock)->read_tables.clear();
  (*lock)->connected_accounts.insert(account.id);
  if (auto& pending = (*lock)->pending) end_setup(*pending, "CONNECTED", kConnectedMessage);
  return {};
}

}  // namespace tolva::gmail
