#pragma once

// The House client's HTTP agent on libcurl: 3 s to connect, 10 s for the whole exchange, no redirects,
// no proxy (none taken from the environment either), answer bodies read up to kAnswerLimit.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "house-client/src/house_client.hpp"

namespace tolva::house {

class HttpAgent {
 public:
  HttpAgent();

  // Sends one request. `headers` are complete header lines ("Name: value"). A body is sent only when
  // given. Answers the status and body of any answer that arrived (error statuses included), or the
  // transport's error text when none did.
  std::expected<HttpAnswer, std::string> send(std::string_view method, const std::string& url,
                                              const std::vector<std::string>& headers,
                                              const std::string* body) const;
};

}  // namespace tolva::house
