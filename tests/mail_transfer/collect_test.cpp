/*
 * Checks how the free channel's mail is collected into a staged spool: which sources are refused,
 * which leftovers are passed over and what happens when a source changes during the work. The
 * fixture builds on FreeChannel, which writes the House store, the native drafts and the outgoing
 * journal to a temporary tree. A test fills that tree, alters one thing and calls stage(), then
 * looks at the error or at the manifest in the spool. Sources have to be populated before they are
 * altered, because several changes edit or remove files that populate() writes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/base/fs_seam.hpp"
#include "src/mail_transfer/spool_format.hpp"
#include "src/mail_transfer/spool_staging.hpp"
#include "tests/mail_transfer/free_channel.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::read_file;
using tolva::testing::write_file;

// Adds staging and repair of the tree to FreeChannel. stage() resolves the job anew on each call
// and returns its error unchanged, so a test sees one Result whether the job or the staging
// failed.
class Collecting : public FreeChannel {
 protected:
  Result<StagedSpool> stage() {
    auto j = job();
    if (!j) return std::unexpected(j.error());
    return stage_passive_mail_spool(free_root().string(), source_, *j, spool().string(), authority(),
                                    convert_outgoing_record);
  }

  // Clears the mail and the spool but leaves device.json alone: source_ recorded that file's inode
  // when the fixture was built, and verify() fails if it differs. Folders that do not exist are no
  // error for remove_all.
  void reset() {
    fs::remove_all(state());
    fs::remove_all(free_root() / "gmail");
    fs::remove_all(spool());
  }

  // Rows are numbered from 0 and differ in id and origin, so rows(51) breaks only the row limit
  // and not the rule against shared origins.
  Json rows(int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(house_row(i));
    return list;
  }

  // Parses the stored document, lets the caller alter it and writes it back, so a case departs
  // from a valid store in one point only. The store must already exist and parse, since value()
  // throws otherwise.
  void rewrite_house_store(const std::function<void(Json&)>& change) {
    Json document = base::parse_strict_json(read_file(state() / "transmit-drafts-v1.json")).value();
    change(document);
    write_file(state() / "transmit-drafts-v1.json", base::compact_json(document));
  }
};

TEST_F(Collecting, SourcesOutsideTheirRulesStopStagingBeforeTheSpoolExists) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // The file of the PREPARED record that write_outgoing_journal() stores under operation id
  // "111...1".
  const std::string record = std::string(32, '1') + ".json";
  // Each case breaks one rule and names the exact code expected. Inputs stay right in other
  // respects: the upper-case generation still has 64 hex digits, so only its letter case is wrong,
  // and the 65-byte owner file is one byte longer than the 64 that populate() writes.
  const Case cases[] = {
      {"a House store without its lock file", [&] { fs::remove(state() / ".transmit.lock"); },
       "MAIL_TRANSFER_SOURCE_EXISTING_LOCK_REQUIRED"},
      {"a fourth entry among the native drafts", [&] { write_file(native() / "notes", ""); },
       "MAIL_TRANSFER_NATIVE_UNKNOWN_ENTRY"},
      {"native drafts without their store", [&] { fs::remove(native() / "transmit-drafts-v1.json"); },
       "MAIL_TRANSFER_DRAFT_STORE_INCOMPLETE"},
      {"native drafts the owner never approved", [&] { fs::remove(native() / ".legacy-principal-v1"); },
       "TRANSMIT_LEGACY_IMPORT_REQUIRED"},
      {"a store with an extra top-level key", [&] { rewrite_house_store([](Json& d) { d["extra"] = 1; }); },
       "MAIL_TRANSFER_STORE_SHAPE"},
      {"a store generation in upper case",
       [&] { rewrite_house_store([](Json& d) { d["generation"] = std::string(64, 'F'); }); },
       "MAIL_TRANSFER_STORE_SHAPE"},
      {"a store of another owner",
       [&] { rewrite_house_store([](Json& d) { d["owner"] = std::string(64, '9'); }); }, "TRANSMIT_STORAGE_BINDING"},
      {"51 House rows", [&] { write_house_store(rows(51)); }, "TRANSMIT_STORAGE_BINDING"},
      {"two rows with one origin", [&] { write_house_store(Json::array({house_row(1), house_row(1)})); },
       "MAIL_TRANSFER_ITEM_IDENTITY"},
      {"a House row that is sent", [&] {
         // house_row() yields "UNSENT"; changing just the state shows that a sent row is refused
         // even though the rest of it is well formed.
         Json row = house_row(1);
         row["state"] = "SENT";
         write_house_store(Json::array({row}));
       },
       "MAIL_TRANSFER_HOUSE_ROW"},
      {"an owner file of 65 bytes", [&] { write_file(outgoing() / ".outgoing-owner-v1", std::string(65, 'c')); },
       "MAIL_TRANSFER_SOURCE_SIZE_LIMIT"},
      {"an owner file of another owner",
       [&] { write_file(outgoing() / ".outgoing-owner-v1", std::string(64, 'd')); }, "MAIL_TRANSFER_OUTGOING_OWNER"},
      {"no owner file", [&] { fs::remove(outgoing() / ".outgoing-owner-v1"); },
       "MAIL_TRANSFER_OUTGOING_OWNER_MISSING"},
      {"a session file that is not 32 hex digits",
       [&] { write_file(outgoing() / ".outgoing-session-v1", std::string(32, 'D')); },
       "MAIL_TRANSFER_OUTGOING_SESSION"},
      {"a record under another operation's name",
       [&] { fs::rename(outgoing() / record, outgoing() / (std::string(32, '9') + ".json")); },
       "MAIL_TRANSFER_JOURNAL_RECORD_BINDING"},
      {"a record that is not JSON", [&] { write_file(outgoing() / record, "{"); }, "MAIL_TRANSFER_STRICT_JSON"},
      {"a stranger file among the records", [&] { write_file(outgoing() / "record.bak", ""); },
       "MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY"},
      {"1025 records", [&] {
         // Names are zero-padded to 32 hex digits, so i = 0 gives 26 zeros and "100000", and none
         // matches the five real records. The files are empty, yet the expected code is not the
         // JSON one, so staging has to stop before it parses them.
         for (int i = 0; i < 1025; ++i) {
           char name[64];
           std::snprintf(name, sizeof name, "%032x.json", 0x100000 + i);
           write_file(outgoing() / name, "");
         }
       },
       "MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY"},
      {"a record file of mode 0644", [&] { fs::permissions(outgoing() / record, fs::perms::others_read,
                                                           fs::perm_options::add); },
       "MAIL_TRANSFER_JOURNAL_FILE_CUSTODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the previous case's damage is removed and a full valid set
    // written before the next change.
    reset();
    populate(1, 1);
    c.change();
    auto staged = stage();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), c.want);
    EXPECT_FALSE(fs::exists(spool()));
  }
}

// Nothing is populated here, so the other sources are missing too and staging still succeeds. The
// House source is the first proof in the manifest.
TEST_F(Collecting, AStateFolderWithOnlyItsLockFileIsAnAbsentHouseSource) {
  make_private_dir(state());
  write_file(state() / ".transmit.lock", "");
  auto staged = stage();
  ASSERT_TRUE(staged) << staged.error();
  auto m = read_spool_manifest(read_file(spool() / std::string(kManifestName)));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->proofs[0].status, "ABSENT");
  EXPECT_TRUE(m->proofs[0].files.empty());
}

// A writer of the free channel stopped mid-write leaves its temporary beside its store; such a leftover is
// never mail and must not keep the mail from moving.
TEST_F(Collecting, TemporariesLeftByTheFreeChannelsOwnWritersAreNotMail) {
  populate(1, 1);
  write_file(outgoing() / (".tmp-" + std::string(32, 'e')), "half a record");
  write_file(native() / ".transmit-4242-7", "half a store");
  write_file(native() / ".transmit-owned-4242-8", "half a principal");
  auto staged = stage();
  ASSERT_TRUE(staged) << staged.error();
  // One House row, one native draft and the five journal records make 7; the three leftovers add
  // nothing.
  EXPECT_EQ(staged->items, 7u);
  auto m = read_spool_manifest(read_file(spool() / std::string(kManifestName)));
  ASSERT_TRUE(m) << m.error();
  for (const auto& proof : m->proofs) {
    for (const auto& file : proof.files) EXPECT_FALSE(file.name.starts_with(".tmp-") || file.name.starts_with(".transmit-"));
  }
}

TEST_F(Collecting, AStoreTouchedBetweenThePassesIsAChangedSource) {
  populate(1, 1);
  auto done = std::make_shared<bool>(false);
  // Changes the store at the first mkdir seen during staging, after the first reading of the
  // sources. The hook is installed after populate() so that folders made there cannot use up its
  // single shot.
  base::set_fs_call_hook([&, done](base::FsCall call, std::uint64_t) {
    if (call == base::FsCall::mkdir && !*done) {
      *done = true;
      // The same bytes, a new modification time.
      timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
      // UTIME_OMIT keeps the access time, so the modification time is all that is set. Comparing
      // contents alone would miss this.
      EXPECT_EQ(::utimensat(AT_FDCWD, (state() / "transmit-drafts-v1.json").c_str(), times, 0), 0);
    }
    return 0;
  });
  auto staged = stage();
  // Removed before the assertions, because a failing ASSERT returns at once and would leave a hook
  // behind that refers to this finished test.
  base::set_fs_call_hook({});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "MAIL_TRANSFER_SOURCE_CHANGED");
  // Only the manifest is checked, not the folder as in the refusal cases: the change happens at a
  // mkdir, when staging has already begun to write.
  EXPECT_FALSE(fs::exists(spool() / std::string(kManifestName)));
}

}  // namespace
}  // namespace tolva::migration::testing
