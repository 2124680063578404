#pragma once

// One HTTP client on libcurl for every peer the program calls (the House, the mail provider). Whatever a
// caller sets, a client never follows a redirect (a 3xx is an ordinary answer), never takes a proxy from
// the environment, and never reads more of an answer body than its limit: one byte more ends the
// transfer in the write callback. TLS peers are always verified.
//
// A client keeps its connection for the requests after its first, over HTTP/1.1, one at a time, and closes
// it when it goes away: the connection lives exactly as long as the client, so a caller makes one client
// for the requests of one operation (a page's reads share one connection) and nothing stays idle after it.
//
// A kept connection carries the next request only while nothing waits to be read on it. Before a request
// goes out on it the client looks: a byte waiting (a TLS close notice, a stray line, an answer nobody asked
// for), bytes its TLS layer took in and did not hand on, the peer's FIN, or an error on the socket send the
// request out on a new connection instead, and the old one is closed after it (a client holds one idle
// connection at most). That is no repeat: no byte of the request had left. A close that arrives once the
// request is written is the transport failure below, never a reason to send it again.
//
// Every request leaves at most once. curl sends a request again by itself, on a new connection, when the
// kept connection it went out on turns out closed before any answer byte (and when an HTTP/2 stream is
// refused, which HTTP/1.1 never is). curl asks the client before each attempt, once the connection is
// ready, and the client lets only the first attempt of a send through: a second one ends the send as a
// transport failure (`HttpCutoff::SecondAttempt`) before any byte of it leaves. No peer of this program may
// see a request twice (a token exchange spends a one-time code, a send delivers mail, a House change is
// recorded), and a request whose connection closed under it may well have been read.
// Not thread-safe: one send at a time (a client may pass between threads).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"

namespace tolva::base {

struct HttpClientOptions {
  // Schemes the client may speak, as curl names them: "https", or "http,https".
  std::string protocols = "https";
  std::chrono::milliseconds connect_timeout{3'000};
  // The whole exchange, connection included.
  std::chrono::milliseconds total_timeout{10'000};
  // No byte received, nor sent and acknowledged by the peer, for this long, once the connection is ready
  // for the request, ends the exchange (the read and write time-outs); 0: off. The connection's own counts
  // are read, so TLS records and the bytes of an unfinished head line count. Checked about once a second.
  std::chrono::milliseconds stall_timeout{0};
  std::size_t body_limit = 16 * 1024 * 1024;
  // When set, the only certificate authority trusted (PEM text); otherwise the system's authorities.
  std::optional<std::string> authority_pem{};
};

struct HttpRequest {
  std::string_view method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // complete header lines, "Name: value"
  const std::string* body = nullptr;  // sent only when given
  // This answer's body limit, when not the client's own.
  std::optional<std::size_t> body_limit{};
};

// An answer whose status arrived. `body_capped`: the peer sent more than the limit. `body_failure`: the
// body broke off after the status (cut, reset, timed out), with the transport's text; with `body_unheld`
// also set, it was this process that ended the transfer, having no memory to hold the body. In each case
// `body` is empty.
struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_capped = false;
  std::optional<std::string> body_failure;
  bool body_unheld = false;
};

// The room a body gets at its first bytes: a declared length within the limit is reserved up to this much
// (a 20 MB journal arrives in one piece). Beyond it the buffer doubles as the bytes come (capped at the
// limit), so the room ahead of the bytes held is at most the larger of this and the bytes held: a peer
// that declares more than it sends makes the client hold no more than that.
inline constexpr std::size_t kBodyRoomAhead = 32 * 1024 * 1024;

// Which of the client's own rules ended a send before its answer was whole.
enum class HttpCutoff {
  None,           // no rule of the client's: an answer, or a failure of the peer or the network
  Connect,        // no connection ready for the request within the connect time-out
  Stall,          // no byte moved in either direction for the stall time
  Total,          // the whole exchange outlasted its time
  SecondAttempt,  // curl was about to send the request again on a new connection
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request, at most once. Answers the status and body of any answer that arrived (error
  // statuses included), or the transport's error text (no connection, TLS, time-out, a connection closed
  // under the request) when no status did.
  // Buffers the body passed through on its way are zeroed before they are released.
  Result<HttpResponse> send(const HttpRequest& request);

  // The rule that ended the last send short, if one did.
  HttpCutoff last_cutoff() const;

 private:
  struct Handle;
  HttpClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

// Every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex): safe in a path segment, a query value and
// an application/x-www-form-urlencoded form.
std::string percent_encode(std::string_view text);
// The same, appended to `out` (room for the whole encoding is reserved first, so a secret is never left
// behind in a buffer that `out` outgrew).
// `also_literal`: further ASCII marks kept as they are (a path segment keeps its sub-delims, ":" and "@").
void append_percent_encoded(std::string& out, std::string_view text, std::string_view also_literal = {});

// "name=value&..." with both sides percent-encoded, in the given order.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tolva::base
