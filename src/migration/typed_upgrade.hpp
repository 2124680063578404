#pragma once

// The typed upgrade of records: the records upgrade script of the resource folder
// ("local-records/records_upgrade.py") run as a short-lived child under tight custody. Before a run the
// two channel folders are checked, the whole resource folder is verified and the runtime located; the
// child gets fixed interpreter flags, only PATH in its environment, "/" as working folder, its own
// process group and no standard input or error; its output is capped at 8 KiB and the run at 120 s; on
// any failure its whole group is killed. After every run the channel folders and the resource folder are
// verified again, and a change there outranks the run's own answer.
//
// Every failure is "TWIN_TYPED_" followed by a code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/records/records_resources.hpp"

namespace tolva::migration {

inline constexpr std::size_t kTypedUpgradeOutputLimit = 8192;
inline constexpr std::uint64_t kTypedRecordsLimit = 10000;
inline constexpr std::uint64_t kTypedPayloadLimit = 67108864;

// Where the script is found and whose clock bounds the run.
struct TypedUpgradeRunner {
  std::filesystem::path resources;  // the resource folder holding "local-records"
  const base::Clock* clock = &base::system_clock();
  // The manifest the folder is verified against; the one compiled into the program when null.
  const records::RecordsResourceManifest* manifest = nullptr;
};

struct TypedExport {
  std::string manifest_sha256;
  std::string snapshot_sha256;
  std::uint64_t records = 0;
  std::uint64_t payload_bytes = 0;
};

struct TypedImport {
  std::string snapshot_sha256;
  std::uint64_t imported = 0;
  std::uint64_t existing = 0;
};

// `check_channel_app_paths`: both folders open from "/" without links, are 0700 folders of the effective
// user, are named by the free and the lite bundle identifier and share one parent. Code:
// "TWIN_TYPED_CHANNEL_PATH_INVALID".
Status check_channel_app_paths(const std::filesystem::path& free_app, const std::filesystem::path& lite_app);

// `run_typed_upgrade`: one run of the script with `action` ("preflight", "export" or "import"); the
// child's JSON answer when it exits 0. Codes: CHANNEL_PATH_INVALID, the resource folder's codes,
// PYTHON_UNAVAILABLE, PROCESS_FAILED, METADATA_LIMIT, TIMEOUT, METADATA_INVALID, COMPONENT_REFUSED, the
// script's own refusal codes, CHANNEL_ROOT_CHANGED.
Result<base::Json> run_typed_upgrade(const TypedUpgradeRunner& runner, std::string_view action,
                                     const std::filesystem::path& free_app, const std::filesystem::path& lite_app,
                                     std::optional<std::string_view> manifest_sha256 = std::nullopt);

// `typed_preflight`: success only for the status answer with ok true and code "READY".
Status typed_preflight(const TypedUpgradeRunner& runner, const std::filesystem::path& free_app,
                       const std::filesystem::path& lite_app);
// `typed_export`: the export answer, checked member by member ("TWIN_TYPED_METADATA_INVALID").
Result<TypedExport> typed_export(const TypedUpgradeRunner& runner, const std::filesystem::path& free_app,
                                 const std::filesystem::path& lite_app);
// `typed_import`: the import of the spool whose manifest digest the export answered; a digest that is not
// 64 lower-case hex digits starts no child ("TWIN_TYPED_METADATA_INVALID").
Result<TypedImport> typed_import(const TypedUpgradeRunner& runner, const std::filesystem::path& free_app,
                                 const std::filesystem::path& lite_app, std::string_view manifest_sha256);

}  // namespace tolva::migration
