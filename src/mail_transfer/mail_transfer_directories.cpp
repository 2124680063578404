#include "src/mail_transfer/mail_transfer_directories.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/base/private_files.hpp"
#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"

namespace tolva::migration {

namespace {


bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

Result<SourceStamp> stamp_of(int fd, std::string_view failure) {
  auto id = base::identity_of(fd);
  if (!id) return fail(failure);
  return *id;
}

Status flush_folder(int fd) {
  if (!base::sync_fd(fd)) return fail("TRANSFER_DIRECTORY_SYNC");
  return {};
}

Status run_guard(const TransferGuard& guard) {
  if (!guard) return {};
  return guard();
}

}  // namespace

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

Status check_transfer_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail("TRANSFER_NAME");
  }
  return {};
}

bool is_transfer_record_name(std::string_view name) {
  return name.size() == 37 && name.ends_with(".json") && base::is_lower_hex(name.substr(0, 32), 32);
}

bool same_pending_identity(const SourceStamp& a, const SourceStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.bytes == b.bytes && a.modified == b.modified &&
         a.modified_ns == b.modified_ns;
}

Result<std::optional<base::UniqueFd>> open_transfer_file(int dir_fd, std::string_view name) {
  if (auto ok = check_transfer_name(name); !ok) return propagate(ok);
  if (has_nul(name)) return fail("INVALID_JOURNAL_NAME");
  auto fd = base::open_file_at(dir_fd, name);
  if (!fd) {
    if (fd.error().kind == base::FsFailure::NotFound) return std::optional<base::UniqueFd>{};
    return fail("TRANSFER_FILE_CUSTODY");
  }
  return std::optional<base::UniqueFd>(std::move(*fd));
}

Result<std::optional<SourceStamp>> read_transfer_file(const PrivateRoot& root, std::string_view name) {
  if (auto ok = root.verify(); !ok) return propagate(ok);
  auto fd = open_transfer_file(root.fd(), name);
  if (!fd) return propagate(fd);
  if (!*fd) return std::optional<SourceStamp>{};
  if (auto ok = outgoing::check_private_file((*fd)->get()); !ok) return propagate(ok);
  auto stamp = stamp_of((*fd)->get(), "TRANSFER_FILE_CUSTODY");
  if (!stamp) return propagate(stamp);
  if (auto ok = root.verify(); !ok) return propagate(ok);
  return std::optional<SourceStamp>(*stamp);
}

Result<std::optional<SourceStamp>> read_locked_transfer_file(const JournalLock& lock, std::string_view name) {
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
  auto stamp = read_transfer_file(lock.root(), name);
  if (!stamp) return stamp;
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
  return stamp;
}

Result<std::vector<std::string>> list_transfer_directory(const JournalLock& lock) {
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
  if (auto ok = lock.root().verify(); !ok) return propagate(ok);
  auto listed = [&]() -> Result<std::vector<std::string>> {
    // The listing stops at the first name it refuses, so a folder of any size is read only so far.
    std::vector<std::string> names;
    Status refused;
    auto visited = base::visit_names_at(lock.root().fd(), [&](std::string_view name) {
      if (!base::is_valid_utf8(name)) {
        refused = fail("TRANSFER_NAME");
      } else if (names.size() == kTransferEntryLimit) {
        refused = fail("TRANSFER_ENTRY_LIMIT");
      } else {
        names.emplace_back(name);
      }
      return refused.has_value();
    });
    if (!refused) return propagate(refused);
    if (!visited) return fail("TRANSFER_LIST");
    std::stable_sort(names.begin(), names.end());
    return names;
  }();
  if (auto ok = lock.root().verify(); !ok) return propagate(ok);
  if (!listed) return listed;
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
  return listed;
}

Result<PrivateRoot> create_transfer_directory(const PrivateRoot& root, std::string_view name) {
  if (auto ok = check_transfer_name(name); !ok) return propagate(ok);
  if (auto ok = root.verify(); !ok) return propagate(ok);
  if (has_nul(name)) return fail("INVALID_JOURNAL_NAME");
  if (!base::make_dir_at(root.fd(), name, 0700)) return fail("TRANSFER_EXCLUSIVE_DIRECTORY");
  if (auto ok = flush_folder(root.fd()); !ok) return propagate(ok);
  if (auto ok = root.verify(); !ok) return propagate(ok);
  return PrivateRoot::open(join_path(root.path(), name));
}

Result<std::optional<PrivateRoot>> open_transfer_directory(const PrivateRoot& root, std::string_view name) {
  if (name.find('/') != std::string_view::npos) return fail("TRANSFER_NAME");
  if (auto ok = root.verify(); !ok) return propagate(ok);
  if (has_nul(name)) return fail("INVALID_JOURNAL_NAME");
  auto probe = base::open_dir_at(root.fd(), name);
  if (!probe) {
    if (probe.error().kind != base::FsFailure::NotFound) return fail("TRANSFER_DIRECTORY_CUSTODY");
    if (auto ok = root.verify(); !ok) return propagate(ok);
    return std::optional<PrivateRoot>{};
  }
  auto probed = base::identity_of(probe->get());
  if (!probed) return fail("TRANSFER_DIRECTORY_CUSTODY");
  auto opened = PrivateRoot::open(join_path(root.path(), name));
  if (!opened) return propagate(opened);
  auto walked = base::identity_of(opened->fd());
  if (!walked) return fail("TRANSFER_DIRECTORY_CUSTODY");
  if (walked->key() != probed->key()) return fail("TRANSFER_DIRECTORY_CHANGED");
  if (auto ok = root.verify(); !ok) return propagate(ok);
  return std::optional<PrivateRoot>(std::move(*opened));
}

namespace {

// The pending file rule alone: the file open at `fd` is the staged file by its identity.
Result<SourceStamp> check_pending_identity(const SourceStamp& expected, int fd) {
  auto id = base::identity_of(fd);
  if (!id || !id->is_regular() || id->permissions() != 0600 || id->owner_uid != base::effective_uid() ||
      (id->links != 1 && id->links != 2)) {
    return fail("TRANSFER_PENDING_CUSTODY");
  }
  const SourceStamp stamp = *id;
  if (!same_pending_identity(stamp, expected)) return fail("TRANSFER_PENDING_CUSTODY");
  return stamp;
}

}  // namespace

Result<SourceStamp> read_pending_transfer(const SourceStamp& expected, std::string_view expected_sha256, int fd) {
  auto checked = check_pending_identity(expected, fd);
  if (!checked) return checked;
  const SourceStamp stamp = *checked;
  std::string bytes(stamp.bytes, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("TRANSFER_PENDING_READ");
    done += static_cast<std::size_t>(n);
  }
  if (base::sha256_hex(bytes) != expected_sha256) return fail("TRANSFER_PENDING_BYTES");
  return stamp;
}

namespace {

// One publication's checks of the staged file before the final proof. The content is read and hashed
// once, by the first check; every later check of a descriptor whose pending identity (device, inode, size,
// modification time) is the expected one looks at that same file, so it is proved by its status alone.
// The final proof reads the content again whenever a name was linked or unlinked since; otherwise the
// target must still show the status-change time it had when its content was read.
class PendingProof {
 public:
  PendingProof(const SourceStamp& expected, std::string_view expected_sha256)
      : expected_(expected), expected_sha256_(expected_sha256) {}

  Result<SourceStamp> check(int fd) {
    if (read_stamp_) return check_pending_identity(expected_, fd);
    auto stamp = read_pending_transfer(expected_, expected_sha256_, fd);
    if (stamp) read_stamp_ = *stamp;
    return stamp;
  }
  // The stamp taken just before the content was read and hashed; nothing before that read.
  const std::optional<SourceStamp>& read_stamp() const { return read_stamp_; }
  const SourceStamp& expected() const { return expected_; }
  std::string_view expected_sha256() const { return expected_sha256_; }

 private:
  const SourceStamp& expected_;
  std::string_view expected_sha256_;
  std::optional<SourceStamp> read_stamp_;
};

// The last check of a publication, once the stage name is gone: the target alone, proved by identity, and
// by content unless this publication read it with nothing changed on disk since. The pending identity leaves
// the status-change time out (linking and unlinking move it), but a file rewritten in place can have its
// modification time set back, never its status-change time: a target not read again must show the very
// generation that was read.
Result<SourceStamp> prove_published(const JournalLock& lock, std::string_view target, const PendingProof& proof,
                                     bool changed_since_read, const TransferGuard& guard) {
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
  auto stamp = read_locked_transfer_file(lock, target);
  if (!stamp) return propagate(stamp);
  if (!*stamp) return fail("TRANSFER_TARGET_MISSING");
  if (!same_pending_identity(**stamp, proof.expected())) return fail("TRANSFER_PUBLICATION_CHANGED");
  if (changed_since_read || !proof.read_stamp()) {
    auto file = outgoing::read_journal_file(lock, target);
    if (!file) return propagate(file);
    if (!*file) return fail("TRANSFER_TARGET_MISSING");
    if ((*file)->sha256 != proof.expected_sha256()) return fail("TRANSFER_PUBLICATION_CHANGED");
  } else if ((*stamp)->generation() != proof.read_stamp()->generation()) {
    return fail("TRANSFER_PUBLICATION_CHANGED");
  }
  if (auto ok = run_guard(guard); !ok) return propagate(ok);
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
  return **stamp;
}

// After the target is linked beside the stage: both names lead to the staged file; the stage name goes.
Status drop_stage_name(const JournalLock& lock, std::string_view stage, int stage_fd, int target_fd,
                              PendingProof& proof, const TransferGuard& guard) {
  auto staged = proof.check(stage_fd);
  if (!staged) return propagate(staged);
  auto published = proof.check(target_fd);
  if (!published) return propagate(published);
  if (staged->links != 2 || published->links != 2) return fail("TRANSFER_PENDING_LINKS");
  const int dir = lock.root().fd();
  auto again = open_transfer_file(dir, stage);
  if (!again) return propagate(again);
  if (!*again) return fail("TRANSFER_STAGE_CHANGED");
  if (auto ok = proof.check((*again)->get()); !ok) return propagate(ok);
  if (!base::unlink_at(dir, stage)) return fail("TRANSFER_STAGE_UNLINK");
  if (auto ok = run_guard(guard); !ok) return ok;
  return flush_folder(dir);
}

}  // namespace

Result<SourceStamp> publish_transfer_stage(const JournalLock& lock, std::string_view stage, std::string_view target,
                                            const SourceStamp& expected, std::string_view expected_sha256,
                                            const TransferGuard& guard, const std::function<void()>& before_proof) {
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
  if (!is_transfer_record_name(stage) || !is_transfer_record_name(target)) return fail("TRANSFER_NAME");
  if (stage == target) return fail("TRANSFER_STAGE_TARGET");
  const int dir = lock.root().fd();
  auto stage_fd = open_transfer_file(dir, stage);
  if (!stage_fd) return propagate(stage_fd);
  auto target_fd = open_transfer_file(dir, target);
  if (!target_fd) return propagate(target_fd);

  PendingProof proof(expected, expected_sha256);
  if (!*target_fd) {
    if (!*stage_fd) return fail("TRANSFER_STAGE_MISSING");
    auto staged = proof.check((*stage_fd)->get());
    if (!staged) return propagate(staged);
    if (!(*staged == expected)) return fail("TRANSFER_STAGE_CHANGED");
    if (auto ok = run_guard(guard); !ok) return propagate(ok);
    if (auto ok = outgoing::check_journal_lock(lock); !ok) return propagate(ok);
    auto named = read_transfer_file(lock.root(), stage);
    if (!named) return propagate(named);
    if (!*named || !(**named == expected)) return fail("TRANSFER_STAGE_CHANGED");
    if (!base::link_at(dir, stage, target)) return fail("TRANSFER_TARGET_COLLISION");
    if (auto ok = run_guard(guard); !ok) return propagate(ok);
    if (auto ok = flush_folder(dir); !ok) return propagate(ok);
    auto linked = open_transfer_file(dir, target);
    if (!linked) return propagate(linked);
    if (!*linked) return fail("TRANSFER_TARGET_MISSING");
    *target_fd = std::move(*linked);
  }

  auto published = proof.check((**target_fd).get());
  if (!published) return propagate(published);
  if (*stage_fd) {
    if (auto ok = drop_stage_name(lock, stage, (*stage_fd)->get(), (**target_fd).get(), proof, guard); !ok) {
      return propagate(ok);
    }
  }
  if (before_proof) before_proof();
  // A present stage name was linked or unlinked above.
  return prove_published(lock, target, proof, stage_fd->has_value(), guard);
}

}  // namespace tolva::migration
