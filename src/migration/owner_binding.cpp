/*
 * Ties a channel folder to the device id in its device.json and produces the hashed records that
 * carry this owner into the migration. A capture walks the folder's chain, reads the record
 * through the resulting handle and keeps both handles, so later verification compares the held
 * state with what the path and folder show then. Source captures may answer that there is no
 * owner, while the destination capture demands one and renames the failure codes. The digest
 * functions depend on the device id alone, and the binding builders combine them with the held
 * file identity.
 */
#include "src/migration/owner_binding.hpp"

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/channel/channel_folders.hpp"

namespace tolva::migration {

namespace {

// destination_owner_error compares these codes by their text, so a new source code becomes CHANGED
// on the destination side until it gets a case there.
constexpr const char* kUnsafe = "TWIN_SOURCE_OWNER_UNSAFE";
constexpr const char* kInvalid = "TWIN_SOURCE_OWNER_INVALID";
constexpr const char* kChanged = "TWIN_SOURCE_OWNER_CHANGED";
constexpr std::string_view kDeviceRecord = "device.json";
// Feeds both outgoing_owner_sha256 and legacy_principal_sha256, so changing one byte here changes
// both digests.
constexpr std::string_view kOutgoingOwnerPrefix = "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|";

// The limit counts bytes, not characters: 512 bytes pass and 513 are refused.
bool valid_device_id(const std::string& id) {
  if (id.empty() || id.size() > kDeviceIdLimit) return false;
  // Control characters are C0, DEL and C1; invalid UTF-8 cannot come out of the JSON reader.
  return !base::contains_control(id);
}

// Parts are hashed back to back with nothing between them, so "ab" then "c" gives the digest of
// "a" then "bc". Callers therefore put the fixed text first and the device id last.
std::string digest_of(std::initializer_list<std::string_view> parts) {
  base::Sha256 hash;
  for (auto part : parts) hash.update(part);
  return hash.finish_hex();
}

// The length is given explicitly because a view built from the bare literal would end at the zero
// byte and be empty.
constexpr std::string_view kNul{"\0", 1};

}  // namespace

Result<std::optional<PublicOwnerRead>> read_public_owner(int root_handle) {
  auto file = base::open_file_at(root_handle, kDeviceRecord);
  if (!file) {
    if (file.error().kind == base::FsFailure::NotFound) return std::optional<PublicOwnerRead>{};
    return fail(kUnsafe);
  }
  auto first = base::identity_of(file->get());
  // The status comes from the open handle, so these checks concern the very file that is read
  // next. The mode must be exactly 0600; even the stricter 0400 is refused.
  if (!first || !first->is_regular() || first->permissions() != 0600 ||
      first->owner_uid != base::effective_uid() || first->links != 1 || first->bytes == 0 ||
      first->bytes > kDeviceRecordLimit) {
    return fail(kUnsafe);
  }
  auto bytes = base::read_within(file->get(), kDeviceRecordLimit, first->bytes);
  if (!bytes) return fail(kInvalid);
  auto parsed = base::parse_json(*bytes, base::ReadOptions{base::DuplicateKeys::refuse, 127});
  // Only device_id is used. The reader refuses every repeated member, a repeated device_id among them
  // (the House client never writes a repeated member).
  if (!parsed || !parsed->is_object()) return fail(kInvalid);
  const auto found = parsed->find("device_id");
  if (found == parsed->end() || !found->is_string()) return fail(kInvalid);
  std::string device_id = found->get<std::string>();
  // If the status said 200 bytes and 180 were read, the content is refused even though it parsed.
  if (bytes->size() != first->bytes || !valid_device_id(device_id)) return fail(kInvalid);
  auto second = base::identity_of(file->get());
  if (!second) return fail(kUnsafe);
  // A status that differs after the read means the bytes may not belong to one state of the file.
  if (*second != *first) return fail(kChanged);
  // The digest covers the raw bytes, so a change of whitespace alone alters it while device_id
  // stays the same.
  return std::optional<PublicOwnerRead>(
      PublicOwnerRead{std::move(device_id), base::sha256_hex(*bytes), *first, std::move(*file)});
}

Status verify_owner_binding(const SavedPublicOwner& owner) {
  auto same_chain = [&owner]() {
    // The status check over the held parents is the short way; the path is walked again only when
    // that does not confirm the chain.
    if (same_chain_by_status(owner.parents)) return true;
    auto walked = open_directory_chain(owner.root);
    return walked && walked->chain == owner.chain;
  };
  if (!same_chain()) return fail(kChanged);
  // The held handle keeps pointing at the captured file even if another takes its name, so the
  // fresh read by name below is needed as well.
  auto held = base::identity_of(owner.file_handle.get());
  if (!held || *held != owner.identity) return fail(kChanged);
  auto fresh = read_public_owner(owner.root_handle.get());
  if (!fresh) return propagate(fresh);
  if (!*fresh) return fail(kChanged);
  const PublicOwnerRead& read = **fresh;
  if (read.identity != owner.identity || read.identity_file_sha256 != owner.identity_file_sha256 ||
      read.device_id != owner.device_id) {
    return fail(kChanged);
  }
  // The read went through the held root handle, which follows the folder even when it is renamed.
  // Only the chain shows that the path still leads there.
  if (!same_chain()) return fail(kChanged);
  return {};
}

Result<std::optional<SavedPublicOwner>> capture_public_owner(const std::filesystem::path& root) {
  auto walked = open_directory_chain(root);
  if (!walked) return fail(kUnsafe);
  auto read = read_public_owner(walked->folder.get());
  if (!read) return propagate(read);
  if (!*read) {
    // Without this second walk, the absence could belong to a folder that no longer stands at the
    // path.
    auto again = open_directory_chain(root);
    if (!again || again->chain != walked->chain) return fail(kChanged);
    return std::optional<SavedPublicOwner>{};
  }
  // Values follow the member order of SavedPublicOwner. The chain and handles are moved out, so
  // neither walked nor read may be used afterwards.
  SavedPublicOwner owner{root,
                         std::move(walked->chain),
                         std::move((*read)->identity_file_sha256),
                         std::move((*read)->device_id),
                         (*read)->identity,
                         std::move(walked->folder),
                         std::move((*read)->file),
                         std::move(walked->held)};
  if (auto verified = verify_owner_binding(owner); !verified) return propagate(verified);
  return std::optional<SavedPublicOwner>(std::move(owner));
}

Result<std::optional<SavedPublicOwner>> capture_free_owner(const std::filesystem::path& free_root) {
  // Only the last component is compared, so a path with a trailing slash has an empty filename and
  // is refused.
  if (free_root.filename() != channel::kFreeBundleId) return fail(kUnsafe);
  return capture_public_owner(free_root);
}

Result<SavedPublicOwner> capture_destination_owner(const std::filesystem::path& lite_root,
                                                   std::string_view expected_device_id) {
  if (lite_root.filename() != channel::kLiteBundleId || expected_device_id.empty()) {
    return fail("TWIN_DESTINATION_OWNER_UNSAFE");
  }
  auto captured = capture_public_owner(lite_root);
  if (!captured) return fail(destination_owner_error(captured.error()));
  if (!*captured) return fail("TWIN_DESTINATION_OWNER_MISSING");
  if ((*captured)->device_id != expected_device_id) return fail("TWIN_DESTINATION_OWNER_MISMATCH");
  // The capture has already verified once; this repeats it after the device id matched,
  // immediately before the owner is handed over.
  if (auto verified = verify_destination_owner_binding(**captured); !verified) {
    return propagate(verified);
  }
  return std::move(**captured);
}

Status verify_destination_owner_binding(const SavedPublicOwner& owner) {
  if (auto verified = verify_owner_binding(owner); !verified) {
    return fail(destination_owner_error(verified.error()));
  }
  return {};
}

std::string destination_owner_error(std::string_view source_code) {
  if (source_code == kInvalid) return "TWIN_DESTINATION_OWNER_INVALID";
  if (source_code == kUnsafe) return "TWIN_DESTINATION_OWNER_UNSAFE";
  return "TWIN_DESTINATION_OWNER_CHANGED";
}

std::string house_owner_sha256(std::string_view device_id) {
  return digest_of({"BRASK.TOLVA/transmit/v1", kNul, device_id});
}

std::string outgoing_owner_sha256(std::string_view device_id) {
  return digest_of({"TOLVA_OUTGOING_OWNER_V1|", kOutgoingOwnerPrefix, device_id});
}

// For the id "d1" the hashed bytes are the label, one zero byte, the outgoing prefix and then
// "d1".
std::string legacy_principal_sha256(std::string_view device_id) {
  return digest_of({"TOLVA_LEGACY_PRINCIPAL_V1", kNul, kOutgoingOwnerPrefix, device_id});
}

std::string recovered_mail_owner_sha256(std::string_view device_id) {
  return digest_of({"TOLVA_RECOVERED_MAIL_OWNER_V1|lite|", device_id});
}

// The device id is not a member itself; it enters through the digests.
base::Json source_owner_binding(const SavedPublicOwner& owner) {
  base::Json record = base::Json::object();
  record["generation"] = channel::file_generation(owner.identity);
  record["house_owner_sha256"] = house_owner_sha256(owner.device_id);
  record["identity_file_sha256"] = owner.identity_file_sha256;
  record["legacy_principal_sha256"] = legacy_principal_sha256(owner.device_id);
  record["outgoing_owner_sha256"] = outgoing_owner_sha256(owner.device_id);
  record["type"] = "TOLVA_SAVED_SOURCE_PUBLIC_OWNER_BINDING_V1";
  return record;
}

base::Json destination_owner_binding(const SavedPublicOwner& owner) {
  base::Json record = base::Json::object();
  record["generation"] = channel::file_generation(owner.identity);
  record["identity_file_sha256"] = owner.identity_file_sha256;
  record["recovered_mail_owner_sha256"] = recovered_mail_owner_sha256(owner.device_id);
  record["type"] = "TOLVA_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1";
  return record;
}

}  // namespace tolva::migration
