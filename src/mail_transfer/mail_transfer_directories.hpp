#pragma once

// File custody of the mail transfer's own folders: the transfer name rule, probing and stamping a named
// file, listing and creating transfer folders as private roots, checking a staged file against what was
// written, and the hard-link publication that moves a staged record under its final name and can be
// resumed after a crash at any point. Only the channel migration of mail calls these.
//
// Codes (fixed texts, passed on unchanged; the transfer puts "MAIL_TRANSFER_" in front):
//   "TRANSFER_NAME"                 empty, ".", ".." or "/" in a name; a publication name other than
//                                   32 lower-case hex digits + ".json"; a non-UTF-8 name in a listing
//   "INVALID_JOURNAL_NAME"          a NUL byte in a name
//   "TRANSFER_FILE_CUSTODY"         a file cannot be opened other than by absence, or stamped
//   "TRANSFER_LIST", "TRANSFER_ENTRY_LIMIT" (more than 4096 names)
//   "TRANSFER_EXCLUSIVE_DIRECTORY", "TRANSFER_DIRECTORY_SYNC", "TRANSFER_DIRECTORY_CUSTODY",
//   "TRANSFER_DIRECTORY_CHANGED"
//   "TRANSFER_PENDING_CUSTODY", "TRANSFER_PENDING_READ", "TRANSFER_PENDING_BYTES"
//   "TRANSFER_STAGE_TARGET", "TRANSFER_STAGE_MISSING", "TRANSFER_STAGE_CHANGED",
//   "TRANSFER_TARGET_COLLISION", "TRANSFER_TARGET_MISSING", "TRANSFER_PENDING_LINKS",
//   "TRANSFER_STAGE_UNLINK", "TRANSFER_PUBLICATION_CHANGED"
// and those of PrivateRoot, the journal lock and journal reads, and the caller's guard.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/journal.hpp"
#include "src/outgoing/private_root.hpp"

namespace tolva::migration {

using outgoing::JournalLock;
using outgoing::PrivateRoot;
using outgoing::SourceStamp;

inline constexpr std::size_t kTransferEntryLimit = 4096;

// The caller's authority check: nothing, or a code that stops the step.
using TransferGuard = std::function<Status()>;

// Not empty, not "." or "..", no "/"; else "TRANSFER_NAME". NUL bytes are judged when a name is opened.
Status check_transfer_name(std::string_view name);
// 32 lower-case hex digits followed by ".json".
bool is_transfer_record_name(std::string_view name);

// Pending identity: device, inode, size and modification time (links and change time move with linking).
bool same_pending_identity(const SourceStamp& a, const SourceStamp& b);

// Absent, or a descriptor of `name` opened for reading without following a link.
Result<std::optional<base::UniqueFd>> open_transfer_file(int dir_fd, std::string_view name);

// Absent, or the stamp of the private file `name` (its content is not read).
Result<std::optional<SourceStamp>> read_transfer_file(const PrivateRoot& root, std::string_view name);
Result<std::optional<SourceStamp>> read_locked_transfer_file(const JournalLock& lock, std::string_view name);

// Every name but "." and "..", ascending by bytes; nothing is filtered.
Result<std::vector<std::string>> list_transfer_directory(const JournalLock& lock);

// A new folder of mode 0700, synced into its parent, opened as a private root. Never an existing one.
Result<PrivateRoot> create_transfer_directory(const PrivateRoot& root, std::string_view name);
// Absent, or the existing folder `name` opened as a private root that is the folder probed by name.
Result<std::optional<PrivateRoot>> open_transfer_directory(const PrivateRoot& root, std::string_view name);

// The file open at `fd` is the staged file (private, one or two links, the expected pending identity)
// and holds exactly the content of `expected_sha256`. Answers its current stamp.
Result<SourceStamp> read_pending_transfer(const SourceStamp& expected, std::string_view expected_sha256, int fd);

// Moves the staged record `stage` to `target` in the lock's folder by link, flush, unlink, flush; starts
// from whichever of the states (stage only, both, target only) a crash left. Answers the target's stamp.
// `before_proof`, when given, runs after the staged content was read and the names were settled, before
// the final proof of the target (tests change the target there).
Result<SourceStamp> publish_transfer_stage(const JournalLock& lock, std::string_view stage, std::string_view target,
                                            const SourceStamp& expected, std::string_view expected_sha256,
                                            const TransferGuard& guard,
                                            const std::function<void()>& before_proof = {});

// The folder's path joined with one name.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace tolva::migration
