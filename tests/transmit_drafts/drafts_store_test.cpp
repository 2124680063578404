// The drafts document, the stored draft record and the legacy principal document, and the store's
// operations over them: read, confirmation by a legacy principal, the migration's import check and the
// owner's plain save.

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <functional>

#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/transmit_drafts/drafts_records.hpp"

namespace tolva::transmit::testing {
namespace {

using tolva::testing::read_file;

// Takes a string unit because std::string's fill constructor can only repeat a single byte. The
// count n is in units, not bytes: repeat("\xc3\xa9", 16384) gives 16384 characters in 32768 bytes,
// which is how the tables below tell character limits from byte limits. With n of 0 the result is
// empty.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Both digests are written out as literals instead of being computed here. A change to the text
// that gets hashed therefore fails even if the record helper and the checking code were changed
// together and still agreed with each other.
TEST(MessageProjection, DerivedTextsMatchKnownAnswers) {
  const Json record = valid_record("m1", "acct-1");
  EXPECT_EQ(record["projection_sha256"], "5465b82f570305361075f0142808f4280ea55e903c83d3a671ce3e5659eabd00");
  EXPECT_EQ(outcome(message_projection(record)), "ok");
  EXPECT_EQ(principal_digest("BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|dev-1"),
            "532edb8c5cdf2bcba21539763ee4a60e3b5f78d5de0c3f0707ba057e48c2bd14");
}

// Each case makes one departure from a valid record, so the outcome can be put down to that
// departure. All refusals share one code, which leaves the traced case name as the way to see
// which rule was hit. Rows that replace the text, subject or generation still pass with the old
// projection_sha256, so that digest does not bind those fields.
TEST(MessageProjection, EveryRuleOfTheStoredRecord) {
  struct Case {
    const char* name;
    // A change may edit one field or replace the whole record. Cases about the provider id or
    // account id rebuild it through valid_record, so the values derived from that id agree with it
    // and the refusal comes from the length or character rule, not from a mismatch.
    std::function<void(Json&)> change;
    bool passes;
  };
  // Limits are probed on both sides. 16384 two-byte characters pass while 16385 ASCII ones fail,
  // so the text limit counts characters. The number type matters as well as the value:
  // connected_at accepts 0u but refuses 1.0. Literals such as "a\xc2\x85" "b" are split because a
  // hex escape would otherwise take the following b as another digit, and the U+0000 case passes a
  // length of 3 because a plain literal would end at the zero byte.
  const Case kCases[] = {
      {"text with a tab", [](Json& r) { r["text"] = "a\tb"; }, true},
      {"text of 16384 characters, none ASCII", [](Json& r) { r["text"] = repeat("\xc3\xa9", 16384); }, true},
      {"text of 16385 characters", [](Json& r) { r["text"] = repeat("a", 16385); }, false},
      {"text of spaces and line breaks", [](Json& r) { r["text"] = " \n \r\n\t"; }, false},
      {"text with U+0085", [](Json& r) { r["text"] = "a\xc2\x85" "b"; }, false},
      {"text with U+0000", [](Json& r) { r["text"] = std::string("a\0b", 3); }, false},
      {"state SENT", [](Json& r) { r["state"] = "SENT"; }, false},
      {"body_available as a string", [](Json& r) { r["body_available"] = "true"; }, false},
      {"delivery_available true", [](Json& r) { r["delivery_available"] = true; }, false},
      {"content_kind other", [](Json& r) { r["content_kind"] = "GMAIL_SNIPPET"; }, false},
      {"send_default other", [](Json& r) { r["send_default"] = "SEND"; }, false},
      {"source_ref of another message", [](Json& r) { r["source_ref"] = "local-gmail-message:acct-1:m2"; }, false},
      {"id of another message", [](Json& r) { r["id"] = valid_record("m2")["id"]; }, false},
      {"projection of another account", [](Json& r) { r["projection_sha256"] = valid_record("m1", "x")["projection_sha256"]; },
       false},
      {"a 24th key", [](Json& r) { r["extra"] = 1; }, false},
      {"a key missing", [](Json& r) { r.erase("references"); }, false},
      {"connected_at zero", [](Json& r) { r["connected_at"] = 0u; }, true},
      {"connected_at negative", [](Json& r) { r["connected_at"] = -1; }, false},
      {"connected_at with a fraction", [](Json& r) { r["connected_at"] = 1.0; }, false},
      {"connected_at as text", [](Json& r) { r["connected_at"] = "1"; }, false},
      {"provider id with a dot", [](Json& r) { r = valid_record("m.1"); }, false},
      {"provider id of 128", [](Json& r) { r = valid_record(std::string(128, 'A')); }, true},
      {"provider id of 129", [](Json& r) { r = valid_record(std::string(129, 'A')); }, false},
      {"thread id empty", [](Json& r) { r["thread_id"] = ""; }, false},
      {"account id of 128 characters", [](Json& r) { r = valid_record("m1", repeat("\xc3\xa9", 128)); }, true},
      {"account id of 129 characters", [](Json& r) { r = valid_record("m1", repeat("a", 129)); }, false},
      {"account id with a control character", [](Json& r) { r = valid_record("m1", "a\x7f"); }, false},
      {"upper-case generation", [](Json& r) { r["generation"] = hex64('A'); }, true},
      {"generation of 63", [](Json& r) { r["generation"] = std::string(63, 'a'); }, false},
      {"body digest not hex", [](Json& r) { r["body_sha256"] = hex64('g'); }, false},
      {"empty sender, date and references", [](Json& r) { r["sender"] = r["received_at"] = r["references"] = ""; }, true},
      {"subject of 512", [](Json& r) { r["subject"] = std::string(512, 's'); }, true},
      {"subject of 513", [](Json& r) { r["subject"] = std::string(513, 's'); }, false},
      {"subject with a line break", [](Json& r) { r["subject"] = "a\nb"; }, false},
      {"empty recipient", [](Json& r) { r["recipient"] = ""; }, false},
      {"message id header of 999", [](Json& r) { r["message_id_header"] = std::string(999, 'h'); }, false},
      {"references of 4096", [](Json& r) { r["references"] = std::string(4096, 'r'); }, true},
      {"references of 4097", [](Json& r) { r["references"] = std::string(4097, 'r'); }, false},
      {"address as a number", [](Json& r) { r["account_address"] = 5; }, false},
      {"not an object", [](Json& r) { r = Json::array(); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one change from carrying over into the next.
    Json record = valid_record();
    c.change(record);
    EXPECT_EQ(outcome(message_projection(record)), c.passes ? "ok" : "TRANSMIT_STORED_DRAFT_HELD");
  }
}

// The id rules say ASCII letters and digits. The window program takes its locale from the environment;
// in an 8-bit locale the C library calls "\xc3" and "\xaa" (the two bytes of "ê") letters, and the rules must
// still refuse them.
TEST(MessageProjection, IdRulesStayAsciiInAnEightBitLocale) {
  // The locale is compiled into a temporary directory, so the test does not depend on which
  // locales the machine has installed.
  tolva::testing::TempDir locales;
  // Standard error is folded into the captured output, so the assertion below can show why
  // localedef failed.
  const auto made = tolva::testing::run_command("localedef -i en_US -f ISO-8859-1 '" +
                                                (locales / "en_US.ISO-8859-1").string() + "' 2>&1");
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  // The result is kept in a variable so that LOCPATH is unset before the assertion can leave the
  // test. The locale stays in effect after that, since LOCPATH matters only while setlocale loads
  // it.
  const bool in_locale = std::setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr;
  ::unsetenv("LOCPATH");
  ASSERT_TRUE(in_locale) << made.out;
  // Checks the premise of the test. If the C library did not class such bytes as letters here, the
  // refusals below would hold in any locale and would prove nothing about it.
  EXPECT_TRUE(std::isalnum(0xaa)) << "the locale classes bytes above 0x7F as letters";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const Case kCases[] = {
      {"provider id", [](Json& r) { r = valid_record("m\xc3\xaa"); }},
      {"thread id", [](Json& r) { r["thread_id"] = "t\xc3\xaa"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json record = valid_record();
    c.change(record);
    EXPECT_EQ(outcome(message_projection(record)), "TRANSMIT_STORED_DRAFT_HELD");
  }
  // The locale belongs to the whole process, so it has to be put back for tests that run later.
  // The one early exit above is taken when setlocale failed, and then the locale was not changed.
  std::setlocale(LC_CTYPE, "C");
}

// Sends the same bytes through two checks that overlap without either containing the other. The
// full check judges shape, hex digits and every record, but accepts any well-formed owner. The
// binding check compares the owner with the expected one and looks at schema, draft count and
// generation length, but lets extra keys, non-hex generations and broken records through.
// Unparsable bytes get a different code from each.
TEST(DraftsDocumentChecks, FullCheckAndBindingCheck) {
  const std::string owner = hex64('d');
  // Starts from a valid document, applies the change, then serialises, so each case differs from
  // the valid bytes by that change alone.
  auto doc = [&](std::function<void(Json&)> change) {
    Json d = {{"schema", "TOLVA_TRANSMIT_DRAFT_STORE_V1"}, {"owner", owner}, {"generation", hex64('1')},
              {"drafts", records(1)}};
    change(d);
    return base::compact_json(d);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string full;
    std::string binding;
  };
  // The pairs of codes show where the checks part. An upper-case owner is valid hex for the full
  // check, yet differs from the lower-case expected owner, so the binding check compares exact
  // text. A generation of 64 "z" has the right length and fails only the full check, while one of
  // 63 characters fails both. 50 drafts pass and 51 fail in both.
  const Case kCases[] = {
      {"valid", doc([](Json&) {}), "ok", "ok"},
      {"not JSON", "{", "TRANSMIT_STORAGE_CUSTODY", "TRANSMIT_STORAGE_CORRUPT"},
      {"repeated key", R"({"a":1,"a":1})", "TRANSMIT_STORAGE_CUSTODY", "TRANSMIT_STORAGE_CORRUPT"},
      {"a fifth key", doc([](Json& d) { d["extra"] = 1; }), "TRANSMIT_STORED_DRAFT_HELD", "ok"},
      {"owner of 63", doc([](Json& d) { d["owner"] = std::string(63, 'd'); }), "TRANSMIT_STORED_DRAFT_HELD",
       "TRANSMIT_STORAGE_BINDING"},
      {"upper-case owner", doc([](Json& d) { d["owner"] = hex64('D'); }), "ok", "TRANSMIT_STORAGE_BINDING"},
      {"another owner", doc([](Json& d) { d["owner"] = hex64('e'); }), "ok", "TRANSMIT_STORAGE_BINDING"},
      {"50 drafts", doc([](Json& d) { d["drafts"] = records(50); }), "ok", "ok"},
      {"51 drafts", doc([](Json& d) { d["drafts"] = records(51); }), "TRANSMIT_STORED_DRAFT_HELD",
       "TRANSMIT_STORAGE_BINDING"},
      {"generation of 64 non-hex characters", doc([](Json& d) { d["generation"] = hex64('z'); }),
       "TRANSMIT_STORED_DRAFT_HELD", "ok"},
      {"generation of 63", doc([](Json& d) { d["generation"] = std::string(63, '1'); }), "TRANSMIT_STORED_DRAFT_HELD",
       "TRANSMIT_STORAGE_BINDING"},
      {"other schema", doc([](Json& d) { d["schema"] = "TOLVA_TRANSMIT_DRAFT_STORE_V2"; }),
       "TRANSMIT_STORED_DRAFT_HELD", "TRANSMIT_STORAGE_BINDING"},
      {"drafts not an array", doc([](Json& d) { d["drafts"] = Json::object(); }), "TRANSMIT_STORED_DRAFT_HELD",
       "TRANSMIT_STORAGE_BINDING"},
      {"a record that breaks a rule", doc([](Json& d) { d["drafts"][0]["state"] = "SENT"; }),
       "TRANSMIT_STORED_DRAFT_HELD", "ok"},
      {"an array", "[]", "TRANSMIT_STORED_DRAFT_HELD", "TRANSMIT_STORAGE_BINDING"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(parse_drafts_document(c.bytes)), c.full);
    EXPECT_EQ(outcome(check_drafts_binding(c.bytes, owner)), c.binding);
  }
}

// The check takes two optional inputs. Without a store owner the comparison is skipped, though the
// stored owner must still be hex. Without a digest to look up, a valid document answers true. A
// missing file is not an error: it answers false, even when a digest is asked for.
TEST(PrincipalDocument, RulesAndLookups) {
  const std::string p = principal_digest(kPrincipal);
  const std::string owner = hex64('d');
  auto doc = [&](std::function<void(Json&)> change) {
    Json d = {{"schema", "TOLVA_LEGACY_PRINCIPAL_V1"}, {"principal", p}, {"store_owner", owner},
              {"approved_sha256", {hex64('1'), hex64('2')}}};
    change(d);
    // Wrapped in an optional so that document bytes and "no file", which is nullopt, fit the same
    // field of a case.
    return std::optional<std::string>(base::compact_json(d));
  };
  const auto none = [](Json&) {};
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::optional<std::string> store_owner;
    std::optional<std::string> lookup;
    std::string want;  // "true", "false" or a code
  };
  // The approval list here holds two digests. An empty list and a list of three are both refused,
  // so the bounds are tested on the outer side. Hex is required of every entry, as shown by
  // breaking the second one while the first stays valid.
  const Case kCases[] = {
      {"no principal file", std::nullopt, owner, hex64('1'), "false"},
      {"lists the digest", doc(none), owner, hex64('2'), "true"},
      {"does not list the digest", doc(none), owner, hex64('3'), "false"},
      {"no digest looked up", doc(none), std::nullopt, std::nullopt, "true"},
      {"not JSON", std::string("nope"), owner, std::nullopt, "TRANSMIT_STORAGE_CUSTODY"},
      {"another principal", doc([](Json& d) { d["principal"] = principal_digest("someone else"); }), owner,
       std::nullopt, "TRANSMIT_LEGACY_OWNER_HELD"},
      {"another store owner", doc(none), hex64('e'), hex64('1'), "TRANSMIT_LEGACY_OWNER_HELD"},
      {"store owner not hex", doc([](Json& d) { d["store_owner"] = "x"; }), std::nullopt, std::nullopt,
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"empty approval list", doc([](Json& d) { d["approved_sha256"] = Json::array(); }), owner, std::nullopt,
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"three approvals", doc([](Json& d) { d["approved_sha256"].push_back(hex64('3')); }), owner, std::nullopt,
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"approval not hex", doc([](Json& d) { d["approved_sha256"][1] = "x"; }), owner, std::nullopt,
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"a fifth key", doc([](Json& d) { d["extra"] = true; }), owner, std::nullopt, "TRANSMIT_LEGACY_OWNER_HELD"},
      {"other schema", doc([](Json& d) { d["schema"] = "X"; }), owner, std::nullopt, "TRANSMIT_LEGACY_OWNER_HELD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto approved = check_principal_document(c.bytes, p, c.store_owner, c.lookup);
    // Two questions are folded into one string: whether the check succeeded, and then which
    // boolean it returned. A plain test of approved would take a valid "not listed" answer for an
    // approval.
    EXPECT_EQ(approved ? (*approved ? "true" : "false") : approved.error(), c.want);
  }
}

// Reading combines the drafts file and the principal file into one answer: the digest, the parsed
// document and whether that digest is approved. A digest that is not listed is an ordinary "not
// approved" result, whereas a principal file bound to another principal or store owner is an
// error.
TEST_F(DraftsStoreTest, ReadAnswersDigestDocumentAndApproval) {
  const std::string bytes = stored_bytes(config_.owner, records(2));
  const std::string digest = base::sha256_hex(bytes);
  struct Case {
    const char* name;
    std::optional<std::string> drafts;
    std::optional<std::string> principal;
    std::string want;  // "approved", "not approved" or a code
  };
  // In the row without a drafts file the principal file names a different store owner and is still
  // approved. There is no document to supply an owner or a digest for comparison, which matches
  // the lookup without either in PrincipalDocument.
  const Case kCases[] = {
      {"empty store", std::nullopt, std::nullopt, "not approved"},
      {"no principal file", bytes, std::nullopt, "not approved"},
      {"approved", bytes, principal_bytes(kPrincipal, config_.owner, {hex64('0'), digest}), "approved"},
      {"another digest approved", bytes, principal_bytes(kPrincipal, config_.owner, {hex64('0')}), "not approved"},
      {"another principal", bytes, principal_bytes("someone else", config_.owner, {digest}),
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"another store owner", bytes, principal_bytes(kPrincipal, hex64('e'), {digest}), "TRANSMIT_LEGACY_OWNER_HELD"},
      {"no drafts file, a valid principal file", std::nullopt, principal_bytes(kPrincipal, hex64('e'), {digest}),
       "approved"},
      {"drafts file not JSON", std::string("{"), std::nullopt, "TRANSMIT_STORAGE_CUSTODY"},
      {"principal file not JSON", bytes, std::string("{"), "TRANSMIT_STORAGE_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's directory, so both files are removed first. Otherwise a case
    // that expects no file would find the one left by the case before it.
    fs::remove(drafts_path());
    fs::remove(principal_path());
    if (c.drafts) put_drafts(*c.drafts);
    if (c.principal) put_principal(*c.principal);
    auto read = read_drafts(root(), kPrincipal, pass_guard());
    ASSERT_EQ(read ? (read->approved ? "approved" : "not approved") : read.error(), c.want);
    if (!read) continue;
    // The digest is present exactly when a drafts file is, so its absence is how a caller
    // recognises an empty store.
    EXPECT_EQ(read->digest.has_value(), c.drafts.has_value());
    if (c.drafts) {
      EXPECT_EQ(*read->digest, digest);
      // Serialising the parsed document gives back the file's exact bytes, so nothing was dropped,
      // added or reordered on the way in.
      EXPECT_EQ(base::compact_json(*read->document), bytes);
    }
  }
  // The last case's files are still in place, and their own answer would be
  // TRANSMIT_STORAGE_CUSTODY. Getting the guard's code instead shows that its refusal takes
  // precedence.
  const StoreGuard refuse = [] { return Status(fail("TRANSMIT_SOURCE_CHANGED")); };
  EXPECT_EQ(outcome(read_drafts(root(), kPrincipal, refuse)), "TRANSMIT_SOURCE_CHANGED");
}

// Opening the store writes the digest of the current drafts file into the principal file. The list
// is replaced, not extended: it starts with two other digests and ends with one. A second call
// with the same digest succeeds without writing.
TEST_F(DraftsStoreTest, OpenRecordsTheApprovalOnceAndIsIdempotent) {
  const std::string bytes = stored_bytes(config_.owner, records(1));
  const std::string digest = base::sha256_hex(bytes);
  put_drafts(bytes);
  put_principal(principal_bytes(kPrincipal, config_.owner, {hex64('0'), hex64('9')}));
  ASSERT_EQ(outcome(open_drafts_store(root(), kPrincipal, digest, pass_guard())), "ok");
  const std::string written = principal_bytes(kPrincipal, config_.owner, {digest});
  EXPECT_EQ(read_file(principal_path()), written) << "the new approval replaces the earlier ones";
  // Content alone could not reveal a rewrite with identical bytes, so the modification time and
  // the directory listing are recorded before the second call as well.
  const auto stamp_before = fs::last_write_time(principal_path());
  const auto names_before = tolva::testing::names_in(root_);
  ASSERT_EQ(outcome(open_drafts_store(root(), kPrincipal, digest, pass_guard())), "ok");
  EXPECT_EQ(read_file(principal_path()), written);
  EXPECT_EQ(fs::last_write_time(principal_path()), stamp_before) << "nothing was written the second time";
  EXPECT_EQ(names(), names_before);
  // Closes the loop between the two operations: the approval that opening wrote is the one that
  // reading looks for.
  auto read = read_drafts(root(), kPrincipal, pass_guard());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->approved);
}

TEST_F(DraftsStoreTest, OpenRefusals) {
  const std::string bytes = stored_bytes(config_.owner, records(1));
  const std::string digest = base::sha256_hex(bytes);
  struct Case {
    const char* name;
    std::optional<std::string> drafts;
    std::optional<std::string> principal;
    std::optional<std::string> expected;
    std::string want;
  };
  // The expected digest states what the caller believes is on disk, and nullopt means no file.
  // With neither file nor digest the two agree, but there is nothing to approve, hence a different
  // code from the mismatches. The bad-record case passes the correct digest of its own bytes, so
  // its refusal comes from the record check and not from the comparison.
  const Case kCases[] = {
      {"no drafts file, no digest", std::nullopt, std::nullopt, std::nullopt, "TRANSMIT_LEGACY_OWNER_HELD"},
      {"no drafts file, a digest", std::nullopt, std::nullopt, digest, "TRANSMIT_STORAGE_CHANGED"},
      {"a drafts file, no digest", bytes, std::nullopt, std::nullopt, "TRANSMIT_STORAGE_CHANGED"},
      {"a drafts file, an older digest", bytes, std::nullopt, hex64('0'), "TRANSMIT_STORAGE_CHANGED"},
      {"a principal file of another principal", bytes, principal_bytes("other", config_.owner, {digest}), digest,
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"a drafts file with a bad record", stored_bytes(config_.owner, Json::array({Json::object()})), std::nullopt,
       base::sha256_hex(stored_bytes(config_.owner, Json::array({Json::object()}))), "TRANSMIT_STORED_DRAFT_HELD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(drafts_path());
    fs::remove(principal_path());
    if (c.drafts) put_drafts(*c.drafts);
    if (c.principal) put_principal(*c.principal);
    EXPECT_EQ(outcome(open_drafts_store(root(), kPrincipal, c.expected, pass_guard())), c.want);
    // The principal file must equal what the case put there, or be absent if it put none, so a
    // refused open leaves no partial approval behind.
    EXPECT_EQ(file(principal_path()), c.principal) << "nothing written";
  }
}

// The optional principal selects between two paths. With one, the drafts must be approved by
// digest in the principal file, and a missing approval asks for an import. Without one, just the
// binding to the store owner is checked, and no principal file is needed.
TEST(LegacyImport, ApprovedDraftsOnlyWithAPrincipalAndTheBindingCheckWithout) {
  const std::string owner = hex64('d');
  const std::string empty = stored_bytes(owner, Json::array());
  const std::string one = stored_bytes(owner, records(1));
  const std::string p = principal_digest(kPrincipal);
  struct Case {
    const char* name;
    std::string drafts;
    std::optional<std::string> principal;
    std::optional<std::string> principal_file;
    std::string want;
  };
  // The same broken bytes "{" yield TRANSMIT_STORAGE_CUSTODY with a principal and
  // TRANSMIT_STORAGE_CORRUPT without, the same split as between the full and binding checks above.
  // Approving the digest of the empty document does not cover the one with a draft, because
  // approval belongs to exact bytes.
  const Case kCases[] = {
      {"no principal file, empty drafts", empty, p, std::nullopt, "TRANSMIT_LEGACY_IMPORT_REQUIRED"},
      {"no principal file", one, p, std::nullopt, "TRANSMIT_LEGACY_IMPORT_REQUIRED"},
      {"approved", one, p, principal_bytes(kPrincipal, owner, {base::sha256_hex(one)}), "ok"},
      {"another file approved", one, p, principal_bytes(kPrincipal, owner, {base::sha256_hex(empty)}),
       "TRANSMIT_LEGACY_IMPORT_REQUIRED"},
      {"approval of another principal", one, p, principal_bytes("other", owner, {base::sha256_hex(one)}),
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"approval for another store owner", one, p, principal_bytes(kPrincipal, hex64('e'), {base::sha256_hex(one)}),
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"drafts not JSON, with a principal", "{", p, std::nullopt, "TRANSMIT_STORAGE_CUSTODY"},
      {"without a principal, own store", one, std::nullopt, std::nullopt, "ok"},
      {"without a principal, another owner", stored_bytes(hex64('e'), records(1)), std::nullopt, std::nullopt,
       "TRANSMIT_STORAGE_BINDING"},
      {"without a principal, not JSON", "{", std::nullopt, std::nullopt, "TRANSMIT_STORAGE_CORRUPT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto document = legacy_import_required(c.drafts, owner, c.principal, c.principal_file);
    ASSERT_EQ(outcome(document), c.want);
    if (document) {
      EXPECT_EQ(base::compact_json(*document), c.drafts);
    }
  }
}

// A save names the digest of the file it means to replace, with nullopt for no file. Any
// disagreement with the disk is refused and the present bytes stay, so a writer working from an
// old read cannot overwrite a newer save.
TEST_F(DraftsStoreTest, SaveIsACompareAndSwapOnTheDigest) {
  const Json first = new_document(records(1));
  ASSERT_EQ(outcome(save_drafts(config_, first, std::nullopt, pass_guard())), "ok");
  const std::string first_bytes = read_file(drafts_path());
  EXPECT_EQ(first_bytes, stored_bytes(config_.owner, records(1)));
  EXPECT_EQ(tolva::testing::mode_of(drafts_path()), 0600u);

  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::string want;
  };
  const Case kCases[] = {
      {"no digest over a file", std::nullopt, "TRANSMIT_STORAGE_CHANGED"},
      {"an older digest", base::sha256_hex("older"), "TRANSMIT_STORAGE_CHANGED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(save_drafts(config_, new_document(records(2)), c.expected, pass_guard())), c.want);
    EXPECT_EQ(read_file(drafts_path()), first_bytes);
  }
  // The digest of the current bytes lets the save through, and an empty draft list is a valid
  // thing to store.
  ASSERT_EQ(outcome(save_drafts(config_, new_document(Json::array()), base::sha256_hex(first_bytes), pass_guard())),
            "ok");
  EXPECT_EQ(read_file(drafts_path()), stored_bytes(config_.owner, Json::array()));

  // The mismatch also counts when the file has gone: a digest was given, so the save must not
  // quietly create the file again.
  fs::remove(drafts_path());
  EXPECT_EQ(outcome(save_drafts(config_, first, base::sha256_hex(first_bytes), pass_guard())),
            "TRANSMIT_STORAGE_CHANGED");
  EXPECT_FALSE(fs::exists(drafts_path()));
}

// A save checks the file already present as well as the new document. The codes show the order: a
// document that fails the binding rules gets TRANSMIT_STORAGE_BINDING, and those that pass them
// but break the full rules get TRANSMIT_STORED_DRAFT_HELD.
TEST_F(DraftsStoreTest, SaveStoresNothingThatALaterReadWouldRefuse) {
  const std::string present = stored_bytes(config_.owner, records(1));
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    Json document;
    std::string want;
  };
  Json bad_record = records(1);
  bad_record[0]["state"] = "SENT";
  Json fifth_key = new_document(records(1));
  fifth_key["note"] = "x";
  // The binding check does not look into records, so only the size stops this one.
  Json huge = new_document(records(1));
  // The text alone fills the limit, so the JSON around it takes the file over. This text also
  // breaks the 16384-character rule for records, yet the size code is the one reported.
  huge["drafts"][0]["text"] = std::string(kStoreFileLimit, 'a');
  const Case kCases[] = {
      {"present file not JSON", std::string("{"), new_document(records(1)), "TRANSMIT_STORAGE_CORRUPT"},
      {"present file of another owner", stored_bytes(hex64('e'), records(1)), new_document(records(1)),
       "TRANSMIT_STORAGE_BINDING"},
      {"51 drafts", present, new_document(records(51)), "TRANSMIT_STORAGE_BINDING"},
      {"generation of 63", present, new_document(records(1), std::string(63, '1')), "TRANSMIT_STORAGE_BINDING"},
      {"not an object", present, Json::array(), "TRANSMIT_STORAGE_BINDING"},
      {"a record that breaks a rule", present, new_document(bad_record), "TRANSMIT_STORED_DRAFT_HELD"},
      {"a fifth key", present, fifth_key, "TRANSMIT_STORED_DRAFT_HELD"},
      {"generation of 64 non-hex", present, new_document(records(1), hex64('z')), "TRANSMIT_STORED_DRAFT_HELD"},
      {"over 4 MiB", present, huge, "TRANSMIT_STORAGE_CUSTODY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    put_drafts(*c.on_disk);
    // The digest is computed from the bytes just written, so the comparison succeeds in every case
    // and the refusal must come from the checks on content.
    EXPECT_EQ(outcome(save_drafts(config_, c.document, base::sha256_hex(*c.on_disk), pass_guard())), c.want);
    EXPECT_EQ(read_file(drafts_path()), *c.on_disk);
    // Listing the whole directory shows that a refused save leaves no temporary file, just the
    // lock and the untouched drafts file.
    EXPECT_EQ(names(), (std::set<std::string>{".transmit.lock", "transmit-drafts-v1.json"}));
  }
}

// Schema and owner come from the store's configuration, whatever the caller's document says. The
// refusing guard runs first, on an empty store, so the missing file afterwards shows that a
// refusal prevents the write.
TEST_F(DraftsStoreTest, SaveSetsSchemaAndOwnerAndRunsTheGuard) {
  Json document = new_document(records(1));
  document["schema"] = "SOMETHING_ELSE";
  document["owner"] = hex64('e');
  const StoreGuard refuse = [] { return Status(fail("TRANSMIT_SOURCE_CHANGED")); };
  EXPECT_EQ(outcome(save_drafts(config_, document, std::nullopt, refuse)), "TRANSMIT_SOURCE_CHANGED");
  EXPECT_FALSE(fs::exists(drafts_path()));
  ASSERT_EQ(outcome(save_drafts(config_, document, std::nullopt, pass_guard())), "ok");
  EXPECT_EQ(read_file(drafts_path()), stored_bytes(config_.owner, records(1)));
  auto read = read_drafts(root(), kPrincipal, pass_guard());
  ASSERT_TRUE(read.has_value()) << read.error();
  // Saving does not approve: no principal file exists here, so the read succeeds and reports the
  // document as not approved.
  EXPECT_FALSE(read->approved);
}

}  // namespace
}  // namespace tolva::transmit::testing
