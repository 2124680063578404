/*
 * Encodes 32 bytes drawn from the given source as unpadded URL-safe text, so the result can stand
 * in a URL or file name unescaped.
 */
#include "src/gmail/random_token.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "src/base/encoding.hpp"

namespace tolva::gmail {

std::string random_token(base::RandomSource& random) {
  std::array<std::uint8_t, 32> raw{};
  random.fill(raw);
  std::string token = base::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                          base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
  // A plain memset on a buffer that dies here could be optimised away.
  sodium_memzero(raw.data(), raw.size());
  return token;
}

}  // namespace tolva::gmail
