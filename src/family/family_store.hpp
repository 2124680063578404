#pragma once

// The family document: family.json in the House client's private folder, guarded by ".family.lock"
// beside it and sealed to this device by its owner digest. Every operation follows one road: the
// process-wide family mutex, `lock_family_store`, `read_family_document`, the change in memory,
// `write_family_document`, release.
//
// Codes: "FAMILY_" + PATH, ROOT_UNAVAILABLE, UNSAFE_ROOT, ROOT_CHANGED, LOCK, UNSAFE_FILE, NOT_FOUND, READ,
// LIMIT, CORRUPT, OWNER_OR_SCHEMA, GENERATION, ENCODE, WRITE.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/clock.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"

namespace tolva::family {

using Json = base::Json;

// 4 MiB: family.json on disk, what is read, an encoded document, migration input, the lock file.
inline constexpr std::size_t kFamilyFileLimit = 4 * 1024 * 1024;
// Entries of each record list.
inline constexpr std::size_t kFamilyListLimit = 2000;
inline constexpr std::string_view kFamilySchema = "brask.tolva.family.v1";
inline constexpr std::string_view kFamilyFile = "family.json";
inline constexpr std::string_view kFamilyLockFile = ".family.lock";

// Time, randomness and the bounded wait for ".family.lock". The wait is bounded because callers hold the
// House client lock meanwhile: a lock held forever by another process must not freeze every House command.
struct FamilyEnv {
  const base::Clock* clock = &base::system_clock();
  base::RandomSource* random = &base::system_random();
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(5);
};

// The process-wide family mutex: held by every family operation from before `lock_family_store` to its
// end. A poisoned mutex answers FAMILY_LOCK.
base::Guarded<std::monostate>& family_mutex();

// `family_owner_digest`: digest of "BRASK.TOLVA/family/v1", one NUL byte and the binding text.
std::string family_owner_digest(std::string_view binding);

// `default_family_document`: the family data of a store without a file (generation 0).
Json default_family_document();

// The held store: the root folder opened from "/" without following links, and ".family.lock" holding an
// exclusive flock. Dropping it releases both; the lock file stays.
class FamilyLock {
 public:
  const std::filesystem::path& root() const { return root_; }
  int root_fd() const { return root_fd_.get(); }

 private:
  friend Result<FamilyLock> lock_family_store(const std::filesystem::path& root, const FamilyEnv& env);
  FamilyLock(std::filesystem::path root, base::UniqueFd root_fd, base::UniqueFd lock_fd)
      : root_(std::move(root)), root_fd_(std::move(root_fd)), lock_fd_(std::move(lock_fd)) {}
  std::filesystem::path root_;
  base::UniqueFd root_fd_;
  base::UniqueFd lock_fd_;
};

// The temporary file of a write, beside family.json: new_id("family-write"). A writer stopped before its
// rename leaves one behind: a leftover, never data, removed at the next lock and neither counted nor
// copied by the channel migration.
std::string family_temp_name(base::RandomSource& random);
bool is_family_temp_name(std::string_view name);

// `open_family_root`: the root must be absolute (FAMILY_PATH), reached without links (FAMILY_UNSAFE_ROOT),
// a folder of the effective user without group or other bits (FAMILY_UNSAFE_ROOT).
Result<base::UniqueFd> open_family_root(const std::filesystem::path& root);
// `check_family_root`: the held root is still the folder at the root path (FAMILY_ROOT_CHANGED).
Status check_family_root(const FamilyLock& lock);
// `lock_family_store`: opens the root, creates or opens ".family.lock" (a private single-link file) and
// takes its exclusive lock within env.lock_wait (else FAMILY_LOCK). Under the lock it removes the
// temporary files of earlier writes.
Result<FamilyLock> lock_family_store(const std::filesystem::path& root, const FamilyEnv& env = {});

// `read_family_document`: the checked family data, or the default document when there is no file.
Result<Json> read_family_document(const FamilyLock& lock, std::string_view binding);
// `write_family_document`: raises data.generation by one (in `data`), replaces family.json whole (temporary
// file, sync, rename, folder sync) and answers {"data": data, "ok": true}.
Result<Json> write_family_document(const FamilyLock& lock, std::string_view binding, Json& data,
                                   const FamilyEnv& env = {});
// `validate_family_document`: a family.json written under `source_binding`, sealed again for
// `destination_binding` with the same data and generation.
Result<std::string> validate_family_document(std::string_view bytes, std::string_view source_binding,
                                             std::string_view destination_binding);

}  // namespace tolva::family
