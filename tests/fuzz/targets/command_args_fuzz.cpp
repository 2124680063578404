// Command argument decoding on any JSON value against a few parameter lists: no crash, and a decoded
// object holds only declared members of their declared kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/shell/args.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using tolva::shell::ArgKind;
using tolva::shell::ArgSpec;

namespace {

// The first input byte picks a row by its remainder by five, so byte 7 picks row 2. Adding or
// reordering rows changes which list a saved input exercises.
const std::vector<ArgSpec> kSpecLists[] = {
    {},
    {{"draft_id", ArgKind::String}},
    {{"since", ArgKind::U64}, {"house_url", ArgKind::String, true}},
    {{"port", ArgKind::U16}, {"approve", ArgKind::Bool}, {"proposal", ArgKind::Value}},
    {{"request", ArgKind::Value, true}, {"module_id", ArgKind::String, true}, {"limit", ArgKind::U64, true}},
};

bool has_kind(const base::Json& value, ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return value.is_string();
    case ArgKind::Bool: return value.is_boolean();
    case ArgKind::U64: return base::json_as_u64(value).has_value();
    // U16 goes through the 64-bit read first and is then bounded, so 65535 passes, while 65536 and
    // anything json_as_u64 refuses fail.
    case ArgKind::U16: {
      auto n = base::json_as_u64(value);
      return n && *n <= 65535;
    }
    case ArgKind::Value: return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& specs = kSpecLists[data[0] % std::size(kSpecLists)];
  // Byte 0 is already spent on the row, so the JSON starts at byte 1; a one-byte input parses
  // empty text.
  auto args = base::parse_strict_value(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!args) return 0;
  auto decoded = shell::decode_arguments("fuzz_command", specs, *args);
  if (!decoded) return 0;
  FUZZ_CHECK(decoded->is_object());
  // Fewer members than specs is allowed; more would mean an undeclared or invented one.
  FUZZ_CHECK(decoded->size() <= specs.size());
  for (const auto& [member, value] : decoded->items()) {
    bool declared = false;
    for (const auto& spec : specs) {
      // Decoded members carry the camel-case form of the declared name, so the spec name is
      // converted before comparing.
      if (shell::camel_case(spec.name) != member) continue;
      declared = true;
      FUZZ_CHECK(has_kind(value, spec.kind));
    }
    FUZZ_CHECK(declared);
  }
  return 0;
}
