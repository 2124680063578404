/*
 * Runs the browser's return leg of the Gmail sign-in. The thread function hands its SetupContext
 * to an accept loop, which serves loopback connections one after another. Each connection has its
 * request head read and judged on the bytes alone, and the verdict either keeps the loop waiting
 * or settles the pending setup and ends it. The context carries the listener, deadline, cancel
 * flag and state token, and its check() is asked again around each wait because the answer can
 * change meanwhile. Request bytes and form values are kept in SecretText or wiped after use, since
 * they may hold the sign-in code.
 */
#include "src/gmail/return_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/base/ascii.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/completion.hpp"
#include "src/gmail/url_form.hpp"

namespace tolva::gmail {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxRequestBytes = 8192;
// Must stay below kMaxRequestBytes: a full query of 6144 bytes leaves 2048 for the rest of the
// request line and the headers.
constexpr std::size_t kMaxQueryBytes = 6144;
constexpr std::size_t kMaxValueBytes = 4096;
constexpr std::size_t kReadPiece = 1024;
constexpr int kPollMillis = 20;
// Covers the whole head, not one read, so a client sending a byte at a time is still cut off.
constexpr auto kHeadLimit = 1s;

// A key outside this set refuses the whole return, so a parameter the provider adds must be listed
// here first.
const std::set<std::string> kReturnKeys = {"hd",     "iss",    "code",     "state",
                                           "error",  "scope",  "prompt",   "authuser", "error_description"};

bool equals_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}


// Keeps empty parts, so n marks give n + 1 parts: "GET  / HTTP/1.1" with two spaces splits into
// four and fails the caller's count of three. Empty text gives one empty part, so lines[0] always
// exists. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view mark) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(mark);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + mark.size());
  }
}

bool printable_code(std::string_view code) {
  if (code.empty()) return false;
  for (unsigned char c : code) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The head's header lines: Host exactly once with the listener's address, Content-Length only "0", no
// Transfer-Encoding; other headers are ignored.
bool headers_acceptable(const std::vector<std::string_view>& lines, std::uint16_t port) {
  // The Host value must be the literal address and port; "localhost" with the right port is
  // refused.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  int hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return false;
    const auto name = lines[i].substr(0, colon);
    const auto value = base::trim_white_space(lines[i].substr(colon + 1));
    if (equals_ascii_case(name, "host")) {
      if (++hosts > 1 || value != host) return false;
    } else if (equals_ascii_case(name, "content-length")) {
      if (value != "0") return false;
    } else if (equals_ascii_case(name, "transfer-encoding")) {
      return false;
    }
  }
  return hosts == 1;
}

// Accepts only a target that starts with "/?" and returns the query still percent-encoded, having
// checked that each '%' is followed by two hex digits.
std::optional<std::string_view> query_of(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos || target.substr(0, mark) != "/") return std::nullopt;
  const auto query = target.substr(mark + 1);
  if (query.size() > kMaxQueryBytes || query.find('#') != std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] != '%') continue;
    // A query ending in "%4" stops here, while one ending in "%41" passes.
    if (i + 2 >= query.size()) return std::nullopt;
    if (!base::is_ascii_hex_digit(query[i + 1]) || !base::is_ascii_hex_digit(query[i + 2])) return std::nullopt;
  }
  return query;
}

// Splits the value for timeval: 250 ms becomes 0 s and 250,000 µs.
void set_timeout(int fd, int option, std::chrono::milliseconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// Waits up to 20 ms for `fd` to become readable: true when it is (or has an error to report).
bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kPollMillis) > 0;
}

// Reads the request head of one connection, within the head's time limit; nothing when it must be refused.
std::optional<SecretText> read_request(const SetupContext& context, int connection) {
  const auto& clock = *context.gmail->clock;
  const auto noted = clock.monotonic_now();
  SecretText buffer;
  // The size is at most 8192 before an append of at most 1024, so the string never reallocates and
  // leaves no unwiped copy behind.
  buffer.value().reserve(kMaxRequestBytes + kReadPiece);
  std::array<char, kReadPiece> piece{};
  while (true) {
    if (clock.monotonic_now() - noted >= kHeadLimit || context.past_deadline() || context.cancelled()) return std::nullopt;
    if (!context.check()) return std::nullopt;
    // A piece that has not arrived within the poll is a read that would block: retried from the top.
    ssize_t got = -1;
    int error = EAGAIN;
    if (wait_readable(connection)) {
      got = ::recv(connection, piece.data(), piece.size(), 0);
      error = errno;
    }
    // Asked again because the poll and read above took time; bytes are not kept once the check
    // fails.
    if (!context.check()) return std::nullopt;
    if (got < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return std::nullopt;
    buffer.value().append(piece.data(), static_cast<std::size_t>(got));
    sodium_memzero(piece.data(), piece.size());
    // Returns as soon as the blank line is seen. Bytes after it in the same piece, or a total
    // above the limit, are left for judge_return_request to refuse.
    if (buffer.value().find("\r\n\r\n") != std::string::npos) return buffer;
    if (buffer.value().size() > kMaxRequestBytes) return std::nullopt;
  }
}

enum class After { Next, End };

// Judges one accepted connection's request, answers it, and on a code completes the connection to Gmail;
// the connection is closed when this returns.
After serve_connection(SetupContext& context, base::UniqueFd connection, std::size_t& counter) {
  // Answers 400 and closes. The counter already includes this connection, so the 64th can still
  // succeed, but its refusal fails the setup.
  auto refuse = [&]() {
    write_return_reply(connection.get(), 400, kReturnRefusedBody);
    connection.reset();
    if (counter >= kMaxReturnConnections) {
      settle_pending_setup(*context.gmail, context.flow_id, "FAILED", kReturnNotAccepted);
      return After::End;
    }
    return context.cancelled() ? After::End : After::Next;
  };

  if (!context.check()) return refuse();
  // 100 ms receive limit, so recv cannot block for long if the socket polled readable but has
  // nothing to give.
  timeval tv{0, 100'000};
  if (::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return refuse();
  auto request = read_request(context, connection.get());
  if (!request) return refuse();
  auto verdict = judge_return_request(request->value(), context.port, context.state_token.value());
  // The verdict owns its own copy of the code, so the raw request can go now.
  wipe(request->value());

  switch (verdict.kind) {
    case ReturnVerdict::Kind::Refused:
      return refuse();
    case ReturnVerdict::Kind::Declined:
      write_return_reply(connection.get(), 200, kReturnDeclinedBody);
      settle_pending_setup(*context.gmail, context.flow_id, "DENIED", kAccessDeclined);
      return After::End;
    case ReturnVerdict::Kind::Code:
      break;
  }

  auto& gmail = *context.gmail;
  if (!context.check()) {
    settle_pending_setup(gmail, context.flow_id, "FAILED", kSetupAuthorityChanged);
    return After::End;
  }
  if (context.cancelled() || context.past_deadline()) {
    settle_pending_setup(gmail, context.flow_id, "EXPIRED", kSetupExpiredAtCode);
    return After::End;
  }
  // The lock lasts only for this block, so it is not held during the reply or the completion
  // below.
  if (auto lock = lock_gmail_state(gmail)) {
    auto* setup = waiting_setup((*lock)->pending, context.flow_id);
    if (setup == nullptr) return After::End;
    setup->state = "CONNECTING";
    setup->message = std::string(kSetupChecking);
  }
  // Replying and closing before the completion keeps the browser from waiting on it; closing the
  // listener stops further returns.
  write_return_reply(connection.get(), 200, kReturnReceivedBody);
  connection.reset();
  context.listener.reset();

  if (auto done = complete_gmail_connection(context, verdict.code.value()); !done) {
    // A passed deadline takes precedence over the specific error.
    if (context.past_deadline()) {
      settle_pending_setup(gmail, context.flow_id, "EXPIRED", kSetupExpired);
    } else {
      settle_pending_setup(gmail, context.flow_id, "FAILED", done.error());
    }
  }
  return After::End;
}

}  // namespace

// Checks run from framing to headers, query, pairs and state token, and the first failure refuses.
ReturnVerdict judge_return_request(std::string_view request, std::uint16_t port, std::string_view state_token) {
  ReturnVerdict refused;
  if (request.size() > kMaxRequestBytes || request.find('\0') != std::string_view::npos ||
      !base::is_valid_utf8(request)) {
    return refused;
  }
  const auto end = request.find("\r\n\r\n");
  // The blank line must be the last four bytes, so a body or a second request sent along is
  // refused.
  if (end == std::string_view::npos || end + 4 != request.size()) return refused;
  const auto lines = split(request.substr(0, end), "\r\n");
  const auto request_line = split(lines[0], " ");
  if (request_line.size() != 3 || request_line[0] != "GET" || request_line[2] != "HTTP/1.1") return refused;
  if (!headers_acceptable(lines, port)) return refused;
  auto query = query_of(request_line[1]);
  if (!query) return refused;
  auto pairs = form_pairs(*query);
  if (!pairs) return refused;

  std::map<std::string, SecretText> values;
  bool acceptable = true;
  // After a bad pair the loop carries on without storing, so that every remaining value is still
  // wiped. A repeated key, as in "code=a&code=b", is a bad pair.
  for (auto& [key, value] : *pairs) {
    if (!kReturnKeys.contains(key) || values.contains(key) || value.size() > kMaxValueBytes ||
        !base::is_valid_utf8(value) || base::contains_control(value)) {
      acceptable = false;
    }
    if (acceptable) values.emplace(key, SecretText(std::move(value)));
    wipe(value);
  }
  if (!acceptable) return refused;

  auto state = values.find("state");
  // Lengths are compared first because sodium_memcmp reads the same count from both sides; its
  // time does not depend on where they differ. This precedes the error check, so a decline needs
  // the token too.
  if (state == values.end() || state->second.value().size() != state_token.size() ||
      sodium_memcmp(state->second.value().data(), state_token.data(), state_token.size()) != 0) {
    return refused;
  }
  // The issuer may be absent, but a wrong one refuses.
  if (auto iss = values.find("iss"); iss != values.end() && iss->second.value() != kProviderIssuer) return refused;
  auto code = values.find("code");
  auto error = values.find("error");
  // Without a code, only "access_denied" counts as the owner's decline; other errors are refused.
  if (code == values.end()) {
    if (error != values.end() && error->second.value() == "access_denied") return {ReturnVerdict::Kind::Declined, {}};
    return refused;
  }
  if (error != values.end() || !printable_code(code->second.value())) return refused;
  return {ReturnVerdict::Kind::Code, std::move(code->second)};
}

void write_return_reply(int connection, int status, std::string_view body) {
  // The limit applies to each send, not to the whole reply.
  set_timeout(connection, SO_SNDTIMEO, 250ms);
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") + "\r\n";
  reply += "Content-Type: text/plain; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n";
  reply += "\r\n";
  reply += body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a browser that has already gone into an error return instead of a SIGPIPE
    // that would end the process. A partial send continues from `sent`.
    const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void receive_oauth_return(SetupContext& context) {
  auto& gmail = *context.gmail;
  std::size_t counter = 0;
  // The listener must be non-blocking, otherwise accept4 would hold the thread past a cancel or
  // the deadline.
  while (!context.cancelled()) {
    if (context.past_deadline()) {
      settle_pending_setup(gmail, context.flow_id, "EXPIRED", kSetupExpired);
      break;
    }
    if (!context.check()) {
      settle_pending_setup(gmail, context.flow_id, "FAILED", kSetupAuthorityChanged);
      context.cancel->store(true, std::memory_order_release);
      break;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A Linux accepted socket does not inherit O_NONBLOCK: the connection blocks, bounded by its time-outs.
    base::UniqueFd connection(::accept4(context.listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                        SOCK_CLOEXEC));
    if (!connection) {
      // These mean no connection is ready or a client left early; other errors mean the listener
      // is unusable.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        (void)wait_readable(context.listener.get());
        continue;
      }
      settle_pending_setup(gmail, context.flow_id, "FAILED", kReturnPathClosed);
      break;
    }
    ++counter;
    if (!is_loopback_peer(peer)) continue;
    if (serve_connection(context, std::move(connection), counter) == After::End) break;
  }
  context.listener.reset();
}

void run_gmail_setup_thread(std::shared_ptr<SetupContext> context) {
  auto gmail = context->gmail;
  receive_oauth_return(*context);
  // Catches exits that settled nothing, such as a cancel during the wait.
  settle_pending_setup(*gmail, context->flow_id, "FAILED", kSetupClosed);
  // The context is released before the count drops, so a thread no longer counted holds no
  // context; `gmail` was copied out first to outlive it.
  context.reset();
  gmail->setup_threads.fetch_sub(1);
}

}  // namespace tolva::gmail
