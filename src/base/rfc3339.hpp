#pragma once

// The RFC 3339 date-time reader: YYYY-MM-DD "T" HH:MM:SS, an optional fraction of one or more digits,
// then "Z" or a numeric offset +HH:MM / -HH:MM. "t" and "z" are read like "T" and "Z". Every field is
// range-checked (the day against its month, February 29 only in leap years, offsets up to 23:59). A
// leap second (second 60) is refused: nothing we read needs one, and no time point can hold it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolva::base {

struct Rfc3339Time {
  std::chrono::sys_seconds utc;    // the instant, whole seconds, offset applied
  std::uint32_t nanoseconds = 0;   // the fraction, truncated to nanoseconds
  std::int32_t offset_minutes = 0; // the written offset (0 for "Z")
};

std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

}  // namespace tolva::base
