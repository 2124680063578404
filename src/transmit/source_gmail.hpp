#pragma once

// What the Transmit read side needs of the application's Gmail state: the Gmail data folder, the stored
// outgoing owner binding, and the account configuration generation read under the Gmail lock. The Gmail
// state implements this; tests give a small stand-in over a real folder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kGmailBusy = "Gmail setup is busy. Try again.";

class GmailSource {
 public:
  virtual ~GmailSource() = default;

  // The Gmail data folder (absolute).
  virtual const std::string& folder() const = 0;
  // "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|<channel>|<device id>", or nothing when start-up did not
  // form it.
  virtual const std::optional<std::string>& owner_binding() const = 0;
  // Takes the Gmail lock, runs `step` with the account configuration generation while it is held and
  // releases the lock whatever `step` answers. A poisoned lock answers kGmailBusy and runs nothing.
  virtual Status with_gmail_lock(const std::function<Status(std::uint64_t config_generation)>& step) = 0;
};

}  // namespace tolva::transmit
