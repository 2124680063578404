// Manifest loading: a module's manifest read from its catalogue folder and verified against the catalogue,
// its folder's file set and every file's digest, on every call.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>

#include "base/digest.hpp"
#include "constellation/src/module_registry.hpp"
#include "constellation/src/supervision.hpp"

namespace tolva::constellation {
namespace {

// Digests of module files already hashed, by path and the identity of the file hashed. A file's bytes
// cannot change while device, inode, size, modification time and status-change time all stay the same:
// every write moves the status-change time, which no process without root can set back (it even moves
// when the modification time is set back), and a replaced file has another inode or a newer status-change
// time. Timestamps are kept at the file system's granularity, so a file changed in the same tick as our
// read could still show the old times: only files last changed well before the hash began are kept.
struct FileIdentityKey {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_s, modified_ns, changed_s, changed_ns;
  auto operator<=>(const FileIdentityKey&) const = default;
};

constexpr std::time_t kSettledSeconds = 2;

FileIdentityKey identity_key(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

std::mutex g_digest_mutex;
std::map<std::string, std::pair<FileIdentityKey, std::string>> g_digests;

// module_file_digest of the open file, or the digest kept for this very file generation.
Result<std::string> file_digest(const std::filesystem::path& path, int fd, const struct stat& st) {
  const FileIdentityKey key = identity_key(st);
  {
    std::lock_guard lock(g_digest_mutex);
    auto kept = g_digests.find(path.string());
    if (kept != g_digests.end() && kept->second.first == key) return kept->second.second;
  }
  struct timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  auto actual = base::module_file_digest(fd);
  if (!actual) return actual;
  struct stat after{};
  const bool settled = ::fstat(fd, &after) == 0 && identity_key(after) == key &&
                       std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + kSettledSeconds < started.tv_sec;
  std::lock_guard lock(g_digest_mutex);
  if (settled) {
    g_digests.insert_or_assign(path.string(), std::pair{key, *actual});
  } else {
    g_digests.erase(path.string());
  }
  return actual;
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

  // `files` is ordered by the paths' bytes, so the first wrong digest reported is the first path.
  for (const auto& [path, digest] : manifest->files) {
    auto file = open_module_file(folder / path);
    if (!file) return std::unexpected(file.error());
    struct stat st{};
    if (::fstat(file->get(), &st) != 0) return fail("MODULE_PATH_UNAVAILABLE");
    if (static_cast<std::uint64_t>(st.st_size) > kModuleFileLimit) return fail("MODULE_FILE_TOO_LARGE");
    auto actual = file_digest(folder / path, file->get(), st);
    if (!actual) return std::unexpected(actual.error());
    if (*actual != digest) return fail("MODULE_FILE_HASH_MISMATCH");
  }

  if (!manifest->service_entrypoint.empty()) {
    auto program = open_module_file(folder / manifest->service_entrypoint);
    if (!program) return std::unexpected(program.error());
    if (!check_service_executable(program->get())) return fail("MODULE_EXECUTABLE_INVALID");
  }
  return manifest;
}

}  // namespace tolva::constellation
