// Manifest loading: a module's manifest read from its catalogue folder and verified against the catalogue,
// its folder's file set and every file's digest, on every call.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/executor.hpp"
#include "src/base/kept_digests.hpp"
#include "src/base/result.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/loading.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/supervision.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;

// Module files already hashed, kept while each file's identity is unchanged, for files out of the user's
// reach only (src/base/kept_digests.hpp says why).
base::KeptDigests<std::string>& module_digests() {
  static base::KeptDigests<std::string> kept;
  return kept;
}

// Whether every folder from the catalogue folder down to the folder holding `relative` in the module's
// folder is beyond the user's reach. `judged` keeps each folder's answer for the rest of one load.
bool folders_beyond_reach(const fs::path& catalogue, const fs::path& module_folder, const std::string& relative,
                          std::map<std::string, bool>& judged) {
  auto beyond = [&judged](const fs::path& folder) {
    auto [entry, fresh] = judged.try_emplace(folder.native(), false);
    if (fresh) {
      auto status = base::identity_of_path(folder.native());
      entry->second = status && status->is_directory() && base::beyond_user_reach(*status);
    }
    return entry->second;
  };
  if (!beyond(catalogue) || !beyond(module_folder)) return false;
  fs::path folder = module_folder;
  const fs::path parent = fs::path(relative).parent_path();
  for (const auto& part : parent) {
    folder /= part;
    if (!beyond(folder)) return false;
  }
  return true;
}

// Module files whose bytes verified to their pinned digest, kept per path with that digest, for the files
// the user can change (root can change every file). A file that still holds exactly these bytes has the
// same digest, so reading it again and comparing every byte stands in for hashing it: neither its times
// nor its size decide, and any change of its bytes is seen. Kept for the life of the process, up to
// kMostVerifiedBytes in all; a larger file is hashed every time.
class VerifiedBytes {
 public:
  struct Kept {
    std::string bytes;
    std::string digest;
  };
  static constexpr std::uint64_t kMostVerifiedBytes = 64ull << 20;

  std::shared_ptr<const Kept> find(const std::string& path) const {
    std::lock_guard hold(mutex_);
    auto kept = kept_.find(path);
    return kept == kept_.end() ? nullptr : kept->second;
  }
  void keep(const std::string& path, std::string bytes, std::string digest) {
    std::lock_guard hold(mutex_);
    forget_locked(path);
    if (bytes.size() > kMostVerifiedBytes - total_) return;
    total_ += bytes.size();
    kept_.emplace(path, std::make_shared<const Kept>(Kept{std::move(bytes), std::move(digest)}));
  }
  void forget(const std::string& path) {
    std::lock_guard hold(mutex_);
    forget_locked(path);
  }

 private:
  void forget_locked(const std::string& path) {
    auto kept = kept_.find(path);
    if (kept == kept_.end()) return;
    total_ -= kept->second->bytes.size();
    kept_.erase(kept);
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Kept>> kept_;
  std::uint64_t total_ = 0;
};

VerifiedBytes& verified_bytes() {
  static auto* kept = new VerifiedBytes();
  return *kept;
}

// module_file_digest of the open file, whose status is `status`, by comparing it with bytes that verified
// to `expected` before, or by hashing it (its bytes then kept when they verify).
Result<std::string> compared_digest(const std::string& path, int fd, const base::FileIdentity& status,
                                    const std::string& expected) {
  auto& kept_bytes = verified_bytes();
  if (auto kept = kept_bytes.find(path); kept && kept->bytes.size() == status.bytes) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail("MODULE_PATH_UNAVAILABLE");
    auto seen = base::read_compare(fd, kept->bytes, base::kModuleFileReadLimit);
    if (!seen) return fail("MODULE_PATH_UNAVAILABLE");
    if (seen->equal) return kept->digest;
  }
  if (status.bytes > VerifiedBytes::kMostVerifiedBytes) {
    kept_bytes.forget(path);
    return base::module_file_digest(fd);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("MODULE_PATH_UNAVAILABLE");
  auto bytes = base::read_up_to(fd, base::kModuleFileReadLimit, status.bytes);
  if (!bytes) return fail("MODULE_PATH_UNAVAILABLE");
  auto pinned = base::pin_digest(*bytes);
  if (!pinned) {
    kept_bytes.forget(path);
    return fail("MODULE_FILE_HASH_MISMATCH");
  }
  if (pinned->digest == expected) {
    kept_bytes.keep(path, std::move(*bytes), pinned->digest);
  } else {
    kept_bytes.forget(path);
  }
  return std::move(pinned->digest);
}

// module_file_digest of the open file: the digest kept for this very file generation of a file out of the
// user's reach, else the digest of its bytes as compared_digest finds it.
Result<std::string> file_digest(const fs::path& path, int fd, bool folders_beyond_reach, const std::string& expected) {
  auto status = base::identity_of(fd);
  if (!status) return fail("MODULE_PATH_UNAVAILABLE");
  if (folders_beyond_reach && base::beyond_user_reach(*status)) {
    return module_digests().digest(path.string(), fd, *status, folders_beyond_reach,
                                   [fd] { return base::module_file_digest(fd); });
  }
  return compared_digest(path.string(), fd, *status, expected);
}

// Files at least this large, when their digest must be computed, are hashed beside the rest on threads of
// the blocking pool: the few large ones (place data, a service program) would otherwise add up one after
// the other.
constexpr std::uint64_t kHashedApart = 512 * 1024;
constexpr std::size_t kMostApart = 4;

// One listed file's check: opened, judged and hashed against its pinned digest.
Status check_file_digest(const fs::path& path, const std::string& expected, bool folders_beyond_reach) {
  auto file = open_module_file(path);
  if (!file) return propagate(file);
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return fail("MODULE_PATH_UNAVAILABLE");
  if (static_cast<std::uint64_t>(st.st_size) > kModuleFileLimit) return fail("MODULE_FILE_TOO_LARGE");
  auto actual = file_digest(path, file->get(), folders_beyond_reach, expected);
  if (!actual) return propagate(actual);
  if (*actual != expected) return fail("MODULE_FILE_HASH_MISMATCH");
  return {};
}

// Every listed file checked; the answer is the first failure in the order of `files` (by the paths'
// bytes), as if each file were checked to its end before the next. When some must be hashed apart (by
// their sizes as `seen` when the folder was listed: only the order of the work depends on them), up to
// kMostApart threads of the blocking pool take those, largest first, while this thread takes the others
// and then helps with what is left, so the largest files start at once instead of after every smaller
// one before them, and no thread is started per call. A file after a failure already found is skipped.
// `beyond[i]` tells whether the folders above the i-th file are out of the user's reach.
Status check_file_digests(const fs::path& folder, const std::map<std::string, std::string>& files,
                          const std::map<std::string, base::FileGeneration>& seen, const std::vector<bool>& beyond) {
  struct Listed {
    fs::path path;
    const std::string* expected;
    std::uint64_t size = 0;
    bool apart = false;
    Status verdict{};
  };
  std::vector<Listed> listed;
  listed.reserve(files.size());
  std::size_t apart = 0;
  for (const auto& [path, digest] : files) {
    Listed one{folder / path, &digest};
    if (auto hint = seen.find(path); hint != seen.end()) {
      one.size = hint->second.bytes;
      one.apart = one.size >= kHashedApart && !module_digests().holds(one.path.string(), hint->second);
    }
    apart += one.apart ? 1 : 0;
    listed.push_back(std::move(one));
  }
  // The files hashed apart, largest first, taken from the front by the helpers; the others, in path order,
  // taken from the back by this thread, which then helps with what is left of the large ones.
  std::vector<std::size_t> order;
  order.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].apart) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return listed[a].size > listed[b].size; });
  for (std::size_t i = listed.size(); i-- > 0;) {
    if (!listed[i].apart) order.push_back(i);
  }

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::mutex taking;
  std::size_t front = 0, back = order.size();  // under `taking`: order[front, back) is left
  std::atomic<std::size_t> first_failed{kNone};
  auto work = [&](base::Executor::BesideRun run) {
    const bool from_back = run == base::Executor::BesideRun::Caller;
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(taking);
        if (front == back) return;
        i = from_back ? order[--back] : order[front++];
      }
      if (i > first_failed.load()) continue;
      Listed& one = listed[i];
      one.verdict = check_file_digest(one.path, *one.expected, beyond[i]);
      if (one.verdict) continue;
      for (std::size_t seen_failed = first_failed.load();
           i < seen_failed && !first_failed.compare_exchange_weak(seen_failed, i);) {
      }
    }
  };
  base::global_executor().run_beside(std::min(apart, kMostApart), work);
  const std::size_t failed = first_failed.load();
  return failed == kNone ? Status{} : listed[failed].verdict;
}

}  // namespace

Result<Manifest> load_manifest(const Registry& registry, std::string_view module_id) {
  if (auto unchanged = check_catalogue_unchanged(registry); !unchanged) return propagate(unchanged);
  auto row = registry.catalogue.find(std::string(module_id));
  if (row == registry.catalogue.end()) return fail("MODULE_UNKNOWN");
  const auto folder = registry.catalogue_folder / std::string(module_id);
  if (auto walked = refuse_symlinks(folder); !walked) return propagate(walked);

  auto bytes = read_bounded_file(folder / "module.json");
  if (!bytes) return propagate(bytes);
  auto value = base::parse_strict_value(*bytes);
  if (!value) return fail("JSON_INVALID");
  auto manifest = manifest_from_value(*value);
  if (!manifest) return fail("MANIFEST_INVALID");
  if (auto checked = check_manifest(*manifest); !checked) return propagate(checked);
  const auto& pinned = row->second;
  if (manifest->module_id != module_id || manifest->module_version != pinned.module_version ||
      manifest->module_sha256 != pinned.module_sha256) {
    return fail("MODULE_CATALOGUE_MISMATCH");
  }
  auto seal = base::module_sha256(*value);
  if (!seal) return propagate(seal);
  if (*seal != manifest->module_sha256) return fail("MODULE_CATALOGUE_MISMATCH");

  std::set<std::string> found;
  std::map<std::string, base::FileGeneration> seen;
  if (auto collected = collect_module_files(folder, std::nullopt, found, 0, &seen); !collected) {
    return propagate(collected);
  }
  std::set<std::string> listed{"module.json"};
  for (const auto& [path, digest] : manifest->files) listed.insert(path);
  if (found != listed) return fail("MODULE_FILE_SET_MISMATCH");

  // One load judges each folder once, here, before any file is hashed.
  std::map<std::string, bool> judged;
  std::vector<bool> beyond;
  beyond.reserve(manifest->files.size());
  for (const auto& [path, digest] : manifest->files) {
    beyond.push_back(folders_beyond_reach(registry.catalogue_folder, folder, path, judged));
  }
  if (auto hashed = check_file_digests(folder, manifest->files, seen, beyond); !hashed) {
    return propagate(hashed);
  }

  if (!manifest->service_entrypoint.empty()) {
    auto program = open_module_file(folder / manifest->service_entrypoint);
    if (!program) return propagate(program);
    // Its bytes were just hashed with the other files: the check needs no second digest of them.
    if (!check_service_executable_verdict(program->get())) return fail("MODULE_EXECUTABLE_INVALID");
  }
  return manifest;
}

}  // namespace tolva::constellation
