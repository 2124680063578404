// Hex and base64 decoders on any text: what they accept is the canonical form, so encoding the decoded
// bytes gives the text back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/encoding.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = hex_decode(text)) {
    FUZZ_CHECK(hex_encode(*bytes) == text);
    FUZZ_CHECK(is_lower_hex(text, text.size()));
  }
  if (auto bytes = hex_decode(text, true)) FUZZ_CHECK(hex_decode(hex_encode(*bytes)) == bytes);

  for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
    for (auto padding : {Base64Padding::padded, Base64Padding::unpadded}) {
      if (auto bytes = base64_decode(text, alphabet, padding)) {
        FUZZ_CHECK(base64_encode(*bytes, alphabet, padding) == text);
      }
      // Any bytes encode to text that decodes back to them.
      auto encoded = base64_encode(text, alphabet, padding);
      FUZZ_CHECK(base64_decode(encoded, alphabet, padding) == std::string(text));
    }
  }
  return 0;
}
