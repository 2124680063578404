#pragma once

// The device record device.json: its value, its text, loading it with its key seed, the fingerprint form
// of a key, and the lock wait of the record's folder.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/unix_private.hpp"

namespace tolva::house {

using base::Json;

// Every value wipes its device secret text when it lets go of it: when destroyed, moved from or assigned
// over. Copies are made (a connection attempt works on a snapshot taken under the House lock), and none
// may leave the secret behind in freed memory.
struct Store {
  std::string device_id;
  std::string device_secret_b64;
  std::optional<std::string> house_url;
  std::optional<std::string> house_id;
  std::optional<std::string> house_pubkey_b64;
  std::optional<Json> credential;  // never holds JSON null: null reads as absent
  std::optional<std::string> pairing_id;
  std::optional<std::string> approval_code;
  bool revoked = false;

  Store() = default;
  Store(const Store&) = default;
  Store(Store&& other) noexcept;
  Store& operator=(const Store& other);
  Store& operator=(Store&& other) noexcept;
  ~Store();
};

// The record's text: nine keys in declared order, two-space pretty, absent values as null, no final
// newline. Objects inside credential come out with sorted keys.
std::string write_store(const Store& store);
// Parses device.json. Required keys: device_id, device_secret_b64, revoked; repeated keys and trailing
// text are refused; unknown keys are ignored. The error is the reader's message.
Result<Store> parse_store(std::string_view bytes);

// A loaded record with its decoded 32-byte key seed (wiped when dropped).
struct SavedIdentity {
  Store store;
  std::string key;  // 32 bytes
  SavedIdentity() = default;
  SavedIdentity(SavedIdentity&&) noexcept;
  SavedIdentity& operator=(SavedIdentity&&) noexcept;
  SavedIdentity(const SavedIdentity&) = delete;
  SavedIdentity& operator=(const SavedIdentity&) = delete;
  ~SavedIdentity();
};

// device.json of the folder: nothing when there is no identity yet; refuses to answer "no identity" beside
// drafts.json or route_forever.json.
HouseResult<std::optional<SavedIdentity>> load_saved_identity(const PrivateDir& dir);

// SHA-256 of the bytes as hex; the first 16 digits in four groups joined by "-" (19 characters).
std::string fingerprint(std::string_view bytes);

// The lock wait of ".device.lock" and ".drafts.lock".
inline constexpr std::chrono::seconds kHouseLockWait{2};

}  // namespace tolva::house
