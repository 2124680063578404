#pragma once

// The House client's HTTP agent on the shared client (src/base/http_client): 3 s to connect, 10 s for the
// whole exchange, no redirects, no proxy (none taken from the environment either), answer bodies read up
// to a limit per request.
//
// Every request, read or change, gets a client of its own and so a connection of its own, closed after it.
// The House sees each request at most once: a connection it dropped before answering is the caller's
// transport failure at once, never a second copy of the signed request on a new connection.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/house_client/signed_requests.hpp"

namespace tolva::house {

class HttpAgent {
 public:
  // Sends one request, once; safe from several threads at once. `headers` are complete header lines
  // ("Name: value"). A body is sent only when given. Answers the status and body of any answer that
  // arrived (error statuses included), or the transport's error text when none did (a body that broke off
  // included). An answer body above `answer_limit` bytes is dropped and marked capped; one this process
  // had no memory to hold is dropped and marked unheld, with its text in `body_failure`.
  std::expected<HouseResponse, std::string> send(std::string_view method, const std::string& url,
                                              const std::vector<std::string>& headers, const std::string* body,
                                              std::size_t answer_limit = kAnswerLimit) const;
};

}  // namespace tolva::house
