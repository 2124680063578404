// The core state reader on any file text: no crash, and a state it reads is written back in a form that
// reads as the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/json.hpp"
#include "src/core_setup/core_checks.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_request.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::core_setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = parse_state_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto core = read_core(*value);
  if (!core) return 0;
  (void)validate_core(*core);
  (void)setup_projection(*core);
  auto written = parse_state_text(base::compact_json(core_to_json(*core)));
  FUZZ_CHECK(written.has_value());
  auto again = read_core(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(core_state_equal(*again, *core));
  return 0;
}
