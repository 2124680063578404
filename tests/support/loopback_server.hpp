#pragma once

// The test fakes' HTTP server (cpp-httplib) on a loopback socket bound by base::listen_on_loopback instead
// of by the library, whose own binding sets SO_REUSEPORT and so lets any other process of the user bind the same
// port and receive a share of the requests; served on a thread of its own and stopped at any point of that
// thread's start.
//
//   LoopbackServer<httplib::Server> server;
//   auto port = server.bind_loopback(0);          // or a fixed port; in use: the system's text
//   auto served = server.serve("fake-thing");     // a thread that may start late: nothing waits for it
//   server.shut_connections(client_port);         // as a peer that goes away: one connection, or all
//   server.stop();                                // also from the destructor
//
// The library's own stop() does nothing until its accept loop has begun, and a thread that begins it after
// such a stop waits in accept() for ever: a test that ended before the thread started then never ended.
// Here the listening socket stays ours and the library serves a duplicate of it; stop() takes the duplicate
// back (a loop that has not begun never begins) and shuts the socket (an accept() under way, or about to be
// made on the duplicate, fails at once), so it ends the thread wherever it is.

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "src/base/loopback_listener.hpp"
#include "src/base/result.hpp"
#include "src/base/thread.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::testing {

// This process's IPv4 sockets with a peer whose own port is `own_port` and, when given, whose peer's port is
// `peer_port`: a server's end of its connections, or a client's end of one.
inline std::vector<int> loopback_sockets(std::uint16_t own_port, std::optional<int> peer_port) {
  std::vector<int> sockets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    sockets.push_back(std::atoi(entry.path().filename().c_str()));
  }
  std::vector<int> found;
  for (int fd : sockets) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t own_size = sizeof own;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 || own.sin_family != AF_INET ||
        ntohs(own.sin_port) != own_port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        (peer_port && ntohs(peer.sin_port) != *peer_port)) {
      continue;
    }
    found.push_back(fd);
  }
  return found;
}

template <class Server = httplib::Server>
class LoopbackServer : public Server {
 public:
  using Server::Server;
  ~LoopbackServer() override { stop(); }

  // Binds 127.0.0.1:`port` (0: any free port) with the system's full backlog and hands the server a
  // duplicate of the socket. Answers the bound port. The socket listens from here on: a connection made
  // before the server's thread first accepts waits in the backlog.
  Result<std::uint16_t> bind_loopback(std::uint16_t port) {
    auto listener = base::listen_on_loopback(port, SOMAXCONN);
    if (!listener) return propagate(listener);
    // Accepted connections inherit it: small answers leave at once instead of waiting for an ACK.
    const int yes = 1;
    ::setsockopt(listener->fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const int handed = ::fcntl(listener->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (handed < 0) return std::unexpected(std::string("dup: ") + std::strerror(errno));
    listening_ = std::move(listener->fd);
    this->svr_sock_ = handed;
    port_ = listener->port;
    return listener->port;
  }

  // Serves on a thread named `name` until stop(). Nothing needs to wait for the thread (see bind_loopback).
  // `before_serving`, run first on that thread, lets a test hold the thread back.
  Status serve(std::string_view name, std::move_only_function<void()> before_serving = {}) {
    auto started = base::start_thread(name, [this, before_serving = std::move(before_serving)]() mutable {
      if (before_serving) before_serving();
      // False only when accepting failed on its own, and then the library closed its duplicate.
      library_closed_ = !Server::listen_after_bind();
      ended_ = true;
    });
    if (!started) return std::unexpected(started.error());
    thread_ = std::move(*started);
    return {};
  }
  // Serving starts only through serve().
  bool listen_after_bind() = delete;

  // Ends serving wherever the thread is, ends every connection the server holds (a stopped server waits for
  // each to end, and a connection accepted just before the stop may show only after a first look), waits
  // for the thread, and closes the sockets. Hides the library's stop(); safe to call again.
  void stop() {
    const socket_t handed = this->svr_sock_.exchange(INVALID_SOCKET);
    if (handed != INVALID_SOCKET) handed_back_ = handed;
    if (listening_) ::shutdown(listening_.get(), SHUT_RDWR);
    if (thread_.joinable()) {
      (void)eventually([this] {
        shut_connections();
        return ended_.load();
      });
      thread_.join();
    }
    if (handed_back_ != INVALID_SOCKET && !library_closed_) ::close(handed_back_);
    handed_back_ = INVALID_SOCKET;
    listening_.reset();
  }

  // Shuts the server's side of the connections it serves, as a peer that goes away: every one, or the one
  // whose client end has `client_port`. From within a handler, the client then gets no answer to the
  // request it sent (the server's answer goes nowhere).
  void shut_connections(std::optional<int> client_port = std::nullopt) const {
    for (int fd : served_sockets(client_port)) ::shutdown(fd, SHUT_RDWR);
  }

  // The connections the server holds open now, whether or not their clients still do.
  std::size_t open_connections() const { return served_sockets(std::nullopt).size(); }

 private:
  // The server does not hand out its connections: they are this process's sockets whose own end is the
  // server's port and that have a peer (the listening socket has none).
  std::vector<int> served_sockets(std::optional<int> client_port) const {
    if (port_ == 0) return {};
    return loopback_sockets(port_, client_port);
  }

  base::UniqueFd listening_;
  std::uint16_t port_ = 0;
  base::Thread thread_;
  std::atomic<bool> ended_ = false;
  // Written by the thread before it ends, read after the join.
  bool library_closed_ = false;
  // The duplicate stop() took back from the library, closed once the thread has ended.
  socket_t handed_back_ = INVALID_SOCKET;
};

}  // namespace tolva::testing
