#include "src/outgoing/record_writer.hpp"

#include <unistd.h>

#include <utility>

#include "src/base/digest.hpp"
#include "src/base/private_files.hpp"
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
  std::string_view temp_name;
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
  // A temporary longer than the content is not this write's either.
  auto same = base::compare_within(reopened->get(), w.content, w.content.size());
  if (!same && !base::is_too_large(same.error())) return fail("JOURNAL_READ_FAILED");
  if (!same || !*same) return fail("JOURNAL_TEMP_CUSTODY");
  if (auto ok = verify_same_temp(w, reopened->get()); !ok) return ok;
  return check_journal_lock(w.lock);
}

// The read back after the folder sync: the target holds exactly the content and is this write's file.
Status verify_placed_record(const StagedWrite& w) {
  // The read back starts with the lock check.
  auto back = journal_file_equals(w.lock, w.name, w.content);
  if (!back) return propagate(back);
  if (*back != base::StoredMatch::Same) return fail("JOURNAL_POSTVERIFY_FAILED");
  auto same = is_same_file(w.lock.root().fd(), w.name, w.temp_fd);
  if (!same) return propagate(same);
  if (!*same) return fail("JOURNAL_POSTVERIFY_FAILED");
  return {};
}

// The codes of a publication step's own failure.
std::string_view step_code(base::PublishStep step) {
  switch (step) {
    case base::PublishStep::create: return "JOURNAL_TEMP_FAILED";
    case base::PublishStep::write: return "JOURNAL_WRITE_FAILED";
    // One fsync is the full flush on Linux. A failed sync is never retried: after it the kernel may have
    // dropped the dirty pages, so a second sync could report success for data that never reached the disk.
    case base::PublishStep::sync: return "JOURNAL_SYNC_FAILED";
    case base::PublishStep::check: break;
    case base::PublishStep::place: return "JOURNAL_RENAME_FAILED";
    case base::PublishStep::sync_folder: return "JOURNAL_DIRECTORY_SYNC_FAILED";
  }
  return "JOURNAL_TEMP_CUSTODY";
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
  if (name.find('\0') != std::string_view::npos) return fail("INVALID_JOURNAL_NAME");
  const int dir = lock.root().fd();
  auto recorded = entry_identity(dir, name);
  if (!recorded) return propagate(recorded);
  const base::TempNameRule names{[&] { return base::random_temp_name(".tmp-", "", random); }, {}};
  auto staged_write = [&](const base::StagedFile& staged) {
    return StagedWrite{lock, name, content, guard, *recorded, staged.name(), staged.fd(), cas};
  };
  Status stopped;
  auto go_on_if = [&stopped](Status ok) {
    stopped = std::move(ok);
    return stopped.has_value();
  };
  const base::Publication how{
      // The compare-and-swap read is made again among the last checks, right before the rename: one more
      // after the sync, with nothing but the guard between them, would read the same file twice.
      .check = [&](const base::StagedFile& staged) { return go_on_if(verify_staged_record(staged_write(staged))); },
      .after =
          [&](base::PublishStep done, const base::StagedFile& staged) {
            if (done == base::PublishStep::create) return go_on_if(check_private_file(staged.fd()));
            if (done == base::PublishStep::sync_folder) return go_on_if(verify_placed_record(staged_write(staged)));
            return true;
          },
      // Whatever happened: this write's temporary goes, but only while the name still leads to it.
      .may_remove =
          [dir](const base::StagedFile& staged) {
            auto still = is_same_file(dir, staged.name(), staged.fd());
            return still && *still;
          }};
  auto placed = base::publish_file(dir, name, content, names, how);
  if (placed) return {};
  if (placed.error().by_store) return stopped;
  return fail(step_code(placed.error().step));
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
