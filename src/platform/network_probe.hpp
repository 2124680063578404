#pragma once

// The local-network probe the House tunnel runs before it starts ssh: one plain TCP connection to the
// household machine's ssh address, opened without blocking and given a fixed wait to settle, then closed.
// It answers whether the network path is usable before a child process is spent on it.
//
// Results: 0 ready (the connection was accepted), 1 failed (refused, unreachable, a bad address, no
// socket), 2 local network denied (the system refused the connection with EPERM or EACCES, as a firewall
// rule does), 3 waiting (no verdict within the wait).
//
// The reason written through `unsatisfied_reason`: 0 when ready or when the path itself was usable but
// the peer failed or stayed silent; 3 when local-network access was denied; -1 when no connection could
// even be attempted (the texts do not name an IPv4 address and a decimal port, or no socket).

#include <chrono>
#include <cstdint>

extern "C" {
// Blocks the calling thread for about 3 s at most.
std::int32_t tolva_network_probe(const char* host, const char* port, std::int32_t* unsatisfied_reason);
}

namespace tolva::platform {

inline constexpr std::int32_t kProbeReady = 0;
inline constexpr std::int32_t kProbeFailed = 1;
inline constexpr std::int32_t kProbeLocalNetworkDenied = 2;
inline constexpr std::int32_t kProbeWaiting = 3;

// The unsatisfied reason that means local-network access was denied.
inline constexpr std::int32_t kUnsatisfiedLocalNetworkDenied = 3;

inline constexpr std::chrono::milliseconds kNetworkProbeWait{3000};

// The probe with its wait given; `tolva_network_probe` is this with kNetworkProbeWait.
std::int32_t network_probe(const char* host, const char* port, std::int32_t* unsatisfied_reason,
                           std::chrono::milliseconds wait);

// The verdict for the error of a finished connect: 0 ready, EPERM/EACCES denied, anything else failed.
std::int32_t probe_result_for_connect_error(int error_number);

}  // namespace tolva::platform
