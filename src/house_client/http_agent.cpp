#include "src/house_client/http_agent.hpp"

#include <mutex>

#include "src/base/http_client.hpp"
#include "src/base/result.hpp"

namespace tolva::house {
namespace {

// Idle clients kept at most: the House's requests are few at a time, and each kept client holds open
// connections.
constexpr std::size_t kKeptClients = 4;

std::unique_ptr<base::HttpClient> new_client() {
  base::HttpClientOptions options;
  options.protocols = "http,https";
  options.connect_timeout = std::chrono::milliseconds(3000);
  options.total_timeout = std::chrono::milliseconds(10000);
  return std::make_unique<base::HttpClient>(std::move(options));
}

}  // namespace

struct HttpAgent::Kept {
  std::mutex mutex;
  std::vector<std::unique_ptr<base::HttpClient>> idle;
};

HttpAgent::HttpAgent() : kept_(std::make_unique<Kept>()) {}

HttpAgent::~HttpAgent() = default;

std::expected<HouseResponse, std::string> HttpAgent::send(HouseEffect effect, std::string_view method,
                                                       const std::string& url,
                                                       const std::vector<std::string>& headers,
                                                       const std::string* body, std::size_t answer_limit) const {
  std::unique_ptr<base::HttpClient> client;
  {
    std::lock_guard lock(kept_->mutex);
    if (!kept_->idle.empty()) {
      client = std::move(kept_->idle.back());
      kept_->idle.pop_back();
    }
  }
  if (!client) client = new_client();
  // curl sends a request again on a new connection when a kept one turns out closed: harmless for a read,
  // but a change of the House must reach it at most once, so it never goes out on a kept connection.
  auto answer = client->send({.method = method,
                              .url = url,
                              .headers = headers,
                              .body = body,
                              .body_limit = answer_limit,
                              .own_connection = effect == HouseEffect::Changes});
  // A client that failed (one that could not be set up among them) is not kept: the next send starts anew.
  if (answer) {
    std::lock_guard lock(kept_->mutex);
    if (kept_->idle.size() < kKeptClients) kept_->idle.push_back(std::move(client));
  }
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
