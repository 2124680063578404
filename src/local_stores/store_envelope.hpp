#pragma once

// The private store root and envelope file behind the onboarding and local profile stores: one folder
// under a caller's private base folder, guarded by an exclusive lock file, holding one document wrapped in
// an envelope {checksum, data, machine_id, schema} that binds it to the owner's machine.
//
// A request opens the root (which takes the lock for as long as the `StoreRoot` lives), reads the document
// with the `StoreStamp` of its file, and writes back with that stamp: the write is a compare-and-swap that
// refuses a file changed in between. Every step re-proves that the folder and the lock file are still the
// ones opened and still private, and no step follows a symbolic link.
//
// Failures are texts: the store's prefix ("ONBOARDING_", "LOCAL_PROFILE_") followed by a code (STORE_BUSY,
// UNSAFE_ROOT, FILE_CHANGED, ...). Every operation is blocking and runs on the caller's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"

namespace tolva::local_stores {

using base::Json;

// The values in which the two stores differ.
struct StoreSpec {
  std::string_view root_name;
  std::string_view lock_name;
  std::string_view document_name;
  std::string_view schema;
  std::string_view checksum_domain;
  std::size_t limit;  // of the document file and of the encoded envelope; exactly this many bytes pass
  std::string_view temp_prefix;
  std::string_view code_prefix;
  // Onboarding creates its lock exclusively and opens an existing one on ALREADY_EXISTS; the profile
  // store opens with create in one step (an exclusive-create clash is UNSAFE_FILE there).
  bool exclusive_lock_create;
};

extern const StoreSpec kOnboardingStore;
extern const StoreSpec kProfileStore;

// The temporary file of a write in the store's folder: ".tmp-" + new_id(temp prefix). A writer stopped
// before its rename leaves one behind: a leftover, never data. The store removes its own when it next
// takes its lock, and the channel migration neither counts nor copies them.
std::string store_temp_name(const StoreSpec& spec, base::RandomSource& random);
bool is_store_temp_name(const StoreSpec& spec, std::string_view name);

// What a read does with the document: the document of a store without a file, the upgrade of an older
// stored form (run on a copy of the sealed data before the check; the read answers the upgraded copy),
// and the document checks. Their codes pass through unchanged.
struct StoreDocumentRules {
  std::function<Json()> default_document;
  std::function<Status(const Json&)> check;
  std::function<Status(Json&)> upgrade = {};
};

// The identity of the document file as last read: whether it was there, and the generation of its bytes.
// Equal when all seven values of the generation are equal.
struct StoreStamp {
  bool present = false;
  // The device is kept at the store's signed 32-bit width (sign-extended), as its stamp has always compared.
  base::FileGeneration file;
  bool same_file(const StoreStamp& other) const { return file == other.file; }
};

// The held root for one request: the folder and the lock file, both open; the lock is held until the
// root is destroyed.
class StoreRoot {
 public:
  const StoreSpec& spec() const { return *spec_; }
  const std::string& path() const { return path_; }
  int fd() const { return root_.get(); }
  int lock_fd() const { return lock_.get(); }

 private:
  friend Result<StoreRoot> open_store_root(const StoreSpec&, std::string_view, const base::Clock&);
  StoreRoot(const StoreSpec& spec, std::string path, base::UniqueFd root, base::UniqueFd lock)
      : spec_(&spec), path_(std::move(path)), root_(std::move(root)), lock_(std::move(lock)) {}
  const StoreSpec* spec_;
  std::string path_;
  base::UniqueFd root_;
  base::UniqueFd lock_;
};

struct StoreRead {
  Json data;
  StoreStamp stamp;
};

inline constexpr std::chrono::seconds kStoreLockWait{1};
inline constexpr std::chrono::milliseconds kStoreLockPause{5};

// Opens (creating when missing, 0700) the store folder under `base_path`, a 0700 folder of the effective
// user reached from "/" without links, opens or creates its lock file and takes the lock, tried every
// 5 ms for 1 s of `clock` (then STORE_BUSY). Under the lock, temporary files of earlier writes are removed.
Result<StoreRoot> open_store_root(const StoreSpec& spec, std::string_view base_path,
                                  const base::Clock& clock = base::system_clock());

// Reads the document with its stamp. No file: the rules' default document and an absent stamp.
Result<StoreRead> read_store_document(const StoreRoot& root, std::string_view machine_id,
                                      const StoreDocumentRules& rules);

// The points of a write after which the temporary file exists: created, written, synced, proved again,
// renamed over the document, folder synced. A crash test stops the process at each of them.
enum class WriteStep { created, written, synced, proved, renamed, committed };
using WriteStepObserver = std::function<void(WriteStep)>;

// Replaces the document when the file still has `expected` (or is still absent for an absent stamp):
// a temporary file is written and synced, the root and the stamp are proved again, and it is renamed
// over the document, then the folder is synced. A failure before the rename leaves the old file.
Status write_store_document(const StoreRoot& root, std::string_view machine_id, const Json& data,
                            const StoreStamp& expected, base::RandomSource& random = base::system_random(),
                            const WriteStepObserver& observe = {});

// `verify_store_root`: the root path still leads to the held folder, both are private, and the lock file
// found by name is the held one.
Status verify_store_root(const StoreRoot& root);

// `envelope_checksum`: json_digest of [checksum domain, machine id, data].
std::string envelope_checksum(const StoreSpec& spec, std::string_view machine_id, const Json& data);

// `check_object_keys`: `value` must be an object (else prefix + OBJECT_REQUIRED) whose keys are all in
// `allowed`, and with `exact` every allowed key present (else prefix + UNKNOWN_OR_MISSING_FIELD).
Status check_object_keys(const Json& value, std::initializer_list<std::string_view> allowed, bool exact,
                         std::string_view code_prefix);

// The operations by the names the two request handlers use.
Result<StoreRoot> open_onboarding_root(std::string_view base_path, const base::Clock& clock = base::system_clock());
Result<StoreRead> read_preferences(const StoreRoot& root, std::string_view machine_id, const StoreDocumentRules& rules);
Status write_preferences(const StoreRoot& root, std::string_view machine_id, const Json& data,
                         const StoreStamp& expected);
Result<StoreRoot> open_profile_root(std::string_view base_path, const base::Clock& clock = base::system_clock());
Result<StoreRead> read_profile_store(const StoreRoot& root, std::string_view machine_id,
                                     const StoreDocumentRules& rules);
Status commit_profile(const StoreRoot& root, std::string_view machine_id, const Json& data,
                      const StoreStamp& expected);

}  // namespace tolva::local_stores
