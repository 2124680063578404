// The field checks and record helpers of the family store: each rule, its order and its code.

#include <gtest/gtest.h>

#include <chrono>

#include "src/base/clock.hpp"
#include "src/family/family_fields.hpp"
#include "src/family/family_store.hpp"

namespace tolva::family {
namespace {

struct Case {
  const char* name;
  Json value;
  std::string want;  // "" = accepted
};

template <class F>
void run_cases(const std::vector<Case>& cases, F check) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check(c.value);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(FamilyFields, TextAllowsTabAndLineFeedAndRefusesOtherControlsAndKeys) {
  run_cases(
      {
          {"empty", "", ""},
          {"exactly the limit", std::string(10, 'x'), ""},
          {"one byte more", std::string(11, 'x'), "FAMILY_INVALID_TEXT"},
          {"multi-byte counted in bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "FAMILY_INVALID_TEXT"},
          {"tab and line feed", "a\tb\nc", ""},
          {"carriage return", "a\rb", "FAMILY_INVALID_TEXT"},
          {"DEL", "a\x7f", "FAMILY_INVALID_TEXT"},
          {"U+0085", "a\xC2\x85", "FAMILY_INVALID_TEXT"},
          {"U+00A0 is fine", "a\xC2\xA0", ""},
          {"a number", 5, "FAMILY_STRING_REQUIRED"},
          {"null", nullptr, "FAMILY_STRING_REQUIRED"},
          {"OpenAI project key", "sk-proj-a", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
          {"Anthropic key", "sk-ant-x", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
          {"key after a space", " sk-ant-x", ""},
          {"key inside", "x sk-ant-", ""},
      },
      [](const Json& v) { return validate_family_text(v, 10); });
}

TEST(FamilyFields, LinesIdsEmailsAndDates) {
  run_cases({{"tab", "a\tb", "FAMILY_INVALID_TEXT"}, {"line feed", "a\nb", "FAMILY_INVALID_TEXT"}, {"plain", "ab", ""}},
            [](const Json& v) { return validate_family_line(v, 10); });
  run_cases(
      {
          {"empty", "", "FAMILY_ID_REQUIRED"},
          {"512 bytes", std::string(512, 'i'), ""},
          {"513 bytes", std::string(513, 'i'), "FAMILY_INVALID_TEXT"},
          {"not text", Json::array(), "FAMILY_STRING_REQUIRED"},
      },
      [](const Json& v) { return validate_family_id(v); });
  run_cases(
      {
          {"plain", "ann@example.org", ""},
          {"two at signs", "a@b@c", "FAMILY_INVALID_EMAIL"},
          {"none", "ab", "FAMILY_INVALID_EMAIL"},
          {"empty local part", "@b", "FAMILY_INVALID_EMAIL"},
          {"empty domain", "a@", "FAMILY_INVALID_EMAIL"},
          {"a space", "a b@c", "FAMILY_INVALID_EMAIL"},
          {"no-break space", "a\xC2\xA0"
                             "b@c",
           "FAMILY_INVALID_EMAIL"},
          {"ideographic space", "ab@c\xE3\x80\x80", "FAMILY_INVALID_EMAIL"},
          {"<", "a<b@c", "FAMILY_INVALID_EMAIL"},
          {">", "ab@c>", "FAMILY_INVALID_EMAIL"},
          {",", "a,b@c", "FAMILY_INVALID_EMAIL"},
          {";", "ab@c;", "FAMILY_INVALID_EMAIL"},
          {"quote", "a\"b@c", "FAMILY_INVALID_EMAIL"},
          {"backslash", "a\\b@c", "FAMILY_INVALID_EMAIL"},
          {"255 bytes", std::string(250, 'a') + "@b.cd", "FAMILY_INVALID_TEXT"},
      },
      [](const Json& v) { return validate_family_email(v); });
  run_cases(
      {
          {"leap day", "2024-02-29T23:59:59Z", ""},
          {"2000 is leap", "2000-02-29T00:00:00Z", ""},
          {"1900 rule on 2100", "2100-02-29T00:00:00Z", "FAMILY_DATE"},
          {"not leap", "2023-02-29T00:00:00Z", "FAMILY_DATE"},
          {"before 1970", "1969-12-31T23:59:59Z", "FAMILY_DATE"},
          {"month 13", "2024-13-01T00:00:00Z", "FAMILY_DATE"},
          {"day 0", "2024-01-00T00:00:00Z", "FAMILY_DATE"},
          {"April 31", "2024-04-31T00:00:00Z", "FAMILY_DATE"},
          {"hour 24", "2024-01-01T24:00:00Z", "FAMILY_DATE"},
          {"second 60", "2024-01-01T00:00:60Z", "FAMILY_DATE"},
          {"space for T", "2024-01-01 00:00:00Z", "FAMILY_DATE"},
          {"lower t", "2024-01-01t00:00:00Z", "FAMILY_DATE"},
          {"lower z", "2024-01-01T00:00:00z", "FAMILY_DATE"},
          {"plus inside a field", "2024-+1-01T00:00:00Z", "FAMILY_DATE"},
          {"19 bytes", "2024-01-01T00:00:00", "FAMILY_DATE"},
          {"21 bytes", "2024-01-01T00:00:00ZZ", "FAMILY_INVALID_TEXT"},
          {"offset", "2024-01-01T00:00:00+00:00", "FAMILY_INVALID_TEXT"},
      },
      [](const Json& v) { return validate_family_date(v); });
}

TEST(FamilyFields, UrlsMustBeHttpsToAnAllowedHostWrittenExactly) {
  const std::vector<std::string> hosts = {"shop.example"};
  run_cases(
      {
          {"path and query", "https://shop.example/item?id=3#top", ""},
          {"host only", "https://shop.example", ""},
          {"plain http", "http://shop.example/", "FAMILY_URL"},
          {"upper-case scheme", "HTTPS://shop.example/", "FAMILY_URL"},
          {"a port", "https://shop.example:443/", "FAMILY_URL_HOST"},
          {"a user part", "https://me@shop.example/", "FAMILY_URL_HOST"},
          {"percent in host", "https://shop%2Eexample/", "FAMILY_URL_HOST"},
          {"backslash in host", "https://shop.example\\x/", "FAMILY_URL_HOST"},
          {"another host", "https://evil.example/", "FAMILY_URL_HOST"},
          {"empty host", "https:///path", "FAMILY_URL_HOST"},
          {"letter case", "https://Shop.example/", "FAMILY_URL_HOST"},
          {"not text", 3, "FAMILY_STRING_REQUIRED"},
      },
      [&](const Json& v) { return validate_family_url(v, hosts); });
  EXPECT_EQ(validate_family_url(nullptr, hosts), Json(nullptr));
  EXPECT_EQ(validate_family_url("", hosts), Json(nullptr));
  EXPECT_EQ(validate_family_url("https://shop.example/", {}).error(), "FAMILY_URL_HOST");
}

TEST(FamilyFields, KeysAndTextLists) {
  EXPECT_TRUE(check_family_keys(Json{{"a", 1}}, {"a", "b"}).has_value());
  EXPECT_TRUE(check_family_keys(Json::object(), {"a"}).has_value());
  EXPECT_EQ(check_family_keys(Json{{"a", 1}, {"c", 1}}, {"a", "b"}).error(), "FAMILY_UNKNOWN_FIELD");
  EXPECT_EQ(check_family_keys(Json::array(), {"a"}).error(), "FAMILY_OBJECT_REQUIRED");

  Json hundred_and_one = Json::array();
  for (int i = 0; i < 101; ++i) hundred_and_one.push_back(i == 50 ? Json(7) : Json("x"));
  EXPECT_EQ(family_text_list(hundred_and_one, 100).error(), "FAMILY_LIMIT") << "the count is tested first";
  EXPECT_EQ(family_text_list("x", 100).error(), "FAMILY_ARRAY_REQUIRED");
  EXPECT_EQ(family_text_list(Json::array({"a", 1}), 100).error(), "FAMILY_STRING_REQUIRED");
  EXPECT_EQ(family_text_list(Json::array({"a\tb"}), 100).error(), "FAMILY_INVALID_TEXT");
  EXPECT_EQ(*family_text_list(Json::array({"b", "a", "b"}), 100), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(FamilyFields, UpsertReplacesInPlaceAndCapsNewRecordsAtTwoThousand) {
  Json data = default_family_document();
  for (int i = 0; i < 2000; ++i) data["accounts"].push_back(Json{{"id", "a" + std::to_string(i)}});
  ASSERT_TRUE(upsert_family_record(data, "accounts", Json{{"id", "a7"}, {"name", "new"}}).has_value());
  EXPECT_EQ(data["accounts"][7], (Json{{"id", "a7"}, {"name", "new"}}));
  EXPECT_EQ(upsert_family_record(data, "accounts", Json{{"id", "fresh"}}).error(), "FAMILY_LIMIT");
  EXPECT_EQ(data["accounts"].size(), 2000u);

  Json small = default_family_document();
  small["projects"] = Json::array({Json{{"id", "p1"}}, Json{{"id", "p2"}}, Json{{"id", "p1"}}, Json{{"id", 5}}});
  ASSERT_TRUE(remove_family_record(small, "projects", "p1").has_value());
  EXPECT_EQ(small["projects"], Json::array({Json{{"id", "p2"}}, Json{{"id", 5}}}));
  EXPECT_TRUE(remove_family_record(small, "projects", "absent").has_value());
  EXPECT_EQ(remove_family_record(small, "projects", "").error(), "FAMILY_ID_REQUIRED");
  EXPECT_EQ(remove_family_record(small, "projects", 5).error(), "FAMILY_STRING_REQUIRED");
}

TEST(FamilyFields, RecordIdsAreTakenOrMinted) {
  base::SystemRandom random;
  EXPECT_EQ(*family_record_id(Json{{"id", "account-x"}}, "account", random), "account-x");
  const std::string minted = *family_record_id(Json{{"id", nullptr}}, "account", random);
  EXPECT_TRUE(minted.starts_with("account-") && minted.size() == 8 + 48) << minted;
  EXPECT_EQ(family_record_id(Json{{"id", ""}}, "account", random).error(), "FAMILY_ID_REQUIRED");
}

TEST(FamilyFields, AdmittedMailIsCurrentForThreeHundredSecondsAndThirtyAhead) {
  base::FakeClock clock;
  const std::int64_t now = clock.unix_seconds();
  struct MailCase {
    const char* name;
    Json scope;
    Json observed;
    bool want;
  };
  const MailCase kCases[] = {
      {"300 s old", "scope-1", now - 300, true},
      {"301 s old", "scope-1", now - 301, false},
      {"30 s ahead", "scope-1", now + 30, true},
      {"31 s ahead", "scope-1", now + 31, false},
      {"no scope", nullptr, now, false},
      {"observed not a number", "scope-1", "now", false},
  };
  for (const MailCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Json data = default_family_document();
    data["mail_scope"] = c.scope;
    data["mail_observed_at"] = c.observed;
    EXPECT_EQ(family_mail_is_current(data, clock), c.want);
  }
}

}  // namespace
}  // namespace tolva::family
