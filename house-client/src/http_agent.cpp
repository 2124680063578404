/*
 * Sends one HTTP request per call through a libcurl easy handle made for that call, so calls share
 * no handle, only the process-wide libcurl setup done once by the constructor. The request is
 * assembled from the header lines, method and optional body, and the answer is gathered by a write
 * callback into a local sink. After the transfer, the libcurl result, the sink's flag and the
 * status together decide between an answer and an error text.
 */
#include "house-client/src/http_agent.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tolva::house {
namespace {

// The flag lets send tell an abort made by collect at the limit from any other write error.
struct Sink {
  std::string body;
  bool capped = false;
};

// Keeps at most kAnswerLimit bytes; one byte more aborts the transfer so a faulty House cannot fill
// memory.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the chunk that would cross the limit is dropped whole. Returning 0
  // for a non-empty chunk makes libcurl stop with CURLE_WRITE_ERROR.
  if (sink->body.size() + n > kAnswerLimit) {
    sink->capped = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpAgent::HttpAgent() {
  // curl_global_init is not thread-safe on its own; every agent goes through here first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpAnswer, std::string> HttpAgent::send(std::string_view method, const std::string& url,
                                                       const std::vector<std::string>& headers,
                                                       const std::string* body) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("HTTP client unavailable"));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_header = [&](const std::string& line) {
    // A failed append returns null and leaves the old list intact, still owned by `list`. On
    // success the head may be the same pointer as before, so it is released first; a plain reset
    // would free the list just grown.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      (void)list.release();
      list.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& line : headers) {
    if (!add_header(line)) return std::unexpected(std::string("HTTP client out of memory"));
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!add_header("Expect:")) return std::unexpected(std::string("HTTP client out of memory"));

  Sink sink;
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string method_text(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the caller's body must live until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // CURLOPT_POST makes libcurl send the body; this replaces only the verb, so a PUT with a body
    // goes out as PUT.
    if (method_text != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method_text == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A capped body still counts as an answer: a 200 whose body passes the limit returns status 200,
  // body_capped true and no body text.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.capped && status > 0)) {
    HttpAnswer answer;
    answer.status = status;
    answer.body_capped = sink.capped;
    if (!sink.capped) answer.body = std::move(sink.body);
    return answer;
  }
  std::string text = curl_easy_strerror(code);
  if (error_text[0] != '\0') text += std::string(": ") + error_text;
  return std::unexpected(std::move(text));
}

}  // namespace tolva::house
