#pragma once

// The desktop keyring as the credential store sees it. Production has one backend, the Secret Service
// through libsecret (secret_service_keyring.hpp); tests use an in-memory one that can answer every fault.
//
// Items live in the keyring's default collection and are named by string attributes. A backend never
// prompts the user: a keyring that is locked or absent answers Unavailable.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

using KeyringAttributes = std::map<std::string, std::string>;

struct KeyringItem {
  KeyringAttributes attributes;
  std::optional<SecretText> secret;  // nothing when the keyring did not hand the secret out
};

struct KeyringFault {
  enum class Kind {
    Unavailable,  // no keyring reachable, no default collection, or it is locked
    Status,       // the keyring refused or failed one call; `status` is its code
  };
  Kind kind = Kind::Unavailable;
  int status = 0;
};

template <class T>
using KeyringResult = std::expected<T, KeyringFault>;

class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  // Every item of the default collection whose "service" and "account" attributes have these values,
  // with their secrets.
  virtual KeyringResult<std::vector<KeyringItem>> search(std::string_view service, std::string_view account) = 0;
  // Puts one item with exactly these attributes into the default collection, replacing the item that has
  // the same attributes.
  virtual KeyringResult<void> store(const KeyringAttributes& attributes, std::string_view label,
                                    std::string_view secret) = 0;
  // Removes the items of the default collection that have these attributes; none is success.
  virtual KeyringResult<void> remove(const KeyringAttributes& attributes) = 0;
};

}  // namespace tolva::gmail
