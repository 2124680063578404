#pragma once

// How the channel migration writes: every file through an exclusive ".mig-" temporary file in the
// target's folder, flushed, closed, renamed over the target and followed by a flush of the folder (the
// private-file layer's publish_file under this store's temporary names), so that a target is always
// either its old or its complete new content. Also the set-aside of a file that would
// be overwritten, and the bounded reader of a store file to be rebound.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/atomic_publish.hpp"
#include "src/base/clock.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::migration {

// The process-wide counter shared by temporary, set-aside and corrupt-copy names: answers the value
// before an atomic increment, so names made by different threads never repeat within the process.
std::uint64_t next_file_counter();

// `bytes` with every invalid UTF-8 byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ".mig-" + file name (invalid UTF-8 replaced) + "-" + process id + "-" + the next counter value.
std::string staged_save_temp_name(std::string_view file_name);
// True for a name of that form: ".mig-", a name, "-", decimal digits, "-", decimal digits.
bool is_staged_save_temp_name(std::string_view name);

// file name (invalid UTF-8 replaced) + ".premig-" + seconds since the Unix epoch (0 before it) + "-" +
// the next counter value.
std::string set_aside_name(std::string_view file_name, const base::Clock& clock = base::system_clock());

// Seconds since the Unix epoch, 0 when the clock is before it.
std::uint64_t epoch_seconds(const base::Clock& clock = base::system_clock());

// `save_migration_file`: replaces `target` by `bytes` through the staged save. The target's name must be
// valid UTF-8 ("TWIN_MIGRATION_PATH"); every other failure is "TWIN_MIGRATION_SAVE_FAILED". The temporary
// is closed before its rename. A failure before the rename (writing, flushing or closing) removes the
// temporary file when its name still leads to it; a failed rename leaves it, whole (the move passes over
// it as a leftover, see channel_files.hpp); a failed folder flush after the rename is reported with the
// target already replaced.
Status save_migration_file(const std::filesystem::path& target, std::string_view bytes);
// The same with the content written by `write` (the file copies stream a source file this way); the
// target's name need not be UTF-8 here (the temporary name then carries U+FFFD in its place).
Status save_migration_file_with(const std::filesystem::path& target, const base::ContentWriter& write);

// `sync_and_close_directory`: flushes the folder (retried when interrupted), closes it in every case and
// answers the flush's result.
base::FsResult<void> sync_and_close_directory(base::UniqueFd folder);

// `read_migration_source`: the bytes of a store file to be rebound, or nothing when it is absent.
// "TWIN_MIGRATION_UNSAFE" unless it is a regular single-link file of the effective user of at most
// 4 MiB; "TWIN_MIGRATION_READ_FAILED" when it cannot be examined or read.
inline constexpr std::uint64_t kMigrationSourceLimit = 4194304;
Result<std::optional<std::string>> read_migration_source(const std::filesystem::path& path);

// `quarantine_existing_file`: renames `file` (which must lie directly in `folder`) to
// `folder` / set_aside_name(`backup_name`) without replacing anything there, flushes the folder (its
// failure ignored) and appends `label` (invalid UTF-8 replaced) to `quarantined`. A failed rename is
// "TWIN_MIGRATION_UNSAFE" and leaves the file where it was.
Status quarantine_existing_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                std::string_view backup_name, std::vector<std::string>& quarantined,
                                std::string_view label);

}  // namespace tolva::migration
