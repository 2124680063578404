#pragma once

// UTF-8 and Unicode helpers. "Valid UTF-8" is RFC 3629: shortest forms only, no surrogates, nothing above
// U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::base {

bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value starting at `pos` and advances `pos` past it; nothing (and `pos` unchanged)
// at the end of the input or at an invalid sequence.
std::optional<char32_t> next_scalar(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of a scalar value (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// The number of Unicode scalar values; nothing when not valid UTF-8.
std::optional<std::size_t> scalar_count(std::string_view bytes);

// The Unicode White_Space property: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t scalar);

// Removes leading and trailing White_Space characters. The input must be valid UTF-8;
// invalid bytes are never trimmed. The result points into the input.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// True when the text is empty or only White_Space ("blank").
bool is_blank(std::string_view text);

// The Unicode control characters (general category Cc): U+0000-001F and U+007F-009F.
bool is_control(char32_t scalar);

// True when some scalar of the (valid UTF-8) text is a control character. Invalid bytes count as true,
// so a caller checking "no control characters" refuses them as well.
bool contains_control(std::string_view text);

}  // namespace tolva::base
