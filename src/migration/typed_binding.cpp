/*
 * Examines both channel folders and assembles one JSON record from what it finds and from the
 * owners passed in. The path check comes first, then both folders must yield an identity, so a
 * caller gets either the whole record or a failure and nothing in between.
 */
#include "src/migration/typed_binding.hpp"

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/migration/typed_upgrade.hpp"

namespace tolva::migration {

Result<base::Json> typed_channel_binding(const std::filesystem::path& free_root, const std::filesystem::path& lite_root,
                                         std::string_view destination_device_id, const SavedPublicOwner* source,
                                         const SavedPublicOwner* destination) {
  if (auto ok = check_channel_app_paths(free_root, lite_root); !ok) return propagate(ok);
  auto free_seen = base::identity_of_path(free_root.native());
  auto lite_seen = base::identity_of_path(lite_root.native());
  if (!free_seen || !lite_seen) return fail("TWIN_TYPED_CHANNEL_PATH_INVALID");
  // All eight members are written in every case. An owner passed as a null pointer becomes JSON
  // null instead of being left out.
  return base::Json{{"destination_device", lite_seen->device},
                    {"destination_identity_sha256", base::sha256_hex(destination_device_id)},
                    {"destination_inode", lite_seen->inode},
                    {"destination_owner", destination ? destination_owner_binding(*destination) : base::Json(nullptr)},
                    {"source_device", free_seen->device},
                    {"source_inode", free_seen->inode},
                    {"source_owner", source ? source_owner_binding(*source) : base::Json(nullptr)},
                    {"type", kTypedBindingType}};
}

}  // namespace tolva::migration
