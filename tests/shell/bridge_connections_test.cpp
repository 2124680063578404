#include "src/shell/bridge_connections.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>

#include "src/base/private_fs.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::shell::detail {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Small buffers on both sides: most of an answer waits in the kernel while the client does not read.
constexpr int kBuffer = 16 * 1024;

// The byte at `offset` of an answer: a pattern that shows a gap or a repeat.
char answer_byte(std::size_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 251) % 26); }

// A loopback TCP connection: the client's end and the server's, which sends the answer and is then closed
// the way the bridge's server closes it.
class LoopbackPair {
 public:
  LoopbackPair() {
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before the connection, so that the window offered is small from the start.
    ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
    if (::connect(client_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    server_.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ::setsockopt(server_.get(), SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    ::setsockopt(server_.get(), SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
  }

  bool connected() const { return client_ && server_; }
  int client() const { return client_.get(); }
  int server() const { return server_.get(); }

  // Sends the answer until the kernel takes no more of it; how much it took.
  std::size_t send_answer() {
    char chunk[4096];
    for (;;) {
      for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = answer_byte(sent_ + i);
      const ssize_t n = ::send(server_.get(), chunk, sizeof chunk, MSG_NOSIGNAL);
      if (n <= 0) return sent_;
      sent_ += static_cast<std::size_t>(n);
    }
  }
  // The server closes its end as the bridge's server does after its last bytes: the guard, told at the
  // close, may keep a copy of it.
  void close_server(Connections& guard, SocketIdentity began) {
    guard.keep_until_received(server_.get(), began);
    server_.reset();
  }
  void close_client() { client_.reset(); }

  // Sends `size` bytes from the client, as a next request would come.
  bool client_sends(std::size_t size) {
    const std::string bytes(size, 'q');
    for (std::size_t at = 0; at < size;) {
      const ssize_t n = ::send(client_.get(), bytes.data() + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads up to `most` bytes, until the connection ends. Whether they were the answer's, in order; the
  // count read is in `received`.
  bool client_reads(std::size_t most, std::size_t& received) {
    char buffer[4096];
    bool in_order = true;
    while (received < most) {
      const ssize_t n = ::recv(client_.get(), buffer, std::min(sizeof buffer, most - received), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) in_order = in_order && buffer[i] == answer_byte(received + static_cast<std::size_t>(i));
      received += static_cast<std::size_t>(n);
    }
    return in_order;
  }

 private:
  base::UniqueFd client_;
  base::UniqueFd server_;
  std::size_t sent_ = 0;
};

// The guard alone, with its watcher running; a closed connection it keeps is let go of after `stalled`
// without progress.
class Guard {
 public:
  explicit Guard(std::chrono::milliseconds stalled) {
    connections.connection_limit(1h, 0, stalled);
    started = connections.start_watching([](Clock::time_point) { return Clock::time_point::max(); });
  }
  ~Guard() { connections.stop_watching(0ms); }
  Connections connections;
  bool started = false;
};

// An answer whose last bytes the server has handed to the kernel reaches a client that reads slowly
// whole, whatever the client sends meanwhile: a closed socket that receives input nobody reads is reset,
// and the reset throws away what the client had not yet received.
TEST(ConnectionGuard, AClosedConnectionsAnswerReachesASlowClientWhole) {
  struct Case {
    const char* name;
    std::size_t read_first;  // what the client reads before it stops
    std::size_t sends;       // what it then sends (more than one look of the guard reads)
  };
  const Case kCases[] = {
      {"reads nothing, then sends a request", 0, 600},
      {"reads a little, then sends much", 1000, 256 * 1024},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Guard guard(1h);
    ASSERT_TRUE(guard.started);
    LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    const auto began = socket_identity(pair.server());
    ASSERT_TRUE(began);
    const std::size_t sent = pair.send_answer();
    std::size_t received = 0;
    ASSERT_TRUE(pair.client_reads(c.read_first, received));
    pair.close_server(guard.connections, *began);
    EXPECT_EQ(guard.connections.kept(), 1u);
    // What the client sends cannot all wait in the closed socket's buffer: the guard must read it.
    EXPECT_TRUE(pair.client_sends(c.sends));
    EXPECT_TRUE(pair.client_reads(sent, received));
    EXPECT_EQ(received, sent) << "the answer was cut";
    EXPECT_TRUE(eventually([&] { return guard.connections.kept() == 0; })) << "kept once the client had it all";
  }
}

// A kept connection is let go of once nothing holds it open: its client has everything, has gone away,
// or has acknowledged nothing for the stall time.
TEST(ConnectionGuard, AKeptConnectionIsLetGoOfWhenItsClientIsDoneGoneOrStalled) {
  enum class Client { ReadsAll, GoesAway, NeverReads };
  struct Case {
    const char* name;
    Client client;
  };
  const Case kCases[] = {
      {"the client has it all", Client::ReadsAll},
      {"the client goes away", Client::GoesAway},
      {"the client stops reading", Client::NeverReads},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the stalled client waits for the stall time.
    Guard guard(c.client == Client::NeverReads ? 200ms : 1h);
    ASSERT_TRUE(guard.started);
    LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    const auto began = socket_identity(pair.server());
    ASSERT_TRUE(began);
    const std::size_t sent = pair.send_answer();
    pair.close_server(guard.connections, *began);
    ASSERT_EQ(guard.connections.kept(), 1u);
    std::size_t received = 0;
    if (c.client == Client::ReadsAll) {
      EXPECT_TRUE(pair.client_reads(sent, received));
    }
    if (c.client == Client::GoesAway) pair.close_client();
    EXPECT_TRUE(eventually([&] { return guard.connections.kept() == 0; }));
  }
}

// A copy is kept only of the socket the connection began with: a descriptor number closed and given to
// another socket before the server's close notice names a socket that is not the connection's.
TEST(ConnectionGuard, AReusedDescriptorNumberIsNeverKept) {
  Guard guard(1h);
  ASSERT_TRUE(guard.started);
  LoopbackPair first;
  LoopbackPair second;
  ASSERT_TRUE(first.connected() && second.connected());
  const auto began = socket_identity(first.server());
  ASSERT_TRUE(began);
  first.send_answer();
  second.send_answer();
  // The first socket's number now names the second socket.
  ASSERT_EQ(::dup3(second.server(), first.server(), O_CLOEXEC), first.server());
  guard.connections.keep_until_received(first.server(), *began);
  EXPECT_EQ(guard.connections.kept(), 0u);
  // The same number, told with the identity of the socket it names, is kept.
  guard.connections.keep_until_received(first.server(), *socket_identity(second.server()));
  EXPECT_EQ(guard.connections.kept(), 1u);
  EXPECT_FALSE(socket_identity(-1));
}

// Once the server has stopped, the guard goes on until what it keeps is done, for the drain time at most:
// an answer on its way reaches its client whole, and a client that never reads does not hold the stop.
TEST(ConnectionGuard, StoppingLetsKeptAnswersArriveForTheDrainTimeAtMost) {
  struct Case {
    const char* name;
    bool reads;
    std::chrono::milliseconds drain;
  };
  const Case kCases[] = {
      {"a client that reads has it all", true, 1h},
      {"a client that never reads is let go", false, 100ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Guard guard(1h);
    ASSERT_TRUE(guard.started);
    LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    const auto began = socket_identity(pair.server());
    ASSERT_TRUE(began);
    const std::size_t sent = pair.send_answer();
    pair.close_server(guard.connections, *began);
    ASSERT_EQ(guard.connections.kept(), 1u);
    ASSERT_TRUE(pair.client_sends(100));
    std::size_t received = 0;
    auto reading = std::async(std::launch::async, [&] { return !c.reads || pair.client_reads(sent, received); });
    guard.connections.stop_watching(c.drain);
    EXPECT_EQ(guard.connections.kept(), 0u);
    EXPECT_TRUE(reading.get());
    if (c.reads) {
      EXPECT_EQ(received, sent) << "the answer was cut";
    }
  }
}

}  // namespace
}  // namespace tolva::shell::detail
