#pragma once

// The typed channel binding: the record that names, once for the whole move, the two channel folders
// (by device and inode) and the two owners between which the typed phases run. The receipt keeps the
// first one built; every later run must build the very same record, so a resumed export or import can
// never continue between other folders or for another owner.

#include <filesystem>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/migration/owner_binding.hpp"

namespace tolva::migration {

inline constexpr std::string_view kTypedBindingType = "TOLVA_TYPED_CHANNEL_UPGRADE_BINDING_V1";

// `typed_channel_binding`: {destination_device, destination_identity_sha256, destination_inode,
// destination_owner, source_device, source_inode, source_owner, type}; an owner not held is null.
// Code: "TWIN_TYPED_CHANNEL_PATH_INVALID" (the folders fail the channel path check or cannot be examined).
Result<base::Json> typed_channel_binding(const std::filesystem::path& free_root, const std::filesystem::path& lite_root,
                                         std::string_view destination_device_id, const SavedPublicOwner* source,
                                         const SavedPublicOwner* destination);

}  // namespace tolva::migration
