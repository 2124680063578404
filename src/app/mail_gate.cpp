#include "src/app/mail_gate.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "src/app/setup.hpp"
#include "src/core_setup/core_setup.hpp"

namespace tolva::app {

namespace {

std::optional<std::string> refuse(std::string_view code) { return std::string(code); }

bool setup_is_complete(const shell::App& app) {
  // Registered by setup before any command runs; its absence can only be a wiring fault, and it must
  // stop mail work rather than let it through.
  auto core = app.states().get<core_setup::CoreSetup>();
  if (!core) return false;
  auto complete = core_setup::setup_complete(*core);
  return complete && *complete;
}

std::optional<std::string> run_gate(const OwnerGateSources& s) {
  if (s.window != kMainWindow) return refuse(kOwnerWindowChanged);
  if (s.epoch_counter->load(std::memory_order_acquire) != s.epoch) return refuse(kOwnerWindowChanged);
  if (!setup_is_complete(*s.app)) return refuse(kOwnerWindowChanged);
  if (s.generation_counter->load(std::memory_order_acquire) != s.generation) return refuse(kOwnerWindowChanged);
  // The shell keeps the visibility its event loop last reported; asking it never waits for the loop.
  if (!s.app->backend().window_visible(s.window)) return refuse(kWindowHidden);

  auto desktop = s.house->lock();
  if (!desktop) return refuse(kNativeProfileUnavailable);
  auto device_id = (*desktop)->verified_local_device_id();
  if (!device_id) return refuse(kNativeProfileChanged);
  if (!s.gmail || !s.gmail->owner_binding) return refuse(kNativeProfileChanged);
  if (outgoing_owner_binding(s.channel, *device_id) != *s.gmail->owner_binding) return refuse(kNativeProfileChanged);
  return std::nullopt;
}

}  // namespace

std::string mail_window_key(std::uint64_t epoch, std::uint64_t generation) {
  return "main-w" + std::to_string(epoch) + "-s" + std::to_string(generation);
}

base::SharedOwnerGate share_owner_gate(OwnerGateSources sources) {
  std::string key = mail_window_key(sources.epoch, sources.generation);
  return base::make_owner_gate(std::move(key),
                               [s = std::move(sources)]() -> std::optional<std::string> { return run_gate(s); });
}

base::MailWindowContext mail_window_context(OwnerGateSources sources) {
  auto gate = share_owner_gate(std::move(sources));
  return base::MailWindowContext{gate->session_key, gate};
}

}  // namespace tolva::app
