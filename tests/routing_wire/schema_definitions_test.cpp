// Every definition of the adapter document (and through it the send-receipts document): a golden sample
// passes, and each mutation of it is answered as the table says.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/house_client/routing_schemas.hpp"

namespace tolva::house {
namespace {

using base::Json;

// Short spellings inside the sample texts: @sha a digest text, @route a route object, @when a UTC time,
// @sha_upper the same digest in upper case, @id256 / @id257 ids of 256 / 257 code points (é).
std::string expand(std::string text) {
  // Works on text in place through the reference capture and replaces every occurrence of the
  // token, so one sample may use the same short spelling many times.
  auto replace_all = [&](const std::string& token, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement is not scanned for its own
    // token and the loop ends. With @when found at offset 10, the five characters give way to
    // twenty and the next search starts at 30.
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size())) {
      text.replace(at, token.size(), with);
    }
  };
  std::string id256, id257;
  // Each round adds one code point of two UTF-8 bytes, so id256 is 512 bytes long. Since that id
  // must pass and the one with a 257th code point must fail, a length limit of 256 counted in
  // bytes would not get through the table.
  for (int i = 0; i < 256; ++i) id256 += "\xc3\xa9";
  id257 = id256 + "\xc3\xa9";
  // Must run before @sha, which is a prefix of this token: the other way round, @sha_upper would
  // turn into a lower-case digest followed by _upper. Half of the digits are letters, because a
  // digest of plain numerals would look the same in both cases.
  replace_all("@sha_upper", std::string(32, 'A') + std::string(32, '0'));
  // 32 letters and 32 zeros make the 64 digits the pattern wants. Schema validation looks at the
  // form alone.
  replace_all("@sha", std::string(32, 'a') + std::string(32, '0'));
  // Brings its own braces, so samples write @route without quotes, while the other tokens stand
  // inside a quoted string. The four members are the ones the route definition requires.
  replace_all("@route", R"({"brain":"SOL","provider":"p","model_id":"m","route_generation":"g"})");
  // Ends in Z because one text has to suit the time members of all samples. Request times and the
  // ROUTE_CONSENT_GRANTED_V1 receipt also take a numeric offset, but ROUTE_SEND_AUTHORIZED_V1
  // refuses even +00:00.
  replace_all("@when", "2026-01-02T03:04:05Z");
  replace_all("@id256", id256);
  replace_all("@id257", id257);
  return text;
}

// Turns sample text into a value and reports text that does not parse as a failure of the test.
// ADD_FAILURE is used since the fatal ASSERT macros return void and cannot stand in a function
// that returns a value.
Json parse_sample(const std::string& text) {
  // The parse has to keep 3.0 apart from 3, which the table relies on: journal_seq 3.0 must be
  // refused while 7 passes.
  auto value = base::parse_strict_value(expand(text));
  if (!value) ADD_FAILURE() << "sample does not parse: " << text;
  // A null value keeps the run going. It could make a mutation that must be refused look right for
  // the wrong reason, so it is the failure recorded above that counts.
  return value ? *value : Json();
}

// One change at one place of a sample. The empty pointer means the whole document, which is how
// the samples that are a bare string, such as id or brain, are replaced. A C++ nullptr and the
// text null differ: the first takes the member away, the second keeps it with a JSON null.
// RC_SEND_TURN_V1 accepts a null expected_lease_id, for one, but refuses a missing one.
struct Edit {
  const char* pointer;  // RFC 6901 in the sample
  const char* value;    // JSON text; nullptr removes the member
};

// A named set of edits with a single verdict on their joint result. A refused variant should
// differ from a valid one by as little as possible, as a second defect would hide that the first
// is let through.
struct Mutation {
  const char* name;
  // Applied from first to last, so a later edit may reach into what an earlier one put in: the
  // journal_seq 3.0 case of RC_RESPONSE_V1 first fills /receipts and then changes
  // /receipts/0/journal_seq. Several edits are also needed where members are tied together. To
  // turn the ANSWER sample into a valid SESSION_EXHAUSTED one, reply_committed must become false,
  // lease_changed true, and lease_change_receipt_id a receipt's id.
  std::vector<Edit> edits;
  // Refusal is the default, so a variant that must pass has to end in true; left out, the test
  // demands an error.
  bool accepted = false;  // a variant that must pass
};

// One row for one definition. The pointers refer to string literals, so nothing here has to be
// freed or kept alive.
struct DefinitionCase {
  // Serves three purposes: the name passed to validate_definition, the tail of the error wanted
  // for a refusal, and the entry in the coverage set.
  const char* definition;
  const char* golden;
  std::vector<Mutation> mutations;
};

// Takes the sample by value, so the caller's golden sample stays untouched and serves the next
// mutation.
Json apply(Json sample, const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    // A pointer is empty or begins with a slash; the constructor throws on other text, so a slip
    // in the table shows up as an exception.
    const Json::json_pointer pointer(edit.pointer);
    if (edit.value == nullptr) {
      // Removal goes through the parent: for /brain that is the root object and the key brain. The
      // empty pointer has no last part, so a whole document cannot be removed. Erasing a key that
      // is not there does nothing, so a misspelt pointer leaves the sample valid, and a mutation
      // meant to be refused then fails the test.
      sample[pointer.parent_pointer()].erase(pointer.back());
    } else {
      // Writing through a pointer creates a member that is missing, which is how /extra adds one
      // and how /turn_id gives a receipt the turn its golden sample lacks. The new value is parsed
      // like a sample, so the short spellings work here too.
      sample[pointer] = parse_sample(edit.value);
    }
  }
  return sample;
}

// Shared by the rows whose object is closed to unknown members. It needs a golden sample that is
// an object, so the rows for id, sha256 and brain go without it. requestBase has its own variant
// with the same edit that must pass, as that definition is open to the members each kind adds.
const Mutation kExtra = {"extra member", {{"/extra", "1"}}};

// Heads of the samples.
#define REQUEST_HEAD(kind) \
  R"("schema":")" kind R"(","request_id":"req-1","tolva_person_id":"tolva-ulmar","sent_at_utc":"@when")"
// Gives the members the receipt samples begin with, without braces, so that a row can put its own
// members behind them. The type has to be a string literal, as the pieces are joined by the
// compiler's concatenation of neighbouring literals. The same receipt_sha256 goes into receipts of
// different content and the golden samples still pass, so validate_definition compares no digests;
// validate_response does that for send receipts.
#define RECEIPT_HEAD(type) \
  R"("receipt_id":"r-1","receipt_type":")" type R"(","journal_seq":7,"occurred_at_utc":"@when","authority_effect":"NONE","receipt_sha256":"@sha")"
// Extends RECEIPT_HEAD by the members that the four send receipts share, and is itself without
// braces. Here turn_id is a text, and the authorization row shows that null is refused in its
// place.
#define SEND_HEAD(type) \
  RECEIPT_HEAD(type) R"(,"turn_id":"turn-1","route":@route,"scope_used":"ONCE","payload_sha256":"@sha")"

// Builds the table on the first call and returns the same one afterwards, so the reference stays
// valid for the whole run and so do the rows taken from it. A new definition in the adapter
// document needs a row here, or the coverage check at the end of the first test fails.
const std::vector<DefinitionCase>& cases() {
  // Scope and generations are tied together in the consent rows. THIS_SESSION needs a
  // session_generation and no owner_store_generation, FOREVER the reverse, with 0 as the lowest
  // owner generation. In RC_SET_CONSENT_V1, changing the scope alone to FOREVER therefore breaks
  // the sample; it becomes valid once session_generation is null and owner_store_generation is,
  // say, 3. In decisionContext the valid variants pair ONCE with TURN_OVERRIDE, THIS_SESSION with
  // SESSION_STATE and FOREVER with OWNER_STORE. Whole numbers must be written as such: version 1.0
  // is refused, although JSON Schema itself counts 1.0 as equal to 1.
  static const std::vector<DefinitionCase> kCases = {
      {"id", R"("x")",
       {{"empty", {{"", R"("")"}}},
        {"256 code points", {{"", R"("@id256")"}}, true},
        {"257 code points", {{"", R"("@id257")"}}},
        {"number", {{"", "1"}}},
        {"null", {{"", "null"}}}}},
      {"sha256", R"("@sha")",
       {{"upper case", {{"", R"("@sha_upper")"}}},
        {"63 digits", {{"", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"}}},
        {"65 digits", {{"", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"}}},
        {"not hex", {{"", R"("gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg")"}}},
        {"number", {{"", "1"}}}}},
      {"brain", R"("SOL")",
       {{"the other brain", {{"", R"("SONNET_5_5")"}}, true},
        {"lower case", {{"", R"("sol")"}}},
        {"null", {{"", "null"}}}}},
      {"route", "@route",
       {kExtra,
        {"no brain", {{"/brain", nullptr}}},
        {"no provider", {{"/provider", nullptr}}},
        {"no model_id", {{"/model_id", nullptr}}},
        {"no route_generation", {{"/route_generation", nullptr}}},
        {"unknown brain", {{"/brain", R"("LUNA")"}}},
        {"empty provider", {{"/provider", R"("")"}}},
        {"not an object", {{"", "[]"}}}}},
      {"requestBase", "{" REQUEST_HEAD("ANYTHING") "}",
       {{"open to more members", {{"/extra", "1"}}, true},
        {"no request_id", {{"/request_id", nullptr}}},
        {"schema not a string", {{"/schema", "1"}}},
        {"sent_at_utc not a date-time", {{"/sent_at_utc", R"("yesterday")"}}}}},
      {"RC_GET_STATE_V1", "{" REQUEST_HEAD("RC_GET_STATE_V1") "}",
       {kExtra,
        {"another kind", {{"/schema", R"("RC_TURN_STATUS_V1")"}}},
        {"no request_id", {{"/request_id", nullptr}}},
        {"no tolva_person_id", {{"/tolva_person_id", nullptr}}},
        {"no sent_at_utc", {{"/sent_at_utc", nullptr}}},
        {"empty tolva_person_id", {{"/tolva_person_id", R"("")"}}},
        {"sent_at_utc with an offset", {{"/sent_at_utc", R"("2026-01-02T05:04:05+02:00")"}}, true},
        {"sent_at_utc without a zone", {{"/sent_at_utc", R"("2026-01-02T03:04:05")"}}}}},
      {"RC_SET_CONSENT_V1",
       "{" REQUEST_HEAD("RC_SET_CONSENT_V1") R"(,"route":@route,"scope":"THIS_SESSION","session_generation":"s-1",
          "owner_store_generation":null,"consent_record_id":"c-1","consent_record_sha256":"@sha"})",
       {kExtra,
        {"for good", {{"/scope", R"("FOREVER")"}, {"/session_generation", "null"}, {"/owner_store_generation", "3"}}, true},
        {"for good from generation 0",
         {{"/scope", R"("FOREVER")"}, {"/session_generation", "null"}, {"/owner_store_generation", "0"}}, true},
        {"session without its generation", {{"/session_generation", "null"}}},
        {"session with an owner generation", {{"/owner_store_generation", "3"}}},
        {"for good with a session generation", {{"/scope", R"("FOREVER")"}, {"/owner_store_generation", "3"}}},
        {"for good without an owner generation", {{"/scope", R"("FOREVER")"}, {"/session_generation", "null"}}},
        {"for good with a negative generation",
         {{"/scope", R"("FOREVER")"}, {"/session_generation", "null"}, {"/owner_store_generation", "-1"}}},
        {"for good with a fractional generation",
         {{"/scope", R"("FOREVER")"}, {"/session_generation", "null"}, {"/owner_store_generation", "3.0"}}},
        {"once", {{"/scope", R"("ONCE")"}}},
        {"no session_generation member", {{"/session_generation", nullptr}}},
        {"no consent_record_id", {{"/consent_record_id", nullptr}}},
        {"no route", {{"/route", nullptr}}}}},
      {"RC_REVOKE_CONSENT_V1",
       "{" REQUEST_HEAD("RC_REVOKE_CONSENT_V1") R"(,"route":@route,"revoked_scope":"FOREVER",
          "consent_record_id":"c-1","consent_record_sha256":"@sha"})",
       {kExtra,
        {"session", {{"/revoked_scope", R"("THIS_SESSION")"}}, true},
        {"once", {{"/revoked_scope", R"("ONCE")"}}},
        {"no route", {{"/route", nullptr}}},
        {"bad digest", {{"/consent_record_sha256", R"("@sha_upper")"}}}}},
      {"RC_SEND_TURN_V1",
       "{" REQUEST_HEAD("RC_SEND_TURN_V1") R"(,"turn_id":"turn-1","thread_id":"thread-1","client_message_id":"m-1",
          "payload":"hi","payload_sha256":"@sha","expected_route":@route,"expected_lease_id":"lease-1",
          "decision_context":{"version":1,"scope":"ONCE","source":"TURN_OVERRIDE","route":@route,
            "consent_record_id":"c-1","consent_record_sha256":"@sha"}})",
       {kExtra,
        {"no lease expected", {{"/expected_lease_id", "null"}}, true},
        {"empty payload", {{"/payload", R"("")"}}, true},
        {"payload not a string", {{"/payload", "1"}}},
        {"lease id a number", {{"/expected_lease_id", "5"}}},
        {"no expected_lease_id", {{"/expected_lease_id", nullptr}}},
        {"no decision_context", {{"/decision_context", nullptr}}},
        {"decision of another source", {{"/decision_context/source", R"("OWNER_STORE")"}}},
        {"no thread_id", {{"/thread_id", nullptr}}},
        {"upper-case payload digest", {{"/payload_sha256", R"("@sha_upper")"}}}}},
      {"RC_ROTATE_BRAIN_V1",
       "{" REQUEST_HEAD("RC_ROTATE_BRAIN_V1") R"(,"target_brain":"SONNET_5_5","expected_active_brain":"SOL",
          "expected_lease_id":"lease-1","rotate_request_id":"rotate-1"})",
       {kExtra,
        {"no lease", {{"/expected_lease_id", "null"}}, true},
        {"unknown target", {{"/target_brain", R"("LUNA")"}}},
        {"no rotate_request_id", {{"/rotate_request_id", nullptr}}},
        {"no expected_lease_id", {{"/expected_lease_id", nullptr}}}}},
      {"RC_END_SESSION_V1",
       "{" REQUEST_HEAD("RC_END_SESSION_V1") R"(,"session_generation":"s-1","reason":"END_SESSION"})",
       {kExtra,
        {"app close", {{"/reason", R"("APP_CLOSE")"}}, true},
        {"cold stop", {{"/reason", R"("COLD_STOP")"}}, true},
        {"restore", {{"/reason", R"("RESTORE")"}}, true},
        {"unknown reason", {{"/reason", R"("LOGOUT")"}}},
        {"no session generation", {{"/session_generation", "null"}}}}},
      {"RC_TURN_STATUS_V1", "{" REQUEST_HEAD("RC_TURN_STATUS_V1") R"(,"turn_id":"turn-1","payload_sha256":"@sha"})",
       {kExtra,
        {"upper-case digest", {{"/payload_sha256", R"("@sha_upper")"}}},
        {"no turn_id", {{"/turn_id", nullptr}}}}},
      {"decisionContext",
       R"({"version":1,"scope":"ONCE","source":"TURN_OVERRIDE","route":@route,"consent_record_id":"c-1",
          "consent_record_sha256":"@sha"})",
       {kExtra,
        {"once with null generations", {{"/session_generation", "null"}, {"/owner_store_generation", "null"}}, true},
        {"once with a session generation", {{"/session_generation", R"("s-1")"}}},
        {"once with an owner generation", {{"/owner_store_generation", "1"}}},
        {"once from the session", {{"/source", R"("SESSION_STATE")"}}},
        {"version 2", {{"/version", "2"}}},
        {"version 1.0", {{"/version", "1.0"}}},
        {"session", {{"/scope", R"("THIS_SESSION")"}, {"/source", R"("SESSION_STATE")"}, {"/session_generation", R"("s-1")"}}, true},
        {"session without its generation", {{"/scope", R"("THIS_SESSION")"}, {"/source", R"("SESSION_STATE")"}}},
        {"session from the owner store",
         {{"/scope", R"("THIS_SESSION")"}, {"/source", R"("OWNER_STORE")"}, {"/session_generation", R"("s-1")"}}},
        {"session with an owner generation",
         {{"/scope", R"("THIS_SESSION")"}, {"/source", R"("SESSION_STATE")"}, {"/session_generation", R"("s-1")"},
          {"/owner_store_generation", "2"}}},
        {"for good", {{"/scope", R"("FOREVER")"}, {"/source", R"("OWNER_STORE")"}, {"/owner_store_generation", "0"}}, true},
        {"for good without its generation", {{"/scope", R"("FOREVER")"}, {"/source", R"("OWNER_STORE")"}}},
        {"for good with a session generation",
         {{"/scope", R"("FOREVER")"}, {"/source", R"("OWNER_STORE")"}, {"/owner_store_generation", "0"},
          {"/session_generation", R"("s-1")"}}},
        {"for good with a negative generation",
         {{"/scope", R"("FOREVER")"}, {"/source", R"("OWNER_STORE")"}, {"/owner_store_generation", "-1"}}},
        {"unknown scope", {{"/scope", R"("ALWAYS")"}}},
        {"no consent_record_sha256", {{"/consent_record_sha256", nullptr}}}}},
      {"RC_RESPONSE_V1",
       R"({"schema":"RC_RESPONSE_V1","request_id":"req-1","status":"OK","receipts":[],
          "house_state":{"active_route":@route,"lease":{"state":"NONE","lease_id":null,"started_at_utc":null,
            "deadline_at_utc":null},"target_brain":"SOL","target_available":true,"guard_state":"LIVE",
            "flash_state":"OFF","hands_state":"CLOSED","model_id_verified":true}})",
       {kExtra,
        {"terminal status",
         {{"/status", R"("TERMINAL")"}}, true},
        {"null failure and turn result", {{"/failure", "null"}, {"/turn_result", "null"}}, true},
        {"a turn result object", {{"/turn_result", R"({"anything":[1,2]})"}}, true},
        {"a turn result array", {{"/turn_result", "[]"}}},
        {"unknown status", {{"/status", R"("DONE")"}}},
        {"another schema", {{"/schema", R"("RC_RESPONSE_V2")"}}},
        {"no receipts", {{"/receipts", nullptr}}},
        {"receipts not an array", {{"/receipts", "{}"}}},
        {"a receipt that is no receipt", {{"/receipts", "[1]"}}},
        {"a receipt with journal_seq 3.0",
         {{"/receipts", "[{" RECEIPT_HEAD("TOLVA_STOP_OBSERVED_V1") R"(,"new_dispatch_allowed":false}])"},
          {"/receipts/0/journal_seq", "3.0"}}},
        {"a receipt with journal_seq -1",
         {{"/receipts", "[{" RECEIPT_HEAD("TOLVA_STOP_OBSERVED_V1") R"(,"new_dispatch_allowed":false}])"},
          {"/receipts/0/journal_seq", "-1"}}},
        {"a valid receipt",
         {{"/receipts", "[{" RECEIPT_HEAD("TOLVA_STOP_OBSERVED_V1") R"(,"new_dispatch_allowed":false}])"}}, true},
        {"a failure that is not one", {{"/failure", R"({"code":"HOUSE_HOLD"})"}}},
        {"no house_state", {{"/house_state", nullptr}}},
        {"no request_id", {{"/request_id", nullptr}}}}},
      {"houseState",
       R"({"active_route":@route,"lease":{"state":"ACTIVE","lease_id":"lease-1","started_at_utc":"@when",
          "deadline_at_utc":"2026-01-09T03:04:05+01:00"},"target_brain":"SOL","target_available":false,
          "guard_state":"HOLD","flash_state":"OFF","hands_state":"OPEN","model_id_verified":false})",
       {kExtra,
        {"flash on", {{"/flash_state", R"("ON")"}}},
        {"unknown guard state", {{"/guard_state", R"("DOWN")"}}},
        {"unknown hands state", {{"/hands_state", R"("AJAR")"}}},
        {"no lease", {{"/lease", nullptr}}},
        {"target_available a text", {{"/target_available", R"("yes")"}}},
        {"no model_id_verified", {{"/model_id_verified", nullptr}}}}},
      {"leaseState", R"({"state":"ACTIVE","lease_id":"lease-1","started_at_utc":"@when","deadline_at_utc":"@when"})",
       {kExtra,
        {"no lease", {{"/state", R"("NONE")"}, {"/lease_id", "null"}, {"/started_at_utc", "null"}, {"/deadline_at_utc", "null"}}, true},
        {"unknown state", {{"/state", R"("GONE")"}}},
        {"a date that does not exist", {{"/deadline_at_utc", R"("2026-02-30T00:00:00Z")"}}},
        {"not a date", {{"/started_at_utc", R"("soon")"}}},
        {"no deadline member", {{"/deadline_at_utc", nullptr}}}}},
      {"failure", R"({"code":"HOUSE_HOLD","cloud_bytes_sent":false})",
       {kExtra,
        {"with details", {{"/provider_code", R"("429")"}, {"/safe_detail", "null"}}, true},
        {"bytes sent", {{"/cloud_bytes_sent", "true"}}, true},
        {"outcome unknown, bytes unknown", {{"/code", R"("DISPATCH_OUTCOME_UNKNOWN")"}, {"/cloud_bytes_sent", "null"}}, true},
        {"outcome unknown, no bytes", {{"/code", R"("DISPATCH_OUTCOME_UNKNOWN")"}}},
        {"reply not committed, bytes sent", {{"/code", R"("REPLY_COMMIT_FAILED")"}, {"/cloud_bytes_sent", "true"}}, true},
        {"reply not committed, no bytes", {{"/code", R"("REPLY_COMMIT_FAILED")"}}},
        {"reply not committed, bytes unknown", {{"/code", R"("REPLY_COMMIT_FAILED")"}, {"/cloud_bytes_sent", "null"}}},
        {"hold with bytes unknown", {{"/cloud_bytes_sent", "null"}}},
        {"unknown code", {{"/code", R"("OOPS")"}}},
        {"no cloud_bytes_sent", {{"/cloud_bytes_sent", nullptr}}},
        {"provider_code a number", {{"/provider_code", "429"}}}}},
      {"receiptEnvelope", "{" RECEIPT_HEAD("ANY_TYPE_AT_ALL") R"(,"turn_id":null,"route":null})",
       {kExtra,
        {"with a turn and route", {{"/turn_id", R"("turn-1")"}, {"/route", "@route"}}, true},
        {"another authority effect", {{"/authority_effect", R"("ALL")"}}},
        {"no receipt_sha256", {{"/receipt_sha256", nullptr}}},
        {"receipt_type a number", {{"/receipt_type", "1"}}}}},
      {"receipt", "{" RECEIPT_HEAD("TOLVA_STOP_OBSERVED_V1") R"(,"new_dispatch_allowed":false})",
       {kExtra,
        {"unknown type", {{"/receipt_type", R"("TOLVA_STARTED_V1")"}}},
        {"a member of another type", {{"/new_dispatch_allowed", nullptr}, {"/resulting_state", R"("ACTIVE")"}}}}},
      {"ROUTE_CONSENT_GRANTED_V1",
       "{" RECEIPT_HEAD("ROUTE_CONSENT_GRANTED_V1") R"(,"route":@route,"scope":"FOREVER","consent_record_id":"c-1",
          "consent_record_sha256":"@sha"})",
       {kExtra,
        {"once with its turn", {{"/scope", R"("ONCE")"}, {"/turn_id", R"("turn-1")"}}, true},
        {"once without a turn", {{"/scope", R"("ONCE")"}}},
        {"once with a null turn", {{"/scope", R"("ONCE")"}, {"/turn_id", "null"}}},
        {"null route", {{"/route", "null"}}},
        {"no route", {{"/route", nullptr}}},
        {"unknown scope", {{"/scope", R"("ALWAYS")"}}},
        {"occurred with an offset", {{"/occurred_at_utc", R"("2026-01-02T03:04:05+00:00")"}}, true},
        {"no consent_record_sha256", {{"/consent_record_sha256", nullptr}}}}},
      {"ROUTE_CONSENT_REVOKED_V1",
       "{" RECEIPT_HEAD("ROUTE_CONSENT_REVOKED_V1") R"(,"route":@route,"revoked_scope":"THIS_SESSION",
          "consent_record_id":"c-1"})",
       {kExtra,
        {"once", {{"/revoked_scope", R"("ONCE")"}}},
        {"no route", {{"/route", nullptr}}},
        {"with a turn", {{"/turn_id", R"("turn-1")"}}, true}}},
      {"ROUTE_SEND_BLOCKED_V1",
       "{" RECEIPT_HEAD("ROUTE_SEND_BLOCKED_V1") R"(,"turn_id":"turn-1","route":@route,"reason":"CONSENT_REQUIRED",
          "cloud_bytes_sent":false})",
       {kExtra,
        {"no turn", {{"/turn_id", nullptr}}},
        {"null turn", {{"/turn_id", "null"}}},
        {"no route", {{"/route", nullptr}}},
        {"bytes sent", {{"/cloud_bytes_sent", "true"}}},
        {"another reason", {{"/reason", R"("NO_BRAIN_AVAILABLE")"}}, true},
        {"unknown reason", {{"/reason", R"("TIRED")"}}}}},
      {"BRAIN_LEASE_START_V1",
       "{" RECEIPT_HEAD("BRAIN_LEASE_START_V1") R"(,"lease_id":"lease-2","brain":"SOL","first_turn_id":"turn-1"})",
       {kExtra,
        {"with turn and route", {{"/turn_id", R"("turn-1")"}, {"/route", "@route"}}, true},
        {"no first turn", {{"/first_turn_id", nullptr}}},
        {"unknown brain", {{"/brain", R"("LUNA")"}}},
        {"a route that is no route", {{"/route", "{}"}}},
        {"another authority effect", {{"/authority_effect", R"("LEASE")"}}},
        {"journal_seq 3.0", {{"/journal_seq", "3.0"}}},
        {"journal_seq -1", {{"/journal_seq", "-1"}}},
        {"journal_seq 0", {{"/journal_seq", "0"}}, true},
        {"occurred not a date", {{"/occurred_at_utc", R"("2026-13-02T03:04:05Z")"}}}}},
      {"BRAIN_LEASE_END_V1",
       "{" RECEIPT_HEAD("BRAIN_LEASE_END_V1") R"(,"lease_id":"lease-1","brain":"SOL","reason":"SESSION_EXHAUSTED"})",
       {kExtra,
        {"expired", {{"/reason", R"("LEASE_7D_EXPIRED")"}}, true},
        {"owner asked", {{"/reason", R"("OWNER_REQUESTED")"}}, true},
        {"unknown reason", {{"/reason", R"("TIRED")"}}},
        {"no lease", {{"/lease_id", nullptr}}}}},
      {"BRAIN_HANDOFF_V1",
       "{" RECEIPT_HEAD("BRAIN_HANDOFF_V1") R"(,"handoff_id":"h-1","generation":1,"from_brain":"SOL",
          "to_brain":"SONNET_5_5"})",
       {kExtra,
        {"generation 0", {{"/generation", "0"}}},
        {"generation 1.0", {{"/generation", "1.0"}}},
        {"unknown brain", {{"/to_brain", R"("LUNA")"}}},
        {"no handoff id", {{"/handoff_id", nullptr}}}}},
      {"BRAIN_ROTATION_DEFERRED_V1",
       "{" RECEIPT_HEAD("BRAIN_ROTATION_DEFERRED_V1") R"(,"due_reason":"LEASE_7D_EXPIRED","target_status":"UNAVAILABLE",
          "new_lease_started":false,"deadline_changed":false})",
       {kExtra,
        {"another due reason", {{"/due_reason", R"("OWNER_REQUESTED")"}}},
        {"another target status", {{"/target_status", R"("AVAILABLE")"}}},
        {"a new lease", {{"/new_lease_started", "true"}}},
        {"a changed deadline", {{"/deadline_changed", "true"}}}}},
      {"BRAIN_ROTATION_QUEUED_V1",
       "{" RECEIPT_HEAD("BRAIN_ROTATION_QUEUED_V1") R"(,"due_reason":"LEASE_7D_EXPIRED","in_flight_turn_id":"turn-1",
          "lease_id":"lease-1"})",
       {kExtra,
        {"another due reason", {{"/due_reason", R"("SESSION_EXHAUSTED")"}}},
        {"no turn in flight", {{"/in_flight_turn_id", nullptr}}}}},
      {"OWNER_ROTATE_REQUESTED_V1",
       "{" RECEIPT_HEAD("OWNER_ROTATE_REQUESTED_V1") R"(,"rotate_request_id":"rotate-1","target_brain":"SONNET_5_5",
          "queued":true})",
       {kExtra,
        {"not queued", {{"/queued", "false"}}, true},
        {"queued a text", {{"/queued", R"("yes")"}}},
        {"unknown target", {{"/target_brain", R"("LUNA")"}}}}},
      {"TOLVA_STOP_OBSERVED_V1", "{" RECEIPT_HEAD("TOLVA_STOP_OBSERVED_V1") R"(,"new_dispatch_allowed":false})",
       {kExtra, {"dispatch allowed", {{"/new_dispatch_allowed", "true"}}}}},
      {"TOLVA_RESTORED_V1",
       "{" RECEIPT_HEAD("TOLVA_RESTORED_V1") R"(,"resulting_state":"UNBOUND","session_consent_restored":false})",
       {kExtra,
        {"rotation queued", {{"/resulting_state", R"("ROTATION_QUEUED")"}}, true},
        {"unknown state", {{"/resulting_state", R"("LOST")"}}},
        {"session consent restored", {{"/session_consent_restored", "true"}}}}},
      {"ROUTE_SEND_AUTHORIZED_V1",
       "{" SEND_HEAD("ROUTE_SEND_AUTHORIZED_V1") R"(,"consent_receipt_id":"r-0","route_check_1":"PASS",
          "route_check_2":"PASS","guard_result":"PASS","dispatch_allowed":true})",
       {kExtra,
        {"a failed route check", {{"/route_check_2", R"("FAIL")"}}},
        {"guard not passed", {{"/guard_result", R"("HOLD")"}}},
        {"dispatch not allowed", {{"/dispatch_allowed", "false"}}},
        {"no consent receipt", {{"/consent_receipt_id", nullptr}}},
        {"null turn", {{"/turn_id", "null"}}},
        {"unknown scope", {{"/scope_used", R"("ALWAYS")"}}},
        {"session scope", {{"/scope_used", R"("THIS_SESSION")"}}, true},
        {"occurred with an offset", {{"/occurred_at_utc", R"("2026-01-02T03:04:05+00:00")"}}},
        {"occurred with nine fraction digits", {{"/occurred_at_utc", R"("2026-01-02T03:04:05.123456789Z")"}}, true},
        {"occurred with ten fraction digits", {{"/occurred_at_utc", R"("2026-01-02T03:04:05.1234567890Z")"}}},
        {"occurred on a day that does not exist", {{"/occurred_at_utc", R"("2026-02-29T03:04:05Z")"}}}}},
      {"ROUTE_DISPATCH_INTENT_V1",
       "{" SEND_HEAD("ROUTE_DISPATCH_INTENT_V1") R"(,"authorization_receipt_id":"r-1","dispatch_attempt_id":"a-1",
          "provider_request_sha256":"@sha","provider_request_bytes":1,"cloud_bytes_sent":false})",
       {kExtra,
        {"bytes sent", {{"/cloud_bytes_sent", "true"}}},
        {"zero request bytes", {{"/provider_request_bytes", "0"}}},
        {"no attempt", {{"/dispatch_attempt_id", nullptr}}},
        {"no route", {{"/route", nullptr}}}}},
      {"ROUTE_DISPATCH_V1",
       "{" SEND_HEAD("ROUTE_DISPATCH_V1") R"(,"authorization_receipt_id":"r-1","dispatch_intent_receipt_id":"r-2",
          "dispatch_attempt_id":"a-1","provider_request_sha256":"@sha","provider_request_bytes":2048,
          "cloud_bytes_sent":true,"transport_result":"HANDED_OFF","provider_request_id":null})",
       {kExtra,
        {"a provider request id", {{"/provider_request_id", R"("p-1")"}}, true},
        {"no bytes sent", {{"/cloud_bytes_sent", "false"}}},
        {"another transport result", {{"/transport_result", R"("QUEUED")"}}},
        {"no intent", {{"/dispatch_intent_receipt_id", nullptr}}}}},
      {"ROUTE_TURN_TERMINAL_V1",
       "{" SEND_HEAD("ROUTE_TURN_TERMINAL_V1") R"(,"authorization_receipt_id":"r-1","dispatch_intent_receipt_id":"r-2",
          "dispatch_receipt_id":"r-3","dispatch_attempt_id":"a-1","terminal_class":"ANSWER","reply_committed":true,
          "provider_code":null,"provider_response_sha256":"@sha","provider_observed_model_id":"m",
          "lease_changed":false,"lease_change_receipt_id":null})",
       {kExtra,
        {"answer with a new lease", {{"/lease_changed", "true"}, {"/lease_change_receipt_id", R"("r-4")"}}, true},
        {"answer not committed", {{"/reply_committed", "false"}}},
        {"answer without dispatch", {{"/dispatch_receipt_id", "null"}}},
        {"answer without response digest", {{"/provider_response_sha256", "null"}}},
        {"lease changed without its receipt", {{"/lease_changed", "true"}}},
        {"lease unchanged with a receipt", {{"/lease_change_receipt_id", R"("r-4")"}}},
        {"exhausted",
         {{"/terminal_class", R"("SESSION_EXHAUSTED")"}, {"/reply_committed", "false"}, {"/lease_changed", "true"},
          {"/lease_change_receipt_id", R"("r-4")"}}, true},
        {"exhausted without a lease change",
         {{"/terminal_class", R"("SESSION_EXHAUSTED")"}, {"/reply_committed", "false"}}},
        {"exhausted but committed",
         {{"/terminal_class", R"("SESSION_EXHAUSTED")"}, {"/lease_changed", "true"},
          {"/lease_change_receipt_id", R"("r-4")"}}},
        {"exhausted without dispatch",
         {{"/terminal_class", R"("SESSION_EXHAUSTED")"}, {"/reply_committed", "false"}, {"/lease_changed", "true"},
          {"/lease_change_receipt_id", R"("r-4")"}, {"/dispatch_receipt_id", "null"}}},
        {"refused", {{"/terminal_class", R"("REFUSED")"}, {"/reply_committed", "false"}}, true},
        {"refused without dispatch",
         {{"/terminal_class", R"("REFUSED")"}, {"/reply_committed", "false"}, {"/dispatch_receipt_id", "null"}}},
        {"refused but committed", {{"/terminal_class", R"("REFUSED")"}}},
        {"5xx but committed", {{"/terminal_class", R"("PROVIDER_5XX")"}}},
        {"rate limited", {{"/terminal_class", R"("RATE_LIMITED")"}, {"/reply_committed", "false"}}, true},
        {"malformed without dispatch",
         {{"/terminal_class", R"("MALFORMED_RESPONSE")"}, {"/reply_committed", "false"}, {"/dispatch_receipt_id", "null"}}},
        {"auth failed with a lease change",
         {{"/terminal_class", R"("AUTH_FAILED")"}, {"/reply_committed", "false"}, {"/lease_changed", "true"},
          {"/lease_change_receipt_id", R"("r-4")"}}},
        {"commit failed", {{"/terminal_class", R"("REPLY_COMMIT_FAILED")"}, {"/reply_committed", "false"}}, true},
        {"commit failed but committed", {{"/terminal_class", R"("REPLY_COMMIT_FAILED")"}}},
        {"timeout",
         {{"/terminal_class", R"("TIMEOUT")"}, {"/reply_committed", "false"}, {"/dispatch_receipt_id", "null"},
          {"/provider_response_sha256", "null"}, {"/provider_observed_model_id", "null"}}, true},
        {"timeout with a response",
         {{"/terminal_class", R"("TIMEOUT")"}, {"/reply_committed", "false"}, {"/provider_observed_model_id", "null"}}},
        {"timeout with a model",
         {{"/terminal_class", R"("TIMEOUT")"}, {"/reply_committed", "false"}, {"/provider_response_sha256", "null"}}},
        {"stopped but committed",
         {{"/terminal_class", R"("CANCELLED_BY_STOP")"}, {"/provider_response_sha256", "null"},
          {"/provider_observed_model_id", "null"}}},
        {"outcome unknown",
         {{"/terminal_class", R"("DISPATCH_OUTCOME_UNKNOWN")"}, {"/reply_committed", "false"},
          {"/dispatch_receipt_id", "null"}, {"/provider_response_sha256", "null"},
          {"/provider_observed_model_id", "null"}}, true},
        {"outcome unknown with a dispatch",
         {{"/terminal_class", R"("DISPATCH_OUTCOME_UNKNOWN")"}, {"/reply_committed", "false"},
          {"/provider_response_sha256", "null"}, {"/provider_observed_model_id", "null"}}},
        {"unknown class", {{"/terminal_class", R"("SHRUG")"}}},
        {"no lease_change_receipt_id member", {{"/lease_change_receipt_id", nullptr}}}}},
  };
  return kCases;
}

#undef REQUEST_HEAD
#undef RECEIPT_HEAD
#undef SEND_HEAD

TEST(RoutingSchemaDefinitions, GoldenSamplePassesAndEachMutationIsAnswered) {
  std::set<std::string> covered;
  for (const DefinitionCase& c : cases()) {
    SCOPED_TRACE(c.definition);
    covered.insert(c.definition);
    const Json golden = parse_sample(c.golden);
    // A golden sample that fails is reported without ending the test, so the mutations still run.
    // Read its message first, as a broken golden sample can make the accepted variants fail as
    // well and the refused ones prove nothing.
    EXPECT_TRUE(validate_definition(c.definition, golden)) << base::compact_json(golden);
    for (const Mutation& m : c.mutations) {
      // Nested in the trace above, so a failure names both the definition and the mutation; names
      // such as unknown brain occur in several rows.
      SCOPED_TRACE(m.name);
      const Json mutated = apply(golden, m.edits);
      auto outcome = validate_definition(c.definition, mutated);
      if (m.accepted) {
        EXPECT_TRUE(outcome) << base::compact_json(mutated);
      } else {
        // Fatal, since error() has no meaning on a success. One mutation wrongly let through
        // therefore ends the whole test, and later rows and the coverage check do not run.
        ASSERT_FALSE(outcome) << base::compact_json(mutated);
        // The error names the definition that was asked for and not the nested one that failed. An
        // unfitting /decision_context/source in RC_SEND_TURN_V1 gives
        // RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1, without a word of decisionContext. A caller can thus
        // tell which message was refused but not which member.
        EXPECT_EQ(outcome.error(), std::string("RC_SCHEMA_MISMATCH:") + c.definition);
      }
    }
  }
  // The table walks every definition of the adapter document.
  const Json& adapter = schema_registry().at(std::string(kAdapterSchemaId));
  std::set<std::string> defined;
  // adapter is const, so operator[] cannot add a missing $defs and the key has to be there.
  // it.key() gives the definition's name, and the set puts the names in the same order as covered.
  for (auto it = adapter["$defs"].begin(); it != adapter["$defs"].end(); ++it) defined.insert(it.key());
  // Equality works both ways: a definition without a row fails, and so does a row whose definition
  // is gone from the document. Two rows of the same name would count once.
  EXPECT_EQ(covered, defined);
}

TEST(RoutingSchemaDefinitions, DocumentsHoldTheirDefinitionsAndTopLevelChoices) {
  const SchemaRegistry& registry = schema_registry();
  // Checked before the lookups, as at() throws on a missing id; the exact count also rules out a
  // third document.
  ASSERT_EQ(registry.size(), 2u);
  const Json& adapter = registry.at(std::string(kAdapterSchemaId));
  const Json& send = registry.at(std::string(kSendReceiptsSchemaId));
  EXPECT_EQ(adapter["$defs"].size(), 34u);
  // The names in this document are not listed by a test; a rename would keep the count at 9 and
  // show up in the pinned hash below instead.
  EXPECT_EQ(send["$defs"].size(), 9u);
  EXPECT_EQ(adapter["title"], "TOLVA_DESKTOP_HOUSE_ROUTING_CONSENT_ADAPTER_V1_2");
  EXPECT_EQ(send["title"], "TOLVA_ROUTE_SEND_RECEIPTS_V1_2");
  for (const Json* document : {&adapter, &send}) {
    EXPECT_EQ((*document)["$schema"], "https://json-schema.org/draft/2020-12/schema");
  }
  // Number of top-level alternatives. oneOf accepts a value that matches exactly one of them, so
  // an alternative added or lost changes what a document as a whole lets through.
  EXPECT_EQ(adapter["oneOf"].size(), 9u);
  EXPECT_EQ(send["oneOf"].size(), 4u);
  // The last line break belongs to the text: embedding that trims it would change the hash pinned
  // in the next test.
  EXPECT_TRUE(adapter_schema_text().ends_with("}\n"));
  EXPECT_TRUE(send_receipts_schema_text().ends_with("}\n"));
}

// The program reads the files of src/house_client/routing_schemas as they stand, byte for byte: the
// packed text equals the file, and both still hash to the documents the House was built against (an
// edit of a document is a new schema version, never a silent change).
TEST(RoutingSchemaDefinitions, EmbeddedTextsAreTheSchemaFilesByteForByte) {
  // Hides the namespace's DefinitionCase within this test, just as the array cases hides the
  // function cases().
  struct DefinitionCase {
    std::string_view (*text)();
    const char* file;
    const char* sha256;
  };
  const DefinitionCase cases[] = {
      {adapter_schema_text, "routing_consent_adapter.schema.json",
       "40aca5a0bbddeef831762ac955fe3ff8772a4a380bbc3914c387f52d96633580"},
      {send_receipts_schema_text, "route_send_receipts.schema.json",
       "d8bd07372c8d75d7a63409ffe0b7180e6aae7328d69c896fcc1f667033ac6266"},
  };
  for (const DefinitionCase& c : cases) {
    SCOPED_TRACE(c.file);
    // TOLVA_SOURCE_DIR comes from the build and must lead to the source tree on the machine that
    // runs the test. It is made a std::string first because two literals cannot be added with +.
    // Binary mode keeps line ends as they are, where text mode may translate them on Windows.
    std::ifstream in(std::string(TOLVA_SOURCE_DIR) + "/src/house_client/routing_schemas/" + c.file,
                     std::ios::binary);
    ASSERT_TRUE(in);
    // The parentheses around the first iterator keep the line from being read as the declaration
    // of a function. istreambuf_iterator takes characters raw, whitespace included.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c.text(), file);
    // Hashes the packed text and not the file. With the equality above this pins both, so changing
    // the file and rebuilding gets past the first check and stops at this one.
    EXPECT_EQ(base::sha256_hex(c.text()), c.sha256);
  }
}

TEST(RoutingSchemaDefinitions, UnknownOrNullDefinitionNameIsAMismatch) {
  // Four ways to miss: a plain unknown name, the empty one, a key that exists in the document
  // without being a definition, and a version next to a real one. None may throw or pass; the
  // empty name gives an error that ends at the colon.
  for (const char* name : {"nothing", "", "$defs", "RC_RESPONSE_V2"}) {
    SCOPED_TRACE(name);
    // The text x is a valid id, so it is the name and not the value that causes the refusal.
    auto outcome = validate_definition(name, Json("x"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), std::string("RC_SCHEMA_MISMATCH:") + name);
  }
}

}  // namespace
}  // namespace tolva::house
