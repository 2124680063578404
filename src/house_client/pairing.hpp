#pragma once

// Pairing's check of the credential the House issues (the pairing steps themselves are `Desktop`
// operations, house_client.hpp).

#include "src/base/json.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"

namespace tolva::house {

// The credential check of pairing: signed by the pinned House over the compact body, naming this device
// and its key.
HouseStatus verify_credential(const Desktop& desktop, const Json& credential);

}  // namespace tolva::house
