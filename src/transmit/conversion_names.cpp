/*
 * Checks attachment names and media type halves without changing them: a text passes or is
 * refused, never repaired. The file name check runs from cheap size limits through character rules
 * to the reserved device names, and the first failure decides.
 */
#include "src/transmit/conversion_names.hpp"

#include <array>
#include <string>

#include "src/base/utf8.hpp"

namespace tolva::transmit {
namespace {

// 180 characters of at most 4 bytes each fill exactly 720 bytes, so this limit refuses no valid
// name that meets the character limit; it bounds the scans that follow.
constexpr std::size_t kNameMaxBytes = 720;
constexpr std::size_t kNameMaxChars = 180;

// Includes the direction overrides, which can make a name display with a different ending than it
// has. The joiners U+200C and U+200D are not in the set.
bool is_invisible_format(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

bool is_reserved_device_stem(std::string_view name) {
  // Everything from the first dot on is ignored, as are blanks before it: "con .tar.gz" gives
  // "CON" and is reserved.
  std::string_view stem = name.substr(0, name.find('.'));
  stem = base::trim_white_space_end(stem);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 7> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (auto word : kFixed) {
    if (upper == word) return true;
  }
  std::string_view rest(upper);
  if (rest.size() < 4 || (rest.substr(0, 3) != "COM" && rest.substr(0, 3) != "LPT")) return false;
  rest.remove_prefix(3);
  // One digit only, so "COM1" is reserved while "COM0" and "COM10" are not.
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}  // namespace

bool is_safe_attachment_name(std::string_view name) {
  if (name.size() > kNameMaxBytes) return false;
  // Invalid UTF-8 counts as a control character: such a name is never safe.
  if (base::contains_control(name)) return false;
  auto chars = base::scalar_count(name);
  if (!chars || *chars > kNameMaxChars) return false;
  if (name.find_first_of("/\\:*?<>|\"") != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  if (!name.empty()) {
    if (base::trim_white_space(name).size() != name.size()) return false;
    if (name.back() == '.') return false;
  }
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto c = base::next_scalar(name, pos);
    if (!c) return false;
    if (is_invisible_format(*c)) return false;
  }
  return !is_reserved_device_stem(name);
}

// The slash is not an accepted byte, so a media type has to be split first: "svg+xml" passes,
// "image/svg+xml" does not.
bool is_restricted_type_name(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok && std::string_view("!#$&^_.+-").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace tolva::transmit
