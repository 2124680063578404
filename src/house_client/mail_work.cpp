// Mail work checks and the three mail requests of the Desktop.

#include "src/house_client/mail_work.hpp"

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/house_client/client_internal.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/signed_requests.hpp"

namespace tolva::house {
namespace {

using base::Json;
using base::json_equal;
using base::member_or_null;

// Gives a std::unexpected, so the same call can be returned from functions that answer HouseStatus
// and from those that answer HouseResult<Json>.
std::unexpected<HouseError> mail_refused(std::string_view code) {
  return std::unexpected(HouseError::refused(std::string(code)));
}

// A value that is not a string, null included, equals no text. Callers can therefore pass a member
// straight in without a type check, and get_ref is not reached for another type.
bool text_equals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The mail orbit's digests come from the House in either case.
bool is_hex64_either_case(const Json& value) {
  // Takes exactly 64 hex digits, upper or lower case; a non-string fails before its text is read.
  return value.is_string() && base::is_hex_either_case(value.get_ref<const std::string&>(), 64);
}

// A 64-byte string equal to `id`.
bool is_64_equal(const Json& value, const Json& id) {
  // Type and length are tested on `value` before the comparison, so two missing members, or two
  // equal but short strings, do not count as a match. Checks that bind a record to a plan hash use
  // this instead of plain json_equal.
  return value.is_string() && value.get_ref<const std::string&>().size() == 64 && json_equal(value, id);
}

// Works on a copy, so the caller's object keeps the member. A value that is not an object comes
// back as it is.
Json without_member(const Json& object, std::string_view key) {
  Json copy = object;
  if (copy.is_object()) copy.erase(std::string(key));
  return copy;
}

// The House signs a record by a domain tag followed by its canonical text.
HouseStatus verify_signature(std::string_view key_text, const Json& signature, std::string_view tag,
                             std::string_view canonical) {
  // The pin is decoded first, so a bad pin is reported as MAIL_PIN_INVALID even when the signature
  // is malformed too. The sizes, 32 bytes for the key and 64 for the signature, must hold before
  // either is handed to the verifier.
  auto key = base::base64_decode(key_text);
  if (!key || key->size() != 32) return mail_refused("MAIL_PIN_INVALID");
  // A signature of another type becomes an empty text, which cannot decode to 64 bytes, so it ends
  // in MAIL_SIGNATURE_INVALID instead of a type exception from get.
  const std::string sig_text = signature.is_string() ? signature.get<std::string>() : std::string();
  auto sig = base::base64_decode(sig_text);
  if (!sig || sig->size() != 64) return mail_refused("MAIL_SIGNATURE_INVALID");
  if (!is_usable_public_key(*key)) return mail_refused("MAIL_PIN_INVALID");
  // The tag is part of the signed bytes, so a signature made for one kind of record does not
  // verify as another: an approval cannot stand in for a receipt. The tag and the text must be
  // joined with nothing between them.
  std::string message(tag);
  message.append(canonical);
  if (!signature_verifies(*key, message, *sig)) return mail_refused("MAIL_SIGNATURE_INVALID");
  return {};
}

// Maps each operation to the members it may carry besides `op`; an empty set means `op` stands
// alone. A new operation also needs a look at effect_of, which treats unlisted names as Changes,
// and at needs_intent in verify_work.
const std::map<std::string, std::set<std::string>, std::less<>>& allowed_members() {
  static const std::map<std::string, std::set<std::string>, std::less<>> kAllowed = {
      {"plan", {"account_id", "message_id", "action", "payload", "rule_id"}},
      {"status", {}},
      {"analyze", {}},
      {"cancel", {"intent_id"}},
      {"dispatch", {"intent_id"}},
      {"approve", {"intent_id", "plan_hash", "nonce"}},
      {"policy_put", {"rules", "expected_revision", "nonce"}},
  };
  return kAllowed;
}

// The approval of an "approve" answer: fresh, for this nonce and this plan.
HouseStatus check_approval_answer(const Json& request, const Json& intent, const Json& approval,
                                  std::int64_t now) {
  const Json& expires = member_or_null(approval, "expires_at");
  const Json& approved = member_or_null(approval, "approved_at");
  const Json& nonce = member_or_null(request, "nonce");
  // The types are settled here, each with its own code, because get<double> and get_ref below
  // would throw on another type. The nonce must be 16 to 128 bytes long, both ends included.
  if (!expires.is_number()) return mail_refused("MAIL_APPROVAL_EXPIRY_REQUIRED");
  if (!approved.is_number()) return mail_refused("MAIL_APPROVAL_TIME_REQUIRED");
  if (!nonce.is_string() || nonce.get_ref<const std::string&>().size() < 16 ||
      nonce.get_ref<const std::string&>().size() > 128) {
    return mail_refused("MAIL_APPROVAL_NONCE_REQUIRED");
  }
  const double e = expires.get<double>();
  const double a = approved.get<double>();
  const double n = static_cast<double>(now);
  const Json& id = member_or_null(intent, "id");
  // The approval may be dated up to 60 s ahead of this clock and may last at most 300 s. With now
  // = 1000, approved_at 1060 and expires_at 1360 just pass; approved_at 1061, expires_at 1361 or
  // an expires_at of 1000 or less fails. The request's plan_hash must be the intent's id and the
  // signed nonce must be the one sent, so an approval given for another request does not fit.
  const bool ok = text_equals(member_or_null(intent, "state"), "APPROVED") &&
                  text_equals(member_or_null(approval, "schema"), "brask.tolva.mail-approval.v1") &&
                  is_64_equal(member_or_null(request, "plan_hash"), id) &&
                  json_equal(member_or_null(approval, "approval_nonce"), nonce) && std::isfinite(e) &&
                  std::isfinite(a) && a >= 0 && a <= n + 60 && e > n && e > a && e - a <= 300;
  if (!ok) return mail_refused("MAIL_APPROVAL_RESPONSE_CHANGED");
  return {};
}

// The completion proof of a COMPLETED intent: the House receipt and the executor's receipt inside it.
HouseStatus check_completion(const Json& intent, const Json& immutable, std::string_view key_text,
                             std::string_view device_id, bool allow_fixture_receipts) {
  // Walks two nested proofs: the House receipt is verified with the pinned key, then the execution
  // receipt found inside it with the executor's key. Both are then compared with the plan and with
  // each other. It runs after check_intent has verified the approval, whose approval_id is used
  // here.
  const Json& id = member_or_null(intent, "id");
  // Plans in fixture mode are turned away before any signature work unless the caller allows them;
  // mail_work_while_authorized passes false.
  if (member_or_null(immutable, "fixture_mode") == true && !allow_fixture_receipts) {
    return mail_refused("MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION");
  }
  auto house_receipt = verify_signed_envelope(member_or_null(intent, "receipt"), key_text, kMailHouseReceiptTag);
  if (!house_receipt) return propagate(house_receipt);
  const Json& hr = *house_receipt;
  const Json& approval_id = member_or_null(member_or_null(member_or_null(intent, "approval"), "body"), "approval_id");
  // The receipt must name the same owner, account and action as the plan whose digest is the
  // intent's id.
  for (const char* key : {"owner_hash", "account_id", "action"}) {
    if (!json_equal(member_or_null(hr, key), member_or_null(immutable, key))) {
      return mail_refused("MAIL_COMPLETION_BINDING_INVALID");
    }
  }
  if (!text_equals(member_or_null(hr, "schema"), "brask.tolva.mail-house-receipt.v1") ||
      !is_64_equal(member_or_null(hr, "plan_hash"), id) || !text_equals(member_or_null(hr, "device_id"), device_id) ||
      !json_equal(member_or_null(hr, "approval_id"), approval_id)) {
    return mail_refused("MAIL_COMPLETION_BINDING_INVALID");
  }
  // The execution receipt is read from `hr`, the record parsed from the text the House signed. The
  // executor's key comes from inside that receipt, so it is the House's signature that vouches for
  // the key.
  const Json& execution = member_or_null(hr, "execution_receipt");
  const Json& executor_key = member_or_null(member_or_null(execution, "body"), "executor_key");
  if (!executor_key.is_string()) return mail_refused("MAIL_EXECUTOR_PROOF_REQUIRED");
  auto receipt = verify_signed_envelope(execution, executor_key.get_ref<const std::string&>(),
                                        kMailExecutionReceiptTag);
  if (!receipt) return propagate(receipt);
  const Json& er = *receipt;
  const Json& fixture = member_or_null(immutable, "fixture_mode");
  // Ties the executor's record to the same plan, device, approval and action, and requires both
  // receipts to state the plan's own fixture_mode. A genuine receipt for another plan fails on
  // plan_hash.
  if (!text_equals(member_or_null(er, "status"), "SUCCEEDED") || !is_64_equal(member_or_null(er, "plan_hash"), id) ||
      !text_equals(member_or_null(er, "device_id"), device_id) ||
      !json_equal(member_or_null(er, "approval_id"), member_or_null(hr, "approval_id")) ||
      !json_equal(member_or_null(er, "action"), member_or_null(immutable, "action")) ||
      !json_equal(member_or_null(er, "fixture_mode"), fixture) ||
      !json_equal(member_or_null(hr, "fixture_mode"), fixture)) {
    return mail_refused("MAIL_EXECUTION_BINDING_INVALID");
  }
  // The result has to equal the whole expected object: {"delivered": true} for a reply, {"moved":
  // true} for other actions. A reply that reports "moved" is refused.
  const Json expected = text_equals(member_or_null(immutable, "action"), "reply") ? Json{{"delivered", true}}
                                                                                   : Json{{"moved", true}};
  if (!json_equal(member_or_null(er, "result"), expected)) return mail_refused("MAIL_EXECUTION_RESULT_INVALID");
  return {};
}

// The steps go from identity to outcome: the intent's hash and scope, its match with the request,
// its state, its approval, then its receipts. Later steps compare against `id` and `immutable`, so
// the first step has to come before them.
HouseStatus check_intent(const Json& request, const Json& intent, std::string_view op, std::string_view key_text,
                         std::string_view device_id, std::string_view scope, std::int64_t now,
                         bool allow_fixture_receipts) {
  const Json& id = member_or_null(intent, "id");
  const Json& immutable = member_or_null(intent, "immutable");
  // The id must be the digest of `immutable`, so a change to any member of the plan breaks the
  // match. plan_hash and intent_hash must repeat that id, and the plan itself must name this
  // device and the scope read from the orbit.
  if (!id.is_string() || id.get_ref<const std::string&>().size() != 64 ||
      !is_64_equal(member_or_null(intent, "plan_hash"), id) || !is_64_equal(member_or_null(intent, "intent_hash"), id) ||
      !text_equals(id, base::json_digest(immutable)) || !text_equals(member_or_null(immutable, "device_id"), device_id) ||
      !text_equals(member_or_null(immutable, "scope"), scope)) {
    return mail_refused("MAIL_PLAN_BINDING_INVALID");
  }
  // A plan request has no intent_id yet, so the answer is matched by account, message and action,
  // and for a reply by its text as well. Other operations must name the intent they get back.
  // "status", "analyze" and "policy_put" may not carry an intent_id, so an intent in their answer
  // is refused here.
  if (op == "plan") {
    bool same = true;
    for (const char* key : {"account_id", "message_id", "action"}) {
      same = same && json_equal(member_or_null(immutable, key), member_or_null(request, key));
    }
    if (same && text_equals(member_or_null(request, "action"), "reply")) {
      same = json_equal(member_or_null(member_or_null(immutable, "payload"), "text"),
                        member_or_null(member_or_null(request, "payload"), "text"));
    }
    if (!same) return mail_refused("MAIL_PLAN_REQUEST_CHANGED");
  } else if (!is_64_equal(member_or_null(request, "intent_id"), id)) {
    return mail_refused("MAIL_INTENT_RESPONSE_CHANGED");
  }
  const Json& state = member_or_null(intent, "state");
  const Json& approval = member_or_null(intent, "approval");
  // "plan" and "cancel" demand their state here, and "approve" has its APPROVED state tested in
  // check_approval_answer. "dispatch" has no required state at this point; if it reports
  // COMPLETED, the receipts are checked below.
  if (op == "plan" && !text_equals(state, "PLANNED")) return mail_refused("MAIL_PLAN_NOT_REVIEWABLE");
  if (op == "cancel" && !text_equals(state, "CANCELLED")) return mail_refused("MAIL_CANCELLATION_NOT_COMMITTED");
  if (op == "approve" && !approval.is_object()) return mail_refused("MAIL_APPROVAL_REQUIRED");
  // An approval that is present is verified whatever the operation. Its time window is tested for
  // "approve" alone, so a later answer can still carry an approval that has since expired.
  if (!approval.is_null()) {
    auto record = verify_signed_envelope(approval, key_text, kMailApprovalTag);
    if (!record) return propagate(record);
    if (op == "approve") {
      if (auto ok = check_approval_answer(request, intent, *record, now); !ok) return ok;
    }
    // The signed approval holds the whole plan as well as its hash, and both must match, together
    // with the device and the scope.
    if (!is_64_equal(member_or_null(*record, "plan_hash"), id) ||
        !json_equal(member_or_null(*record, "plan"), immutable) ||
        !text_equals(member_or_null(*record, "device_id"), device_id) ||
        !text_equals(member_or_null(*record, "scope"), scope)) {
      return mail_refused("MAIL_APPROVAL_BINDING_INVALID");
    }
  }
  if (text_equals(state, "COMPLETED")) {
    return check_completion(intent, immutable, key_text, device_id, allow_fixture_receipts);
  }
  return {};
}

// 16 random bytes give 32 hex characters, the exact length verify_house_attestation demands.
// Changing one side alone makes all attested answers fail.
std::string challenge_text(base::RandomSource& random) { return base::hex_encode(random.bytes(16)); }

}  // namespace

HouseStatus mail_work::validate_request(const Json& request) {
  if (!request.is_object()) return mail_refused("MAIL_REQUEST_INVALID");
  // The size is measured on the compact text, so spacing in the source does not count; exactly
  // 65536 bytes still pass.
  if (base::compact_json(request).size() > kMailRequestLimit) return mail_refused("MAIL_REQUEST_TOO_LARGE");
  const Json& op = member_or_null(request, "op");
  const auto& allowed = allowed_members();
  // An `op` that is missing or not a string takes the same path as an unknown name, and get_ref is
  // not called on it.
  auto kind = op.is_string() ? allowed.find(op.get_ref<const std::string&>()) : allowed.end();
  if (kind == allowed.end()) return mail_refused("MAIL_OPERATION_INVALID");
  // Refuses members outside the operation's set. It does not ask for the listed ones to be
  // present, nor does it look at their values.
  for (const auto& item : request.items()) {
    if (item.key() != "op" && !kind->second.contains(item.key())) return mail_refused("MAIL_REQUEST_FIELD_INVALID");
  }
  return {};
}

// Anything other than the two reading operations counts as Changes, including an unknown or
// missing `op`, so a new operation is treated as changing until it is listed here.
HouseEffect mail_work::effect_of(const Json& request) {
  const Json& op = member_or_null(request, "op");
  return text_equals(op, "status") || text_equals(op, "analyze") ? HouseEffect::Reads : HouseEffect::Changes;
}

// The signature covers the text in `canonical`, so that text is parsed and must equal `body`
// before the signature is checked over its exact bytes. Writing the record out again could change
// spacing or number forms and break a good signature. Callers should read from the returned
// record, which is the signed one.
HouseResult<Json> verify_signed_envelope(const Json& envelope, std::string_view key_text, std::string_view tag) {
  const Json& canonical = member_or_null(envelope, "canonical");
  if (!canonical.is_string()) return mail_refused("MAIL_CANONICAL_REQUIRED");
  const std::string& text = canonical.get_ref<const std::string&>();
  auto record = base::parse_json(text);
  if (!record) return mail_refused("MAIL_CANONICAL_INVALID");
  if (!json_equal(*record, member_or_null(envelope, "body"))) return mail_refused("MAIL_SIGNED_BODY_CHANGED");
  if (auto ok = verify_signature(key_text, member_or_null(envelope, "signature"), tag, text); !ok) {
    return propagate(ok);
  }
  return std::move(*record);
}

HouseResult<Json> verify_house_attestation(const Json& answer, std::string_view key_text, std::string_view device_id,
                                           std::string_view challenge, std::string_view tag, std::int64_t now) {
  const Json& attestation = member_or_null(answer, "house_attestation");
  const Json& canonical = member_or_null(attestation, "canonical");
  if (!canonical.is_string()) return mail_refused("MAIL_ATTESTATION_REQUIRED");
  const std::string& text = canonical.get_ref<const std::string&>();
  // The size limit stands first, so a text over 4194304 bytes is not hashed or parsed.
  if (text.size() > kMailAttestationLimit ||
      !text_equals(member_or_null(attestation, "body_sha256"), base::sha256_hex(text))) {
    return mail_refused("MAIL_ATTESTATION_DIGEST_INVALID");
  }
  // Builds the envelope verify_signed_envelope expects, with the rest of the answer as its body.
  // The attestation has to be taken out because it holds the signature and cannot be part of what
  // was signed. A member added to or changed in the answer then differs from the signed text.
  const Json envelope{{"body", without_member(answer, "house_attestation")},
                      {"canonical", canonical},
                      {"signature", member_or_null(attestation, "signature")}};
  auto record = verify_signed_envelope(envelope, key_text, tag);
  if (!record) return propagate(record);
  const Json& observed = member_or_null(*record, "observed_at");
  if (!observed.is_number()) return mail_refused("MAIL_FRESHNESS_REQUIRED");
  const double at = observed.get<double>();
  // The answer must name this device and repeat the challenge of this very call, so one recorded
  // earlier does not pass. The clock may differ by 60 s either way: with now = 1000, observed_at
  // from 940 to 1060 is accepted and 939 is not.
  if (!text_equals(member_or_null(*record, "device_id"), device_id) ||
      !text_equals(member_or_null(*record, "challenge"), challenge) || !std::isfinite(at) || challenge.size() != 32 ||
      std::fabs(at - static_cast<double>(now)) > 60) {
    return mail_refused("MAIL_SCOPE_OR_FRESHNESS_INVALID");
  }
  return answer;
}

// The attestation comes first, so the members read below are already covered by the House's
// signature. Then come the schema, the scope and the messages one by one.
HouseResult<Json> verify_orbit(const Json& answer, std::string_view key_text, std::string_view device_id,
                               std::string_view challenge, const std::optional<std::string>& expected_scope,
                               std::int64_t now) {
  auto attested = verify_house_attestation(answer, key_text, device_id, challenge, kMailOrbitTag, now);
  if (!attested) return attested;
  if (!text_equals(member_or_null(answer, "schema"), "brask.tolva.mail-orbit.v1")) {
    return mail_refused("MAIL_SCHEMA_INVALID");
  }
  const Json& availability = member_or_null(answer, "availability");
  // An unavailable orbit is a valid answer and returns before scope and messages are looked at.
  // Callers must not count on a scope being there; mail_work_while_authorized tests for it.
  if (text_equals(availability, "UNAVAILABLE")) return answer;
  const Json& scope = member_or_null(answer, "scope");
  if (!is_hex64_either_case(scope)) return mail_refused("MAIL_SCOPE_INVALID");
  // Without an expected scope any well-formed one is accepted. With one, the comparison is exact,
  // letter case included.
  if (expected_scope && (expected_scope->size() != 64 || !text_equals(scope, *expected_scope))) {
    return mail_refused("MAIL_OLD_SCOPE");
  }
  const Json& messages = member_or_null(answer, "messages");
  if (!messages.is_array() || messages.size() > kMailOrbitMessageLimit) return mail_refused("MAIL_MESSAGES_INVALID");
  if (!text_equals(availability, "READY")) return mail_refused("MAIL_AVAILABILITY_INVALID");
  // Holds ids across all accounts, so the same id under two accounts is refused as well. An id
  // that is not a string is entered as an empty text and then fails the hex test below.
  std::set<std::string> seen;
  for (const Json& message : messages) {
    const Json& account = member_or_null(message, "account_id");
    if (!account.is_string() || account.get_ref<const std::string&>().empty() ||
        account.get_ref<const std::string&>().size() > 128) {
      return mail_refused("MAIL_ACCOUNT_INVALID");
    }
    // The account is named three times, in the message, as its source and in its provenance, and
    // all three must agree.
    if (!json_equal(member_or_null(message, "source_account"), account) ||
        !json_equal(member_or_null(member_or_null(message, "provenance"), "source_account"), account)) {
      return mail_refused("MAIL_ACCOUNT_BINDING_INVALID");
    }
    const Json& id = member_or_null(message, "id");
    if (!seen.insert(id.is_string() ? id.get<std::string>() : std::string()).second) {
      return mail_refused("MAIL_ACCOUNT_BINDING_INVALID");
    }
    if (!is_hex64_either_case(id) || !is_hex64_either_case(member_or_null(message, "message_revision"))) {
      return mail_refused("MAIL_MESSAGE_PROOF_INVALID");
    }
  }
  return answer;
}

HouseResult<Json> verify_work(const Json& request, const Json& answer, std::string_view key_text,
                              std::string_view device_id, std::string_view challenge, std::string_view scope,
                              std::int64_t now, bool allow_fixture_receipts) {
  auto attested = verify_house_attestation(answer, key_text, device_id, challenge, kMailWorkTag, now);
  if (!attested) return attested;
  // Both tests are needed to accept the boolean true and nothing else.
  if (member_or_null(answer, "ok") != true || !member_or_null(answer, "ok").is_boolean()) {
    return mail_refused("MAIL_WORK_REFUSED");
  }
  const Json& op_value = member_or_null(request, "op");
  const std::string op = op_value.is_string() ? op_value.get<std::string>() : std::string();
  // These four operations act on one intent, so an answer without it proves nothing about the
  // outcome. For other operations a missing intent is fine, but one that is present is still
  // checked below.
  const bool needs_intent = op == "plan" || op == "cancel" || op == "approve" || op == "dispatch";
  if (needs_intent && !member_or_null(answer, "intent").is_object()) return mail_refused("MAIL_INTENT_REQUIRED");
  if (answer.contains("intent")) {
    if (auto ok = check_intent(request, answer["intent"], op, key_text, device_id, scope, now, allow_fixture_receipts);
        !ok) {
      return propagate(ok);
    }
  }
  // The stored policy must equal the rules that were sent, so a policy altered on the way is not
  // reported as saved.
  if (op == "policy_put" &&
      !json_equal(member_or_null(member_or_null(answer, "data"), "policy"), member_or_null(request, "rules"))) {
    return mail_refused("MAIL_POLICY_RESPONSE_CHANGED");
  }
  if (answer.contains("analysis") && !text_equals(member_or_null(answer["analysis"], "scope"), scope)) {
    return mail_refused("MAIL_ANALYSIS_SCOPE_CHANGED");
  }
  return answer;
}

// Finds the planned message in the orbit by id and account together, compares its revisions and
// digests with the plan, then checks that the message matches its own canonical text.
HouseStatus verify_plan_source(const Json& intent, const Json& orbit) {
  const Json& immutable = member_or_null(intent, "immutable");
  const Json& messages = member_or_null(orbit, "messages");
  if (!messages.is_array()) return mail_refused("MAIL_CURRENT_SOURCE_REQUIRED");
  // Points into `orbit`, which the caller keeps alive for the whole call; no message is copied.
  const Json* message = nullptr;
  for (const Json& m : messages) {
    if (json_equal(member_or_null(m, "id"), member_or_null(immutable, "message_id")) &&
        json_equal(member_or_null(m, "account_id"), member_or_null(immutable, "account_id"))) {
      message = &m;
      break;
    }
  }
  if (message == nullptr) return mail_refused("MAIL_CURRENT_MESSAGE_REQUIRED");
  bool fresh = true;
  for (const char* key : {"message_revision", "message_sha256", "account_revision", "account_config_sha256"}) {
    const Json& value = member_or_null(*message, key);
    // A null is rejected first, since a member missing on both sides would otherwise compare as
    // equal.
    fresh = fresh && !value.is_null() && json_equal(value, member_or_null(immutable, key));
  }
  fresh = fresh && json_equal(member_or_null(immutable, "source"), member_or_null(*message, "provenance")) &&
          json_equal(member_or_null(immutable, "scope"), member_or_null(orbit, "scope"));
  if (!fresh) return mail_refused("MAIL_FRESH_SOURCE_CHANGED");
  const Json& canonical = member_or_null(*message, "message_canonical");
  if (!canonical.is_string()) return mail_refused("MAIL_MESSAGE_CANONICAL_REQUIRED");
  auto parsed = base::parse_json(canonical.get_ref<const std::string&>());
  if (!parsed) return mail_refused("MAIL_MESSAGE_CANONICAL_INVALID");
  // The canonical text cannot hold itself or its own digest, so both members are removed before
  // the comparison. The digest is then checked over the text exactly as received.
  Json bare = without_member(without_member(*message, "message_canonical"), "message_sha256");
  if (!json_equal(*parsed, bare) ||
      !text_equals(member_or_null(*message, "message_sha256"), base::sha256_hex(canonical.get_ref<const std::string&>()))) {
    return mail_refused("MAIL_MESSAGE_CHANGED");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------

HouseResult<Json> Desktop::mail_orbit() {
  // The same challenge goes into the address and into the check, which ties the answer to this
  // call. now() is read after the answer has arrived, so the 60 s window is measured at that
  // moment.
  const std::string challenge = challenge_text(*env_.random);
  auto answer = signed_call(HouseEffect::Reads, "GET", "/mail/orbit?challenge=" + challenge);
  if (!answer) return answer;
  if (!store_.house_pubkey_b64) return house_fail(HouseError::fake_house("House pin required"));
  return verify_orbit(*answer, *store_.house_pubkey_b64, store_.device_id, challenge, std::nullopt,
                      static_cast<std::int64_t>(now()));
}

// Passes an empty AuthorityCheck, which skips the authority tests.
HouseResult<Json> Desktop::mail_work(const Json& request) { return mail_work_while_authorized(request, {}); }

// Reads a verified orbit first, because its scope is what the work answer must be bound to, and
// then sends the request. The request is validated before any call goes out, so a malformed one
// costs no traffic.
HouseResult<Json> Desktop::mail_work_while_authorized(const Json& request, const AuthorityCheck& check) {
  constexpr std::string_view kChanged = "MAIL_AUTHORITY_CHANGED";
  if (check && !check()) return mail_refused(kChanged);
  if (auto ok = mail_work::validate_request(request); !ok) return propagate(ok);
  auto orbit = mail_orbit();
  if (!orbit) return orbit;
  // Asked again because reading the orbit took a round trip, during which the authority may have
  // ended. The check is also handed to signed_call_checked for the request itself.
  if (check && !check()) return mail_refused(kChanged);
  const Json& scope = member_or_null(*orbit, "scope");
  if (!scope.is_string()) return mail_refused("MAIL_UNAVAILABLE");
  // The orbit used its own challenge; a new one keeps the two answers from being exchanged.
  const std::string challenge = challenge_text(*env_.random);
  auto answer = signed_call_checked(mail_work::effect_of(request), "POST", "/mail/work?challenge=" + challenge,
                                    &request, check, kChanged);
  if (!answer) return answer;
  if (!store_.house_pubkey_b64) return house_fail(HouseError::fake_house("House pin required"));
  auto verified = verify_work(request, *answer, *store_.house_pubkey_b64, store_.device_id, challenge,
                              scope.get_ref<const std::string&>(), static_cast<std::int64_t>(now()), false);
  if (!verified) return verified;
  // A plan must also match the message in the orbit read just before the request, so a message
  // that changed in between makes the plan fail.
  if (text_equals(member_or_null(request, "op"), "plan")) {
    if (auto ok = verify_plan_source(member_or_null(*verified, "intent"), *orbit); !ok) {
      return propagate(ok);
    }
  }
  return verified;
}

}  // namespace tolva::house
