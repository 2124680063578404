#pragma once

// Small /proc files as text: the whole file within a bound, its fields split at blanks, whole decimal or
// hexadecimal fields. Shared by the readers of a process's identity and of its memory map.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolva::base {

// A /proc file's text, at most its first 16 KiB (the files read here are far smaller), or nothing when
// it cannot be opened or read (the process is gone).
std::optional<std::string> read_proc_text(const std::string& path);

// The fields of `text` between runs of spaces, tabs and line feeds.
std::vector<std::string_view> split_blank(std::string_view text);

// `text` is exactly one number in `base` (no sign, no blanks) that fits `out`.
template <class T>
bool parse_whole_number(std::string_view text, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace tolva::base
