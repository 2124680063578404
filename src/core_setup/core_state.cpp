// The core setup state file: custody of the core folder and state.json, reading, writing by rename, the
// advisory lock on state.lock, and the setup-complete gate.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/file_lock.hpp"
#include "src/base/private_files.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_checks.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"

namespace tolva::core_setup {
namespace {

namespace fs = std::filesystem;
using base::FsFailure;
using base::Json;

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kLockFile = "state.lock";
constexpr int kLockTries = 200;
// A reader that meets a writer's rename reads again. Each try is short, but on a loaded machine a writer
// that publishes back to back can land a rename inside several tries in a row, so the bound is generous.
constexpr int kReadTries = 64;
constexpr auto kLockPause = std::chrono::milliseconds(10);

// The file rule of state.json and state.lock: a regular file with one link, bits 0600, owned by us.
bool private_file(const base::FileIdentity& id) { return base::require_private_file(id, 0600).has_value(); }

// The core folder is kept by its checked path: check_core_folder checks it, each use opens it again.
base::CheckedPath checked(const fs::path& folder) { return base::CheckedPath(folder.native()); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The folder

Result<bool> check_core_folder(const fs::path& folder, bool create) {
  const std::string& text = folder.native();
  if (!folder.is_absolute() || !base::split_absolute_path(text)) return fail(kCoreStateCustody);

  // The folder itself and every ancestor up to "/": each one that exists must be a real directory (a
  // symbolic link is not).
  bool folder_exists = false;
  fs::path current = folder;
  while (!current.empty() && current.filename().empty() && current != current.root_path())
    current = current.parent_path();  // a trailing "/" names the same folder
  const fs::path self = current;
  while (true) {
    auto id = base::identity_of_path(current.native());
    if (id) {
      if (!id->is_directory()) return fail(kCoreStateCustody);
      if (current == self) folder_exists = true;
    } else if (id.error().kind != FsFailure::NotFound && id.error().error_number != ENOTDIR) {
      // ENOTDIR: an ancestor is not a folder; the walk refuses that ancestor when it reaches it.
      return fail(kCoreStateStorage);
    }
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }

  if (!folder_exists) {
    if (!create) return false;
    if (!checked(self).make_missing(0700)) return fail(kCoreStateStorage);
  }

  // The rule is the nine permission bits: a set-group-id bit handed down by the parent is not a custody
  // fault.
  auto id = base::identity_of_path(self.native());
  if (!id) return fail(kCoreStateStorage);
  if (!id->is_directory() || (id->mode & 0777) != 0700 || id->owner_uid != base::effective_uid()) {
    return fail(kCoreStateCustody);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Reading

namespace {

// What one attempt at reading state.json found.
struct RawRead {
  enum class Kind { bytes, absent, replaced } kind = Kind::absent;
  std::string bytes;
};

// True when the file we hold was renamed over by a writer of ours: a private file of ours that no name
// leads to any more. A writer always publishes by rename, so this is the benign race between a reader and
// a writer, not a custody fault, and the read is tried again. The name is not looked at: just after the
// rename, a lookup that began before it can still lead to the old file, which then shows no links too.
bool replaced_by_rename(const base::FileIdentity& held) {
  return held.links == 0 && held.is_regular() && (held.mode & 07777) == 0600 &&
         held.owner_uid == base::effective_uid();
}

Result<RawRead> read_state_once(const fs::path& folder) {
  auto opened = checked(folder).open_file(kStateFile);
  if (!opened) {
    if (opened.error().error_number == ENOENT) return RawRead{};
    return fail(kCoreStateCustody);
  }
  const base::UniqueFd fd = std::move(*opened);
  auto before = base::identity_of(fd.get());
  if (!before) return fail(kCoreStateStorage);
  if (replaced_by_rename(*before)) return RawRead{RawRead::Kind::replaced, {}};
  if (!private_file(*before) || before->bytes > kStateFileLimit) return fail(kCoreStateCustody);

  auto bytes = base::read_within(fd.get(), kStateFileLimit);
  // More than the limit arrived: the file grew during the read, a change of its generation.
  const bool grew = !bytes && base::is_too_large(bytes.error());
  if (!bytes && !grew) return fail(kCoreStateStorage);

  // The file must be the same file generation after the read as before it.
  auto after = base::identity_of(fd.get());
  if (!after) return fail(kCoreStateStorage);
  if (!grew && after->bytes == before->bytes && after->modified == before->modified &&
      after->modified_ns == before->modified_ns && replaced_by_rename(*after)) {
    return RawRead{RawRead::Kind::replaced, {}};
  }
  if (grew || !private_file(*after) || after->bytes != before->bytes ||
      after->modified != before->modified || after->modified_ns != before->modified_ns)
    return fail(kCoreStateCustody);
  return RawRead{RawRead::Kind::bytes, std::move(*bytes)};
}

}  // namespace

Result<std::optional<StateRead>> read_state(const CoreSetup& setup) {
  auto exists = check_core_folder(setup.folder, false);
  if (!exists) return propagate(exists);
  if (!*exists) return std::optional<StateRead>();

  Result<RawRead> raw = RawRead{RawRead::Kind::replaced, {}};
  for (int attempt = 0; attempt < kReadTries && raw && raw->kind == RawRead::Kind::replaced; ++attempt) {
    raw = read_state_once(setup.folder);
  }
  if (!raw) return propagate(raw);
  // Replaced on every try: a writer that never stops is not told apart from a custody fault.
  if (raw->kind == RawRead::Kind::replaced) return fail(kCoreStateCustody);
  if (raw->kind == RawRead::Kind::absent) return std::optional<StateRead>();

  auto document = parse_state_text(raw->bytes);
  if (!document) return fail(kCoreStateCorrupt);
  auto core = read_core(*document);
  if (!core) return fail(kCoreStateCorrupt);

  // In strict mode a stored selection other than the standard one is not an error here: the gate then
  // answers "not complete", and its offer, made for another product, is not judged against it.
  if (setup.strict_selection && !is_standard_selection(core->selection)) {
    Core without_offer = *core;
    without_offer.offer.reset();
    if (auto valid = validate_core(without_offer); !valid) return propagate(valid);
  } else if (auto valid = validate_core(*core); !valid) {
    return propagate(valid);
  }
  return std::optional<StateRead>(StateRead{std::move(*core), std::move(*document)});
}

// ---------------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr std::string_view kTempPrefix = ".state-";

// The writer pid of a temporary name ".state-<pid>-<ns>" (decimal digits only), or nothing.
std::optional<pid_t> temp_writer(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = name.substr(0, dash);
  const std::string_view nanos_text = name.substr(dash + 1);
  auto digits = [](std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid_text, 9) || !digits(nanos_text, 20)) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
  if (pid <= 0) return std::nullopt;
  return pid;
}

// A writer killed between making its temporary file and the rename leaves it behind for good. Called
// under the state lock: removes the temporaries of writers that no longer run (only our own name
// pattern, never this process's). Best effort; a name that cannot be removed stays for the next write.
void sweep_dead_writers(int dir_fd) {
  const pid_t self = ::getpid();
  base::remove_stale_temporaries(dir_fd, [self](std::string_view name) {
    auto pid = temp_writer(name);
    if (!pid || *pid == self) return false;
    return ::kill(*pid, 0) != 0 && errno == ESRCH;  // running, or not ours to signal: alive
  });
}

// The state file's temporaries: ".state-<pid>-<wall-clock ns>", the writer's pid read back by the sweep.
base::TempNameRule state_temp_rule(const base::Clock& clock) {
  return {[&clock] {
            auto since_epoch = clock.wall_now().time_since_epoch();
            long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
            return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
          },
          [](std::string_view name) { return temp_writer(name).has_value(); }};
}

}  // namespace

bool is_state_temp_name(std::string_view name) { return temp_writer(name).has_value(); }

Status write_state(const fs::path& folder, const Json& document, const base::Clock& clock) {
  auto core = read_core(document);
  if (!core || !validate_core(*core)) return fail(kCoreStateCorrupt);
  std::string text = base::compact_json(document);
  if (text.size() > kStateFileLimit) return fail(kCoreStateStorage);

  auto dir = checked(folder).open();
  if (!dir) return fail(kCoreStateStorage);
  sweep_dead_writers(dir->get());
  auto placed = base::publish_file(dir->get(), kStateFile, text, state_temp_rule(clock), {.close_before_place = true});
  if (!placed) return fail(kCoreStateStorage);
  return {};
}

Status save_core(const fs::path& folder, const Core& core, const base::Clock& clock) {
  if (auto valid = validate_core(core); !valid) return valid;
  return write_state(folder, core_to_json(core), clock);
}

// ---------------------------------------------------------------------------------------------------
// The lock

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StateLock> lock_state(const fs::path& folder, const base::Clock& clock) {
  // The lock file may be made here: a change of the disk, through the seam as every write is.
  auto dir = checked(folder).open();
  if (!dir) return fail(kCoreStateCustody);
  auto opened = base::open_or_create_file_at(dir->get(), kLockFile, 0600);
  if (!opened) return fail(kCoreStateCustody);
  base::UniqueFd fd = std::move(*opened);
  auto id = base::identity_of(fd.get());
  if (!id) return fail(kCoreStateStorage);
  if (!private_file(*id)) return fail(kCoreStateCustody);

  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    auto locked = base::try_lock_exclusive(fd.get());
    if (locked) return StateLock(fd.release());
    bool held_elsewhere = locked.error().kind == FsFailure::Busy || locked.error().error_number == EINTR ||
                          locked.error().error_number == EWOULDBLOCK;
    if (!held_elsewhere) return fail(kCoreStateStorage);
    clock.sleep_for(kLockPause);
  }
  return fail(kCoreBusy);
}

// ---------------------------------------------------------------------------------------------------
// The gate

Result<bool> setup_complete(const CoreSetup& setup) {
  auto state = read_state(setup);
  if (!state) return propagate(state);
  if (!*state) return false;
  const Core& core = (*state)->core;
  if (core.phase != Phase::complete) return false;
  return !setup.strict_selection || is_standard_selection(core.selection);
}

Status require_setup_complete(const CoreSetup& setup) {
  auto complete = setup_complete(setup);
  if (!complete) return propagate(complete);
  if (!*complete) return fail(kCoreSetupIncomplete);
  return {};
}

}  // namespace tolva::core_setup
