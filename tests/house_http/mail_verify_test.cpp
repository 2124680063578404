// The mail work rule book as pure checks: the request check, signed records, the attestation over an
// answer, the orbit, the work answer with its approval and receipts, and the plan's source message. Every
// member of a signed answer is bent in turn; the answers are signed with the fake House's keys, and now is
// fixed.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/house_client/mail_work.hpp"
#include "tests/fakes/fake_house.hpp"

namespace tolva::house {
namespace {

using base::Json;
using tolva::testing::FakeHouse;
using Signer = FakeHouse::Signer;

// Passed to the checks as the current time, in seconds. The observed, approval and expiry times
// below are offsets from it, so the limits can be hit to the second whatever the real clock says.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kDevice = "dev-0011223344556677";
// 32 characters long, and the length matters: the attestation test shows that a challenge of 31 is
// refused even when the answer echoes it correctly.
const std::string kChallenge(32, 'c');
// 64 hex digits, the form a scope must have. Cases that need another well-formed scope use 64
// times b, so that the mismatch and not the form is what gets refused.
const std::string kScope(64, 'a');

// The code of a refusal, or "" for an accepted value.
template <class T>
std::string code_of(const HouseResult<T>& result) {
  if (result) return "";
  // Not fatal, so a failure of the wrong kind is reported and its detail is still compared with
  // the code the case wants.
  EXPECT_EQ(result.error().kind, HouseErrorKind::Refused) << result.error().display();
  return result.error().detail;
}

// The checks are called directly with values built here. The fake House supplies the keys and the
// signatures, so a case can have any content signed properly and be refused for that content
// alone.
class MailVerifyTest : public ::testing::Test {
 protected:
  // The House's public key as base64 text, handed to the checks as the pinned key that signatures
  // must match.
  std::string key() const { return house_.house_pubkey_b64(); }

  // The three members that tie an answer to this device, challenge and time, plus what the test
  // adds. Tests bend the result before it is signed.
  Json body(Json extra = Json::object()) const {
    Json b{{"device_id", kDevice}, {"challenge", kChallenge}, {"observed_at", kNow}};
    // Runs after the defaults are set, so a member of the same name in extra replaces the default
    // instead of being ignored.
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }

  FakeHouse house_;
};

TEST_F(MailVerifyTest, RequestsAreCheckedBeforeTheyLeave) {
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  // The size is checked before op: a large request with op 7 is too large, not an invalid
  // operation. In the case at the limit, the text around the x value takes 22 bytes, so 65514 + 22
  // = 65536 passes the size check and falls on the unknown member x. Member names are checked per
  // operation but values are not: a plan with account_id 1 and a null message_id is accepted.
  const Case kCases[] = {
      {"not an object", Json::array({"plan"}), "MAIL_REQUEST_INVALID"},
      {"too large before op is read", Json{{"op", 7}, {"pad", std::string(65536, 'x')}}, "MAIL_REQUEST_TOO_LARGE"},
      {"exactly the limit", Json{{"op", "status"}, {"x", std::string(65536 - 22, 'x')}}, "MAIL_REQUEST_FIELD_INVALID"},
      {"op not text", Json{{"op", 1}}, "MAIL_OPERATION_INVALID"},
      {"unknown op", Json{{"op", "delete"}}, "MAIL_OPERATION_INVALID"},
      {"plan with a note", Json{{"op", "plan"}, {"note", "x"}}, "MAIL_REQUEST_FIELD_INVALID"},
      {"status with intent_id", Json{{"op", "status"}, {"intent_id", "x"}}, "MAIL_REQUEST_FIELD_INVALID"},
      {"plan, all members", Json{{"op", "plan"}, {"account_id", 1}, {"message_id", nullptr}, {"action", "reply"}, {"payload", {}}, {"rule_id", "r"}}, ""},
      {"approve", Json{{"op", "approve"}, {"intent_id", "i"}, {"plan_hash", "h"}, {"nonce", "n"}}, ""},
      {"policy_put", Json{{"op", "policy_put"}, {"rules", {}}, {"expected_revision", nullptr}, {"nonce", "n"}}, ""},
      {"cancel with plan_hash", Json{{"op", "cancel"}, {"intent_id", "i"}, {"plan_hash", "h"}}, "MAIL_REQUEST_FIELD_INVALID"},
      {"analyze alone", Json{{"op", "analyze"}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = mail_work::validate_request(c.request);
    EXPECT_EQ(checked ? std::string() : checked.error().detail, c.want);
  }
  // The size is the compact text's: 65,537 bytes is one too many.
  Json big{{"op", "status"}, {"x", ""}};
  // With x still empty the compact text is 22 bytes, so the filler is 65515 characters and the
  // total 65537. Measuring first keeps the sum right if the other members change.
  big["x"] = std::string(65537 - base::compact_json(big).size(), 'x');
  // Confirms the filler arithmetic first, so the refusal below is known to come from one byte over
  // the limit.
  ASSERT_EQ(base::compact_json(big).size(), 65537u);
  EXPECT_EQ(mail_work::validate_request(big).error().detail, "MAIL_REQUEST_TOO_LARGE");
}

// An envelope holds the record as body, the signed text as canonical, and the signature. The check
// has to tie the three together: the text must parse to exactly the body, and the signature must
// cover the text under the expected tag and key.
TEST_F(MailVerifyTest, ASignedRecordMustCarryItsTextUnchangedAndTheSignatureOfTheKey) {
  const Json record{{"schema", "s"}, {"n", 1}};
  const Json good = house_.mail_envelope(record, kMailApprovalTag);
  struct Case {
    const char* name;
    // Gets a copy of the envelope and of the key text, and may change either; the tag expected by
    // the check stays the same.
    std::function<void(Json&, std::string&)> bend;
    std::string want;
  };
  // The body is compared strictly: 1.0 in place of 1 is a change, though the numbers are equal in
  // value, and so is an added member that is null. Each kind of damage has its own code, so the
  // codes also show which step refused.
  const Case kCases[] = {
      {"as signed", [](Json&, std::string&) {}, ""},
      {"other spacing and order", [&](Json& e, std::string&) {
         // Still the same record: only its text differs from the compact one, so the signature must be over it.
         const std::string text = "{ \"schema\" : \"s\", \"n\" : 1 }";
         e["canonical"] = text;
         // The signed bytes are the tag followed directly by the text. Signing the spaced text and
         // getting an acceptance shows that the check uses the text as it came and does not write
         // the record out again.
         e["signature"] = house_.sign(std::string(kMailApprovalTag) + text);
       }, ""},
      {"no canonical", [](Json& e, std::string&) { e.erase("canonical"); }, "MAIL_CANONICAL_REQUIRED"},
      {"not an object", [](Json& e, std::string&) { e = "x"; }, "MAIL_CANONICAL_REQUIRED"},
      {"canonical not JSON", [](Json& e, std::string&) { e["canonical"] = "{"; }, "MAIL_CANONICAL_INVALID"},
      {"body member changed", [](Json& e, std::string&) { e["body"]["n"] = 2; }, "MAIL_SIGNED_BODY_CHANGED"},
      {"body 1.0 for 1", [](Json& e, std::string&) { e["body"]["n"] = 1.0; }, "MAIL_SIGNED_BODY_CHANGED"},
      {"body member added", [](Json& e, std::string&) { e["body"]["x"] = nullptr; }, "MAIL_SIGNED_BODY_CHANGED"},
      {"body member removed", [](Json& e, std::string&) { e["body"].erase("n"); }, "MAIL_SIGNED_BODY_CHANGED"},
      {"key of 31 bytes before the signature", [](Json& e, std::string& k) {
         k = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
         // The signature is broken as well as the key. The expected code is the one for the key,
         // which fixes the order: the key is checked before the signature is looked at.
         e["signature"] = 5;
       }, "MAIL_PIN_INVALID"},
      {"key not base64", [](Json&, std::string& k) { k = "not base64!"; }, "MAIL_PIN_INVALID"},
      {"signature not text", [](Json& e, std::string&) { e["signature"] = 5; }, "MAIL_SIGNATURE_INVALID"},
      {"signature empty", [](Json& e, std::string&) { e["signature"] = ""; }, "MAIL_SIGNATURE_INVALID"},
      {"signature of 63 bytes", [](Json& e, std::string&) {
         // Valid base64 that decodes to one byte less than a signature has, so decoding succeeds
         // and the length is what is wrong.
         e["signature"] = base::base64_encode(std::string(63, '\x01'));
       }, "MAIL_SIGNATURE_INVALID"},
      {"another key's signature", [&](Json& e, std::string&) {
         // Same record, same tag and a well-formed signature; the one difference is whose key made
         // it.
         e = house_.mail_envelope(record, kMailApprovalTag, Signer::Foreign);
       }, "MAIL_SIGNATURE_INVALID"},
      {"another tag", [&](Json& e, std::string&) { e = house_.mail_envelope(record, kMailWorkTag); }, "MAIL_SIGNATURE_INVALID"},
      {"a key off the curve", [](Json&, std::string& k) {
         // 32 bytes is the right length for a key, so a length check alone would let this through.
         // It must be refused as a bad key, not later as a bad signature.
         k = base::base64_encode(std::string(32, '\xff'));
       }, "MAIL_PIN_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so that one case's bend does not carry over into the next.
    Json envelope = good;
    std::string key_text = key();
    c.bend(envelope, key_text);
    auto verified = verify_signed_envelope(envelope, key_text, kMailApprovalTag);
    EXPECT_EQ(code_of(verified), c.want);
    if (verified) {
      // What comes back is the record itself, without the envelope. This also holds for the text
      // with other spacing and order.
      EXPECT_EQ(*verified, record);
    }
  }
}

// An attestation holds a canonical text of the answer, that text's digest and a signature. Bending
// before signing gives a properly signed answer with wrong content; bending afterwards gives an
// answer that no longer fits its signature. The two must fail with different codes.
TEST_F(MailVerifyTest, AnAttestationBindsTheWholeAnswerToThisDeviceChallengeAndTime) {
  struct Case {
    const char* name;
    std::function<void(Json& body)> before;   // bent, then attested
    std::function<void(Json& answer)> after;  // bent after attestation
    std::string want;
    // The challenge the client expects. The case with a short one sets it here and in the body
    // alike, so the two agree and the length is the only thing left to refuse.
    std::string challenge = kChallenge;
  };
  // The time limit is 60 seconds either way and includes the limit: kNow - 60 and kNow + 60 pass,
  // 61 fails on both sides. A fraction such as kNow + 59.5 is a valid time, but the same number as
  // text is not and counts as no time at all.
  const Case kCases[] = {
      {"as attested", {}, {}, ""},
      {"60 s old", [](Json& b) { b["observed_at"] = kNow - 60; }, {}, ""},
      {"60 s ahead", [](Json& b) { b["observed_at"] = kNow + 60; }, {}, ""},
      {"fractional", [](Json& b) { b["observed_at"] = kNow + 59.5; }, {}, ""},
      {"61 s old", [](Json& b) { b["observed_at"] = kNow - 61; }, {}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"61 s ahead", [](Json& b) { b["observed_at"] = kNow + 61; }, {}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"observed_at a string", [](Json& b) { b["observed_at"] = "1800000000"; }, {}, "MAIL_FRESHNESS_REQUIRED"},
      {"no observed_at", [](Json& b) { b.erase("observed_at"); }, {}, "MAIL_FRESHNESS_REQUIRED"},
      {"another device", [](Json& b) { b["device_id"] = "dev-other"; }, {}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"another challenge", [](Json& b) { b["challenge"] = std::string(32, 'd'); }, {}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"a short challenge echoed", [](Json& b) { b["challenge"] = std::string(31, 'c'); }, {}, "MAIL_SCOPE_OR_FRESHNESS_INVALID", std::string(31, 'c')},
      {"device_id changed after", {}, [](Json& a) { a["device_id"] = "dev-other"; }, "MAIL_SIGNED_BODY_CHANGED"},
      {"member added after", {}, [](Json& a) { a["extra"] = true; }, "MAIL_SIGNED_BODY_CHANGED"},
      {"member removed after", {}, [](Json& a) { a.erase("challenge"); }, "MAIL_SIGNED_BODY_CHANGED"},
      {"observed_at changed after", {}, [](Json& a) { a["observed_at"] = kNow + 1; }, "MAIL_SIGNED_BODY_CHANGED"},
      {"no attestation", {}, [](Json& a) { a.erase("house_attestation"); }, "MAIL_ATTESTATION_REQUIRED"},
      {"not an object", {}, [](Json& a) { a = Json::array(); }, "MAIL_ATTESTATION_REQUIRED"},
      {"canonical not text", {}, [](Json& a) { a["house_attestation"]["canonical"] = 1; }, "MAIL_ATTESTATION_REQUIRED"},
      {"upper-case digest", {}, [](Json& a) {
         std::string d = a["house_attestation"]["body_sha256"];
         // The cast to unsigned char is needed because toupper is undefined for negative values,
         // which a plain char may hold.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // Still the digest of the same text, in other letters: the digest is compared as
         // lower-case text, not by the bytes it stands for.
         a["house_attestation"]["body_sha256"] = d;
       }, "MAIL_ATTESTATION_DIGEST_INVALID"},
      {"digest missing", {}, [](Json& a) { a["house_attestation"].erase("body_sha256"); }, "MAIL_ATTESTATION_DIGEST_INVALID"},
      {"canonical above 4 MiB", {}, [](Json& a) {
         // 4 MiB is 4 * 1024 * 1024 = 4194304 bytes, so this is one byte over.
         const std::string big(4194305, ' ');
         a["house_attestation"]["canonical"] = big;
         // The digest is made to fit the oversized text. Without this line the case would be
         // refused for a wrong digest, and would pass even if there were no size limit.
         a["house_attestation"]["body_sha256"] = base::sha256_hex(big);
       }, "MAIL_ATTESTATION_DIGEST_INVALID"},
      {"signature bent", {}, [](Json& a) { a["house_attestation"]["signature"] = base::base64_encode(std::string(64, 'x')); }, "MAIL_SIGNATURE_INVALID"},
      {"another House signed", {}, {}, "MAIL_SIGNATURE_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json b = body(Json{{"ok", true}});
    // Cases without a bend leave the function empty, and calling an empty std::function throws,
    // hence the test here and for after.
    if (c.before) c.before(b);
    // The foreign signer is chosen by the case's name. Whoever renames that case must change the
    // text here too, or the answer is signed by the House and accepted.
    Json answer = house_.mail_attest(b, kMailWorkTag,
                                     std::string(c.name) == "another House signed" ? Signer::Foreign : Signer::House);
    if (c.after) c.after(answer);
    auto verified = verify_house_attestation(answer, key(), kDevice, c.challenge, kMailWorkTag, kNow);
    EXPECT_EQ(code_of(verified), c.want);
    if (verified) {
      EXPECT_EQ(*verified, answer) << "the answer comes back unchanged";
    }
  }
}

// Beyond the attestation, an orbit must have the known schema, a well-formed scope and a list of
// at most 500 messages, and each message must name one account consistently and carry its own id
// and revision.
TEST_F(MailVerifyTest, AnOrbitIsASignedListOfAdmittedMessagesOfOneScope) {
  // Both messages belong to one account and differ in their id, so the unbent list is accepted and
  // a case can create a clash by copying one member.
  const Json m1 = FakeHouse::mail_message(std::string(64, '1'), "acc-1", "me@x.example", "news@y", "hi", true);
  const Json m2 = FakeHouse::mail_message(std::string(64, '2'), "acc-1", "me@x.example", "news@y", "hi", false);
  // Bends the body and then signs it, so the signature fits in each case and a refusal comes from
  // the content of the orbit.
  auto orbit = [&](std::function<void(Json&)> bend) {
    Json b = body(Json{{"schema", "brask.tolva.mail-orbit.v1"}, {"availability", "READY"}, {"scope", kScope},
                       {"messages", Json::array({m1, m2})}});
    if (bend) bend(b);
    // Signed under the orbit's own tag, not the one for work answers; a signature made under one
    // tag does not hold under another.
    return house_.mail_attest(b, kMailOrbitTag);
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> bend;
    std::string want;
    // The scope the caller already knows, or nothing when it has none to compare. The orbit's
    // scope is 64 times a, so expecting 64 times b makes it an old scope although it is well
    // formed.
    std::optional<std::string> expected_scope = std::nullopt;
  };
  // An orbit that says UNAVAILABLE needs neither scope nor messages. The bends go to the second
  // message, since a check that looked at the first one only would miss them. Two messages with
  // one id are refused even though each is valid alone. An upper-case scope is accepted here,
  // unlike an upper-case digest in an attestation.
  const Case kCases[] = {
      {"as signed", {}, ""},
      {"of the expected scope", {}, "", kScope},
      {"of an older scope", {}, "MAIL_OLD_SCOPE", std::string(64, 'b')},
      {"upper-case scope", [](Json& b) { b["scope"] = std::string(64, 'A'); }, ""},
      {"unavailable, nothing else", [this](Json& b) { b = body(Json{{"schema", "brask.tolva.mail-orbit.v1"}, {"availability", "UNAVAILABLE"}}); }, ""},
      {"another schema", [](Json& b) { b["schema"] = "brask.tolva.mail-orbit.v2"; }, "MAIL_SCHEMA_INVALID"},
      {"scope of 63", [](Json& b) { b["scope"] = std::string(63, 'a'); }, "MAIL_SCOPE_INVALID"},
      {"scope not hex", [](Json& b) { b["scope"] = std::string(64, 'g'); }, "MAIL_SCOPE_INVALID"},
      {"messages not a list", [](Json& b) { b["messages"] = Json::object(); }, "MAIL_MESSAGES_INVALID"},
      {"501 messages", [](Json& b) { b["messages"] = Json::array(); for (int i = 0; i < 501; ++i) b["messages"].push_back(i); }, "MAIL_MESSAGES_INVALID"},
      {"other availability", [](Json& b) { b["availability"] = "LATER"; }, "MAIL_AVAILABILITY_INVALID"},
      {"account empty", [](Json& b) { b["messages"][1]["account_id"] = ""; }, "MAIL_ACCOUNT_INVALID"},
      {"account of 129", [](Json& b) { b["messages"][1]["account_id"] = std::string(129, 'a'); }, "MAIL_ACCOUNT_INVALID"},
      {"source_account differs", [](Json& b) { b["messages"][1]["source_account"] = "acc-2"; }, "MAIL_ACCOUNT_BINDING_INVALID"},
      {"provenance account differs", [](Json& b) { b["messages"][1]["provenance"]["source_account"] = "acc-2"; }, "MAIL_ACCOUNT_BINDING_INVALID"},
      {"two with one id", [](Json& b) { b["messages"][1]["id"] = b["messages"][0]["id"]; }, "MAIL_ACCOUNT_BINDING_INVALID"},
      {"id not 64-hex", [](Json& b) { b["messages"][1]["id"] = "m2"; }, "MAIL_MESSAGE_PROOF_INVALID"},
      {"revision missing", [](Json& b) { b["messages"][1].erase("message_revision"); }, "MAIL_MESSAGE_PROOF_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json answer = orbit(c.bend);
    EXPECT_EQ(code_of(verify_orbit(answer, key(), kDevice, kChallenge, c.expected_scope, kNow)), c.want);
  }
  // 500 messages pass.
  const Json full = orbit([&](Json& b) {
    // Drops the two default messages, so the count is exactly the 500 pushed below.
    b["messages"] = Json::array();
    for (int i = 0; i < 500; ++i) {
      // 64 digits and the terminating zero.
      char id[65];
      // Pads the counter with zeros to 64 hex digits: 255 becomes 62 zeros and ff. Each id is thus
      // well formed and different from the others, as the duplicate check requires.
      std::snprintf(id, sizeof id, "%064x", i);
      b["messages"].push_back(FakeHouse::mail_message(id, "acc-1", "me@x.example", "s", "p", false));
    }
  });
  // Together with the case of 501 this fixes the limit: 500 is the largest list accepted.
  EXPECT_EQ(code_of(verify_orbit(full, key(), kDevice, kChallenge, std::nullopt, kNow)), "");
}

// The records of one completed "reply" plan, each bendable before it is signed.
struct WorkParts {
  // The plan proper. Its digest serves as the intent's id, so changing a member here gives the
  // plan another id, and a case that does so must also update the request's intent_id.
  Json immutable{{"account_id", "acc-1"},        {"account_config_sha256", std::string(64, '3')},
                 {"account_revision", "r1"},     {"action", "reply"},
                 {"device_id", kDevice},         {"fixture_mode", false},
                 {"message_id", std::string(64, '1')},
                 {"message_revision", std::string(64, '4')},
                 {"message_sha256", std::string(64, '5')},
                 {"owner_hash", std::string(64, '6')},
                 {"payload", {{"text", "Thanks!"}}},
                 {"scope", kScope},             {"source", {{"source_account", "acc-1"}}}};
  // Valid at kNow: approved 10 seconds ago and open for 200 more, a window of 210 seconds against
  // the 300 allowed. The nonce is the one the approve request carries. The plan and its hash are
  // missing here because build() fills them in.
  Json approval{{"schema", "brask.tolva.mail-approval.v1"}, {"device_id", kDevice}, {"scope", kScope},
                {"approval_id", "ap-1"}, {"approval_nonce", "native-mail-review-0001"},
                {"approved_at", kNow - 10}, {"expires_at", kNow + 200}};
  // The House's own receipt. The plan's hash, owner, account and action are left out for build()
  // to copy from the plan, so they follow a bent plan.
  Json house_receipt{{"schema", "brask.tolva.mail-house-receipt.v1"}, {"device_id", kDevice}, {"approval_id", "ap-1"},
                     {"fixture_mode", false}};
  // The executor's receipt, which travels inside the House's. The result has to fit the action:
  // delivered for a reply, moved for move_junk, and nothing besides.
  Json execution{{"schema", "brask.tolva.mail-execution-receipt.v1"}, {"status", "SUCCEEDED"}, {"device_id", kDevice},
                 {"approval_id", "ap-1"}, {"fixture_mode", false}, {"result", {{"delivered", true}}}};
  Json intent_extra = Json::object();  // members set on the intent after it is built
  Json body_extra = Json::object();    // members set on the body
  // A completed intent must come with a receipt. Cases for earlier states such as PLANNED or
  // APPROVED change this and switch the receipt off.
  std::string state = "COMPLETED";
  // Approval and House receipt are signed by the House, the execution receipt by the executor with
  // a key of its own. Changing one signer lets a case break one signature and leave the others
  // intact.
  Signer approval_signer = Signer::House, receipt_signer = Signer::House, execution_signer = Signer::Executor;
  bool with_approval = true, with_receipt = true;

  // Puts the answer together from the inside out: plan, approval, execution receipt, House
  // receipt, intent, body. Each signed part is finished before it is signed and placed in the
  // next, so the signatures fit whatever a case has bent.
  Json build(const FakeHouse& house) const {
    // Taken after the case's bends, so the id matches the plan as it now stands.
    const std::string id = base::json_digest(immutable);
    Json intent{{"id", id}, {"plan_hash", id}, {"intent_hash", id}, {"immutable", immutable}, {"state", state}};
    if (with_approval) {
      Json a = approval;
      // Filled in only when the case has not set it. That is how a case can sign an approval with
      // a wrong hash while the others get the right one.
      if (!a.contains("plan_hash")) a["plan_hash"] = id;
      if (!a.contains("plan")) a["plan"] = immutable;
      intent["approval"] = house.mail_envelope(a, kMailApprovalTag, approval_signer);
    }
    if (with_receipt) {
      Json e = execution;
      // contains() is also true for a member that is null, so the case without an executor key
      // keeps its null instead of getting the real key.
      if (!e.contains("executor_key")) e["executor_key"] = house.executor_pubkey_b64();
      for (const char* k : {"plan_hash"}) if (!e.contains(k)) e[k] = id;
      if (!e.contains("action")) e["action"] = immutable["action"];
      Json h = house_receipt;
      if (!h.contains("plan_hash")) h["plan_hash"] = id;
      for (const char* k : {"owner_hash", "account_id", "action"}) if (!h.contains(k)) h[k] = immutable[k];
      // The execution receipt goes in before the House receipt is signed, so the House's signature
      // covers the executor's whole envelope.
      h["execution_receipt"] = house.mail_envelope(e, kMailExecutionReceiptTag, execution_signer);
      intent["receipt"] = house.mail_envelope(h, kMailHouseReceiptTag, receipt_signer);
    }
    // Applied after the approval and receipts are signed. A case can thus give the intent another
    // plan_hash while the signed parts keep the plan's real digest.
    for (auto& [k, v] : intent_extra.items()) intent[k] = v;
    Json body{{"device_id", kDevice}, {"challenge", kChallenge}, {"observed_at", kNow}, {"ok", true}, {"intent", intent}};
    for (auto& [k, v] : body_extra.items()) body[k] = v;
    // A null intent in body_extra is a sign to leave the member out, so the answer has no intent
    // at all rather than a null one.
    if (body_extra.contains("intent") && body_extra["intent"].is_null()) body.erase("intent");
    // The attestation comes last and covers the bent body, so it verifies in each case and the
    // refusals come from the checks behind it.
    return house.mail_attest(body, kMailWorkTag);
  }
  // Computed afresh on each call. A bend that needs the new id has to change the plan first and
  // call this afterwards.
  std::string id() const { return base::json_digest(immutable); }
};

// Starts from a completed dispatch that is accepted and breaks one tie at a time between the
// request, the plan, the approval and the two receipts.
TEST_F(MailVerifyTest, AWorkAnswerBindsItsPlanApprovalAndReceiptsToThisRequest) {
  struct Case {
    const char* name;
    std::string op;
    std::function<void(WorkParts&, Json& request)> bend;
    std::string want;
  };
  // Makes a bend that sets one member of the request and leaves the answer alone.
  auto set = [](const char* key, Json value) {
    return [key, value](WorkParts&, Json& r) { r[key] = value; };
  };
  // ok must be the boolean true; "true" and 1 are refusals. An approval may stay open for 300
  // seconds: approved at kNow - 100 and expiring at kNow + 200 passes, one second earlier fails.
  // An expiry equal to kNow has already passed. The fixture plan also has a wrongly signed
  // receipt, yet is refused as a fixture, so that check comes before the signature. A policy must
  // come back exactly, so 1.0 for 1 counts as changed.
  const Case kCases[] = {
      {"a completed dispatch", "dispatch", {}, ""},
      {"ok a string", "dispatch", [](WorkParts& p, Json&) { p.body_extra["ok"] = "true"; }, "MAIL_WORK_REFUSED"},
      {"ok the number 1", "dispatch", [](WorkParts& p, Json&) { p.body_extra["ok"] = 1; }, "MAIL_WORK_REFUSED"},
      {"no intent", "dispatch", [](WorkParts& p, Json&) { p.body_extra["intent"] = nullptr; }, "MAIL_INTENT_REQUIRED"},
      {"id upper-case", "dispatch", [](WorkParts& p, Json& r) {
         std::string id = p.id();
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The three ids and the request agree with each other in upper case, so comparing them
         // among themselves finds nothing; they no longer equal the plan's lower-case digest.
         p.intent_extra = {{"id", id}, {"plan_hash", id}, {"intent_hash", id}};
         r["intent_id"] = id;
       }, "MAIL_PLAN_BINDING_INVALID"},
      {"plan_hash differs", "dispatch", [](WorkParts& p, Json&) { p.intent_extra["plan_hash"] = std::string(64, 'f'); }, "MAIL_PLAN_BINDING_INVALID"},
      {"intent_hash differs", "dispatch", [](WorkParts& p, Json&) { p.intent_extra["intent_hash"] = std::string(64, 'f'); }, "MAIL_PLAN_BINDING_INVALID"},
      {"id not the plan's digest", "dispatch", [](WorkParts& p, Json& r) {
         const std::string other(64, 'e');
         // A well-formed id used consistently in the intent and the request. It can be caught only
         // by computing the plan's digest again.
         p.intent_extra = {{"id", other}, {"plan_hash", other}, {"intent_hash", other}};
         r["intent_id"] = other;
       }, "MAIL_PLAN_BINDING_INVALID"},
      {"plan for another device", "dispatch", [](WorkParts& p, Json& r) { p.immutable["device_id"] = "dev-x"; r["intent_id"] = p.id(); }, "MAIL_PLAN_BINDING_INVALID"},
      {"plan of another scope", "dispatch", [](WorkParts& p, Json& r) { p.immutable["scope"] = std::string(64, 'b'); r["intent_id"] = p.id(); }, "MAIL_PLAN_BINDING_INVALID"},
      {"dispatch of another intent", "dispatch", set("intent_id", std::string(64, '9')), "MAIL_INTENT_RESPONSE_CHANGED"},
      {"status answered with an intent", "status", [](WorkParts&, Json& r) { r.erase("intent_id"); }, "MAIL_INTENT_RESPONSE_CHANGED"},
      {"plan answered", "plan", [](WorkParts& p, Json& r) {
         p.state = "PLANNED"; p.with_approval = p.with_receipt = false;
         // Replaces the whole request, because a plan request has no intent_id and the loop has
         // put one in. The account, message, action and payload must all return unchanged in the
         // plan.
         r = {{"op", "plan"}, {"account_id", "acc-1"}, {"message_id", p.immutable["message_id"]}, {"action", "reply"}, {"payload", {{"text", "Thanks!"}}}};
       }, ""},
      {"plan of another text", "plan", [](WorkParts& p, Json& r) {
         p.state = "PLANNED"; p.with_approval = p.with_receipt = false;
         // The text differs from the plan's by its last character, a question mark for an
         // exclamation mark, and that is enough to refuse the answer.
         r = {{"op", "plan"}, {"account_id", "acc-1"}, {"message_id", p.immutable["message_id"]}, {"action", "reply"}, {"payload", {{"text", "Thanks?"}}}};
       }, "MAIL_PLAN_REQUEST_CHANGED"},
      {"plan of another account", "plan", [](WorkParts& p, Json& r) {
         p.state = "PLANNED"; p.with_approval = p.with_receipt = false;
         r = {{"op", "plan"}, {"account_id", "acc-2"}, {"message_id", p.immutable["message_id"]}, {"action", "reply"}, {"payload", {{"text", "Thanks!"}}}};
       }, "MAIL_PLAN_REQUEST_CHANGED"},
      {"junk plan, payloads not compared", "plan", [](WorkParts& p, Json& r) {
         p.state = "PLANNED"; p.with_approval = p.with_receipt = false;
         p.immutable["action"] = "move_junk";
         // The request's payload says "other" and the plan's says "Thanks!", yet the answer is
         // accepted: for move_junk the payloads are not compared.
         r = {{"op", "plan"}, {"account_id", "acc-1"}, {"message_id", p.immutable["message_id"]}, {"action", "move_junk"}, {"payload", {{"text", "other"}}}};
       }, ""},
      {"plan not reviewable", "plan", [](WorkParts& p, Json& r) {
         // The plan matches the request, and the approval is still there. What is wrong is the
         // state: the answer to a plan request must still be open for review, not already
         // approved.
         p.state = "APPROVED"; p.with_receipt = false;
         r = {{"op", "plan"}, {"account_id", "acc-1"}, {"message_id", p.immutable["message_id"]}, {"action", "reply"}, {"payload", {{"text", "Thanks!"}}}};
       }, "MAIL_PLAN_NOT_REVIEWABLE"},
      {"cancel not committed", "cancel", [](WorkParts& p, Json&) { p.state = "PLANNED"; p.with_receipt = false; }, "MAIL_CANCELLATION_NOT_COMMITTED"},
      {"cancel committed", "cancel", [](WorkParts& p, Json&) { p.state = "CANCELLED"; p.with_receipt = false; }, ""},
      {"approved", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; }, ""},
      {"approve without approval", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = p.with_approval = false; }, "MAIL_APPROVAL_REQUIRED"},
      {"approval by another key", "dispatch", [](WorkParts& p, Json&) { p.approval_signer = Signer::Foreign; }, "MAIL_SIGNATURE_INVALID"},
      {"expiry a string", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["expires_at"] = "soon"; }, "MAIL_APPROVAL_EXPIRY_REQUIRED"},
      {"no approval time", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval.erase("approved_at"); }, "MAIL_APPROVAL_TIME_REQUIRED"},
      {"nonce of 15 bytes", "approve", [](WorkParts& p, Json& r) { p.state = "APPROVED"; p.with_receipt = false; r["nonce"] = std::string(15, 'n'); p.approval["approval_nonce"] = r["nonce"]; }, "MAIL_APPROVAL_NONCE_REQUIRED"},
      {"nonce of 129 bytes", "approve", [](WorkParts& p, Json& r) { p.state = "APPROVED"; p.with_receipt = false; r["nonce"] = std::string(129, 'n'); p.approval["approval_nonce"] = r["nonce"]; }, "MAIL_APPROVAL_NONCE_REQUIRED"},
      {"300 s window", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["approved_at"] = kNow - 100; p.approval["expires_at"] = kNow + 200; }, ""},
      {"301 s window", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["approved_at"] = kNow - 101; p.approval["expires_at"] = kNow + 200; }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approved 61 s ahead", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["approved_at"] = kNow + 61; p.approval["expires_at"] = kNow + 200; }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"expired", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["expires_at"] = kNow; }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approved below 0", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["approved_at"] = -1; }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approve, state still PLANNED", "approve", [](WorkParts& p, Json&) { p.state = "PLANNED"; p.with_receipt = false; }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approval of another schema", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["schema"] = "x"; }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approval for another nonce", "approve", [](WorkParts& p, Json&) { p.state = "APPROVED"; p.with_receipt = false; p.approval["approval_nonce"] = "native-mail-review-0002"; }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approve request of another plan_hash", "approve", [](WorkParts& p, Json& r) { p.state = "APPROVED"; p.with_receipt = false; r["plan_hash"] = std::string(64, '9'); }, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approval of another plan_hash", "dispatch", [](WorkParts& p, Json&) { p.approval["plan_hash"] = std::string(64, '9'); }, "MAIL_APPROVAL_BINDING_INVALID"},
      {"approval of another plan", "dispatch", [](WorkParts& p, Json&) { Json other = p.immutable; other["payload"]["text"] = "x"; p.approval["plan"] = other; }, "MAIL_APPROVAL_BINDING_INVALID"},
      {"approval for another device", "dispatch", [](WorkParts& p, Json&) { p.approval["device_id"] = "dev-x"; }, "MAIL_APPROVAL_BINDING_INVALID"},
      {"approval of another scope", "dispatch", [](WorkParts& p, Json&) { p.approval["scope"] = std::string(64, 'b'); }, "MAIL_APPROVAL_BINDING_INVALID"},
      {"fixture plan", "dispatch", [](WorkParts& p, Json& r) { p.immutable["fixture_mode"] = true; p.receipt_signer = Signer::Foreign; r["intent_id"] = p.id(); }, "MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION"},
      {"receipt by another key", "dispatch", [](WorkParts& p, Json&) { p.receipt_signer = Signer::Foreign; }, "MAIL_SIGNATURE_INVALID"},
      {"no receipt", "dispatch", [](WorkParts& p, Json&) { p.with_receipt = false; }, "MAIL_CANONICAL_REQUIRED"},
      {"receipt: owner_hash", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["owner_hash"] = "o"; }, "MAIL_COMPLETION_BINDING_INVALID"},
      {"receipt: account_id", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["account_id"] = "acc-2"; }, "MAIL_COMPLETION_BINDING_INVALID"},
      {"receipt: action", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["action"] = "move_junk"; }, "MAIL_COMPLETION_BINDING_INVALID"},
      {"receipt: schema", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["schema"] = "x"; }, "MAIL_COMPLETION_BINDING_INVALID"},
      {"receipt: plan_hash", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["plan_hash"] = std::string(64, '9'); }, "MAIL_COMPLETION_BINDING_INVALID"},
      {"receipt: device_id", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["device_id"] = "dev-x"; }, "MAIL_COMPLETION_BINDING_INVALID"},
      {"receipt: approval_id", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["approval_id"] = "ap-2"; }, "MAIL_COMPLETION_BINDING_INVALID"},
      {"no executor key", "dispatch", [](WorkParts& p, Json&) { p.execution["executor_key"] = nullptr; }, "MAIL_EXECUTOR_PROOF_REQUIRED"},
      {"executor key of 31 bytes", "dispatch", [](WorkParts& p, Json&) { p.execution["executor_key"] = base::base64_encode(std::string(31, 'k')); }, "MAIL_PIN_INVALID"},
      {"executor receipt by the House key", "dispatch", [](WorkParts& p, Json&) { p.execution_signer = Signer::House; }, "MAIL_SIGNATURE_INVALID"},
      {"execution: status", "dispatch", [](WorkParts& p, Json&) { p.execution["status"] = "FAILED"; }, "MAIL_EXECUTION_BINDING_INVALID"},
      {"execution: plan_hash", "dispatch", [](WorkParts& p, Json&) { p.execution["plan_hash"] = std::string(64, '9'); }, "MAIL_EXECUTION_BINDING_INVALID"},
      {"execution: device_id", "dispatch", [](WorkParts& p, Json&) { p.execution["device_id"] = "dev-x"; }, "MAIL_EXECUTION_BINDING_INVALID"},
      {"execution: approval_id", "dispatch", [](WorkParts& p, Json&) { p.execution["approval_id"] = "ap-2"; }, "MAIL_EXECUTION_BINDING_INVALID"},
      {"execution: action", "dispatch", [](WorkParts& p, Json&) { p.execution["action"] = "move_junk"; }, "MAIL_EXECUTION_BINDING_INVALID"},
      {"execution: fixture_mode", "dispatch", [](WorkParts& p, Json&) { p.execution["fixture_mode"] = true; }, "MAIL_EXECUTION_BINDING_INVALID"},
      {"receipt: fixture_mode", "dispatch", [](WorkParts& p, Json&) { p.house_receipt["fixture_mode"] = nullptr; }, "MAIL_EXECUTION_BINDING_INVALID"},
      {"reply result moved", "dispatch", [](WorkParts& p, Json&) { p.execution["result"] = {{"moved", true}}; }, "MAIL_EXECUTION_RESULT_INVALID"},
      {"reply result with more", "dispatch", [](WorkParts& p, Json&) { p.execution["result"] = {{"delivered", true}, {"moved", true}}; }, "MAIL_EXECUTION_RESULT_INVALID"},
      {"junk result moved", "dispatch", [](WorkParts& p, Json& r) { p.immutable["action"] = "move_junk"; p.execution["result"] = {{"moved", true}}; r["intent_id"] = p.id(); }, ""},
      {"a pending dispatch needs no receipt", "dispatch", [](WorkParts& p, Json&) { p.state = "PENDING"; p.with_receipt = false; }, ""},
      {"policy echoed", "policy_put", [](WorkParts& p, Json& r) { r = {{"op", "policy_put"}, {"rules", {{"a", 1}}}}; p.body_extra = {{"intent", nullptr}, {"data", {{"policy", {{"a", 1}}}}}}; }, ""},
      {"policy changed", "policy_put", [](WorkParts& p, Json& r) { r = {{"op", "policy_put"}, {"rules", {{"a", 1}}}}; p.body_extra = {{"intent", nullptr}, {"data", {{"policy", {{"a", 1.0}}}}}}; }, "MAIL_POLICY_RESPONSE_CHANGED"},
      {"analysis of this scope", "analyze", [](WorkParts& p, Json& r) { r = {{"op", "analyze"}}; p.body_extra = {{"intent", nullptr}, {"analysis", {{"scope", kScope}}}}; }, ""},
      {"analysis of another scope", "analyze", [](WorkParts& p, Json& r) { r = {{"op", "analyze"}}; p.body_extra = {{"intent", nullptr}, {"analysis", {{"scope", std::string(64, 'b')}}}}; }, "MAIL_ANALYSIS_SCOPE_CHANGED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkParts parts;
    // Holds the id of the plan before the bend, so a case that changes the plan without setting
    // intent_id again would look like an answer about another intent.
    Json request{{"op", c.op}, {"intent_id", parts.id()}};
    if (c.op == "approve") {
      request["plan_hash"] = parts.id();
      // Must equal the approval_nonce in WorkParts, since the approval has to echo the nonce of
      // the request it answers.
      request["nonce"] = "native-mail-review-0001";
    }
    // Runs before the answer is built: build() derives the ids and signatures from the parts as
    // they are at that moment.
    if (c.bend) c.bend(parts, request);
    const Json answer = parts.build(house_);
    auto verified = verify_work(request, answer, key(), kDevice, kChallenge, kScope, kNow, false);
    EXPECT_EQ(code_of(verified), c.want);
  }
}

// A plan was made from a message as it stood then. Before it is used, its record of the message
// and account must agree with the current orbit, and the message's own text must agree with its
// digest and members.
TEST_F(MailVerifyTest, APlanMustComeFromTheMessageAsTheOrbitShowsItNow) {
  const Json message = FakeHouse::mail_message(std::string(64, '1'), "acc-1", "me@x.example", "s", "p", false);
  auto immutable_of = [&](const Json& m) {
    // Copies the message's values into the plan, so that the two agree until a case bends one of
    // them.
    return Json{{"account_id", "acc-1"}, {"message_id", m["id"]}, {"scope", kScope}, {"source", m["provenance"]},
                {"message_revision", m["message_revision"]}, {"message_sha256", m["message_sha256"]},
                {"account_revision", m["account_revision"]}, {"account_config_sha256", m["account_config_sha256"]}};
  };
  struct Case {
    const char* name;
    // Gets both sides, because some faults show only when plan and orbit are changed together and
    // still agree.
    std::function<void(Json& immutable, Json& orbit)> bend;
    std::string want;
  };
  // Agreement is not enough by itself: a revision that is null on both sides is equal and still
  // refused, since null does not tell one state of the message from another. A message is found by
  // id and account together, so a known id under acc-2 counts as absent.
  const Case kCases[] = {
      {"current", {}, ""},
      {"no messages", [](Json&, Json& o) { o.erase("messages"); }, "MAIL_CURRENT_SOURCE_REQUIRED"},
      {"message absent", [](Json& i, Json&) { i["message_id"] = std::string(64, '2'); }, "MAIL_CURRENT_MESSAGE_REQUIRED"},
      {"other account", [](Json& i, Json&) { i["account_id"] = "acc-2"; }, "MAIL_CURRENT_MESSAGE_REQUIRED"},
      {"revision null on both sides", [](Json& i, Json& o) { i["message_revision"] = nullptr; o["messages"][0]["message_revision"] = nullptr; }, "MAIL_FRESH_SOURCE_CHANGED"},
      {"revision differs", [](Json& i, Json&) { i["message_revision"] = std::string(64, '0'); }, "MAIL_FRESH_SOURCE_CHANGED"},
      {"sha differs", [](Json& i, Json&) { i["message_sha256"] = std::string(64, '0'); }, "MAIL_FRESH_SOURCE_CHANGED"},
      {"account revision differs", [](Json& i, Json&) { i["account_revision"] = "r2"; }, "MAIL_FRESH_SOURCE_CHANGED"},
      {"account config differs", [](Json& i, Json&) { i["account_config_sha256"] = std::string(64, '0'); }, "MAIL_FRESH_SOURCE_CHANGED"},
      {"source differs", [](Json& i, Json&) { i["source"]["via"] = "elsewhere"; }, "MAIL_FRESH_SOURCE_CHANGED"},
      {"scope differs", [](Json& i, Json&) { i["scope"] = std::string(64, 'b'); }, "MAIL_FRESH_SOURCE_CHANGED"},
      {"canonical not text", [](Json&, Json& o) { o["messages"][0]["message_canonical"] = nullptr; }, "MAIL_MESSAGE_CANONICAL_REQUIRED"},
      {"canonical not JSON", [](Json&, Json& o) { o["messages"][0]["message_canonical"] = "{x"; }, "MAIL_MESSAGE_CANONICAL_INVALID"},
      {"canonical omits a member", [](Json& i, Json& o) {
         Json m = o["messages"][0];
         Json bare = m;
         bare.erase("message_canonical");
         bare.erase("message_sha256");
         // The omission under test: the signed-off text no longer mentions the sender, while the
         // message beside it still does. The two members erased before it are the text itself and
         // its digest, which the text cannot contain.
         bare.erase("sender");
         const std::string text = base::compact_json(bare);
         o["messages"][0]["message_canonical"] = text;
         o["messages"][0]["message_sha256"] = base::sha256_hex(text);
         // Plan and orbit now hold the same digest, and it fits the shortened text. What remains
         // to give the change away is comparing the text with the message's members.
         i["message_sha256"] = base::sha256_hex(text);
       }, "MAIL_MESSAGE_CHANGED"},
      {"sha not of the text", [](Json& i, Json& o) { o["messages"][0]["message_sha256"] = std::string(64, '0'); i["message_sha256"] = std::string(64, '0'); }, "MAIL_MESSAGE_CHANGED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Bare, without an attestation: this check compares contents and leaves signatures to
    // verify_orbit and verify_work.
    Json orbit{{"scope", kScope}, {"messages", Json::array({message})}};
    Json immutable = immutable_of(message);
    if (c.bend) c.bend(immutable, orbit);
    // The plan is wrapped as the immutable member of an intent, the place where a work answer
    // carries it.
    auto checked = verify_plan_source(Json{{"immutable", immutable}}, orbit);
    EXPECT_EQ(checked ? std::string() : checked.error().detail, c.want);
  }
}

}  // namespace
}  // namespace tolva::house
