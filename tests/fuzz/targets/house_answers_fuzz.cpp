// The checks of House answers on any bytes: a request line, then an answer line. The routing answer
// check (with the receipt chain of a send), the receipt digests, and the mail work checks of an attested
// answer, an orbit and a work answer. No crash; the same input gives the same outcome; an answer the
// routing check takes echoes the request's id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/house_client/mail_work.hpp"
#include "src/house_client/routing_checks.hpp"
#include "src/house_client/routing_receipts.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::house;

namespace {

// Any key of the right form: the signatures of fuzzed answers do not check, everything before them does.
constexpr std::string_view kHouseKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kDevice = "dev-0123456789abcdef";
constexpr std::string_view kChallenge = "challenge-0123456789abcdef";
constexpr std::int64_t kNow = 1'767'225'600;

std::string outcome(const Status& s) { return s ? "ok" : s.error(); }
std::string outcome(const HouseResult<base::Json>& r) { return r ? base::compact_json(*r) : r.error().display(); }

std::string route_answer(const base::Json& request, const base::Json& answer) {
  auto checked = validate_response(request, answer);
  if (checked) FUZZ_CHECK(answer.is_object() && request.is_object() && answer.at("request_id") == request.at("request_id"));
  std::string all = outcome(checked) + "|" + outcome(validate_send_receipts(request, answer));
  if (answer.is_object() && answer.contains("receipts") && answer.at("receipts").is_array()) {
    for (const auto& receipt : answer.at("receipts")) {
      auto digest = receipt_digest(receipt);
      all += "|" + (digest ? *digest : digest.error());
    }
  }
  return all;
}

std::string mail_answer(const base::Json& request, const base::Json& answer) {
  std::string all = mail_work::validate_request(request) ? "ok" : "refused";
  all += "|" + outcome(verify_house_attestation(answer, kHouseKey, kDevice, kChallenge, kMailWorkTag, kNow));
  all += "|" + outcome(verify_orbit(answer, kHouseKey, kDevice, kChallenge, std::nullopt, kNow));
  for (bool fixtures : {false, true}) {
    all += "|" + outcome(verify_work(request, answer, kHouseKey, kDevice, kChallenge, "scope", kNow, fixtures));
  }
  all += "|" + outcome(verify_signed_envelope(answer, kHouseKey, kMailOrbitTag));
  all += "|" + (verify_plan_source(request, answer) ? std::string("ok") : std::string("refused"));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t line = bytes.find('\n');
  if (line == std::string_view::npos) return 0;
  auto request = base::parse_strict_value(bytes.substr(0, line));
  auto answer = base::parse_strict_value(bytes.substr(line + 1));
  if (!request || !answer) return 0;
  const std::string routed = route_answer(*request, *answer);
  FUZZ_CHECK(routed == route_answer(*request, *answer));
  const std::string mailed = mail_answer(*request, *answer);
  FUZZ_CHECK(mailed == mail_answer(*request, *answer));
  return 0;
}
