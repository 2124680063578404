// What checking one House answer costs next to reading it: validate_response on an RC_RESPONSE_V1 to a
// sent turn with three receipts (grant, authorization, intent), against parsing the same text alone.
// scripts/bench prints the two side by side as a ratio.

#include <benchmark/benchmark.h>

#include <string>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/house_client/routing_checks.hpp"
#include "src/house_client/routing_receipts.hpp"

namespace {

using tolva::base::Json;

// Unwraps the result without checking it, so it is only for text that must parse: the literals
// below and the sample's own answer.
Json parse(std::string_view text) { return tolva::base::parse_strict_value(text).value(); }

// Takes the receipt by value and hashes it before the digest field is added, so the digest covers
// the other fields only. Fill in every field first: a change after sealing leaves a stale digest.
Json seal(Json receipt) {
  receipt["receipt_sha256"] = tolva::house::receipt_digest(receipt).value();
  return receipt;
}

struct Sample {
  Json request;
  std::string answer_text;
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops,
// so building the sample is never measured.
const Sample& sample() {
  static const Sample kSample = [] {
    const Json route = parse(R"({"brain":"SOL","provider":"provider-a","model_id":"model-a-1","route_generation":"g-7"})");
    const std::string payload = "What is on the calendar tomorrow?";
    Json request = tolva::base::envelope("RC_SEND_TURN_V1");
    request["turn_id"] = "turn-1";
    request["thread_id"] = "thread-1";
    request["client_message_id"] = "message-1";
    request["payload"] = payload;
    request["payload_sha256"] = tolva::base::digest(payload);
    request["expected_route"] = route;
    request["expected_lease_id"] = "lease-1";
    Json decision = parse(R"({"version":1,"scope":"ONCE","source":"TURN_OVERRIDE","consent_record_id":"consent-1"})");
    decision["route"] = route;
    decision["consent_record_sha256"] = tolva::base::digest("consent-1");
    request["decision_context"] = decision;

    // Fields common to the three receipts. One number sets both the id and the journal position: 2
    // gives "rcpt-2" and journal_seq 2, so the ids written out below must follow these numbers.
    auto head = [&](const char* type, int seq) {
      Json r = Json::object();
      r["receipt_id"] = "rcpt-" + std::to_string(seq);
      r["receipt_type"] = type;
      r["journal_seq"] = seq;
      r["occurred_at_utc"] = "2026-01-02T03:04:05Z";
      r["authority_effect"] = "NONE";
      r["turn_id"] = "turn-1";
      r["route"] = route;
      return r;
    };
    Json grant = head("ROUTE_CONSENT_GRANTED_V1", 1);
    grant["scope"] = "ONCE";
    grant["consent_record_id"] = "consent-1";
    grant["consent_record_sha256"] = decision["consent_record_sha256"];
    Json authorization = head("ROUTE_SEND_AUTHORIZED_V1", 2);
    authorization["scope_used"] = "ONCE";
    authorization["payload_sha256"] = request["payload_sha256"];
    // Names the grant, made with number 1; the intent names this authorization as "rcpt-2" in the
    // same way, which chains the three receipts.
    authorization["consent_receipt_id"] = "rcpt-1";
    authorization["route_check_1"] = "PASS";
    authorization["route_check_2"] = "PASS";
    authorization["guard_result"] = "PASS";
    authorization["dispatch_allowed"] = true;
    Json intent = head("ROUTE_DISPATCH_INTENT_V1", 3);
    intent["scope_used"] = "ONCE";
    intent["payload_sha256"] = request["payload_sha256"];
    intent["authorization_receipt_id"] = "rcpt-2";
    intent["dispatch_attempt_id"] = "attempt-1";
    intent["provider_request_sha256"] = tolva::base::digest("provider request");
    intent["provider_request_bytes"] = 2048;
    intent["cloud_bytes_sent"] = false;

    // The lease id here repeats the request's expected_lease_id; change the two together.
    Json answer = parse(R"({"schema":"RC_RESPONSE_V1","status":"OK","failure":null,"turn_result":null,
      "house_state":{"lease":{"state":"ACTIVE","lease_id":"lease-1","started_at_utc":"2026-01-01T00:00:00Z",
      "deadline_at_utc":"2026-01-08T00:00:00Z"},"target_brain":"SOL","target_available":true,"guard_state":"LIVE",
      "flash_state":"OFF","hands_state":"CLOSED","model_id_verified":true}})");
    answer["request_id"] = request["request_id"];
    answer["house_state"]["active_route"] = route;
    // Sealed only now that every field is set, and listed in journal order 1, 2, 3.
    answer["receipts"] = Json::array({seal(grant), seal(authorization), seal(intent)});
    return Sample{request, tolva::base::compact_json(answer)};
  }();
  return kSample;
}

void BM_ParseAnswer(benchmark::State& state) {
  const std::string& text = sample().answer_text;
  for (auto _ : state) {
    auto value = tolva::base::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseAnswer)->Name("routing answer, 3 receipts: validate vs parse/base");

// The answer is parsed once, outside the loop, so the timing holds validation alone and can be set
// against BM_ParseAnswer.
void BM_ValidateAnswer(benchmark::State& state) {
  const Json& request = sample().request;
  const Json answer = parse(sample().answer_text);
  // A refused answer could return early and time a shorter path, so one untimed check stops the
  // benchmark with the reason instead.
  if (auto ok = tolva::house::validate_response(request, answer); !ok) {
    state.SkipWithError(("sample answer refused: " + ok.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto outcome = tolva::house::validate_response(request, answer);
    benchmark::DoNotOptimize(outcome);
  }
}
// The name matches the parse benchmark's up to the last slash; "base" and "ours" tell the two
// sides of the ratio apart.
BENCHMARK(BM_ValidateAnswer)->Name("routing answer, 3 receipts: validate vs parse/ours");

}  // namespace

BENCHMARK_MAIN();
