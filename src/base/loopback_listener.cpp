/*
 * Opens, binds and starts one IPv4 loopback socket, then reads back the port it got. The
 * descriptor belongs to the listener from the first step, so a failed later step closes it on
 * return.
 */
#include "src/base/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tolva::base {

namespace {

// Call it straight after the failed step: errno is read here, before the listener's close could
// change it.
std::unexpected<std::string> system_failure(const char* step) {
  return std::unexpected(std::string(step) + ": " + std::strerror(errno));
}

}  // namespace

Result<LoopbackListener> listen_on_loopback(std::uint16_t port, int backlog) {
  LoopbackListener listener;
  listener.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd) return system_failure("socket");
  const int yes = 1;
  if (::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return system_failure("setsockopt");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return system_failure("bind");
  }
  if (::listen(listener.fd.get(), backlog) != 0) return system_failure("listen");
  // A request for port 0 names no port, so the real number must come from the bound socket.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return system_failure("getsockname");
  }
  listener.port = ntohs(bound.sin_port);
  return listener;
}

}  // namespace tolva::base
