#include "src/base/http_client.hpp"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "src/base/stall_watch.hpp"

namespace tolva::base {

// A connection curl holds open for a client: its socket, and curl's TLS object on it once a request went
// out on it (none over plain HTTP).
struct HttpConnection {
  curl_socket_t socket = CURL_SOCKET_BAD;
  SSL* tls = nullptr;
};

// What the client's own rules follow during one send; curl's callbacks see it.
struct HttpExchange {
  explicit HttpExchange(std::chrono::milliseconds stall_timeout) : watch(stall_timeout) {}
  StallWatch watch;
  bool ready = false;  // the connection was ready for the request at least once
  int attempts = 0;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection the request went out on, while it is open
  HttpCutoff cutoff = HttpCutoff::None;
};

// What curl's callbacks reach of a client: its handle, every connection curl holds open for it (curl opens
// and closes their sockets through the client), and the send under way or the last one.
struct HttpClientCore {
  CURL* easy = nullptr;
  std::vector<HttpConnection> connections;
  HttpExchange exchange{std::chrono::milliseconds(0)};
};

namespace {

// A body buffer is only ever appended to, so its bytes past its size were never written.
void zero(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

struct Sink {
  CURL* easy = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool capped = false;
  bool sized = false;
  // The room the body needed and could not get: the transfer was ended there.
  std::optional<std::size_t> unheld;
};

// Makes room in `sink.body` for `more` bytes; may throw what an allocation throws.
void make_room(Sink& sink, std::size_t more) {
  // A body of a declared length within the limit gets its room at its first bytes, up to
  // kBodyRoomAhead: a large answer (a journal of tens of megabytes) is then neither copied at every
  // doubling nor zeroed in its outgrown copies, which on a busy machine cost more than receiving it, while
  // a peer that declares more than it sends gets no more room than that. Past it the buffer doubles, so
  // the room ahead is at most the bytes already held, and a large body is copied a few times, not once per
  // step.
  if (!sink.sized) {
    sink.sized = true;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0 &&
        static_cast<std::uint64_t>(declared) <= sink.limit && sink.body.empty()) {
      sink.body.reserve(std::min(static_cast<std::size_t>(declared), kBodyRoomAhead));
    }
  }
  const std::size_t needed = sink.body.size() + more;
  if (needed > sink.body.capacity()) {
    std::string bigger;
    bigger.reserve(std::min(sink.limit, std::max(needed, 2 * sink.body.capacity())));
    bigger.append(sink.body);
    zero(sink.body);
    sink.body.swap(bigger);
  }
}

// Keeps at most `limit` bytes; one byte more aborts the transfer so a faulty peer cannot fill memory.
// The buffer grows by hand so that every outgrown copy is zeroed: answers can hold tokens. curl is C: no
// exception may leave here, so a failed allocation ends the transfer as a short count does, and is
// remembered for the answer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->body.size()) {
    sink->capped = true;
    return 0;
  }
  try {
    make_room(*sink, n);
  } catch (const std::bad_alloc&) {
    sink->unheld = sink->body.size() + n;
    return 0;
  } catch (const std::length_error&) {
    sink->unheld = sink->body.size() + n;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// The header lines are curl's copies of ours, an authorization line among them: each is zeroed before
// curl frees it.
struct ListDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) sodium_memzero(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
  }
};

// curl opens every socket of a client here, so the client knows the connections curl holds for it.
// Close-on-exec, as the program's other descriptors: a child that inherited a copy would keep the connection
// open after the client closed it. curl is C: a failed allocation refuses the socket rather than throw.
curl_socket_t open_connection(void* user, curlsocktype, curl_sockaddr* address) {
  auto* core = static_cast<HttpClientCore*>(user);
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
  try {
    core->connections.push_back({.socket = socket});
  } catch (const std::bad_alloc&) {
    ::close(socket);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

// The connection's entry goes with its socket, before the descriptor number is free for anything else.
int close_connection(void* user, curl_socket_t socket) {
  auto* core = static_cast<HttpClientCore*>(user);
  std::erase_if(core->connections, [socket](const HttpConnection& c) { return c.socket == socket; });
  if (core->exchange.socket == socket) core->exchange.socket = CURL_SOCKET_BAD;
  return ::close(socket);
}

std::optional<int> local_port(curl_socket_t socket) {
  sockaddr_storage own{};
  socklen_t size = sizeof own;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &size) != 0) return std::nullopt;
  if (own.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port);
  if (own.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(own).sin6_port);
  return std::nullopt;
}

// curl's OpenSSL object of the connection the transfer under way uses; curl names it only then.
SSL* tls_of_transfer(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

// What a connection has moved so far as its TCP layer counts it: the bytes received and the bytes sent that
// the peer acknowledged (TLS records and every byte of an answer's head, whole lines or not), and how long
// ago the last segment or acknowledgement arrived.
struct SocketMoves {
  std::uint64_t bytes = 0;
  std::chrono::milliseconds since_last{0};
};

std::optional<SocketMoves> socket_moves(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  const auto since_last = std::min(info.tcpi_last_data_recv, info.tcpi_last_ack_recv);
  return SocketMoves{.bytes = info.tcpi_bytes_received + info.tcpi_bytes_acked,
                     .since_last = std::chrono::milliseconds(since_last)};
}

// Whether a kept connection has anything waiting to be read: a byte (a TLS close notice, a stray line, an
// answer nobody asked for), the peer's FIN, an error, or bytes its TLS layer took in and did not hand on.
// A request sent on it would meet that before its answer.
bool holds_unread(const HttpConnection& connection) {
  char byte = 0;
  const ssize_t n = ::recv(connection.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  return connection.tls != nullptr && SSL_has_pending(connection.tls) == 1;
}

// curl asks before each attempt at the request, with the connection ready. Only the first goes: a second
// is curl sending the request again after its kept connection closed under it, and the peer may have read
// the first. The stall clock starts here, so the connect time-out alone covers the connection before.
int before_attempt(void* user, char*, char*, int, int port) {
  auto* core = static_cast<HttpClientCore*>(user);
  HttpExchange& exchange = core->exchange;
  if (++exchange.attempts > 1) {
    exchange.cutoff = HttpCutoff::SecondAttempt;
    return CURL_PREREQFUNC_ABORT;
  }
  exchange.ready = true;
  for (HttpConnection& connection : core->connections) {
    if (local_port(connection.socket) != port) continue;
    connection.tls = tls_of_transfer(core->easy);
    exchange.socket = connection.socket;
    break;
  }
  const auto moves = socket_moves(exchange.socket);
  exchange.watch.start(std::chrono::steady_clock::now(), moves ? moves->bytes : 0);
  return CURL_PREREQFUNC_OK;
}

// curl calls this as bytes move, and about once a second while none do. The connection's own counts see
// every byte as it arrives, and when the last arrived, where curl counts an answer's bytes only once it has
// parsed them and only when it calls here.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  HttpExchange& exchange = static_cast<HttpClientCore*>(user)->exchange;
  const auto now = std::chrono::steady_clock::now();
  const auto moves = socket_moves(exchange.socket);
  const bool stalled =
      moves ? exchange.watch.stalled(now, moves->bytes, now - moves->since_last)
            : exchange.watch.stalled(now, static_cast<std::uint64_t>(received) + static_cast<std::uint64_t>(sent));
  if (!stalled) return 0;
  exchange.cutoff = HttpCutoff::Stall;
  return 1;
}

bool set_all(CURL* h, const HttpClientOptions& o) {
  bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.protocols.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_connection) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_connection) == CURLE_OK &&
            // A request that goes out on a new connection leaves the old one to be closed, not kept.
            curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &before_attempt) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  if (ok && o.authority_pem) {
    // Only the given authority: the built-in bundle and folder are dropped, not added to.
    curl_blob blob{const_cast<char*>(o.authority_pem->data()), o.authority_pem->size(), CURL_BLOB_COPY};
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
  }
  return ok;
}

// Our own words for the sends our rules ended; curl's for the rest (empty here).
std::string cutoff_text(HttpCutoff cutoff, const HttpClientOptions& o) {
  switch (cutoff) {
    case HttpCutoff::Stall:
      return "no byte moved for " + std::to_string(o.stall_timeout.count()) + " ms";
    case HttpCutoff::SecondAttempt:
      return "the connection closed under the request, which is not sent again";
    case HttpCutoff::None:
    case HttpCutoff::Connect:
    case HttpCutoff::Total:
      break;
  }
  return {};
}

}  // namespace

// The callbacks point at the core; curl closes the sockets it still holds through it as the handle goes.
struct HttpClient::Handle : HttpClientCore {
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  // curl_global_init is not thread-safe on its own; every client goes through here first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_->easy = curl_easy_init();
  HttpClientCore* core = handle_.get();
  if (handle_->easy != nullptr &&
      (!set_all(handle_->easy, options_) ||
       curl_easy_setopt(handle_->easy, CURLOPT_PREREQDATA, core) != CURLE_OK ||
       curl_easy_setopt(handle_->easy, CURLOPT_XFERINFODATA, core) != CURLE_OK ||
       curl_easy_setopt(handle_->easy, CURLOPT_OPENSOCKETDATA, core) != CURLE_OK ||
       curl_easy_setopt(handle_->easy, CURLOPT_CLOSESOCKETDATA, core) != CURLE_OK)) {
    curl_easy_cleanup(handle_->easy);
    handle_->easy = nullptr;
  }
}

HttpClient::~HttpClient() = default;

HttpCutoff HttpClient::last_cutoff() const { return handle_->exchange.cutoff; }

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CURL* h = handle_->easy;
  handle_->exchange = HttpExchange(options_.stall_timeout);
  if (h == nullptr) return fail("HTTP client unavailable");

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      (void)list.release();
      list.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& line : request.headers) {
    if (!add_header(line)) return fail("HTTP client out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!add_header("Expect:")) return fail("HTTP client out of memory");

  // A kept connection with anything waiting to be read would hand that to this request as the start of its
  // answer, or close under it once written: the request goes out on a new connection instead, before any
  // byte of it has left, and curl closes the old one after it (it keeps one connection at most).
  const bool fresh = std::any_of(handle_->connections.begin(), handle_->connections.end(), &holds_unread);

  Sink sink;
  sink.easy = h;
  sink.limit = request.body_limit.value_or(options_.body_limit);
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string method(request.method);
  bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L) == CURLE_OK;
  if (ok && request.body != nullptr) {
    ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) == CURLE_OK;
    if (ok && method != "POST") ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  } else if (ok && method == "GET") {
    ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else if (ok) {
    ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  }
  if (!ok) return fail("HTTP client could not be set up");

  const CURLcode code = curl_easy_perform(h);
  // Nothing of this request may stay referenced by the handle once it returns.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  HttpExchange& exchange = handle_->exchange;
  if (code == CURLE_OPERATION_TIMEDOUT) exchange.cutoff = exchange.ready ? HttpCutoff::Total : HttpCutoff::Connect;
  std::string text = cutoff_text(exchange.cutoff, options_);
  if (text.empty()) {
    text = curl_easy_strerror(code);
    if (error_text[0] != '\0') text += std::string(": ") + error_text;
  }
  if (code == CURLE_OK || status > 0) {
    HttpResponse answer;
    answer.status = status;
    if (sink.unheld) {
      answer.body_unheld = true;
      answer.body_failure = "no memory to hold the answer body (" + std::to_string(*sink.unheld) + " bytes)";
      zero(sink.body);
    } else if (sink.capped) {
      answer.body_capped = true;
      zero(sink.body);
    } else if (code != CURLE_OK) {
      answer.body_failure = std::move(text);
      zero(sink.body);
    } else {
      answer.body = std::move(sink.body);
    }
    return answer;
  }
  zero(sink.body);
  return fail(std::move(text));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text);
  return out;
}

void append_percent_encoded(std::string& out, std::string_view text, std::string_view also_literal) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + 3 * text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' ||
                       (c != 0 && also_literal.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    append_percent_encoded(out, name);
    out.push_back('=');
    append_percent_encoded(out, value);
  }
  return out;
}

}  // namespace tolva::base
