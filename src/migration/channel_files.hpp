#pragma once

// What the channel migration copies, skips or refuses in the free channel's folders, the checks that the
// free channel holds nothing the move cannot carry and that the lite channel is still empty, and the
// one-level copy of plain owner files. Names are compared as exact bytes; metadata is read without
// following links.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"

namespace tolva::migration {

using NameList = std::span<const std::string_view>;

// Never copied from the free application folder (its scan passes over them too).
inline constexpr std::string_view kApplicationFolderSkipList[] = {
    "device.json",        "gmail",
    "google",             "constellation",
    "local-records-v1",   "CacheStorage",
    "localstorage",       "storage",
    "WebKitCache",        "hsts-storage.sqlite",
    "mediakeys",          "state.lock",
    "migrated-from-free.json", "migrated-from-free.done",
    ".family.lock",       ".onboarding.lock",
    ".profile.lock",      ".channel-migration-v1.lock",
    "family.json",        "onboarding-v1",
    "local-profile-v1",   "core",
    ".device.lock",       ".drafts.lock",
    "state"};
inline constexpr std::string_view kFreeStateSkipList[] = {"logs", "transmit-drafts-v1.json"};
inline constexpr std::string_view kStateEmptyOnlyFolders[] = {"route-receipts", "experiments"};
// The application folder skip list without the three stores, the House client's lock files and "state":
// in the lite folder those count as data.
inline constexpr std::string_view kApplicationContentSkipList[] = {
    "device.json",   "gmail",       "google",
    "constellation", "local-records-v1", "CacheStorage",
    "localstorage",  "storage",     "WebKitCache",
    "hsts-storage.sqlite", "mediakeys", "state.lock",
    "migrated-from-free.json", "migrated-from-free.done", ".family.lock",
    ".onboarding.lock", ".profile.lock", ".channel-migration-v1.lock",
    "core"};
inline constexpr std::string_view kStateContentSkipList[] = {"logs"};
// The lite stores whose presence forbids a first start.
inline constexpr std::string_view kLiteStoresForbiddingStart[] = {"family.json", "onboarding-v1",
                                                                  "local-profile-v1", "core", "drafts.json"};
inline constexpr std::uint64_t kCopyFileLimit = 268435456;

using NameTest = std::function<bool(std::string_view)>;

// The temporary names of the writers of a channel's own stores: one left by a writer stopped before its
// rename is a leftover, never data, so the move neither counts nor copies it. The family, onboarding and
// profile names come from those stores; the core setup's and the House client's come from the caller,
// which reaches those writers (this library does not).
struct StoreLeftovers {
  NameTest core_state;     // in "core"
  NameTest house_private;  // beside the House client's records, and the routing writer's in "route-receipts"
  // At the top of an application folder: the family store's and the House client's temporaries.
  bool at_top(std::string_view name) const;
  // At the top of a state folder (the channel's, or "state" in its application folder): the Transmit
  // drafts store's temporaries.
  bool in_state(std::string_view name) const;
  // In the folder `folder` of a store: "core", "onboarding-v1" or "local-profile-v1" in an application
  // folder, "route-receipts" in a state folder (the routing writer's). That writer's own.
  bool in_store(std::string_view folder, std::string_view name) const;
};

// `copy_channel_files`: copies the regular files directly in `source` into `destination` (made private
// when needed), each through the staged save; links, pipes, sockets and devices are skipped; a folder
// is refused unless it is an empty one of `empty_only`. A destination that already holds the same bytes
// is left and not counted; one with other bytes is set aside first (its name joins `quarantined`).
// Answers the number of files written. Codes: "TWIN_MIGRATION_READ_FAILED", "TWIN_MIGRATION_UNSAFE"
// (another owner, several links, more than 256 MiB), "TWIN_MIGRATION_SOURCE_CHANGED",
// "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED", "TWIN_MIGRATION_SAVE_FAILED", and the codes of
// `ensure_private_directory` and `quarantine_existing_file`. Files written before a failure stay.
// A name `leftover` accepts is passed over like a skipped one, and so is, inside a folder of `empty_only`,
// a name `inner_leftover` (given that folder's name) accepts.
using FolderNameTest = std::function<bool(std::string_view folder, std::string_view name)>;
Result<std::uint64_t> copy_channel_files(const std::filesystem::path& source,
                                         const std::filesystem::path& destination, NameList skip_names,
                                         std::vector<std::string>& quarantined, NameList empty_only,
                                         const NameTest& leftover = {}, const FolderNameTest& inner_leftover = {});

// `scan_for_unhandled_data`: whether `folder` holds data the move cannot carry: a folder (an empty one of
// `empty_only` excepted), a "transmit-drafts-v1.json" that is not a folder, or a skipped store folder
// ("core", "onboarding-v1", "local-profile-v1") holding anything but its own files. An absent folder
// holds none. The store temporaries of `leftovers` are passed over (in the store folders and the folders
// of `empty_only`). Codes: "TWIN_MIGRATION_READ_FAILED",
// "TWIN_MIGRATION_UNSAFE" (the folder is not one, or an entry is a link, pipe, socket or device).
Result<bool> scan_for_unhandled_data(const std::filesystem::path& folder, NameList skip_names,
                                     NameList empty_only, const StoreLeftovers& leftovers = {});

// `directory_has_foreign_entries`: whether `folder` holds anything but the regular files `a` and `b` (and
// regular files whose names `leftover` accepts). An absent folder is "TWIN_MIGRATION_READ_FAILED"; one
// that is not a folder "TWIN_MIGRATION_UNSAFE".
Result<bool> directory_has_foreign_entries(const std::filesystem::path& folder, std::string_view a,
                                           std::string_view b, const NameTest& leftover = {});

// `dir_has_entries`: whether `folder` holds any entry; an absent folder holds none. Regular files of ours
// whose names `leftover` accepts are not entries.
Result<bool> dir_has_entries(const std::filesystem::path& folder, const NameTest& leftover = {});

// `tree_holds_content`: whether the tree under `folder` holds anything but folders, passing over names
// of `skip_names` at every depth, the entry whose path is `left_out`, and our own staged-save temporary
// files. With `lock_allowance`, empty 0600 single-link ".device.lock" and ".drafts.lock" of ours at the
// top are not content. Regular files of ours at the top whose names `leftover` accepts are not content
// either. A path that is not a folder is content; an absent one is not.
Result<bool> tree_holds_content(const std::filesystem::path& folder, NameList skip_names,
                                const std::filesystem::path& left_out, bool lock_allowance,
                                const NameTest& leftover = {});

// `channel_has_local_data`: whether the channel already holds owner data: its application folder, then
// its state folder (less "logs"), then its records store, each by `tree_holds_content`; `left_out` (empty
// for none) is passed over in all three. A temporary file left by an interrupted staged save is not
// data, nor one of the store writers' at the top of the application folder or of the state folder
// (`leftovers`). Code:
// "TWIN_MIGRATION_READ_FAILED".
Result<bool> channel_has_local_data(const std::filesystem::path& app_data, const channel::TwinLocal& layout,
                                    const std::filesystem::path& left_out = {},
                                    const StoreLeftovers& leftovers = {});

}  // namespace tolva::migration
