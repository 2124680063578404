// The store owner, the owner's read and the adoption of the store by a legacy principal.

#include <gtest/gtest.h>

#include <functional>

#include "src/transmit/drafts_owner.hpp"
#include "tests/transmit_drafts/drafts_records.hpp"

namespace tolva::transmit::testing {
namespace {

using tolva::testing::read_file;

TEST(DraftsStoreConfig, OwnerIsTheTaggedDigestOfTheSeed) {
  const DraftsStoreConfig config = drafts_store_config("/a/b", "LOCAL_GMAIL|fp-1");
  EXPECT_EQ(config.root, "/a/b");
  // Written out as a literal so that a change in how the owner is derived fails here. The
  // fixture's config_ holds the same digest and would have to change with it.
  EXPECT_EQ(config.owner, "cf83bc3754865855f61a7457c33f4c1fe9c949ceee59b7fe8485207f0e98f06f");
  // The root plays no part in the owner: another folder with the same seed gives the same digest,
  // while another seed, below, gives a different one.
  EXPECT_EQ(drafts_store_config("/other", "LOCAL_GMAIL|fp-1").owner, config.owner);
  EXPECT_NE(drafts_store_config("/a/b", "LOCAL_GMAIL|fp-2").owner, config.owner);
}

TEST_F(DraftsStoreTest, OwnedReadAnswersTheBoundDocumentAndItsDigest) {
  auto empty = read_owned_drafts(config_);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // A folder without a drafts file is a successful read with nothing in it, not an error.
  EXPECT_FALSE(empty->has_value());
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case kCases[] = {
      {"own store", stored_bytes(config_.owner, records(2)), "ok"},
      // The owner's read binds, it does not look into the records.
      {"a record that breaks a rule", stored_bytes(config_.owner, Json::array({Json::object()})), "ok"},
      {"another owner", stored_bytes(hex64('e'), records(1)), "TRANSMIT_STORAGE_BINDING"},
      {"not JSON", "{", "TRANSMIT_STORAGE_CORRUPT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    put_drafts(c.bytes);
    auto read = read_owned_drafts(config_);
    ASSERT_EQ(outcome(read), c.want);
    if (!read) continue;
    EXPECT_EQ((*read)->digest, base::sha256_hex(c.bytes));
    // Writing the parsed document out again must give the file's exact bytes, so the read neither
    // adds nor drops a field. This works because stored_bytes uses the same compact form.
    EXPECT_EQ(base::compact_json((*read)->document), c.bytes);
  }
  // The same broken text that read_owned_drafts reports as corrupt is reported by
  // check_owned_drafts as a held draft.
  EXPECT_EQ(outcome(check_owned_drafts("{")), "TRANSMIT_STORED_DRAFT_HELD");
}

TEST_F(DraftsStoreTest, AdoptionTakesOverOnlyStoresThePrincipalMayWriteOver) {
  const std::string empty = stored_bytes(config_.owner, Json::array());
  const std::string one = stored_bytes(config_.owner, records(1));
  const std::string two = stored_bytes(config_.owner, records(2));
  Json bad = records(1);
  // A valid record has the state "UNSENT", so this one field is all that makes the record break a
  // rule.
  bad[0]["state"] = "SENT";
  struct Case {
    const char* name;
    std::optional<std::string> drafts;
    std::optional<std::string> principal_file;
    Json document;
    std::string principal = kPrincipal;
    std::string want;
    // The list is in order: first the digest of the drafts that were replaced, if there were any,
    // then that of the new ones. When both are the same bytes the digest stands once.
    std::vector<std::string> approvals;  // after success
  };
  // Drafts that hold records may be replaced only if the principal file lists their digest; an
  // empty list needs no approval. In "over drafts approved earlier" the file lists hex64('0') and
  // the digest of one. After the adoption it lists the digests of one and two: the entry that
  // matched the present file is kept, the unrelated one goes and the new one is added.
  const Case kCases[] = {
      {"first adoption of an empty folder", std::nullopt, std::nullopt, new_document(records(2)), kPrincipal, "ok",
       {base::sha256_hex(two)}},
      {"over an empty drafts list", empty, std::nullopt, new_document(records(2)), kPrincipal, "ok",
       {base::sha256_hex(empty), base::sha256_hex(two)}},
      {"the same bytes again", empty, std::nullopt, new_document(Json::array()), kPrincipal, "ok",
       {base::sha256_hex(empty)}},
      {"over drafts nobody approved", one, std::nullopt, new_document(records(2)), kPrincipal,
       "TRANSMIT_LEGACY_IMPORT_REQUIRED", {}},
      {"over drafts approved earlier", one,
       principal_bytes(kPrincipal, config_.owner, {hex64('0'), base::sha256_hex(one)}), new_document(records(2)),
       kPrincipal, "ok", {base::sha256_hex(one), base::sha256_hex(two)}},
      {"over drafts the principal file does not list", one,
       principal_bytes(kPrincipal, config_.owner, {hex64('0')}), new_document(records(2)), kPrincipal,
       "TRANSMIT_LEGACY_IMPORT_REQUIRED", {}},
      {"principal file of another principal, no drafts", std::nullopt,
       principal_bytes("other", config_.owner, {hex64('0')}), new_document(records(2)), kPrincipal,
       "TRANSMIT_LEGACY_OWNER_HELD", {}},
      {"principal file for another store owner", std::nullopt, principal_bytes(kPrincipal, hex64('e'), {hex64('0')}),
       new_document(records(2)), kPrincipal, "TRANSMIT_LEGACY_OWNER_HELD", {}},
      {"principal file not JSON", std::nullopt, std::string("{"), new_document(records(2)), kPrincipal,
       "TRANSMIT_LEGACY_OWNER_HELD", {}},
      {"principal text of 512 bytes", std::nullopt, std::nullopt, new_document(records(2)), std::string(512, 'p'),
       "ok", {base::sha256_hex(two)}},
      {"principal text of 513 bytes", std::nullopt, std::nullopt, new_document(records(2)), std::string(513, 'p'),
       "TRANSMIT_LEGACY_OWNER_HELD", {}},
      {"principal text with a tab", std::nullopt, std::nullopt, new_document(records(2)), "a\tb",
       "TRANSMIT_LEGACY_OWNER_HELD", {}},
      {"empty principal text", std::nullopt, std::nullopt, new_document(records(2)), "",
       "TRANSMIT_LEGACY_OWNER_HELD", {}},
      {"present drafts of another owner", stored_bytes(hex64('e'), Json::array()), std::nullopt,
       new_document(records(2)), kPrincipal, "TRANSMIT_STORAGE_BINDING", {}},
      {"present drafts not JSON", std::string("{"), std::nullopt, new_document(records(2)), kPrincipal,
       "TRANSMIT_STORED_DRAFT_HELD", {}},
      {"new document with a record that breaks a rule", std::nullopt, std::nullopt, new_document(bad), kPrincipal,
       "TRANSMIT_STORED_DRAFT_HELD", {}},
      {"new document not an object", std::nullopt, std::nullopt, Json::array(), kPrincipal,
       "TRANSMIT_STORAGE_BINDING", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so that a case with nullopt really starts without that file
    // and its "nothing written" check means something.
    fs::remove(drafts_path());
    fs::remove(principal_path());
    if (c.drafts) put_drafts(*c.drafts);
    if (c.principal_file) put_principal(*c.principal_file);
    // The expected digest is taken from the very bytes put in place, so no case here can fail for
    // a stale expectation; that is tested separately in the next test.
    const std::optional<std::string> expected =
        c.drafts ? std::optional<std::string>(base::sha256_hex(*c.drafts)) : std::nullopt;
    ASSERT_EQ(outcome(adopt_drafts_store(config_, c.document, expected, c.principal, pass_guard())), c.want);
    if (c.want != "ok") {
      // Both sides are optional, so this also checks that a file that was absent before the
      // refusal is still absent after it.
      EXPECT_EQ(file(drafts_path()), c.drafts) << "nothing written";
      EXPECT_EQ(file(principal_path()), c.principal_file) << "nothing written";
      continue;
    }
    // The caller hands over only the generation and the drafts; the adoption adds the schema and
    // the owner, so they are added here before the bytes are compared.
    Json stored = c.document;
    stored["schema"] = "TOLVA_TRANSMIT_DRAFT_STORE_V1";
    stored["owner"] = config_.owner;
    EXPECT_EQ(read_file(drafts_path()), base::compact_json(stored));
    EXPECT_EQ(read_file(principal_path()), principal_bytes(c.principal, config_.owner, c.approvals));
    // Reading back with the same principal ties the two files together: the drafts count as
    // approved only if the principal file written beside them lists their digest.
    auto read = read_drafts(root(), c.principal, pass_guard());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->approved);
    EXPECT_EQ(names(), (std::set<std::string>{".legacy-principal-v1", ".transmit.lock", "transmit-drafts-v1.json"}));
  }
}

TEST_F(DraftsStoreTest, SecondAdoptionKeepsOnlyTheOldAndTheNewApproval) {
  ASSERT_EQ(outcome(adopt_drafts_store(config_, new_document(records(1)), std::nullopt, kPrincipal, pass_guard())),
            "ok");
  const std::string one = read_file(drafts_path());
  ASSERT_EQ(outcome(adopt_drafts_store(config_, new_document(records(2)), base::sha256_hex(one), kPrincipal,
                                       pass_guard())),
            "ok");
  const std::string two = read_file(drafts_path());
  ASSERT_EQ(outcome(adopt_drafts_store(config_, new_document(records(3)), base::sha256_hex(two), kPrincipal,
                                       pass_guard())),
            "ok");
  const std::string three = read_file(drafts_path());
  // Three adoptions wrote one, two and three in turn, yet the list holds two entries. The digest
  // of one was dropped by the third adoption, so the list doesn't grow with each save.
  EXPECT_EQ(read_file(principal_path()),
            principal_bytes(kPrincipal, config_.owner, {base::sha256_hex(two), base::sha256_hex(three)}));
  // A change made against an older file is refused.
  EXPECT_EQ(outcome(adopt_drafts_store(config_, new_document(records(4)), base::sha256_hex(two), kPrincipal,
                                       pass_guard())),
            "TRANSMIT_STORAGE_CHANGED");
  // Expecting nullopt means expecting no drafts file at all, so it is refused as a change when
  // there is one.
  EXPECT_EQ(outcome(adopt_drafts_store(config_, new_document(records(4)), std::nullopt, kPrincipal, pass_guard())),
            "TRANSMIT_STORAGE_CHANGED");
  EXPECT_EQ(read_file(drafts_path()), three);
  // The guard's refusal passes through and changes nothing.
  const StoreGuard refuse = [] { return Status(fail("TRANSMIT_SOURCE_CHANGED")); };
  // The expected digest is that of the present file, so without the guard's refusal this adoption
  // would go through.
  EXPECT_EQ(outcome(adopt_drafts_store(config_, new_document(records(4)), base::sha256_hex(three), kPrincipal,
                                       refuse)),
            "TRANSMIT_SOURCE_CHANGED");
  EXPECT_EQ(read_file(drafts_path()), three);
}

}  // namespace
}  // namespace tolva::transmit::testing
