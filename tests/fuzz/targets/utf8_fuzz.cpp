// The UTF-8 helpers on any bytes: the validator, the decoder, the counter and the trimmers agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/utf8.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = is_valid_utf8(bytes);

  // Decoding scalar by scalar reaches the end exactly when the bytes are valid, and re-encoding the
  // scalars gives the same bytes.
  std::size_t pos = 0;
  std::size_t count = 0;
  std::string rebuilt;
  bool any_control = false;
  while (auto scalar = next_scalar(bytes, pos)) {
    append_utf8(rebuilt, *scalar);
    any_control = any_control || is_control(*scalar);
    ++count;
  }
  FUZZ_CHECK((pos == bytes.size()) == valid);
  FUZZ_CHECK(rebuilt == bytes.substr(0, pos));
  FUZZ_CHECK(scalar_count(bytes) == (valid ? std::optional<std::size_t>(count) : std::nullopt));
  FUZZ_CHECK(contains_control(bytes) == (any_control || !valid));

  if (valid) {
    std::string_view trimmed = trim_white_space(bytes);
    FUZZ_CHECK(is_valid_utf8(trimmed));
    FUZZ_CHECK(trimmed.empty() == is_blank(bytes));
    FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
    FUZZ_CHECK(trim_white_space_start(trim_white_space_end(bytes)) == trimmed);
  }
  return 0;
}
