// The lifecycle receipt journal on any bytes, read line by line as the registry reads it: each line a
// canonical JSON object with the 14 members, its digest and its step checked against the module's
// previous receipt. No crash, and a receipt that reads writes back to the same line.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::constellation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::map<std::string, Receipt> latest;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);

    auto value = base::parse_strict_value(line);
    if (!value) continue;
    auto receipt = receipt_from_value(*value);
    if (!receipt) continue;
    auto written = base::canonical_json(receipt_value(*receipt));
    FUZZ_CHECK(written.has_value());
    auto canonical = base::canonical_json(*value);
    if (canonical && *canonical == line) FUZZ_CHECK(*written == line);
    auto digest = receipt_digest(*receipt);
    FUZZ_CHECK(digest.has_value() && is_digest_text(*digest));
    auto previous = latest.find(receipt->module_id);
    if (check_receipt(previous == latest.end() ? nullptr : &previous->second, *receipt)) {
      FUZZ_CHECK(valid_module_id(receipt->module_id));
      latest.insert_or_assign(receipt->module_id, *receipt);
    }
  }
  return 0;
}
