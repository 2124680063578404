#pragma once

// Owner bindings: a channel's owner is the device identity the House client keeps in the channel's
// folder ("device.json"). A held owner (`SavedPublicOwner`) keeps the folder's chain, the device record's
// identity and digest, and both handles open, so that every later step can prove it still works for the
// same owner on both sides; the binding records carry the owner, hashed, into the migration's files.

#include <filesystem>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/migration/directory_chain.hpp"

namespace tolva::migration {

inline constexpr std::uint64_t kDeviceRecordLimit = 1048576;
inline constexpr std::size_t kDeviceIdLimit = 512;

// What `read_public_owner` takes from a channel folder's open device.json.
struct PublicOwnerRead {
  std::string device_id;
  std::string identity_file_sha256;
  base::FileIdentity identity;
  base::UniqueFd file;
};

// A held owner: both handles are closed when it is dropped.
struct SavedPublicOwner {
  std::filesystem::path root;
  DirectoryChain chain;
  std::string identity_file_sha256;
  std::string device_id;
  base::FileIdentity identity;
  base::UniqueFd root_handle;
  base::UniqueFd file_handle;
  base::DirChain parents;  // the chain held from "/" to the root, for re-checking it without a walk
};

// `read_public_owner`: device.json of the folder open as `root_handle`; nothing when it is absent.
// Codes: "TWIN_SOURCE_OWNER_UNSAFE" (not a 0600 single-link regular file of ours of 1 byte to 1 MiB, or
// not openable or examinable), "TWIN_SOURCE_OWNER_INVALID" (not one JSON object with one device_id of 1
// to 512 bytes without control characters, or not read to its size), "TWIN_SOURCE_OWNER_CHANGED".
Result<std::optional<PublicOwnerRead>> read_public_owner(int root_handle);

// `capture_public_owner`: walks `root`, reads its owner and verifies it at once; nothing when the folder
// has no device.json (the chain must then still be the same). A failed walk is "TWIN_SOURCE_OWNER_UNSAFE".
Result<std::optional<SavedPublicOwner>> capture_public_owner(const std::filesystem::path& root);
// `capture_free_owner`: the folder's last component must be the free bundle identifier.
Result<std::optional<SavedPublicOwner>> capture_free_owner(const std::filesystem::path& free_root);
// `capture_destination_owner`: the folder's last component must be the lite bundle identifier, its owner
// must exist and be `expected_device_id`. Codes: "TWIN_DESTINATION_OWNER_UNSAFE", "..._INVALID",
// "..._CHANGED", "..._MISSING", "..._MISMATCH".
Result<SavedPublicOwner> capture_destination_owner(const std::filesystem::path& lite_root,
                                                   std::string_view expected_device_id);

// `verify_owner_binding`: the chain walked afresh, the held device.json's status, a fresh read through
// the held root handle (same identity, digest and device id), and the chain once more. Failures of the
// fresh read pass on unchanged; everything else is "TWIN_SOURCE_OWNER_CHANGED".
Status verify_owner_binding(const SavedPublicOwner& owner);
// The same with its failure turned by `destination_owner_error`.
Status verify_destination_owner_binding(const SavedPublicOwner& owner);
// SOURCE_OWNER_INVALID -> DESTINATION_OWNER_INVALID, SOURCE_OWNER_UNSAFE -> DESTINATION_OWNER_UNSAFE,
// anything else -> "TWIN_DESTINATION_OWNER_CHANGED".
std::string destination_owner_error(std::string_view source_code);

// The owner digests: lower-case hex SHA-256 of fixed texts and the device id (the words "free" and
// "lite" are fixed, whichever program computes them).
std::string house_owner_sha256(std::string_view device_id);
std::string outgoing_owner_sha256(std::string_view device_id);
std::string legacy_principal_sha256(std::string_view device_id);
std::string recovered_mail_owner_sha256(std::string_view device_id);

// The binding records, built from the held data only (keys sorted).
base::Json source_owner_binding(const SavedPublicOwner& owner);
base::Json destination_owner_binding(const SavedPublicOwner& owner);

}  // namespace tolva::migration
