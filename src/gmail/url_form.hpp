#pragma once

// Reading application/x-www-form-urlencoded text strictly: "+" is a space and every "%" must be followed
// by two hexadecimal digits.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::gmail {

std::optional<std::string> form_decode(std::string_view text);

// "a=1&b=2" as decoded pairs in order; a piece without "=" has an empty value. Nothing when a piece does
// not decode.
std::optional<std::vector<std::pair<std::string, std::string>>> form_pairs(std::string_view query);

}  // namespace tolva::gmail
