#pragma once

// The mail owner gate as the app builds it: one per mail request, over the values the mail command read
// when the request started. It passes exactly while the request still comes from the same visible main
// window, in the same window lifetime and mail session, with core setup complete, for the device owner
// the Gmail state was bound to at start-up. The Gmail, Transmit and outgoing code only run it
// (src/base/owner_gate.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "src/app/app_states.hpp"
#include "src/base/owner_gate.hpp"
#include "src/shell/app.hpp"

namespace tolva::app {

inline constexpr std::string_view kOwnerWindowChanged = "TRANSMIT_OWNER_WINDOW_CHANGED";
inline constexpr std::string_view kWindowHidden = "TRANSMIT_WINDOW_HIDDEN";
inline constexpr std::string_view kNativeProfileUnavailable = "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE";
inline constexpr std::string_view kNativeProfileChanged = "TRANSMIT_NATIVE_PROFILE_CHANGED";

// What a gate captures when it is built.
struct OwnerGateSources {
  // The calling window: its label, and through the application its visibility and the `CoreSetup`
  // state. The application outlives every gate (it lives until the process ends).
  shell::App* app = nullptr;
  std::string window;
  SharedCounter epoch_counter;  // `MailWindowEpoch`
  std::uint64_t epoch = 0;
  SharedCounter generation_counter;  // the mail session's shared generation
  std::uint64_t generation = 0;
  HouseHandle house;
  std::string channel;
  gmail::SharedGmail gmail;  // the running Gmail state, for its stored owner binding
};

// "main-w<epoch>-s<generation>", both in decimal.
std::string mail_window_key(std::uint64_t epoch, std::uint64_t generation);

// `share_owner_gate`. Running it checks, in this order, stopping at the first refusal:
//   the window label is "main", the epoch is unchanged, core setup is complete (a setup state that
//   cannot be read counts as not complete), the generation is unchanged  -> TRANSMIT_OWNER_WINDOW_CHANGED
//   the window is visible                                               -> TRANSMIT_WINDOW_HIDDEN
//   the House lock can be taken (it waits for it)                       -> TRANSMIT_NATIVE_PROFILE_UNAVAILABLE
//   the House client's verified device id forms the Gmail state's owner binding
//                                                                       -> TRANSMIT_NATIVE_PROFILE_CHANGED
// It writes nothing and takes only the House lock, so it must not run on a thread that holds it.
base::SharedOwnerGate share_owner_gate(OwnerGateSources sources);

// The key and the gate built from the same epoch and generation.
base::MailWindowContext mail_window_context(OwnerGateSources sources);

}  // namespace tolva::app
