// The House transport configuration reader on any bytes: no crash, and what it accepts passes every
// configuration rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/house/transport_config.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::house;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto config = parse_transport_config(bytes)) {
    FUZZ_CHECK(validate_transport_config(*config).has_value());
    FUZZ_CHECK(config->ssh_port != 0);
    auto address = parse_dotted_ipv4(config->ssh_host);
    FUZZ_CHECK(address.has_value() && is_private_ipv4(*address));
  }
  if (auto address = parse_dotted_ipv4(bytes)) {
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string((*address)[i]);
    FUZZ_CHECK(text == bytes);
  }
  return 0;
}
