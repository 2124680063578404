#pragma once

// The test fakes' HTTP server (cpp-httplib) on a loopback socket bound by base::listen_on_loopback instead
// of by the library, whose own binding sets SO_REUSEPORT and so lets any other process of the user bind the same
// port and receive a share of the requests.
//
//   LoopbackServer<httplib::Server> server;
//   auto port = server.bind_loopback(0);          // or a fixed port; in use: the system's text
//   std::thread([&] { server.listen_after_bind(); });
//   server.shut_connections(client_port);         // as a peer that goes away: one connection, or all
//
// The server takes the socket over once it listens (stop() closes it); a socket it never listened on is
// closed here.

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "src/base/loopback_listener.hpp"
#include "src/base/result.hpp"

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
  ~LoopbackServer() override {
    if (!served_ && this->svr_sock_ != INVALID_SOCKET) ::close(this->svr_sock_);
  }

  // Binds 127.0.0.1:`port` (0: any free port) with the system's full backlog and hands the socket to the
  // server. Answers the bound port.
  Result<std::uint16_t> bind_loopback(std::uint16_t port) {
    auto listener = base::listen_on_loopback(port, SOMAXCONN);
    if (!listener) return propagate(listener);
    // Accepted connections inherit it: small answers leave at once instead of waiting for an ACK.
    const int yes = 1;
    ::setsockopt(listener->fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    this->svr_sock_ = listener->fd.release();
    port_ = listener->port;
    return listener->port;
  }

  // Shuts the server's side of the connections it serves, as a peer that goes away: every one, or the one
  // whose client end has `client_port`. From within a handler, the client then gets no answer to the
  // request it sent (the server's answer goes nowhere).
  void shut_connections(std::optional<int> client_port = std::nullopt) const {
    for (int fd : served_sockets(client_port)) ::shutdown(fd, SHUT_RDWR);
  }

  // The connections the server holds open now, whether or not their clients still do.
  std::size_t open_connections() const { return served_sockets(std::nullopt).size(); }

  // Hides the library's call of the same name: from here the library owns the socket (it closes it when
  // stopped or when accepting fails).
  bool listen_after_bind() {
    served_ = true;
    return Server::listen_after_bind();
  }

 private:
  // The server does not hand out its connections: they are this process's sockets whose own end is the
  // server's port and that have a peer (the listening socket has none).
  std::vector<int> served_sockets(std::optional<int> client_port) const {
    if (port_ == 0) return {};
    return loopback_sockets(port_, client_port);
  }

  bool served_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace tolva::testing
