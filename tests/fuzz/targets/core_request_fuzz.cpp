// The core request decoder on any bytes read as the page's JSON: no crash, and a decoded request keeps
// only its action's fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/json.hpp"
#include "src/core_setup/core_request.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::core_setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::parse_strict_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto request = decode_core_request(*value);
  if (!request) {
    FUZZ_CHECK(request.error() == kCoreRequestInvalid);
    return 0;
  }
  if (request->action != CoreAction::accept_disclosures && request->action != CoreAction::review_additions) {
    FUZZ_CHECK(!request->acknowledged);
  }
  if (request->action != CoreAction::review_additions) FUZZ_CHECK(request->reviewed.empty());
  FUZZ_CHECK(base::compact_json(*value).size() <= kCoreRequestLimit);
  return 0;
}
