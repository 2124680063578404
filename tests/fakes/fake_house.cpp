/*
 * Runs a scripted HTTP server on loopback that answers as a House would for hello, pairing,
 * routing consent, the journal thread and mail work. One handler takes each request: it may wait
 * in a hold, may be marked for dropping, is then routed, and is logged at the end. Hello and the
 * pairing routes need no signature; the other routes need one from the device known through
 * pairing or set_device. Setters and server threads share State, whose mutex the handler keeps
 * while it builds an answer, except during a hold. Answers are signed with fixed key pairs, and
 * scripts can bend them so that a client's checks fail.
 */
#include "tests/fakes/fake_house.hpp"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "tests/support/loopback_server.hpp"

namespace tolva::testing {
namespace {

using base::Json;

struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
};

// The seed is one byte repeated, so the same fill gives the same pair in every run and each public
// key and fingerprint is stable across tests. sodium_init returns 1 when the library is already
// set up, so only a negative result stops the process.
KeyPair key_from_seed(unsigned char fill) {
  if (sodium_init() < 0) std::abort();
  KeyPair pair;
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  seed.fill(fill);
  crypto_sign_seed_keypair(pair.pk.data(), pair.sk.data(), seed.data());
  return pair;
}

std::string b64(const unsigned char* data, std::size_t n) {
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

std::string sign_with(const KeyPair& key, const std::string& text) {
  unsigned char sig[crypto_sign_BYTES];
  // The length output may be null because a detached signature has a fixed size.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key.sk.data());
  return b64(sig, sizeof sig);
}

bool verify_with(const std::string& pubkey_b64, const std::string& text, const std::string& sig_b64) {
  auto pk = base::base64_decode(pubkey_b64);
  auto sig = base::base64_decode(sig_b64);
  // libsodium reads a fixed number of bytes through both pointers, so a key or signature of the
  // wrong length has to be turned away before the call. Text that does not decode counts as a
  // failed check, not as an error.
  if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES || !sig || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                     reinterpret_cast<const unsigned char*>(pk->data())) == 0;
}

constexpr std::string_view kPrefix = "/desktop/v1";

// A stored answer body, shared by every answer that sends it while it is being replaced.
using SharedBody = std::shared_ptr<const std::string>;

// The journal as set_journal gives it, with its whole answer written once.
struct Journal {
  Json head;
  std::vector<Json> events;
  // The answer for a read from the start, kept ready so that such a read serialises nothing.
  SharedBody whole;
  std::vector<std::uint64_t> seqs;  // of every event, when each has one and they ascend; else empty
};

// The journal thread answer after `since` (decimal text).
SharedBody journal_answer(const Journal& journal, const std::string& since_text) {
  // strtoull gives 0 for a missing or non-numeric value, so those reads get the whole journal, as
  // "0" does.
  const std::uint64_t since = std::strtoull(since_text.c_str(), nullptr, 10);
  if (since == 0) return journal.whole;
  Json events = Json::array();
  if (!journal.seqs.empty()) {
    // An ordered journal is answered from its position, as a House with an index on its sequence does.
    const auto from = std::upper_bound(journal.seqs.begin(), journal.seqs.end(), since) - journal.seqs.begin();
    // With sequences 3, 5, 9 and since 5, upper_bound stops at 9, so from is 2 and only the last
    // event is sent. With since 4 it stops at 5, so from is 1 and two are sent.
    for (auto i = static_cast<std::size_t>(from); i < journal.events.size(); ++i) events.push_back(journal.events[i]);
  } else {
    // Without a usable order each event is tested by itself. One that has no readable seq is left
    // out here, though the whole answer for since 0 still includes it.
    for (const Json& event : journal.events) {
      const auto seq = event.is_object() && event.contains("seq") ? base::json_as_u64(event["seq"]) : std::nullopt;
      if (seq && *seq > since) events.push_back(event);
    }
  }
  Json answer = Json::object();
  answer["events"] = std::move(events);
  answer["head"] = journal.head;
  return std::make_shared<const std::string>(base::compact_json(answer));
}

// Sends a stored body from where it is kept instead of a copy made for each answer: a journal of tens of
// megabytes, copied into fresh memory for every read, costs the test process more than the read itself
// on a busy machine.
void send_shared(httplib::Response& res, int status, SharedBody body) {
  res.status = status;
  // Read before the lambda takes the pointer over, since body is empty after the move.
  const std::size_t size = body->size();
  if (size == 0) {
    res.set_content(std::string(), "application/json");
    return;
  }
  res.set_content_provider(size, "application/json",
                           [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

}  // namespace

// Everything the tests and the server threads share. The three key pairs are not changed after
// construction, which is why the signing and public key methods read them without the mutex; the
// other members are to be touched only with it held.
struct FakeHouse::State {
  std::mutex mutex;
  KeyPair house = key_from_seed(0x11);
  KeyPair foreign = key_from_seed(0x22);
  HelloScript hello;
  Reply pair_answer{200, R"({"approval_code":"482913","pairing_id":"pair-0001","status":"PENDING"})"};
  // Poll answers still to come, used up from the front, one for each poll.
  std::deque<std::variant<Poll, Reply>> polls;
  std::string device_id;
  // While this is empty no signed route can succeed.
  std::string device_pubkey;
  std::map<std::string, std::pair<int, SharedBody>> replies;  // "METHOD path": status and body
  // At most one of this and the "GET /tolva/thread" entry in replies is set: set_reply and
  // set_journal each remove the other's.
  std::optional<Journal> journal;
  RoutingHandler routing;
  std::vector<Request> log;
  KeyPair executor = key_from_seed(0x33);
  MailOrbit orbit;
  // The time mail answers claim; when unset they use the system clock.
  std::optional<double> mail_time;
  std::string dispatch_state = "COMPLETED";
  Json policy = nullptr;
  MailBend bend;
  std::map<std::string, Json> intents;
  // Counts over the life of the fake, so each approval gets an id of its own: approval-1,
  // approval-2 and so on.
  int approvals = 0;
  std::vector<Json> work_requests;
  std::set<std::string> held;  // "METHOD path"
  // A set, so marking the same route twice before a request arrives still drops just one.
  std::set<std::string> dropped_next;  // "METHOD path"
  int waiting = 0;             // requests waiting in a hold
  std::condition_variable held_changed;
};

FakeHouse::FakeHouse(int port) : server_(std::make_unique<LoopbackServer<>>()), state_(std::make_unique<State>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Request entry;
    entry.method = req.method;
    entry.target = req.target;
    entry.path = req.path;
    for (const char* name : {"X-Brask-Device", "X-Brask-Ts", "X-Brask-Sig", "Content-Type"}) {
      if (req.has_header(name)) entry.headers[name] = req.get_header_value(name);
    }
    entry.body = req.body;
    entry.client_port = req.remote_port;

    // Routes are matched without the prefix: "/desktop/v1/hello" becomes "/hello". A path outside
    // the prefix becomes empty and so matches none of the routes named below.
    const std::string path = req.path.starts_with(kPrefix) ? req.path.substr(kPrefix.size()) : std::string();
    std::unique_lock lock(state_->mutex);
    if (state_->held.contains(req.method + " " + path)) {
      ++state_->waiting;
      state_->held_changed.notify_all();
      // The wait gives up the mutex, so other requests go on being answered and let_go can get in.
      // The condition is tested again after each wake-up, since the variable is shared by the
      // holds of all routes.
      state_->held_changed.wait(lock, [&] { return !state_->held.contains(req.method + " " + path); });
      --state_->waiting;
    }
    auto answer = [&](int status, const std::string& body) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    // Erasing uses up the mark, so the next request of the same kind is answered normally. It is
    // read after the hold, so a mark set while the request waits still applies to it.
    bool drop = state_->dropped_next.erase(req.method + " " + path) > 0;

    if (drop) {
      // Read and logged, never answered.
    } else if (req.method == "GET" && path == "/hello") {
      const HelloScript& h = state_->hello;
      // A raw body or a status other than 200 bypasses signing altogether. Without a raw body such
      // an answer is empty.
      if (h.raw_body || h.status != 200) {
        answer(h.status, h.raw_body.value_or(""));
      } else {
        const KeyPair& key = h.foreign_key ? state_->foreign : state_->house;
        const std::string id = h.house_id.value_or(kHouseId);
        const std::string challenge = req.get_param_value("challenge");
        // The signature covers the id that is reported, so a scripted house_id is still signed
        // consistently. A scripted house_pubkey does not change which key signs, which gives an
        // answer whose key and signature disagree.
        const std::string text = "brask-house-hello|" + id + "|" + (h.sign_other_text ? "other" : challenge);
        Json body = Json::object();
        if (!h.omit_house_id) body["house_id"] = id;
        if (!h.omit_house_pubkey) body["house_pubkey"] = h.house_pubkey.value_or(b64(key.pk.data(), key.pk.size()));
        if (!h.omit_sig) body["sig"] = h.sig.value_or(sign_with(key, text));
        answer(200, base::compact_json(body));
      }
    } else if (req.method == "POST" && path == "/session/pair") {
      // Pairing records whichever of the two device fields is a string and leaves the other as it
      // was. The scripted answer is sent in either case, even when the body does not parse.
      auto parsed = base::parse_json(req.body);
      if (parsed && parsed->is_object()) {
        if (auto id = parsed->find("device_id"); id != parsed->end() && id->is_string()) state_->device_id = *id;
        if (auto pk = parsed->find("device_pubkey"); pk != parsed->end() && pk->is_string()) {
          state_->device_pubkey = *pk;
        }
      }
      answer(state_->pair_answer.status, state_->pair_answer.body);
    } else if (req.method == "GET" && path.starts_with("/session/pair/")) {
      if (state_->polls.empty()) {
        answer(200, R"({"status":"PENDING"})");
      } else {
        auto next = state_->polls.front();
        state_->polls.pop_front();
        if (auto* raw = std::get_if<Reply>(&next)) {
          answer(raw->status, raw->body);
        } else {
          // The body is built now and not when the poll was queued, so it names the device that
          // has paired in the meantime.
          answer(200, poll_body(std::get<Poll>(next)));
        }
      }
    } else {
      const std::string ts = entry.headers.count("X-Brask-Ts") ? entry.headers["X-Brask-Ts"] : "";
      // The signed text is method, full target with its query, timestamp and body digest, joined
      // by bars. A read after 5 at time 100 signs "GET|/desktop/v1/tolva/thread?since=5|100|"
      // followed by the digest of its body, so changing the query breaks the signature.
      const std::string text = req.method + "|" + req.target + "|" + ts + "|" + base::sha256_hex(req.body);
      entry.signature_ok = !state_->device_pubkey.empty() && entry.headers["X-Brask-Device"] == state_->device_id &&
                           verify_with(state_->device_pubkey, text, entry.headers["X-Brask-Sig"]);
      if (!entry.signature_ok) {
        answer(401, R"({"error":"UNKNOWN_DEVICE"})");
      } else if (req.method == "POST" && path == "/routing-consent" && state_->routing) {
        auto request = base::parse_json(req.body);
        if (!request) {
          answer(400, R"({"error":"BAD_JSON"})");
        } else {
          // The handler runs with the mutex held, so it must not call a method of this object that
          // locks, such as requests() or set_reply(): the mutex is not recursive and the call
          // would never return.
          const Answer routed = state_->routing(*request);
          // A routing handler can have its request processed and logged and still leave the client
          // without an answer.
          drop = routed.drop;
          answer(routed.status, routed.body);
        }
      } else if (req.method == "GET" && path == "/tolva/thread" && state_->journal) {
        send_shared(res, 200, journal_answer(*state_->journal, req.get_param_value("since")));
      } else if (auto it = state_->replies.find(req.method + " " + path); it != state_->replies.end()) {
        // Stored replies are looked up before the built-in mail routes, so set_reply can override
        // "/mail/orbit" or "/mail/work". A routing handler or a journal, when set, takes
        // precedence over them.
        send_shared(res, it->second.first, it->second.second);
      } else if ((req.method == "GET" && path == "/mail/orbit") || (req.method == "POST" && path == "/mail/work")) {
        const Reply mail = mail_answer(path, req.get_param_value("challenge"), req.body);
        answer(mail.status, mail.body);
      } else {
        answer(404, R"({"error":"NO_SUCH_ROUTE"})");
      }
    }
    // Refused and dropped requests are logged too. This happens before the answer is written, so a
    // client that has its answer can count on the request being in requests(). A held request
    // appears only once it is let go.
    state_->log.push_back(std::move(entry));
    // Closed before the server writes its answer, which then goes nowhere: the client has sent the whole
    // request and gets no byte back.
    if (drop) server_->shut_connections(req.remote_port);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);

  // A kept connection is closed only by the client or drop_connections(): a time limit of its own would
  // make which connection a request comes on depend on how busy the machine is. Each open one holds a
  // worker of the server, so there are workers to spare for clients that keep theirs.
  server_->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server_->set_keep_alive_timeout(24 * 60 * 60);
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };

  // Never shared: a second server on the same fixed port fails instead of splitting the requests.
  auto bound = server_->bind_loopback(static_cast<std::uint16_t>(port));
  // port_ is set only when both binding and serving succeed. The handlers and limits above are in
  // place before serving starts, so no early request can miss them.
  if (!bound || !server_->serve("fake-house")) return;
  port_ = *bound;
}

FakeHouse::~FakeHouse() {
  // Held requests must be released first: a handler still waiting in a hold would keep its worker
  // busy while the server tries to stop.
  let_go();
  server_->stop();
}

std::string FakeHouse::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeHouse::house_pubkey_b64() const { return b64(state_->house.pk.data(), state_->house.pk.size()); }

std::string FakeHouse::foreign_pubkey_b64() const {
  return b64(state_->foreign.pk.data(), state_->foreign.pk.size());
}

std::string FakeHouse::fingerprint() const {
  // The digest is taken over the base64 text of the key, not its raw bytes. Its first 16 hex
  // digits are shown in fours: 0123456789abcdef… becomes 0123-4567-89ab-cdef.
  const std::string hex = base::sha256_hex(house_pubkey_b64());
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

std::string FakeHouse::sign(const std::string& text, bool foreign) const {
  return sign_with(foreign ? state_->foreign : state_->house, text);
}

void FakeHouse::set_hello(HelloScript script) {
  std::lock_guard lock(state_->mutex);
  state_->hello = std::move(script);
}

void FakeHouse::set_pair_answer(std::string body, int status) {
  std::lock_guard lock(state_->mutex);
  state_->pair_answer = Reply{status, std::move(body)};
}

void FakeHouse::push_poll(Poll answer) {
  std::lock_guard lock(state_->mutex);
  state_->polls.emplace_back(answer);
}

void FakeHouse::push_poll_raw(std::string body, int status) {
  std::lock_guard lock(state_->mutex);
  state_->polls.emplace_back(Reply{status, std::move(body)});
}

// Makes a device known without a pairing request, so that a test can go straight to the signed
// routes.
void FakeHouse::set_device(std::string device_id, std::string device_pubkey_b64) {
  std::lock_guard lock(state_->mutex);
  state_->device_id = std::move(device_id);
  state_->device_pubkey = std::move(device_pubkey_b64);
}

// The path is given without the "/desktop/v1" prefix, as the handler looks it up. Answers already
// being sent keep the body they started with.
void FakeHouse::set_reply(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  // The handler looks at the journal first, so one left in place would hide this reply.
  if (method == "GET" && path == "/tolva/thread") state_->journal.reset();
  state_->replies[method + " " + path] = {status, std::make_shared<const std::string>(std::move(body))};
}

void FakeHouse::set_journal(Json head, std::vector<Json> events) {
  std::lock_guard lock(state_->mutex);
  state_->replies.erase("GET /tolva/thread");
  Json whole = Json::object();
  // Both events and head are copied here, because the originals are moved into the stored Journal
  // at the end.
  whole["events"] = events;
  whole["head"] = head;
  std::vector<std::uint64_t> seqs;
  for (const Json& event : events) {
    const auto seq = event.is_object() && event.contains("seq") ? base::json_as_u64(event["seq"]) : std::nullopt;
    // The position search needs strictly rising numbers, so one missing, equal or lower seq gives
    // up the index for the whole journal. For 3, 5, 5 the list is cleared at the third event and
    // later reads scan instead.
    if (!seq || (!seqs.empty() && *seq <= seqs.back())) {
      seqs.clear();
      break;
    }
    seqs.push_back(*seq);
  }
  auto answer = std::make_shared<const std::string>(base::compact_json(whole));
  state_->journal = Journal{std::move(head), std::move(events), std::move(answer), std::move(seqs)};
}

void FakeHouse::set_routing_handler(RoutingHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routing = std::move(handler);
}

// Picked out of the log, so clear_requests() empties this list as well. Requests with a bad
// signature or an unparsable body are left out.
std::vector<Json> FakeHouse::routing_requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Json> out;
  for (const Request& request : state_->log) {
    if (request.method != "POST" || request.path != std::string(kPrefix) + "/routing-consent" ||
        !request.signature_ok) {
      continue;
    }
    if (auto parsed = base::parse_json(request.body)) out.push_back(std::move(*parsed));
  }
  return out;
}

std::vector<FakeHouse::Request> FakeHouse::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Leaves the mail work requests alone, as they are kept in a list of their own.
void FakeHouse::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

void FakeHouse::drop_connections() {
  if (port_ != 0) server_->shut_connections();
}

void FakeHouse::drop_next(const std::string& method, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->dropped_next.insert(method + " " + path);
}

// Applies to every matching request until let_go(), which releases all holds at once. Each waiting
// request occupies a server worker meanwhile.
void FakeHouse::hold(const std::string& method, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->held.insert(method + " " + path);
}

// Lets a test wait until a request has really reached its hold. The count falls as each handler
// wakes, so it may not be zero yet when let_go() returns.
int FakeHouse::held_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

void FakeHouse::let_go() {
  {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
  }
  state_->held_changed.notify_all();
}

// Takes no lock, because poll_body calls it while the handler holds the mutex.
Json FakeHouse::credential_for(const std::string& device_id, const std::string& device_pubkey,
                               bool foreign_key) const {
  Json body = Json::object();
  body["device_id"] = device_id;
  body["device_pubkey"] = device_pubkey;
  body["house_id"] = kHouseId;
  body["issued_at"] = 1800000000;
  body["scope"] = "desktop";
  Json credential = Json::object();
  // The signature is over the compact text of body, so it has to be made before body is moved into
  // the credential.
  credential["house_sig"] = sign_with(foreign_key ? state_->foreign : state_->house, base::compact_json(body));
  credential["body"] = std::move(body);
  return credential;
}

Json FakeHouse::mail_message(const std::string& id, const std::string& account, const std::string& recipient,
                             const std::string& sender, const std::string& preview, bool list_unsubscribe) {
  Json m = Json::object();
  m["id"] = id;
  m["account_id"] = account;
  m["source_account"] = account;
  m["provenance"] = Json{{"source_account", account}, {"via", "house-review"}};
  m["message_revision"] = base::sha256_hex("revision:" + id);
  m["account_revision"] = "acct-rev-1";
  m["account_config_sha256"] = base::sha256_hex("config:" + account);
  m["recipient"] = recipient;
  m["sender"] = sender;
  m["preview"] = preview;
  m["list_unsubscribe"] = list_unsubscribe;
  // The canonical text is taken before the two members that describe it are added, so it and its
  // digest cover only the fields above. A test that alters a field afterwards gets a message that
  // no longer matches its digest.
  const std::string canonical = base::compact_json(m);
  m["message_canonical"] = canonical;
  m["message_sha256"] = base::sha256_hex(canonical);
  return m;
}

void FakeHouse::set_mail_orbit(MailOrbit orbit) {
  std::lock_guard lock(state_->mutex);
  state_->orbit = std::move(orbit);
}

void FakeHouse::set_mail_time(std::optional<double> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->mail_time = seconds;
}

void FakeHouse::set_dispatch_state(std::string state) {
  std::lock_guard lock(state_->mutex);
  state_->dispatch_state = std::move(state);
}

// Null until a policy_put request has stored rules.
Json FakeHouse::mail_policy() const {
  std::lock_guard lock(state_->mutex);
  return state_->policy;
}

// The functions run with the mutex held and so must not call locking methods of this object.
void FakeHouse::set_mail_bend(MailBend bend) {
  std::lock_guard lock(state_->mutex);
  state_->bend = std::move(bend);
}

// Holds each work request whose body was a JSON object, including those answered with an error
// such as UNKNOWN_MESSAGE.
std::vector<Json> FakeHouse::mail_work_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->work_requests;
}

std::string FakeHouse::executor_pubkey_b64() const {
  return b64(state_->executor.pk.data(), state_->executor.pk.size());
}

Json FakeHouse::mail_envelope(const Json& record, std::string_view tag, Signer signer) const {
  const KeyPair& key = signer == Signer::House     ? state_->house
                       : signer == Signer::Foreign ? state_->foreign
                                                   : state_->executor;
  const std::string canonical = base::compact_json(record);
  // The tag is signed in front of the canonical text but not sent in the envelope. A checker must
  // supply the tag it expects, so a signature made for an approval does not pass for a receipt.
  return Json{{"body", record}, {"canonical", canonical}, {"signature", sign_with(key, std::string(tag) + canonical)}};
}

Json FakeHouse::mail_attest(const Json& body, std::string_view tag, Signer signer) const {
  const Json envelope = mail_envelope(body, tag, signer);
  // The body's fields stay at the top level with the attestation beside them. The canonical text
  // was made without house_attestation, so a checker has to leave that member out when comparing.
  Json answer = body;
  answer["house_attestation"] = Json{{"body_sha256", base::sha256_hex(envelope["canonical"].get<std::string>())},
                                     {"canonical", envelope["canonical"]},
                                     {"signature", envelope["signature"]}};
  return answer;
}

// Called with the state locked. The House's side of mail work, as small as the desktop's checks allow.
FakeHouse::Reply FakeHouse::mail_answer(const std::string& path, const std::string& challenge,
                                        const std::string& request_body) {
  State& s = *state_;
  const double now = s.mail_time.value_or(static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  Json body = Json::object();
  body["device_id"] = s.device_id;
  // Echoing the challenge inside the signed body ties the answer to this one request.
  body["challenge"] = challenge;
  body["observed_at"] = now;
  std::string op = "orbit";
  std::string_view tag = "brask-tolva-mail-orbit-v1|";
  if (path == "/mail/orbit") {
    body["schema"] = "brask.tolva.mail-orbit.v1";
    body["availability"] = s.orbit.availability;
    // Any other availability is reported alone, without scope or messages.
    if (s.orbit.availability == "READY") {
      body["scope"] = s.orbit.scope;
      body["messages"] = s.orbit.messages;
    }
  } else {
    tag = "brask-tolva-mail-work-v1|";
    auto parsed = base::parse_json(request_body);
    if (!parsed || !parsed->is_object()) return Reply{400, R"({"error":"BAD_JSON"})"};
    const Json request = *parsed;
    s.work_requests.push_back(request);
    op = request.value("op", std::string());
    body["ok"] = true;
    auto intent_of = [&]() -> Json* {
      // The pointer leads into the map, so changes made through it are kept for later requests. It
      // is null for an unknown id.
      auto it = s.intents.find(request.value("intent_id", std::string()));
      return it == s.intents.end() ? nullptr : &it->second;
    };
    if (op == "plan") {
      const Json* source = nullptr;
      for (const Json& m : s.orbit.messages) {
        // Both the message id and the account must match. If several messages do, the last one is
        // used.
        if (m.value("id", "") == request.value("message_id", "") &&
            m.value("account_id", "") == request.value("account_id", "")) {
          source = &m;
        }
      }
      if (source == nullptr) {
        body["ok"] = false;
        body["error"] = "UNKNOWN_MESSAGE";
      } else {
        // Gathers what an approval will stand for: the request's choice, the revisions and digests
        // of the message as it is now, and the device and scope. Later steps copy from this record
        // and never change it.
        Json immutable = Json::object();
        for (const char* key : {"account_id", "message_id", "action", "payload"}) {
          immutable[key] = base::member_or_null(request, key);
        }
        for (const char* key : {"message_revision", "message_sha256", "account_revision", "account_config_sha256"}) {
          immutable[key] = (*source)[key];
        }
        immutable["device_id"] = s.device_id;
        immutable["scope"] = s.orbit.scope;
        immutable["owner_hash"] = base::sha256_hex("owner");
        immutable["fixture_mode"] = false;
        immutable["source"] = (*source)["provenance"];
        // The id is the digest of the plan itself, so an identical plan request gives the same id,
        // while a changed payload or message revision gives another.
        const std::string id = base::json_digest(immutable);
        Json intent{{"id", id}, {"intent_hash", id}, {"plan_hash", id}, {"immutable", immutable}, {"state", "PLANNED"}};
        // Planning the same thing again replaces the stored intent, which puts it back to PLANNED
        // and discards its approval and receipt.
        s.intents[id] = intent;
        body["intent"] = intent;
      }
    } else if (op == "approve" || op == "dispatch" || op == "cancel") {
      Json* intent = intent_of();
      if (intent == nullptr) {
        body["ok"] = false;
        body["error"] = "UNKNOWN_INTENT";
      } else if (op == "cancel") {
        (*intent)["state"] = "CANCELLED";
      } else if (op == "approve") {
        // The approval carries the full plan and the nonce from the request, and lasts 300 seconds
        // from the answer's own time: approved at 1000, it expires at 1300.
        const Json record{{"schema", "brask.tolva.mail-approval.v1"},
                          {"plan_hash", (*intent)["id"]},
                          {"plan", (*intent)["immutable"]},
                          {"device_id", s.device_id},
                          {"scope", (*intent)["immutable"]["scope"]},
                          {"approval_id", "approval-" + std::to_string(++s.approvals)},
                          {"approval_nonce", base::member_or_null(request, "nonce")},
                          {"approved_at", now},
                          {"expires_at", now + 300}};
        (*intent)["approval"] = mail_envelope(record, "brask-tolva-mail-approval-v1|");
        (*intent)["state"] = "APPROVED";
      } else {
        (*intent)["state"] = s.dispatch_state;
        (*intent)["last_code"] = s.dispatch_state == "COMPLETED" ? "DELIVERED" : "WAITING_FOR_EXECUTOR";
        // Receipts exist only for a completed dispatch. The executor signs what was done, and the
        // House then signs a receipt that contains that envelope, so a checker has two signatures
        // by different keys to verify. Both name the same plan and approval.
        if (s.dispatch_state == "COMPLETED") {
          const Json& plan = (*intent)["immutable"];
          // Taken from the stored approval, so the receipts refer to the one given for this
          // intent.
          const Json approval_id = base::member_or_null(base::member_or_null((*intent)["approval"], "body"), "approval_id");
          const Json result = plan["action"] == "reply" ? Json{{"delivered", true}} : Json{{"moved", true}};
          const Json execution{{"schema", "brask.tolva.mail-execution-receipt.v1"},
                               {"executor_key", executor_pubkey_b64()},
                               {"status", "SUCCEEDED"},
                               {"plan_hash", (*intent)["id"]},
                               {"device_id", s.device_id},
                               {"approval_id", approval_id},
                               {"action", plan["action"]},
                               {"fixture_mode", plan["fixture_mode"]},
                               {"result", result}};
          const Json house_receipt{{"schema", "brask.tolva.mail-house-receipt.v1"},
                                   {"owner_hash", plan["owner_hash"]},
                                   {"account_id", plan["account_id"]},
                                   {"action", plan["action"]},
                                   {"plan_hash", (*intent)["id"]},
                                   {"device_id", s.device_id},
                                   {"approval_id", approval_id},
                                   {"fixture_mode", plan["fixture_mode"]},
                                   {"execution_receipt",
                                    mail_envelope(execution, "brask-tolva-mail-mirell-receipt-v1|", Signer::Executor)}};
          (*intent)["receipt"] = mail_envelope(house_receipt, "brask-tolva-mail-house-receipt-v1|");
        }
      }
      // Copied after the changes above, so the client sees the new state together with any
      // approval or receipt.
      if (intent != nullptr) body["intent"] = *intent;
    } else if (op == "status") {
      body["data"] = Json{{"policy", s.policy}};
    } else if (op == "policy_put") {
      // The new rules replace the old policy as a whole; nothing is merged.
      s.policy = base::member_or_null(request, "rules");
      body["data"] = Json{{"policy", s.policy}};
    } else if (op == "analyze") {
      body["analysis"] = Json{{"scope", s.orbit.scope}};
    }
  }
  // This change is made before signing, so the client gets wrong content under a valid
  // attestation. The second hook below runs after signing, so what it changes no longer agrees
  // with the attestation.
  if (s.bend.body) s.bend.body(op, body);
  Json answer = mail_attest(body, tag);
  if (s.bend.answer) s.bend.answer(op, answer);
  // Failures of a mail operation also go out with status 200 and are told by ok and error in the
  // signed body. Only an unreadable request gets 400, unsigned.
  return Reply{200, base::compact_json(answer)};
}

// Called with the state locked.
std::string FakeHouse::poll_body(Poll poll) const {
  const std::string& id = state_->device_id;
  const std::string& pk = state_->device_pubkey;
  Json answer = Json::object();
  switch (poll) {
    case Poll::Pending: return R"({"status":"PENDING"})";
    case Poll::Refused: return R"({"status":"REFUSED"})";
    case Poll::Approved: answer["credential"] = credential_for(id, pk); break;
    // Names the right house and device but is signed by the foreign key, so only the signature
    // check can catch it.
    case Poll::ApprovedForeignKey: answer["credential"] = credential_for(id, pk, true); break;
    case Poll::ApprovedOtherDevice: answer["credential"] = credential_for("dev-0000000000000000", pk); break;
    // Properly signed by the House, but for a public key that is not the device's.
    case Poll::ApprovedOtherKey: answer["credential"] = credential_for(id, foreign_pubkey_b64()); break;
    case Poll::ApprovedUnsigned: {
      Json credential = credential_for(id, pk);
      credential.erase("house_sig");
      answer["credential"] = std::move(credential);
      break;
    }
    case Poll::ApprovedReserialised: {
      // The House signs the compact, key-ordered body but sends it in its own order and spacing.
      const Json credential = credential_for(id, pk);
      const Json& body = credential["body"];
      // This text must hold the same five members and values as credential_for signs, including
      // the literal issued_at, or the signature will not match once a client puts the body back in
      // canonical form. The id and key are inserted without JSON escaping, so they must not need
      // any.
      return "{ \"status\" : \"APPROVED\", \"credential\" : { \"house_sig\" : \"" +
             credential["house_sig"].get<std::string>() + "\", \"body\" : {\n  \"scope\": \"desktop\",\n" +
             "  \"issued_at\": 1800000000,\n  \"house_id\": \"" + body["house_id"].get<std::string>() +
             "\",\n  \"device_pubkey\": \"" + pk + "\",\n  \"device_id\": \"" + id + "\"\n} } }";
    }
  }
  // Pending and Refused have already returned, so only the approved variants get here.
  answer["status"] = "APPROVED";
  return base::compact_json(answer);
}

}  // namespace tolva::testing
