#pragma once

// The House client's HTTP agent on the shared client (src/base/http_client): 3 s to connect, 10 s for the
// whole exchange, no redirects, no proxy (none taken from the environment either), answer bodies read up
// to a limit per request.
//
// The agent keeps a few idle clients, and with them their open connections to the House: a read goes out
// on a connection that is already open when there is one, instead of a new one for every request. A
// request that changes the House goes out on a connection of its own, closed after it.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/house_client/signed_requests.hpp"

namespace tolva::house {

class HttpAgent {
 public:
  HttpAgent();
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends one request; safe from several threads at once. `headers` are complete header lines ("Name:
  // value"). A body is sent only when given. Answers the status and body of any answer that arrived
  // (error statuses included), or the transport's error text when none did (a body that broke off
  // included). An answer body above `answer_limit` bytes is dropped and marked capped; one this process
  // had no memory to hold is dropped and marked unheld, with its text in `body_failure`. A request whose
  // `effect` is Changes is sent exactly once.
  std::expected<HouseResponse, std::string> send(HouseEffect effect, std::string_view method, const std::string& url,
                                              const std::vector<std::string>& headers, const std::string* body,
                                              std::size_t answer_limit = kAnswerLimit) const;

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

}  // namespace tolva::house
