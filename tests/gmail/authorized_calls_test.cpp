/*
 * Runs with_gmail_access and load_local_gmail_config against GmailWorld, which supplies a fake
 * mail service and a keyring held in memory. An access test saves an account, passes a callback as
 * the work to be done, then checks the answer against side effects: tokens the callback saw,
 * keyring traffic, the stored refresh token or the connected_accounts set. The last test compares
 * successive config answers while changing one input at a time. Each scenario builds its own
 * world, so call counts and rotated tokens do not carry over.
 */
#include "src/gmail/authorized_calls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/gmail/disconnect.hpp"
#include "tests/gmail/gmail_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using testing::GmailWorld;
using tolva::testing::FakeMail;
using Op = testing::MemoryKeyring::Op;

// A call that records the token it was given and answers `outcome`.
struct RecordedCall {
  // Held through a shared pointer so the callback and the test see one list, and so call() can be
  // const and still lead to recording.
  std::shared_ptr<std::vector<std::string>> tokens = std::make_shared<std::vector<std::string>>();
  AccessCall call(Status outcome = {}) const {
    // Copies the pointer, not `this`, and turns the string_view into a string because the viewed
    // token need not outlive the call.
    return [tokens = tokens, outcome](std::string_view token) -> Status {
      tokens->emplace_back(token);
      return outcome;
    };
  }
};

// The two markers keep a missing record apart from one that does not decode. Neither starts with
// "1//", so they cannot pass for a token in the comparisons below.
std::string stored_refresh_token(GmailWorld& w, const Account& account) {
  auto record = w.credential(account.id);
  if (!record) return "<none>";
  auto token = read_refresh_record(*record, testing::kClientId, account);
  return token ? token->value() : "<unreadable>";
}

TEST(WithGmailAccess, AnUnknownAccountSendsNothingAndTouchesNoKeyring) {
  GmailWorld w;
  w.save_account("owner@gmail.com", "1//r-owner");
  w.mail.clear_requests();
  // Baseline taken after the account is saved, so whatever the setup did in the keyring does not
  // count against the call under test.
  const int searches = w.keyring->calls(Op::Search);
  RecordedCall call;
  auto account = with_gmail_access(*w.gmail, "gmail-not-saved", {}, call.call());
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), kConnectAccountFirst);
  EXPECT_TRUE(w.mail.requests().empty());
  EXPECT_EQ(w.keyring->calls(Op::Search), searches);
  EXPECT_TRUE(call.tokens->empty());
}

TEST(WithGmailAccess, ATokenOfAnotherAddressMakesNoCall) {
  GmailWorld w;
  const auto account = w.save_account("owner@gmail.com", "1//r-owner");
  w.mail.set_address("someone.else@gmail.com");
  RecordedCall call;
  auto answer = with_gmail_access(*w.gmail, account.id, {}, call.call());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kTokenOfOtherAccount);
  EXPECT_TRUE(call.tokens->empty());
  EXPECT_FALSE(w.gmail->locked.lock_ignoring_poison()->connected_accounts.contains(account.id));
}

TEST(WithGmailAccess, ACompletedCallMarksTheAccountConnectedAndKeepsAnUnrotatedRecord) {
  GmailWorld w;
  const auto account = w.save_account("owner@gmail.com", "1//r-owner");
  const int stores = w.keyring->calls(Op::Store);
  RecordedCall call;
  auto answer = with_gmail_access(*w.gmail, account.id, {}, call.call());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, account);
  ASSERT_EQ(call.tokens->size(), 1u);
  // The callback is handed an access token; the stored "1//" refresh token is not passed on to it.
  EXPECT_TRUE(call.tokens->front().starts_with("ya29.fake-access-"));
  EXPECT_EQ(w.keyring->calls(Op::Store), stores) << "no rotation, no write";
  EXPECT_EQ(stored_refresh_token(w, account), "1//r-owner");
  EXPECT_TRUE(w.gmail->locked.lock_ignoring_poison()->connected_accounts.contains(account.id));
}

TEST(WithGmailAccess, ARotatedRefreshTokenIsKeptEvenWhenTheCallThenFails) {
  struct Case {
    const char* name;
    Status call_outcome;
    std::string signed_in;
    std::string want;  // "" = success
  };
  // The rows part ways after the token refresh: one completes, one fails inside the callback, one
  // stops at the address check. All three must still have stored the new refresh token.
  const Case kCases[] = {
      {"the call succeeds", {}, "owner@gmail.com", ""},
      {"the call fails", fail("TRANSMIT_FOLDERS_HELD"), "owner@gmail.com", "TRANSMIT_FOLDERS_HELD"},
      {"the profile names another address", {}, "other@gmail.com", std::string(kTokenOfOtherAccount)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailWorld w;
    const auto account = w.save_account("owner@gmail.com", "1//r-owner");
    w.mail.set_rotate_refresh(true);
    w.mail.set_address(c.signed_in);
    RecordedCall call;
    auto answer = with_gmail_access(*w.gmail, account.id, {}, call.call(c.call_outcome));
    if (c.want.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want);
    }
    // Read before the second access below, which rotates the token again.
    const auto stored = stored_refresh_token(w, account);
    EXPECT_TRUE(stored.starts_with("1//fake-refresh-")) << stored;
    // The provider retired the old token: the stored one is what the next call needs.
    w.mail.set_address("owner@gmail.com");
    EXPECT_TRUE(with_gmail_access(*w.gmail, account.id, {}, call.call()));
  }
}

TEST(WithGmailAccess, AWithdrawnAuthorityOrAMovedConfigurationDropsTheCall) {
  {
    SCOPED_TRACE("authority withdrawn after the profile read");
    GmailWorld w;
    const auto account = w.save_account("owner@gmail.com", "1//r-owner");
    int runs = 0;
    // Runs one to three pass, so the refusal arrives when a token is already in hand. Its text
    // must come back unchanged.
    const Check authority = [&]() -> Status {
      // The fourth run is the one between the profile read and the call.
      if (++runs == 4) return fail("TRANSMIT_OWNER_WINDOW_CHANGED");
      return {};
    };
    RecordedCall call;
    auto answer = with_gmail_access(*w.gmail, account.id, authority, call.call());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "TRANSMIT_OWNER_WINDOW_CHANGED");
    EXPECT_TRUE(call.tokens->empty());
  }
  {
    SCOPED_TRACE("another account disconnected while the call ran");
    GmailWorld w;
    const auto account = w.save_account("owner@gmail.com", "1//r-owner");
    const auto other = w.save_account("other@gmail.com", "1//r-other");
    // The callback itself reports success, so the error can come only from a comparison made after
    // it returns. Removing a different account is enough to cause it.
    auto answer = with_gmail_access(*w.gmail, account.id, {}, [&](std::string_view) -> Status {
      auto removed = disconnect_gmail_account(*w.gmail, other.id, w.gate);
      EXPECT_TRUE(removed) << removed.error();
      return {};
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kChangedWhileReading);
    EXPECT_FALSE(w.gmail->locked.lock_ignoring_poison()->connected_accounts.contains(account.id));
  }
}

TEST(LocalGmailConfig, TheScopeMovesWithTheRegistrationTheAccountListAndTheGeneration) {
  GmailWorld w;
  auto scope = [&] {
    auto answer = load_local_gmail_config(*w.gmail);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : std::string();
  };
  const auto first = scope();
  EXPECT_EQ(first.size(), 64u);
  // Asking twice with nothing changed gives the same text, so a later difference is due to the
  // step in between.
  EXPECT_EQ(scope(), first);
  w.save_account("owner@gmail.com", "1//r-owner");
  const auto with_account = scope();
  EXPECT_NE(with_account, first);
  w.gmail->locked.lock_ignoring_poison()->config_generation += 1;
  const auto next_generation = scope();
  EXPECT_NE(next_generation, with_account);
  const auto registration = w.dir / std::string(kRegistrationFileName);
  // Keeps the content so the file can be recreated byte for byte; removing it first yields a new
  // file instead of an overwrite in place.
  const auto bytes = tolva::testing::read_file(registration);
  std::filesystem::remove(registration);
  tolva::testing::write_file(registration, bytes);
  EXPECT_NE(scope(), next_generation) << "same bytes, new file";
  // Comes last because it leaves this world without a readable registration.
  tolva::testing::write_file(registration, "{not json");
  auto held = load_local_gmail_config(*w.gmail);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), kLocalConfigHeld);
}

}  // namespace
}  // namespace tolva::gmail
