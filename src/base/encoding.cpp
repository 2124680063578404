/*
 * Turns bytes into hex or base64 text and back, and checks whether text has the form of a hex
 * value. The hex checks and the hex decoder share one digit lookup, so they agree on which
 * characters count. Both base64 directions take their characters from one alphabet string, which
 * makes the decode table the exact inverse of what the encoder writes. The only lasting state is a
 * pair of decode tables, built on the first base64 decode and read-only afterwards.
 */
#include "src/base/encoding.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace tolva::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Answers 0 to 15, or -1 for a character that is no accepted digit, so callers must test the sign
// before using the value.
int hex_value(char c, bool accept_upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accept_upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_of_length(std::string_view text, std::size_t length, bool accept_upper) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (hex_value(c, accept_upper) < 0) return false;
  }
  return true;
}

const char* base64_alphabet(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::standard
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Character to 6-bit value for one alphabet; -1 for every byte outside it (including "=").
std::array<int, 256> base64_table(Base64Alphabet alphabet) {
  std::array<int, 256> table;
  // Zero can't mark a gap, since it is the value of "A".
  table.fill(-1);
  const char* chars = base64_alphabet(alphabet);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(chars[i])] = i;
  return table;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a signed byte of 0x80 or more would shift to a negative index.
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text, bool accept_upper) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i], accept_upper);
    int lo = hex_value(text[i + 1], accept_upper);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) { return hex_of_length(text, length, false); }

bool is_hex_either_case(std::string_view text, std::size_t length) { return hex_of_length(text, length, true); }

// The type test must come first: get_ref throws when the value is not a string.
bool is_lower_hex_digest(const nlohmann::json& value) {
  return value.is_string() && is_lower_hex(value.get_ref<const std::string&>(), 64);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* chars = base64_alphabet(alphabet);
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, of which unpadded output
  // uses 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as an addition because size() - 3 would wrap around for inputs shorter than 3 bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(chars[(n >> 6) & 63]);
    out.push_back(chars[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The missing bytes stay zero, so the last character's unused bits are zero, as base64_decode
  // demands.
  std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out.push_back(chars[(n >> 18) & 63]);
  out.push_back(chars[(n >> 12) & 63]);
  if (rest == 2) out.push_back(chars[(n >> 6) & 63]);
  if (padding == Base64Padding::padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
  static const std::array<int, 256> kStandard = base64_table(Base64Alphabet::standard);
  static const std::array<int, 256> kUrlSafe = base64_table(Base64Alphabet::url_safe);
  const std::array<int, 256>& table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;

  std::string_view body = text;
  if (padding == Base64Padding::padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Stops at two: a third "=" stays in the body, where the table refuses it.
    std::size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') ++pads;
    body = text.substr(0, text.size() - pads);
    // After stripping the padding the remainder must be exactly what the padding stands for.
    if (pads == 1 && body.size() % 4 != 3) return std::nullopt;
    if (pads == 2 && body.size() % 4 != 2) return std::nullopt;
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  if (padding == Base64Padding::padded && body.size() % 4 != 0 &&
      text.size() - body.size() != 4 - body.size() % 4) {
    return std::nullopt;
  }

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    // Without the cast, a byte of 0x80 or more could index below the table where char is signed.
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared; they shift out at the top, and at most the low 12 are still
    // needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "QUI=" the values 16, 20, 8 give 12 bits, so 1044 >> 4 = 65 ("A"), then 10 bits, giving
    // 66 ("B") with 2 zero bits left.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over in the last character must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // Empty text passes every check and comes back as an empty string, not as a failure.
  return out;
}

}  // namespace tolva::base
