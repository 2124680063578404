/*
 * Opens one non-blocking TCP connection to a numeric IPv4 address and port and turns the outcome
 * into a result and a reason. The exported C function adds the fixed wait, network_probe hands out
 * the reason, and probe does the socket work. An error from connect itself and one fetched after
 * the wait go through the same mapping.
 */
#include "src/platform/network_probe.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/private_fs.hpp"

namespace tolva::platform {

namespace {

struct Verdict {
  std::int32_t result;
  std::int32_t reason;
};

// Only a denial carries a reason of its own: result 2 gives {2, 3}, while result 1 gives {1, 0}.
Verdict verdict_for(std::int32_t result) {
  if (result == kProbeLocalNetworkDenied) return {result, kUnsatisfiedLocalNetworkDenied};
  return {result, 0};
}

Verdict probe(const char* host, const char* port, std::chrono::milliseconds wait) {
  const Verdict no_connection{kProbeFailed, -1};
  if (host == nullptr || port == nullptr) return no_connection;
  // Numeric only: the probe must never wait on a name lookup.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) return no_connection;
  sockaddr_in address{};
  const bool usable = found->ai_addrlen == sizeof address;
  if (usable) address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  // "0" parses as a numeric port but names nothing to connect to, so it counts as no attempt.
  if (!usable || address.sin_port == 0) return no_connection;

  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return no_connection;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return verdict_for(kProbeReady);
  }
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return verdict_for(probe_result_for_connect_error(errno));

  // Fixed once, so that signals restarting the poll cannot lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout makes poll wait without end; 5 ms past the deadline would pass -5.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd watch{socket.get(), POLLOUT, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return verdict_for(kProbeFailed);
    if (ready == 0) return verdict_for(kProbeWaiting);
    // A failed connect also wakes the poll, so the outcome must be read from SO_ERROR.
    int error_number = 0;
    socklen_t size = sizeof error_number;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error_number, &size) != 0) {
      return verdict_for(kProbeFailed);
    }
    return verdict_for(probe_result_for_connect_error(error_number));
  }
}

}  // namespace

std::int32_t probe_result_for_connect_error(int error_number) {
  if (error_number == 0) return kProbeReady;
  if (error_number == EPERM || error_number == EACCES) return kProbeLocalNetworkDenied;
  return kProbeFailed;
}

std::int32_t network_probe(const char* host, const char* port, std::int32_t* unsatisfied_reason,
                           std::chrono::milliseconds wait) {
  Verdict verdict = probe(host, port, wait);
  if (unsatisfied_reason != nullptr) *unsatisfied_reason = verdict.reason;
  return verdict.result;
}

}  // namespace tolva::platform

extern "C" std::int32_t tolva_network_probe(const char* host, const char* port, std::int32_t* unsatisfied_reason) {
  return tolva::platform::network_probe(host, port, unsatisfied_reason, tolva::platform::kNetworkProbeWait);
}
