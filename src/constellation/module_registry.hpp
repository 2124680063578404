#pragma once

// The module registry handle: the registry root with its lock, identity and catalogue, and the `Registry`
// that the lifecycle operations, the listing and the service requests run on. Its parts have headers of
// their own: manifest.hpp (manifests and their grammars), custody.hpp (files of the catalogue folder),
// loading.hpp (manifest loading), receipt_journal.hpp (the lifecycle receipt journal), leases.hpp (owner
// leases), running_services.hpp (service start and the runtime tables) and listing.hpp (what every
// operation reads under the lock, installed-module checks and the listing). This header includes those
// that declare the types the handle and its lock hold (`Fd`, `OwnerLease`, `RunningService`).
//
// Every failure is one code text (the registry's `Error`); the operating system's error is never passed on.
// Each operation takes the registry lock and reads the journal, the catalogue and the manifests again. Of
// the journal, only lines not verified before are checked: the process keeps the bytes it verified (see
// `load_journal`). Otherwise only the runtime tables of a `Registry` live from one operation to the next.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/leases.hpp"
#include "src/constellation/running_services.hpp"

namespace tolva::constellation {

using Json = base::Json;

inline constexpr std::string_view kCatalogueSchema = "TOLVA_MODULE_CATALOGUE_V1";

// The registry root's files and folders.
inline constexpr std::string_view kCatalogueFile = "registry.json";
inline constexpr std::string_view kLockFile = "registry.lock";
inline constexpr std::string_view kIdentityFile = "registry.identity";
inline constexpr std::string_view kHeadFile = "receipt-head.json";
inline constexpr std::string_view kJournalFile = "receipts.jsonl";
inline constexpr std::string_view kLeasesFolder = "leases";
inline constexpr std::string_view kModulesFolder = "modules";

inline constexpr std::size_t kPrivateFileLimit = 1'048'576;  // identity and head
inline constexpr std::size_t kLegacyLeaseEntryLimit = 4'096;

// The wait of `lock_registry`: tries 5 ms apart for at most 5 s.
inline constexpr std::chrono::milliseconds kLockRetryInterval{5};
inline constexpr std::chrono::seconds kLockWaitLimit{5};

struct CatalogueRow {
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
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
// ".<name>.<pid>.<ns>.next" file, a sync, a rename and a sync of the root. A file already there must first
// pass `open_private_file` (append off), whose failure is the answer. Such a temporary left by a killed
// replacement is removed by the next `Registry::open`, under the registry lock.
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

}  // namespace tolva::constellation
