#pragma once

// The desktop keyring through libsecret (the Secret Service on the session bus). Items go into the default
// collection. Nothing here ever prompts: when no Secret Service answers, when there is no default
// collection, or when it is locked, every call answers Unavailable; a failed call of the service answers
// Status with the error's code.

#include <memory>

#include "src/gmail/keyring_backend.hpp"

namespace tolva::gmail {

std::shared_ptr<KeyringBackend> secret_service_keyring();

}  // namespace tolva::gmail
