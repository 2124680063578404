#pragma once

// The records roots of the channel migration: which folders hold the free channel's records archive and
// receive the lite channel's, proved to be private folders of the user, bound into one record that the
// receipt keeps, and verified again between steps so that no folder is swapped underneath the typed
// records phase. The only thing created here is the lite channel's data-home folder.

#include <filesystem>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/migration/directory_chain.hpp"

namespace tolva::migration {

inline constexpr std::string_view kRecordsArchiveName = "local-records-v1";
inline constexpr std::string_view kRecordsRootBindingSchema = "TOLVA_CANONICAL_RECORDS_ROOT_BINDING_V1";

enum class RecordsRootRole { private_channel, owned_shared_parent };

// A captured root: its folder held open, its chain and its description
// {chain, device, inode, mode, path, role, uid}.
struct RecordsRoot {
  std::filesystem::path path;
  DirectoryChain chain;
  base::Json description;
  base::UniqueFd handle;
  RecordsRootRole role = RecordsRootRole::private_channel;
};

// The resolved arrangement. An optional root is absent when its folder does not exist.
struct RecordsRoots {
  std::filesystem::path source_path;       // data home / free bundle identifier
  std::filesystem::path destination_path;  // data home / lite bundle identifier
  RecordsRoot data;
  RecordsRoot app_support_source;
  RecordsRoot app_support_destination;
  std::optional<RecordsRoot> source_root;
  std::optional<RecordsRoot> destination_root;
  std::optional<RecordsRoot> source_archive;
  bool source_present = false;  // the free archive exists and holds an entry
  bool separate = false;        // the records live beside the application folders, not inside them
  base::Json binding;
};

// "TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED" while TOLVA_LOCAL_RECORDS_STORE holds an absolute path (a
// relative or empty value is ignored, as the records reader ignores it).
Status refuse_records_store_override();

// `check_records_root`. An owned shared parent must be walkable without links and be a folder of the
// user without group or other write ("TWIN_RECORDS_PARENT_UNSAFE"); a private channel root is walked as
// the directory chain does and its failure passed on. "TWIN_RECORDS_ROOT_UNSAFE" when the held folder
// cannot be examined.
Result<RecordsRoot> check_records_root(const std::filesystem::path& path, RecordsRootRole role);
// `probe_records_root`: nothing when the path is absent, else a private channel root.
Result<std::optional<RecordsRoot>> probe_records_root(const std::filesystem::path& path);
// `verify_records_root`: captured again, it must describe the same folder ("TWIN_RECORDS_ROOT_CHANGED").
Status verify_records_root(const RecordsRoot& root);
// `verify_records_absence`: a captured root is verified; an absent one must still be absent
// ("TWIN_RECORDS_ABSENCE_CHANGED").
Status verify_records_absence(const std::optional<RecordsRoot>& root, const std::filesystem::path& path);

// `resolve_records_roots`: from the two application folders, the lite records store folder and the
// binding an earlier run saved (null for none). Codes: the override's, "TWIN_RECORDS_CHANNEL_PATH_INVALID",
// the checks', "TWIN_RECORDS_LEGACY_DOMAIN_AMBIGUOUS", "TWIN_MIGRATION_READ_FAILED",
// "TWIN_MIGRATION_UNSAFE", "TWIN_RECORDS_DESTINATION_CREATE_FAILED",
// "TWIN_RECORDS_FROZEN_ROOT_BINDING_CHANGED".
Result<RecordsRoots> resolve_records_roots(const std::filesystem::path& app_support_source,
                                          const std::filesystem::path& app_support_destination,
                                          const std::filesystem::path& records_store, const base::Json& saved);
// `verify_records_roots`: the override, every captured root, every absence, and the separate layout's
// ambiguity check again; the first failure is the answer.
Status verify_records_roots(const RecordsRoots& roots);
// `records_binding_value`: a copy of the binding object (13 members, schema
// "TOLVA_CANONICAL_RECORDS_ROOT_BINDING_V1").
base::Json records_binding_value(const RecordsRoots& roots);
// `validate_record_root_binding`: a stored binding alone, against the folders as they stand.
// Codes: "TWIN_RECORDS_ROOT_BINDING_INVALID", "TWIN_RECORDS_ROOT_CHANGED", the checks'.
Status validate_records_root_binding(const base::Json& binding);

}  // namespace tolva::migration
