/*
 * Turns a date-time text into a UTC instant, its fraction and its written offset, or nothing once
 * a rule is broken. The first nineteen bytes are read by position; a cursor then walks the
 * optional fraction and the zone and must finish exactly at the text's end. Both helpers check
 * bounds, so short input is refused rather than read past.
 */
#include "src/base/rfc3339.hpp"

namespace tolva::base {
namespace {

// The value of `count` ASCII digits at `pos`; nothing when one of them is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // Fixed part: YYYY-MM-DDTHH:MM:SS (19 bytes).
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!at(text, 4, '-') || !at(text, 7, '-') || !(at(text, 10, 'T') || at(text, 10, 't')) || !at(text, 13, ':') ||
      !at(text, 16, ':')) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // Must precede the sys_days conversion, which would roll February 30 into March instead of
  // refusing it.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  Rfc3339Time out;
  std::size_t pos = 19;
  if (at(text, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    // The first digit weighs 100,000,000 and each next one a tenth of that: ".25" adds 200,000,000
    // and 50,000,000. After nine digits the scale is 0, so further digits are consumed but add
    // nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      out.nanoseconds += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  if (at(text, pos, 'Z') || at(text, pos, 'z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    auto off_hour = digits(text, pos + 1, 2);
    auto off_minute = digits(text, pos + 4, 2);
    if (!off_hour || !off_minute || !at(text, pos + 3, ':') || *off_hour > 23 || *off_minute > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" gives -330.
    out.offset_minutes = (*off_hour * 60 + *off_minute) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Subtracting the offset may change the date: 01:00 at +02:00 is 23:00 UTC the day before.
  out.utc = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} - minutes{out.offset_minutes};
  return out;
}

}  // namespace tolva::base
