/*
 * Lower-cases, classifies and checks text, keeping no state but a locale handle opened on first
 * use. Non-ASCII casing and classification go through that handle, while the date checks and the
 * marker folding work on ASCII bytes alone. The credential search folds a copy, finds a marker,
 * then decodes the character before it to tell the start of a token from the middle of a word. The
 * time form builds on the calendar check, and both read their fields at fixed positions.
 */
#include "src/local_stores/profile_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstddef>
#include <optional>

#include "src/base/utf8.hpp"

namespace tolva::local_stores {
namespace {

// The C.UTF-8 locale carries the Unicode case mappings and classes; it is opened once for the process.
locale_t unicode_locale() {
  // A failed open is kept too: null comes back on later calls, so callers test for it before using
  // a locale function.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t lower_scalar(char32_t scalar) {
  if (scalar < 0x80) return (scalar >= U'A' && scalar <= U'Z') ? scalar + 32 : scalar;
  locale_t locale = unicode_locale();
  if (locale == static_cast<locale_t>(nullptr)) return scalar;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(scalar), locale));
}

// Lower case, in the order they are tried.
constexpr std::array<std::string_view, 8> kCredentialMarkers = {
    "sk-", "gsk_", "ghp_", "gho_", "xoxb-", "xoxp-", "bearer ", "-----begin ",
};

// The scalar value that ends just before byte `end` of valid-or-not UTF-8 `text`, when it decodes.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t end) {
  // Steps back over continuation bytes (10xxxxxx), four bytes at most because no UTF-8 sequence is
  // longer. Decoding forward must then end exactly at `end`: for bytes C3 A9 it starts at C3 and
  // does, while for 61 A9 it starts at 61, ends one byte short and gives nothing.
  std::size_t start = end;
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = start;
  auto scalar = base::next_scalar(text, pos);
  if (!scalar || pos != end) return std::nullopt;
  return scalar;
}

int digit_at(std::string_view text, std::size_t pos) {
  char c = text[pos];
  return (c >= '0' && c <= '9') ? c - '0' : -1;
}

// The number made of text[pos, pos + count), or -1 when a character is not a decimal digit.
int number_at(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int digit = digit_at(text, pos + i);
    if (digit < 0) return -1;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Kept so that a failed decode copies exactly one byte and resumes at the next, wherever `pos`
    // was left.
    std::size_t before = pos;
    auto scalar = base::next_scalar(text, pos);
    if (!scalar) {
      out.push_back(text[before]);
      pos = before + 1;
      continue;
    }
    base::append_utf8(out, lower_scalar(*scalar));
  }
  return out;
}

bool is_letter_or_digit(char32_t scalar) {
  if (scalar < 0x80) {
    return (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z') ||
           (scalar >= U'0' && scalar <= U'9');
  }
  locale_t locale = unicode_locale();
  if (locale == static_cast<locale_t>(nullptr)) return false;
  return ::iswalnum_l(static_cast<wint_t>(scalar), locale) != 0;
}

bool looks_like_credential(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const std::string_view copy = folded;
  for (std::string_view marker : kCredentialMarkers) {
    // A hit inside a word does not end the search: in "task-1 sk-2" the first follows "a" and is
    // passed over, the second follows a space and counts.
    for (std::size_t at = copy.find(marker); at != std::string_view::npos; at = copy.find(marker, at + 1)) {
      if (at == 0) return true;
      auto before = scalar_before(copy, at);
      // A byte that is no scalar's end is not a letter or a digit.
      if (!before || (!is_letter_or_digit(*before) && *before != U'_')) return true;
    }
  }
  return false;
}

bool is_calendar_date(std::string_view text) {
  // The length test comes first because the reads after it are unchecked.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int year = number_at(text, 0, 4);
  int month = number_at(text, 5, 2);
  int day = number_at(text, 8, 2);
  // Also catches the -1 of a non-digit, and keeps the month within 1 to 12 before it indexes the
  // table.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 divides by 100 but not by 400, so its February has 28 days; 2000 has 29.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int length = kDays[static_cast<std::size_t>(month - 1)] + ((month == 2 && leap) ? 1 : 0);
  return day <= length;
}

bool is_date_or_utc_time(std::string_view text) {
  if (is_calendar_date(text)) return true;
  if (text.size() != 20 || !is_calendar_date(text.substr(0, 10))) return false;
  if (text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') return false;
  int hours = number_at(text, 11, 2);
  int minutes = number_at(text, 14, 2);
  int seconds = number_at(text, 17, 2);
  // The lower bounds refuse the -1 that `number_at` gives for a non-digit.
  return hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59 && seconds >= 0 && seconds <= 59;
}

}  // namespace tolva::local_stores
