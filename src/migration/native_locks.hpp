#pragma once

// The native initialization lock: while the migration works in a channel's folder it holds that
// channel's House client lock files (".device.lock", ".drafts.lock") open, without locking them, and
// re-verifies them, so that a House client starting meanwhile (creating or touching one of them) or a
// replaced folder stops the step that asked.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/migration/directory_chain.hpp"

namespace tolva::migration {

inline constexpr std::array<std::string_view, 2> kNativeLockNames = {".device.lock", ".drafts.lock"};

// One lock file: absent, or open read-only with its identity at opening.
struct NativeLockEntry {
  std::string name;
  std::optional<base::UniqueFd> handle;  // present when the file existed
  base::FileIdentity identity;
  bool present() const { return handle.has_value(); }
};

struct NativeLockHolder {
  std::filesystem::path root;
  DirectoryChain chain;
  base::UniqueFd root_handle;
  std::array<NativeLockEntry, 2> entries;  // in the order of kNativeLockNames
};

// `open_native_lock_entry`: absent when the name does not exist; present when it is an empty regular
// file, 0600, single-link and ours; anything else is "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE".
Result<NativeLockEntry> open_native_lock_entry(int root_handle, std::string_view name);

// `hold_native_initialization_locks`: walks the root, opens both entries and verifies the holder at once.
// Codes: "TWIN_MIGRATION_LEASE_UNSAFE" (the walk), "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE",
// "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED".
Result<NativeLockHolder> hold_native_initialization_locks(const std::filesystem::path& root);

// `verify_native_initialization_locks`: the root's chain must be unchanged, and each entry must still be
// absent, or the same file with the same identity (times included), both by name and through the held
// handle. Codes as above.
Status verify_native_initialization_locks(const NativeLockHolder& holder);

}  // namespace tolva::migration
