// The fakes' loopback server (tests/support/loopback_server.hpp): started and stopped at any speed of its
// thread's start, as a test on a busy machine starts and ends its fakes.

#include "tests/support/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <string>

#include "src/base/private_fs.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::testing {
namespace {

// A connection to 127.0.0.1:`port`, or the connect's errno.
std::expected<base::UniqueFd, int> connect_to(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::unexpected(errno);
  return fd;
}

// Whether nothing listens on `port` any more.
bool refused(std::uint16_t port) {
  auto connection = connect_to(port);
  return !connection && connection.error() == ECONNREFUSED;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Everything that comes back on `fd` until the server closes the connection ("" when it never does).
std::string read_to_close(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string answer;
  const bool closed = eventually([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EINTR;
    }
  });
  return closed ? answer : "";
}

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Server {
  LoopbackServer<> server;
  std::uint16_t port = 0;
  base::UniqueFd client;  // a connection a case keeps open
  Server() {
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // As the fakes keep a client's connection: until the client or the stop closes it.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(24 * 60 * 60);
    port = server.bind_loopback(0).value_or(0);
  }
};

// The library's own stop() does nothing until its thread has begun serving: a thread that began after it
// waited in accept() for ever, and the test that stopped it never ended.
TEST(LoopbackServer, StopEndsTheServingThreadWhereverItsStartIs) {
  struct Case {
    const char* name;
    bool held_until_stopped;  // the thread begins serving only once the stop has shut the socket
    std::function<void(Server&)> before_stop;
  };
  const Case kCases[] = {
      {"stopped before the thread begins serving", true, [](Server&) {}},
      {"stopped at once after the start", false, [](Server&) {}},
      {"stopped while the thread waits for a connection", false,
       [](Server& s) { ASSERT_TRUE(eventually([&] { return s.server.is_running(); })); }},
      {"stopped while a client keeps its connection", false,
       [](Server& s) {
         auto kept = connect_to(s.port);
         ASSERT_TRUE(kept);
         ASSERT_TRUE(send_all(kept->get(), kHello));
         ASSERT_TRUE(eventually([&] { return s.server.open_connections() == 1; }));
         // Open on both ends after the answer: only the stop ends the server's side.
         s.client = std::move(*kept);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Server s;
    ASSERT_GT(s.port, 0);
    std::move_only_function<void()> hold;
    if (c.held_until_stopped) hold = [port = s.port] { (void)eventually([&] { return refused(port); }); };
    ASSERT_TRUE(s.server.serve("held-server", std::move(hold)));
    c.before_stop(s);
    s.server.stop();
    EXPECT_TRUE(refused(s.port)) << "the port still listens after the stop";
    EXPECT_EQ(s.server.open_connections(), 0u);
  }
}

// Nothing needs to wait for the thread: the socket listens from the bind on, and a request sent before the
// thread serves waits in its backlog and is answered once it does.
TEST(LoopbackServer, ARequestSentBeforeTheThreadServesIsAnswered) {
  Server s;
  ASSERT_GT(s.port, 0);
  std::atomic<bool> sent = false;
  ASSERT_TRUE(s.server.serve("held-server", [&] { (void)eventually([&] { return sent.load(); }); }));
  auto connection = connect_to(s.port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(send_all(connection->get(), "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_FALSE(s.server.is_running());
  sent = true;
  const std::string answer = read_to_close(connection->get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("hello")) << answer;
  s.server.stop();
}

}  // namespace
}  // namespace tolva::testing
