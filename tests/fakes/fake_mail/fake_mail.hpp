#pragma once

// A fake mail provider: a real HTTPS server on 127.0.0.1 (a free port) with a certificate from its own
// test authority, serving the provider's token endpoint and the Gmail REST routes the transport uses.
//
//   tolva::testing::FakeMail mail;               // listening when constructed, stopped when destroyed
//   HttpsGmailTransport transport(store, opener, {mail.port(), mail.authority_pem()});
//   mail.issue_code("code-1", challenge_of(verifier), "http://127.0.0.1:5000/");
//   transport.exchange_code(registration, "code-1", verifier, "http://127.0.0.1:5000/");
//   mail.set_fault(FakeMail::Route::List, {.status = 500});
//   mail.requests();                             // everything that arrived, in order
//   mail.open_connections();                     // the connections open now
//
// Routes:
//   GET  /o/oauth2/v2/auth           the sign-in page: client_id, response_type=code, S256 and a
//                                    code_challenge, redirect_uri and state are required; answers 302 to
//                                    redirect_uri with state and a new code issued for that challenge and
//                                    address (or error=access_denied once set_authorization_denied(true)).
//   POST /token                      grant_type=authorization_code: the client (and its secret when one is
//                                    set) must match, the code must be issued and unused, the redirect
//                                    address the one it was issued for, and the S256 digest of
//                                    code_verifier its challenge; answers an access and a refresh token.
//                                    grant_type=refresh_token: a known refresh token gives a new access
//                                    token, and a replacement refresh token when rotation is on (the old
//                                    one then stops working). Refusals: 400 {"error":"invalid_grant"}.
//   GET  /gmail/v1/users/me/profile  {"emailAddress": the account's address, ...}
//   GET  .../messages                labelIds, q (words, "in:x" and "-in:x"; parentheses ignored),
//                                    includeSpamTrash, maxResults, pageToken; newest first.
//   GET  .../messages/ID             format=full (the stored resource) or metadata (only the headers named
//                                    by metadataHeaders, no bodies).
//   GET  .../messages/ID/attachments/AID   {"attachmentId", "size", "data"}
//   GET  .../labels                  the system labels and the stored messages' other labels
//   POST .../messages/send           {"raw", "threadId"?}: stored; answers {"id", "threadId", "labelIds"}
// Every REST route needs "Authorization: Bearer T" with a token this fake issued (or was given), else 401.
// Unknown ids answer 404. A fault set for a route replaces or bends its answer. Every request is logged,
// whatever it was answered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/json.hpp"
#include "tests/fakes/fake_mail/test_authority.hpp"

namespace httplib {
class SSLServer;
}

namespace tolva::testing {

template <class Server>
class LoopbackServer;

class FakeMail {
 public:
  enum class Route { Authorize, Token, Profile, List, Message, Labels, Attachment, Send };

  // How a route's answer is bent. Applies to the next `times` requests of the route (0: all of them).
  struct Fault {
    int status = 200;
    std::optional<std::string> body{};     // answer these bytes (with `status`) instead of the route's own
    std::chrono::milliseconds delay{0};    // wait this long before answering
    std::optional<std::size_t> cut_after{};  // announce the whole body, send this many bytes, then close
    std::optional<std::size_t> oversize{};   // answer a JSON string of exactly this many bytes
    std::optional<std::string> location{};   // a Location header (for 3xx answers)
    std::function<void()> on_request{};      // runs on the server's thread before the answer goes out
    // Read and logged, never answered: the connection is closed under the request, as a provider's front
    // end does when it trims idle connections or restarts.
    bool drop = false;
    // Answered in full, then the connection is closed without a word, as a front end trims a connection
    // it kept: the client may already be sending its next request on it.
    bool close_after = false;
    // Bytes nobody asked for after the answer, on the connection kept open: a lone CRLF, or the same answer
    // once more. They go in the answer's last TLS record, or in records of their own.
    enum class Unasked { None, LoneCrlf, AnswerAgain };
    Unasked unasked = Unasked::None;
    bool unasked_apart = false;
    // TLS's close notice after the answer, without "Connection: close": at once, or after this pause while
    // the client is idle. With `drop`, in place of an answer.
    std::optional<std::chrono::milliseconds> close_notice{};
    // The answer goes out as raw bytes, one per this time, from the status line's first (or, with
    // `trickle_body`, from the body's first, the head at once); the connection is shut after the last or
    // once the client has gone.
    std::optional<std::chrono::milliseconds> trickle{};
    bool trickle_body = false;
    int skip = 0;   // the route's next `skip` requests pass untouched first
    int times = 0;
  };

  struct Request {
    std::string method;
    std::string target;  // raw request target, query included
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
    std::vector<std::pair<std::string, std::string>> form;   // decoded form fields of a token request
    std::string authorization;
    std::string content_type;
    std::string body;
    int client_port = 0;  // the connection it came on
  };

  // A stored message: its resource in full form and its attachments' bodies (URL-safe base64 text).
  struct Message {
    base::Json resource;
    std::map<std::string, std::string> attachments;
  };

  // The account the fake signs in, and the registration it accepts.
  static constexpr const char* kAddress = "owner@gmail.com";

  FakeMail();
  ~FakeMail();
  FakeMail(const FakeMail&) = delete;
  FakeMail& operator=(const FakeMail&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& authority_pem() const { return authority_.certificate_pem(); }

  void set_client(std::string client_id, std::optional<std::string> client_secret);
  void set_address(std::string address);
  void set_rotate_refresh(bool rotate);
  void set_authorization_denied(bool deny);
  // A code as the browser's return would carry it, for the PKCE `challenge` and `redirect_uri`.
  void issue_code(std::string code, std::string challenge, std::string redirect_uri);
  // A refresh or access token the fake accepts from now on.
  void add_refresh_token(std::string token);
  void add_access_token(std::string token);

  // The four fixtures: plain, HTML, multipart with two attachments, non-ASCII headers.
  void seed_fixtures();
  void add_message(Message message);

  void set_fault(Route route, Fault fault);
  void clear_faults();

  std::vector<Request> requests() const;
  void clear_requests();
  // The connections the fake holds open now: a client that keeps none leaves none.
  std::size_t open_connections() const;
  // The raw messages received by send, decoded.
  std::vector<std::string> sent() const;

  // The URL-safe unpadded base64 of SHA-256 of a verifier: the S256 PKCE challenge.
  static std::string challenge_of(const std::string& verifier);

 private:
  struct State;
  TestAuthority authority_;
  std::uint16_t port_ = 0;
  std::unique_ptr<State> state_;
  std::unique_ptr<LoopbackServer<httplib::SSLServer>> server_;
};

}  // namespace tolva::testing
