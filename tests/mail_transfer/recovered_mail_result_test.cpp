/*
 * Checks that the receipt of a finished mail import can be rebuilt from the store on disk, and
 * that it stops verifying once the receipt, the store or the destination owner changes. The
 * fixture runs prepare, fill and rebuild_import_result to get a receipt, then reopens the store
 * without job or spool and hands both to verify_terminal_receipt. The answer is folded into one
 * string, "OK" or an error code, which the case tables compare. A receipt names the device and
 * inode of its store folder, so it must be taken again whenever the folder is rebuilt.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "src/base/digest.hpp"
#include "src/mail_transfer/recovered_mail_result.hpp"
#include "src/migration/owner_binding.hpp"
#include "tests/mail_transfer/recovered_store_fixture.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::read_file;
using tolva::testing::stat_of;
using tolva::testing::write_file;

class ImportResult : public RecoveredStore {
 protected:
  // A fresh store holding every item of the spool, and the receipt the mail phase would save for it.
  Json terminal_store(const VerifiedSpool& spool) {
    // Preparing over an existing store keeps what is there, so the folder has to go first for each
    // case to start from nothing.
    fs::remove_all(store());
    auto prepared = prepare(spool);
    EXPECT_TRUE(prepared) << prepared.error();
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and a default Json
    // goes back to the caller.
    if (!prepared) return Json();
    auto filled = fill(*prepared, spool);
    EXPECT_TRUE(filled) << filled.error();
    auto result = rebuild_import_result(*prepared);
    EXPECT_TRUE(result) << result.error();
    if (!result) return Json();
    return passive_import_result(*result).value_or(Json());
  }

  // What a later start answers: the store opened without the job, then the saved receipt verified.
  std::string later_start(const Json& receipt) {
    // Errors of opening and of verifying leave through the same string, so a case names the code
    // it wants and not the step that gives it.
    auto opened = open();
    if (!opened) return opened.error();
    auto verified = verify_terminal_receipt(*opened, receipt);
    return verified ? "OK" : verified.error();
  }

  fs::path item_file(const VerifiedSpool& spool, std::size_t index) const {
    return store() / recovery_slot_names(spool.manifest.items.at(index).recovery_id).target;
  }
};

TEST_F(ImportResult, ATerminalStoreRebuildsToItsReceiptOnEveryLaterStart) {
  populate(2, 1);
  const VerifiedSpool spool = stage_and_verify();
  const Json receipt = terminal_store(spool);
  // The count is unsigned 64-bit because the number kind matters: a saved receipt with a signed or
  // floating count is refused further down.
  const std::uint64_t count = spool.manifest.items.size();
  // Device and inode come from stat, and the manifest digest from the file in the spool, so the
  // expected receipt does not lean on values the store reports about itself.
  const struct stat lite = stat_of(lite_root());
  const struct stat folder = stat_of(store());
  const std::string owner = recovered_mail_owner_sha256("dev-1");
  const Json expected{{"schema", "TOLVA_PASSIVE_MAIL_IMPORT_RESULT_V1"},
                      {"outcome", "IMPORTED"},
                      {"job_id", kJobId},
                      {"manifest_sha256", base::sha256_hex(read_file(this->spool() / std::string(kManifestName)))},
                      {"snapshot_sha256", spool.manifest.source_cut_sha256},
                      {"items", count},
                      {"verified_items", count},
                      {"destination_binding",
                       {{"lite_root_device", static_cast<std::uint64_t>(lite.st_dev)},
                        {"lite_root_inode", static_cast<std::uint64_t>(lite.st_ino)},
                        {"recovered_mail_owner_sha256", owner}}},
                      {"passive_store_binding",
                       {{"root_device", static_cast<std::uint64_t>(folder.st_dev)},
                        {"root_inode", static_cast<std::uint64_t>(folder.st_ino)},
                        {"owner_sha256", owner}}}};
  EXPECT_TRUE(base::json_equal(receipt, expected)) << receipt.dump();
  EXPECT_EQ(later_start(receipt), "OK");
  // The receipt as the phase saves and reads it back: member order plays no part.
  auto reread = base::parse_strict_json(base::compact_json(receipt));
  ASSERT_TRUE(reread);
  EXPECT_EQ(later_start(*reread), "OK");
}

TEST_F(ImportResult, WithoutItemsTheOutcomeFollowsTheSourceProofs) {
  struct Case {
    const char* name;
    std::function<void()> sources;
    const char* outcome;
  };
  // Both cases end with zero items, so the count cannot decide the outcome: a source that exists
  // but is empty is IMPORTED, and only the lack of any source is ABSENT.
  const Case cases[] = {
      {"no mail source at all", [] {}, "ABSENT"},
      {"an empty House reply store", [&] { write_house_store(Json::array()); }, "IMPORTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case must not meet the spool or state of the first. These calls also have to
    // stand before the local variable spool, which hides the fixture's method from its declaration
    // on.
    fs::remove_all(spool());
    fs::remove_all(state());
    c.sources();
    const VerifiedSpool spool = stage_and_verify();
    const Json receipt = terminal_store(spool);
    EXPECT_EQ(receipt["outcome"], c.outcome);
    EXPECT_EQ(receipt["items"], 0u);
    EXPECT_EQ(receipt["verified_items"], 0u);
    EXPECT_EQ(later_start(receipt), "OK");
  }
}

TEST_F(ImportResult, ASavedReceiptThatDiffersInAnyMemberOrNumberKindIsAMismatch) {
  populate(1, 0);
  const VerifiedSpool spool = stage_and_verify();
  const Json receipt = terminal_store(spool);
  const std::uint64_t count = spool.manifest.items.size();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  // The first two edits keep the numeric value and change only its kind, so a comparison by value
  // alone would let them pass.
  const Case cases[] = {
      {"items as a floating number", [&](Json& r) { r["items"] = static_cast<double>(count); }},
      {"items as a signed number", [&](Json& r) { r["items"] = static_cast<std::int64_t>(count); }},
      {"one extra member", [](Json& r) { r["note"] = "x"; }},
      {"one member missing", [](Json& r) { r.erase("verified_items"); }},
      {"another outcome", [](Json& r) { r["outcome"] = "ABSENT"; }},
      {"another store folder",
       [](Json& r) {
         // Adding to the unsigned value keeps its number kind, so the mismatch comes from the
         // inode value alone.
         Json& inode = r["passive_store_binding"]["root_inode"];
         inode = inode.get<std::uint64_t>() + 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so edits do not pile up.
    Json saved = receipt;
    c.edit(saved);
    EXPECT_EQ(later_start(saved), "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH");
  }
  // The unedited receipt still verifies, so the refusals came from the edits and left the store as
  // it was.
  EXPECT_EQ(later_start(receipt), "OK");
}

// After the receipt is saved the store must never change: each change is caught on the next start.
TEST_F(ImportResult, AStoreChangedAfterItsReceiptNoLongerVerifies) {
  // The cases below reach for items 0 and 1, so the spool must hold at least two.
  populate(1, 0);
  const VerifiedSpool spool = stage_and_verify();
  const auto rewrite_ledger = [&](const std::function<void(Ledger&)>& edit) {
    Ledger ledger = ledger_on_disk();
    edit(ledger);
    write_ledger(ledger);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* want;
  };
  const Case cases[] = {
      {"item touched",
       [&] {
         // The access time is left alone and the modification time set to 1,000,000 seconds after
         // the epoch. Bytes and inode stay the same, so only the file's times can give the change
         // away.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, item_file(spool, 0).c_str(), times, 0), 0);
       },
       "MAIL_TRANSFER_RECOVERY_DATA_CHANGED"},
      {"item rewritten with the same bytes",
       [&] {
         // The bytes must be read before the file is removed; the item then returns as a newly
         // created file with equal content.
         const fs::path path = item_file(spool, 0);
         const std::string bytes = read_file(path);
         fs::remove(path);
         write_file(path, bytes);
       },
       "MAIL_TRANSFER_RECOVERY_DATA_CHANGED"},
      {"item removed", [&] { fs::remove(item_file(spool, 1)); }, "MAIL_TRANSFER_RECOVERY_DATA_MISSING"},
      {"item linked under a second name",
       [&] { fs::create_hard_link(item_file(spool, 0), temp_.path() / "copy.json"); },
       "MAIL_TRANSFER_JOURNAL_FILE_CUSTODY"},
      {"a stranger's file in the store", [&] { write_file(store() / "notes.txt", "x"); },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"an entry back to PREPARED with no item left to read",
       [&] {
         // Item files are gone too, yet the wanted error is about the entry's state: an unfinished
         // entry has to be reported ahead of missing data.
         rewrite_ledger([](Ledger& l) { l.entries.begin()->second.state = kIntentPrepared; });
         for (std::size_t i = 0; i < spool.manifest.items.size(); ++i) fs::remove(item_file(spool, i));
       },
       "MAIL_TRANSFER_IMPORT_NOT_TERMINAL"},
      {"an entry missing", [&] { rewrite_ledger([](Ledger& l) { l.entries.erase(l.entries.begin()); }); },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"store folder copied into a new folder",
       [&] {
         // Renaming keeps the old folder and its inode in use, so the copy at the store path must
         // get a different inode. The mode is set back to 0700 so that the folder's identity is
         // the only thing wrong.
         const fs::path moved = lite_root() / "moved";
         fs::rename(store(), moved);
         fs::copy(moved, store());
         fs::permissions(store(), fs::perms::owner_all, fs::perm_options::replace);
       },
       "MAIL_TRANSFER_RECOVERY_ROOT"},
      {"destination owner changed", [&] { destination_.broken = true; }, "TWIN_DESTINATION_OWNER_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json receipt = terminal_store(spool);
    // Proves the store was good before the change, so the error below belongs to the change.
    ASSERT_EQ(later_start(receipt), "OK");
    c.change();
    EXPECT_EQ(later_start(receipt), c.want);
    // The owner flag and the moved folder lie outside the store, so rebuilding the store would not
    // reset them.
    destination_.broken = false;
    fs::remove_all(lite_root() / "moved");
  }
}

// An item file whose bytes are the manifest's but whose delivery state the manifest records otherwise.
TEST_F(ImportResult, AnItemThatDiffersFromItsManifestEntryIsABindingFault) {
  populate(0, 0);
  VerifiedSpool spool = stage_and_verify();
  auto sending = std::find_if(spool.manifest.items.begin(), spool.manifest.items.end(),
                              [](const Item& i) { return i.source_state == "SENDING"; });
  ASSERT_NE(sending, spool.manifest.items.end());
  // The recovery id does not cover the source state, so the manifest stays self-consistent.
  sending->source_state = "SENT";
  // SENT is itself a valid state, so the manifest passes its own check and the fault stays hidden
  // until the item is read.
  ASSERT_TRUE(check_spool_manifest(spool.manifest));
  // The edit changed the manifest's bytes, so the digest is computed again; a stale one would stop
  // preparation early.
  spool.manifest_sha256 = base::sha256_hex(write_spool_manifest(spool.manifest).value());
  // The verifier is given the edited spool, so preparation and filling both succeed and the
  // disagreement is left for rebuild_import_result to find.
  auto store = prepare(spool, TestSpoolVerifier{spool});
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(fill(*store, spool));
  auto result = rebuild_import_result(*store);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "MAIL_TRANSFER_RECOVERY_DATA_BINDING");
}

}  // namespace
}  // namespace tolva::migration::testing
