// Credential-like text, Unicode lower casing and the date forms shared by the scan and the parsers.
#include <gtest/gtest.h>

#include "src/local_stores/profile_text.hpp"

namespace tolva::local_stores {
namespace {

TEST(ProfileText, CredentialMarkersCountOnlyAtTheStartOfAWord) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case kCases[] = {
      {"sk-abc", true},
      {"key: SK-abc", true},
      {"(gsk_1)", true},
      {"x ghp_1", true},
      {"gho_1", true},
      {"xoxb-1", true},
      {"xoxp-1", true},
      {"Authorization: Bearer abc", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"bearer", false},             // no blank after the word
      {"task_sk-1", false},          // after "_"
      {"mask-1", false},             // inside a word
      {"\xC3\xA9sk-1", false},       // after a non-ASCII letter
      {"\xE2\x80\x94sk-1", true},    // after a dash that is no letter
      {"notsk- then sk-2", true},    // a later occurrence counts
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_credential(c.text), c.want);
  }
}

TEST(ProfileText, UnicodeLowerCase) {
  EXPECT_EQ(unicode_lower("Tokens.TXT"), "tokens.txt");
  EXPECT_EQ(unicode_lower("\xC3\x84RGER"), "\xC3\xA4rger");       // Ä
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");  // ΣΟ
  EXPECT_EQ(unicode_lower("a\xFFZ"), "a\xFFz");                       // invalid bytes are kept
}

TEST(ProfileText, CalendarDatesAndUtcTimes) {
  struct Case {
    const char* text;
    bool date;
    bool date_or_time;
  };
  const Case kCases[] = {
      {"2024-02-29", true, true},
      {"2023-02-29", false, false},
      {"1900-02-29", false, false},
      {"2000-02-29", true, true},
      {"0000-01-01", false, false},
      {"+024-01-01", false, false},
      {"2024-13-01", false, false},
      {"2024-04-31", false, false},
      {"2024-04-30T23:59:59Z", false, true},
      {"2024-04-30T24:00:00Z", false, false},
      {"2024-04-30T10:00:00+01:00", false, false},
      {"2024-04-30T10:00:00.5Z", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_calendar_date(c.text), c.date);
    EXPECT_EQ(is_date_or_utc_time(c.text), c.date_or_time);
  }
}

}  // namespace
}  // namespace tolva::local_stores
