/*
 * Puts content under a file name in one step, by way of a temporary file in the same folder.
 * publish_file drives the sequence through a StagedFile, whose settled_ flag decides whether its
 * destructor still has a temporary name to clear. The rename and link helpers do the placement,
 * and write_file_atomic adds a last look at the target to confirm that it is the file just placed.
 * Failures carry the step at which they arose, because one after the placement leaves the new file
 * under the target name.
 */
#include "src/base/atomic_publish.hpp"

#include "src/base/fs_seam.hpp"
#include "src/base/private_fs_internal.hpp"
#include "src/base/result.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolva::base {

using fs_internal::fail_errno;
using fs_internal::fail_kind;
using fs_internal::kReadWriteFlags;
using fs_internal::unlink_raw;

// The high half of each byte is written first, so 0xa7 adds "a7" and a leading zero is kept; the
// length is therefore the same for every draw.
std::string random_temp_name(std::string_view prefix, std::string_view suffix, RandomSource& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t raw[16];
  random.fill(raw);
  std::string name(prefix);
  for (std::uint8_t b : raw) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  name += suffix;
  return name;
}

FsResult<void> rename_replace_at(int dir_fd, std::string_view from, std::string_view to) {
  if (auto ok = check_file_name(from); !ok) return ok;
  if (auto ok = check_file_name(to); !ok) return ok;
  // The views need not end in a zero byte, so they are copied into strings for the system call. A
  // nonzero answer from the seam is taken as an errno, and the real call is skipped.
  std::string f(from), t(to);
  if (int injected = fs_seam_enter(FsCall::rename)) return fail_errno(injected);
  if (::renameat(dir_fd, f.c_str(), dir_fd, t.c_str()) != 0) return fail_errno(errno);
  return {};
}

FsResult<void> rename_exclusive_at(int dir_fd, std::string_view from, std::string_view to) {
  if (auto ok = check_file_name(from); !ok) return ok;
  if (auto ok = check_file_name(to); !ok) return ok;
  std::string f(from), t(to);
  if (int injected = fs_seam_enter(FsCall::rename)) return fail_errno(injected);
  // The kernel tests for the target and renames in one step, so no file can slip in between. A
  // file system without this flag gives an error; there is no fallback to a plain rename.
  if (::syscall(SYS_renameat2, dir_fd, f.c_str(), dir_fd, t.c_str(), RENAME_NOREPLACE) != 0) {
    return fail_errno(errno);
  }
  return {};
}

// After success both names lead to the same file, so the caller still has to remove `from`.
FsResult<void> link_at(int dir_fd, std::string_view from, std::string_view to) {
  if (auto ok = check_file_name(from); !ok) return ok;
  if (auto ok = check_file_name(to); !ok) return ok;
  std::string f(from), t(to);
  if (int injected = fs_seam_enter(FsCall::link)) return fail_errno(injected);
  if (::linkat(dir_fd, f.c_str(), dir_fd, t.c_str(), 0) != 0) return fail_errno(errno);
  return {};
}

FsResult<StagedFile> StagedFile::create(int dir_fd, std::string_view prefix, std::string_view suffix,
                                        RandomSource& random, std::uint32_t mode) {
  return create_named(dir_fd, random_temp_name(prefix, suffix, random), mode);
}

FsResult<StagedFile> StagedFile::create_named(int dir_fd, std::string name, std::uint32_t mode) {
  bool unread = false;
  return create_named(dir_fd, std::move(name), mode, unread);
}

FsResult<StagedFile> StagedFile::create_named(int dir_fd, std::string name, std::uint32_t mode, bool& unread) {
  // As create_file_at, but the status call that gives the file's key comes first: the mode is set only
  // when the umask left another one.
  unread = false;
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  if (int injected = fs_seam_enter(FsCall::open)) return fail_errno(injected);
  int raw;
  do {
    // O_EXCL makes a taken name an error instead of opening someone else's file. Only an
    // interrupted call is tried again.
    raw = ::openat(dir_fd, name.c_str(), kReadWriteFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail_errno(errno);
  UniqueFd fd(raw);
  auto id = identity_of(fd.get());
  // Set before the mode is touched, so a failed set_mode, which also ends up in `id`, does not
  // count as an unread status. For example, mode 0660 under umask 022 creates the file as 0640,
  // and set_mode then restores 0660.
  unread = !id;
  if (id && id->permissions() != mode) {
    if (auto narrowed = set_mode(fd.get(), mode); !narrowed) id = std::unexpected(narrowed.error());
  }
  if (!id) {
    // No StagedFile exists yet to clean up, so the name is removed here; the descriptor closes
    // with `fd`.
    unlink_raw(dir_fd, name.c_str());
    return propagate(id);
  }
  return StagedFile(dir_fd, std::move(name), std::move(fd), id->key());
}

// The source is marked settled, so only the new object may remove the temporary name.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      key_(other.key_),
      settled_(std::exchange(other.settled_, true)) {}

StagedFile::~StagedFile() { discard(); }

// A lookup that fails counts as no, so discard then leaves the name alone.
bool StagedFile::still_named() const {
  auto id = identity_at(dir_fd_, name_);
  return id && id->key() == key_;
}

void StagedFile::discard() {
  if (settled_) return;
  settled_ = true;
  if (still_named()) unlink_raw(dir_fd_, name_.c_str());
}

FsResult<void> StagedFile::close() {
  // The descriptor is released whatever the seam answers: a failed close still closes it.
  const int injected = fs_seam_enter(FsCall::close);
  // release() gives up ownership first, so the destructor cannot close the same number again.
  // errno is saved at once, before another call can change it. Name and key stay usable
  // afterwards, but fd() does not.
  const int closed = ::close(fd_.release());
  const int error = errno;
  if (injected != 0) return fail_errno(injected);
  if (closed != 0) return fail_errno(error);
  return {};
}

// A failed rename leaves the object unsettled, so the temporary is still removed on destruction
// unless keep() is called.
FsResult<void> StagedFile::replace(std::string_view target) {
  if (settled_) return fail_kind(FsFailure::NotFound);
  if (auto ok = rename_replace_at(dir_fd_, name_, target); !ok) return ok;
  settled_ = true;
  return {};
}

FsResult<void> StagedFile::publish_new(std::string_view target, bool by_link) {
  if (settled_) return fail_kind(FsFailure::NotFound);
  if (by_link) {
    if (auto ok = link_at(dir_fd_, name_, target); !ok) return ok;
    // Set before the unlink, so an error from that call comes back with the target already in
    // place and the temporary name left as it is.
    settled_ = true;
    // The target now holds the file; the temporary name is only a second link to drop.
    if (unlink_raw(dir_fd_, name_.c_str()) != 0) return fail_errno(errno);
    return {};
  }
  if (auto ok = rename_exclusive_at(dir_fd_, name_, target); !ok) return ok;
  settled_ = true;
  return {};
}

std::expected<FileKey, PublishFailure> publish_file(int dir_fd, std::string_view target, std::string_view bytes,
                                                    const TempNameRule& names, const Publication& how) {
  // The view is only read while this call runs, so the caller's bytes need to live no longer than
  // that.
  return publish_file(dir_fd, target, [bytes](int fd) { return write_all(fd, bytes); }, names, how);
}

std::expected<FileKey, PublishFailure> publish_file(int dir_fd, std::string_view target, const ContentWriter& write,
                                                    const TempNameRule& names, const Publication& how) {
  bool unread = false;
  auto staged = StagedFile::create_named(dir_fd, names.next(), how.mode, unread);
  if (!staged) return std::unexpected(PublishFailure{PublishStep::create, staged.error(), false, unread});
  // may_remove is asked while the file is still staged; the destructor removes the temporary on
  // return unless keep() was called. `by_store` marks a stop by a hook, where `error` stays empty.
  auto failed = [&](PublishStep step, FsError error = {}, bool by_store = false) {
    if (how.may_remove && !how.may_remove(*staged)) staged->keep();
    return std::unexpected(PublishFailure{step, error, by_store});
  };
  auto told = [&](PublishStep step) { return !how.after || how.after(step, *staged); };
  if (!told(PublishStep::create)) return failed(PublishStep::create, {}, true);
  if (auto ok = write(staged->fd()); !ok) return failed(PublishStep::write, ok.error());
  if (!told(PublishStep::write)) return failed(PublishStep::write, {}, true);
  if (auto ok = staged->sync(); !ok) return failed(PublishStep::sync, ok.error());
  // The hooks for sync and check run after this close, so with close_before_place they must not
  // use the descriptor.
  if (how.close_before_place) {
    if (auto ok = staged->close(); !ok) return failed(PublishStep::sync, ok.error());
  }
  if (!told(PublishStep::sync)) return failed(PublishStep::sync, {}, true);
  if (how.check && !how.check(*staged)) return failed(PublishStep::check, {}, true);
  if (!told(PublishStep::check)) return failed(PublishStep::check, {}, true);
  // The callback, when given, overrides the fixed option, and it runs after the check so that it
  // can use what the check found.
  const bool exclusive = how.exclusive_after_check ? how.exclusive_after_check() : how.exclusive;
  auto placed = exclusive ? staged->publish_new(target, how.by_link) : staged->replace(target);
  if (!placed) {
    if (how.keep_after_failed_place) staged->keep();
    return failed(PublishStep::place, placed.error());
  }
  // From here on the target holds the new file, and a failure does not undo that. If the folder
  // sync fails, the file is visible but its name may not survive a crash.
  if (!told(PublishStep::place)) return failed(PublishStep::place, {}, true);
  if (auto ok = sync_fd(dir_fd); !ok) return failed(PublishStep::sync_folder, ok.error());
  if (!told(PublishStep::sync_folder)) return failed(PublishStep::sync_folder, {}, true);
  return staged->key();
}

FsResult<FileIdentity> write_file_atomic(int dir_fd, std::string_view name, std::string_view bytes,
                                         RandomSource& random, const AtomicWriteOptions& options) {
  if (auto ok = check_file_name(name); !ok) return propagate(ok);
  // is_temporary stays empty because publish_file only calls `next`.
  const TempNameRule names{[&] { return random_temp_name(options.temp_prefix, options.temp_suffix, random); }, {}};
  auto placed = publish_file(dir_fd, name, bytes, names, {.mode = options.mode, .exclusive = options.exclusive});
  if (!placed) return std::unexpected(placed.error().error);
  auto published = identity_at(dir_fd, name);
  if (!published) return propagate(published);
  // Another writer may have replaced the target since the placement; a different key is reported
  // as Changed, not answered as this file's identity.
  if (published->key() != *placed) return fail_kind(FsFailure::Changed);
  return *published;
}

}  // namespace tolva::base
