#pragma once

// Bodies of the four commands that read local, owner-only data without the House: the three records
// archive commands and the owner's display name. The dispatcher answers another window before a body
// runs; each body runs its file and child work as one job on the blocking pool, answers a job that did not
// complete with its own text, rejects a failure text and resolves a JSON value unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/dispatcher.hpp"
#include "src/base/executor.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/records/records_archive.hpp"

namespace tolva::app {

inline constexpr std::string_view kRecordsIndexJobFailed = "RECORDS index read failed.";
inline constexpr std::string_view kRecordsReadJobFailed = "Record read failed.";
inline constexpr std::string_view kOwnerNameJobFailed = "Owner name read failed.";

app::Answer tolva_local_records_list(std::uint64_t limit,
                                     const std::optional<std::string>& after, const records::RecordsArchive& archive,
                                     base::Executor& executor);
app::Answer tolva_local_records_catalog(const records::RecordsArchive& archive,
                                        base::Executor& executor);
// The bounds are checked here before the job starts, and again by the reader inside it.
app::Answer tolva_local_records_read(const std::string& conversation_id,
                                     std::uint64_t offset, std::uint64_t limit, const records::RecordsArchive& archive,
                                     base::Executor& executor);
// Resolves {"display_name": name or null}.
app::Answer tolva_owner_display_name(base::Executor& executor);

// ---------------------------------------------------------------------------------------------------
// Owner profile file: <data base>/tolva/owner-profile.json, read afresh on every call, never written.

// The data base is XDG_DATA_HOME when it holds an absolute path, else HOME/.local/share (HOME need not
// be absolute); nothing when neither is there.
std::optional<std::filesystem::path> owner_profile_path(const channel::LayoutEnvironment& env);

// 1 to 64 Unicode scalar values, no leading or trailing White_Space, nothing below U+0020, nothing from
// U+007F to U+009F, no "<" or ">".
bool valid_display_name(std::string_view name);

// The stored display name, or nothing for any failure on the way (no file, unsafe custody, more than
// 4096 bytes, not JSON, no valid "display_name").
std::optional<std::string> read_owner_display_name();
std::optional<std::string> read_owner_display_name(const channel::LayoutEnvironment& env);

}  // namespace tolva::app
