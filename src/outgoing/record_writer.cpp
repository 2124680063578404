#include "src/outgoing/record_writer.hpp"

#include <unistd.h>

#include <utility>

#include "src/base/atomic_publish.hpp"
#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/result.hpp"

namespace tolva::outgoing {

namespace {


// The compare-and-swap rule, applied to a fresh read each time. The digest of content already seen is
// not taken again: equal bytes have the equal digest.
class CasCheck {
 public:
  CasCheck(const JournalLock& lock, std::string_view name, const Expectation& expected)
      : lock_(lock), name_(name), expected_(expected) {}
  // Bytes the caller holds, with their digest, count as seen: the first read compares with them.
  CasCheck(const JournalLock& lock, std::string_view name, const Expectation& expected, const HeldContent& held)
      : CasCheck(lock, name, expected) {
    seen_.emplace(std::string(held.bytes), std::string(held.sha256));
  }

  Status run() {
    if (seen_) {
      // Bytes read before in this write are compared as the file is read again, without a copy: while
      // they are equal, so is their digest.
      auto same = journal_file_equals(lock_, name_, seen_->first);
      if (!same) return propagate(same);
      if (*same == base::StoredMatch::Absent) return fail("JOURNAL_CAS_CONFLICT");  // present before, absent now
      if (*same == base::StoredMatch::Same) return compare_seen();
    }
    auto current = read_journal_bytes(lock_, name_);
    if (!current) return propagate(current);
    if (!*current) {
      if (!expected_) return {};
      return fail("JOURNAL_CAS_CONFLICT");
    }
    if (!expected_) return fail("JOURNAL_CAS_CONFLICT");
    seen_.emplace(std::move(**current), "");
    seen_->second = base::sha256_hex(seen_->first);
    return compare_seen();
  }

 private:
  Status compare_seen() const {
    if (seen_->second != *expected_) return fail("JOURNAL_CAS_CONFLICT");
    return {};
  }

  const JournalLock& lock_;
  std::string_view name_;
  const Expectation& expected_;
  std::optional<std::pair<std::string, std::string>> seen_;  // bytes read and their digest
};

// One write after its temporary exists.
struct StagedWrite {
  const JournalLock& lock;
  std::string_view name;
  std::string_view content;
  const CustodyGuard& guard;
  std::optional<FileKey> recorded;  // the target's identity before the temporary was made
  std::string temp_name;
  int temp_fd;
  CasCheck& cas;
};

Status verify_same_temp(const StagedWrite& w, int fd) {
  auto same = is_same_file(w.lock.root().fd(), w.temp_name, fd);
  if (!same) return propagate(same);
  if (!*same) return fail("JOURNAL_TEMP_CUSTODY");
  return {};
}

// The last checks before the rename: the caller still may write, the target is as expected and is the
// same file as before, and the temporary is still this write's file holding exactly the content.
Status verify_staged_record(const StagedWrite& w) {
  if (auto ok = w.guard.run(); !ok) return ok;
  // Each compare-and-swap read starts with the lock check; one more right before it would see the same.
  if (auto ok = w.cas.run(); !ok) return ok;
  auto now = entry_identity(w.lock.root().fd(), w.name);
  if (!now) return propagate(now);
  if (*now != w.recorded) return fail("JOURNAL_CAS_CONFLICT");
  if (auto ok = verify_same_temp(w, w.temp_fd); !ok) return ok;
  auto reopened = base::open_file_at(w.lock.root().fd(), w.temp_name);
  if (!reopened) return fail("JOURNAL_TEMP_CUSTODY");
  auto again = private_file_identity(reopened->get());
  if (!again) return propagate(again);
  auto held = base::identity_of(w.temp_fd);
  if (!held || held->key() != again->key()) return fail("JOURNAL_TEMP_CUSTODY");
  auto bytes = base::read_compare(reopened->get(), w.content, w.content.size() + 1);
  if (!bytes) return fail("JOURNAL_READ_FAILED");
  if (!bytes->equal) return fail("JOURNAL_TEMP_CUSTODY");
  if (auto ok = verify_same_temp(w, reopened->get()); !ok) return ok;
  return check_journal_lock(w.lock);
}

Status commit_private_record(const StagedWrite& w) {
  if (auto ok = check_private_file(w.temp_fd); !ok) return ok;
  if (!base::write_all(w.temp_fd, w.content)) return fail("JOURNAL_WRITE_FAILED");
  // One fsync is the full flush on Linux. A failed sync is never retried: after it the kernel may have
  // dropped the dirty pages, so a second sync could report success for data that never reached the disk.
  if (!base::sync_fd(w.temp_fd)) return fail("JOURNAL_SYNC_FAILED");
  // The compare-and-swap read is made again among the last checks, right before the rename: one more
  // here, with nothing but the guard between them, would read the same file twice.
  if (auto ok = verify_staged_record(w); !ok) return ok;
  const int dir = w.lock.root().fd();
  if (!base::rename_replace_at(dir, w.temp_name, w.name)) return fail("JOURNAL_RENAME_FAILED");
  if (!base::sync_fd(dir)) return fail("JOURNAL_DIRECTORY_SYNC_FAILED");
  // The read back starts with the lock check.
  auto back = journal_file_equals(w.lock, w.name, w.content);
  if (!back) return propagate(back);
  if (*back != base::StoredMatch::Same) return fail("JOURNAL_POSTVERIFY_FAILED");
  auto same = is_same_file(dir, w.name, w.temp_fd);
  if (!same) return propagate(same);
  if (!*same) return fail("JOURNAL_POSTVERIFY_FAILED");
  return {};
}

}  // namespace

Status CustodyGuard::run() const {
  if (!check_ || check_()) return {};
  return fail(code_);
}

namespace {

Status write_with_check(const JournalLock& lock, std::string_view name, CasCheck& cas,
                               std::string_view content, const CustodyGuard& guard, base::RandomSource& random) {
  if (!is_journal_name(name)) return fail("JOURNAL_NAME_CUSTODY");
  if (content.size() > kPrivateRootFileLimit) return fail("JOURNAL_SIZE_LIMIT");
  if (auto ok = check_journal_lock(lock); !ok) return ok;
  if (auto ok = guard.run(); !ok) return ok;
  if (auto ok = cas.run(); !ok) return ok;
  std::string temp_name = base::random_temp_name(".tmp-", "", random);
  if (temp_name.find('\0') != std::string::npos || name.find('\0') != std::string_view::npos) {
    return fail("INVALID_JOURNAL_NAME");
  }
  const int dir = lock.root().fd();
  auto recorded = entry_identity(dir, name);
  if (!recorded) return propagate(recorded);
  auto temp = base::create_file_at(dir, temp_name, 0600);
  if (!temp) return fail("JOURNAL_TEMP_FAILED");
  StagedWrite w{lock, name, content, guard, *recorded, temp_name, temp->get(), cas};
  auto outcome = commit_private_record(w);
  // Whatever happened: this write's temporary goes, but only while the name still leads to it.
  if (auto still = is_same_file(dir, temp_name, temp->get()); still && *still) {
    (void)base::unlink_at(dir, temp_name);
  }
  return outcome;
}

}  // namespace

Status write_private_record(const JournalLock& lock, std::string_view name, const Expectation& expected,
                                   std::string_view content, const CustodyGuard& guard,
                                   base::RandomSource& random) {
  CasCheck cas(lock, name, expected);
  return write_with_check(lock, name, cas, content, guard, random);
}

Status write_private_record(const JournalLock& lock, std::string_view name, const HeldContent& expected,
                                   std::string_view content, const CustodyGuard& guard,
                                   base::RandomSource& random) {
  const Expectation digest(std::string(expected.sha256));
  CasCheck cas(lock, name, digest, expected);
  return write_with_check(lock, name, cas, content, guard, random);
}

}  // namespace tolva::outgoing
