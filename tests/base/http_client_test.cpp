#include "src/base/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/loopback_listener.hpp"
#include "tests/support/allocation_limit/allocation_limit.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_server.hpp"

namespace tolva::base {
namespace {

using tolva::testing::LoopbackServer;

// curl's memory goes through these while a test watches it: every block curl frees is looked at first.
std::atomic<bool> g_watching{false};
std::atomic<int> g_frees{0};
std::atomic<int> g_secret_lines_freed{0};
constexpr std::string_view kSecretLine = "Authorization: Bearer wipe-sentinel-7f3a";

void watched_free(void* block) {
  if (block != nullptr && g_watching.load()) {
    ++g_frees;
    const std::string_view bytes(static_cast<const char*>(block), ::malloc_usable_size(block));
    if (bytes.starts_with(kSecretLine)) ++g_secret_lines_freed;
  }
  std::free(block);
}

// Before anything of the program initialises curl (its first client does): the hooks hold for the process.
const bool kCurlMemoryWatched =
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, watched_free, std::realloc, ::strdup, std::calloc) ==
    CURLE_OK;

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

constexpr std::size_t kDeclaredFar = 512 * 1024 * 1024;
constexpr std::size_t kThreeMib = 3 * 1024 * 1024;
constexpr std::size_t kFortyMib = 40 * 1024 * 1024;
// A time for a whole exchange that only keeps a fault from hanging the run: a busy machine may take long
// over a few megabytes.
constexpr std::chrono::milliseconds kGenerous = std::chrono::minutes(10);

// A plain loopback server whose routes answer "{}" after a pause, hold a request unanswered, drop one, or
// send bodies of every shape.
struct SlowServer {
  LoopbackServer<> server;
  int port = 0;
  std::atomic<int> arrivals{0};         // of "/dropped"
  std::atomic<bool> drop_next{false};  // "/dropped" closes its connection unanswered, once
  std::atomic<bool> released{false};   // "/held" answers only from then on
  std::mutex mutex;
  std::vector<int> client_ports;       // the connection each "/dropped" came on
  explicit SlowServer(std::chrono::milliseconds pause) {
    // A connection stays open until the client closes it, however slow the machine.
    server.set_keep_alive_timeout(24 * 60 * 60);
    server.Get("/dropped", [this](const httplib::Request& req, httplib::Response& res) {
      ++arrivals;
      {
        std::lock_guard lock(mutex);
        client_ports.push_back(req.remote_port);
      }
      if (drop_next.exchange(false)) server.shut_connections(req.remote_port);
      res.set_content("{}", "application/json");
    });
    // Reads the whole request (a POST's body too) and then says nothing until the test lets it.
    const auto held = [this](const httplib::Request&, httplib::Response& res) {
      (void)tolva::testing::eventually([this] { return released.load(); }, kGenerous);
      res.set_content("{}", "application/json");
    };
    server.Get("/held", held);
    server.Post("/held", held);
    server.Get("/slow", [pause](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(pause);
      res.set_content("{}", "application/json");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1001, 'x'), "text/plain");
    });
    // The same body without a declared length, in pieces.
    server.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        if (sent == 1001) {
          sink.done();
          return true;
        }
        const std::size_t piece = std::min<std::size_t>(100, 1001 - sent);
        sent += piece;
        return sink.write(std::string(piece, 'x').data(), piece);
      });
    });
    // Declares 512 MiB and sends one byte, then closes the connection.
    server.Get("/declares-512-mib", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kDeclaredFar, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        return false;
      });
    });
    // Declares 512 MiB and sends 40 MiB, past the room a body gets at its first bytes, then closes.
    server.Get("/declares-512-mib-sends-40", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kDeclaredFar, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= kFortyMib) return false;
        const std::string piece(1024 * 1024, 'x');
        return sink.write(piece.data(), piece.size());
      });
    });
    server.Get("/three-mib", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kThreeMib, 'x'), "text/plain");
    });
    server.Get("/three-mib-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        if (sent == kThreeMib) {
          sink.done();
          return true;
        }
        const std::size_t piece = std::min<std::size_t>(64 * 1024, kThreeMib - sent);
        sent += piece;
        return sink.write(std::string(piece, 'x').data(), piece);
      });
    });
    const auto bound = server.bind_loopback(0);
    if (bound && server.serve("slow-server")) port = *bound;
  }
  ~SlowServer() {
    released = true;
    server.stop();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::vector<int> ports() {
    std::lock_guard lock(mutex);
    return client_ports;
  }
};

// Each time limit ends the exchange it governs, and the client says which. A peer that has read a request
// (a GET, or a POST with all of its body) and then says nothing is ended by the stall rule, long before the
// whole exchange's time would end it: the bytes a request sent do not keep its exchange alive.
TEST(HttpClientLimits, TimeOutsEndTheExchangeAndTheBodyCapHoldsAtTheLimit) {
  SlowServer slow(std::chrono::milliseconds(2'500));
  const std::string form = "grant_type=refresh_token&refresh_token=1%2F%2Fsecret";
  const std::string large(4 * 1024 * 1024, 'x');
  // Far above the stall time, far below the test's own budget: a stall rule that failed ends here.
  constexpr auto kWhole = std::chrono::seconds(60);
  struct Case {
    const char* name;
    std::string_view method;
    const char* path;
    const std::string* body;
    const char* content_type;
    HttpClientOptions options;
    bool answered;
    HttpCutoff cutoff;
  };
  const Case kCases[] = {
      {"whole exchange over its time", "GET", "/held", nullptr, nullptr,
       {.protocols = "http", .total_timeout = std::chrono::milliseconds(300)}, false, HttpCutoff::Total},
      {"a GET read and left unanswered", "GET", "/held", nullptr, nullptr,
       {.protocols = "http", .total_timeout = kWhole, .stall_timeout = std::chrono::seconds(1)}, false,
       HttpCutoff::Stall},
      {"a form POST read and left unanswered", "POST", "/held", &form, "application/x-www-form-urlencoded",
       {.protocols = "http", .total_timeout = kWhole, .stall_timeout = std::chrono::seconds(1)}, false,
       HttpCutoff::Stall},
      {"a large POST read and left unanswered", "POST", "/held", &large, "application/octet-stream",
       {.protocols = "http", .total_timeout = kWhole, .stall_timeout = std::chrono::seconds(1)}, false,
       HttpCutoff::Stall},
      {"within every time", "GET", "/slow", nullptr, nullptr, {.protocols = "http", .total_timeout = kWhole}, true,
       HttpCutoff::None},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    HttpRequest request{.method = c.method, .url = slow.url(c.path), .body = c.body};
    if (c.content_type) request.headers.push_back(std::string("Content-Type: ") + c.content_type);
    auto answer = client.send(request);
    EXPECT_EQ(answer.has_value(), c.answered) << (answer ? std::to_string(answer->status) : answer.error());
    EXPECT_EQ(client.last_cutoff(), c.cutoff);
  }

  // A declared length gets its room at once; a body without one grows as it comes.
  for (const char* path : {"/big", "/big-chunked"}) {
    for (std::size_t limit : {1000u, 1001u, 4096u}) {
      SCOPED_TRACE(std::string(path) + " within " + std::to_string(limit));
      HttpClient client({.protocols = "http", .body_limit = limit});
      HttpRequest request;
      request.url = slow.url(path);
      auto answer = client.send(request);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body_capped, limit == 1000u);
      EXPECT_EQ(answer->body, limit == 1000u ? "" : std::string(1001, 'x'));
    }
  }
}

// The stall clock starts once the connection is ready for the request: a TLS handshake that the peer
// never answers is the connect time-out's to end, however short the stall time.
TEST(HttpClientLimits, TheConnectTimeOutAloneCoversTheConnectionAndItsHandshake) {
  // Connections complete in the backlog and are never accepted: a client hello goes unanswered.
  auto silent = listen_on_loopback(0, 16);
  ASSERT_TRUE(silent) << silent.error();
  HttpClient client({.protocols = "https",
                     .connect_timeout = std::chrono::seconds(3),
                     .total_timeout = std::chrono::seconds(60),
                     .stall_timeout = std::chrono::milliseconds(100)});
  auto answer = client.send({.url = "https://127.0.0.1:" + std::to_string(silent->port) + "/"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(client.last_cutoff(), HttpCutoff::Connect);
}

// A client keeps one connection for its requests and closes it when it goes away. A peer that reads a
// request and closes the kept connection without answering, as a server restarting does, sees that request
// once: curl's second attempt on a new connection is refused before it leaves, and the caller gets the
// transport's failure.
TEST(HttpClientConnections, AClientKeepsOneConnectionAndARequestThePeerDropsLeavesOnce) {
  SlowServer server(std::chrono::milliseconds(0));
  {
    HttpClient client({.protocols = "http", .total_timeout = kGenerous});
    for (int i = 0; i < 3; ++i) {
      auto answer = client.send({.url = server.url("/dropped")});
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(client.last_cutoff(), HttpCutoff::None);
    }
    auto ports = server.ports();
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u);

    server.drop_next = true;
    auto dropped = client.send({.url = server.url("/dropped")});
    EXPECT_FALSE(dropped);
    EXPECT_EQ(client.last_cutoff(), HttpCutoff::SecondAttempt);
    EXPECT_EQ(server.arrivals.load(), 4);

    // The client goes on with the next request.
    auto after = client.send({.url = server.url("/dropped")});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(server.arrivals.load(), 5);
  }
  // Nothing stays open once the client is gone.
  EXPECT_TRUE(tolva::testing::eventually([&] { return server.server.open_connections() == 0; }));

  // Another client, another connection.
  HttpClient other({.protocols = "http", .total_timeout = kGenerous});
  ASSERT_TRUE(other.send({.url = server.url("/dropped")}));
  const auto ports = server.ports();
  EXPECT_EQ(std::count(ports.begin(), ports.end(), ports.back()), 1);
}

// One client serving several requests takes each one's own limit, and the client's own when a request
// names none: a limit does not stay for the requests after it.
TEST(HttpClientLimits, ALimitGivenWithARequestHoldsForThatRequestAlone) {
  SlowServer server(std::chrono::milliseconds(0));
  struct Case {
    const char* name;
    std::optional<std::size_t> limit;
    bool capped;
  };
  const Case kCases[] = {
      {"above the client's own", 4096, false},
      {"the client's own", std::nullopt, true},
      {"exactly the body", 1001, false},
      {"one byte below the body", 1000, true},
      {"far above the client's own", kDeclaredFar, false},
  };
  HttpClient client({.protocols = "http", .body_limit = 1000});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = client.send({.url = server.url("/big"), .body_limit = c.limit});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body_capped, c.capped);
    EXPECT_EQ(answer->body, c.capped ? "" : std::string(1001, 'x'));
  }
}

// A peer that declares far more than it sends makes the client hold no more room ahead of its bytes than
// the larger of the bound and the bytes held: one byte sent gets at most kBodyRoomAhead (a reservation of
// the whole declared length would be refused here), 40 MiB at most as much again. The cut transfer is
// answered as a body that broke off.
TEST(HttpClientMemory, APeerDeclaringMoreThanItSendsGetsNoMoreRoomThanItsBytesAndTheBound) {
  SlowServer server(std::chrono::milliseconds(0));
  struct Case {
    const char* path;
    std::size_t most_room;  // the largest buffer the body may ask for
  };
  const Case kCases[] = {
      {"/declares-512-mib", kBodyRoomAhead},
      {"/declares-512-mib-sends-40", 2 * kFortyMib},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpClient client({.protocols = "http", .total_timeout = kGenerous, .body_limit = kDeclaredFar});
    HttpRequest request;
    request.url = server.url(c.path);
    tolva::testing::AllocationLimit limit(2 * kFortyMib + 1);
    auto answer = client.send(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body_failure.has_value());
    EXPECT_FALSE(answer->body_unheld);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(limit.refused(), 0u);
    // The string asks one byte more than its room, for its terminator.
    EXPECT_LE(limit.largest_asked(), c.most_room + 1);
  }
}

// An allocation that fails while a body comes in must not cross curl's C callback: the transfer ends, the
// answer says why, and the client serves the next request.
TEST(HttpClientMemory, AnAllocationRefusedInTheCallbackEndsTheTransferWithItsReason) {
  SlowServer server(std::chrono::milliseconds(0));
  struct Case {
    const char* name;
    const char* path;
  };
  const Case kCases[] = {
      {"room for a declared length", "/three-mib"},
      {"room grown as the bytes come", "/three-mib-chunked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient client({.protocols = "http", .total_timeout = kGenerous, .body_limit = kDeclaredFar});
    HttpRequest request;
    request.url = server.url(c.path);
    {
      tolva::testing::AllocationLimit limit(1024 * 1024);
      auto answer = client.send(request);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_GT(limit.refused(), 0u);
      EXPECT_EQ(answer->status, 200);
      EXPECT_TRUE(answer->body_unheld);
      ASSERT_TRUE(answer->body_failure.has_value());
      EXPECT_TRUE(answer->body_failure->starts_with("no memory to hold the answer body")) << *answer->body_failure;
      EXPECT_EQ(answer->body, "");
    }
    auto again = client.send(request);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->body_unheld);
    EXPECT_EQ(again->body.size(), kThreeMib);
  }
}

// curl keeps its own copy of every header line of a request; the copy of an authorization line must be
// zeroed before curl hands the memory back, like every buffer of ours that held a token.
TEST(HttpClientSecrets, TheHeaderLineCopiesAreZeroedBeforeTheyAreFreed) {
  ASSERT_TRUE(kCurlMemoryWatched);
  SlowServer server(std::chrono::milliseconds(0));
  HttpClient client({.protocols = "http"});
  HttpRequest request;
  request.url = server.url("/slow");
  request.headers = {std::string(kSecretLine)};
  g_frees = 0;
  g_secret_lines_freed = 0;
  g_watching = true;
  auto answer = client.send(request);
  g_watching = false;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_GT(g_frees.load(), 0) << "curl's memory was not watched";
  EXPECT_EQ(g_secret_lines_freed.load(), 0);
}

}  // namespace
}  // namespace tolva::base
