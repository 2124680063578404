/*
 * Decodes, encodes and classifies UTF-8 text. next_scalar is the one decoder: validation,
 * counting, trimming and the control check advance through it, so they agree on what is malformed.
 * They differ in what a bad sequence means: validation and counting refuse the text, the trims
 * keep the bytes, and contains_control answers true.
 */
#include "src/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tolva::base {

std::optional<char32_t> next_scalar(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t length;
  char32_t scalar;
  char32_t minimum;
  // The lead byte fixes the length, its own payload bits and the smallest value that needs that
  // length. For e2 82 ac the scalar grows from 0x2 to 0x82 to 0x20ac, which is above the minimum
  // 0x800.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2, scalar = b0 & 0x1f, minimum = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3, scalar = b0 & 0x0f, minimum = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4, scalar = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;  // continuation byte, overlong lead 0xc0/0xc1, or 0xf5..0xff
  }
  // The sequence is cut off by the end of the input.
  if (bytes.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    scalar = (scalar << 6) | (b & 0x3f);
  }
  // Refuses what the byte patterns alone let through: e0 80 80 decodes to 0, below 0x800; ed a0 80
  // gives the surrogate 0xd800; f4 90 80 80 gives 0x110000.
  if (scalar < minimum || scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) return std::nullopt;
  pos += length;
  return scalar;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII, the common case, are checked eight bytes at a time.
    while (bytes.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      // A byte of 0x80 or more has its top bit set, so the test works in either byte order.
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // The bounds check matters when the eight-byte steps ended exactly at the end of the text,
    // where next_scalar would answer nothing.
    if (pos < bytes.size() && !next_scalar(bytes, pos)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::optional<std::size_t> scalar_count(std::string_view bytes) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!next_scalar(bytes, pos)) return std::nullopt;
    ++count;
  }
  return count;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes from a copy, so pos stays on the first character that is kept.
    std::size_t next = pos;
    auto c = next_scalar(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Walk forward so that a trailing invalid sequence is never mistaken for white space.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_scalar(text, pos);
    if (!c) {
      // next_scalar leaves pos unchanged on a bad sequence, so without this step the loop would
      // never end.
      ++pos;
      end = pos;
      continue;
    }
    // For "a b" followed by two spaces, end stops at 3 and the inner space is kept.
    if (!is_white_space(*c)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool contains_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_scalar(text, pos);
    if (!c || is_control(*c)) return true;
  }
  return false;
}

}  // namespace tolva::base
