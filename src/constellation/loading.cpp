// Manifest loading: a module's manifest read from its catalogue folder and verified against the catalogue,
// its folder's file set and every file's digest, on every call.

#include <sys/stat.h>

#include <deque>
#include <future>
#include <map>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/kept_digests.hpp"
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

// module_file_digest of the open file, or the digest kept for this very file generation.
Result<std::string> file_digest(const fs::path& path, int fd, bool folders_beyond_reach) {
  auto status = base::identity_of(fd);
  if (!status) return fail("MODULE_PATH_UNAVAILABLE");
  return module_digests().digest(path.string(), fd, *status, folders_beyond_reach,
                                 [fd] { return base::module_file_digest(fd); });
}

// Files at least this large, when their digest must be computed, are hashed each on a thread of its own,
// beside the rest: the few large ones (place data, a service program) would otherwise add up one after
// the other.
constexpr std::uint64_t kHashedApart = 512 * 1024;
constexpr std::size_t kMostApart = 4;

// Every listed file opened, judged and hashed, in the order of `files` (by the paths' bytes), so the first
// failure reported is the first path's, as if each file were checked to its end before the next.
// `beyond(path)` tells whether the folders above that file are out of the user's reach (folders_beyond_reach).
template <class Beyond>
Status check_file_digests(const std::filesystem::path& folder, const std::map<std::string, std::string>& files,
                          Beyond&& beyond) {
  struct Apart {
    const std::string* expected;
    std::future<Result<std::string>> actual;
  };
  std::deque<Apart> apart;  // large files being hashed, in path order
  // The large files before the current one, in order: the first of them that fails is the answer.
  auto settle_apart = [&apart](std::size_t keep) -> Status {
    while (apart.size() > keep) {
      Apart first = std::move(apart.front());
      apart.pop_front();
      auto actual = first.actual.get();
      if (!actual) return std::unexpected(actual.error());
      if (*actual != *first.expected) return fail("MODULE_FILE_HASH_MISMATCH");
    }
    return {};
  };
  for (const auto& [path, digest] : files) {
    auto file = open_module_file(folder / path);
    struct stat st{};
    Status judged;
    if (!file) {
      judged = std::unexpected(file.error());
    } else if (::fstat(file->get(), &st) != 0) {
      judged = fail("MODULE_PATH_UNAVAILABLE");
    } else if (static_cast<std::uint64_t>(st.st_size) > kModuleFileLimit) {
      judged = fail("MODULE_FILE_TOO_LARGE");
    } else if (static_cast<std::uint64_t>(st.st_size) >= kHashedApart &&
               !module_digests().holds((folder / path).string(), base::FileGeneration::of(st))) {
      if (auto earlier = settle_apart(kMostApart - 1); !earlier) return earlier;
      apart.push_back({&digest, std::async(std::launch::async,
                                           [file = std::move(*file), at = folder / path, held = beyond(path)] {
                                             return file_digest(at, file.get(), held);
                                           })});
      continue;
    } else if (auto actual = file_digest(folder / path, file->get(), beyond(path)); !actual) {
      judged = std::unexpected(actual.error());
    } else if (*actual != digest) {
      judged = fail("MODULE_FILE_HASH_MISMATCH");
    }
    if (!judged) {
      if (auto earlier = settle_apart(0); !earlier) return earlier;
      return judged;
    }
  }
  return settle_apart(0);
}

}  // namespace

Result<Manifest> load_manifest(const Registry& registry, std::string_view module_id) {
  if (auto unchanged = check_catalogue_unchanged(registry); !unchanged) return std::unexpected(unchanged.error());
  auto row = registry.catalogue.find(std::string(module_id));
  if (row == registry.catalogue.end()) return fail("MODULE_UNKNOWN");
  const auto folder = registry.catalogue_folder / std::string(module_id);
  if (auto walked = refuse_symlinks(folder); !walked) return std::unexpected(walked.error());

  auto bytes = read_bounded_file(folder / "module.json");
  if (!bytes) return std::unexpected(bytes.error());
  auto value = base::parse_strict_value(*bytes);
  if (!value) return fail("JSON_INVALID");
  auto manifest = manifest_from_value(*value);
  if (!manifest) return fail("MANIFEST_INVALID");
  if (auto checked = check_manifest(*manifest); !checked) return std::unexpected(checked.error());
  const auto& pinned = row->second;
  if (manifest->module_id != module_id || manifest->module_version != pinned.module_version ||
      manifest->module_sha256 != pinned.module_sha256) {
    return fail("MODULE_CATALOGUE_MISMATCH");
  }
  auto seal = base::module_sha256(*value);
  if (!seal) return std::unexpected(seal.error());
  if (*seal != manifest->module_sha256) return fail("MODULE_CATALOGUE_MISMATCH");

  std::set<std::string> found;
  if (auto collected = collect_module_files(folder, std::nullopt, found, 0); !collected) {
    return std::unexpected(collected.error());
  }
  std::set<std::string> listed{"module.json"};
  for (const auto& [path, digest] : manifest->files) listed.insert(path);
  if (found != listed) return fail("MODULE_FILE_SET_MISMATCH");

  // One load judges each folder once; the judging stays on this thread.
  std::map<std::string, bool> judged;
  auto beyond = [&](const std::string& path) {
    return folders_beyond_reach(registry.catalogue_folder, folder, path, judged);
  };
  if (auto hashed = check_file_digests(folder, manifest->files, beyond); !hashed) {
    return std::unexpected(hashed.error());
  }

  if (!manifest->service_entrypoint.empty()) {
    auto program = open_module_file(folder / manifest->service_entrypoint);
    if (!program) return std::unexpected(program.error());
    // Its bytes were just hashed with the other files: the check needs no second digest of them.
    if (!check_service_executable_verdict(program->get())) return fail("MODULE_EXECUTABLE_INVALID");
  }
  return manifest;
}

}  // namespace tolva::constellation
