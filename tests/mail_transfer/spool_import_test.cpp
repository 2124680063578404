#include "src/mail_transfer/spool_import.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "src/base/digest.hpp"
#include "src/base/fs_seam.hpp"
#include "src/outgoing/journal.hpp"
#include "tests/mail_transfer/staged_spool.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/lone_fork.hpp"

namespace tolva::migration::testing {
namespace {

using base::FsCall;
using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

// Runs `action` at a chosen file-system call: `offset` calls (of any kind) after the `nth` call of `kind`.
base::FsCallHook at_call(FsCall kind, std::uint64_t nth, std::uint64_t offset, std::function<void()> action) {
  struct Count {
    std::uint64_t of_kind = 0;
    std::optional<std::uint64_t> left;
    bool done = false;
  };
  auto count = std::make_shared<Count>();
  return [=](FsCall call, std::uint64_t) {
    if (count->done) return 0;
    if (!count->left && call == kind && ++count->of_kind == nth) count->left = offset;
    if (count->left) {
      if (*count->left == 0) {
        count->done = true;
        action();
      } else {
        --*count->left;
      }
    }
    return 0;
  };
}

// Records every call that changes the disk from now on (the lock's open of its existing lock file does not).
std::shared_ptr<std::vector<FsCall>> record_changing_calls() {
  auto calls = std::make_shared<std::vector<FsCall>>();
  base::set_fs_call_hook([calls](FsCall call, std::uint64_t) {
    if (call != FsCall::open) calls->push_back(call);
    return 0;
  });
  return calls;
}

class SpoolImport : public StagedChannel {
 protected:
  fs::path store() const { return lite_root() / "recovered-mail-v1"; }

  Result<VerifiedSpool> verified() { return verify_passive_spool(spool().string(), staged_.manifest_sha256, job_); }

  Result<RecoveredMailStore> prepare(const VerifiedSpool& spool) {
    const SpoolVerifier verifier = [](std::string_view path, std::string_view digest, const TransferJob& job) {
      return verify_passive_spool(path, digest, job);
    };
    return prepare_recovered_mail_store(lite_root().string(), destination_, job_, spool, verifier);
  }

  // The mail phase's import half after staging: verify the spool, prepare the store, import.
  Result<SpoolImportRun> run_import() {
    auto spool = verified();
    if (!spool) return std::unexpected(spool.error());
    auto opened = prepare(*spool);
    if (!opened) return std::unexpected(opened.error());
    return import_passive_spool(*opened, *spool, job_, authority());
  }

  // The import run in a child that is killed at the chosen call; what it left stays on disk.
  void stop_import_at(FsCall kind, std::uint64_t nth, std::uint64_t offset) {
    const pid_t child = ::tolva::testing::fork_single_threaded();
    ASSERT_GE(child, 0);
    if (child == 0) {
      base::set_fs_call_hook(at_call(kind, nth, offset, [] { ::kill(::getpid(), SIGKILL); }));
      ::_exit(run_import() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  Manifest manifest() const {
    auto m = read_spool_manifest(read_file(spool() / std::string(kManifestName)));
    EXPECT_TRUE(m) << m.error();
    return m ? *m : Manifest{};
  }

  Ledger ledger() const {
    auto l = read_recovery_ledger(read_file(store() / std::string(kRecoveryLedgerName)));
    EXPECT_TRUE(l) << l.error();
    return l ? *l : Ledger{};
  }

  // The store's names, every temporary of the record writer shown as ".tmp-".
  std::set<std::string> store_names() const {
    std::set<std::string> names;
    for (const auto& name : names_in(store())) names.insert(outgoing::is_temp_name(name) ? ".tmp-" : name);
    return names;
  }

  std::map<std::string, std::string> store_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(store())) files[entry.path().filename()] = read_file(entry.path());
    return files;
  }

  static std::set<std::string> base_names() {
    return {".outgoing.lock", std::string(kRecoveredHeaderName), std::string(kRecoveryLedgerName)};
  }

  // Every manifest item is in the store exactly once, under its target slot, with the spool's bytes and
  // a COMMITTED entry; nothing else is there; and a fresh open rebuilds the same terminal result.
  void expect_complete_store(const SpoolImportRun& run) {
    const Manifest m = manifest();
    std::set<std::string> expected = base_names();
    const Ledger l = ledger();
    EXPECT_EQ(l.entries.size(), m.items.size());
    for (const auto& item : m.items) {
      SCOPED_TRACE(item.filename);
      const SlotNames slots = recovery_slot_names(item.recovery_id);
      expected.insert(slots.target);
      EXPECT_EQ(read_file(store() / slots.target), read_file(spool() / item.filename));
      ASSERT_TRUE(l.entries.contains(item.recovery_id));
      EXPECT_EQ(l.entries.at(item.recovery_id).state, "COMMITTED");
      EXPECT_EQ(fs::hard_link_count(store() / slots.target), 1u);
    }
    EXPECT_EQ(names_in(store()), expected);
    EXPECT_EQ(run.result.items, m.items.size());
    EXPECT_EQ(run.result.verified_items, m.items.size());
    EXPECT_EQ(run.committed_now + run.committed_before, staged_.items);
    EXPECT_EQ(run.snapshot_sha256, staged_.source_cut_sha256);
    auto opened = open_recovered_mail_store(lite_root().string(), destination_);
    ASSERT_TRUE(opened) << opened.error();
    auto receipt = passive_import_result(run.result);
    ASSERT_TRUE(receipt) << receipt.error();
    auto again = verify_terminal_receipt(*opened, *receipt);
    EXPECT_TRUE(again) << again.error();
  }

  const Item& first_item() {
    items_ = manifest().items;
    return items_.front();
  }

  std::vector<Item> items_;
};

TEST_F(SpoolImport, EveryStagedItemArrivesOnceAsAPassiveCopy) {
  populate(2, 2);
  stage_spool();
  auto run = run_import();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->committed_now, 9u);
  EXPECT_EQ(run->committed_before, 0u);
  EXPECT_EQ(run->result.outcome, "IMPORTED");
  EXPECT_EQ(run->result.job_id, job_.job_id);
  EXPECT_EQ(run->result.manifest_sha256, staged_.manifest_sha256);
  expect_complete_store(*run);
  // The spool is only read.
  EXPECT_TRUE(verified());
}

TEST_F(SpoolImport, SpoolWithoutItemsImportsNothingAndWritesNothing) {
  stage_spool();
  auto spool = verified();
  ASSERT_TRUE(spool) << spool.error();
  auto opened = prepare(*spool);
  ASSERT_TRUE(opened) << opened.error();
  const auto before = store_files();
  const auto calls = record_changing_calls();
  auto run = import_passive_spool(*opened, *spool, job_, authority());
  base::set_fs_call_hook({});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(calls->empty()) << base::fs_call_name(calls->front());
  EXPECT_EQ(store_files(), before);
  EXPECT_EQ(run->committed_now, 0u);
  EXPECT_EQ(run->committed_before, 0u);
  EXPECT_EQ(run->result.outcome, "ABSENT");
}

TEST_F(SpoolImport, ImportAgainOnAFinishedStoreWritesNothing) {
  populate(1, 1);
  stage_spool();
  ASSERT_TRUE(run_import());
  auto spool = verified();
  ASSERT_TRUE(spool) << spool.error();
  auto opened = prepare(*spool);
  ASSERT_TRUE(opened) << opened.error();
  const auto before = store_files();
  const auto calls = record_changing_calls();
  auto run = import_passive_spool(*opened, *spool, job_, authority());
  base::set_fs_call_hook({});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(calls->empty()) << base::fs_call_name(calls->front());
  EXPECT_EQ(store_files(), before);
  EXPECT_EQ(run->committed_now, 0u);
  EXPECT_EQ(run->committed_before, staged_.items);
}

// A run killed at each point of one item's road leaves what that point leaves, and the next run resumes
// from there and finishes with every item in the store once. Calls counted in a fresh store: renames 1
// and 2 are the header and the empty ledger; the first item's stage slot is rename 3, its PREPARED entry
// rename 4, its publication link 1 and unlink 1, its COMMITTED entry rename 5.
TEST_F(SpoolImport, RunStoppedAnywhereOnAnItemsRoadResumes) {
  populate(1, 1);
  stage_spool();
  struct Row {
    const char* name;
    FsCall kind;
    std::uint64_t nth;
    std::uint64_t offset;
    std::vector<std::string> left;  // besides the lock, header and ledger: "stage", "target", ".tmp-"
    const char* state;              // the first item's entry: "" for none
  };
  const Row kRows[] = {
      {"before the stage slot is written", FsCall::rename, 2, 1, {}, ""},
      {"while the stage slot is written", FsCall::rename, 3, 0, {".tmp-"}, ""},
      {"after the stage slot, before its PREPARED entry", FsCall::rename, 4, 0, {"stage", ".tmp-"}, ""},
      {"after the PREPARED entry", FsCall::link, 1, 0, {"stage"}, "PREPARED"},
      {"during publication, both names linked", FsCall::unlink, 1, 0, {"stage", "target"}, "PREPARED"},
      {"after publication, before the COMMITTED entry", FsCall::rename, 5, 0, {"target", ".tmp-"}, "PREPARED"},
      {"after the COMMITTED entry", FsCall::rename, 6, 0, {"target", ".tmp-"}, "COMMITTED"},
  };
  const Item item = first_item();
  const SlotNames slots = recovery_slot_names(item.recovery_id);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(store());
    stop_import_at(row.kind, row.nth, row.offset);
    std::set<std::string> expected = base_names();
    for (const auto& name : row.left) {
      expected.insert(name == "stage" ? slots.stage : name == "target" ? slots.target : name);
    }
    EXPECT_EQ(store_names(), expected);
    const Ledger l = ledger();
    const auto entry = l.entries.find(item.recovery_id);
    EXPECT_EQ(entry == l.entries.end() ? "" : entry->second.state, row.state);
    EXPECT_LE(l.entries.size(), 1u);

    auto run = run_import();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->committed_before, std::string_view(row.state) == "COMMITTED" ? 1u : 0u);
    expect_complete_store(*run);
  }
}

// Faults an import cannot resume from stop it with their code and leave the store as they found it.
TEST_F(SpoolImport, FaultsStopTheImportWithTheirCode) {
  populate(1, 1);
  stage_spool();
  const Item item = first_item();
  const SlotNames slots = recovery_slot_names(item.recovery_id);
  const std::string spool_item = read_file(spool() / item.filename);
  struct Row {
    const char* name;
    bool before_prepare;  // a store left so by a stopped run, prepared again as the next start does
    std::function<void()> change;
    const char* want;
  };
  const Row kRows[] = {
      {"a PREPARED item with neither slot", true,
       [&] {
         stop_import_at(FsCall::link, 1, 0);
         fs::remove(store() / slots.stage);
       },
       "MAIL_TRANSFER_TRANSFER_STAGE_MISSING"},
      {"a file in the target slot of an item without entry", false,
       [&] { write_file(store() / slots.target, spool_item); }, "MAIL_TRANSFER_RECOVERY_UNREGISTERED_COLLISION"},
      {"a file in the stage slot of an item without entry", false,
       [&] { write_file(store() / slots.stage, "{}\n"); }, "MAIL_TRANSFER_RECOVERY_UNREGISTERED_COLLISION"},
      {"a spool item changed since it was verified", false,
       [&] { write_file(spool() / item.filename, spool_item + " "); }, "MAIL_TRANSFER_ITEM_CHANGED"},
      {"a ledger removed", false, [&] { fs::remove(store() / std::string(kRecoveryLedgerName)); },
       "MAIL_TRANSFER_RECOVERY_LEDGER"},
      {"a header rewritten with its own bytes", false,
       [&] {
         const fs::path header = store() / std::string(kRecoveredHeaderName);
         const std::string bytes = read_file(header);
         fs::remove(header);
         write_file(header, bytes);
       },
       "MAIL_TRANSFER_RECOVERY_HEADER_CHANGED"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(store());
    auto verified_spool = verified();
    ASSERT_TRUE(verified_spool) << verified_spool.error();
    if (row.before_prepare) row.change();
    auto opened = prepare(*verified_spool);
    ASSERT_TRUE(opened) << opened.error();
    if (!row.before_prepare) row.change();
    const auto before = store_files();
    auto run = import_passive_spool(*opened, *verified_spool, job_, authority());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), row.want);
    EXPECT_EQ(store_files(), before);
    write_file(spool() / item.filename, spool_item);
  }
}

TEST_F(SpoolImport, StoreOrSpoolOfAnotherJobIsRefused) {
  populate(1, 0);
  stage_spool();
  auto spool = verified();
  ASSERT_TRUE(spool) << spool.error();
  auto opened = prepare(*spool);
  ASSERT_TRUE(opened) << opened.error();
  VerifiedSpool other = *spool;
  other.manifest.items.pop_back();
  TransferJob other_job = job_;
  other_job.job_id = std::string(64, '8');
  for (const auto& [spool_given, job_given] : {std::pair{&other, &job_}, std::pair{&*spool, &other_job}}) {
    auto run = import_passive_spool(*opened, *spool_given, *job_given, authority());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "MAIL_TRANSFER_IMPORT_JOB");
  }
  EXPECT_TRUE(ledger().entries.empty());
}

// A lost lease or a changed owner stops the run before its next durable step; items already committed
// stay committed, and a later run with the authority back finishes.
TEST_F(SpoolImport, LostAuthorityStopsTheRunAtItsNextCheck) {
  populate(1, 1);
  stage_spool();
  struct Row {
    const char* name;
    FsCall kind;
    std::uint64_t nth;
    bool destination;  // the destination owner changes, else the lease is lost
    const char* want;
    std::size_t committed;
  };
  const Row kRows[] = {
      {"lease lost while the second item is linked", FsCall::link, 2, false, "MAIL_TRANSFER_TRANSFER_CHECKPOINT", 1},
      {"lease lost while a PREPARED entry is written", FsCall::rename, 4, false, "TWIN_MIGRATION_LEASE_CHANGED", 0},
      {"owner changed while a stage slot is written", FsCall::write, 3, true,
       "MAIL_TRANSFER_DESTINATION_OWNER_CHANGED", 0},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(store());
    base::set_fs_call_hook(at_call(row.kind, row.nth, 0, [&] {
      (row.destination ? destination_.broken : lease_.broken) = true;
    }));
    auto run = run_import();
    base::set_fs_call_hook({});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), row.want);
    std::size_t committed = 0;
    for (const auto& [id, intent] : ledger().entries) committed += intent.state == "COMMITTED" ? 1 : 0;
    EXPECT_EQ(committed, row.committed);
    lease_.broken = false;
    destination_.broken = false;
    auto again = run_import();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->committed_before, row.committed);
    expect_complete_store(*again);
  }
}

TEST_F(SpoolImport, LedgerChangedUnderTheRunIsAConflict) {
  populate(1, 0);
  stage_spool();
  const fs::path ledger_file = store() / std::string(kRecoveryLedgerName);
  base::set_fs_call_hook(at_call(FsCall::link, 1, 0, [&] { write_file(ledger_file, read_file(ledger_file) + " "); }));
  auto run = run_import();
  base::set_fs_call_hook({});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "MAIL_TRANSFER_JOURNAL_CAS_CONFLICT");
}

// SIGKILL at every file-system call of one import (the store's preparation included), then a run again:
// every item ends in the store exactly once.
TEST_F(SpoolImport, KilledAtEveryCallThenRunAgainHoldsEveryItemOnce) {
  // Two items are enough to pass every step of one item's road and the step from one item to the next.
  write_house_store(Json::array({house_row(0)}));
  write_native_store(Json::array({native_draft(0)}));
  stage_spool();
  ASSERT_EQ(staged_.items, 2u);
  const auto tried = tolva::testing::run_crash_points(
      [&](const tolva::testing::Acknowledge&) { return run_import().has_value(); },
      [&](const tolva::testing::CrashPoint& point) {
        SCOPED_TRACE(point.call);
        auto again = run_import();
        ASSERT_TRUE(again) << again.error();
        expect_complete_store(*again);
        fs::remove_all(store());
      });
  EXPECT_GT(tried, 2u * 10u);
}

}  // namespace
}  // namespace tolva::migration::testing
