/*
 * Fetches a forecast with one GET inside a single time budget that covers both name lookup and
 * transfer. The host is resolved first, and the addresses found are handed to libcurl as a fixed
 * resolve entry, so the transfer does no lookup of its own for that host. A write callback gathers
 * the body up to a limit, and the reply carries the status, the bytes and whether the body came
 * whole. Failures before any status arrives come back as the one error "request". The test build
 * swaps the lookup and the https origin for a loopback server.
 */
#include "services/weather/forecast_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace tolva::constellation::weather {
namespace {

// Counts distinct addresses kept, not entries walked, since duplicates and other families are
// skipped without using up a place.
constexpr std::size_t kMaxAddresses = 8;
// Less than this left of the budget after the name lookup is not worth a connection attempt.
constexpr std::chrono::milliseconds kLeastTransferTime{500};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The host's addresses as the HTTP client's resolve entry wants them ("[v6]" in brackets).
[[maybe_unused]] std::vector<std::string> resolve_host(const std::string& host) {
  // Both families are asked for; fixing the socket type and protocol keeps the lookup from listing
  // each address once per socket type. An empty result stands for every kind of lookup failure.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || found == nullptr) return out;
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  for (const addrinfo* a = found; a != nullptr && out.size() < kMaxAddresses; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) continue;
      address = text;
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) continue;
      address = "[" + std::string(text) + "]";
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  return out;
}

struct Body {
  std::string bytes;
  bool overflow = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // The bytes held never pass the limit, because a chunk that would cross it is refused whole.
  // What was gathered before it stays in `bytes`.
  if (body->bytes.size() + n > kBodyLimit) {
    body->overflow = true;
    return 0;  // ends the transfer
  }
  // An exception must not unwind through curl's C frames: a body this process cannot hold ends the
  // transfer like one past the limit, and the answer is taken as not whole.
  try {
    body->bytes.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

}  // namespace

void init_forecast_client() {
  // A function-local static is initialised once even when threads arrive together, so repeated
  // calls from fetch_forecast cost nothing.
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

#ifdef TOLVA_WEATHER_TEST_BUILD
// The test build's forecast server: plain HTTP on 127.0.0.1, at the port written in the file
// "forecast-port" of the working folder. The shipped program has no such file reader.
std::optional<std::string> loopback_origin() {
  std::FILE* file = std::fopen("forecast-port", "r");
  if (file == nullptr) return std::nullopt;
  // At most seven characters are read, and the rest of the file is ignored.
  char digits[8] = {};
  const std::size_t n = std::fread(digits, 1, sizeof digits - 1, file);
  std::fclose(file);
  std::string port(digits, n);
  while (!port.empty() && port.back() == '\n') port.pop_back();
  // Trailing newlines are already stripped, so "8080\n" passes, while an empty file or one with a
  // space or sign gives no origin.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return "http://127.0.0.1:" + port;
}
#endif

Result<FetchReply> fetch_forecast(const Endpoint& endpoint, const std::string& path_and_query) {
  init_forecast_client();
  // Taken before the lookup, so time spent resolving is subtracted from what the transfer may use.
  const auto deadline = std::chrono::steady_clock::now() + kFetchBudget;

#ifdef TOLVA_WEATHER_TEST_BUILD
  const auto origin = loopback_origin();
  if (!origin) return fail("request");
  const std::vector<std::string> addresses = {"127.0.0.1"};
  const char* protocols = "http";
  const std::string url = *origin + path_and_query;
#else
  const std::vector<std::string> addresses = resolve_host(endpoint.host);
  const char* protocols = "https";
  const std::string url = endpoint.scheme + "://" + endpoint.host + path_and_query;
#endif
  if (addresses.empty()) return fail("request");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // `left` may be negative after a slow lookup; this test also keeps zero from reaching
  // CURLOPT_TIMEOUT_MS, where it would mean no timeout.
  if (left < kLeastTransferTime) return fail("request");

  // The entry has the form host:443:first,second with IPv6 addresses in brackets. It applies only
  // to a URL with this host and port.
  std::string resolve = endpoint.host + ":443:";
  for (std::size_t i = 0; i < addresses.size(); ++i) resolve += (i ? "," : "") + addresses[i];
  // libcurl does not copy these lists. They are declared before the handle so that, destroyed in
  // reverse order, they outlive it.
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list(curl_slist_append(nullptr, resolve.c_str()));
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl || !resolve_list || !headers) return fail("request");

  Body body;
  CURL* h = curl.get();
  // The chain stops at the first option refused, and nothing is sent unless all were accepted; a
  // libcurl lacking one of them must not run with a restriction missing. CURLOPT_MAXFILESIZE_LARGE
  // rejects a body whose announced length is too big before it is read, while collect_body
  // enforces the limit on the bytes that actually arrive.
  bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_USERAGENT, "weather-client/1") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit)) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  if (!set) return fail("request");

  const CURLcode done = curl_easy_perform(h);
  // Stays 0 when no response head was received, which is what separates the last two outcomes
  // below.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (done == CURLE_OK) return FetchReply{status, std::move(body.bytes), !body.overflow};
  // The head arrived but the body did not come whole: the status still counts.
  if (status != 0) return FetchReply{status, std::move(body.bytes), false};
  // Reached with no status at all, for example when the connection is refused, the TLS handshake
  // fails or the time runs out before a response head.
  return fail("request");
}

}  // namespace tolva::constellation::weather
