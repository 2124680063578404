#pragma once

// The application-wide states of the command layer. Commands take them from the shell's registry by
// type; setup registers them once, in a fixed order (src/app.cpp, `setup_app`).
//
// The states of the subsystems are their own types (`CoreSetup`, `RecordsArchive`, `Modules`,
// `HouseTransport`, `HouseSupervisor`, `TwinLocal`); the ones kept here belong to the command layer.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/house_client/house_client.hpp"
#include "src/routing/routing_state.hpp"
#include "src/transmit/read_session.hpp"

namespace tolva::app {

// A shared atomic unsigned 64-bit counter starting at 0 (reference-counted, so a command can keep its own
// handle without the registry).
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline SharedCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// The main window's lifetimes: raised by one each time the main window is destroyed.
struct MailWindowEpoch {
  SharedCounter epoch = new_counter();
};

// The family command counter, bumped by the owner's family decisions.
struct Family {
  SharedCounter counter = new_counter();
};

// The mail session record and its advance belong to Transmit.
using transmit::MailSessionRecord;
using transmit::advance_mail_session;

// The House client `Desktop` under its mutex, shared by the `House` state and the jobs that use it.
using HouseHandle = std::shared_ptr<base::Guarded<house::Desktop>>;

// The application-wide `Routing` state: the routing state under its mutex, loaded at setup over the
// route-receipts folder, and the command layer's handle on the routing command counter (the same counter
// the state holds, kept across rebinds).
struct RoutingHandle {
  std::shared_ptr<base::Guarded<routing::Routing>> state;
  SharedCounter counter;
};

// The House client `Desktop` under its mutex. Jobs copy the handle, so a job owns its reference even when
// it outlives the call that started it.
struct House {
  HouseHandle client;
};

// The mail session record under its lock (`MailSession::new`): generation 0, an empty session and the
// native drafts store's owner record, made once from the channel's state folder and the device id.
struct MailSession {
  std::shared_ptr<base::Guarded<MailSessionRecord>> record;
};
MailSession new_mail_session(const std::filesystem::path& state_folder, std::string_view device_id);

// The application-wide `Gmail` state as start-up left it: the running Gmail state, or the text that
// stopped it (the Gmail folder could not be made private). The mail commands answer that text, a copy
// each time.
struct GmailStartup {
  std::expected<gmail::SharedGmail, std::string> running;
};

// "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|<channel>|<device id>": what the running Gmail state is
// bound to at start-up and what the owner gate forms again from the device id it verifies.
std::string outgoing_owner_binding(std::string_view channel, std::string_view device_id);

}  // namespace tolva::app
