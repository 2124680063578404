#pragma once

// Pieces shared by the House client's source files behind its headers; not for other components.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/signed_requests.hpp"

namespace tolva::house {

// The device's Ed25519 key pair, wiped when dropped.
struct Desktop::SigningKey {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};  // seed followed by the public key
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};

  SigningKey() = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() { sodium_memzero(secret.data(), secret.size()); }

  std::string_view seed() const {
    return {reinterpret_cast<const char*>(secret.data()), crypto_sign_SEEDBYTES};
  }
};

// True for the failures of the drafts upgrade that come from drafts.json's content (not JSON, not an
// array, an element without a string text), as opposed to custody, lock or write failures.
bool is_drafts_content_failure(const HouseError& error);

// Overwrites a text holding secret material before it is released.
void wipe(std::string& text);
// Wipes the device secret member of a record tree (plain or ordered), when it has one.
template <class Tree>
void wipe_secret_member(Tree& record) {
  if (!record.is_object()) return;
  if (auto it = record.find("device_secret_b64"); it != record.end() && it->is_string()) {
    wipe(it->template get_ref<std::string&>());
  }
}

// The address without every trailing "/".
std::string_view without_trailing_slashes(std::string_view address);

// A House or page value made into one path segment: letters, digits, - . _ ~ ! $ & ' ( ) * + , ; = : @
// stay as they are; every other byte ("/", "?", "#", "%", space, control bytes, non-ASCII, ...) is
// percent-encoded, so it cannot add a segment, a query or a fragment. The empty text, "." and ".." are
// refused (they would name another path after dot-segment removal).
std::optional<std::string> path_segment(std::string_view value);

// True when the 32 bytes are a usable Ed25519 public key (a canonical point of the main subgroup).
bool is_usable_public_key(std::string_view key);

// Ed25519 verification of `signature` (64 bytes) over `message` by `public_key` (32 bytes).
bool signature_verifies(std::string_view public_key, std::string_view message, std::string_view signature);

// The general JSON reader used for House answers and drafts.json.
Result<Json> read_answer_json(const HouseResponse& answer);

}  // namespace tolva::house
