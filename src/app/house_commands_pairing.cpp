// Probing and pairing: `ask_house`, `pair` and `poll_pairing`, and the device name that `pair` sends.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/app/house_commands.hpp"
#include "src/app/house_commands_internal.hpp"
#include "src/base/utf8.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/house/transport_monitor.hpp"

namespace tolva::app {

using base::member_or_null;

using channel::house_key_fingerprint;
using channel::kLocalHouseUrl;
using channel::pin_local_house_authority;
using core_setup::CoreSetup;
using core_setup::kCoreSetupIncomplete;
using core_setup::setup_complete;
using house::TransportState;
using house::check_configured_peer;
using house::ensure_transport_for_hello;
using house::ensure_transport_for_pairing;
using house::kHouseLockFailed;

using base::Json;

namespace {

// /etc/hostname is a line; anything this large is not a host name file worth sending.
constexpr std::size_t kHostnameFileLimit = 64 * 1024;

// The setup-complete gate of the pairing commands; nothing when complete.
std::optional<Json> setup_gate(const CoreSetup& core_setup) {
  auto complete = setup_complete(core_setup);
  if (!complete) return error_answer(complete.error());
  if (!*complete) return error_answer(kCoreSetupIncomplete);
  return std::nullopt;
}

// Runs one transport step under the transport lock (taken while the House lock is held, released on
// return). Nothing when it passed or no transport state is registered.
template <class Step>
std::optional<Json> transport_step(const TransportHandle& transport, Step&& step) {
  if (!transport) return std::nullopt;
  auto locked = transport->lock();
  if (!locked) return error_answer(kHouseLockFailed);
  if (auto passed = step(**locked); !passed) return error_answer(passed.error());
  return std::nullopt;
}


std::optional<std::string> read_hostname_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kHostnameFileLimit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

DeviceNameSources DeviceNameSources::from_process() {
  DeviceNameSources sources;
  if (const char* value = std::getenv("HOSTNAME")) sources.hostname_variable = std::string(value);
  return sources;
}

std::string device_name(const DeviceNameSources& sources) {
  if (sources.hostname_variable && base::is_valid_utf8(*sources.hostname_variable)) {
    return *sources.hostname_variable;
  }
  if (auto text = read_hostname_file(sources.hostname_file); text && base::is_valid_utf8(*text)) {
    return std::string(base::trim_white_space(*text));
  }
  return std::string(kFallbackDeviceName);
}

// ---------------------------------------------------------------------------------------------------
// ask_house

// Greets the House through the transport the step prepares, then checks that the House that answered
// is the one the transport configuration names. A refusal comes back as the command's answer.
template <typename Prepare>
std::expected<house::HouseHello, Json> hello_through_transport(const TransportHandle& transport,
                                                               house::Desktop& desktop, const std::string& url,
                                                               Prepare prepare) {
  if (auto refused = transport_step(transport, prepare)) return std::unexpected(std::move(*refused));
  auto hello = desktop.hello(url);
  if (!hello) return std::unexpected(house_error_text(hello.error()));
  if (auto refused = transport_step(transport, [&](TransportState& state) {
        return check_configured_peer(state, hello->house_id, hello->house_pubkey);
      })) {
    return std::unexpected(std::move(*refused));
  }
  return std::move(*hello);
}

Json ask_house_job(const std::string& url, const CoreSetup& core_setup, const TransportHandle& transport,
                   const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  house::Desktop& desktop = **locked;

  auto hello = hello_through_transport(transport, desktop, url, [&](TransportState& state) {
    return ensure_transport_for_hello(state, desktop.store(), core_setup);
  });
  if (!hello) return std::move(hello.error());

  Json answer = Json::object();
  answer["fingerprint"] = hello->fingerprint;
  answer["house_id"] = hello->house_id;
  answer["ok"] = true;
  return answer;
}

app::Answer ask_house_command(const std::string& url, const HouseHandle& house,
                              const CoreSetup& core_setup, const TransportHandle& transport,
                              base::Executor& executor, const HouseCommandEnv& env) {
  if (auto gate = setup_gate(core_setup)) return app::Answer::resolve(std::move(*gate));
  // Refused before the job, so a wrong address never waits for the House lock.
  if (url != env.local_house_address) return app::Answer::resolve(error_answer(kTwinLocalHouseRequired));
  return run_house_job(executor, [url, core_setup, transport, house] {
    return ask_house_job(url, core_setup, transport, house);
  });
}

// ---------------------------------------------------------------------------------------------------
// pair

Json pair_job(const std::string& url, const std::string& fingerprint, const CoreSetup& core_setup,
              const std::filesystem::path& shared, const TransportHandle& transport, const HouseHandle& house,
              const HouseCommandEnv& env) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  house::Desktop& desktop = **locked;

  if (url != env.local_house_address) return error_answer(kTwinLocalHouseRequired);
  auto hello = hello_through_transport(transport, desktop, url, [&](TransportState& state) {
    return ensure_transport_for_pairing(state, desktop.store(), fingerprint, core_setup);
  });
  if (!hello) return std::move(hello.error());
  if (hello->fingerprint != fingerprint) return error_answer(kTwinHouseFingerprintMismatch);

  // Pinned for this user before the pairing request: both channels accept only this House from now on.
  // The pin names the local House address, which `url` equals in every shipped build (tests reach a fake
  // House on another loopback port through the injected address).
  if (auto pinned = pin_local_house_authority(shared, kLocalHouseUrl, hello->house_id,
                                              house_key_fingerprint(hello->house_pubkey));
      !pinned) {
    return error_answer(pinned.error());
  }

  const std::string name =
      device_name(env.device_name_sources ? *env.device_name_sources : DeviceNameSources::from_process());
  auto answer = desktop.begin_pairing(url, name, fingerprint);
  if (!answer) return house_error_text(answer.error());

  Json result = Json::object();
  result["approval_code"] = member_or_null(*answer, "approval_code");
  result["ok"] = true;
  result["pairing_id"] = member_or_null(*answer, "pairing_id");
  result["status"] = member_or_null(*answer, "status");
  return result;
}

app::Answer pair_command(const std::string& url, const std::string& fingerprint,
                         const HouseHandle& house, const CoreSetup& core_setup, const TransportHandle& transport,
                         const std::filesystem::path& shared, base::Executor& executor,
                         const HouseCommandEnv& env) {
  if (auto gate = setup_gate(core_setup)) return app::Answer::resolve(std::move(*gate));
  return run_house_job(executor, [url, fingerprint, core_setup, shared, transport, house, env] {
    return pair_job(url, fingerprint, core_setup, shared, transport, house, env);
  });
}

// ---------------------------------------------------------------------------------------------------
// poll_pairing

Json poll_pairing_job(const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  auto state = (*locked)->poll_pairing();
  if (!state) return house_error_text(state.error());
  Json answer = Json::object();
  answer["conn"] = conn_state_json(*state == house::ConnState::Connected ? house::ConnState::Connected
                                                                         : house::ConnState::Pairing);
  answer["ok"] = true;
  return answer;
}

app::Answer poll_pairing_command(const HouseHandle& house, const CoreSetup& core_setup,
                                 base::Executor& executor) {
  if (auto gate = setup_gate(core_setup)) return app::Answer::resolve(std::move(*gate));
  return run_house_job(executor, [house] { return poll_pairing_job(house); });
}

}  // namespace tolva::app
