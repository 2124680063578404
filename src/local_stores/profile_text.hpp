#pragma once

// Text rules shared by the local profile's source walk, its parsers and its value rules: Unicode lower
// casing, credential-like text, and the calendar date forms.

#include <string>
#include <string_view>

namespace tolva::local_stores {

// Every scalar value of valid UTF-8 turned into its lower-case form (the C.UTF-8 locale's one-to-one
// mapping). Bytes that are not valid UTF-8 are copied unchanged.
std::string unicode_lower(std::string_view text);

// Unicode letters and digits (Alphabetic and Numeric), as the C.UTF-8 locale classifies them.
bool is_letter_or_digit(char32_t scalar);

// `looks_like_credential`: true when, after turning A-Z into a-z, one of the credential markers occurs
// at the start of the text or right after a character that is neither a letter, a digit nor "_". The
// markers: a model provider's secret-key prefix, a hosted-inference key prefix, two code-hosting token
// prefixes, a chat workspace's bot and user token prefixes, "bearer " and the start of a PEM armour line.
bool looks_like_credential(std::string_view text);

// `is_calendar_date`: exactly YYYY-MM-DD, a real Gregorian date with a year of at least 1.
bool is_calendar_date(std::string_view text);

// `is_date_or_utc_time`: a calendar date, or exactly YYYY-MM-DDTHH:MM:SSZ with a calendar date, HH at
// most 23 and MM, SS at most 59.
bool is_date_or_utc_time(std::string_view text);

}  // namespace tolva::local_stores
