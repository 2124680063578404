// The Gmail state the shipped programs run on: the provider's compiled endpoints, the desktop keyring
// and the default browser. Kept apart from the rest of the Gmail state so that a test build of the
// program can link its own definition instead (it reaches a loopback provider); the shipped programs
// contain no other.

#include <memory>
#include <utility>

#include "src/gmail/browser_open.hpp"
#include "src/gmail/credential_store.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/https_transport.hpp"
#include "src/gmail/secret_service_keyring.hpp"

namespace tolva::gmail {

SharedGmail make_gmail(std::string folder, std::optional<std::string> owner_binding) {
  auto store = std::make_shared<CredentialStore>(folder, secret_service_keyring());
  GmailServices services;
  services.transport = std::make_shared<HttpsGmailTransport>(std::move(store), open_authorization_url);
  services.clock = std::shared_ptr<const base::Clock>(&base::system_clock(), [](const base::Clock*) {});
  services.random = std::shared_ptr<base::RandomSource>(&base::system_random(), [](base::RandomSource*) {});
  return make_gmail(std::move(folder), std::move(owner_binding), std::move(services));
}

}  // namespace tolva::gmail
