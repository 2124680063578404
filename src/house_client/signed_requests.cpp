// House addresses, the hello challenge, request signatures and the signed call.

#include "src/house_client/signed_requests.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <memory>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"
#include "src/base/write_gate.hpp"
#include "src/house_client/brain_view.hpp"
#include "src/house_client/client_internal.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/http_agent.hpp"

namespace tolva::house {
namespace {

constexpr std::string_view kInvalidUrl = "ROUTE_CLOSED_INVALID_HOUSE_URL";
constexpr std::string_view kInsecureUrl = "ROUTE_CLOSED_INSECURE_TRANSPORT: remote House requires HTTPS";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL; nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // Any failure of the parser reads as an absent part, so callers cannot tell the two apart. The
  // text belongs to libcurl and must go back through curl_free, hence the copy.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::unexpected<HouseError> refused(std::string_view detail) {
  return std::unexpected(HouseError::refused(std::string(detail)));
}

}  // namespace

// Parses the address once and then rules out its parts one by one. Every malformed shape answers
// the invalid code; only an address that passes all of those tests can reach the insecure answer
// at the end.
HouseStatus check_house_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return refused(kInvalidUrl);
  // The parser takes a C string and would stop at an embedded NUL, judging only the text before
  // it, so the copy is searched for one first.
  const std::string text(url);
  // Any scheme parses, so that a plain-text address of another kind is answered as insecure.
  if (text.find('\0') != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return refused(kInvalidUrl);
  }
  // A "?" or "#" can only start a query or fragment, even an empty one that the parser drops.
  if (text.find_first_of("?#") != std::string::npos) return refused(kInvalidUrl);
  // An empty user name counts as none, while a password is refused whenever the parser reports
  // one, even an empty one.
  auto user = url_part(parsed.get(), CURLUPART_USER);
  if (user && !user->empty()) return refused(kInvalidUrl);
  if (url_part(parsed.get(), CURLUPART_PASSWORD)) return refused(kInvalidUrl);
  if (url_part(parsed.get(), CURLUPART_QUERY) || url_part(parsed.get(), CURLUPART_FRAGMENT)) {
    return refused(kInvalidUrl);
  }
  // libcurl reports "/" for an address without a path, so a bare host passes and a path such as
  // "/app" does not.
  auto path = url_part(parsed.get(), CURLUPART_PATH);
  if (!path || *path != "/") return refused(kInvalidUrl);
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme && *scheme == "https") return {};
  // The host is compared as text: plain http to "localhost" is refused as insecure, although it
  // usually names the same machine.
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (scheme && *scheme == "http" && host && *host == "127.0.0.1") return {};
  return refused(kInsecureUrl);
}

// Five codes ask for a new pairing and keep their text. Any code not listed, including the
// UNKNOWN_AUTH_ERROR that answer_of_signed supplies itself, becomes an ordinary refusal.
HouseError credential_error(std::string_view code) {
  if (code == "REVOKED") return HouseError::revoked();
  if (code == "BAD_SCOPE" || code == "UNKNOWN_DEVICE" || code == "REPAIR_REQUIRED" || code == "CREDENTIAL_EXPIRED" ||
      code == "CREDENTIAL_INVALID") {
    return HouseError::repair_required(std::string(code));
  }
  return HouseError::refused(std::string(code));
}

// Status 503 with the body "busy" reads "503 busy". A capped or non-UTF-8 body leaves "503 " with
// its final space.
HouseError net_err(const std::expected<HouseResponse, std::string>& outcome) {
  if (!outcome) return HouseError::offline(outcome.error());
  const bool text = !outcome->body_capped && base::is_valid_utf8(outcome->body);
  return HouseError::refused(std::to_string(outcome->status) + " " + (text ? outcome->body : std::string()));
}

HouseError protocol_error(std::string reader_message) { return HouseError::protocol(std::move(reader_message)); }

HouseError house_change_not_sent() {
  return HouseError::local("not sent: the call was answered before this change of the House");
}

// ---------------------------------------------------------------------------------------------------

HouseResult<std::string> Desktop::url(std::string_view path) const {
  // The stored address is checked again at each use. `path` is appended as given, so it must bring
  // its own leading slash, and it must be the same text that signed_headers signs.
  if (!store_.house_url) return house_fail(HouseError::local("no House address"));
  if (auto ok = check_house_url(*store_.house_url); !ok) return house_fail(ok.error());
  return std::string(without_trailing_slashes(*store_.house_url)) + std::string(kDesktopPrefix) + std::string(path);
}

// Succeeds for every HTTP status, error statuses included. The callers judge it: send turns 400
// and above into a failure, while the signed path needs the 401 body to learn why the credential
// was refused.
HouseResult<HouseResponse> Desktop::transmit(HouseEffect effect, std::string_view method, const std::string& address,
                                             const std::vector<std::string>& headers, const std::string* body,
                                             std::size_t answer_limit) const {
  // Asked last, after every check that could still stop the request: a yes counts the call as having
  // changed something, so a quitting bridge waits for its answer.
  if (effect == HouseEffect::Changes && !base::may_write()) return house_fail(house_change_not_sent());
  auto outcome = agent_->send(method, address, headers, body, answer_limit);
  if (!outcome) return house_fail(net_err(outcome));
  // Neither the House nor the line failed: this process could not hold the answer.
  if (outcome->body_unheld) return house_fail(HouseError::local(*outcome->body_failure));
  return std::move(*outcome);
}

// The unsigned request, which hello uses because the House has proved nothing at that point.
HouseResult<HouseResponse> Desktop::send(HouseEffect effect, std::string_view method, const std::string& address,
                                      const std::string* body) const {
  std::vector<std::string> headers;
  if (body != nullptr) headers.emplace_back("Content-Type: application/json");
  auto answer = transmit(effect, method, address, headers, body);
  if (!answer) return house_fail(answer.error());
  if (answer->status >= 400) return house_fail(net_err(*answer));
  return std::move(*answer);
}

// Proves that the House holds the private half of the key it presents, then compares id and key
// with the stored pin. The signature alone shows only possession of some key; the pin ties it to
// the paired House. Nothing is stored here: the caller receives the id, the key text and its
// fingerprint.
HouseResult<HouseHello> Desktop::hello(std::string_view house_url) const {
  if (auto ok = check_house_url(house_url); !ok) return house_fail(ok.error());
  // The 24 random bytes become 48 hex characters. They are new for each hello, so a signature
  // recorded from an earlier one does not verify.
  const std::string challenge = base::hex_encode(env_.random->bytes(24));
  const std::string address =
      std::string(without_trailing_slashes(house_url)) + std::string(kDesktopPrefix) + "/hello?challenge=" + challenge;
  auto answer = send(HouseEffect::Reads, "GET", address, nullptr);
  if (!answer) return house_fail(answer.error());
  auto parsed = read_answer_json(*answer);
  if (!parsed) return house_fail(protocol_error(parsed.error()));

  // The order of kNames fixes the indexes used below: 0 is the id, 1 the key text, 2 the
  // signature. An answer that is not an object fails on the first turn as "no house_id".
  std::string fields[3];
  const char* const kNames[3] = {"house_id", "house_pubkey", "sig"};
  for (int i = 0; i < 3; ++i) {
    auto it = parsed->is_object() ? parsed->find(kNames[i]) : parsed->end();
    if (!parsed->is_object() || it == parsed->end() || !it->is_string()) {
      return house_fail(HouseError::protocol(std::string("no ") + kNames[i]));
    }
    fields[i] = it->get<std::string>();
  }
  const std::string& house_id = fields[0];
  const std::string& key_text = fields[1];

  // libsodium reads a fixed number of bytes from a key and a signature without being told their
  // length, so both sizes are checked before verification.
  auto key = base::base64_decode(key_text);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return house_fail(HouseError::protocol("bad house key"));
  auto sig = base::base64_decode(fields[2]);
  if (!sig || sig->size() != crypto_sign_BYTES) return house_fail(HouseError::protocol("bad sig"));
  if (!is_usable_public_key(*key)) return house_fail(HouseError::protocol("bad house key"));
  if (!signature_verifies(*key, "brask-house-hello|" + house_id + "|" + challenge, *sig)) {
    return house_fail(HouseError::fake_house("House did not sign the challenge"));
  }
  // The pin applies only when both id and key are stored. The key is compared as base64 text, so
  // the House must send exactly the stored spelling, not merely the same bytes.
  if (store_.house_id && store_.house_pubkey_b64 &&
      (house_id != *store_.house_id || key_text != *store_.house_pubkey_b64)) {
    return house_fail(HouseError::fake_house("pinned " + fingerprint(*store_.house_pubkey_b64) +
                                             " but this House presents " + fingerprint(key_text)));
  }
  return HouseHello{house_id, key_text, fingerprint(key_text)};
}

// The signed text is method, full path, timestamp and body hash joined by "|", for example
// "GET|/desktop/v1/house/status|" followed by the time, "|" and the hash of the empty body. A
// query is part of `path` and so is signed too. The timestamp is read once, because the header
// must carry the very text that was signed.
SignedHeaders Desktop::signed_headers(std::string_view method, std::string_view path, std::string_view body) const {
  const std::string ts = std::to_string(now());
  const std::string text = std::string(method) + "|" + std::string(kDesktopPrefix) + std::string(path) + "|" + ts +
                           "|" + base::sha256_hex(body);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key_->secret.data());
  return SignedHeaders{store_.device_id, ts,
                       base::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature))};
}

// Below 400 the body must be readable JSON, otherwise the failure is Protocol. A 401 is read for
// its error code, and other statuses go through net_err.
HouseResult<Json> Desktop::answer_of_signed(const HouseResponse& answer) {
  if (answer.status < 400) {
    auto parsed = read_answer_json(answer);
    if (!parsed) return house_fail(protocol_error(parsed.error()));
    return std::move(*parsed);
  }
  if (answer.status == 401) {
    auto parsed = read_answer_json(answer);
    // An unreadable 401 body is treated as an empty object, so it ends as UNKNOWN_AUTH_ERROR
    // instead of a protocol failure, and the stored credential stays.
    const Json body = parsed ? std::move(*parsed) : Json::object();
    auto code = body.is_object() ? body.find("error") : body.end();
    if (!body.is_object() || code == body.end() || !code->is_string()) {
      return house_fail(credential_error("UNKNOWN_AUTH_ERROR"));
    }
    const std::string text = code->get<std::string>();
    // The only code that changes the store. Later signed calls then stop at their first test,
    // before any request goes out.
    if (text == "REVOKED") {
      store_.revoked = true;
      store_.credential.reset();
      // The in-memory record refuses from now on even when this write fails.
      (void)save();
    }
    return house_fail(credential_error(text));
  }
  return house_fail(net_err(answer));
}

// Each signed call makes two requests: a fresh hello, then the call itself. Nothing signed leaves
// before the House has proved itself, and the purely local refusals come before both. An empty
// `check` means that no authority is asked for.
HouseResult<Json> Desktop::signed_call_checked(HouseEffect effect, std::string_view method, std::string_view path,
                                               const Json* body, const AuthorityCheck& check,
                                               std::string_view refusal, std::size_t answer_limit) {
  if (store_.revoked) return house_fail(HouseError::revoked());
  if (!store_.credential) return house_fail(HouseError::local("device not paired"));
  if (!store_.house_url) return house_fail(HouseError::local("no House address"));
  if (auto proved = hello(*store_.house_url); !proved) return house_fail(proved.error());
  // The hello waits on the network, and the caller's authority may have ended meanwhile.
  if (check && !check()) return refused(refusal);

  // Serialised once, because the hash in the signature must cover exactly the bytes that are sent.
  // A null pointer signs the empty text and sends no body.
  const std::string bytes = body != nullptr ? base::compact_json(*body) : std::string();
  const SignedHeaders signature = signed_headers(method, path, bytes);
  auto address = url(path);
  if (!address) return house_fail(address.error());

  std::vector<std::string> headers = {"X-Brask-Device: " + signature.device_id, "X-Brask-Ts: " + signature.ts,
                                      "X-Brask-Sig: " + signature.sig};
  if (body != nullptr) headers.emplace_back("Content-Type: application/json");
  // Asked a second time as close to the sending as possible. For a change, transmit still asks the
  // write gate after this.
  if (check && !check()) return refused(refusal);
  auto answer = transmit(effect, method, *address, headers, body != nullptr ? &bytes : nullptr, answer_limit);
  if (!answer) return house_fail(answer.error());
  return answer_of_signed(*answer);
}

HouseResult<Json> Desktop::signed_call(HouseEffect effect, std::string_view method, std::string_view path,
                                       const Json* body) {
  return signed_call_checked(effect, method, path, body, AuthorityCheck{}, {});
}

HouseResult<Json> Desktop::status() { return signed_call(HouseEffect::Reads, "GET", "/house/status"); }

HouseResult<Json> Desktop::thread(std::uint64_t since) {
  // `since` travels in the query, which is part of the signed path.
  return signed_call_checked(HouseEffect::Reads, "GET", "/tolva/thread?since=" + std::to_string(since), nullptr,
                             AuthorityCheck{}, {}, kJournalAnswerLimit);
}

HouseResult<Json> Desktop::status_while_authorized(const AuthorityCheck& check) {
  constexpr std::string_view kChanged = "HOUSE_STATUS_AUTHORITY_CHANGED";
  // Without a check there is no authority to rely on.
  if (!check || !check()) return refused(kChanged);
  // With the test above, the check is asked up to three times: before the hello, after it and just
  // before sending. A no at any of them gives the same refusal.
  return signed_call_checked(HouseEffect::Reads, "GET", "/house/status", nullptr, check, kChanged);
}

// Makes no request of its own kind: the view is built from the status answer, and a failed status
// call passes through unchanged.
HouseResult<Json> Desktop::brain_view() {
  auto answer = status();
  if (!answer) return house_fail(answer.error());
  return brain_view_from(*answer);
}

}  // namespace tolva::house
