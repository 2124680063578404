#pragma once

// The release channel's data folders, the custody rules for private folders and file identities, and
// the House authority pin that both channels share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::channel {

// ---------------------------------------------------------------------------------------------------
// Channels

inline constexpr std::string_view kFreeBundleId = "home.brask.tolva.free";
inline constexpr std::string_view kLiteBundleId = "home.brask.tolva.lite";

// True when this program was built for the "lite" channel. The channel is fixed when a program is
// linked: the library's own answer is the free channel; the lite program links a definition that
// answers true in its place (src/app/main_lite.cpp).
bool build_is_lite();
// "lite" or "free".
std::string_view channel_word(bool is_lite);
// The bundle identifier of the channel.
std::string_view bundle_identifier(bool is_lite);

// The environment variables the channel folders are derived from; a missing optional is an unset
// variable (an empty string is a set one).
struct LayoutEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> xdg_cache_home;

  static LayoutEnvironment from_process();
};

// The channel's folders, all absolute.
struct TwinLocal {
  std::filesystem::path app_data;
  std::filesystem::path state_root;
  std::filesystem::path cache_root;
  std::filesystem::path logs;
  std::filesystem::path route_receipts;
  std::filesystem::path experiments;
  std::filesystem::path shared;
  std::filesystem::path records_store;
};

// Joins the folder set of the build's channel from the process environment; touches no file.
// Codes: "TWIN_HOME_REQUIRED" (HOME unset), "TWIN_ABSOLUTE_PATH_REQUIRED" (app_data or a home relative
// or with a ".." component).
Result<TwinLocal> channel_layout(const std::filesystem::path& app_data);
// The same for a given environment and channel.
Result<TwinLocal> channel_layout(const std::filesystem::path& app_data, const LayoutEnvironment& env,
                                 bool is_lite);

// Creates or checks the private folders state_root, cache_root, logs, route_receipts, experiments and
// shared, in that order; the first failure of `ensure_private_directory` is the answer. app_data and
// records_store are left alone.
Status ensure_layout_directories(const TwinLocal& layout);

// The channel description shown to the page: {app_id, authority_writer, channel, jev_cloud_enabled,
// jev_default_mode, starts_authority_service}.
base::Json channel_profile(bool is_lite);

// ---------------------------------------------------------------------------------------------------
// Private folder custody

// Success for an absolute path without a ".." component, else "TWIN_ABSOLUTE_PATH_REQUIRED". A "."
// component is passed over.
Status require_absolute_path(const std::filesystem::path& path);

// Creates `path` (and missing parents) with mode 0700 when absent, then accepts it only as a directory of
// the effective user without group or other permission bits, reached without a symbolic link on any
// component. An existing folder is never changed. Codes: "TWIN_ABSOLUTE_PATH_REQUIRED",
// "TWIN_SYMLINK_DIRECTORY_REFUSED", "TWIN_DIRECTORY_CREATE_FAILED", "TWIN_DIRECTORY_REQUIRED",
// "TWIN_PRIVATE_DIRECTORY_REQUIRED".
Status ensure_private_directory(const std::filesystem::path& path);

// The identity of a file, taken from the metadata of an open handle (base::identity_of). Two snapshots
// are the same only when every field is equal.
using FileIdentity = base::FileIdentity;

// The JSON form: all ten fields by name, mode reduced to its low twelve bits.
base::Json file_generation(const FileIdentity& identity);

// True when `path` (not followed when a link) is a regular file whose whole content equals `bytes`.
bool same_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// ---------------------------------------------------------------------------------------------------
// House authority pin

inline constexpr std::string_view kLocalHouseUrl = "http://127.0.0.1:7433";
inline constexpr std::string_view kAuthorityPinName = "house-authority-v1.json";
inline constexpr std::string_view kAuthorityPinSchema = "TOLVA_TWIN_LOCAL_AUTHORITY_PIN_V1";

// The lower-case hex SHA-256 of the House public key text as the device record stores it.
std::string house_key_fingerprint(std::string_view public_key_text);

// Records, in the shared folder, the one local House that both channels accept, or checks that the
// recorded one is the very same. Serialised across processes by an exclusive lock on the shared folder.
// A new pin is written to a temporary file, synced and published under its final name only when
// complete, so a crash never leaves a partial pin behind.
// Codes: "TWIN_LOCAL_HOUSE_REQUIRED", "TWIN_HOUSE_IDENTITY_REQUIRED", the codes of
// `ensure_private_directory`, "TWIN_AUTHORITY_LOCK_FAILED", "TWIN_AUTHORITY_PIN_CREATE_FAILED",
// "TWIN_AUTHORITY_PIN_SAVE_FAILED", "TWIN_AUTHORITY_PIN_UNSAFE",
// "TWIN_AUTHORITY_PIN_CHANGED", "TWIN_AUTHORITY_PIN_INVALID", "TWIN_SHARED_AUTHORITY_MISMATCH".
Status pin_local_house_authority(const std::filesystem::path& shared, std::string_view url,
                                 std::string_view house_id, std::string_view fingerprint);

}  // namespace tolva::channel
