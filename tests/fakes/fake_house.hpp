#pragma once

// A fake House: a real HTTP server on 127.0.0.1 (a free port, or one the test names) speaking the House's
// "/desktop/v1" API with its own fixed Ed25519 key, for tests of the House client and of everything built
// on it.
//
//   tolva::testing::FakeHouse house;              // listening when constructed, stopped when destroyed
//   tolva::testing::FakeHouse local(7433);        // the same at a fixed port; check local.listening()
//   desktop.begin_pairing(house.url(), "name", house.fingerprint());
//   house.push_poll(FakeHouse::Poll::Approved);
//   desktop.poll_pairing();                        // Connected; the fake now knows the device's key
//   house.set_reply("GET", "/house/status", 200, R"({"brain":{}})");
//   desktop.status();                              // signed, checked by the fake, answered as scripted
//   house.requests();                              // everything that arrived, in order
//
// Routes (paths below "/desktop/v1"):
//   GET  /hello?challenge=C       unsigned; answers {house_id, house_pubkey, sig} signed over
//                                 "brask-house-hello|" + id + "|" + C, bent by `hello_script()`.
//   POST /session/pair            unsigned; remembers the body's device_id and device_pubkey as the paired
//                                 device and answers `pair_answer()` (default code "482913", id "pair-0001").
//   GET  /session/pair/ID         unsigned; answers the next queued poll answer, {"status":"PENDING"}
//                                 when none is queued.
//   POST /routing-consent         signed as below; with a routing handler set, the parsed request goes to
//                                 the handler and its answer is sent (a body that does not parse answers
//                                 400 {"error":"BAD_JSON"}); without one, the scripted reply as below.
//   GET  /mail/orbit?challenge=C  signed as below; unless a reply is scripted for it, the mail orbit of
//                                 `set_mail_orbit` attested for the paired device and C (see Mail below).
//   POST /mail/work?challenge=C   signed as below; unless a reply is scripted for it, the House's mail work:
//                                 plan, approve, dispatch, cancel, status, policy_put, analyze, each
//                                 answered attested, with signed approval and receipts.
//   GET  /tolva/thread?since=N    signed as below; with `set_journal`, the journal's events after N.
//   anything else                 signed: X-Brask-Device/-Ts/-Sig must verify against the paired device's
//                                 key over METHOD|TARGET|TS|sha256(body) (TARGET is the raw request target
//                                 with its query), else 401 {"error":"UNKNOWN_DEVICE"}; then the reply
//                                 scripted for METHOD and the path without query, 404 when none is.
// Every request is logged, whatever it was answered. A held route (hold()) answers only once let go; a
// dropped one (drop_next(), or a routing answer that says so) is closed unanswered.
// Connections are kept between requests as long as the client keeps them, until drop_connections().

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/json.hpp"

namespace httplib {
class Server;
}

namespace tolva::testing {

template <class Server>
class LoopbackServer;

class FakeHouse {
 public:
  // How the hello answer is bent. The default is a correct answer of this House.
  struct HelloScript {
    bool omit_house_id = false;
    bool omit_house_pubkey = false;
    bool omit_sig = false;
    bool sign_other_text = false;               // a real signature, over the wrong text
    bool foreign_key = false;                   // present and sign with a second House's key
    std::optional<std::string> house_id = {};   // present (and sign) another House id
    std::optional<std::string> house_pubkey = {};  // present this key text instead (signature unchanged)
    std::optional<std::string> sig = {};        // present this signature text instead
    std::optional<std::string> raw_body = {};   // answer exactly these bytes (status 200)
    int status = 200;                           // an error status answers `raw_body` or ""
  };

  // Scripted answers to a poll of the pending pairing.
  enum class Poll {
    Pending,
    Refused,
    Approved,             // a credential for the paired device, signed by this House
    ApprovedForeignKey,   // the same credential signed by another key
    ApprovedOtherDevice,  // signed by this House, naming another device id
    ApprovedOtherKey,     // signed by this House, naming another device key
    ApprovedReserialised, // signed over the compact body, sent with other member order and spacing
    ApprovedUnsigned,     // no house_sig
  };

  struct Request {
    std::string method;
    std::string target;  // raw request target, query included
    std::string path;    // decoded path without query
    std::map<std::string, std::string> headers;  // X-Brask-Device, X-Brask-Ts, X-Brask-Sig, Content-Type
    std::string body;
    bool signature_ok = false;  // signed routes only
    int client_port = 0;        // requests that came on one connection share it
  };

  // Listens on `port` of 127.0.0.1, or on a free port when it is 0. A port that cannot be had leaves the
  // fake not listening (listening() false, port() 0).
  explicit FakeHouse(int port = 0);
  ~FakeHouse();
  FakeHouse(const FakeHouse&) = delete;
  FakeHouse& operator=(const FakeHouse&) = delete;

  // "http://127.0.0.1:PORT" (no trailing "/").
  std::string url() const;
  int port() const { return port_; }
  bool listening() const { return port_ > 0; }

  // This House's identity.
  static constexpr const char* kHouseId = "house-fake-0001";
  std::string house_pubkey_b64() const;
  std::string fingerprint() const;
  // A second House's key (fixed), for foreign signatures.
  std::string foreign_pubkey_b64() const;
  // Standard base64 signature of `text` with this House's key (or the foreign one).
  std::string sign(const std::string& text, bool foreign = false) const;

  void set_hello(HelloScript script);
  void set_pair_answer(std::string status_body, int status = 200);
  void push_poll(Poll answer);
  void push_poll_raw(std::string body, int status = 200);

  // The device whose key signed requests must carry (set by a pairing request, or here).
  void set_device(std::string device_id, std::string device_pubkey_b64);

  // The answer to a signed request of `method` to `path` (below "/desktop/v1", without query). Stays
  // until replaced.
  void set_reply(const std::string& method, const std::string& path, int status, std::string body);

  // The House's journal thread, served at GET /tolva/thread?since=N as a House keeps it: since 0 answers
  // every event; a later since answers the events whose seq is an integer above it, in journal order;
  // head as given either way. Replaces a scripted reply for that path (and set_reply replaces it).
  void set_journal(base::Json head, std::vector<base::Json> events);

  // The House's routing endpoint. The handler sees each signed routing request, parsed, and builds the
  // answer (tests/fakes/routing_answers.hpp builds RC_RESPONSE_V1 answers). It runs with the fake's lock
  // held, so it must not call the FakeHouse. An empty handler goes back to scripted replies.
  struct Answer {
    int status = 200;
    std::string body;
    // Close the connection instead of answering, as a House that goes away after reading the request.
    bool drop = false;
  };
  using RoutingHandler = std::function<Answer(const base::Json& request)>;
  void set_routing_handler(RoutingHandler handler);
  // The bodies of the signed routing requests that reached the endpoint, parsed, in order.
  std::vector<base::Json> routing_requests() const;

  std::vector<Request> requests() const;
  void clear_requests();

  // Closes every connection the fake holds open, as a House does with an idle one whose time ran out.
  void drop_connections();

  // The next request of `method` to `path` (below "/desktop/v1", without query) is read and logged, and
  // its connection is then closed with no answer, as a House or a proxy in front of it does when it goes
  // away mid-request; the requests after it are answered as usual.
  void drop_next(const std::string& method, const std::string& path);

  // Holds the answer to every request of `method` to `path` (below "/desktop/v1", without query) until
  // let_go(): such a request waits as it arrives, holding up no other, and is then answered and logged as
  // usual. The House client gives up on an answer after 10 s, so a test lets go soon after it saw the
  // request arrive (held_requests()).
  void hold(const std::string& method, const std::string& path);
  // The requests waiting in a hold now.
  int held_requests() const;
  // Holds nothing more and lets every waiting request go on.
  void let_go();

  // --- Mail. Answers are signed with this House's key; execution receipts with a fixed executor key.
  // A full orbit message built from the few members a test cares about: id (64 hex), account_id,
  // source_account, provenance, message_revision, account_revision, account_config_sha256 and the
  // recipient/sender/preview/list_unsubscribe a family learns from, with message_canonical and
  // message_sha256 over the rest.
  static base::Json mail_message(const std::string& id, const std::string& account, const std::string& recipient,
                                 const std::string& sender, const std::string& preview, bool list_unsubscribe);
  // What the orbit shows. Messages are sent as given (use mail_message()).
  struct MailOrbit {
    std::string availability = "READY";
    std::string scope = std::string(64, 'a');
    std::vector<base::Json> messages;
  };
  void set_mail_orbit(MailOrbit orbit);
  // observed_at of every attested answer and the time of approvals; the real time when unset.
  void set_mail_time(std::optional<double> seconds);
  // The intent state a dispatch answers: "COMPLETED" (with receipts, the default) or any other text.
  void set_dispatch_state(std::string state);
  // The House's policy document as status answers it (null by default); policy_put replaces it.
  base::Json mail_policy() const;
  // Bends an answer: `body` sees the body before it is attested (so the attestation signs the bent
  // body), `answer` sees the whole answer after (so the attestation no longer matches). `op` is the work
  // request's op, or "orbit". Runs with the fake's lock held.
  struct MailBend {
    std::function<void(const std::string& op, base::Json& body)> body;
    std::function<void(const std::string& op, base::Json& answer)> answer;
  };
  void set_mail_bend(MailBend bend);
  // The parsed bodies of the signed mail work requests that arrived, in order.
  std::vector<base::Json> mail_work_requests() const;

  // The signing scheme of mail answers, for tests that build answers themselves.
  // {body, canonical, signature} over tag + compact(record), with this House's key, the foreign one, or
  // the executor's.
  enum class Signer { House, Foreign, Executor };
  base::Json mail_envelope(const base::Json& record, std::string_view tag, Signer signer = Signer::House) const;
  // `body` with house_attestation {canonical, body_sha256, signature} over tag + compact(body).
  base::Json mail_attest(const base::Json& body, std::string_view tag, Signer signer = Signer::House) const;
  std::string executor_pubkey_b64() const;

  // A credential for `device_id` / `device_pubkey` as this House issues it: {body, house_sig}.
  base::Json credential_for(const std::string& device_id, const std::string& device_pubkey,
                            bool foreign_key = false) const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct State;
  std::string poll_body(Poll poll) const;
  Reply mail_answer(const std::string& path, const std::string& challenge, const std::string& body);

  int port_ = 0;
  std::unique_ptr<LoopbackServer<httplib::Server>> server_;
  std::unique_ptr<State> state_;
};

}  // namespace tolva::testing
