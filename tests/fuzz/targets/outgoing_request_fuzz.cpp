// The outgoing request check on any JSON value: no crash, a refusal is always its one text, and an
// accepted request names one of the outgoing actions and is accepted again after a round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/json.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = base::parse_strict_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  auto checked = outgoing::normalize_outgoing_request(*request);
  if (!checked) {
    FUZZ_CHECK(checked.error() == "TRANSMIT_OUTGOING_REQUEST_HELD");
    return 0;
  }
  FUZZ_CHECK(request->is_object());
  FUZZ_CHECK((*request)["action"].is_string());
  FUZZ_CHECK((*request)["action"].get<std::string>().starts_with("outgoing_"));
  auto again = base::parse_strict_value(base::compact_json(*request));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(outgoing::normalize_outgoing_request(*again).has_value());
  return 0;
}
