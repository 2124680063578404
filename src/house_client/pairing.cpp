// Pairing under the owner's approval, and proposal decisions.

#include "src/house_client/pairing.hpp"

#include <sodium.h>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/house_client/client_internal.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/http_agent.hpp"
#include "src/house_client/signed_requests.hpp"

namespace tolva::house {
namespace {

// Accepts exactly six ASCII digits, so "042917" passes. The code is kept as text because a number
// would lose its leading zero.
bool is_approval_code(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Answers nullptr for a missing member and for a value that is not an object. A member that is
// present but null gives a pointer to that null, so callers still test the type. The pointer
// refers into `object` and must not outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Proves the House with hello, compares its fingerprint with the one the owner confirmed, and only
// then sends this device's id, name and key. The store is untouched until the answer has been
// accepted, so an earlier failure leaves the former pairing data in place.
HouseResult<Json> Desktop::begin_pairing(std::string_view house_url, std::string_view device_name,
                                         std::string_view confirmed_fingerprint) {
  auto proved = hello(house_url);
  if (!proved) return house_fail(proved.error());
  if (proved->fingerprint != confirmed_fingerprint) {
    return house_fail(
        HouseError::fake_house("fingerprint " + proved->fingerprint + " is not the one the owner confirmed"));
  }

  // Trailing slashes go so that the prefix can be appended without a double slash; the same form
  // is stored as house_url.
  const std::string base(without_trailing_slashes(house_url));
  Json request = Json::object();
  request["device_id"] = store_.device_id;
  request["device_name"] = std::string(device_name);
  request["device_pubkey"] = device_pubkey_b64();
  const std::string body = base::compact_json(request);
  // The House records the request and shows its code to the owner.
  auto answer = send(HouseEffect::Changes, "POST", base + std::string(kDesktopPrefix) + "/session/pair", &body);
  if (!answer) return house_fail(answer.error());
  auto parsed = read_answer_json(*answer);
  if (!parsed) return house_fail(protocol_error(parsed.error()));

  const Json* code = member(*parsed, "approval_code");
  // The code is tested before the store changes, since without it the owner would have nothing to
  // compare.
  if (code == nullptr || !is_approval_code(*code)) return house_fail(HouseError::protocol("missing approval code"));
  const Json* pairing_id = member(*parsed, "pairing_id");

  // The House has recorded the pairing and shows its code: the values stay here even when the save fails,
  // so that the owner sees the code and the pairing can still be polled and completed.
  store_.house_url = base;
  // The id and the pinned key come from the proved hello, not from the pairing answer.
  // verify_credential later checks the credential against this pin.
  store_.house_id = proved->house_id;
  store_.house_pubkey_b64 = proved->house_pubkey;
  // An answer without a usable id leaves this empty, and poll_pairing then reports "not pairing".
  store_.pairing_id = pairing_id != nullptr && pairing_id->is_string()
                          ? std::optional<std::string>(pairing_id->get<std::string>())
                          : std::nullopt;
  store_.approval_code = code->get<std::string>();
  store_.revoked = false;
  if (auto saved = save(); !saved) return house_fail(saved.error());
  return std::move(*parsed);
}

// Asks once for the state of the pending pairing, so the caller repeats it while the result is
// Pairing. REFUSED and APPROVED both end the pairing by clearing its id and code.
HouseResult<ConnState> Desktop::poll_pairing() {
  if (!store_.pairing_id) return house_fail(HouseError::local("not pairing"));
  // The id came from the House; it may name one path segment and nothing else.
  auto segment = path_segment(*store_.pairing_id);
  if (!segment) return house_fail(HouseError::protocol("pairing id is not a path segment"));
  auto address = url("/session/pair/" + *segment);
  if (!address) return house_fail(address.error());
  auto answer = send(HouseEffect::Reads, "GET", *address, nullptr);
  if (!answer) return house_fail(answer.error());
  auto parsed = read_answer_json(*answer);
  if (!parsed) return house_fail(protocol_error(parsed.error()));

  const Json* status = member(*parsed, "status");
  // A missing status, like an unknown one further down, counts as still waiting and keeps the
  // pairing id for the next poll.
  if (status == nullptr || !status->is_string()) return ConnState::Pairing;
  const auto& state = status->get_ref<const std::string&>();
  // The cleared pairing is saved before the refusal is reported; if the save fails, the caller
  // gets that error instead.
  if (state == "REFUSED") {
    store_.pairing_id.reset();
    store_.approval_code.reset();
    if (auto saved = save(); !saved) return house_fail(saved.error());
    return house_fail(HouseError::refused("The owner refused this device"));
  }
  if (state == "APPROVED") {
    const Json* given = member(*parsed, "credential");
    const Json credential = given != nullptr ? *given : Json(nullptr);
    // The credential must pass before it is stored. On failure the pairing id and code stay, so
    // the pairing can be polled again. A missing credential goes in as null and fails as unsigned.
    if (auto verified = verify_credential(*this, credential); !verified) return house_fail(verified.error());
    store_.credential = credential;
    store_.pairing_id.reset();
    store_.approval_code.reset();
    if (auto saved = save(); !saved) return house_fail(saved.error());
    return ConnState::Connected;
  }
  return ConnState::Pairing;
}

// Checks in order that there is a pinned key of the right size, that the House signed the body,
// and that the body names this device. It reads the pin from the store, so begin_pairing must have
// set it first.
HouseStatus verify_credential(const Desktop& desktop, const Json& credential) {
  const Store& store = desktop.store();
  std::optional<std::string> pinned;
  if (store.house_pubkey_b64) pinned = base::base64_decode(*store.house_pubkey_b64);
  if (!pinned || pinned->size() != crypto_sign_PUBLICKEYBYTES) {
    return house_fail(HouseError::local("no pinned House"));
  }
  const Json* body_member = member(credential, "body");
  const Json body = body_member != nullptr ? *body_member : Json(nullptr);
  const Json* sig_member = member(credential, "house_sig");
  std::optional<std::string> sig;
  // A signature that is missing or not a string leaves `sig` empty, which the size test below
  // turns into "unsigned credential".
  if (sig_member != nullptr && sig_member->is_string()) sig = base::base64_decode(sig_member->get<std::string>());
  if (!sig || sig->size() != crypto_sign_BYTES) return house_fail(HouseError::protocol("unsigned credential"));

  // The House signs the compact, key-ordered text, whatever order and spacing it sent.
  const std::string text = base::compact_json(body);
  if (!is_usable_public_key(*pinned)) return house_fail(HouseError::local("bad pin"));
  if (!signature_verifies(*pinned, text, *sig)) {
    return house_fail(HouseError::fake_house("credential not signed by the pinned House"));
  }
  const Json* device_id = member(body, "device_id");
  const Json* device_pubkey = member(body, "device_pubkey");
  // Both the id and the public key must be this device's own. A credential with the right id but
  // another key would not fit the key this device holds.
  const bool ours = device_id != nullptr && device_id->is_string() &&
                    device_id->get_ref<const std::string&>() == store.device_id && device_pubkey != nullptr &&
                    device_pubkey->is_string() &&
                    device_pubkey->get_ref<const std::string&>() == desktop.device_pubkey_b64();
  if (!ours) return house_fail(HouseError::protocol("credential is for another device"));
  return {};
}

// Reads the House's status and looks for the decision context "right-pane.v1", the same surface
// decide names in its body. It sends no decision, which is why the refusal can say that nothing
// ran.
HouseStatus Desktop::require_inline_decisions() {
  auto answer = status();
  if (!answer) return house_fail(answer.error());
  const Json* context = member(*answer, "desktop_decision_context");
  if (context != nullptr && context->is_string() && context->get_ref<const std::string&>() == "right-pane.v1") {
    return {};
  }
  return house_fail(HouseError::refused(
      "Your House needs the right-pane update before it can record decision context. Nothing ran."));
}

// Sends the owner's decision as a signed call. The proposal id goes into the address, so it has to
// be a string and a single path segment before anything is built from it.
HouseResult<Json> Desktop::decide(const Json& proposal, bool approve) {
  const Json* id = member(proposal, "proposal_id");
  if (id == nullptr || !id->is_string()) return house_fail(HouseError::protocol("no proposal_id"));
  // The id came from the page; it may name one path segment and nothing else.
  auto segment = path_segment(id->get_ref<const std::string&>());
  if (!segment) return house_fail(HouseError::protocol("proposal_id is not a path segment"));

  const Json* payload = member(proposal, "payload");
  const Json* note = member(proposal, "papa_note");
  Json body = Json::object();
  body["decision"] = approve ? "approve" : "refuse";
  // The digest ties the decision to the payload in this proposal. A missing payload is digested as
  // null, so the member is present in either case.
  body["payload_sha256"] = payload_digest(payload != nullptr ? *payload : Json(nullptr));
  // A note of another type is replaced, so the House gets a string here in either case.
  body["papa_note"] = note != nullptr && note->is_string() ? *note : Json("");
  body["surface"] = "right-pane";
  return signed_call(HouseEffect::Changes, "POST", "/mirell/proposals/" + *segment + "/decision", &body);
}

}  // namespace tolva::house
