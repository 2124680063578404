// The module manifest reader and the catalogue reader on any bytes: no crash; a manifest that reads
// writes back to a value that reads as the same manifest, and the seal digest is defined for it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::constellation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto catalogue = read_catalogue(bytes)) {
    for (const auto& [id, row] : *catalogue) FUZZ_CHECK(id == row.module_id);
  }

  auto value = base::parse_strict_value(bytes);
  if (!value) return 0;
  auto manifest = manifest_from_value(*value);
  if (!manifest) return 0;
  (void)check_manifest(*manifest);
  auto written = manifest_value(*manifest);
  if (!written) return 0;
  auto again = manifest_from_value(*written);
  FUZZ_CHECK(again.has_value());
  auto rewritten = manifest_value(*again);
  FUZZ_CHECK(rewritten.has_value());
  FUZZ_CHECK(base::json_equal(*rewritten, *written));
  FUZZ_CHECK(base::module_sha256(*written).has_value());
  return 0;
}
