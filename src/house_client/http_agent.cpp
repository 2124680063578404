#include "src/house_client/http_agent.hpp"

#include <chrono>

#include "src/base/http_client.hpp"
#include "src/base/result.hpp"

namespace tolva::house {

std::expected<HouseResponse, std::string> HttpAgent::send(std::string_view method, const std::string& url,
                                                       const std::vector<std::string>& headers,
                                                       const std::string* body, std::size_t answer_limit) const {
  base::HttpClient client({.protocols = "http,https",
                           .connect_timeout = std::chrono::milliseconds(3000),
                           .total_timeout = std::chrono::milliseconds(10000),
                           .body_limit = answer_limit});
  auto answer = client.send({.method = method, .url = url, .headers = headers, .body = body});
  if (!answer) return propagate(answer);
  // A body that broke off is no answer for the House client; an oversized one, and one this process had no
  // memory to hold, are told apart.
  if (answer->body_failure && !answer->body_unheld) return std::unexpected(*answer->body_failure);
  HouseResponse house_answer;
  static_cast<base::HttpResponse&>(house_answer) = std::move(*answer);
  house_answer.limit = answer_limit;
  return house_answer;
}

}  // namespace tolva::house
