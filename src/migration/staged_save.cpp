#include "src/migration/staged_save.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "src/base/private_files.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"

namespace tolva::migration {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> file_counter{0};

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The folder a target lives in, opened from "/" without following a link anywhere on the way.
base::FsResult<base::UniqueFd> open_parent(const fs::path& target) {
  auto chain = base::DirChain::open(target.parent_path().native());
  if (!chain) return propagate(chain);
  return base::open_dir_again(chain->fd());
}

}  // namespace

std::uint64_t next_file_counter() { return file_counter.fetch_add(1, std::memory_order_relaxed); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (base::next_scalar(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      base::append_utf8(out, U'\uFFFD');
      pos = start + 1;
    }
  }
  return out;
}

std::uint64_t epoch_seconds(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string staged_save_temp_name(std::string_view file_name) {
  return ".mig-" + lossy_utf8(file_name) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(next_file_counter());
}

bool is_staged_save_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".mig-";
  if (!name.starts_with(kPrefix)) return false;
  const auto counter_dash = name.rfind('-');
  if (counter_dash == std::string_view::npos || counter_dash < kPrefix.size()) return false;
  if (!all_digits(name.substr(counter_dash + 1))) return false;
  const auto pid_dash = name.rfind('-', counter_dash - 1);
  if (pid_dash == std::string_view::npos || pid_dash < kPrefix.size()) return false;
  // At least one byte of the target's name between the prefix and the process id.
  return pid_dash > kPrefix.size() && all_digits(name.substr(pid_dash + 1, counter_dash - pid_dash - 1));
}

std::string set_aside_name(std::string_view file_name, const base::Clock& clock) {
  return lossy_utf8(file_name) + ".premig-" + std::to_string(epoch_seconds(clock)) + "-" +
         std::to_string(next_file_counter());
}

Status save_migration_file(const fs::path& target, std::string_view bytes) {
  if (!base::is_valid_utf8(target.filename().native())) return fail("TWIN_MIGRATION_PATH");
  return save_migration_file_with(target, [bytes](int fd) { return base::write_all(fd, bytes); });
}

Status save_migration_file_with(const fs::path& target, const base::ContentWriter& write) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !target.has_parent_path()) {
    return fail("TWIN_MIGRATION_PATH");
  }
  auto folder = open_parent(target);
  if (!folder) return fail("TWIN_MIGRATION_SAVE_FAILED");
  // The temporary is closed before its rename, so that an error the close reports stops the save. It is
  // removed when the save stops before its rename, but only while its name still leads to the file made
  // here; a failed rename leaves it (the move passes over such leftovers).
  const base::TempNameRule names{[&name] { return staged_save_temp_name(name); }, is_staged_save_temp_name};
  if (!base::publish_file(folder->get(), name, write, names,
                          {.keep_after_failed_place = true, .close_before_place = true})) {
    return fail("TWIN_MIGRATION_SAVE_FAILED");
  }
  return {};
}

base::FsResult<void> sync_and_close_directory(base::UniqueFd folder) {
  auto synced = base::sync_fd(folder.get());
  folder.reset();
  return synced;
}

Result<std::optional<std::string>> read_migration_source(const fs::path& path) {
  auto seen = base::identity_of_path(path.native());
  if (!seen) {
    if (seen.error().kind == base::FsFailure::NotFound) return std::optional<std::string>{};
    return fail("TWIN_MIGRATION_READ_FAILED");
  }
  if (!seen->is_regular() || seen->links != 1 || seen->owner_uid != base::effective_uid() ||
      seen->bytes > kMigrationSourceLimit) {
    return fail("TWIN_MIGRATION_UNSAFE");
  }
  auto folder = open_parent(path);
  if (!folder) return fail("TWIN_MIGRATION_READ_FAILED");
  auto file = base::open_file_at(folder->get(), path.filename().native());
  if (!file) return fail("TWIN_MIGRATION_READ_FAILED");
  // The open file must be the one just judged; more bytes than the limit tell a file that grew.
  auto opened = base::identity_of(file->get());
  if (!opened || opened->key() != seen->key()) return fail("TWIN_MIGRATION_READ_FAILED");
  auto bytes = base::read_within(file->get(), kMigrationSourceLimit, seen->bytes);
  if (!bytes) {
    return fail(base::is_too_large(bytes.error()) ? "TWIN_MIGRATION_UNSAFE" : "TWIN_MIGRATION_READ_FAILED");
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status quarantine_existing_file(const fs::path& folder, const fs::path& file, std::string_view backup_name,
                                std::vector<std::string>& quarantined, std::string_view label) {
  const auto unsafe = [] { return fail("TWIN_MIGRATION_UNSAFE"); };
  // Both callers set a file aside in its own folder.
  if (file.parent_path() != folder) return unsafe();
  auto chain = base::DirChain::open(folder.native());
  if (!chain) return unsafe();
  // Set-aside names repeat across processes within one second (the counter restarts with each process),
  // so the rename never replaces an earlier set-aside file: a taken name fails and the owner's file stays.
  if (!base::rename_exclusive_at(chain->fd(), file.filename().native(), set_aside_name(backup_name))) {
    return unsafe();
  }
  if (auto again = base::open_dir_again(chain->fd()); again) (void)sync_and_close_directory(std::move(*again));
  quarantined.push_back(lossy_utf8(label));
  return {};
}

}  // namespace tolva::migration
