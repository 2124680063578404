/*
 * Exercises the life of the recovered mail store on disk: creating it, resuming after a stop,
 * refusing what does not belong to it, and opening it again. Most tests stage a spool, bring the
 * store folder into some state by hand or through prepare and fill, then call prepare, open or
 * check_recovery_root and compare the error code and the names left in the folder. The same
 * leftovers appear in a refusing and a resuming table, and the pairs mark the line between them:
 * exact bytes in the right slot are resumed, other contents or places are refused. The case tables
 * share one spool, so each case removes the store folder when it is done.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "src/base/digest.hpp"
#include "src/mail_transfer/recovered_mail_result.hpp"
#include "src/migration/owner_binding.hpp"
#include "src/outgoing/journal.hpp"
#include "tests/mail_transfer/recovered_store_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::stat_of;
using tolva::testing::write_file;

const std::string kLock = ".outgoing.lock";
const std::string kHeader(kRecoveredHeaderName);
const std::string kLedger(kRecoveryLedgerName);
// A temporary's name alone decides nothing: under this one name the tests place both leftovers
// that are resumed and files that are refused, and contents or mode make the difference.
const std::string kTemp = ".tmp-0123456789abcdef0123456789abcdef";

// Replaces a file by a new one (a new inode) holding `bytes`.
void replace_file(const fs::path& path, const std::string& bytes) {
  // The old file still exists while the new one is written, so the two cannot share an inode. The
  // rename then leaves no extra name in the folder, which matters where a stray file is itself a
  // refusal.
  const fs::path temporary = path.string() + ".new";
  write_file(temporary, bytes);
  fs::rename(temporary, path);
}

class RecoveredMailStoreTest : public RecoveredStore {
 protected:
  // Makes the store folder by hand, as an interrupted creation leaves it.
  void make_store_folder(bool with_lock) {
    make_private_dir(store());
    if (with_lock) write_file(store() / kLock, "");
  }

  // The header this job's preparation writes into the store folder as it is now.
  std::string our_header_bytes(const VerifiedSpool& spool) {
    // The header carries the folder's device and inode, so the folder must exist before this is
    // called, and the bytes are of no use once the folder is made again.
    const struct stat st = stat_of(store());
    Header header;
    header.owner = recovered_mail_owner_sha256("dev-1");
    header.device = st.st_dev;
    header.inode = st.st_ino;
    header.manifest = spool.manifest;
    header.manifest_sha256 = spool.manifest_sha256;
    auto bytes = write_recovered_header(header);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
  }

  // Names of a store that holds the lock, header and ledger, and the target slots of `committed` items.
  std::set<std::string> store_names(const VerifiedSpool& spool, std::size_t committed) const {
    // Stage slots and temporaries are left out on purpose, so comparing with this set also proves
    // that none stayed behind. A count above the number of items is capped by the loop.
    std::set<std::string> names{kLock, kHeader, kLedger};
    for (std::size_t i = 0; i < committed && i < spool.manifest.items.size(); ++i) {
      names.insert(recovery_slot_names(spool.manifest.items[i].recovery_id).target);
    }
    return names;
  }

  // A prepared store whose first `count` items were filled (all when count is the item count).
  void fill_first(const VerifiedSpool& spool, std::size_t count) {
    // Preparation sees the full spool while fill sees a shortened item list, which leaves a store
    // that stopped partway. The count must not exceed the item count, because resize would then
    // append blank items.
    VerifiedSpool part = spool;
    part.manifest.items.resize(count);
    auto store = prepare(spool);
    ASSERT_TRUE(store) << store.error();
    auto filled = fill(*store, part);
    ASSERT_TRUE(filled) << filled.error();
  }

  // After a resumed preparation the store carries on: every item ends in it once and verifies.
  void expect_store_completes(const VerifiedSpool& spool) {
    // Preparing again is the resume step, and filling with the whole spool must cope with items
    // that are already committed. Comparing the exact set of names catches a leftover stage slot
    // or temporary as well as a missing item.
    auto store = prepare(spool);
    ASSERT_TRUE(store) << store.error();
    auto filled = fill(*store, spool);
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(names_in(this->store()), store_names(spool, spool.manifest.items.size()));
    auto result = rebuild_import_result(*store);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->verified_items, spool.manifest.items.size());
  }
};

TEST_F(RecoveredMailStoreTest, PreparingCreatesLockHeaderAndEmptyLedgerAndPreparingAgainWritesNothing) {
  populate(1, 1);
  const VerifiedSpool spool = stage_and_verify();
  auto first = prepare(spool);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(names_in(store()), store_names(spool, 0));
  EXPECT_EQ(tolva::testing::mode_of(store()), 0700u);
  for (const auto& name : {kLock, kHeader, kLedger}) EXPECT_EQ(tolva::testing::mode_of(store() / name), 0600u);

  // The folder is measured here with stat, so the header's device and inode are checked against
  // the file system and not against the returned store.
  const struct stat folder = stat_of(store());
  auto header = read_recovered_header(read_file(store() / kHeader));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->owner, recovered_mail_owner_sha256("dev-1"));
  EXPECT_EQ(header->device, static_cast<std::uint64_t>(folder.st_dev));
  EXPECT_EQ(header->inode, static_cast<std::uint64_t>(folder.st_ino));
  EXPECT_TRUE(same_manifest(header->manifest, spool.manifest));
  EXPECT_EQ(header->manifest_sha256, base::sha256_hex(read_file(this->spool() / std::string(kManifestName))));
  EXPECT_EQ(ledger_on_disk(), new_import_ledger(spool));
  EXPECT_EQ(first->owner, header->owner);

  // An unchanged inode shows that a file was not replaced through a rename; the ledger's
  // modification time also shows that it was not rewritten in place.
  const struct stat header_before = stat_of(store() / kHeader);
  const struct stat ledger_before = stat_of(store() / kLedger);
  // The first store object is still alive here. Since a held lock makes preparation fail as busy,
  // this also shows that a prepared store does not keep the lock.
  auto second = prepare(spool);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->header_stamp, first->header_stamp);
  EXPECT_EQ(second->device, first->device);
  EXPECT_EQ(second->inode, first->inode);
  EXPECT_EQ(second->manifest_sha256, first->manifest_sha256);
  EXPECT_EQ(stat_of(store() / kHeader).st_ino, header_before.st_ino);
  EXPECT_EQ(stat_of(store() / kLedger).st_ino, ledger_before.st_ino);
  EXPECT_EQ(stat_of(store() / kLedger).st_mtim.tv_nsec, ledger_before.st_mtim.tv_nsec);
  EXPECT_EQ(names_in(store()), store_names(spool, 0));
}

TEST_F(RecoveredMailStoreTest, AFreeChannelWithoutMailMakesAStoreWithoutItems) {
  // Nothing was populated, so the spool verifies with an empty manifest; the store still gets its
  // lock, header and ledger.
  const VerifiedSpool spool = stage_and_verify();
  ASSERT_TRUE(spool.manifest.items.empty());
  auto store = prepare(spool);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(names_in(this->store()), store_names(spool, 0));
  EXPECT_TRUE(ledger_on_disk().entries.empty());
}

TEST_F(RecoveredMailStoreTest, RefusalsBeforeTheStoreExistsCreateNothing) {
  populate(1, 0);
  const VerifiedSpool spool = stage_and_verify();
  VerifiedSpool colliding = spool;
  // The collision needs a second item whose id can be overwritten.
  ASSERT_GE(colliding.manifest.items.size(), 2u);
  // Ids that differ only after their 31st digit share both slot names.
  const std::string& first_id = colliding.manifest.items[0].recovery_id;
  // The 31 digits kept from the first id and 33 zeros make 64 characters, the usual length of an
  // id, so the shared slot names are what gets refused and not the id's length.
  colliding.manifest.items[1].recovery_id = first_id.substr(0, 31) + std::string(33, '0');
  VerifiedSpool wrong_digest = spool;
  // The items stay correct and only the digest is wrong, so this case stops at the spool check.
  wrong_digest.manifest_sha256 = std::string(64, '0');

  struct Case {
    const char* name;
    std::function<void()> before;
    std::string lite_root;
    VerifiedSpool spool;
    // The colliding case passes a verifier built from the colliding spool, so that it gets past
    // the spool check and reaches the slot names; the others use the default one.
    TestSpoolVerifier verifier;
    const char* want;
  };
  // The last path component equals that of a normal lite root, so the refusal has to come from
  // comparing the whole path.
  const std::string other_lite = (temp_.path() / "elsewhere" / "home.brask.tolva.lite").string();
  const Case cases[] = {
      {"lite root other than the job's", [] {}, other_lite, spool, {}, "MAIL_TRANSFER_DESTINATION_JOB"},
      {"spool no longer verifies", [] {}, lite_root().string(), wrong_digest, {}, "MAIL_TRANSFER_MANIFEST_CHANGED"},
      {"two items share slot names", [] {}, lite_root().string(), colliding, {colliding},
       "MAIL_TRANSFER_RECOVERY_ID_COLLISION"},
      {"destination owner changed", [&] { destination_.broken = true; }, lite_root().string(), spool, {},
       "TWIN_DESTINATION_OWNER_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Called directly because the lite root and the verifier vary from case to case.
    auto store = prepare_recovered_mail_store(c.lite_root, destination_, job_, c.spool, c.verifier);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.want);
    // The refusal must come before the folder is made; otherwise a rejected job would leave an
    // empty store behind.
    EXPECT_FALSE(fs::exists(this->store()));
    destination_.broken = false;
  }
}

// What the store finds that it did not make, or that contradicts its ledger, stops it; nothing is removed.
TEST_F(RecoveredMailStoreTest, ForeignOrContradictoryStoresAreRefusedAndLeftAsTheyAre) {
  populate(1, 1);
  const VerifiedSpool spool = stage_and_verify();
  const Item& first = spool.manifest.items[0];
  const SlotNames slots = recovery_slot_names(first.recovery_id);
  const std::string item_bytes = read_file(this->spool() / first.filename);
  const auto prepared = [&] { ASSERT_TRUE(prepare(spool)); };
  // One item is filled first because the edits change the first ledger entry, and the ledger of a
  // freshly prepared store has none.
  const auto edit_ledger = [&](const std::function<void(Ledger&)>& edit) {
    fill_first(spool, 1);
    Ledger ledger = ledger_on_disk();
    edit(ledger);
    write_ledger(ledger);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* want;
  };
  const Case cases[] = {
      {"header of another owner",
       [&] {
         prepared();
         auto header = read_recovered_header(read_file(store() / kHeader));
         ASSERT_TRUE(header);
         // Still 64 hex digits, so the header stays well formed and is refused for whose it is,
         // not for its shape.
         header->owner = std::string(64, 'd');
         replace_file(store() / kHeader, write_recovered_header(*header).value());
       },
       "MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER"},
      {"header for another folder",
       [&] {
         prepared();
         auto header = read_recovered_header(read_file(store() / kHeader));
         ASSERT_TRUE(header);
         // A header moved or copied from another folder would look like this: everything fits but
         // the inode.
         header->inode += 1;
         replace_file(store() / kHeader, write_recovered_header(*header).value());
       },
       "MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER"},
      {"header without the lock file made before it",
       [&] {
         prepared();
         // Creation makes the lock before the header, so a header without a lock cannot be an
         // interrupted creation and the lock is not made anew.
         fs::remove(store() / kLock);
       },
       "MAIL_TRANSFER_SOURCE_EXISTING_LOCK_REQUIRED"},
      {"folder without header holding a stranger's file",
       [&] {
         make_store_folder(true);
         // Without a header nothing shows who owns the folder, so one unknown name is enough to
         // refuse it.
         write_file(store() / "notes.txt", "x");
       },
       "MAIL_TRANSFER_RECOVERY_UNOWNED"},
      {"folder without header holding a temporary of another header",
       [&] {
         make_store_folder(true);
         std::string other = our_header_bytes(spool);
         // Another owner, still in hex digits: a flipped bit could make a letter that no header holds.
         char& digit = other[other.find("\"owner\":\"") + 9];
         digit = digit == '0' ? '1' : '0';
         write_file(store() / kTemp, other);
       },
       "MAIL_TRANSFER_RECOVERY_UNOWNED"},
      {"header and a stranger's record but no ledger",
       [&] {
         prepared();
         // A missing ledger can be made again while the store is still empty. With a record
         // present it cannot, because a new ledger would not account for that record.
         fs::remove(store() / kLedger);
         write_file(store() / "0123456789abcdef0123456789abcdef.json", "{}\n");
       },
       "MAIL_TRANSFER_RECOVERY_INCOMPLETE_UNKNOWN"},
      {"stage slot without entry holding other bytes",
       [&] {
         prepared();
         // One added space makes the bytes differ from the item's. The exact bytes in this slot
         // are resumed in the next test.
         write_file(store() / slots.stage, item_bytes + " ");
       },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"target slot without entry",
       [&] {
         prepared();
         // The bytes are right but the place is wrong: only a stage slot may be ahead of the
         // ledger, and a target slot needs an entry.
         write_file(store() / slots.target, item_bytes);
       },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"stage slot of a committed entry",
       [&] {
         fill_first(spool, 1);
         // Once its item is committed the stage slot has no further use, so even the correct bytes
         // there are refused.
         write_file(store() / slots.stage, item_bytes);
       },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"temporary readable by others",
       [&] {
         prepared();
         // An empty temporary is resumed when written with the default mode; here 0644 is what
         // turns it into a refusal.
         write_file(store() / kTemp, "", 0644);
       },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"entry stamp with mode 0644",
       [&] { edit_ledger([](Ledger& l) { l.entries.begin()->second.stamp.mode = 0100644; }); },
       "MAIL_TRANSFER_RECOVERY_LEDGER"},
      {"entry under no item's recovery id",
       [&] {
         edit_ledger([](Ledger& l) {
           // Map keys are const in place, so the node is taken out, given its new key and put
           // back. The entry's contents stay the same and only the key fits no item.
           auto node = l.entries.extract(l.entries.begin());
           node.key() = std::string(64, '9');
           l.entries.insert(std::move(node));
         });
       },
       "MAIL_TRANSFER_RECOVERY_LEDGER"},
      {"entry with another payload digest",
       [&] { edit_ledger([](Ledger& l) { l.entries.begin()->second.payload_sha256 = std::string(64, '0'); }); },
       "MAIL_TRANSFER_RECOVERY_LEDGER"},
      {"entry in another state", [&] { edit_ledger([](Ledger& l) { l.entries.begin()->second.state = "STAGED"; }); },
       "MAIL_TRANSFER_RECOVERY_LEDGER"},
      {"ledger of another job", [&] { edit_ledger([](Ledger& l) { l.job_id = std::string(64, '8'); }); },
       "MAIL_TRANSFER_RECOVERY_LEDGER"},
      {"ledger of another shape",
       [&] {
         prepared();
         // The schema name is right but the other members are absent, so reading the ledger fails
         // before its contents can be compared with the job.
         write_file(store() / kLedger, "{\"schema\":\"TOLVA_RECOVERED_MAIL_IMPORT_V1\"}\n");
       },
       "MAIL_TRANSFER_SHAPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Taken after the case is set up and before preparation, so the comparison below shows that a
    // refusal neither removes nor adds a file.
    const auto names = names_in(store());
    auto store = prepare(spool);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.want);
    EXPECT_EQ(names_in(this->store()), names);
    fs::remove_all(this->store());
  }
}

// A run stopped while it created the store or imported into it leaves files of our own naming that name
// this job: the next preparation recognises them and the store carries on.
TEST_F(RecoveredMailStoreTest, OurOwnLeftoversAreResumed) {
  populate(1, 1);
  const VerifiedSpool spool = stage_and_verify();
  const Item& first = spool.manifest.items[0];
  const SlotNames slots = recovery_slot_names(first.recovery_id);
  const std::string item_bytes = read_file(this->spool() / first.filename);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // The cases follow the order in which a store comes into being: folder, lock, header through a
  // temporary, ledger, then each item through its stage slot.
  const Case cases[] = {
      {"empty folder", [&] { make_store_folder(false); }},
      {"lock file only", [&] { make_store_folder(true); }},
      {"lock file and an empty temporary",
       [&] {
         make_store_folder(true);
         write_file(store() / kTemp, "");
       }},
      {"lock file and the beginning of our header",
       [&] {
         make_store_folder(true);
         // The folder has to exist by now because the header includes its inode. Half of the bytes
         // stand for a write that was cut off, which is recognised as the beginning of the
         // expected header.
         const std::string header = our_header_bytes(spool);
         write_file(store() / kTemp, header.substr(0, header.size() / 2));
       }},
      {"lock file and our whole header in a temporary",
       [&] {
         make_store_folder(true);
         write_file(store() / kTemp, our_header_bytes(spool));
       }},
      {"header and a temporary of the first ledger",
       [&] {
         ASSERT_TRUE(prepare(spool));
         // The ledger is copied to the temporary before it is removed, which gives the state just
         // before the first ledger received its final name.
         write_file(store() / kTemp, read_file(store() / kLedger));
         fs::remove(store() / kLedger);
       }},
      {"a temporary of an item's stage slot",
       [&] {
         ASSERT_TRUE(prepare(spool));
         // Ten bytes are only the start of the item, so the temporary has to be discarded and the
         // item written from the spool again.
         write_file(store() / kTemp, item_bytes.substr(0, 10));
       }},
      {"stage slot written but not yet recorded",
       [&] {
         ASSERT_TRUE(prepare(spool));
         // The item's exact bytes without a ledger entry: the run stopped between writing the slot
         // and recording it.
         write_file(store() / slots.stage, item_bytes);
       }},
      {"a later item's stage slot after some were committed",
       [&] {
         // Items 0 and 1 are committed and item 2 has only its stage slot, so the spool must hold
         // at least three items. Resuming has to keep the first two and finish the third.
         fill_first(spool, 2);
         const Item& third = spool.manifest.items[2];
         write_file(store() / recovery_slot_names(third.recovery_id).stage,
                    read_file(this->spool() / third.filename));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    expect_store_completes(spool);
    EXPECT_EQ(python_store_check(store(), temp_.path()), "OK");
    fs::remove_all(store());
  }
}

TEST_F(RecoveredMailStoreTest, PreparationAndImportStoppedAtAnyPointResumeWithEveryItemOnce) {
  // Two items: the first one, and one after an item was committed.
  write_house_store(Json::array({house_row(0), house_row(1)}));
  const VerifiedSpool spool = stage_and_verify();
  // The first function is the work to be interrupted and reports success only if both preparing
  // and filling succeed. The second runs for a stopping point and must bring whatever was left to
  // a complete store.
  const auto tried = tolva::testing::run_crash_points(
      [&](const tolva::testing::Acknowledge&) {
        auto store = prepare(spool);
        return store && fill(*store, spool).has_value();
      },
      [&](const tolva::testing::CrashPoint& point) {
        SCOPED_TRACE(point.call);
        expect_store_completes(spool);
        // The next stopping point has to begin without a store, or it would interrupt a resume
        // instead of a first run.
        fs::remove_all(store());
      });
  // Guards against a run that passes because hardly any stopping points were tried.
  EXPECT_GT(tried, 30u);
}

TEST_F(RecoveredMailStoreTest, TheRootCheckCatchesAReplacedHeaderAndAChangedOwner) {
  const VerifiedSpool spool = stage_and_verify();
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* want;
  };
  // The first case keeps every byte of the header and changes only the file, so the check must
  // compare the header's stamp and not just its contents.
  const Case cases[] = {
      {"header rewritten with the same bytes",
       [&] { replace_file(store() / kHeader, read_file(store() / kHeader)); },
       "MAIL_TRANSFER_RECOVERY_HEADER_CHANGED"},
      {"header removed", [&] { fs::remove(store() / kHeader); }, "MAIL_TRANSFER_RECOVERY_HEADER_CHANGED"},
      {"destination owner changed", [&] { destination_.broken = true; }, "TWIN_DESTINATION_OWNER_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = prepare(spool);
    ASSERT_TRUE(store) << store.error();
    // The untouched store passes first, so the later failure is due to the change made underneath
    // the same store object.
    ASSERT_TRUE(check_recovery_root(*store));
    c.change();
    auto checked = check_recovery_root(*store);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.want);
    destination_.broken = false;
    fs::remove_all(this->store());
  }
}

// A manifest at the item limit: 50 House replies, 50 native replies and 1024 outgoing items, each entry
// derived as staging derives it.
Manifest manifest_with_items(std::size_t outgoing) {
  // The caller sets only the number of outgoing items: 1024 gives 50 + 50 + 1024 = 1124 items, and
  // 1025 gives 1125, one above the limit.
  Manifest m;
  m.job_id = kJobId;
  m.source_binding = Json::object();
  m.destination_binding = Json::object();
  // One invented stamp and digest serve all the proofs, since no source files are read here. The
  // last value is the mode of a regular file that only its owner can read and write.
  const SourceStamp stamp{{1, 2, 10, 0, 0, 0, 0}, 1, 1000, 0100600};
  const std::string digest(64, 'a');
  m.proofs = {{"HOUSE_REPLY", "VERIFIED", {{"transmit-drafts-v1.json", digest, stamp}}},
              {"NATIVE_GMAIL_REPLY",
               "VERIFIED",
               {{"transmit-drafts-v1.json", digest, stamp}, {".legacy-principal-v1", digest, stamp}}},
              {"OUTGOING_AUTHORED",
               "VERIFIED",
               {{".outgoing-owner-v1", digest, stamp}, {".outgoing-session-v1", digest, stamp}}}};
  // The proofs must be complete before this digest is taken, and the digest must exist before an
  // item is added, because each recovery id is derived from it.
  m.source_cut_sha256 = source_cut_sha256(m.proofs).value();
  const auto add = [&](std::string_view variant, std::string origin, std::string state) {
    Item item;
    item.variant = std::string(variant);
    item.origin_key = std::move(origin);
    // The origin key is hashed in place of a real payload, so different keys give different
    // digests and ids.
    item.payload_sha256 = base::sha256_hex(item.origin_key);
    item.bytes = 1;
    item.source_state = std::move(state);
    item.recovery_id =
        derive_recovery_id(m.job_id, m.source_cut_sha256, item.variant, item.origin_key, item.payload_sha256).value();
    item.filename = derive_item_filename(item.recovery_id);
    m.items.push_back(std::move(item));
  };
  // The counter keeps origin keys apart, and the key is itself a JSON array: for i = 0 it is
  // ["h0","g","r"].
  for (int i = 0; i < 50; ++i) add(kHouseReply, "[\"h" + std::to_string(i) + "\",\"g\",\"r\"]", "UNSENT");
  for (int i = 0; i < 50; ++i) add(kNativeGmailReply, "[\"n" + std::to_string(i) + "\",\"r\"]", "UNSENT");
  for (std::size_t i = 0; i < outgoing; ++i) add(kOutgoingAuthored, "[\"o" + std::to_string(i) + "\"]", "SENT");
  // Every item claims one byte, so the total equals the number of items.
  m.payload_bytes = m.items.size();
  return m;
}

TEST_F(RecoveredMailStoreTest, OpeningChecksTheHeaderAgainstTheFolderAndTheOwner) {
  const VerifiedSpool spool = stage_and_verify();
  {
    // Opening does not create a store, so a folder that is not there is an error of its own.
    auto absent = open();
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "MAIL_TRANSFER_RECOVERY_ABSENT");
  }
  // Writes a header over the prepared store's, with the ledger of its manifest.
  const auto install = [&](const std::function<void(Header&)>& edit) {
    // A real preparation supplies the folder, the lock and a valid header, so a case differs from
    // a good store only by its edit.
    auto prepared = prepare(spool);
    ASSERT_TRUE(prepared) << prepared.error();
    Header header = read_recovered_header(read_file(store() / kHeader)).value();
    edit(header);
    replace_file(store() / kHeader, write_recovered_header(header).value());
    // The ledger follows the edited manifest's job and source cut. Otherwise a swapped manifest
    // could be refused for its ledger, and the case would not show what it means to.
    Ledger ledger;
    ledger.job_id = header.manifest.job_id;
    ledger.source_cut_sha256 = header.manifest.source_cut_sha256;
    replace_file(store() / kLedger, write_recovery_ledger(ledger).value());
  };
  const auto with_manifest = [](std::size_t outgoing) {
    // The count is captured by value because the returned function runs after this call has ended.
    // The digest is computed again from the new manifest, so the item count is the only thing that
    // can be wrong.
    return [outgoing](Header& h) {
      h.manifest = manifest_with_items(outgoing);
      h.manifest_sha256 = base::sha256_hex(write_spool_manifest(h.manifest).value());
    };
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* want;  // nullptr: opens
  };
  const Case cases[] = {
      {"as prepared", [&] { install([](Header&) {}); }, nullptr},
      {"1124 items", [&] { install(with_manifest(1024)); }, nullptr},
      {"1125 items", [&] { install(with_manifest(1025)); }, "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"another owner", [&] { install([](Header& h) { h.owner = std::string(64, 'd'); }); },
       "MAIL_TRANSFER_RECOVERY_HEADER"},
      {"digest of another manifest",
       [&] { install([](Header& h) { h.manifest_sha256 = std::string(64, '0'); }); }, "MAIL_TRANSFER_RECOVERY_HEADER"},
      {"another schema", [&] { install([](Header& h) { h.schema = "TOLVA_RECOVERED_MAIL_ROOT_V2"; }); },
       "MAIL_TRANSFER_RECOVERY_HEADER"},
      {"another folder's identity", [&] { install([](Header& h) { h.device += 1; }); }, "MAIL_TRANSFER_RECOVERY_ROOT"},
      {"no header",
       [&] {
         install([](Header&) {});
         // Preparation can complete a folder without a header because it knows the job; opening
         // has only the header to go by and must refuse.
         fs::remove(store() / kHeader);
       },
       "MAIL_TRANSFER_RECOVERY_HEADER"},
      {"no ledger",
       [&] {
         install([](Header&) {});
         // Opening does not make a missing ledger anew, not even for a store without items.
         fs::remove(store() / kLedger);
       },
       "MAIL_TRANSFER_RECOVERY_LEDGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto opened = open();
    if (c.want == nullptr) {
      EXPECT_TRUE(opened) << opened.error();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.want);
    }
    fs::remove_all(store());
  }
}

TEST_F(RecoveredMailStoreTest, AnotherHolderOfTheStoreLockMakesItBusy) {
  const VerifiedSpool spool = stage_and_verify();
  // Preparation comes first because the lock needs an existing folder with its lock file.
  auto store = prepare(spool);
  ASSERT_TRUE(store) << store.error();
  auto root = outgoing::PrivateRoot::open(this->store().string());
  ASSERT_TRUE(root) << root.error();
  // The lock stays held until the end of the test, so both calls below meet it. Each has to answer
  // that the store is busy instead of waiting for the lock.
  auto held = outgoing::lock_journal(*root);
  ASSERT_TRUE(held) << held.error();
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "MAIL_TRANSFER_SOURCE_BUSY");
  auto again = prepare(spool);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "MAIL_TRANSFER_SOURCE_BUSY");
}

}  // namespace
}  // namespace tolva::migration::testing
