#pragma once

// The Gmail credential store: one desktop keyring item per account key, of the service
// "BRASK.TOLVA.Gmail.v1", bound to the Gmail folder that owns it (its device, inode and owner) and to the
// key. Each item's attributes are the service, the account attribute (digests of the folder and the key)
// and the item binding; its secret is the payload wrapped in a record that repeats the binding, so bytes
// this store did not write for this folder and key are never overwritten, read or deleted.
//
// All keyring work of all threads and processes on one Gmail folder is serialised by an exclusive flock
// on ".gmail-keychain.lock" in that folder, held around each single operation and tried every 25 ms for
// at most 5 seconds. Every write is read back. The folder is opened on first use and kept: once it is
// replaced, every operation fails until the application starts again.
//
// Texts (exact): the unavailable, held, root, busy and role messages below, check_private_dir's texts,
// and "Your computer's keyring could not confirm account storage." for a round trip that read back
// something else. Never called on the main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/guarded.hpp"
#include "src/base/result.hpp"
#include "src/gmail/check.hpp"
#include "src/gmail/keyring_backend.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kKeyringService = "BRASK.TOLVA.Gmail.v1";
inline constexpr std::string_view kKeyringLockName = ".gmail-keychain.lock";
inline constexpr std::size_t kMaxCredentialPayload = 16'384;

inline constexpr std::string_view kKeyringUnavailable =
    "Gmail keyring access is unavailable or needs review. Existing connections are preserved.";
inline constexpr std::string_view kKeyringRoot = "Gmail private root or lock needs review.";
inline constexpr std::string_view kKeyringBusy = "Gmail storage is busy. Try again.";
inline constexpr std::string_view kKeyringRole = "Gmail credential role or binding needs review.";
inline constexpr std::string_view kKeyringNotConfirmed = "Your computer's keyring could not confirm account storage.";
// "Gmail keyring access held (status N). Existing connections are preserved."
std::string keyring_held_message(int status);

// An item's name in the keyring, worked out from the folder's identity and the account key.
struct ItemIdentity {
  std::string account;  // "root:" + hex SHA-256 of the root text + "/key:" + hex SHA-256 of the key
  std::string binding;  // the 32 raw bytes of SHA-256 of the service, "|" and `account`
};
ItemIdentity item_identity(std::uint64_t device, std::uint64_t inode, std::uint32_t uid, std::string_view key);

// The stored form: "TOLVA_GMAIL_MAC_KEYCHAIN_V1\0", the binding, the payload length (4 bytes, little
// endian), the payload. unwrap_credential answers the payload, or nothing when the bytes are not this
// binding's record.
std::string wrap_credential(std::string_view binding, std::string_view payload);
std::optional<SecretText> unwrap_credential(std::string_view binding, std::string_view stored);

// Account keys: "gmail-oauth-v1-" + an account id, or "gmail-oauth-probe-" + a random token.
bool is_account_key(std::string_view key);

class CredentialStore {
 public:
  // `root_path` is the Gmail folder. The backend is shared with whoever else uses the keyring.
  CredentialStore(std::string root_path, std::shared_ptr<KeyringBackend> backend,
                  const base::Clock& clock = base::system_clock());
  ~CredentialStore();

  // `keychain_write`: adds or replaces the key's item with `payload` (1..16,384 bytes), then reads it back.
  Status keychain_write(std::string_view key, std::string_view payload);
  // `keychain_read`: the key's payload as text; an absent item is the unavailable message.
  Result<SecretText> keychain_read(std::string_view key);
  // `keychain_delete`: removes the key's item; an absent item is success.
  Status keychain_delete(std::string_view key);
  // `check_keyring_for_setup`: write, read and delete a check text under `key`, running `check` before,
  // between and after the steps; the probe item is deleted whenever the write succeeded.
  Status check_keyring_for_setup(std::string_view key, const Check& check);

 private:
  struct Root;
  struct Lock;
  struct Found;
  struct OpenItem;
  Result<std::shared_ptr<const Root>> current_root();
  // The store's lock taken for `key`'s item in this folder, with the item's identity.
  Result<OpenItem> open_item(std::string_view key);
  Result<Lock> take_lock(std::shared_ptr<const Root> root);
  Status verify_lock(const Lock& lock) const;
  Result<std::optional<Found>> lookup(const Lock& lock, const ItemIdentity& identity);

  std::string root_path_;
  std::shared_ptr<KeyringBackend> backend_;
  const base::Clock& clock_;
  base::Guarded<std::shared_ptr<const Root>> root_;
};

}  // namespace tolva::gmail
