/*
 * Checks restore_credential, which undoes a credential write as long as the keyring item still
 * equals the text just written. A row seeds the item, runs the restore and compares both the
 * answer and what the item holds afterwards.
 */
#include "src/gmail/completion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/gmail/gmail_world.hpp"

namespace tolva::gmail {
namespace {

using testing::GmailWorld;

TEST(RestoreCredential, PutsBackOnlyAnItemThatStillHoldsTheRecordJustWritten) {
  const std::string key = "gmail-oauth-v1-" + account_id_for(testing::test_registration(), "owner@gmail.com");
  struct Case {
    const char* name;
    std::optional<std::string> stored;    // what the item holds when the restore runs (none: no item)
    std::optional<std::string> previous;  // the record found before the write
    std::string want;                     // "" = success
    std::optional<std::string> after;     // the item afterwards
  };
  const std::string review(kCredentialReviewRequired);
  // With no previous record, undoing means deleting the item. In the third row the item holds
  // "foreign", not "written", so it stays as it is and the review error comes back, although a
  // previous record was at hand.
  const Case kCases[] = {
      {"new account: the item goes", "written", std::nullopt, "", std::nullopt},
      {"saved account: the old record comes back", "written", "previous", "", "previous"},
      {"changed by someone else", "foreign", "previous", review, "foreign"},
      {"a longer text with the same start", "written!", std::nullopt, review, "written!"},
      {"no item to read", std::nullopt, "previous", review, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailWorld w;
    if (c.stored) {
      ASSERT_TRUE(w.transport->write_credential(key, *c.stored));
    }
    std::optional<SecretText> previous;
    if (c.previous) previous.emplace(*c.previous);
    auto restored = restore_credential(*w.gmail, key, "written", previous);
    if (c.want.empty()) {
      EXPECT_TRUE(restored) << restored.error();
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), c.want);
    }
    auto item = w.transport->read_credential(key);
    // A failed read becomes nullopt, which is how the first row proves the deletion.
    EXPECT_EQ(item ? std::optional<std::string>(item->value()) : std::nullopt, c.after);
  }
}

}  // namespace
}  // namespace tolva::gmail
