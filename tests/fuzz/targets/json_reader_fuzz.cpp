// The JSON readers on any bytes: no crash, and what they accept every writer writes back so that the
// reader reads the same value again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/json.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva::base;

namespace {

void check_round_trips(const Json& value) {
  std::string compact = compact_json(value);
  auto again = parse_json(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json_equal(*again, value));
  FUZZ_CHECK(compact_json(*again) == compact);

  auto pretty = parse_json(pretty_json(value));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(json_equal(*pretty, value));

  // Canonical text may refuse nothing the reader accepted except through its own number form.
  auto canonical = canonical_json(value);
  FUZZ_CHECK(canonical.has_value());
  auto canonical_again = parse_json(*canonical);
  FUZZ_CHECK(canonical_again.has_value());
  FUZZ_CHECK(canonical_json(*canonical_again) == *canonical);

  (void)write_jcs(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto strict = parse_strict_value(bytes);
  auto general = parse_general_json(bytes);
  auto shallow = parse_json(bytes, {.duplicates = DuplicateKeys::refuse, .max_depth = 3});
  // Whatever the strict reader accepts the general reader accepts with the same value.
  if (strict) {
    FUZZ_CHECK(general.has_value());
    FUZZ_CHECK(json_equal(*strict, *general));
    check_round_trips(*strict);
  }
  if (shallow) FUZZ_CHECK(strict.has_value());
  if (general) check_round_trips(*general);
  return 0;
}
