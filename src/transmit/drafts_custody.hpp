#pragma once

// File custody of the Transmit drafts store folder. Every store operation takes the store lock (the
// folder's descriptor and ".transmit.lock", both flock'ed exclusively), reads files only while they are
// private to the effective user and unchanged while read, and replaces a file only by renaming a freshly
// and exclusively created temporary file over it. The folder is re-opened from "/" without following
// links at every verification, so a folder moved or swapped underneath is noticed.
//
// Every failure of this layer is one of three codes: "TRANSMIT_STORAGE_CUSTODY" (a folder or file is not
// what it must be, or a system call failed), "TRANSMIT_STORAGE_BUSY" (a lock stayed held) and
// "TRANSMIT_STORAGE_CHANGED" (a file differs from what the caller expected). A guard's failure text
// passes through unchanged.
//
// Thread-safe: locks are per open descriptor, so two threads exclude each other as two processes do.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/dir_chain.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kStorageCustody = "TRANSMIT_STORAGE_CUSTODY";
inline constexpr std::string_view kStorageBusy = "TRANSMIT_STORAGE_BUSY";
inline constexpr std::string_view kStorageChanged = "TRANSMIT_STORAGE_CHANGED";

inline constexpr std::string_view kDraftsFileName = "transmit-drafts-v1.json";
inline constexpr std::string_view kPrincipalFileName = ".legacy-principal-v1";
inline constexpr std::string_view kLockFileName = ".transmit.lock";

// Every file of the store is at most 4 MiB.
inline constexpr std::size_t kStoreFileLimit = 4'194'304;

// The caller's authority or source check, run at the points each operation names. An empty guard refuses
// with CUSTODY: a store operation never goes on because nobody checked its authority.
using StoreGuard = std::function<Status()>;

// Regular, at most 4 MiB, no group or other permission bits, owned by the effective user, one link.
bool is_private_file(const base::FileIdentity& status);
// A directory without group or other permission bits, owned by the effective user (0700 and 0500 pass).
bool is_private_folder(const base::FileIdentity& status);

// The store folder opened from "/" one component at a time without following links; "." and empty
// components are dropped, a relative path or a ".." answers CUSTODY, and the folder must be private.
Result<base::DirChain> open_private_folder(std::string_view path);

// The held lock of one operation; destruction closes both descriptors and so releases both locks.
struct DraftsStoreLock {
  std::string root;
  base::DirChain folder;
  base::UniqueFd lock_file;
  int folder_fd() const { return folder.fd(); }
};

// Whether `name` is a write's temporary name, ".transmit-<pid>-<n>" or ".transmit-owned-<pid>-<n>" (decimal
// digits). A writer stopped before its rename leaves one behind: a leftover, never the store's content,
// removed at the next lock and neither counted nor copied by the channel migration.
bool is_drafts_temp_name(std::string_view name);

// Locks the folder, then ".transmit.lock" (made 0600 when missing), each with 100 non-blocking tries
// 5 ms apart; then proves the path still names the locked folder. Under the lock, the temporary files of
// earlier writes are removed.
Result<DraftsStoreLock> lock_drafts_store(std::string_view root);

// The path still leads to the held folder (device and inode).
Status verify_store_folder(const DraftsStoreLock& lock);
// ".transmit.lock" by name is still the held, private and empty lock file.
Status verify_store_lock(const DraftsStoreLock& lock);

// The identity of one store file at one moment (the generation of its bytes); nothing means the file is
// absent.
using StoreFileStamp = std::optional<base::FileGeneration>;

StoreFileStamp stamp_of(const base::FileIdentity& status);
// Stamps `name` in the folder: absent, its seven values, or CUSTODY when it is not a private file.
Result<StoreFileStamp> stamp_store_file(int folder_fd, std::string_view name);

// One step of a read: after reading through `first_fd` (whose status before the read was `first`), the
// name opened again must be the same file and the descriptor must show the same size and times.
Status confirm_read_unchanged(int folder_fd, std::string_view name, int first_fd,
                              const base::FileIdentity& first);

// The bytes of `name`, or nothing when it is absent; lock and folder are verified before and after.
Result<std::optional<std::string>> read_store_file(const DraftsStoreLock& lock, std::string_view name);
// The short read of the drafts file: folder verified around it, no second open, no lock-file check.
Result<std::optional<std::string>> read_drafts_file(const DraftsStoreLock& lock);

// Both files must still hold the expected bytes (nothing = absent) and the given stamps: else CHANGED.
Status verify_store_unchanged(const DraftsStoreLock& lock, const std::optional<std::string>& drafts,
                              const std::optional<std::string>& principal, const StoreFileStamp& drafts_stamp,
                              const StoreFileStamp& principal_stamp);

// The plain replacement of the drafts file: temporary ".transmit-<pid>-<n>", synced, guard, rename,
// folder synced. After a failure the temporary name is removed and the drafts file is unchanged.
Status write_drafts_file(const DraftsStoreLock& lock, std::string_view bytes, const StoreGuard& guard);

// Compare-and-swap of `name` (the drafts or the principal file) under the expectations on both files,
// through a temporary ".transmit-owned-<pid>-<n>" that is proved to be our own file before the rename
// and read back after it.
Status replace_store_file(const DraftsStoreLock& lock, std::string_view name, std::string_view bytes,
                          const std::optional<std::string>& drafts, const std::optional<std::string>& principal,
                          const StoreGuard& guard);

}  // namespace tolva::transmit
