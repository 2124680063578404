// Module service requests: the request record, its checks against the module's receipt and manifest, and
// the one-line exchange with the running service over its non-blocking pipes.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "src/base/result.hpp"
#include "src/base/spawn_support.hpp"
#include "src/base/utf8.hpp"
#include "src/constellation/leases.hpp"
#include "src/constellation/listing.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "src/constellation/running_services.hpp"

namespace tolva::constellation {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts the newline in both directions: a request's canonical text may have at most 65,535 bytes,
// since its "\n" is the 65,536th, and a reply may have 65,536 bytes with its "\n" included.
constexpr std::size_t kLineLimit = 65'536;
constexpr std::size_t kReadChunk = 4'096;
constexpr std::size_t kOperationLimit = 256;
constexpr std::chrono::seconds kLocalSeconds{2};
constexpr std::chrono::seconds kNetworkSeconds{12};

// Holds copies, so it does not depend on the JSON value it was read from. `host` is empty both
// when the key is absent and when it is null.
struct Request {
  std::string operation;
  std::string scope;
  Json payload;
  std::optional<std::string> host;
};

// An object with exactly the four keys (host optional, null counting as absent), or an array of the four
// values in field order.
std::optional<Request> read_request(const Json& value) {
  const Json* operation = nullptr;
  const Json* scope = nullptr;
  const Json* payload = nullptr;
  const Json* host = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "operation") operation = &it.value();
      else if (it.key() == "scope") scope = &it.value();
      else if (it.key() == "payload") payload = &it.value();
      else if (it.key() == "host") host = &it.value();
      else return std::nullopt;
    }
  } else if (value.is_array() && value.size() == 4) {
    // The array form has no way to leave the host out; a request without one carries null as its
    // fourth value.
    operation = &value[0];
    scope = &value[1];
    payload = &value[2];
    host = &value[3];
  } else {
    return std::nullopt;
  }
  // The payload is tested only for presence, so a JSON null is accepted as a payload, while a
  // missing key is not.
  if (operation == nullptr || scope == nullptr || payload == nullptr || !operation->is_string() ||
      !scope->is_string()) {
    return std::nullopt;
  }
  Request request{operation->get<std::string>(), scope->get<std::string>(), *payload, std::nullopt};
  if (host != nullptr && !host->is_null()) {
    if (!host->is_string()) return std::nullopt;
    request.host = host->get<std::string>();
  }
  return request;
}

// 1 to 256 bytes of UTF-8 without a character below U+0020 or in U+007F to U+009F.
bool valid_operation(std::string_view text) {
  // The limit counts bytes, not characters: 128 two-byte characters fill it. The UTF-8 check has
  // to pass before the loop, which relies on C2 being a lead byte and not a stray one.
  if (text.empty() || text.size() > kOperationLimit || !base::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

enum class PipeEvent { readable, writable };

// Waits until the pipe is ready or the deadline passes. The deadline is an absolute time, so
// callers can wait repeatedly without extending the total, and a wait interrupted by a signal
// resumes with only the time that is left.
Status wait_for_pipe(int fd, PipeEvent event, SteadyClock::time_point deadline) {
  const short wanted = event == PipeEvent::readable ? POLLIN : POLLOUT;
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return fail("MODULE_SERVICE_TIMEOUT");
    // Rounded up, because poll takes whole milliseconds: 0.3 ms left becomes 1, where truncation
    // would give 0 and a poll that does not wait at all.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::clamp<long long>(remaining, 1, INT_MAX));
    struct pollfd entry {fd, wanted, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready == 0) return fail("MODULE_SERVICE_TIMEOUT");
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail("MODULE_SERVICE_CRASHED");
    // A hang-up or error without the wanted event means the other end is gone. When POLLIN comes
    // together with POLLHUP the wait succeeds, so a reply written just before the service ended
    // can still be read.
    if ((entry.revents & wanted) == 0) return fail("MODULE_SERVICE_CRASHED");
    return {};
  }
}

// Writes to the service so that a gone reader is EPIPE (errno), not a signal.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  base::SigpipeHeld held;
  const ssize_t written = ::write(fd, data, size);
  if (written < 0 && errno == EPIPE) held.drop_raised();
  return written;
}

}  // namespace

Result<Json> exchange_with_service(RunningService& service, const Json& payload, std::chrono::seconds seconds) {
  if (!service.control) return fail("MODULE_SERVICE_CRASHED");
  if (service_alive(*service.control)) {
    service.exited = true;
    return fail("MODULE_SERVICE_CRASHED");
  }
  auto text = base::canonical_json(payload);
  if (!text) return propagate(text);
  if (text->size() >= kLineLimit) return fail("MODULE_REQUEST_TOO_LARGE");
  std::string line = std::move(*text) + "\n";
  // Set once and shared by both loops: with 2 seconds, a write that takes 1.5 leaves 0.5 for the
  // reply.
  const auto deadline = SteadyClock::now() + seconds;

  std::string_view rest = line;
  while (!rest.empty()) {
    if (auto ready = wait_for_pipe(service.stdin_pipe.get(), PipeEvent::writable, deadline); !ready) {
      return propagate(ready);
    }
    const ssize_t written = write_without_sigpipe(service.stdin_pipe.get(), rest.data(), rest.size());
    // The pipe is non-blocking, so a write may find no room even after poll; it goes back to the
    // wait under the same deadline. A partial write only shortens `rest`.
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (written <= 0) return fail("MODULE_SERVICE_CRASHED");
    rest.remove_prefix(static_cast<std::size_t>(written));
  }

  std::string reply;
  for (;;) {
    if (auto ready = wait_for_pipe(service.stdout_pipe.get(), PipeEvent::readable, deadline); !ready) {
      return propagate(ready);
    }
    char chunk[kReadChunk];
    const ssize_t got = ::read(service.stdout_pipe.get(), chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return fail("MODULE_SERVICE_CRASHED");
    reply.append(chunk, static_cast<std::size_t>(got));
    // Tested before the newline is looked for, so an oversized reply is refused even if it is
    // complete. The buffer exceeds the limit by at most one chunk before that happens.
    if (reply.size() > kLineLimit) return fail("MODULE_REPLY_TOO_LARGE");
    const std::size_t newline = reply.find('\n');
    if (newline == std::string::npos) continue;
    // The newline must be the last byte received: "1\n" is a reply, "1\n2" is refused, because one
    // request gets exactly one line.
    if (newline + 1 != reply.size()) return fail("MODULE_REPLY_INVALID");
    auto value = base::parse_strict_value(std::string_view(reply).substr(0, newline));
    if (!value) return fail("MODULE_REPLY_INVALID");
    return std::move(*value);
  }
}

// Checks the request's form first, then the module's receipt, manifest, dependencies and runtime
// entry, and only then talks to the service. A refusal before the exchange neither stops the
// service nor appends a receipt here; a failed exchange does both.
Result<Json> Registry::request(std::string_view module_id, const Json& value) {
  auto request = read_request(value);
  if (!request || !valid_operation(request->operation)) return fail("MODULE_REQUEST_INVALID");
  const bool network = request->scope == "network";
  // A local request must not name a host, not even an empty string. A network request without a
  // host passes here and is refused below as MODULE_NETWORK_HOST_UNDECLARED.
  if (!network && (request->scope != "local" || request->host)) return fail("MODULE_REQUEST_INVALID");
  auto measured = base::canonical_json(request->payload);
  if (!measured) return propagate(measured);
  // The same limit as in `exchange_with_service`, applied early: refused there, an oversized
  // payload would count as a failed exchange and put the module on hold.
  if (measured->size() >= kLineLimit) return fail("MODULE_REQUEST_TOO_LARGE");

  auto loaded = load_installed(*this, module_id);
  if (!loaded) return propagate(loaded);
  JournalState& state = loaded->state;
  const Manifest& manifest = loaded->manifest;
  const Receipt& receipt = loaded->receipt;
  if (receipt.state != "ACTIVE" && receipt.state != "READY" && receipt.state != "QUIET") {
    return fail("MODULE_UNAVAILABLE");
  }
  if (auto bound = check_permission_binding(manifest.permissions, receipt.permissions); !bound) {
    return propagate(bound);
  }
  std::set<std::string> path;
  if (auto dependencies = check_dependencies(*this, module_id, manifest, state, path); !dependencies) {
    return propagate(dependencies);
  }
  if (network) {
    if (receipt.state != "ACTIVE") return fail("MODULE_NETWORK_INACTIVE");
    const auto& hosts = manifest.network_hosts;
    if (!request->host || std::find(hosts.begin(), hosts.end(), *request->host) == hosts.end()) {
      return fail("MODULE_NETWORK_HOST_UNDECLARED");
    }
  }
  const std::string id(module_id);
  auto service = running_services.find(id);
  // The journal's word is not enough: a receipt may say RUNNING while this registry handle has no
  // entry for the module, and such a module has to be recovered before it takes requests.
  if (receipt.health != "RUNNING" || (service == running_services.end() && !running_without_service.contains(id))) {
    return fail("MODULE_RECOVERY_REQUIRED");
  }
  if (auto held = require_held_lease(*this, module_id); !held) return propagate(held);
  // Comes before the table check so that a module running without a service gets this code and not
  // MODULE_INSTANCE_CONFLICT.
  if (manifest.service_entrypoint.empty()) return fail("MODULE_SERVICE_UNAVAILABLE");
  // An entry started under instance 3 must not answer for a receipt of instance 4. The end test
  // comes first because the iterator is dereferenced after it.
  if (service == running_services.end() || service->second.instance != receipt.instance) {
    return fail("MODULE_INSTANCE_CONFLICT");
  }

  auto reply = exchange_with_service(service->second, request->payload, network ? kNetworkSeconds : kLocalSeconds);
  if (reply) return reply;
  // Any failed exchange, a timeout or a malformed reply included, ends the service, so a late or
  // half-read reply cannot be taken for the answer to the next request. The module's entry leaves
  // the table here, so `service` must not be used afterwards.
  release_module_runtime(*this, module_id);
  // The copy keeps the lifecycle state, instance and permissions; only event and health change,
  // and `append` fills in the chain fields. With health at HOLD, later requests get
  // MODULE_RECOVERY_REQUIRED.
  Receipt hold = receipt;
  hold.event = "HEALTH_HOLD";
  hold.health = "HOLD";
  // If the hold cannot be recorded, the journal's error is returned in place of the service's.
  if (auto stored = append(*this, state, hold); !stored) return propagate(stored);
  return propagate(reply);
}

}  // namespace tolva::constellation
