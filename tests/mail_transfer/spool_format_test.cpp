/*
 * Pins the bytes and digests of the spool manifest and the rules it must pass. golden() builds one
 * valid manifest, and derive() fills in the values that depend on others: source cut, recovery
 * ids, file names and payload total. The refusal tests start from that manifest, change its text
 * or its fields and expect one exact error code. A changed field often needs derive() again, or a
 * stale digest would be reported instead of the rule under test.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "src/base/digest.hpp"
#include "src/mail_transfer/spool_format.hpp"

namespace tolva::migration::testing {
namespace {

using base::Json;

// The octal mode 0100600 is a regular file with mode 0600, and appears in the manifest text as
// decimal 33152.
const SourceStamp kStamp{{1, 2, 10, 5, 6, 7, 8}, 1, 3, 0100600};  // the generation, then links, owner, mode

// The order of the kinds is part of the format: swapping the last two is a refused case in the
// rules table.
std::vector<SourceProof> golden_proofs() {
  return {{"HOUSE_REPLY", "VERIFIED", {{"transmit-drafts-v1.json", std::string(64, '1'), kStamp}}},
          {"NATIVE_GMAIL_REPLY", "ABSENT", {}},
          {"OUTGOING_AUTHORED", "ABSENT", {}}};
}

// Fills the source cut and every entry's recovery id and file name, and the payload total.
void derive(Manifest& m) {
  // The order matters: the recovery id hashes the source cut, and the file name comes from the
  // recovery id. The payload total restarts at zero so that derive can run again on a manifest it
  // has already filled. A failed derivation throws from value() and so fails the test.
  m.source_cut_sha256 = source_cut_sha256(m.proofs).value();
  m.payload_bytes = 0;
  for (auto& item : m.items) {
    item.recovery_id = derive_recovery_id(m.job_id, m.source_cut_sha256, item.variant, item.origin_key,
                                          item.payload_sha256)
                           .value();
    item.filename = derive_item_filename(item.recovery_id);
    m.payload_bytes += item.bytes;
  }
}

// n goes into the origin key, so different numbers give different origins and, after derive,
// different recovery ids. The two empty strings are the id and file name that derive fills in.
Item house_item(int n) {
  return Item{"", "", "HOUSE_REPLY", "[\"mail-" + std::to_string(n) + "\",\"g\",\"r\"]", std::string(64, '2'), 100,
              "UNSENT"};
}

Manifest golden() {
  Manifest m;
  m.job_id = std::string(64, '7');
  // schema is given before generation here but comes after it in the expected text: members of a
  // binding are written sorted, while the manifest's own members keep their declared order.
  m.source_binding = Json{{"schema", "S"}, {"generation", {{"device", 1}, {"inode", 2}}}};
  m.destination_binding = Json{{"b", 1}};
  m.proofs = golden_proofs();
  m.items = {Item{"", "", "HOUSE_REPLY", R"(["mail-x","g","r"])", std::string(64, '2'), 100, "UNSENT"}};
  m.source_bytes = 10;
  derive(m);
  return m;
}

TEST(SpoolFormat, TheManifestIsWrittenInDeclaredOrderWithKnownDigests) {
  const Manifest m = golden();
  // Digests computed independently (Python's json and hashlib) over the same records.
  EXPECT_EQ(m.source_cut_sha256, "6e376271b5c5d548e6c5bd78772e387b900e27a03ad78c324506e1d70709f181");
  EXPECT_EQ(m.items[0].recovery_id, "668f8d8fa2fa216e90c525fa4a9ff5bac1538ff06e6dc80903ba32e2e2030d53");
  EXPECT_EQ(m.items[0].filename, "31a3bcd2f1da91d97cea3eb8b85bf237.json");
  const std::string expected =
      R"({"schema":"TOLVA_PASSIVE_MAIL_SPOOL_V1","job_id":")" + std::string(64, '7') +
      R"(","source_binding":{"generation":{"device":1,"inode":2},"schema":"S"},"destination_binding":{"b":1},)"
      R"("source_cut_sha256":"6e376271b5c5d548e6c5bd78772e387b900e27a03ad78c324506e1d70709f181","proofs":[)"
      R"({"kind":"HOUSE_REPLY","status":"VERIFIED","files":[{"name":"transmit-drafts-v1.json","sha256":")" +
      std::string(64, '1') +
      R"(","generation":{"dev":1,"ino":2,"uid":3,"mode":33152,"links":1,"bytes":10,"mt":5,"mtn":6,"ct":7,"ctn":8}}]},)"
      R"({"kind":"NATIVE_GMAIL_REPLY","status":"ABSENT","files":[]},{"kind":"OUTGOING_AUTHORED","status":"ABSENT",)"
      R"("files":[]}],"items":[{"recovery_id":"668f8d8fa2fa216e90c525fa4a9ff5bac1538ff06e6dc80903ba32e2e2030d53",)"
      R"("filename":"31a3bcd2f1da91d97cea3eb8b85bf237.json","variant":"HOUSE_REPLY",)"
      R"("origin_key":"[\"mail-x\",\"g\",\"r\"]","payload_sha256":")" +
      std::string(64, '2') + R"(","bytes":100,"source_state":"UNSENT"}],"source_bytes":10,"payload_bytes":100})" +
      "\n";
  auto bytes = write_spool_manifest(m);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, expected);
  auto back = read_spool_manifest(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(same_manifest(*back, m));
  // Reading and writing again must give the same bytes, since the manifest is identified by the
  // digest of its text.
  EXPECT_EQ(write_spool_manifest(*back).value(), expected);
  EXPECT_TRUE(check_spool_manifest(m));
}

TEST(SpoolFormat, StringsEscapeOnlyQuotesBackslashesAndControls) {
  auto text = encode_value(Json{{"s", std::string("a\"b\\c/d\x01\t\u00e9", 11)}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"s\":\"a\\\"b\\\\c/d\\u0001\\t\u00e9\"}\n");
  // A lone 0xff byte is not valid UTF-8, so there is no JSON text for it.
  auto bad = encode_value(Json{{"s", std::string("\xff")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "MAIL_TRANSFER_JSON");
}

TEST(SpoolFormat, ManifestFilesOfAnotherShapeAreRefused) {
  const std::string good = write_spool_manifest(golden()).value();
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Only the first match is replaced, and the text searched for must occur, as replace throws when
  // find returns npos. Searching for "bytes":100 with its opening quote finds the item's size: the
  // proved file's size is 10, and payload_bytes has no quote before bytes.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Text that is not strict JSON, a repeated member included, has a different code from valid JSON
  // of the wrong form. 100.0 equals 100 in value but is still refused, and 4294967296 is 2^32, one
  // more than a 32-bit uid can hold.
  const Case cases[] = {
      {"an extra member", replaced("\"payload_bytes\"", "\"extra\":1,\"payload_bytes\""), "MAIL_TRANSFER_SHAPE"},
      {"a missing member", replaced(",\"source_bytes\":10", ""), "MAIL_TRANSFER_SHAPE"},
      {"bytes written as 1.0", replaced("\"bytes\":100", "\"bytes\":100.0"), "MAIL_TRANSFER_SHAPE"},
      {"a negative size", replaced("\"bytes\":100", "\"bytes\":-1"), "MAIL_TRANSFER_SHAPE"},
      {"a uid above 32 bits", replaced("\"uid\":3", "\"uid\":4294967296"), "MAIL_TRANSFER_SHAPE"},
      {"a repeated member", replaced("\"source_bytes\":10", "\"source_bytes\":10,\"source_bytes\":10"),
       "MAIL_TRANSFER_STRICT_JSON"},
      {"not JSON", "{", "MAIL_TRANSFER_STRICT_JSON"},
      {"an array", "[]\n", "MAIL_TRANSFER_SHAPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_spool_manifest(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.want);
  }
}

TEST(SpoolFormat, OriginKeysAreReadAsArrays) {
  EXPECT_EQ(read_json_array(R"(["a"])").value().size(), 1u);
  EXPECT_EQ(read_json_array("{}").error(), "MAIL_TRANSFER_SHAPE");
  EXPECT_EQ(read_json_array("[1,]").error(), "MAIL_TRANSFER_STRICT_JSON");
}

TEST(SpoolFormat, ManifestRulesTable) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    bool derive_again;  // re-derive ids after the change, so only the rule under test can fail
    std::string want;   // "" = passes
  };
  // The items go together with the proof, because an item whose source is absent is refused under
  // a rule of its own.
  const auto all_absent = [](Manifest& m) {
    m.proofs[0] = {"HOUSE_REPLY", "ABSENT", {}};
    m.items.clear();
  };
  // Limits are tried one step beyond: 68,727,865,345 is 64 GiB plus 8 MiB plus one byte, and
  // 67,108,865 is 64 MiB plus one. The 1125 items are identical and have no ids, yet the count is
  // what gets reported, so it comes before the rules for single items. The repeated origin is
  // given another payload digest, so that recovery id and file name differ and only the origin is
  // shared. The origin respelled with a space is the same array, but its id was made from the
  // exact text.
  const Case cases[] = {
      {"the golden manifest", [](Manifest&) {}, false, ""},
      {"no items and all proofs absent", all_absent, true, ""},
      {"no items but one payload byte", [&](Manifest& m) {
         all_absent(m);
         // The cut is renewed by hand because derive would also set the payload total back to zero
         // and undo the change under test.
         m.source_cut_sha256 = source_cut_sha256(m.proofs).value();
         m.payload_bytes = 1;
       }, false, "MAIL_TRANSFER_ITEM_LIMIT"},
      {"another schema", [](Manifest& m) { m.schema = "TOLVA_PASSIVE_MAIL_SPOOL_V2"; }, false,
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"an upper-case job id", [](Manifest& m) { m.job_id = std::string(64, 'A'); }, true,
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"a source cut of other proofs", [](Manifest& m) { m.source_cut_sha256 = std::string(64, '0'); }, false,
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"source bytes above 64 GiB + 8 MiB", [](Manifest& m) { m.source_bytes = 68'727'865'345ull; }, false,
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"a fourth proof", [](Manifest& m) { m.proofs.push_back({"OUTGOING_AUTHORED", "ABSENT", {}}); }, true,
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"1125 items", [](Manifest& m) { m.items.assign(1125, house_item(0)); }, false,
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"proofs in another order", [](Manifest& m) { std::swap(m.proofs[1], m.proofs[2]); }, true,
       "MAIL_TRANSFER_SOURCE_PROOF"},
      {"an absent proof with a file", [](Manifest& m) { m.proofs[1].files = m.proofs[0].files; }, true,
       "MAIL_TRANSFER_SOURCE_PROOF"},
      {"a native proof without the principal file", [](Manifest& m) {
         m.proofs[1] = {"NATIVE_GMAIL_REPLY", "VERIFIED", m.proofs[0].files};
       }, true, "MAIL_TRANSFER_SOURCE_PROOF"},
      {"a proved file of mode 0640", [](Manifest& m) { m.proofs[0].files[0].generation.mode = 0100640; }, true,
       "MAIL_TRANSFER_SOURCE_PROOF"},
      {"a proved file with two links", [](Manifest& m) { m.proofs[0].files[0].generation.links = 2; }, true,
       "MAIL_TRANSFER_SOURCE_PROOF"},
      {"an outgoing proof without its session file", [](Manifest& m) {
         m.proofs[2] = {"OUTGOING_AUTHORED", "VERIFIED", {{".outgoing-owner-v1", std::string(64, '1'), kStamp}}};
       }, true, "MAIL_TRANSFER_SOURCE_PROOF"},
      {"a proved file named twice", [](Manifest& m) {
         m.proofs[1] = {"NATIVE_GMAIL_REPLY", "VERIFIED",
                        {m.proofs[0].files[0], m.proofs[0].files[0]}};
       }, true, "MAIL_TRANSFER_SOURCE_PROOF"},
      {"a proof digest in upper case", [](Manifest& m) { m.proofs[0].files[0].sha256 = std::string(64, 'A'); }, true,
       "MAIL_TRANSFER_SOURCE_PROOF"},
      {"a stranger file in the outgoing proof", [](Manifest& m) {
         // The owner and session files are both present, so the additional name is all that is
         // left to refuse.
         m.proofs[2] = {"OUTGOING_AUTHORED", "VERIFIED",
                        {{".outgoing-owner-v1", std::string(64, '1'), kStamp},
                         {".outgoing-session-v1", std::string(64, '1'), kStamp},
                         {"notes.txt", std::string(64, '1'), kStamp}}};
       }, true, "MAIL_TRANSFER_SOURCE_PROOF"},
      {"a proved file above 64 MiB", [](Manifest& m) { m.proofs[0].files[0].generation.bytes = 67'108'865; }, true,
       "MAIL_TRANSFER_SOURCE_PROOF"},
      {"an unknown variant", [](Manifest& m) { m.items[0].variant = "HOUSE"; }, true, "MAIL_TRANSFER_ITEM_VARIANT"},
      {"an item of an absent source", [](Manifest& m) { m.items[0].variant = "OUTGOING_AUTHORED"; }, true,
       "MAIL_TRANSFER_ITEM_SHAPE"},
      {"an upper-case file name", [](Manifest& m) {
         // This turns the whole name to upper case, extension included. derive must not follow, as
         // it would put the right name back.
         for (char& ch : m.items[0].filename) ch = static_cast<char>(std::toupper(ch));
       }, false, "MAIL_TRANSFER_ITEM_SHAPE"},
      {"the manifest's own name", [](Manifest& m) { m.items[0].filename = std::string(kManifestName); }, false,
       "MAIL_TRANSFER_ITEM_SHAPE"},
      {"a repeated origin", [](Manifest& m) { m.items.push_back(m.items[0]); m.items[1].payload_sha256[0] = '3'; },
       true, "MAIL_TRANSFER_ITEM_SHAPE"},
      {"an empty item", [](Manifest& m) { m.items[0].bytes = 0; }, true, "MAIL_TRANSFER_ITEM_SHAPE"},
      {"an empty origin array", [](Manifest& m) { m.items[0].origin_key = "[]"; }, true, "MAIL_TRANSFER_ITEM_ORIGIN"},
      {"an origin holding a number", [](Manifest& m) { m.items[0].origin_key = R"(["a","b",1])"; }, true,
       "MAIL_TRANSFER_ITEM_ORIGIN"},
      {"an origin object", [](Manifest& m) { m.items[0].origin_key = "{}"; }, true, "MAIL_TRANSFER_SHAPE"},
      {"an origin number", [](Manifest& m) { m.items[0].origin_key = "5"; }, true, "MAIL_TRANSFER_SHAPE"},
      {"an origin that is no JSON", [](Manifest& m) { m.items[0].origin_key = "[\"a\""; }, true,
       "MAIL_TRANSFER_STRICT_JSON"},
      {"an origin respelled with a space, old id kept",
       [](Manifest& m) { m.items[0].origin_key = R"(["mail-x", "g","r"])"; }, false, "MAIL_TRANSFER_ITEM_BINDING"},
      {"a file name of another id", [](Manifest& m) { m.items[0].filename = std::string(32, 'c') + ".json"; },
       false, "MAIL_TRANSFER_ITEM_BINDING"},
      {"a sent House reply", [](Manifest& m) { m.items[0].source_state = "SENT"; }, true, "MAIL_TRANSFER_ITEM_STATE"},
      {"51 House replies", [](Manifest& m) {
         m.items.clear();
         for (int i = 0; i < 51; ++i) m.items.push_back(house_item(i));
       }, true, "MAIL_TRANSFER_ITEM_LIMIT"},
      {"50 House replies", [](Manifest& m) {
         m.items.clear();
         // Fifty is the highest count that passes, and the case above has one more. Each reply has
         // its own origin, so neither case can fail for a repeated one.
         for (int i = 0; i < 50; ++i) m.items.push_back(house_item(i));
       }, true, ""},
      {"a payload total that differs", [](Manifest& m) { m.payload_bytes = 99; }, false, "MAIL_TRANSFER_ITEM_LIMIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = golden();
    c.change(m);
    // Runs after the change, so the dependent values agree with it. For the empty item the size
    // becomes 0 and the payload total follows from 100 to 0, which leaves the empty item as the
    // only thing to refuse. Cases that change a derived value itself have the flag off.
    if (c.derive_again) derive(m);
    auto checked = check_spool_manifest(m);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.want);
    }
  }
}

}  // namespace
}  // namespace tolva::migration::testing
