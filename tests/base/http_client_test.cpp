#include "src/base/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace tolva::base {
namespace {

TEST(PercentEncoding, OnlyUnreservedBytesStayAsTheyAre) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"(x) -in:inbox", "%28x%29%20-in%3Ainbox"},
      {"k\xc3\xb6ln", "k%C3%B6ln"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(percent_encode(c.text), c.want);
  }
  EXPECT_EQ(encode_query({{"b", "2 3"}, {"a", "1"}, {"b", "x&y"}}), "b=2%203&a=1&b=x%26y");
}

TEST(HttpClientSchemes, AClientForHttpsOnlyRefusesEveryOtherScheme) {
  HttpClient client(HttpClientOptions{.protocols = "https"});
  for (const char* url : {"http://127.0.0.1:9/", "ftp://127.0.0.1:9/", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    auto answer = client.send({.method = "GET", .url = url});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("nsupported protocol"), std::string::npos) << answer.error();
  }
}

// A plain loopback server whose one route answers "{}" after a pause, or sends a body that stops halfway.
struct SlowServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  explicit SlowServer(std::chrono::milliseconds pause) {
    server.Get("/slow", [pause](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(pause);
      res.set_content("{}", "application/json");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1001, 'x'), "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~SlowServer() {
    server.stop();
    thread.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(HttpClientLimits, TimeOutsEndTheExchangeAndTheBodyCapHoldsAtTheLimit) {
  SlowServer slow(std::chrono::milliseconds(2'500));
  struct Case {
    const char* name;
    HttpClientOptions options;
    bool answered;
  };
  const Case kCases[] = {
      {"whole exchange over its time", {.protocols = "http", .total_timeout = std::chrono::milliseconds(300)}, false},
      {"nothing moves for the stall time",
       {.protocols = "http", .total_timeout = std::chrono::seconds(20), .stall_timeout = std::chrono::seconds(1)},
       false},
      {"within every time", {.protocols = "http", .total_timeout = std::chrono::seconds(20)}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    const auto start = std::chrono::steady_clock::now();
    HttpRequest request;
    request.url = slow.url("/slow");
    auto answer = client.send(request);
    EXPECT_EQ(answer.has_value(), c.answered);
    if (!c.answered) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2'400));
    }
  }

  for (std::size_t limit : {1000u, 1001u}) {
    SCOPED_TRACE(limit);
    HttpClient client({.protocols = "http", .body_limit = limit});
    HttpRequest request;
    request.url = slow.url("/big");
    auto answer = client.send(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body_capped, limit == 1000u);
    EXPECT_EQ(answer->body.size(), limit == 1000u ? 0u : 1001u);
  }
}

}  // namespace
}  // namespace tolva::base
