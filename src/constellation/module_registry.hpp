#pragma once

// The module registry: module manifests and their grammars, file custody of the catalogue folder, manifest
// loading, the registry root with its lock, identity and catalogue, the hash-chained lifecycle receipt
// journal, owner leases, the installed-module checks and the registry listing.
//
// Every failure is one code text (the registry's `Error`); the operating system's error is never passed on.
// Each operation takes the registry lock and reads the journal, the catalogue and the manifests again. Of
// the journal, only lines not verified before are checked: the process keeps the bytes it verified (see
// `load_journal`). Otherwise only the runtime tables of a `Registry` live from one operation to the next.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/kept_digests.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/constellation/service_supervision.hpp"

namespace tolva::constellation {

using Json = base::Json;

// ---------------------------------------------------------------------------------------------------------
// Module manifest (module.json)

inline constexpr std::string_view kManifestSchema = "TOLVA_MODULE_MANIFEST_V1";
inline constexpr std::string_view kLifecycleSchema = "TOLVA_MODULE_LIFECYCLE_V1";

struct EntryPoints {
  std::string service;
  std::vector<std::string> ui;
};

// The twenty fields in their declared order. `files` maps relative module paths to pin digests and is
// ordered by the paths' bytes.
struct Manifest {
  std::string schema;
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
  std::string publisher;
  EntryPoints entrypoints;
  std::vector<std::string> ui_surfaces;
  std::string service_entrypoint;
  std::string authority_effect;
  std::vector<std::string> House_reads;
  std::vector<std::string> House_writes;
  std::vector<std::string> network_hosts;
  std::vector<std::string> secrets;
  std::vector<std::string> filesystem_scope;
  std::string Mirell_access;
  std::vector<std::string> permissions;
  std::vector<std::string> dependencies;
  std::string state_schema;
  std::string lifecycle_schema;
  std::map<std::string, std::string> files;
};

// Reads a value as a `Manifest`: an object with exactly the twenty members, or an array of exactly twenty
// elements in field order; `entrypoints` likewise an object {service, ui} or a two-element array. Any other
// shape or member type answers "MANIFEST_INVALID". No member has a default.
Result<Manifest> manifest_from_value(const Json& value);

// The manifest as a JSON object with its twenty members (entry points as {service, ui}).
// "MANIFEST_INVALID" when it cannot be written as canonical JSON.
Result<Json> manifest_value(const Manifest& manifest);

// The manifest rules in their fixed order; the first failing rule's code.
Status check_manifest(const Manifest& manifest);

// Grammar checks used on their own by the catalogue, the receipts, the leases and the folder walk.
bool valid_module_id(std::string_view text);
bool valid_version(std::string_view text);
bool valid_relative_path(std::string_view text);
bool valid_network_host(std::string_view text);
bool valid_filesystem_scope(std::string_view text);
// An authority permission, compared with ASCII case ignored.
bool forbidden_permission(std::string_view text);
// No two equal entries ("MANIFEST_DUPLICATE_VALUE"), then each 1 to 256 bytes without a control
// character ("MANIFEST_INVALID").
Status check_text_list(const std::vector<std::string>& list);
// Exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// File custody

// An owned file descriptor, closed when dropped.
using Fd = base::UniqueFd;

inline constexpr std::size_t kBoundedFileLimit = 1'048'576;        // module.json, registry.json
inline constexpr std::size_t kModuleFileLimit = 536'870'912;       // every listed module file
inline constexpr std::size_t kModuleFolderDepthLimit = 16;
inline constexpr std::size_t kModuleFolderPathLimit = 10'000;

// Examines "/" and each prefix of the (absolute) path down to the path itself without following links:
// "MODULE_PATH_UNAVAILABLE" when one cannot be examined (or the path is relative or holds "." or ".."),
// "MODULE_SYMLINK_REFUSED" when one is a symbolic link.
Status refuse_symlinks(const std::filesystem::path& path);

// Opens a module file read-only (no-follow, non-blocking, close-on-exec) and judges it by the handle:
// "MODULE_FILE_NOT_REGULAR", "MODULE_FILE_WRITABLE" (group or other write bit), "MODULE_PATH_UNAVAILABLE".
// The owner is not examined.
Result<Fd> open_module_file(const std::filesystem::path& path);

// The bytes of a module file of at most 1 MiB ("MODULE_FILE_TOO_LARGE" above that, also when it grows
// while being read).
Result<std::string> read_bounded_file(const std::filesystem::path& path);

// Collects into `files` the relative paths of the regular files under `folder` ("/"-separated, relative to
// the module folder; `prefix` is the path of `folder` itself, none at the module folder). `seen`, when
// given, receives each file's generation as listed: a hint for planning work, never a verdict.
Status collect_module_files(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                            std::set<std::string>& files, std::size_t depth,
                            std::map<std::string, base::FileGeneration>* seen = nullptr);

// The open lease file and the file its path names now are one regular 0600 file of the effective user;
// else "MODULE_OWNERSHIP_INVALID".
Status check_lease_file(int fd, const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------------------
// Registry root, lock, identity and catalogue

inline constexpr std::string_view kCatalogueSchema = "TOLVA_MODULE_CATALOGUE_V1";
inline constexpr std::string_view kIdentitySchema = "TOLVA_CONSTELLATION_STATE_V1";
inline constexpr std::string_view kHeadSchema = "TOLVA_MODULE_RECEIPT_HEAD_V1";
inline constexpr std::string_view kReceiptSchema = "TOLVA_MODULE_LIFECYCLE_RECEIPT_V1";
inline constexpr std::string_view kListingSchema = "TOLVA_CONSTELLATION_REGISTRY_V1";

inline constexpr std::string_view kCatalogueFile = "registry.json";
inline constexpr std::string_view kLockFile = "registry.lock";
inline constexpr std::string_view kIdentityFile = "registry.identity";
inline constexpr std::string_view kHeadFile = "receipt-head.json";
inline constexpr std::string_view kJournalFile = "receipts.jsonl";
inline constexpr std::string_view kLeasesFolder = "leases";
inline constexpr std::string_view kModulesFolder = "modules";

inline constexpr std::size_t kPrivateFileLimit = 1'048'576;   // identity and head
inline constexpr std::size_t kJournalLimit = 67'108'864;      // receipts.jsonl
inline constexpr std::size_t kLegacyLeaseEntryLimit = 4'096;

// The wait of `lock_registry`: tries 5 ms apart for at most 5 s.
inline constexpr std::chrono::milliseconds kLockRetryInterval{5};
inline constexpr std::chrono::seconds kLockWaitLimit{5};

struct CatalogueRow {
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
};

// One lifecycle receipt, the 14 fields in their declared order.
struct Receipt {
  std::string schema;
  std::uint64_t sequence = 0;
  std::string previous_sha256;
  std::string receipt_sha256;
  std::string timestamp_ns;
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
  std::uint64_t instance = 0;
  std::string event;
  std::string state;
  std::vector<std::string> permissions;
  std::string health;
  bool removed = false;
};

// What the journal load answers: how many receipts the journal holds, the last one's digest and each
// module's latest receipt.
struct JournalState {
  std::string catalogue_sha256;
  std::uint64_t receipt_count = 0;
  std::string last_receipt_sha256 = std::string(64, '0');  // 64 "0" characters for an empty journal
  std::map<std::string, Receipt> latest;
};

// The held registry lock: an exclusive flock on "registry.lock". Dropping it unlocks and closes the file.
class RegistryLock {
 public:
  explicit RegistryLock(Fd file) : file_(std::move(file)) {}
  RegistryLock(RegistryLock&&) noexcept = default;
  RegistryLock& operator=(RegistryLock&&) noexcept = default;
  ~RegistryLock();

 private:
  Fd file_;
};

// One held owner lease: an exclusive flock on the module's lease file. Dropping it releases the lock when the
// file still checks out, and closes the file in every case.
class OwnerLease {
 public:
  OwnerLease(std::filesystem::path path, Fd file) : path_(std::move(path)), file_(std::move(file)) {}
  OwnerLease(OwnerLease&&) noexcept = default;
  OwnerLease& operator=(OwnerLease&& other) noexcept;
  ~OwnerLease();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.get(); }

 private:
  void release();

  std::filesystem::path path_;
  Fd file_;
};

// A module's entry in the table of running services: the supervised child, its two pipes (non-blocking)
// and the installation instance it was started under. Dropping an entry that still has its `Control`
// stops the child.
struct RunningService {
  pid_t pid = 0;
  std::optional<ProcessIdentity> identity;  // cleared when the service is stopped
  std::unique_ptr<Control> control;
  Fd stdin_pipe;
  Fd stdout_pipe;
  std::uint64_t instance = 0;
  bool exited = false;  // the child was found ended, or was stopped
};

// The open registry handle. Used by one thread at a time (the module host keeps it under its mutex).
class Registry {
 public:
  // Opens (and on a fresh root initialises) the registry over a catalogue folder and a registry root. The
  // clock gives the lock's wait and the receipts' and temporary files' times.
  static Result<Registry> open(const std::filesystem::path& catalogue_folder,
                               const std::filesystem::path& registry_root,
                               const base::Clock& clock = base::system_clock());

  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;
  ~Registry() = default;

  // The listing of every catalogue module, or its failure answer; never fails as a call. Writes nothing but
  // a lagging head.
  Json list();

  // Lifecycle operations. Each takes the registry lock for its whole run, verifies the journal (and, except
  // removal, the module's manifest and files) again and answers the `receipt_view` of the last receipt it
  // stored, or one code.
  //
  // install: opens a new installation of the catalogue's build, waiting in "PERMISSIONS" (an open older
  //   build is closed first); MODULE_ALREADY_INSTALLED when this build is installed and open.
  // transition: one step along the lifecycle line; "READY" starts the service, "DISCONNECTED" stops it.
  // bind_permissions: "PERMISSIONS" to "BOUND" with exactly the declared permissions.
  // remove: closes the open installation in any state (loads no manifest).
  // recover: restarts the service of a module in "READY", "ACTIVE" or "QUIET"; the module goes to "READY".
  Result<Json> install(std::string_view module_id);
  Result<Json> transition(std::string_view module_id, std::string_view target_state);
  Result<Json> bind_permissions(std::string_view module_id, const std::vector<std::string>& permissions);
  Result<Json> remove(std::string_view module_id);
  Result<Json> recover(std::string_view module_id);

  // One request to the module's running service: the request {operation, scope, payload, host} is checked
  // against the module's receipt and manifest, the canonical text of `payload` and a newline go to the
  // service, and its one reply line comes back as a JSON value. A failed exchange stops the service and
  // stores a "HEALTH_HOLD" receipt before its code is answered.
  Result<Json> request(std::string_view module_id, const Json& request);

  std::filesystem::path catalogue_folder;
  std::filesystem::path registry_root;
  std::string catalogue_sha256;
  std::map<std::string, CatalogueRow> catalogue;
  const base::Clock* clock = nullptr;

  // Runtime tables; empty after opening, never stored. Declared so that held leases are released after the
  // services that depend on them are gone.
  std::map<std::string, OwnerLease> held_leases;
  std::set<std::string> running_without_service;
  std::map<std::string, RunningService> running_services;

 private:
  Registry() = default;
};

// Takes "registry.lock" (created 0600 when missing), trying every 5 ms: "JOURNAL_BUSY" after more than 5 s,
// "JOURNAL_INVALID" when the lock file is not a private file.
Result<RegistryLock> lock_registry(const std::filesystem::path& registry_root,
                                   const base::Clock& clock = base::system_clock());

// Opens read-write, creating 0600 when missing, never truncating; "JOURNAL_INVALID" unless the file is a
// regular 0600 file of the effective user.
Result<Fd> open_private_file(const std::filesystem::path& path, bool append);

// The bytes of a private file of at most 1 MiB; every failure "JOURNAL_INVALID".
Result<std::string> read_private_file(const std::filesystem::path& path);

// Replaces "registry.identity" or "receipt-head.json" with the canonical text of `value` through a temporary
// ".<name>.<pid>.<ns>.next" file, a sync, a rename and a sync of the root.
Status replace_private_file(const Registry& registry, std::string_view name, const Json& value);

// Creates the folder (and missing parents) 0700 when missing, then requires a private folder:
// "STATE_PATH_INVALID", or the codes of `refuse_symlinks`.
Status ensure_state_directory(const std::filesystem::path& path);

// "MODULE_LEASE_MIGRATION_REQUIRED" when the modules folder holds a non-folder named "*.owner".
Status check_legacy_leases(const std::filesystem::path& modules_folder);

// "CATALOGUE_CHANGED" when "registry.json" no longer has the digest it had at opening.
Status check_catalogue_unchanged(const Registry& registry);

// Reads catalogue bytes as the catalogue map: "JSON_INVALID", "CATALOGUE_INVALID",
// "CATALOGUE_DUPLICATE_ID".
Result<std::map<std::string, CatalogueRow>> read_catalogue(std::string_view bytes);

// ---------------------------------------------------------------------------------------------------------
// Manifest loading

// Loads the module's manifest from its catalogue folder and verifies it against the catalogue row, the
// folder's file set and every file's digest. Callers hold the registry lock.
Result<Manifest> load_manifest(const Registry& registry, std::string_view module_id);

// ---------------------------------------------------------------------------------------------------------
// Lifecycle receipt journal

// One step forward along AVAILABLE, VERIFIED, PERMISSIONS, BOUND, READY, ACTIVE, QUIET, DISCONNECTED.
bool lifecycle_step_allowed(std::string_view from, std::string_view to);

// The receipt as a JSON object with its 14 members.
Json receipt_value(const Receipt& receipt);
// Reads a JSON object with exactly the 14 members; "JOURNAL_INVALID" otherwise.
Result<Receipt> receipt_from_value(const Json& value);
// SHA-256 of the canonical text of the receipt without "receipt_sha256".
Result<std::string> receipt_digest(const Receipt& receipt);
// The field rules and the event's rule against the module's previous receipt; "JOURNAL_INVALID".
Status check_receipt(const Receipt* previous, const Receipt& receipt);

// Reads the whole journal and verifies every line (canonical text, sequence, chain link, digest and the
// event's rule), then the head and the identity; initialises a fresh root and rolls a lagging head forward.
// Runs under the registry lock; any thread.
//
// The process keeps, per registry root, a copy of the journal bytes it verified with what they verified to.
// A load compares the file's first bytes with that copy in full and checks only the lines after it; a file
// that differs anywhere in the copied bytes (changed, shortened, reordered, regrown) is checked whole again,
// so every answer is the one a check of the whole file gives. The copy costs as much memory as the journal.
Result<JournalState> load_journal(Registry& registry);

// Fills schema, sequence, chain, time and digest, checks the receipt, makes the line durable and then
// rewrites the head. A line that could not be written whole is cut off again. Runs under the registry lock
// on the state loaded in the same operation. A durable line joins the process's verified copy when the file
// held exactly that copy before it.
Result<Receipt> append(Registry& registry, JournalState& state, Receipt receipt);

// How many journal lines the loads of this process have parsed and checked for the root; lines verified by
// an earlier load or written by `append` are not counted again.
std::uint64_t journal_lines_checked(const std::filesystem::path& registry_root);

Status write_head(const Registry& registry, std::string_view catalogue_sha256, std::uint64_t sequence,
                  std::string_view receipt_sha256);

// ---------------------------------------------------------------------------------------------------------
// Owner leases

// The module's lease: handed over from the registry's table when held there, else "leases/<id>.owner"
// locked once without waiting ("MODULE_OWNED_ELSEWHERE").
Result<OwnerLease> take_owner_lease(Registry& registry, std::string_view module_id);
Status check_owner_lease(const std::filesystem::path& registry_root, std::string_view module_id,
                         const OwnerLease& lease);
// "MODULE_RECOVERY_REQUIRED" when the registry holds no lease for the module; the lease stays in the table.
Status require_held_lease(const Registry& registry, std::string_view module_id);

// ---------------------------------------------------------------------------------------------------------
// Service start and the runtime tables

// Starts the module's service under supervision (or marks a module without one as running), taking the
// module's owner lease and keeping it in the held leases. Any older service of the module is stopped
// first. The caller holds the registry lock. Codes: the lease's, STATE_PATH_INVALID, the module file
// codes, MODULE_FILE_HASH_MISMATCH, MODULE_SERVICE_SPAWN_FAILED.
Status start_service(Registry& registry, std::string_view module_id, const Manifest& manifest,
                     std::uint64_t instance);
// Stops the entry's child (the process ends with status 78 when it cannot be stopped in 3 s).
void stop_running_service(RunningService& service);
// Takes the module out of the running tables and stops its service; the held lease stays.
void stop_module_service(Registry& registry, std::string_view module_id);
// `stop_module_service`, then releases the module's held lease.
void release_module_runtime(Registry& registry, std::string_view module_id);

// One request line out and one reply line back, under one deadline of `seconds`: the reply value or
// MODULE_SERVICE_CRASHED, MODULE_SERVICE_TIMEOUT, MODULE_REQUEST_TOO_LARGE, MODULE_REPLY_TOO_LARGE,
// MODULE_REPLY_INVALID.
Result<Json> exchange_with_service(RunningService& service, const Json& payload, std::chrono::seconds seconds);

// ---------------------------------------------------------------------------------------------------------
// Installed-module checks, module state and the listing

// The latest receipt when it is open and of the catalogue row's version and seal; "MODULE_NOT_INSTALLED".
Result<Receipt> installed_receipt(const Registry& registry, const JournalState& state,
                                  std::string_view module_id);
// "PERMISSION_BINDING_REQUIRED" unless the bound list names each declared permission once and nothing else.
Status check_permission_binding(const std::vector<std::string>& declared, const std::vector<std::string>& bound);
// Every dependency installed, running, healthy and bound, recursively; `path` holds the modules on the
// current path ("MODULE_DEPENDENCY_CYCLE", "MODULE_DEPENDENCY_UNAVAILABLE").
Status check_dependencies(const Registry& registry, std::string_view module_id, const Manifest& manifest,
                          const JournalState& state, std::set<std::string>& path);

// Whether a module recorded as running really runs under this handle.
bool service_healthy(const Registry& registry, std::string_view module_id);
// The receipt as a JSON object with `service_pid` added and `health` adjusted to the live service.
Json receipt_view(const Registry& registry, const Receipt& receipt);
// The listing's failure answer.
Json listing_failure(std::string_view code);

}  // namespace tolva::constellation
