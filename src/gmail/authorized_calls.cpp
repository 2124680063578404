/*
 * Turns a saved account's keyring record into an access token, makes the caller's call with it and
 * judges afterwards whether the result may count. Start holds what the call began with, copied
 * under the Gmail lock. The provider calls then run without that lock, and still_current compares
 * Start with the live configuration once the lock is taken again, both before a rotated token is
 * stored and before the account is answered. load_local_gmail_config condenses the configuration
 * into one digest that callers can compare.
 */
#include "src/gmail/authorized_calls.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/gmail/connection.hpp"
#include "src/gmail/private_read.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/gmail/refresh_record.hpp"
#include "src/gmail/registration.hpp"

namespace tolva::gmail {

namespace {


// An empty Check counts as passed; calling an empty std::function would throw
// std::bad_function_call.
Status run_check(const Check& check) { return check ? check() : Status{}; }

bool holds_account(const SavedAccounts& saved, std::string_view id) {
  const auto& list = saved.accounts.accounts;
  return std::any_of(list.begin(), list.end(), [&](const Account& a) { return a.id == id; });
}

// What the call started from, read under the Gmail lock.
struct Start {
  AppRegistration registration;
  Account account;
  // Compared later with the live counter, which complete_gmail_connection raises, so a connection
  // completed meanwhile shows as a difference.
  std::uint64_t generation = 0;
};

// Under the Gmail lock: the configuration is still the one the call started from.
Status still_current(Gmail& gmail, const GmailLock& lock, const Start& start) {
  // Judged against the starting registration: a list rewritten for another one is refused here
  // with load_accounts' own text, before the generation is compared.
  auto saved = load_accounts(gmail.folder, start.registration);
  if (!saved) return propagate(saved);
  if (lock->config_generation != start.generation) return fail(kChangedWhileReading);
  // The file is read again because the counter in memory says nothing about an edit on disk.
  auto registration = load_app_registration(gmail.folder);
  if (!registration) return propagate(registration);
  if (client_fingerprint(*registration) != client_fingerprint(start.registration)) return fail(kChangedWhileReading);
  if (!holds_account(*saved, start.account.id)) return fail(kChangedWhileReading);
  return {};
}

}  // namespace

Result<Account> with_gmail_access(Gmail& gmail, std::string_view account_id, const Check& authority_check,
                                  const AccessCall& call) {
  Start start;
  {
    auto lock = lock_gmail_state(gmail);
    if (!lock) return propagate(lock);
    auto found = find_saved_account(gmail.folder, account_id, kConnectAccountFirst);
    if (!found) return propagate(found);
    // Taken out as values, since found and the lock both end with this block.
    start.account = found->account();
    start.registration = std::move(found->registration);
    start.generation = (*lock)->config_generation;
  }
  auto& transport = *gmail.transport;
  // Runs without the lock and shows that the list still loads under the starting registration;
  // whether the account is still in it is left to still_current.
  auto still_loads = [&]() -> Status {
    if (auto saved = load_accounts(gmail.folder, start.registration); !saved) return propagate(saved);
    return {};
  };
  auto between_steps = [&]() -> Status {
    if (auto ok = still_loads(); !ok) return ok;
    return run_check(authority_check);
  };
  const std::string key = std::string(kAccountKeyPrefix) + start.account.id;

  if (auto ok = run_check(authority_check); !ok) return propagate(ok);
  auto record = transport.read_credential(key);
  if (!record) return propagate(record);
  auto refresh_token = read_refresh_record(record->value(), start.registration.client_id, start.account);
  // Wiped before the parse result is tested, so the early return for a refused record does not
  // skip it.
  wipe(record->value());
  if (!refresh_token) return propagate(refresh_token);
  if (auto ok = between_steps(); !ok) return propagate(ok);

  auto tokens = transport.refresh_access_token(start.registration, refresh_token->value());
  wipe(refresh_token->value());
  if (!tokens) return propagate(tokens);
  if (tokens->refresh_token) {
    // The provider may already have retired the old token: keep the new one before anything else can fail,
    // but never write an item for a configuration that has moved on (a disconnect deletes it).
    auto lock = lock_gmail_state(gmail);
    if (!lock) return propagate(lock);
    if (auto ok = still_current(gmail, *lock, start); !ok) return propagate(ok);
    auto rotated = refresh_record_json(start.registration.client_id, start.account, tokens->refresh_token->value());
    if (!rotated) return propagate(rotated);
    if (auto ok = transport.write_credential(key, rotated->value()); !ok) return propagate(ok);
  }
  // The lock taken for the rotation ended with its block, so the authority check runs here without
  // it.
  if (auto ok = between_steps(); !ok) return propagate(ok);

  auto profile = transport.read_profile(tokens->access_token.value());
  if (!profile) return propagate(profile);
  auto signed_in = normalize_gmail_address(*profile);
  if (!signed_in) return propagate(signed_in);
  if (*signed_in != start.account.address) return fail(kTokenOfOtherAccount);
  if (auto ok = between_steps(); !ok) return propagate(ok);

  // Without a callable the sequence still proves that the token works and belongs to the saved
  // address.
  if (call) {
    if (auto ok = call(tokens->access_token.value()); !ok) return propagate(ok);
  }
  if (auto ok = run_check(authority_check); !ok) return propagate(ok);

  auto lock = lock_gmail_state(gmail);
  if (!lock) return propagate(lock);
  // An account removed or a generation raised during the call ends in a failure here, and the
  // account is not marked as connected.
  if (auto ok = still_current(gmail, *lock, start); !ok) return propagate(ok);
  (*lock)->connected_accounts.insert(start.account.id);
  return start.account;
}

Result<std::string> load_local_gmail_config(Gmail& gmail) {
  auto lock = lock_gmail_state(gmail);
  if (!lock) return propagate(lock);
  auto read = read_registration_file(gmail.folder);
  if (!read) return propagate(read);
  SecretText bytes(std::move(read->bytes));
  auto value = base::parse_strict_value(bytes.value());
  if (!value) return fail(kLocalConfigHeld);
  auto registration = parse_app_registration(*value);
  wipe_json(*value);
  if (!registration) return propagate(registration);
  auto saved = load_accounts(gmail.folder, *registration);
  if (!saved) return propagate(saved);

  // An absent list gives None and an existing one Some with its digest, so a missing file and an
  // empty list yield different scopes.
  const std::string digest_text =
      saved->content_sha256 ? "Some(\"" + *saved->content_sha256 + "\")" : std::string("None");
  const std::string first = "BRASK.TOLVA/LOCAL_GMAIL/scope/v1|" + client_fingerprint(*registration) + "|" +
                            digest_text + "|" + std::to_string((*lock)->config_generation);
  const auto& snapshot = read->snapshot;
  const std::string second =
      snapshot.content_sha256 + "|" + snapshot.file_identity + "|" + snapshot.folder_identity;
  // Separators and order are part of the scope: altering them changes the answer for an unchanged
  // configuration. The file and folder identities count beside the content digest.
  return base::sha256_hex(base::sha256_hex(first) + "|" + second);
}

}  // namespace tolva::gmail
