/*
 * Pins the bytes of the recovered-mail store's two records, the header and the import ledger,
 * against fixed texts. The same golden texts serve in both directions: records built in code must
 * be written as those bytes, and the bytes must read back and be rewritten unchanged. Small edits
 * to them then show which shapes the readers refuse and with which code. A last test fills a store
 * from a real spool and has a Python reader check it, so the format does not rest on the C++
 * reader and writer agreeing with each other.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/base/digest.hpp"
#include "src/mail_transfer/recovered_mail_format.hpp"
#include "tests/mail_transfer/recovered_store_fixture.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::read_file;

// Known answers. The digests in them (the source cut of three absent proofs and the manifest digest) are
// Python hashlib's over the same compact texts, not our writer's.
constexpr std::string_view kCut = "e95281fec37a2c8e9d46ff63fe5e8086dfdbadc5b152dec5c08460e8653e1973";
// The closing newline belongs to the record, and "é" stands as plain UTF-8, not as an escape.
// Changing any value inside the manifest also changes manifest_sha256, so the two have to be
// updated together.
constexpr std::string_view kGoldenHeader =
    R"({"schema":"TOLVA_RECOVERED_MAIL_ROOT_V1","owner":"abababababababababababababababababababababababababababababababab",)"
    R"("device":2049,"inode":131074,"manifest":{"schema":"TOLVA_PASSIVE_MAIL_SPOOL_V1",)"
    R"("job_id":"7777777777777777777777777777777777777777777777777777777777777777",)"
    R"("source_binding":{"a":"x","b":1},"destination_binding":{"owner":"lite/é"},)"
    R"("source_cut_sha256":"e95281fec37a2c8e9d46ff63fe5e8086dfdbadc5b152dec5c08460e8653e1973",)"
    R"("proofs":[{"kind":"HOUSE_REPLY","status":"ABSENT","files":[]},{"kind":"NATIVE_GMAIL_REPLY","status":"ABSENT",)"
    R"("files":[]},{"kind":"OUTGOING_AUTHORED","status":"ABSENT","files":[]}],"items":[],"source_bytes":0,)"
    R"("payload_bytes":0},"manifest_sha256":"d4bdd670dc775620d06e7aa75b3a4c69197a9ad15845255e04f52691c7e5c060"})"
    "\n";
// The two entries differ in state and inode, so a writer that mixed them up would show. The mode
// is written in decimal: 33152 is octal 0100600, a regular file that only its owner can read and
// write.
constexpr std::string_view kGoldenLedger =
    R"({"schema":"TOLVA_RECOVERED_MAIL_IMPORT_V1","job_id":"7777777777777777777777777777777777777777777777777777777777777777",)"
    R"("source_cut_sha256":"e95281fec37a2c8e9d46ff63fe5e8086dfdbadc5b152dec5c08460e8653e1973","entries":{)"
    R"("0fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff":{"state":"COMMITTED",)"
    R"("stage":"a0ffffffffffffffffffffffffffffff.json","target":"b0ffffffffffffffffffffffffffffff.json",)"
    R"("payload_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","stamp":{"dev":2049,"ino":7,)"
    R"("uid":1000,"mode":33152,"links":1,"bytes":812,"mt":1765584000,"mtn":5,"ct":1765584000,"ctn":6}},)"
    R"("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee":{"state":"PREPARED",)"
    R"("stage":"aeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json","target":"beeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json",)"
    R"("payload_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","stamp":{"dev":2049,"ino":8,)"
    R"("uid":1000,"mode":33152,"links":1,"bytes":812,"mt":1765584000,"mtn":5,"ct":1765584000,"ctn":6}}}})"
    "\n";

// The manifest of a spool with no mail: each of the three sources is proved ABSENT, and the items
// and byte totals keep their defaults, which the golden header shows as an empty list and zeros.
Manifest absent_manifest() {
  Manifest m;
  m.job_id = std::string(64, '7');
  // Given as b, then a, while the golden text has a before b, so the members' order in the output
  // does not come from the order here.
  m.source_binding = Json{{"b", 1}, {"a", "x"}};
  m.destination_binding = Json{{"owner", "lite/é"}};
  m.proofs = {{"HOUSE_REPLY", "ABSENT", {}}, {"NATIVE_GMAIL_REPLY", "ABSENT", {}}, {"OUTGOING_AUTHORED", "ABSENT", {}}};
  m.source_cut_sha256 = std::string(kCut);
  return m;
}

// The in-code twin of kGoldenHeader; a change to one needs the same change in the other. The owner
// is "ab" taken 32 times, which makes 64 characters.
Header golden_header() {
  Header h;
  h.owner = "";
  for (int i = 0; i < 32; ++i) h.owner += "ab";
  h.device = 2049;
  h.inode = 131074;
  h.manifest = absent_manifest();
  h.manifest_sha256 = "d4bdd670dc775620d06e7aa75b3a4c69197a9ad15845255e04f52691c7e5c060";
  return h;
}

// Builds a ledger entry whose slot names follow from the id, as the golden ledger has them. Only
// the state, the id and the inode vary; the payload digest and the rest of the stamp are the same
// for every entry.
Intent intent(std::string_view state, std::string_view id, std::uint64_t ino) {
  const SlotNames slots = recovery_slot_names(id);
  // The generation (device, inode, size, times), then links, owner and mode.
  SourceStamp stamp{{2049, ino, 812, 1765584000, 5, 1765584000, 6}, 1, 1000, 0100600};
  return Intent{std::string(state), slots.stage, slots.target, std::string(64, 'c'), stamp};
}

TEST(RecoveredMailFormat, HeaderAndLedgerAreWrittenInDeclaredOrderWithSortedEntries) {
  const Header header = golden_header();
  auto bytes = write_recovered_header(header);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, kGoldenHeader);
  // The nested manifest is the spool's own text, so its digest is the digest of the spool's file.
  auto manifest = write_spool_manifest(header.manifest);
  ASSERT_TRUE(manifest);
  // Ties the fixed digest to the manifest's bytes: if the manifest's format changed, this would
  // fail along with the golden text.
  EXPECT_EQ(base::sha256_hex(*manifest), header.manifest_sha256);

  // Entries added out of order are written by ascending recovery id.
  Ledger ledger;
  ledger.job_id = std::string(64, '7');
  ledger.source_cut_sha256 = std::string(kCut);
  const std::string late(64, 'e');
  const std::string early = "0" + std::string(63, 'f');
  // The later id goes in first, so writing in insertion order would not match the golden text.
  ledger.entries.emplace(late, intent(kIntentPrepared, late, 8));
  ledger.entries.emplace(early, intent(kIntentCommitted, early, 7));
  auto ledger_bytes = write_recovery_ledger(ledger);
  ASSERT_TRUE(ledger_bytes) << ledger_bytes.error();
  EXPECT_EQ(*ledger_bytes, kGoldenLedger);

  // With no entries left the member must still be written, as an empty object and not left out.
  ledger.entries.clear();
  auto empty = write_recovery_ledger(ledger);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ends_with(R"(,"entries":{}})"
                               "\n"));
}

// The import rewrites the ledger through one kept encoding: after every kind of change it must give the
// very bytes of a fresh encoding, the golden ones included.
TEST(RecoveredMailFormat, AKeptLedgerEncodingGivesTheBytesOfAFreshOneAfterEveryChange) {
  Ledger ledger;
  ledger.job_id = std::string(64, '7');
  ledger.source_cut_sha256 = std::string(kCut);
  const std::string late(64, 'e');
  const std::string early = "0" + std::string(63, 'f');
  const std::string middle = "5" + std::string(63, 'a');
  // A change works on the shared ledger through captured references, so the steps add up and their
  // order counts. The commit step, for one, uses at(), which throws unless the middle entry was
  // added before it.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The entry count after each step is 0, 1, 2, 3, 3, 2, 2 and 2. Adding before and between
  // existing entries, changing one in place and removing one each touch a different part of the
  // text, and the job change touches what stands ahead of the entries.
  const Step steps[] = {
      {"no entries", [] {}},
      {"one entry added", [&] { ledger.entries.emplace(late, intent(kIntentPrepared, late, 8)); }},
      {"an entry added before it", [&] { ledger.entries.emplace(early, intent(kIntentCommitted, early, 7)); }},
      {"an entry added between", [&] { ledger.entries.emplace(middle, intent(kIntentPrepared, middle, 9)); }},
      {"the middle entry committed with a new stamp",
       [&] {
         Intent& e = ledger.entries.at(middle);
         e.state = std::string(kIntentCommitted);
         e.stamp.links = 2;
         e.stamp.changed_ns = 99;
       }},
      {"the middle entry removed", [&] { ledger.entries.erase(middle); }},
      {"the job changed", [&] { ledger.job_id = std::string(64, '8'); }},
      {"back to the golden ledger", [&] { ledger.job_id = std::string(64, '7'); }},
  };
  // Made once, outside the loop, so that whatever it keeps from one step is carried into the next.
  // A new object per step would only test fresh encodings.
  LedgerEncoding kept;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto fresh = write_recovery_ledger(ledger);
    ASSERT_TRUE(fresh) << fresh.error();
    auto encoded = kept.encode(ledger);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, *fresh);
  }
  // The ledger is back to the early and late entries under the first job id. Encoding it once more
  // with nothing changed must still give the golden bytes.
  EXPECT_EQ(kept.encode(ledger).value_or(""), kGoldenLedger);
}

TEST(RecoveredMailFormat, RecordsReadBackEqualAndRewriteToTheSameBytes) {
  auto header = read_recovered_header(kGoldenHeader);
  ASSERT_TRUE(header) << header.error();
  EXPECT_TRUE(same_header(*header, golden_header()));
  // A failed write turns into an empty text here, which shows as a mismatch instead of reading a
  // value that is not there.
  EXPECT_EQ(write_recovered_header(*header).value_or(""), kGoldenHeader);

  auto ledger = read_recovery_ledger(kGoldenLedger);
  ASSERT_TRUE(ledger) << ledger.error();
  ASSERT_EQ(ledger->entries.size(), 2u);
  // Entries are ordered by recovery id, so the first is the one starting with "0", the COMMITTED
  // one.
  EXPECT_EQ(ledger->entries.begin()->second.state, kIntentCommitted);
  EXPECT_EQ(ledger->entries.begin()->second.stamp.mode, 0100600u);
  EXPECT_EQ(write_recovery_ledger(*ledger).value_or(""), kGoldenLedger);
}

TEST(RecoveredMailFormat, RecordsOfAnotherShapeAreRefused) {
  const std::string header(kGoldenHeader);
  const std::string ledger(kGoldenLedger);
  // Changes the first match only: in the header, {"schema" is found at the outer object and not in
  // the nested manifest. A text that is not found fails the test, so a case cannot go on unnoticed
  // with an unedited record after the golden text changes.
  const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool is_header;
    const char* want;
  };
  // Two codes are expected. Text that is cut short or repeats a member is refused as
  // MAIL_TRANSFER_STRICT_JSON, while well-formed JSON with wrong members or value types is
  // MAIL_TRANSFER_SHAPE. Numbers are judged by how they are written: 2049.0 is refused although it
  // equals 2049.
  const Case cases[] = {
      {"extra header member", replaced(header, R"({"schema")", R"({"extra":1,"schema")"), true, "MAIL_TRANSFER_SHAPE"},
      {"missing header member", replaced(header, R"("inode":131074,)", ""), true, "MAIL_TRANSFER_SHAPE"},
      {"negative device", replaced(header, R"("device":2049)", R"("device":-2049)"), true, "MAIL_TRANSFER_SHAPE"},
      {"fractional device", replaced(header, R"("device":2049)", R"("device":2049.0)"), true, "MAIL_TRANSFER_SHAPE"},
      {"owner not a text", replaced(header, R"("owner":"abab)", R"("owner":7,"x":"abab)"), true,
       "MAIL_TRANSFER_SHAPE"},
      {"manifest number written 1.0", replaced(header, R"("source_bytes":0)", R"("source_bytes":0.0)"), true,
       "MAIL_TRANSFER_SHAPE"},
      {"manifest member missing", replaced(header, R"("items":[],)", ""), true, "MAIL_TRANSFER_SHAPE"},
      {"repeated header member", replaced(header, R"("device":2049)", R"("device":2049,"device":2049)"), true,
       "MAIL_TRANSFER_STRICT_JSON"},
      {"header not JSON", header.substr(0, 40), true, "MAIL_TRANSFER_STRICT_JSON"},
      {"entries an array", ledger.substr(0, ledger.find(R"("entries")")) + R"("entries":[]})" "\n", false,
       "MAIL_TRANSFER_SHAPE"},
      {"entry with extra member", replaced(ledger, R"({"state":"COMMITTED",)", R"({"note":1,"state":"COMMITTED",)"),
       false, "MAIL_TRANSFER_SHAPE"},
      {"stamp links negative", replaced(ledger, R"("links":1,"bytes":812,"mt":1765584000,"mtn":5,"ct":1765584000,)",
                                        R"("links":-1,"bytes":812,"mt":1765584000,"mtn":5,"ct":1765584000,)"),
       false, "MAIL_TRANSFER_SHAPE"},
      {"ledger without entries", replaced(ledger, R"(,"entries":{)", R"(,"other":{)"), false, "MAIL_TRANSFER_SHAPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Generic because the two readers return different result types. A record that is read without
    // error gives "accepted", which matches no expected code and so fails the case.
    const auto code_of = [](const auto& read) { return read ? std::string("accepted") : read.error(); };
    const std::string code =
        c.is_header ? code_of(read_recovered_header(c.bytes)) : code_of(read_recovery_ledger(c.bytes));
    EXPECT_EQ(code, c.want);
  }
}

TEST(RecoveredMailFormat, SlotNamesTakeTheFirstThirtyOneDigitsOnly) {
  // 31 digits followed by 33 more make a full 64-digit id. A slot name puts one letter before the
  // first 31, which gives 32 characters ahead of ".json".
  const std::string id = "0123456789abcdef0123456789abcde" + std::string(33, 'f');
  const SlotNames slots = recovery_slot_names(id);
  EXPECT_EQ(slots.stage, "a0123456789abcdef0123456789abcde.json");
  EXPECT_EQ(slots.target, "b0123456789abcdef0123456789abcde.json");
  // This id differs from the first only after digit 31, so both get the same two slots. Slot names
  // alone therefore do not tell two such ids apart.
  const std::string sibling = id.substr(0, 31) + std::string(33, '0');
  EXPECT_EQ(recovery_slot_names(sibling).stage, slots.stage);
  EXPECT_EQ(recovery_slot_names(sibling).target, slots.target);
}

// Adds nothing to the fixture; TEST_F takes its suite name from the class, and this gives the
// store test a name of its own.
class RecoveredMailFiles : public RecoveredStore {};

// A store over a real spool, read back by Python: the header's and ledger's field orders, the manifest
// digest, sorted entries and slot names, and every published item's bytes and identity.
TEST_F(RecoveredMailFiles, AFilledStoreReadsBackThroughAnIndependentReader) {
  populate(2, 1);
  // The order is fixed by what each step takes: the verified spool goes into prepare(), and the
  // prepared store and the same spool go into fill().
  const VerifiedSpool spool = stage_and_verify();
  auto store = prepare(spool);
  ASSERT_TRUE(store) << store.error();
  // The local variables spool and store hide the fixture's methods of the same names, which is why
  // those are called through this->. The digest is taken from the manifest file on disk, not from
  // the parsed manifest.
  EXPECT_EQ(store->manifest_sha256, base::sha256_hex(read_file(this->spool() / std::string(kManifestName))));
  auto filled = fill(*store, spool);
  ASSERT_TRUE(filled) << filled.error();
  // One ledger entry per manifest item: none left out, and no two items sharing one recovery id.
  EXPECT_EQ(ledger_on_disk().entries.size(), spool.manifest.items.size());
  EXPECT_EQ(python_store_check(this->store(), temp_.path()), "OK");
}

}  // namespace
}  // namespace tolva::migration::testing
