#pragma once

// The application's Gmail state seen as the local Gmail source of a Transmit read: its folder, its
// outgoing owner binding and its account configuration generation under the Gmail lock. The read job
// hands one of these to every snapshot it makes, and keeps the state itself for the provider calls and
// the read tables.

#include <memory>

#include "src/gmail/gmail_state.hpp"
#include "src/transmit/source_gmail.hpp"

namespace tolva::transmit {

class GmailStateSource final : public GmailSource {
 public:
  explicit GmailStateSource(gmail::SharedGmail gmail) : gmail_(std::move(gmail)) {}

  const std::string& folder() const override { return gmail_->folder; }
  const std::optional<std::string>& owner_binding() const override { return gmail_->owner_binding; }
  Status with_gmail_lock(const std::function<Status(std::uint64_t config_generation)>& step) override;

  gmail::Gmail& state() const { return *gmail_; }

 private:
  gmail::SharedGmail gmail_;
};

}  // namespace tolva::transmit
