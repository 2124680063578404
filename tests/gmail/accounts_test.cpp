/*
 * Exercises how Gmail addresses are normalized, how account ids are derived, and how the list of
 * connected accounts is loaded from and saved to one private JSON file. Most tests build a list
 * with the helpers below, put it in a fresh folder, and compare the result, the exact error text
 * and the files left behind. A load returns the list with the SHA-256 of the file's bytes, and a
 * save takes that digest back to detect another writer. A save also calls a guard several times,
 * which the tests use both to make it fail and to slip in a competing write.
 */
#include "src/gmail/accounts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/base/digest.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using testing::GmailFolder;
using testing::mode_of;
using testing::test_registration;
using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

const std::string kInvalidAddress = "Enter a valid Gmail or Google Workspace email address.";
// Reported when the JSON has the right members and types but its contents break a rule, such as a
// foreign fingerprint or a twenty-first account. kNeedsReview is for text that does not read as
// that shape at all.
const std::string kMismatch = "Saved Gmail connections do not match this app registration. Review the setup.";
const std::string kNeedsReview = "Saved Gmail connections need review.";
const std::string kAccountsFile(kAccountsFileName);

// An empty Status is success, so this guard never stops a save.
Status no_guard() { return {}; }

// The id is derived from the same registration and address stored beside it, so an account built
// here loads unless a test alters a field afterwards.
Account account_for(const AppRegistration& registration, const std::string& address, std::uint64_t at = 1'700'000'000) {
  return Account{account_id_for(registration, address), address, "Home", "PERSONAL", at};
}

// Binds the list to the registration through its fingerprint; passing another registration is how
// a test makes a list that belongs elsewhere.
Accounts list_of(const AppRegistration& registration, std::vector<Account> accounts) {
  return Accounts{std::string(kAccountsSchema), client_fingerprint(registration), std::move(accounts)};
}

TEST(NormalizeGmailAddress, TrimsLowersAsciiAndChecksTheParts) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // "" = refused
  };
  const std::string local64(64, 'a');
  // Three labels of 63, one of 56, three dots between them and ".com" make 252 bytes, so "a@"
  // brings the address to 254 and "ab@" to 255. No label exceeds 63, so only the total length can
  // decide those two cases.
  const std::string domain_for_254 = std::string(63, 'd') + "." + std::string(63, 'd') + "." +
                                     std::string(63, 'd') + "." + std::string(56, 'd') + ".com";
  // Trimming covers Unicode white space, here an ideographic space, while lowering touches ASCII
  // letters only. The local part may hold dots anywhere, but the domain needs a dot with text on
  // both sides.
  const Case kCases[] = {
      {"white space and capitals", " \t Owner.Name@Example.COM\u3000", "owner.name@example.com"},
      {"dots anywhere in the local part", ".a..b.@example.com", ".a..b.@example.com"},
      {"every special of the local part", "!#$%&'*+-/=?^_`{|}~@example.com", "!#$%&'*+-/=?^_`{|}~@example.com"},
      {"non-ASCII capital is not lowered and is refused", "\u00C9mile@example.com", ""},
      {"domain without a dot", "owner@localhost", ""},
      {"domain beginning with a dot", "owner@.example.com", ""},
      {"domain ending with a dot", "owner@example.com.", ""},
      {"two dots in the domain", "owner@example..com", ""},
      {"space inside the local part", "own er@example.com", ""},
      {"underscore in the domain", "owner@exa_mple.com", ""},
      {"no at sign", "owner.example.com", ""},
      {"second at sign", "owner@home@example.com", ""},
      {"empty local part", "@example.com", ""},
      {"local part of 64 bytes", local64 + "@example.com", local64 + "@example.com"},
      {"local part of 65 bytes", local64 + "a@example.com", ""},
      {"254 bytes in all", "a@" + domain_for_254, "a@" + domain_for_254},
      {"255 bytes in all", "ab@" + domain_for_254, ""},
  };
  // Guards the arithmetic above: if the domain were built wrong, the two length cases would no
  // longer sit on either side of the limit.
  ASSERT_EQ(("a@" + domain_for_254).size(), 254u);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto normalized = normalize_gmail_address(c.input);
    if (c.want.empty()) {
      ASSERT_FALSE(normalized.has_value());
      EXPECT_EQ(normalized.error(), kInvalidAddress);
    } else {
      ASSERT_TRUE(normalized.has_value()) << normalized.error();
      EXPECT_EQ(*normalized, c.want);
    }
  }
}

TEST(AccountIdFor, DependsOnTheClientIdAndTheAddress) {
  auto one = test_registration();
  auto other = test_registration("99999-other.apps.googleusercontent.com");
  auto id = account_id_for(one, "owner@example.com");
  // Client id and address are joined by "|" before hashing. Saved files hold these ids and loading
  // compares them, so a change to this form makes existing lists fail to load.
  EXPECT_EQ(id, "gmail-" + base::sha256_hex(testing::kClientId + "|owner@example.com"));
  // Six characters of "gmail-" plus 64 hex digits.
  EXPECT_EQ(id.size(), 70u);
  EXPECT_NE(id, account_id_for(other, "owner@example.com"));
  EXPECT_NE(id, account_id_for(one, "other@example.com"));
}

TEST(LoadAccounts, AbsentFileIsAnEmptyListWithoutAVersion) {
  GmailFolder gmail;
  auto registration = test_registration();
  auto saved = load_accounts(gmail.path(), registration);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->accounts, list_of(registration, {}));
  // No digest means no file was there. That differs from a file with an empty list, which does
  // have one, and a save started from this state expects still to find no file.
  EXPECT_FALSE(saved->content_sha256.has_value());
}

TEST(SaveAccounts, WritesOneCompactLineInDeclaredOrderAndLoadsItBack) {
  GmailFolder gmail;
  auto registration = test_registration();
  auto account = account_for(registration, "owner@example.com", 42);
  auto list = list_of(registration, {account});
  ASSERT_TRUE(save_accounts(gmail.path(), list, std::nullopt, no_guard).has_value());
  const std::string written = read_file(gmail / kAccountsFile);
  // Compared byte for byte, so member order, spacing and number form are all fixed; 42 keeps the
  // expected timestamp short.
  EXPECT_EQ(written, R"({"schema":"TOLVA_GMAIL_ACCOUNTS_V1","client_fingerprint":")" + client_fingerprint(registration) +
                         R"(","accounts":[{"id":")" + account.id +
                         R"(","address":"owner@example.com","name":"Home","category":"PERSONAL","connected_at":42}]})");
  EXPECT_EQ(mode_of(gmail / kAccountsFile), 0600u);
  // The folder holds just the accounts file, so the temporary used for writing is gone after a
  // successful save.
  EXPECT_EQ(names_in(gmail.folder), std::set<std::string>{kAccountsFile});

  auto loaded = load_accounts(gmail.path(), registration);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->accounts, list);
  // The digest covers the raw file bytes, not the parsed list, so even a rewrite that only changed
  // spacing would count as a change.
  EXPECT_EQ(loaded->content_sha256, std::optional<std::string>(base::sha256_hex(written)));

  // Removing the last account writes an empty list; the file stays.
  ASSERT_TRUE(save_accounts(gmail.path(), list_of(registration, {}), loaded->content_sha256, no_guard).has_value());
  auto emptied = load_accounts(gmail.path(), registration);
  ASSERT_TRUE(emptied.has_value());
  EXPECT_TRUE(emptied->accounts.accounts.empty());
  // An emptied list still has a version, which proves the file was rewritten and not deleted.
  EXPECT_TRUE(emptied->content_sha256.has_value());
}

TEST(LoadAccounts, TwentyAccountsLoadAndTwentyOneDoNot) {
  for (std::size_t count : {std::size_t{20}, std::size_t{21}}) {
    SCOPED_TRACE(count);
    GmailFolder gmail;
    auto registration = test_registration();
    std::vector<Account> accounts;
    for (std::size_t i = 0; i < count; ++i) {
      // Each address is distinct, so the rule against repeated accounts cannot be what refuses the
      // longer list.
      accounts.push_back(account_for(registration, "owner" + std::to_string(i) + "@example.com"));
    }
    // Written directly instead of through save_accounts, so the limit tested is the loader's own.
    write_file(gmail / kAccountsFile, accounts_json(list_of(registration, accounts)));
    auto loaded = load_accounts(gmail.path(), registration);
    if (count == 20) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(loaded->accounts.accounts.size(), 20u);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), kMismatch);
    }
  }
}

TEST(LoadAccounts, RefusesAListThatIsMalformedOrBelongsElsewhere) {
  auto registration = test_registration();
  auto good = account_for(registration, "owner@example.com");
  // Starts from a valid account and alters a copy, so each such case breaks through its one
  // change. The id is not recomputed, so a changed address no longer matches it either.
  auto with_account = [&](std::function<void(Account&)> change) {
    Account a = good;
    change(a);
    return accounts_json(list_of(registration, {a}));
  };
  const std::string fingerprint = client_fingerprint(registration);
  // Stops right after the accounts key, so each case supplies the array and the closing brace
  // itself.
  const std::string head = R"({"schema":"TOLVA_GMAIL_ACCOUNTS_V1","client_fingerprint":")" + fingerprint + R"(","accounts":)";
  // Leaves the account object open before connected_at, so a case can give that member a wrong
  // value, add another after it, or close the object without it.
  const std::string row = R"({"id":")" + good.id + R"(","address":"owner@example.com","name":"Home","category":"PERSONAL")";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case kCases[] = {
      {"fingerprint of another registration",
       accounts_json(list_of(test_registration("99999-other.apps.googleusercontent.com"), {})), kMismatch},
      {"another schema", R"({"schema":"TOLVA_GMAIL_ACCOUNTS_V2","client_fingerprint":")" + fingerprint + R"(","accounts":[]})",
       kMismatch},
      {"upper-case letter in a stored address", with_account([](Account& a) { a.address = "Owner@example.com"; }),
       kMismatch},
      {"id that does not match", with_account([&](Account& a) { a.id = account_id_for(registration, "x@example.com"); }),
       kMismatch},
      {"empty name", with_account([](Account& a) { a.name = ""; }), kMismatch},
      {"name of 101 bytes", with_account([](Account& a) { a.name = std::string(101, 'n'); }), kMismatch},
      {"name with a control character", with_account([](Account& a) { a.name = "Ho\x7fme"; }), kMismatch},
      {"category in lower case", with_account([](Account& a) { a.category = "personal"; }), kMismatch},
      {"same account twice", accounts_json(list_of(registration, {good, good})), kMismatch},
      {"extra member in an account", head + "[" + row + R"(,"connected_at":1,"x":1}]})", kNeedsReview},
      {"extra member at the top", head + R"([],"x":1})", kNeedsReview},
      {"repeated member", head + R"([],"accounts":[]})", kNeedsReview},
      {"fractional connected_at", head + "[" + row + R"(,"connected_at":1.5}]})", kNeedsReview},
      {"negative connected_at", head + "[" + row + R"(,"connected_at":-1}]})", kNeedsReview},
      {"missing connected_at", head + "[" + row + "}]}", kNeedsReview},
      {"text connected_at", head + "[" + row + R"(,"connected_at":"1"}]})", kNeedsReview},
      {"trailing characters", head + "[]}x", kNeedsReview},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailFolder gmail;
    write_file(gmail / kAccountsFile, c.bytes);
    auto loaded = load_accounts(gmail.path(), registration);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.want);
  }
  // Reads go through the private-file checks.
  GmailFolder gmail;
  // The list is valid and would load, so the refusal comes from mode 0644, which lets group and
  // others read the file.
  write_file(gmail / kAccountsFile, accounts_json(list_of(registration, {good})), 0644);
  auto loaded = load_accounts(gmail.path(), registration);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Your Gmail setup file must be private and owned by your account.");
}

// Whichever moment the other writer picks, the save must fail, keep that writer's file and remove
// its own temporary. The message tells the moments apart: a change found at the start asks for
// another try, and one found after the temporary is written says the settings changed.
TEST(SaveAccounts, CompareAndSwapKeepsTheOtherWritersFile) {
  auto registration = test_registration();
  const std::string theirs = accounts_json(list_of(registration, {account_for(registration, "theirs@example.com")}));
  const auto ours = list_of(registration, {account_for(registration, "ours@example.com")});

  struct Case {
    const char* name;
    bool file_before_load;
    // The other writer's move: before the save starts, or from inside the guard (its second run, after
    // our temporary is written and before the second comparison).
    bool other_writes_during_save;
    std::string want;
  };
  const Case kCases[] = {
      {"replaced between load and save", true, false, "Saved Gmail connections changed. Try again."},
      {"created between load and save", false, false, "Saved Gmail connections changed. Try again."},
      {"replaced while our temporary is written", true, true, "Gmail connection settings changed."},
      {"created while our temporary is written", false, true, "Gmail connection settings changed."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailFolder gmail;
    // Without this file the load yields no digest, so the save must notice a file that appeared,
    // not one whose digest differs.
    if (c.file_before_load) write_file(gmail / kAccountsFile, accounts_json(list_of(registration, {})));
    auto loaded = load_accounts(gmail.path(), registration);
    ASSERT_TRUE(loaded.has_value());
    int guard_runs = 0;
    auto other_writer = [&] {
      auto next = gmail / "theirs.tmp";
      write_file(next, theirs);
      // The rename puts the whole new file in place in one step and also removes theirs.tmp, so
      // the later folder listing can only be upset by the save's own temporary.
      std::filesystem::rename(next, gmail / kAccountsFile);
    };
    if (!c.other_writes_during_save) other_writer();
    auto saved = save_accounts(gmail.path(), ours, loaded->content_sha256, [&]() -> Status {
      // The guard reports success even when it writes, so the failure has to come from the second
      // comparison and not from the guard.
      if (++guard_runs == 2 && c.other_writes_during_save) other_writer();
      return {};
    });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.want);
    EXPECT_EQ(read_file(gmail / kAccountsFile), theirs);
    EXPECT_EQ(names_in(gmail.folder), std::set<std::string>{kAccountsFile}) << "our temporary was left behind";
  }
}

TEST(SaveAccounts, GuardRunsThreeTimesAndItsFailureLeavesTheOldFile) {
  auto registration = test_registration();
  const std::string old = accounts_json(list_of(registration, {}));
  const auto next = list_of(registration, {account_for(registration, "owner@example.com")});
  // Runs 1 to 3 each fail the save at a different stage; 4 is one past the last run, so that pass
  // is the successful control.
  for (int failing_run = 1; failing_run <= 4; ++failing_run) {
    SCOPED_TRACE(failing_run);
    GmailFolder gmail;
    write_file(gmail / kAccountsFile, old);
    auto loaded = load_accounts(gmail.path(), registration);
    ASSERT_TRUE(loaded.has_value());
    int runs = 0;
    auto saved = save_accounts(gmail.path(), next, loaded->content_sha256, [&]() -> Status {
      // Counting before comparing makes the first run number 1. The error must reach the caller
      // unchanged.
      if (++runs == failing_run) return std::unexpected(std::string("TRANSMIT_OWNER_WINDOW_CHANGED"));
      return {};
    });
    if (failing_run == 4) {
      // Three runs only: a fourth never comes, and the save went through.
      EXPECT_TRUE(saved.has_value());
      EXPECT_EQ(runs, 3);
      EXPECT_EQ(read_file(gmail / kAccountsFile), accounts_json(next));
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "TRANSMIT_OWNER_WINDOW_CHANGED");
    // Holds for a failure on the third run too, so the last guard call comes before the old file
    // is replaced.
    EXPECT_EQ(read_file(gmail / kAccountsFile), old);
    EXPECT_EQ(names_in(gmail.folder), std::set<std::string>{kAccountsFile});
  }
}

TEST(SaveAccounts, RefusesAFolderThatIsNotPrivate) {
  GmailFolder gmail;
  auto registration = test_registration();
  ::chmod(gmail.folder.c_str(), 0750);
  // No file exists and none is expected, so the digest check has nothing to object to; group
  // access from mode 0750 is the cause of the refusal.
  auto saved = save_accounts(gmail.path(), list_of(registration, {}), std::nullopt, no_guard);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Your Gmail setup folder must be private to your account.");
  // The refusal comes without leaving even a temporary in the folder.
  EXPECT_TRUE(names_in(gmail.folder).empty());
}

}  // namespace
}  // namespace tolva::gmail
