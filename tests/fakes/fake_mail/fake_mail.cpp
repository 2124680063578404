/*
 * Runs a mail provider inside a test: an HTTPS server on loopback whose single handler answers the
 * OAuth sign-in page, the token endpoint and the Gmail calls for profile, labels, messages,
 * attachments and sending. The handler works out a request's route, logs it and lets State build
 * the answer under the mutex; with the mutex released it then sends that answer, or bends it by
 * the fault set for the route. Codes handed out by authorize() are exchanged in token() for the
 * access tokens that rest() demands. Tests prepare and read the same State through the public
 * methods, which take the mutex themselves.
 */
#include "tests/fakes/fake_mail/fake_mail.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/http_client.hpp"
#include "tests/support/loopback_server.hpp"

namespace tolva::testing {
namespace {

using base::Json;

// The handler strips this prefix and splits what is left into segments, so routes are matched on
// parts such as {"messages", "send"}.
constexpr std::string_view kApi = "/gmail/v1/users/me";
// The provider's scope identifiers, written out here rather than taken from the code under test.
constexpr const char* kGrantedScope =
    "https://www.googleapis.com/auth/gmail.send https://www.googleapis.com/auth/gmail.readonly";

// Decodes form-style text: "+" becomes a space and "%41" becomes "A". A "%" without two hex digits
// after it is kept as it stands, so malformed input is passed through instead of failing.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size()) {
      auto hex = base::hex_decode(text.substr(i + 1, 2), true);
      if (hex) {
        out += *hex;
        i += 2;
      } else {
        out.push_back(c);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits a query or form body into pairs in their order, repeats included: "a=1&b&a=%32" gives
// {a,1}, {b,""}, {a,2}. Splitting comes before decoding, so an encoded "&" or "=" stays inside its
// value, and only the first "=" of a piece separates name from value.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = std::min(text.find('&'), text.size());
    const std::string_view piece = text.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percent_decode(piece), "");
    } else {
      pairs.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
    // The last piece has no "&" after it, so amp + 1 would be one past the end; removing more than
    // the view holds is undefined, hence the clamp.
    text.remove_prefix(std::min(amp + 1, text.size()));
  }
  return pairs;
}

// The first value under `name`. An absent name gives nullopt and a present but empty one gives "",
// a difference the checks in token() and authorize() rely on.
std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Every value under `name`, for parameters that a client repeats, as metadataHeaders is in a
// metadata request.
std::vector<std::string> all(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : pairs) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A resource without a labelIds array has no labels, and entries that are not strings are skipped,
// so callers can treat the result as complete.
std::vector<std::string> labels_of(const Json& resource) {
  std::vector<std::string> labels;
  if (auto it = resource.find("labelIds"); it != resource.end() && it->is_array()) {
    for (const auto& label : *it) {
      if (label.is_string()) labels.push_back(label.get<std::string>());
    }
  }
  return labels;
}

bool holds(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Compares header names without regard to case and returns the first match, or "" when there is
// none. The resource must carry payload.headers: [] on a const Json does not create missing
// members.
std::string header_value(const Json& resource, const std::string& name) {
  const Json& headers = resource["payload"]["headers"];
  for (const auto& header : headers) {
    if (lower(header.value("name", "")) == lower(name)) return header.value("value", "");
  }
  return "";
}

// The provider's search, reduced to what the tests need: "in:x" and "-in:x" ask for a label's presence
// or absence, other words must appear in the subject, sender or snippet; parentheses group nothing here.
bool matches_search(const Json& resource, const std::string& q) {
  // Parentheses become spaces, so "(in:inbox) invoice" is read as the two words "in:inbox" and
  // "invoice". All words must hold, and an empty search matches every message.
  std::string text = q;
  std::replace(text.begin(), text.end(), '(', ' ');
  std::replace(text.begin(), text.end(), ')', ' ');
  std::istringstream words(text);
  const auto labels = labels_of(resource);
  const std::string haystack = lower(header_value(resource, "Subject") + " " + header_value(resource, "From") +
                                     " " + resource.value("snippet", ""));
  for (std::string word; words >> word;) {
    if (word.rfind("-in:", 0) == 0) {
      if (holds(labels, upper(word.substr(4)))) return false;
    } else if (word.rfind("in:", 0) == 0) {
      if (!holds(labels, upper(word.substr(3)))) return false;
    } else if (haystack.find(lower(word)) == std::string::npos) {
      return false;
    }
  }
  return true;
}

// The metadata form of a message: the listed top-level members that exist, the MIME type and the
// headers, but no body or parts. An empty `wanted` keeps all headers; otherwise names are matched
// without regard to case.
Json metadata_of(const Json& resource, const std::vector<std::string>& wanted) {
  Json out = Json::object();
  for (const char* key : {"id", "threadId", "labelIds", "snippet", "internalDate", "sizeEstimate", "historyId"}) {
    if (auto it = resource.find(key); it != resource.end()) out[key] = *it;
  }
  Json headers = Json::array();
  for (const auto& header : resource["payload"]["headers"]) {
    const std::string name = lower(header.value("name", ""));
    if (wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
          return lower(w) == name;
        })) {
      headers.push_back(header);
    }
  }
  out["payload"] = {{"mimeType", resource["payload"].value("mimeType", "")}, {"headers", headers}};
  return out;
}

// What a State method decides, kept apart from httplib's response so that a fault can still alter
// it or write it to the connection by hand. A set `location` becomes the Location header.
struct Answer {
  int status = 200;
  std::string body;
  std::optional<std::string> location{};
};

// An answer as the server would write it, head and body: for the bytes it sends by itself.
std::string raw_answer(const Answer& answer) {
  return "HTTP/1.1 " + std::to_string(answer.status) + (answer.status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" +
         answer.body;
}

// Writes `bytes` from `from` on one at a time, `every` apart (those before at once); stops once the client
// has closed the connection or sent anything.
void trickle(SSL* ssl, const std::string& bytes, std::size_t from, std::chrono::milliseconds every) {
  // With `from` at 0 nothing is written ahead: SSL_write with a length of zero has no defined
  // result.
  if (from > 0 && SSL_write(ssl, bytes.data(), static_cast<int>(from)) <= 0) return;
  pollfd client{SSL_get_fd(ssl), POLLIN | POLLRDHUP, 0};
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (SSL_write(ssl, bytes.data() + i, 1) <= 0) return;
    // The poll is also the pause between bytes. It returns 0 when `every` has passed quietly, and
    // anything else means that the client sent something, closed its side or the wait failed.
    if (::poll(&client, 1, static_cast<int>(every.count())) != 0) return;
  }
}

Answer json_answer(int status, const Json& value) { return {status, base::compact_json(value)}; }
// The nested error form of the mail API, for example {"error":{"code":404,"status":"NOT_FOUND"}}.
// The token and sign-in answers use OAuth's flat {"error":"invalid_grant"} form instead and so go
// through json_answer() directly.
Answer error_answer(int status, const std::string& code) {
  return json_answer(status, Json{{"error", {{"code", status}, {"status", code}}}});
}

// Builds the TLS server from PEM text. The BIOs read straight from the strings of `certificate`,
// which must stay unchanged until both are parsed. Unreadable PEM aborts the test program, as no
// test could go on without the server.
std::unique_ptr<LoopbackServer<httplib::SSLServer>> make_server(const ServerCertificate& certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(certificate.certificate_pem.data(), static_cast<int>(certificate.certificate_pem.size())),
      &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())), &BIO_free);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr || key == nullptr) {
    std::fprintf(stderr, "fake mail: server certificate unreadable\n");
    std::abort();
  }
  // The server context takes its own references.
  auto server = std::make_unique<LoopbackServer<httplib::SSLServer>>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

}  // namespace

// Everything the handler's threads and the test's thread share. The methods here take no lock: the
// caller holds `mutex` for the whole call, and the answer they return owns its data, so it may be
// used after the lock is let go.
struct FakeMail::State {
  std::mutex mutex;
  std::string client_id;
  // When unset, a token request must carry no client_secret at all; when set, it must carry
  // exactly this one.
  std::optional<std::string> client_secret;
  std::string address = kAddress;
  bool rotate = false;
  bool deny = false;
  struct Code {
    std::string challenge;
    std::string redirect_uri;
    // A spent code stays in the map with this set, and a second exchange is refused like an
    // unknown code.
    bool used = false;
  };
  std::map<std::string, Code> codes;
  std::set<std::string> refresh_tokens;
  std::set<std::string> access_tokens;
  int issued = 0;
  std::vector<Message> messages;
  // One fault for each route; the handler counts its skip and times down in place.
  std::map<Route, Fault> faults;
  std::vector<Request> log;
  std::vector<std::string> sent;

  // One counter serves all prefixes, so no number comes twice among codes, tokens and sent ids. On
  // a new fake a sign-in yields 4/fake-code-1, and its exchange 1//fake-refresh-2 and
  // ya29.fake-access-3.
  std::string next(const char* prefix) { return prefix + std::to_string(++issued); }

  // The first message with this id, or null. The pointer goes into the vector, which add_message()
  // may reallocate, so it is good only while the lock is held.
  const Message* find(const std::string& id) const {
    for (const auto& message : messages) {
      if (message.resource.value("id", "") == id) return &message;
    }
    return nullptr;
  }

  // Exchanges a code or a refresh token for a new access token. The client is checked before the
  // grant, so a wrong client gets 401 and spends nothing.
  Answer token(const Request& request) {
    const auto& form = request.form;
    const auto grant = first(form, "grant_type");
    const auto client = first(form, "client_id");
    // Both sides of the secret comparison are optionals: absent equals absent, while a secret sent
    // where none is set, or missing where one is, is refused.
    if (!client || *client != client_id || first(form, "client_secret") != client_secret) {
      return json_answer(401, {{"error", "invalid_client"}});
    }
    Json answer = {{"token_type", "Bearer"}, {"expires_in", 3599}, {"scope", kGrantedScope}};
    if (grant == "authorization_code") {
      auto code = codes.find(first(form, "code").value_or(""));
      const auto verifier = first(form, "code_verifier");
      // The code must be known and unspent, the verifier must hash to the challenge given at
      // sign-in, and the redirect address must be the same text as then. A failed attempt does not
      // mark the code as used, so a correct one can still follow.
      if (code == codes.end() || code->second.used || !verifier || challenge_of(*verifier) != code->second.challenge ||
          first(form, "redirect_uri") != code->second.redirect_uri) {
        return json_answer(400, {{"error", "invalid_grant"}});
      }
      code->second.used = true;
      const std::string refresh = next("1//fake-refresh-");
      refresh_tokens.insert(refresh);
      answer["refresh_token"] = refresh;
    } else if (grant == "refresh_token") {
      auto refresh = refresh_tokens.find(first(form, "refresh_token").value_or(""));
      if (refresh == refresh_tokens.end()) return json_answer(400, {{"error", "invalid_grant"}});
      // With rotation on, the old token is removed as the new one is issued, and using the old one
      // again gives invalid_grant. With it off, the answer names no refresh token and the client's
      // own stays valid.
      if (rotate) {
        refresh_tokens.erase(refresh);
        const std::string rotated = next("1//fake-refresh-");
        refresh_tokens.insert(rotated);
        answer["refresh_token"] = rotated;
      }
    } else {
      return json_answer(400, {{"error", "unsupported_grant_type"}});
    }
    const std::string access = next("ya29.fake-access-");
    access_tokens.insert(access);
    answer["access_token"] = access;
    return json_answer(200, answer);
  }

  // The sign-in page: checks the request the way the provider would, then sends the browser back to the
  // redirect address with a fresh code (or the owner's refusal) and the state it was given.
  Answer authorize(const Request& request) {
    const auto redirect = first(request.query, "redirect_uri");
    const auto challenge = first(request.query, "code_challenge");
    const auto state = first(request.query, "state");
    if (first(request.query, "client_id") != client_id || first(request.query, "response_type") != "code" ||
        first(request.query, "code_challenge_method") != "S256" || !redirect || !challenge || !state) {
      return json_answer(400, {{"error", "invalid_request"}});
    }
    // The state is encoded because it is the client's text and may hold "&" or "="; it goes back
    // on refusal as well, so the client can match either outcome to its request.
    std::string location = *redirect + "?state=" + base::percent_encode(*state);
    if (deny) {
      location += "&error=access_denied";
    } else {
      const std::string code = next("4/fake-code-");
      // The challenge and redirect address are kept with the code, since token() has to compare
      // both when the code comes back.
      codes[code] = {*challenge, *redirect, false};
      location += "&code=" + base::percent_encode(code) + "&scope=" + base::percent_encode(kGrantedScope);
    }
    return {302, "", location};
  }

  // Filters, sorts and pages the messages, answering only ids and thread ids; a client fetches
  // each message by its id. Only the first labelIds value is looked at.
  Answer list(const Request& request) {
    const auto label = first(request.query, "labelIds");
    const auto q = first(request.query, "q").value_or("");
    const bool spam_trash = first(request.query, "includeSpamTrash") == "true";
    std::size_t max = 100;
    // The page size is held between 1 and 500, and 100 is used when the request names none.
    if (auto text = first(request.query, "maxResults")) max = std::clamp<std::size_t>(std::stoul(*text), 1, 500);
    std::size_t offset = 0;
    // A page token is "page-" and the index to start from. With 5 matches and maxResults=2, the
    // pages start at 0, 2 and 4; the first two answers carry page-2 and page-4, and the last has
    // no token because 4 + 2 is not below 5.
    if (auto token = first(request.query, "pageToken")) {
      if (token->rfind("page-", 0) != 0) return error_answer(400, "INVALID_ARGUMENT");
      offset = std::stoul(token->substr(5));
    }
    std::vector<const Json*> found;
    for (const auto& message : messages) {
      const auto labels = labels_of(message.resource);
      if (label && !holds(labels, *label)) continue;
      // Applies even when the request asks for the SPAM or TRASH label itself: without
      // includeSpamTrash=true such a list is empty.
      if (!spam_trash && (holds(labels, "SPAM") || holds(labels, "TRASH"))) continue;
      if (!matches_search(message.resource, q)) continue;
      found.push_back(&message.resource);
    }
    // Newest first. internalDate is decimal text, so it is compared as a number; as text "9" would
    // sort above "10". Messages of the same time keep the order they were added in.
    std::stable_sort(found.begin(), found.end(), [](const Json* a, const Json* b) {
      return std::stoll(a->value("internalDate", "0")) > std::stoll(b->value("internalDate", "0"));
    });
    Json answer = {{"resultSizeEstimate", found.size()}};
    Json ids = Json::array();
    for (std::size_t i = offset; i < found.size() && i < offset + max; ++i) {
      ids.push_back({{"id", (*found[i])["id"]}, {"threadId", (*found[i])["threadId"]}});
    }
    // An empty page leaves the "messages" member out altogether, so a client has to cope with its
    // absence. resultSizeEstimate counts all matches, not those on this page.
    if (!ids.empty()) answer["messages"] = ids;
    if (offset + max < found.size()) answer["nextPageToken"] = "page-" + std::to_string(offset + max);
    return json_answer(200, answer);
  }

  // The usual system labels plus whatever labels the messages carry. The set removes duplicates
  // and sorts them by name; a "Label_" prefix marks a label as the user's.
  Answer labels() const {
    std::set<std::string> names = {"INBOX", "SENT", "STARRED", "IMPORTANT", "SPAM", "TRASH", "DRAFT", "UNREAD"};
    for (const auto& message : messages) {
      for (const auto& label : labels_of(message.resource)) names.insert(label);
    }
    Json list = Json::array();
    for (const auto& name : names) {
      const bool user = name.rfind("Label_", 0) == 0;
      list.push_back({{"id", name}, {"name", name}, {"type", user ? "user" : "system"}});
    }
    return json_answer(200, {{"labels", list}});
  }

  Answer send(const Request& request) {
    // Messages run to tens of megabytes: the base64 text (which needs no escapes) is cut out first and
    // the rest read as JSON, so that the fake answers well within the client's time limit.
    const std::string& whole = request.body;
    std::string rest = whole;
    std::string raw;
    const std::string mark = "\"raw\":\"";
    if (auto start = whole.find(mark); start != std::string::npos) {
      const std::size_t from = start + mark.size();
      const std::size_t end = whole.find('"', from);
      if (end == std::string::npos) return error_answer(400, "INVALID_ARGUMENT");
      // From {"raw":"QUJD","threadId":"t1"} this takes QUJD and leaves {"raw":"","threadId":"t1"}:
      // both quotes stay behind, so the rest is still valid JSON.
      raw = whole.substr(from, end - from);
      rest = whole.substr(0, from) + whole.substr(end);
    }
    auto body = base::parse_general_json(rest);
    if (!body || !body->is_object() || !(*body)["raw"].is_string()) return error_answer(400, "INVALID_ARGUMENT");
    // Still empty when the marker was not found, for example because the client wrote a space
    // after the colon; the text then comes from the parsed body.
    if (raw.empty()) raw = (*body)["raw"].get<std::string>();
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    // Trailing "=" signs are gone by now, so padded and unpadded text both pass the unpadded
    // decoder.
    auto decoded = base::base64_decode(raw, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
    if (!decoded || decoded->empty()) return error_answer(400, "INVALID_ARGUMENT");
    // Stores the decoded message, so sent() gives tests the bytes as the client composed them, and
    // only for requests that were accepted.
    sent.push_back(*decoded);
    const std::string id = next("sent-");
    // Without a threadId the message starts its own thread, named after its id: sent-4 goes to
    // thr-sent-4.
    std::string thread = "thr-" + id;
    if (auto it = body->find("threadId"); it != body->end() && it->is_string()) thread = it->get<std::string>();
    return json_answer(200, {{"id", id}, {"threadId", thread}, {"labelIds", {"SENT"}}});
  }

  // Answers the API routes, all of which need a known bearer token. The token is checked before
  // anything is looked up, so an unknown message id with a bad token gives 401, not 404.
  Answer rest(const Request& request, Route route, const std::vector<std::string>& segments) {
    const std::string prefix = "Bearer ";
    if (request.authorization.rfind(prefix, 0) != 0 ||
        !access_tokens.contains(request.authorization.substr(prefix.size()))) {
      return error_answer(401, "UNAUTHENTICATED");
    }
    switch (route) {
      // The handler sends Authorize and Token to their own methods; the two cases are here so that
      // the switch names those routes too.
      case Route::Authorize:
        break;
      case Route::Profile:
        return json_answer(200, {{"emailAddress", address}, {"messagesTotal", messages.size()},
                                 {"threadsTotal", messages.size()}, {"historyId", "9001"}});
      case Route::List:
        return list(request);
      case Route::Labels:
        return labels();
      case Route::Send:
        return send(request);
      case Route::Message: {
        // Index 1 here, and 3 for attachments, is within range because the handler picks these
        // routes only for paths of 2 and 4 segments.
        const Message* message = find(segments[1]);
        if (message == nullptr) return error_answer(404, "NOT_FOUND");
        if (first(request.query, "format") == "metadata") {
          return json_answer(200, metadata_of(message->resource, all(request.query, "metadataHeaders")));
        }
        return json_answer(200, message->resource);
      }
      case Route::Attachment: {
        const Message* message = find(segments[1]);
        if (message == nullptr) return error_answer(404, "NOT_FOUND");
        auto data = message->attachments.find(segments[3]);
        if (data == message->attachments.end()) return error_answer(404, "NOT_FOUND");
        // Attachments are held as base64 text and sent as they are. Four characters stand for
        // three bytes, so 8 characters give a size of 6, and 7 unpadded ones give 21 / 4 = 5.
        return json_answer(200, {{"attachmentId", segments[3]}, {"size", data->second.size() * 3 / 4},
                                 {"data", data->second}});
      }
      case Route::Token:
        break;
    }
    return error_answer(404, "NOT_FOUND");
  }
};

// Sets up the handler and all server settings before binding and serving, so that the first
// connection already meets them.
FakeMail::FakeMail() : state_(std::make_unique<State>()) {
  server_ = make_server(authority_.issue_server_certificate());
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Request entry;
    entry.method = req.method;
    entry.target = req.target;
    entry.path = req.path;
    if (auto mark = req.target.find('?'); mark != std::string::npos) {
      // Taken from the raw target, so the percent-decoding happens once, in decode_pairs(), after
      // the splitting.
      entry.query = decode_pairs(std::string_view(req.target).substr(mark + 1));
    }
    entry.authorization = req.get_header_value("Authorization");
    entry.content_type = req.get_header_value("Content-Type");
    entry.body = req.body;
    entry.client_port = req.remote_port;

    // Which route, and the path's segments below the API base.
    std::optional<Route> route;
    // Lives outside the branches because rest() reads the ids from it.
    std::vector<std::string> segments;
    if (req.method == "GET" && req.path == "/o/oauth2/v2/auth") {
      route = Route::Authorize;
    } else if (req.method == "POST" && req.path == "/token") {
      route = Route::Token;
      entry.form = decode_pairs(req.body);
    } else if (req.path.rfind(kApi, 0) == 0) {
      std::string rest = req.path.substr(kApi.size());
      std::istringstream parts(rest);
      for (std::string part; std::getline(parts, part, '/');) {
        // The leading "/" yields an empty part; dropping empty parts makes "messages" the segment
        // at index 0.
        if (!part.empty()) segments.push_back(part);
      }
      const bool get = req.method == "GET";
      if (get && segments == std::vector<std::string>{"profile"}) route = Route::Profile;
      else if (get && segments == std::vector<std::string>{"labels"}) route = Route::Labels;
      else if (get && segments == std::vector<std::string>{"messages"}) route = Route::List;
      else if (req.method == "POST" && segments == std::vector<std::string>{"messages", "send"}) route = Route::Send;
      else if (get && segments.size() == 2 && segments[0] == "messages") route = Route::Message;
      else if (get && segments.size() == 4 && segments[0] == "messages" && segments[2] == "attachments")
        route = Route::Attachment;
    }

    Answer answer;
    std::optional<Fault> fault;
    {
      // The lock covers logging, answering and counting the fault, and ends before any wait or
      // callback. A delayed answer thus holds up no other request, and on_request may call the
      // fake's locking methods, which would deadlock on this mutex if it were still held.
      std::lock_guard lock(state_->mutex);
      state_->log.push_back(entry);
      if (!route) {
        answer = error_answer(404, "NOT_FOUND");
      } else {
        // The real answer is worked out even if a fault will replace it, so its effects stay: a
        // message whose answer is then dropped is still in sent(), and a code is still spent.
        answer = *route == Route::Token       ? state_->token(entry)
                 : *route == Route::Authorize ? state_->authorize(entry)
                                              : state_->rest(entry, *route, segments);
        // With skip 1 and times 2, the first request is answered normally, the second and third
        // get the fault, and the fourth is normal again. A times of 0 is never counted down, so
        // that fault stays until it is replaced or cleared.
        if (auto it = state_->faults.find(*route); it != state_->faults.end() && it->second.skip > 0) {
          --it->second.skip;
        } else if (it != state_->faults.end()) {
          // Copied before the entry may be erased, since the rest of the handler uses the fault
          // without the lock.
          fault = it->second;
          if (it->second.times > 0 && --it->second.times == 0) state_->faults.erase(it);
        }
      }
    }
    // This connection's TLS object, used here only on the connection's own server thread.
    SSL* ssl = const_cast<SSL*>(req.ssl);
    // The fault kinds are tried in a fixed order and each of these branches returns: drop,
    // trickle, unasked bytes or close notice, cut_after, close_after. When one fault sets several,
    // the earliest decides how the connection is treated.
    if (fault && fault->drop) {
      if (fault->on_request) fault->on_request();
      if (fault->close_notice) SSL_shutdown(ssl);
      // Closed before the server writes its answer, which then goes nowhere: the client has sent the whole
      // request and gets no byte back.
      server_->shut_connections(req.remote_port);
      return;
    }
    if (fault) {
      if (fault->on_request) fault->on_request();
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (fault->oversize) {
        // The body is a JSON string of exactly n bytes, two quotes and n - 2 letters: 10 gives
        // eight. The minimum of 2 keeps n - 2 from wrapping around to a huge size.
        const std::size_t n = std::max<std::size_t>(*fault->oversize, 2);
        answer.body = "\"" + std::string(n - 2, 'a') + "\"";
        answer.status = fault->status;
      } else if (fault->body) {
        // Replaces the whole answer, a redirect's location included, whereas a fault with only a
        // status keeps the body and location that State built.
        answer = {fault->status, *fault->body};
      } else if (fault->status != 200) {
        answer.status = fault->status;
      }
      if (fault->location) res.set_header("Location", *fault->location);
    }
    if (fault && fault->trickle) {
      const std::string raw = raw_answer(answer);
      // The raw size less the body's size is the length of the head. With trickle_body the head
      // goes out at once and only the body drips; otherwise the drip starts at the first byte of
      // the status line.
      trickle(ssl, raw, fault->trickle_body ? raw.size() - answer.body.size() : 0, *fault->trickle);
      // The server's own answer after it goes nowhere.
      server_->shut_connections(req.remote_port);
      return;
    }
    res.status = answer.status;
    if (answer.location) res.set_header("Location", *answer.location);
    // The body and whatever goes with it are captured by value, the body behind a shared pointer,
    // because httplib calls the provider after this handler has returned and its locals are gone.
    if (fault && (fault->unasked != Fault::Unasked::None || fault->close_notice)) {
      const std::string extra = fault->unasked == Fault::Unasked::LoneCrlf      ? std::string("\r\n")
                                : fault->unasked == Fault::Unasked::AnswerAgain ? raw_answer(answer)
                                                                                : std::string();
      const bool apart = fault->unasked_apart;
      const auto notice = fault->close_notice;
      auto body = std::make_shared<std::string>(std::move(answer.body));
      // Only the body's size is announced, so `extra` lies beyond Content-Length: bytes that the
      // client did not ask for on a connection it may want to use again.
      res.set_content_provider(
          body->size(), "application/json",
          [body, extra, apart](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (apart) return sink.write(body->data() + offset, body->size() - offset) &&
                              sink.write(extra.data(), extra.size());
            // Joined into one write so that the extra bytes go out together with the end of the
            // body; `apart` sends them in a second write instead.
            const std::string last = body->substr(offset) + extra;
            return sink.write(last.data(), last.size());
          },
          // Runs once the whole answer is written.
          [ssl, notice](bool) {
            if (!notice) return;
            std::this_thread::sleep_for(*notice);
            // Ends the TLS session by sending a close notice but does not close the socket, so the
            // client sees the notice on a connection that is otherwise still up.
            SSL_shutdown(ssl);
          });
      return;
    }
    if (fault && fault->cut_after) {
      auto body = std::make_shared<std::string>(std::move(answer.body));
      // With a 20-byte body and a cut of 5, the head announces 20 and 5 bytes follow. A cut beyond
      // the body sends all of it, and the connection still ends.
      const std::size_t cut = std::min(*fault->cut_after, body->size());
      res.set_content_provider(body->size(), "application/json",
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                 return false;  // the connection ends before the announced length
                               });
      return;
    }
    if (fault && fault->close_after) {
      auto body = std::make_shared<std::string>(std::move(answer.body));
      // The answer itself is complete and correct; only afterwards is the connection closed,
      // although nothing in the answer announced that.
      res.set_content_provider(
          body->size(), "application/json",
          [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, body->size() - offset);
          },
          // Runs once the whole answer is written.
          [this, port = req.remote_port](bool) { server_->shut_connections(port); });
      return;
    }
    res.set_content(answer.body, "application/json");
  };
  // One handler takes every path of both methods, so a request to an unknown path is logged as
  // well and gets the JSON 404.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // A connection a client keeps is closed only by the client or a fault, as a provider's front end keeps
  // it for many requests: a time or count limit of its own would make which connection a request comes on
  // depend on how busy the machine is. Each open one holds a worker of the server.
  server_->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server_->set_keep_alive_timeout(24 * 60 * 60);
  // As each kept connection occupies a worker, 64 of them can be served at once; a further one
  // would wait for a worker to come free.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  auto bound = server_->bind_loopback(0);
  // port_ is set only once the server is serving, so a failed bind or start leaves it at its
  // initial value.
  if (!bound || !server_->serve("fake-mail")) return;
  port_ = *bound;
}

// Stops the server first, while the members still exist: the handler reaches state_ and server_
// through `this`.
FakeMail::~FakeMail() { server_->stop(); }

std::size_t FakeMail::open_connections() const { return server_->open_connections(); }

// Sets what the client must present from now on, at the sign-in page by id and at the token
// endpoint by id and secret.
void FakeMail::set_client(std::string client_id, std::optional<std::string> client_secret) {
  std::lock_guard lock(state_->mutex);
  state_->client_id = std::move(client_id);
  state_->client_secret = std::move(client_secret);
}

void FakeMail::set_address(std::string address) {
  std::lock_guard lock(state_->mutex);
  state_->address = std::move(address);
}

void FakeMail::set_authorization_denied(bool deny) {
  std::lock_guard lock(state_->mutex);
  state_->deny = deny;
}

void FakeMail::set_rotate_refresh(bool rotate) {
  std::lock_guard lock(state_->mutex);
  state_->rotate = rotate;
}

// Plants a code as if the sign-in page had given it out. `challenge` must be challenge_of() the
// verifier that the exchange will send; issuing the same code again makes it unspent.
void FakeMail::issue_code(std::string code, std::string challenge, std::string redirect_uri) {
  std::lock_guard lock(state_->mutex);
  state_->codes[std::move(code)] = {std::move(challenge), std::move(redirect_uri), false};
}

void FakeMail::add_refresh_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_tokens.insert(std::move(token));
}

// Accepted by rest() at once, without a sign-in. Tokens do not run out with time here: the
// expires_in of a token answer is only announced.
void FakeMail::add_access_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->access_tokens.insert(std::move(token));
}

// Loads the fixture messages from the source tree, each file holding the resource and its
// attachments by id. A file that cannot be read or parsed aborts the program. The lock is left to
// add_message(), since taking it here too would deadlock.
void FakeMail::seed_fixtures() {
  for (const char* name : {"plain", "html", "multipart", "non_ascii"}) {
    const std::string path = std::string(TOLVA_SOURCE_DIR) + "/tests/fakes/fake_mail/fixtures/" + name + ".json";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto value = base::parse_strict_value(bytes.str());
    if (!in || !value) {
      std::fprintf(stderr, "fake mail: fixture %s unreadable\n", path.c_str());
      std::abort();
    }
    Message message;
    message.resource = (*value)["resource"];
    for (const auto& [id, data] : (*value)["attachments"].items()) message.attachments[id] = data.get<std::string>();
    add_message(std::move(message));
  }
}

void FakeMail::add_message(Message message) {
  std::lock_guard lock(state_->mutex);
  state_->messages.push_back(std::move(message));
}

// Replaces the route's earlier fault together with whatever was left of its skip and times counts.
void FakeMail::set_fault(Route route, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[route] = std::move(fault);
}

void FakeMail::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

// Returns a copy, so a test can go through it while further requests arrive.
std::vector<FakeMail::Request> FakeMail::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Empties the log only; messages in sent(), tokens and codes stay.
void FakeMail::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

std::vector<std::string> FakeMail::sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->sent;
}

// The S256 challenge of PKCE: the verifier's raw SHA-256 digest, not its hex form, in URL-safe
// base64 without padding, which makes 43 characters of 32 bytes. token() compares it as text, so
// padding or the other alphabet would fail the match.
std::string FakeMail::challenge_of(const std::string& verifier) {
  return base::base64_encode(base::sha256_bytes(verifier), base::Base64Alphabet::url_safe,
                             base::Base64Padding::unpadded);
}

}  // namespace tolva::testing
