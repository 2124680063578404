/*
 * Checks that a refresh record survives the trip from writer to reader and that the reader takes
 * nothing but the exact record it expects. One test writes a record, compares it with the whole
 * expected text and reads the token back out. The other feeds the reader texts put together by
 * hand, many of them a good record with one value changed, and expects either a token or the one
 * reconnect message.
 */
#include "src/gmail/refresh_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/base/digest.hpp"
#include "tests/gmail/gmail_test_support.hpp"

namespace tolva::gmail {
namespace {

// The reader gives this same text for each refusal in the table below, so a caller cannot tell
// from it which member was wrong.
const std::string kReconnect =
    "Reconnect this Gmail account to grant read and send access. Your saved connection and local mail have been "
    "preserved.";
const std::string kReadScope = "https://www.googleapis.com/auth/gmail.readonly";
const std::string kSendScope = "https://www.googleapis.com/auth/gmail.send";

Account test_account() {
  auto registration = testing::test_registration();
  return Account{account_id_for(registration, "owner@example.com"), "owner@example.com", "Home", "PERSONAL", 1};
}

TEST(RefreshRecord, WritesTheSixMembersInOrder) {
  auto account = test_account();
  auto record = refresh_record_json(testing::kClientId, account, "1//refresh-token");
  ASSERT_TRUE(record.has_value());
  // The text is written out whole, with no white space between members, so a change in member
  // order, spacing or scope order fails here. The client id itself is not in the record, just its
  // SHA-256 in hex.
  const std::string want = R"({"schema":"TOLVA_GMAIL_REFRESH_V2","scope":")" + kReadScope + " " + kSendScope +
                           R"(","client_fingerprint":")" + base::sha256_hex(testing::kClientId) + R"(","account_id":")" +
                           account.id + R"(","address":"owner@example.com","refresh_token":"1//refresh-token"})";
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, token included, when
  // they differ.
  EXPECT_TRUE(record->value() == want);
  auto token = read_refresh_record(record->value(), testing::kClientId, account);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->value() == "1//refresh-token");
}

TEST(RefreshRecord, AcceptsOnlyTheExactRecordOfThisClientAndAccount) {
  auto account = test_account();
  const std::string fingerprint = base::sha256_hex(testing::kClientId);
  // Builds a record by plain concatenation with no JSON escaping. `extra` lands after the token's
  // closing quote, so it has to begin with a comma: `,"x":1` gives a record ending in
  // `"refresh_token":"tok","x":1}`.
  auto record = [&](const std::string& schema, const std::string& scope, const std::string& fp, const std::string& id,
                    const std::string& address, const std::string& token, const std::string& extra = "") {
    return R"({"schema":")" + schema + R"(","scope":")" + scope + R"(","client_fingerprint":")" + fp +
           R"(","account_id":")" + id + R"(","address":")" + address + R"(","refresh_token":")" + token + "\"" + extra +
           "}";
  };
  const std::string scope = kReadScope + " " + kSendScope;
  const std::string v2 = "TOLVA_GMAIL_REFRESH_V2";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Member order is free but the order inside the scope string is not. The token limit is
  // inclusive: 8,192 bytes pass and 8,193 do not. The address is compared by case, so "Owner@"
  // does not match "owner@".
  const Case kCases[] = {
      {"members in another order",
       R"({"refresh_token":"tok","address":"owner@example.com","account_id":")" + account.id +
           R"(","client_fingerprint":")" + fingerprint + R"(","scope":")" + scope + R"(","schema":"TOLVA_GMAIL_REFRESH_V2"})",
       true},
      {"token of 8,192 bytes", record(v2, scope, fingerprint, account.id, account.address, std::string(8192, 't')), true},
      {"a seventh member", record(v2, scope, fingerprint, account.id, account.address, "tok", R"(,"x":1)"), false},
      {"scopes in the other order", record(v2, kSendScope + " " + kReadScope, fingerprint, account.id, account.address, "tok"),
       false},
      {"token with a space", record(v2, scope, fingerprint, account.id, account.address, "to k"), false},
      {"empty token", record(v2, scope, fingerprint, account.id, account.address, ""), false},
      {"token of 8,193 bytes", record(v2, scope, fingerprint, account.id, account.address, std::string(8193, 't')), false},
      {"older schema", record("TOLVA_GMAIL_REFRESH_V1", scope, fingerprint, account.id, account.address, "tok"), false},
      {"another client", record(v2, scope, base::sha256_hex("other"), account.id, account.address, "tok"), false},
      {"another account id", record(v2, scope, fingerprint, "gmail-" + std::string(64, '0'), account.address, "tok"),
       false},
      {"another address", record(v2, scope, fingerprint, account.id, "Owner@example.com", "tok"), false},
      {"a repeated member", record(v2, scope, fingerprint, account.id, account.address, "tok", R"(,"schema":"x")"), false},
      {"token not a string", R"({"refresh_token":1})", false},
      {"not JSON", "refresh", false},
      {"an array", "[]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto token = read_refresh_record(c.text, testing::kClientId, account);
    EXPECT_EQ(token.has_value(), c.ok);
    if (!token) {
      EXPECT_EQ(token.error(), kReconnect);
    }
  }
}

}  // namespace
}  // namespace tolva::gmail
