#pragma once

// The owner's local archive of finalized conversation records ("RECORDS"): records.sqlite3 in the records
// store folder. The program never opens the database itself; every read runs records_store.py of the
// resource folder under the Python runtime kept beside it, as a short-lived child in its own process
// group, and takes the one JSON value the child prints. Every failure is one of the fixed texts below.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/records/records_resources.hpp"

namespace tolva::records {

// The application-wide state: immutable after setup and shared read-only by every read.
struct RecordsArchive {
  std::filesystem::path script;  // <resource folder>/local-records/records_store.py
  std::filesystem::path store;   // the records store folder (records_store_folder)

  // Test seams; the shipped program leaves all three empty. `manifest` replaces the compiled manifest the
  // resource folder is verified against, `interpreter` replaces the located Python runtime (the folder is
  // still verified), `clock` is the clock the 10 s deadline runs on.
  std::shared_ptr<const RecordsResourceManifest> manifest;
  std::optional<std::filesystem::path> interpreter;
  const base::Clock* clock = nullptr;
};

// The state as setup builds it: the script of the resource folder and the store folder chosen from the
// channel's default folder.
RecordsArchive make_records_archive(const std::filesystem::path& resource_folder,
                                    const std::filesystem::path& default_store);

// TOLVA_LOCAL_RECORDS_STORE when it holds an absolute path, else `default_folder`. A relative value is
// ignored without a word.
std::filesystem::path records_store_folder(const std::filesystem::path& default_folder);
std::filesystem::path records_store_folder(const std::filesystem::path& default_folder,
                                           const std::optional<std::string>& override_value);

inline constexpr std::uint64_t kRecordsMaxOffset = 20'971'520;  // 20 MiB
inline constexpr std::uint64_t kRecordsMinReadLimit = 4;
inline constexpr std::uint64_t kRecordsMaxReadLimit = 262'144;  // 256 KiB
inline constexpr std::uint64_t kRecordsMaxPageLimit = 100;
inline constexpr std::size_t kRecordsOutputLimit = 2'097'152;  // 2 MiB

inline constexpr std::string_view kRecordsBoundsRefused = "Invalid bounded RECORDS read.";
inline constexpr std::string_view kRecordsPageLimitRefused = "Invalid RECORDS index page limit.";
inline constexpr std::string_view kRecordsUnavailable =
    "RECORDS archive is unavailable. Configure an existing finalized local store.";
inline constexpr std::string_view kRecordsResourcePathInvalid = "RECORDS_RESOURCE_PATH_INVALID";
inline constexpr std::string_view kRecordsReaderUnavailable = "Local records reader is unavailable.";
inline constexpr std::string_view kRecordsNoOutputStream = "RECORDS reader has no output stream.";
inline constexpr std::string_view kRecordsTimedOut = "RECORDS read timed out or failed.";
inline constexpr std::string_view kRecordsOutputTimedOut = "RECORDS reader output timed out or failed.";
inline constexpr std::string_view kRecordsOutputTooLarge = "RECORDS index exceeds the bounded reader limit.";
inline constexpr std::string_view kRecordsHeld = "RECORDS archive integrity or availability check held.";
inline constexpr std::string_view kRecordsInvalidResult = "Invalid RECORDS reader result.";

// True for "recc1-" followed by exactly 64 lower-case hexadecimal digits.
bool is_record_id(std::string_view text);

// Accepts a record id with offset <= 20,971,520 and 4 <= limit <= 262,144; else kRecordsBoundsRefused.
Status check_records_read_bounds(std::string_view id, std::uint64_t offset, std::uint64_t limit);

// One index page: limit 1..100 (else kRecordsPageLimitRefused), then the cursor's form when one is given.
Result<base::Json> list_records(const RecordsArchive& archive, std::uint64_t limit,
                                const std::optional<std::string>& after);
Result<base::Json> records_catalog(const RecordsArchive& archive);
// A bounded slice of one conversation, after check_records_read_bounds.
Result<base::Json> read_record(const RecordsArchive& archive, std::string_view conversation_id, std::uint64_t offset,
                               std::uint64_t limit);

// One run of the script with `action` after "--store <store>": verification of the resource folder,
// location of the runtime, then the child (cleared environment, own process group, null stdin and
// stderr, 10 s deadline, 2 MiB output cap, group kill, always reaped) and the checks of its output.
Result<base::Json> run_records_reader(const RecordsArchive& archive, const std::vector<std::string>& action);

}  // namespace tolva::records
