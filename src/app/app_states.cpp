/*
 * Builds the mail session state with its owner record, and the text that ties a running Gmail
 * state to one channel and one device.
 */
#include "src/app/app_states.hpp"

#include "src/transmit/drafts_owner.hpp"

namespace tolva::app {

MailSession new_mail_session(const std::filesystem::path& state_folder, std::string_view device_id) {
  auto config = transmit::drafts_store_config(state_folder.string(), device_id);
  auto record = std::make_shared<base::Guarded<MailSessionRecord>>();
  {
    // Fresh, so nobody else can hold it yet.
    auto locked = record->lock_ignoring_poison();
    // `config` is a local that nothing reads afterwards, so both parts are moved out instead of
    // copied.
    locked->owner_record = base::Json{{"owner", std::move(config.owner)}, {"root", std::move(config.root)}};
  }
  return MailSession{std::move(record)};
}

std::string outgoing_owner_binding(std::string_view channel, std::string_view device_id) {
  std::string binding = "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|";
  binding += channel;
  binding += '|';
  binding += device_id;
  return binding;
}

}  // namespace tolva::app
