/*
 * Works out where a channel keeps its folders, creates them as private ones, and pins the identity
 * of the local House in the folder that both channels share. channel_layout only computes paths;
 * ensure_layout_directories then makes most of them on disk. pin_local_house_authority checks its
 * arguments, prepares and locks the shared folder, then either writes the first pin or compares
 * the stored one with what it was given. Failures travel as code strings, and the first one ends
 * the operation.
 */
#include "src/channel/channel_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/private_files.hpp"
#include "src/base/encoding.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"

namespace tolva::channel {

namespace fs = std::filesystem;

namespace {

// Keeps a variable that is not set (nothing) apart from one that is set but empty, which
// channel_layout needs for HOME.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A variable that is set and not empty replaces the default as it stands.
fs::path home_from(const std::optional<std::string>& variable, const fs::path& fallback) {
  if (variable && !variable->empty()) return fs::path(*variable);
  return fallback;
}

// The folder's code for a failure to open or create one component of its chain.
std::string folder_failure(const base::FsError& error, bool creating) {
  // A link has its own code, whether the step was opening or creating.
  if (error.kind == base::FsFailure::Symlink) return "TWIN_SYMLINK_DIRECTORY_REFUSED";
  return creating ? "TWIN_DIRECTORY_CREATE_FAILED" : "TWIN_DIRECTORY_REQUIRED";
}

bool is_hex_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// In bytes. It is applied to the size first seen and again as the limit of the read.
constexpr std::size_t kAuthorityPinLimit = 4096;

Status write_new_pin(int dir_fd, const base::Json& expected) {
  // The temporary name is removed again on every failure below (StagedFile), and the pin name is only
  // ever given to a complete, synced file, so a crash cannot leave a partial pin behind.
  const base::TempNameRule names{
      [] { return base::random_temp_name(".house-authority-v1.", ".tmp", base::system_random()); }, {}};
  // The compact writer cannot fail for an object of four strings. Publishing refuses to replace anything:
  // the pin is written once, never overwritten.
  auto placed = base::publish_file(dir_fd, kAuthorityPinName, base::compact_json(expected), names, {.exclusive = true});
  if (!placed) {
    // The create step alone gets the create code; a failure at another step counts as a failed
    // save.
    return fail(placed.error().step == base::PublishStep::create ? "TWIN_AUTHORITY_PIN_CREATE_FAILED"
                                                                 : "TWIN_AUTHORITY_PIN_SAVE_FAILED");
  }
  return {};
}

// Checks the stored pin in stages, each with its own code: what the look by name found, whether
// the opened file still matches that look, whether the content parses, and whether it equals the
// expected pin. `seen` must come from a look at the same name in the same folder.
Status compare_existing_pin(int dir_fd, const FileIdentity& seen, const base::Json& expected) {
  // The mask 077 refuses any permission for group or others: 0600 passes, 0640 does not. A second
  // hard link would let the file be changed through another name.
  if (!seen.is_regular() || seen.bytes > kAuthorityPinLimit || seen.links != 1 || (seen.mode & 077) != 0 ||
      seen.owner_uid != base::effective_uid()) {
    return fail("TWIN_AUTHORITY_PIN_UNSAFE");
  }
  auto file = base::open_file_at(dir_fd, kAuthorityPinName);
  if (!file) return fail("TWIN_AUTHORITY_PIN_UNSAFE");
  auto opened = base::identity_of(file->get());
  if (!opened) return fail("TWIN_AUTHORITY_PIN_UNSAFE");
  // The name may have been given another file, or the file resized, between the look and the open.
  if (opened->bytes != seen.bytes || opened->key() != seen.key()) return fail("TWIN_AUTHORITY_PIN_CHANGED");
  auto content = base::read_within(file->get(), kAuthorityPinLimit);
  // Too large is not treated as a read failure: the size was within the limit when seen, so the
  // file has grown, and the next line reports it as changed.
  if (!content && !base::is_too_large(content.error())) return fail("TWIN_AUTHORITY_PIN_UNSAFE");
  if (!content || content->size() != seen.bytes) return fail("TWIN_AUTHORITY_PIN_CHANGED");
  auto parsed = base::parse_general_json(*content);
  if (!parsed) return fail("TWIN_AUTHORITY_PIN_INVALID");
  // Compared as parsed JSON, not as bytes, so white space in the stored file makes no difference.
  if (!base::json_equal(*parsed, expected)) return fail("TWIN_SHARED_AUTHORITY_MISMATCH");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Channels

std::string_view channel_word(bool is_lite) { return is_lite ? "lite" : "free"; }

std::string_view bundle_identifier(bool is_lite) { return is_lite ? kLiteBundleId : kFreeBundleId; }

LayoutEnvironment LayoutEnvironment::from_process() {
  return LayoutEnvironment{env_value("HOME"), env_value("XDG_DATA_HOME"), env_value("XDG_STATE_HOME"),
                           env_value("XDG_CACHE_HOME")};
}

Result<TwinLocal> channel_layout(const fs::path& app_data) {
  return channel_layout(app_data, LayoutEnvironment::from_process(), build_is_lite());
}

// With HOME=/home/u, no XDG variables and the free channel, state_root becomes
// /home/u/.local/state/brask-tolva/free, and logs is a folder inside it.
Result<TwinLocal> channel_layout(const fs::path& app_data, const LayoutEnvironment& env, bool is_lite) {
  // HOME is needed even when all three XDG variables are set. An empty HOME passes here, but a
  // default built from it is relative and is refused in the loop below.
  if (!env.home) return fail("TWIN_HOME_REQUIRED");
  const fs::path home(*env.home);
  const fs::path data_home = home_from(env.xdg_data_home, home / ".local/share");
  const fs::path state_home = home_from(env.xdg_state_home, home / ".local/state");
  const fs::path cache_home = home_from(env.xdg_cache_home, home / ".cache");
  // The other paths are made by appending fixed names to these, so they are absolute and free of
  // ".." as well.
  for (const fs::path* path : {&app_data, &data_home, &state_home, &cache_home}) {
    if (auto ok = require_absolute_path(*path); !ok) return propagate(ok);
  }
  const std::string channel(channel_word(is_lite));
  TwinLocal layout;
  layout.app_data = app_data;
  layout.state_root = state_home / "brask-tolva" / channel;
  layout.cache_root = cache_home / "brask-tolva" / channel;
  layout.logs = layout.state_root / "logs";
  layout.route_receipts = layout.state_root / "route-receipts";
  layout.experiments = layout.state_root / "experiments";
  // No channel word in this path, so both channels reach the same folder when their data home is
  // the same. The records store is kept apart by the bundle identifier.
  layout.shared = data_home / "brask-tolva/shared";
  layout.records_store = data_home / std::string(bundle_identifier(is_lite)) / "local-records-v1";
  return layout;
}

// Does not create app_data or records_store. Folders that already exist are accepted if they are
// private, so a repeated call does no harm; after a failure the ones made earlier stay.
Status ensure_layout_directories(const TwinLocal& layout) {
  for (const fs::path* path : {&layout.state_root, &layout.cache_root, &layout.logs, &layout.route_receipts,
                               &layout.experiments, &layout.shared}) {
    if (auto ok = ensure_private_directory(*path); !ok) return ok;
  }
  return {};
}

// Only app_id and channel depend on the argument; the other values are the same for both channels.
base::Json channel_profile(bool is_lite) {
  base::Json profile = base::Json::object();
  profile["app_id"] = std::string(bundle_identifier(is_lite));
  profile["authority_writer"] = "EXISTING_LOCAL_HOUSE";
  profile["channel"] = std::string(channel_word(is_lite));
  profile["jev_cloud_enabled"] = false;
  profile["jev_default_mode"] = "SHADOW";
  profile["starts_authority_service"] = false;
  return profile;
}

// ---------------------------------------------------------------------------------------------------
// Private folder custody

Status require_absolute_path(const fs::path& path) {
  if (!path.is_absolute()) return fail("TWIN_ABSOLUTE_PATH_REQUIRED");
  for (const auto& part : path) {
    // Judged by whole components: "/a/../b" is refused, while "/a/..b" passes.
    if (part == "..") return fail("TWIN_ABSOLUTE_PATH_REQUIRED");
  }
  return {};
}

// Opens the folder, making it and its parents where needed, then checks owner and mode on the open
// descriptor. An existing folder with wider permissions is refused, not tightened.
Status ensure_private_directory(const fs::path& path) {
  if (auto ok = require_absolute_path(path); !ok) return ok;
  // "." and empty components name nothing; ".." was refused above.
  std::vector<std::string> components;
  for (const auto& part : path.relative_path()) {
    // "/a/./b/" gives the components a and b; the trailing slash yields an empty one.
    if (!part.empty() && part != ".") components.push_back(part.string());
  }

  // The parents are walked (and made, 0700) from "/" by descriptor without following a link, so a link
  // planted anywhere on the way is refused rather than followed.
  fs::path parent_path = "/";
  // Leaves out the last component: for "/a/b/c" the parent is "/a/b". Writing i + 1 on the left
  // keeps an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) parent_path /= components[i];
  auto parent = base::DirChain::open(parent_path.string(), true);
  if (!parent) return fail(folder_failure(parent.error(), true));

  base::UniqueFd folder;
  // The path is "/" itself, which has no name to open under a parent, yet it still has to pass the
  // owner and mode check.
  if (components.empty()) {
    auto root = base::open_root_dir();
    if (!root) return fail(folder_failure(root.error(), false));
    folder = std::move(*root);
  } else {
    const std::string& name = components.back();
    auto opened = base::open_dir_at(parent->fd(), name);
    if (!opened && opened.error().kind == base::FsFailure::NotFound) {
      auto made = base::make_dir_at(parent->fd(), name, 0700);
      // Exists means that another process made the folder after the failed open. The open below
      // then takes that folder, and the final check judges it like any other.
      if (!made && made.error().kind != base::FsFailure::Exists) return fail("TWIN_DIRECTORY_CREATE_FAILED");
      // Syncs the parent so that the new entry survives a crash; needed only when this call made
      // the folder.
      if (made && !base::sync_fd(parent->fd())) return fail("TWIN_DIRECTORY_CREATE_FAILED");
      opened = base::open_dir_at(parent->fd(), name);
    }
    if (!opened) return fail(folder_failure(opened.error(), false));
    folder = std::move(*opened);
  }

  auto identity = base::identity_of(folder.get());
  if (!identity) return fail("TWIN_DIRECTORY_REQUIRED");
  // 0700 passes; 0750 fails, because the group bits remain under the mask.
  if (identity->owner_uid != base::effective_uid() || (identity->mode & 0077) != 0) {
    return fail("TWIN_PRIVATE_DIRECTORY_REQUIRED");
  }
  return {};
}

// Device and inode tell one file from another, while the sizes, times, links, mode and owner show
// changes to the same file.
base::Json file_generation(const FileIdentity& identity) {
  base::Json generation = base::Json::object();
  generation["bytes"] = identity.bytes;
  generation["changed"] = identity.changed;
  generation["changed_ns"] = identity.changed_ns;
  generation["device"] = identity.device;
  generation["inode"] = identity.inode;
  generation["links"] = identity.links;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  generation["mode"] = static_cast<std::uint64_t>(identity.mode & 07777);
  generation["modified"] = identity.modified;
  generation["modified_ns"] = identity.modified_ns;
  generation["owner_uid"] = static_cast<std::uint64_t>(identity.owner_uid);
  return generation;
}

// Answers false for a failed look, open or read as well as for different content, so false alone
// does not prove that the bytes differ.
bool same_file_bytes(const fs::path& path, std::string_view bytes) {
  auto seen = base::identity_of_path(path.native());
  if (!seen || !seen->is_regular() || seen->bytes != bytes.size()) return false;
  // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since the
  // look; O_NOFOLLOW refuses a link as the last component.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return false;
  // More bytes than expected show a file that grew since the look.
  auto content = base::read_within(file.get(), bytes.size());
  return content && *content == bytes;
}

// ---------------------------------------------------------------------------------------------------
// House authority pin

std::string house_key_fingerprint(std::string_view public_key_text) { return base::sha256_hex(public_key_text); }

Status pin_local_house_authority(const fs::path& shared, std::string_view url, std::string_view house_id,
                                 std::string_view fingerprint) {
  // An exact text match, so another spelling of the same address is refused.
  if (url != kLocalHouseUrl) return fail("TWIN_LOCAL_HOUSE_REQUIRED");
  if (house_id.empty() || house_id.size() > 256 || !is_hex_fingerprint(fingerprint)) {
    return fail("TWIN_HOUSE_IDENTITY_REQUIRED");
  }
  if (auto ok = ensure_private_directory(shared); !ok) return ok;

  // The lock on the shared folder serialises every pin of both channels; it ends when `dir` closes.
  base::UniqueFd dir(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("TWIN_AUTHORITY_LOCK_FAILED");
  while (::flock(dir.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait for the lock; only then is it asked for again.
    if (errno != EINTR) return fail("TWIN_AUTHORITY_LOCK_FAILED");
  }

  base::Json expected = base::Json::object();
  expected["fingerprint"] = std::string(fingerprint);
  expected["house_id"] = std::string(house_id);
  expected["schema"] = std::string(kAuthorityPinSchema);
  expected["url"] = std::string(url);

  // Looked up only with the lock held, so two first callers cannot both find no pin: the second
  // waits, then compares with what the first wrote. `dir` stays open until the return, which keeps
  // the lock through the write or the comparison.
  auto seen = base::identity_at(dir.get(), kAuthorityPinName);
  if (!seen) {
    if (seen.error().kind == base::FsFailure::NotFound) return write_new_pin(dir.get(), expected);
    return fail("TWIN_AUTHORITY_PIN_UNSAFE");
  }
  return compare_existing_pin(dir.get(), *seen, expected);
}

}  // namespace tolva::channel
