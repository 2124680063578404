// Registry root: opening, the registry lock, private files and folders, atomic replacement of the identity
// and head, the legacy lease check and the catalogue.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/file_lock.hpp"
#include "src/base/private_files.hpp"
#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "src/constellation/registry_internal.hpp"

namespace tolva::constellation {

namespace detail {

std::optional<std::string> wall_time_ns(const base::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  if (seconds.count() < 0) return std::nullopt;
  unsigned __int128 total = static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u +
                            static_cast<unsigned __int128>(nanos.count());
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(total % 10)));
    total /= 10;
  } while (total != 0);
  return digits;
}

bool sync_folder(const std::filesystem::path& folder) { return base::CheckedPath(folder.native()).sync().has_value(); }

}  // namespace detail

namespace {

bool has_owner_and_mode(const struct stat& st, mode_t mode) {
  return (st.st_mode & 0777) == mode && st.st_uid == ::geteuid();
}

// The rule of the registry's private files, judged by the open handle: a regular 0600 file of ours.
Status require_private_file(const Fd& file) {
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !has_owner_and_mode(st, 0600)) {
    return fail("JOURNAL_INVALID");
  }
  return {};
}

}  // namespace

RegistryLock::~RegistryLock() {
  if (file_) ::flock(file_.get(), LOCK_UN);
}

Result<Fd> open_private_file(const std::filesystem::path& path, bool append) {
  auto file = base::open_or_create_file(path.native(), 0600, append ? base::Writes::at_end : base::Writes::at_offset);
  if (!file) return fail("JOURNAL_INVALID");
  if (auto checked = require_private_file(*file); !checked) return propagate(checked);
  return std::move(*file);
}

Result<std::string> read_private_file(const std::filesystem::path& path) {
  auto file = base::CheckedPath(path.parent_path().native()).open_file(path.filename().native());
  if (!file) return fail("JOURNAL_INVALID");
  if (auto checked = require_private_file(*file); !checked) return propagate(checked);
  // Past the limit is TooLarge: the same answer.
  auto bytes = base::read_within(file->get(), kPrivateFileLimit);
  if (!bytes) return fail("JOURNAL_INVALID");
  return std::move(*bytes);
}

Result<RegistryLock> lock_registry(const std::filesystem::path& registry_root, const base::Clock& clock) {
  auto file = open_private_file(registry_root / kLockFile, false);
  if (!file) return fail("JOURNAL_INVALID");
  // Every failed try counts the same, whatever its error: the answer is JOURNAL_BUSY.
  auto locked = base::lock_exclusive_with_wait(file->get(), clock, kLockWaitLimit, {}, kLockRetryInterval);
  if (!locked) return fail("JOURNAL_BUSY");
  return RegistryLock(std::move(*file));
}

namespace {

// The registry's temporaries: "." + name + "." + process id + "." + wall-clock ns + ".next", for the two
// files that are replaced.
bool is_replacement_leftover(std::string_view name) {
  auto digits = [&name]() {
    std::size_t count = 0;
    while (count < name.size() && name[count] >= '0' && name[count] <= '9') ++count;
    name.remove_prefix(count);
    return count > 0;
  };
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  bool replaced = false;
  for (std::string_view file : {kIdentityFile, kHeadFile}) {
    if (name.starts_with(file) && name.substr(file.size()).starts_with('.')) {
      name.remove_prefix(file.size() + 1);
      replaced = true;
      break;
    }
  }
  if (!replaced || !digits() || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  return digits() && name == ".next";
}

Fd open_root(const std::filesystem::path& registry_root) {
  auto root = base::CheckedPath(registry_root.native()).open();
  return root ? std::move(*root) : Fd();
}

// Every replacement runs under the registry lock, so a temporary found by the lock's holder was left by a
// replacement that was killed. A removal that fails leaves the file for the next opening; it stands in
// nobody's way.
void remove_replacement_leftovers(const std::filesystem::path& registry_root) {
  Fd root = open_root(registry_root);
  if (root) base::remove_stale_temporaries(root.get(), is_replacement_leftover);
}

}  // namespace

Status replace_private_file(const Registry& registry, std::string_view name, const Json& value) {
  const auto target = registry.registry_root / name;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) {
    // The file that is there must open as every private file of the root opens (for writing, so a file
    // that cannot be written is refused here, before anything is staged); closed again at once.
    auto existing = open_private_file(target, false);
    if (!existing) return propagate(existing);
  }
  auto nanos = detail::wall_time_ns(*registry.clock);
  if (!nanos) return fail("CLOCK_INVALID");
  auto text = base::canonical_json(value);
  if (!text) return propagate(text);
  Fd root = open_root(registry.registry_root);
  if (!root) return fail("JOURNAL_WRITE_FAILED");
  const base::TempNameRule names{
      [&] { return "." + std::string(name) + "." + std::to_string(::getpid()) + "." + *nanos + ".next"; },
      is_replacement_leftover};
  if (!base::publish_file(root.get(), name, *text, names)) return fail("JOURNAL_WRITE_FAILED");
  return {};
}

Status ensure_state_directory(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && !base::CheckedPath(path.native()).make_missing(0700)) {
    return fail("STATE_PATH_INVALID");
  }
  if (auto walked = refuse_symlinks(path); !walked) return walked;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !has_owner_and_mode(st, 0700)) {
    return fail("STATE_PATH_INVALID");
  }
  return {};
}

Status check_legacy_leases(const std::filesystem::path& modules_folder) {
  if (auto walked = refuse_symlinks(modules_folder); !walked) return walked;
  auto folder = base::CheckedPath(modules_folder.native()).open();
  if (!folder) return fail("MODULE_LEASE_MIGRATION_REQUIRED");
  std::size_t entries = 0;
  const auto check_entry = [&](std::string_view name) -> Status {
    if (++entries > kLegacyLeaseEntryLimit) return fail("MODULE_LEASE_MIGRATION_REQUIRED");
    if (name.size() >= 6 && name.ends_with(".owner")) {
      struct stat st{};
      if (::lstat((modules_folder / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("MODULE_LEASE_MIGRATION_REQUIRED");
      }
    }
    return {};
  };
  return base::check_names_at(folder->get(), check_entry, "MODULE_LEASE_MIGRATION_REQUIRED");
}

Status check_catalogue_unchanged(const Registry& registry) {
  auto bytes = read_bounded_file(registry.catalogue_folder / kCatalogueFile);
  if (!bytes) return propagate(bytes);
  if (base::sha256_hex(*bytes) != registry.catalogue_sha256) return fail("CATALOGUE_CHANGED");
  return {};
}

Result<std::map<std::string, CatalogueRow>> read_catalogue(std::string_view bytes) {
  auto value = base::parse_strict_value(bytes);
  if (!value) return fail("JSON_INVALID");
  if (!value->is_object() || value->size() != 2) return fail("CATALOGUE_INVALID");
  auto schema = value->find("schema");
  auto modules = value->find("modules");
  if (schema == value->end() || modules == value->end() || !schema->is_string() || !modules->is_array()) {
    return fail("CATALOGUE_INVALID");
  }
  // Every row must have the row form before any rule is judged.
  for (const auto& row : *modules) {
    if (!row.is_object() || row.size() != 3) return fail("CATALOGUE_INVALID");
    for (const char* field : {"module_id", "module_version", "module_sha256"}) {
      auto it = row.find(field);
      if (it == row.end() || !it->is_string()) return fail("CATALOGUE_INVALID");
    }
  }
  if (*schema != kCatalogueSchema) return fail("CATALOGUE_INVALID");
  std::map<std::string, CatalogueRow> catalogue;
  for (const auto& row : *modules) {
    CatalogueRow entry{row["module_id"].get<std::string>(), row["module_version"].get<std::string>(),
                       row["module_sha256"].get<std::string>()};
    if (!valid_module_id(entry.module_id) || !valid_version(entry.module_version) ||
        !is_digest_text(entry.module_sha256)) {
      return fail("CATALOGUE_INVALID");
    }
    std::string id = entry.module_id;
    if (!catalogue.emplace(std::move(id), std::move(entry)).second) return fail("CATALOGUE_DUPLICATE_ID");
  }
  return catalogue;
}

Result<Registry> Registry::open(const std::filesystem::path& catalogue_folder,
                                const std::filesystem::path& registry_root, const base::Clock& clock) {
  if (auto walked = refuse_symlinks(catalogue_folder); !walked) return propagate(walked);
  if (auto root = ensure_state_directory(registry_root); !root) return propagate(root);
  if (auto modules = ensure_state_directory(registry_root / kModulesFolder); !modules) {
    return propagate(modules);
  }
  auto lock = lock_registry(registry_root, clock);
  if (!lock) return propagate(lock);
  // Every replacement runs under the lock, so a temporary file found now was left by one that was killed.
  remove_replacement_leftovers(registry_root);
  if (auto legacy = check_legacy_leases(registry_root / kModulesFolder); !legacy) {
    return propagate(legacy);
  }
  if (auto leases = ensure_state_directory(registry_root / kLeasesFolder); !leases) {
    return propagate(leases);
  }
  auto bytes = read_bounded_file(catalogue_folder / kCatalogueFile);
  if (!bytes) return propagate(bytes);
  auto catalogue = read_catalogue(*bytes);
  if (!catalogue) return propagate(catalogue);

  Registry registry;
  registry.catalogue_folder = catalogue_folder;
  registry.registry_root = registry_root;
  registry.catalogue_sha256 = base::sha256_hex(*bytes);
  registry.catalogue = std::move(*catalogue);
  registry.clock = &clock;
  if (auto journal = load_journal(registry); !journal) return propagate(journal);
  return registry;
}

}  // namespace tolva::constellation
