#include "src/house_client/unix_private.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "src/base/file_lock.hpp"
#include "src/base/private_files.hpp"
#include "src/base/result.hpp"

namespace tolva::house {
namespace {

using base::FsError;
using base::FsFailure;

constexpr std::string_view kNeedsOneName = "private record requires one normal filename";
constexpr std::string_view kNulInName = "NUL in private filename";
constexpr std::string_view kNeedsAbsolute = "private directory requires an absolute path";
constexpr std::string_view kDotComponents = "private directory cannot contain dot components";
constexpr std::string_view kDirMode =
    "private directory must already be current-UID owned mode 0700; existing permissions are not migrated";
constexpr std::string_view kRootChanged = "private root generation changed";
constexpr std::string_view kPathChanged = "private directory pathname generation changed";
constexpr std::string_view kRecordRules =
    "private record must be a current-UID owned, single-link, regular mode-0600 file";
constexpr std::string_view kChangedInValidation = "private record changed during metadata validation";
constexpr std::string_view kTooLarge = kPrivateReadLimitExceeded;
constexpr std::string_view kChangedDuringRead = "private record changed during read";
constexpr std::string_view kTargetChanged = "private target generation changed before replace";
constexpr std::string_view kPublicationMissing = "private publication missing";
constexpr std::string_view kPublicationChanged = "private publication generation changed";
constexpr std::string_view kLockGenerationChanged = "private lock generation changed";
constexpr std::string_view kLockDisappeared = "private lock disappeared";
constexpr std::string_view kLockPathnameChanged = "private lock pathname changed";
constexpr std::string_view kLockBusy = "private initialization/update lock busy";
constexpr std::string_view kLockReplaced = "private lock replaced while acquiring";
constexpr std::string_view kLockUnbound = "private update lock no longer binds this directory";

constexpr std::string_view kTempPrefix = ".tolva-private-";
constexpr std::string_view kTempSuffix = ".tmp";


// The operating system's own text for a failed call.
std::unexpected<std::string> os_failure(const FsError& error) { return std::unexpected(error.message()); }

bool is_private_record(const RecordGeneration& id) { return base::require_private_file(id, 0600).has_value(); }

bool is_private_folder(const RecordGeneration& id) {
  return base::require_private_directory(id, 0700).has_value();
}

// A lock file is the same lock while everything but its status-change time is unchanged (locking and
// reopening touch nothing else).
bool same_lock_identity(const RecordGeneration& a, const RecordGeneration& b) {
  return a.device == b.device && a.inode == b.inode && a.links == b.links && a.bytes == b.bytes &&
         a.modified == b.modified && a.modified_ns == b.modified_ns && a.owner_uid == b.owner_uid &&
         a.mode == b.mode;
}

// Opens an existing lock file and checks that it is the one whose status was just read.
Result<base::UniqueFd> open_lock_file(const PrivateDir& dir, const std::string& name,
                                      const RecordGeneration& seen) {
  auto fd = base::open_file_rw_at(dir.fd(), name);
  if (!fd) return os_failure(fd.error());
  auto opened = base::identity_of(fd->get());
  if (!opened) return os_failure(opened.error());
  if (!same_lock_identity(*opened, seen)) return fail(kLockGenerationChanged);
  return std::move(*fd);
}

// The generation a record's name shows, from its status alone; nothing when absent. Publication compares
// these whole generations before and after its write, so a file swapped in between never passes as the
// one first seen, and it needs no descriptor of the record.
Result<std::optional<RecordGeneration>> named_generation(const PrivateDir& dir, const std::string& name) {
  auto seen = base::identity_at(dir.fd(), name);
  if (!seen) {
    if (seen.error().kind == FsFailure::NotFound) return std::optional<RecordGeneration>{};
    return os_failure(seen.error());
  }
  if (!is_private_record(*seen)) return fail(kRecordRules);
  return std::optional<RecordGeneration>(*seen);
}

}  // namespace

Result<std::string> check_record_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(kNulInName);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(kNeedsOneName);
  }
  return std::string(name);
}

Result<PrivateDirRef> open_private_dir(const std::filesystem::path& path, bool create) {
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') return fail(kNeedsAbsolute);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (part == "." || part == "..") return fail(kDotComponents);
    start = end + 1;
  }
  for (start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (!part.empty()) {
      if (auto name = check_record_name(part); !name) return propagate(name);
    }
    start = end + 1;
  }

  auto chain = base::DirChain::open(text, create);
  if (!chain) return os_failure(chain.error());
  auto held = chain->identity();
  if (!held) return os_failure(held.error());
  if (!is_private_folder(*held)) return fail(kDirMode);

  auto dir = std::make_shared<const PrivateDir>(path, std::move(*chain));
  if (auto verified = verify_private_dir(*dir); !verified) return propagate(verified);
  return PrivateDirRef(std::move(dir));
}

Status verify_private_dir(const PrivateDir& dir) {
  // The rule runs on the fresh status of the folder itself, after every component compared equal, and on
  // its held descriptor.
  bool folder_rules_failed = false;
  const auto rule = [&](const base::FileIdentity& fresh) -> base::FsResult<void> {
    if (is_private_folder(fresh)) return {};
    folder_rules_failed = true;
    return std::unexpected(FsError{FsFailure::WrongMode, 0});
  };
  auto verified = dir.chain().verify(rule);
  if (!verified) {
    if (folder_rules_failed) return fail(kDirMode);
    switch (verified.error().kind) {
      case FsFailure::RootChanged: return fail(kRootChanged);
      case FsFailure::Changed: return fail(kPathChanged);
      default: return os_failure(verified.error());
    }
  }
  return {};
}

namespace {

// A record's generation and the descriptor it was read from.
struct OpenedRecord {
  RecordGeneration generation;
  base::UniqueFd fd;
};

// stat_private_record, keeping the descriptor it opened: a read goes on through it.
Result<std::optional<OpenedRecord>> open_private_record(const PrivateDir& dir, const std::string& name) {
  auto seen = base::identity_at(dir.fd(), name);
  if (!seen) {
    if (seen.error().kind == FsFailure::NotFound) return std::optional<OpenedRecord>{};
    return os_failure(seen.error());
  }
  if (!is_private_record(*seen)) return fail(kRecordRules);
  auto fd = base::open_file_at(dir.fd(), name);
  if (!fd) return os_failure(fd.error());
  auto opened = base::identity_of(fd->get());
  if (!opened) return os_failure(opened.error());
  if (opened->key() != seen->key() || !is_private_record(*opened)) return fail(kChangedInValidation);
  return std::optional<OpenedRecord>(OpenedRecord{*opened, std::move(*fd)});
}

}  // namespace

Result<std::optional<RecordGeneration>> stat_private_record(const PrivateDir& dir, std::string_view name) {
  auto checked = check_record_name(name);
  if (!checked) return propagate(checked);
  auto opened = open_private_record(dir, *checked);
  if (!opened) return propagate(opened);
  if (!opened->has_value()) return std::optional<RecordGeneration>{};
  return std::optional<RecordGeneration>((*opened)->generation);
}

Result<bool> private_record_exists(const PrivateDir& dir, std::string_view name,
                                   const std::function<void()>& before_recheck) {
  if (auto v = verify_private_dir(dir); !v) return propagate(v);
  auto generation = stat_private_record(dir, name);
  if (!generation) return propagate(generation);
  if (before_recheck) before_recheck();
  if (auto v = verify_private_dir(dir); !v) return propagate(v);
  return generation->has_value();
}

Result<std::optional<std::string>> read_private_record(const PrivateDir& dir, std::string_view name,
                                                       const std::function<void()>& before_recheck) {
  if (auto v = verify_private_dir(dir); !v) return propagate(v);
  auto checked = check_record_name(name);
  if (!checked) return propagate(checked);
  // The file is opened once: the descriptor whose generation was checked is the one read, so it is the
  // generation just read by construction.
  auto first = open_private_record(dir, *checked);
  if (!first) return propagate(first);
  // The walk after the work, like the one before it, proves every component again: a path that still
  // leads to the held folder through a link in its middle is not the folder's path.
  if (!first->has_value()) {
    if (before_recheck) before_recheck();
    if (auto v = verify_private_dir(dir); !v) return propagate(v);
    return std::optional<std::string>{};
  }
  const RecordGeneration generation = (*first)->generation;
  const base::UniqueFd& fd = (*first)->fd;
  if (generation.bytes > kPrivateReadLimit) return fail(kTooLarge);

  auto bytes = base::read_within(fd.get(), kPrivateReadLimit);
  if (!bytes) return base::is_too_large(bytes.error()) ? fail(kChangedDuringRead) : os_failure(bytes.error());

  auto after = base::identity_of(fd.get());
  if (!after) return os_failure(after.error());
  if (*after != generation) return fail(kChangedDuringRead);
  // The name's status must still be this very generation. Equal to the open descriptor's in every field,
  // it passes the record rules as that one did; opening it again would only show the same.
  auto named = named_generation(dir, *checked);
  if (!named) return propagate(named);
  if (!named->has_value() || **named != generation) return fail(kChangedDuringRead);

  if (before_recheck) before_recheck();
  if (auto v = verify_private_dir(dir); !v) return propagate(v);
  return std::optional<std::string>(std::move(*bytes));
}

Status publish_private_record(const PrivateDir& dir, std::string_view name, std::string_view bytes,
                              base::RandomSource& random, const std::function<void()>& before_replace) {
  return publish_private_record(dir, name, [bytes](int fd) { return base::write_all(fd, bytes); }, random,
                                before_replace);
}

Status publish_private_record(const PrivateDir& dir, std::string_view name, const base::ContentWriter& write,
                              base::RandomSource& random, const std::function<void()>& before_replace) {
  // The folder chain is walked from "/" just before the target is looked at again and replaced, and again
  // after the replacement: everything earlier works through the held descriptor (a folder swapped
  // meanwhile only receives a temporary file, removed again when the walk refuses), and a folder swapped
  // between the first walk and the rename answers its change instead of a success that wrote elsewhere.
  auto checked = check_record_name(name);
  if (!checked) return propagate(checked);
  auto before = named_generation(dir, *checked);
  if (!before) return propagate(before);

  // The publication removes its temporary name on every failure before the placement, while the name is
  // still ours. Its check walks the chain and looks at the target again: a rename over the very
  // generation first seen, or a link when the name was absent and still is, so that a record made by
  // someone else meanwhile is never replaced.
  Status stopped;
  bool present = false;
  const base::Publication how{
      .check =
          [&](const base::StagedFile&) {
            if (before_replace) before_replace();
            stopped = [&]() -> Status {
              if (auto v = verify_private_dir(dir); !v) return propagate(v);
              auto now = named_generation(dir, *checked);
              if (!now) return propagate(now);
              present = now->has_value();
              if (present != before->has_value() || (present && **before != **now)) return fail(kTargetChanged);
              return {};
            }();
            return stopped.has_value();
          },
      .by_link = true,
      .exclusive_after_check = [&] { return !present; }};
  const base::TempNameRule names{[&random] { return base::random_temp_name(kTempPrefix, kTempSuffix, random); },
                                 is_private_temp_name};
  auto placed = base::publish_file(dir.fd(), *checked, write, names, how);
  if (!placed) {
    if (placed.error().by_store) return stopped;
    return os_failure(placed.error().error);
  }

  if (auto v = verify_private_dir(dir); !v) return propagate(v);
  auto published = named_generation(dir, *checked);
  if (!published) return propagate(published);
  if (!published->has_value()) return fail(kPublicationMissing);
  if ((*published)->key() != *placed) return fail(kPublicationChanged);
  return {};
}

bool is_private_temp_name(std::string_view name) {
  return base::is_hex_temp_name(name, kTempPrefix, 32, kTempSuffix);
}

Result<bool> has_private_temporaries(const PrivateDir& dir) {
  auto names = base::list_names_at(dir.fd());
  if (!names) return os_failure(names.error());
  return std::any_of(names->begin(), names->end(), [](const std::string& name) { return is_private_temp_name(name); });
}

Status settle_private_publications(const PrivateDir& dir, std::span<const std::string_view> records) {
  if (auto v = verify_private_dir(dir); !v) return propagate(v);
  auto names = base::list_names_at(dir.fd());
  if (!names) return os_failure(names.error());
  bool removed = false;
  for (const auto& name : *names) {
    if (!is_private_temp_name(name)) continue;
    auto temp = base::identity_at(dir.fd(), name);
    if (!temp) {
      if (temp.error().kind == FsFailure::NotFound) continue;
      return os_failure(temp.error());
    }
    if (!temp->is_regular() || temp->owner_uid != base::effective_uid()) continue;
    bool settles = temp->links == 1;
    for (std::string_view record : records) {
      if (settles || temp->links != 2) break;
      auto target = base::identity_at(dir.fd(), record);
      settles = target && target->key() == temp->key();
    }
    if (!settles) continue;
    if (auto gone = base::unlink_at(dir.fd(), name); !gone && gone.error().kind != FsFailure::NotFound) {
      return os_failure(gone.error());
    }
    removed = true;
  }
  if (removed) {
    if (auto s = base::sync_fd(dir.fd()); !s) return os_failure(s.error());
  }
  return verify_private_dir(dir);
}

PrivateLock::PrivateLock(PrivateDirRef dir, std::string name, RecordGeneration identity, base::UniqueFd fd)
    : dir_(std::move(dir)), name_(std::move(name)), identity_(identity), fd_(std::move(fd)) {}

PrivateLock::~PrivateLock() {
  if (fd_) (void)base::unlock(fd_.get());
}

Result<PrivateLock> acquire_private_lock(const PrivateDirRef& dir, std::string_view name,
                                         std::chrono::nanoseconds wait, const base::Clock& clock) {
  if (auto v = verify_private_dir(*dir); !v) return propagate(v);
  auto checked = check_record_name(name);
  if (!checked) return propagate(checked);
  auto seen = stat_private_record(*dir, *checked);
  if (!seen) return propagate(seen);

  base::UniqueFd fd;
  if (seen->has_value()) {
    auto opened = open_lock_file(*dir, *checked, **seen);
    if (!opened) return propagate(opened);
    fd = std::move(*opened);
  } else {
    auto created = base::create_file_at(dir->fd(), *checked, 0600);
    if (created) {
      if (auto s = base::sync_fd(created->get()); !s) return os_failure(s.error());
      if (auto s = base::sync_fd(dir->fd()); !s) return os_failure(s.error());
      fd = std::move(*created);
    } else if (created.error().kind == FsFailure::Exists) {
      auto again = stat_private_record(*dir, *checked);
      if (!again) return propagate(again);
      if (!again->has_value()) return fail(kLockDisappeared);
      auto opened = open_lock_file(*dir, *checked, **again);
      if (!opened) return propagate(opened);
      fd = std::move(*opened);
    } else {
      return os_failure(created.error());
    }
  }

  auto identity = base::identity_of(fd.get());
  if (!identity) return os_failure(identity.error());

  // Before every try: the folder is still ours and the name still leads to the descriptor we lock.
  std::optional<std::string> custody_failure;
  auto before_try = [&]() -> base::FsResult<void> {
    if (auto v = verify_private_dir(*dir); !v) {
      custody_failure = v.error();
      return std::unexpected(FsError{FsFailure::Changed, 0});
    }
    auto named = stat_private_record(*dir, *checked);
    if (!named) {
      custody_failure = named.error();
      return std::unexpected(FsError{FsFailure::Changed, 0});
    }
    if (!named->has_value() || !same_lock_identity(**named, *identity)) {
      custody_failure = std::string(kLockPathnameChanged);
      return std::unexpected(FsError{FsFailure::Changed, 0});
    }
    return {};
  };
  auto locked = base::lock_exclusive_with_wait(fd.get(), clock, wait, before_try, kPrivateLockRetry);
  if (!locked) {
    if (custody_failure) return std::unexpected(*custody_failure);
    if (locked.error().kind == FsFailure::Busy) return fail(kLockBusy);
    return os_failure(locked.error());
  }

  PrivateLock lock(dir, *checked, *identity, std::move(fd));
  if (auto v = verify_private_dir(*dir); !v) return propagate(v);
  auto named = stat_private_record(*dir, *checked);
  if (!named) return propagate(named);
  if (!named->has_value() || !same_lock_identity(**named, *identity)) return fail(kLockReplaced);
  return lock;
}

Status lock_still_binds(const PrivateDirRef& dir, const PrivateLock& lock) {
  if (auto v = verify_private_dir(*dir); !v) return propagate(v);
  if (lock.dir().get() != dir.get()) return fail(kLockUnbound);
  auto named = stat_private_record(*dir, lock.name());
  if (!named) return propagate(named);
  if (!named->has_value() || !same_lock_identity(**named, lock.identity())) return fail(kLockUnbound);
  return {};
}

}  // namespace tolva::house
