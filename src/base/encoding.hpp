#pragma once

// Byte-to-text encodings: lower-case hex and strict base64. Decoders accept only the canonical form of
// what they are told to expect and answer nothing otherwise; callers answer their own code.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolva::base {

// Lower-case hexadecimal, most significant nibble first ("0123456789abcdef").
std::string hex_encode(std::string_view bytes);

// Decodes hex of an even length. Lower-case only unless `accept_upper`; anything else answers nothing.
std::optional<std::string> hex_decode(std::string_view text, bool accept_upper = false);

// True when `text` is exactly `length` characters of 0-9 and a-f (e.g. 64 for a digest text): the form
// every digest of ours is written in.
bool is_lower_hex(std::string_view text, std::size_t length);
// True when `text` is exactly `length` characters of 0-9, a-f and A-F: for the values whose rule takes
// hex in either case (a peer's or a request's), though we write lower case.
bool is_hex_either_case(std::string_view text, std::size_t length);
// True for a JSON string of exactly 64 characters 0-9 a-f (upper case refused): a digest as we write it.
bool is_lower_hex_digest(const nlohmann::json& value);

enum class Base64Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url_safe,  // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  padded,    // "=" up to a multiple of 4 characters, required exactly
  unpadded,  // no "=" at all
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);

// Strict decoding: only the alphabet's characters (no white space, no other alphabet), padding exactly as
// `padding` says (padded: length a multiple of 4 and "=" only as the one or two final characters that the
// length needs; unpadded: no "=" and a length that is not 1 modulo 4), and the unused low bits of the
// last character zero. So with padding, "QQ==" decodes to "A" and "QR==" answers nothing.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Alphabet alphabet = Base64Alphabet::standard,
                                         Base64Padding padding = Base64Padding::padded);

}  // namespace tolva::base
