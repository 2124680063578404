#pragma once

// The account list, accounts.json in the Gmail folder: the public facts of the connected accounts (the
// refresh credentials live in the desktop keyring). The list is bound to the app registration: it carries
// the registration's client fingerprint and every account id is derived from the client identifier, so a
// list written under another registration is refused as a whole.
//
// The file is read afresh for every use and replaced whole by a compare-and-swap on the digest of the
// content the writer loaded. No lock: the digest is compared before the temporary is written and again
// just before the rename.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/random.hpp"
#include "src/base/result.hpp"
#include "src/gmail/check.hpp"
#include "src/gmail/registration.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kAccountsSchema = "TOLVA_GMAIL_ACCOUNTS_V1";
inline constexpr std::string_view kAccountsFileName = "accounts.json";
inline constexpr std::size_t kAccountsMaxBytes = 65'536;
inline constexpr std::size_t kMaxAccounts = 20;

struct Account {
  std::string id;
  std::string address;
  std::string name;
  std::string category;  // PERSONAL, WORK, PRIVATE or OTHER
  std::uint64_t connected_at = 0;
  bool operator==(const Account&) const = default;
};

struct Accounts {
  std::string schema;
  std::string client_fingerprint;
  std::vector<Account> accounts;
  bool operator==(const Accounts&) const = default;
};

struct SavedAccounts {
  Accounts accounts;
  std::optional<std::string> content_sha256;  // the version token for save_accounts; none: no file
};

// `normalize_gmail_address`: trimmed, ASCII letters lowered, then checked. Every refusal: "Enter a valid
// Gmail or Google Workspace email address."
Result<std::string> normalize_gmail_address(std::string_view text);

// `account_id_for`: "gmail-" + hex SHA-256 of client_id + "|" + the normalized address.
std::string account_id_for(const AppRegistration& registration, std::string_view address);

// The written form: compact JSON, members in declared order.
std::string accounts_json(const Accounts& accounts);

// `load_accounts`: the list judged against `registration`; an absent file is an empty list. Texts: "Saved
// Gmail connections could not be checked.", "Saved Gmail connections need review.", "Saved Gmail
// connections do not match this app registration. Review the setup." and those of read_private_bytes.
Result<SavedAccounts> load_accounts(std::string_view folder, const AppRegistration& registration);

// A saved account with the registration and the list it was judged against, read together.
struct FoundAccount {
  AppRegistration registration;
  SavedAccounts saved;
  std::size_t index = 0;  // of the account in saved.accounts.accounts
  Account& account() { return saved.accounts.accounts[index]; }
};

// `find_saved_account`: the folder's app registration, the saved list judged against it, and `account_id`
// in that list. Call it holding the Gmail lock, so that the three belong to one configuration. Texts:
// load_app_registration's, load_accounts', and `not_saved` (the caller's words) when the account is not
// in the list.
Result<FoundAccount> find_saved_account(std::string_view folder, std::string_view account_id,
                                        std::string_view not_saved);

// `save_accounts`: replaces the file with `accounts` when its content still has the digest `expected`
// (none: the file must still be absent). `guard` runs first, after the temporary is written and just
// before the rename; its text stops the save. The list itself is not checked: callers keep it valid.
// Texts: see the failure table in accounts.cpp; the guard's, read_private_bytes' and check_private_dir's
// pass through.
Status save_accounts(std::string_view folder, const Accounts& accounts, const std::optional<std::string>& expected,
                     const Check& guard, base::RandomSource& random = base::system_random());

}  // namespace tolva::gmail
