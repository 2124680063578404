// The native mail types: the address and Message-ID rules, the context and blob checks, the
// fingerprints and the strict JSON form.

#include <gtest/gtest.h>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/outgoing/mail_types.hpp"
#include "tests/outgoing/sample_mail.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing::sample;

// Tables of values are run through the mail types' rules, from single texts up to whole structures
// and their JSON. The context and blob tables start from valid sample values and change one thing
// per row, so a refusal can be put down to that change. The create functions answer bad input with
// the same code as the matching check functions. Reading JSON is a separate step that judges shape
// and number form: read_account_data accepts the generation "g", which AccountData::create would
// refuse.
TEST(MailTypes, AddressRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Rows on either side of a limit differ by one byte: 64 in the local part, 63 in a label, 254 in
  // all. The long address counts 2 + 3 x 63 + 3 dots + 60 = 254. Its partner has a last label of
  // 61, still a legal label, so only the total is broken. A domain needs a dot inside it, and
  // quoted local parts, address literals, display names and non-ASCII bytes are refused.
  const Case kCases[] = {
      {"a@b.c", true},
      {"A@B.C", true},
      {"first.last+tag@mail.example.org", true},
      {std::string(64, 'l') + "@x.org", true},
      {std::string(65, 'l') + "@x.org", false},
      {"a@" + std::string(63, 'd') + ".org", true},
      {"a@" + std::string(64, 'd') + ".org", false},
      {"a@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
           std::string(60, 'd'),
       true},  // 254 bytes
      {"a@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
           std::string(61, 'd'),
       false},  // 255 bytes
      {"a@localhost", false},
      {"a@.b.c", false},
      {"a@b.c.", false},
      {"a@b..c", false},
      {"a@-b.c", false},
      {"a@b-.c", false},
      {".a@b.c", false},
      {"a.@b.c", false},
      {"a..b@c.d", false},
      {"a@b@c.d", false},
      {"\"a\"@b.c", false},
      {"\xc3\xa4@b.c", false},
      {"no-at-sign", false},
      {"@b.c", false},
      {"a@[127.0.0.1]", false},
      {"Ann <a@b.c>", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_address(c.text), c.valid);
  }
}

TEST(MailTypes, MessageIdRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The long row is 1 + 64 + 1 + 832 + 1 = 899 bytes. Its dots at offsets 63 and 127 leave two
  // labels of 63 and a last one of 832 - 128 = 704, far over the 63 allowed. The final row has no
  // at sign at all.
  const Case kCases[] = {
      {"<id@example.org>", true},
      {"id@example.org", false},
      {"<id@example.org", false},
      {"<>", false},
      {"<id @example.org>", false},
      {"<" + std::string(64, 'l') + "@" + std::string(832, 'd').replace(63, 1, ".").replace(127, 1, ".") + ">",
       false},  // 899 bytes, but its domain breaks the label rule
      {"<" + std::string(899, 'x') + ">", false},
  };
  for (const Case& c : kCases) {
    // Cut to 40 bytes so that the long rows do not flood a failure report.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(is_valid_message_id(c.text), c.valid);
  }
}

TEST(MailTypes, AccountRulesAndTheFingerprintOfItsExactBytes) {
  const AccountData a = account();
  // The literal pins the key order and the lack of white space as well as the values.
  EXPECT_EQ(base::compact_json(to_json(a)),
            R"({"id":"acct-1","address":"owner@example.org","connected_at":1700000000,"generation":")" + kZeros +
                R"("})");
  // A fixed digest notices a change in how the fingerprint is built; comparing two calls of the
  // same function would not. Fingerprints computed earlier would stop matching after such a
  // change.
  EXPECT_EQ(account_fingerprint(a), "80c14ee35cefc537202e20ae588318c6f2bd6c91346978277d83aef5cf4c52e3");
  struct Case {
    const char* name;
    AccountData changed;
  };
  // One field differs per row, so leaving any of the four out of the fingerprint fails its row.
  const Case kChanges[] = {
      {"id", {"acct-2", a.address, a.connected_at, a.generation}},
      {"address", {a.id, "other@example.org", a.connected_at, a.generation}},
      {"connected_at", {a.id, a.address, a.connected_at + 1, a.generation}},
      {"generation", {a.id, a.address, a.connected_at, std::string(63, '0') + "1"}},
  };
  for (const Case& c : kChanges) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(account_fingerprint(c.changed), account_fingerprint(a));
  }
  struct Bad {
    const char* name;
    std::string id, address, generation;
  };
  // Each row breaks one rule and keeps the rest valid. The upper-case generation still has 64
  // characters, so only its letter case is wrong, and the id of 129 bytes pairs with the accepted
  // one of 128 below.
  const Bad kBad[] = {
      {"empty id", "", "a@b.c", kZeros},
      {"id with a dot", "a.b", "a@b.c", kZeros},
      {"id of 129 bytes", std::string(129, 'i'), "a@b.c", kZeros},
      {"bad address", "acct", "a@b", kZeros},
      {"upper-case generation", "acct", "a@b.c", std::string(63, '0') + "A"},
      {"short generation", "acct", "a@b.c", std::string(63, '0')},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    auto made = AccountData::create(b.id, b.address, 1, b.generation);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "INVALID_NATIVE_ACCOUNT");
  }
  // The upper edge of the id length and the lower edge of connected_at, both accepted.
  EXPECT_TRUE(AccountData::create(std::string(128, 'i'), "a@b.c", 0, kZeros));
}

TEST(MailTypes, ContextChecks) {
  const ContextData good = context();
  EXPECT_EQ(good.account_fingerprint, account_fingerprint(account()));
  // Both fields are empty in the base value and remain so in most valid rows below. Empty stands
  // for "not given"; once filled, a field must be well formed, as the last two rows show.
  EXPECT_TRUE(good.reply_to.empty() && good.message_id.empty());
  // Works on a copy, so no row sees another row's change.
  auto with = [&](auto change) {
    ContextData c = good;
    change(c);
    return c;
  };
  // A valid Message-ID of exactly `length` bytes (at least 36).
  auto ref = [](std::size_t length) {
    // "<r@" and ">" take 4 bytes, and the domain gets the rest.
    std::string domain(length - 4, 'd');
    // Dots at 30, 61, 92 and so on cut the domain into labels of at most 30 bytes. The bound keeps
    // a dot off the last position, where it would make the domain invalid. For a length of 80 the
    // domain has 76 bytes, with labels of 30, 30 and 14; at 36 the last label is a single byte.
    for (std::size_t i = 30; i + 1 < domain.size(); i += 31) domain[i] = '.';
    return "<r@" + domain + ">";
  };
  auto refs = [&](std::size_t count, std::size_t each) { return std::vector<std::string>(count, ref(each)); };
  // 512 characters of two bytes each are 1024 bytes, so the accepted row below shows that the
  // subject limit counts characters and not bytes.
  std::string multibyte_subject;
  for (int i = 0; i < 512; ++i) multibyte_subject += "\xc3\xa4";
  struct Case {
    const char* name;
    ContextData value;
    bool valid;
  };
  // The limit on references covers the sum of their bytes: 49 x 80 + 176 = 4096 passes, and 177 in
  // place of 176 does not. The row with 51 references has only 51 x 40 = 2040 bytes, so it fails
  // by count alone. The body allows TAB, CR and LF, while the sender refuses even a TAB.
  const Case kCases[] = {
      {"reply address and message id", with([](ContextData& c) {
         c.reply_to = "r@example.org";
         c.message_id = "<m@example.org>";
       }), true},
      {"50 references of 4096 bytes", with([&](ContextData& c) {
         c.references = refs(50, 80);
         c.references[0] = ref(176);
       }), true},
      {"51 references", with([&](ContextData& c) { c.references = refs(51, 40); }), false},
      {"references of 4097 bytes", with([&](ContextData& c) {
         c.references = refs(50, 80);
         c.references[0] = ref(177);
       }), false},
      {"sender of 998 characters", with([](ContextData& c) { c.sender = std::string(998, 's'); }), true},
      {"sender of 999 characters", with([](ContextData& c) { c.sender = std::string(999, 's'); }), false},
      {"empty sender", with([](ContextData& c) { c.sender = ""; }), false},
      {"sender with a TAB", with([](ContextData& c) { c.sender = "a\tb"; }), false},
      {"body with TAB, CR and LF", with([](ContextData& c) { c.body = "a\tb\r\nc"; }), true},
      {"body with another control", with([](ContextData& c) { c.body = std::string("a\x01", 2); }), false},
      {"body of 262144 bytes", with([](ContextData& c) { c.body = std::string(262144, 'b'); }), true},
      {"body of 262145 bytes", with([](ContextData& c) { c.body = std::string(262145, 'b'); }), false},
      {"subject of 512 multi-byte characters", with([&](ContextData& c) { c.subject = multibyte_subject; }), true},
      {"subject of 513 characters", with([](ContextData& c) { c.subject = std::string(513, 's'); }), false},
      {"subject with DEL", with([](ContextData& c) { c.subject = "a\x7f"; }), false},
      {"upper-case fingerprint", with([](ContextData& c) { c.account_fingerprint[5] = 'A'; }), false},
      {"upper-case source revision", with([](ContextData& c) { c.source_revision[0] = 'A'; }), false},
      {"bad thread id", with([](ContextData& c) { c.thread_id = "t/1"; }), false},
      {"bad reply address", with([](ContextData& c) { c.reply_to = "nobody"; }), false},
      {"message id without brackets", with([](ContextData& c) { c.message_id = "m@example.org"; }), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_context_data(c.value);
    EXPECT_EQ(checked.has_value(), c.valid);
    // error() may be asked only of a failed result.
    if (!checked) {
      EXPECT_EQ(checked.error(), "INVALID_NATIVE_CONTEXT");
    }
  }
  // create runs into the same refusal, so a caller does not get a value that still has to be
  // checked.
  auto made = ContextData::create(account(), "msg-1", "thread-1", std::string(64, 'a'), "", std::nullopt,
                                  std::nullopt, {}, "", "");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "INVALID_NATIVE_CONTEXT");
}

TEST(MailTypes, BlobChecks) {
  struct Case {
    const char* name;
    BlobData value;
    bool valid;
  };
  BlobData wrong_digest = blob();
  // A well-formed digest, so only comparing it with the bytes can reveal it as wrong.
  wrong_digest.sha256 = base::sha256_hex("other");
  BlobData upper_digest = blob();
  // The same digest value in the other letter case is refused. The cast matters because toupper is
  // undefined for a negative char.
  for (char& ch : upper_digest.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Windows device names are refused in either letter case, with an extension, with a space before
  // the dot and with a superscript digit, while COM10, com0, NULL and console are ordinary names.
  // The override row splits its literal because "\xae" directly followed by "f" would be read as
  // one longer hex escape. Lengths are in bytes: 176 + 4 = 180 for a name, and 12 + 88 = 100 for a
  // media type.
  const Case kCases[] = {
      {"report.pdf", blob(), true},
      {"report.pdf.", blob("report.pdf."), false},
      {"leading space", blob(" report.pdf"), false},
      {"trailing no-break space", blob("report.pdf\xc2\xa0"), false},
      {"solidus", blob("a/b.pdf"), false},
      {"colon", blob("a:b.pdf"), false},
      {"right-to-left override", blob("a\xe2\x80\xae" "fdp.exe"), false},
      {"control", blob("a\x01.pdf"), false},
      {"nul", blob("nul"), false},
      {"NUL.txt", blob("NUL.txt"), false},
      {"com9.log", blob("com9.log"), false},
      {"CONOUT$.dat", blob("CONOUT$.dat"), false},
      {"Lpt superscript three", blob("Lpt\xc2\xb3.x"), false},
      {"CON space .txt", blob("CON .txt"), false},
      {"COM10.txt", blob("COM10.txt"), true},
      {"com0.txt", blob("com0.txt"), true},
      {"NULL.txt", blob("NULL.txt"), true},
      {"console.txt", blob("console.txt"), true},
      {"180 bytes", blob(std::string(176, 'n') + ".pdf"), true},
      {"181 bytes", blob(std::string(177, 'n') + ".pdf"), false},
      {"application/vnd.ms-excel", blob("a.xls", "application/vnd.ms-excel"), true},
      {"media type parameter", blob("a.txt", "text/plain; charset=utf-8"), false},
      {"media type without subtype", blob("a.txt", "text"), false},
      {"media type without type", blob("a.txt", "/plain"), false},
      {"empty subtype", blob("a.txt", "text/"), false},
      {"two solidi", blob("a.txt", "text/pl/ain"), false},
      {"media type of 100 bytes", blob("a.bin", "application/" + std::string(88, 'x')), true},
      {"media type of 101 bytes", blob("a.bin", "application/" + std::string(89, 'x')), false},
      {"8 MiB", blob("a.bin", "application/octet-stream", std::string(kBlobByteLimit, 'b')), true},
      {"8 MiB and one byte", blob("a.bin", "application/octet-stream", std::string(kBlobByteLimit + 1, 'b')),
       false},
      {"digest of other bytes", wrong_digest, false},
      {"upper-case digest", upper_digest, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_blob_data(c.value);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error(), "INVALID_NATIVE_BLOB");
    }
  }
  // Bytes "x" with the digest of "y": create compares the two as well.
  auto made = BlobData::create(account(), "blob-1", "a.pdf", "application/pdf", "x", base::sha256_hex("y"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "INVALID_NATIVE_BLOB");
}

TEST(MailTypes, BlobBytesAreCanonicalBase64WithinTheirLimit) {
  struct Case {
    const char* name;
    // A Json value and not a string, so that a number can be tried too.
    base::Json value;
    const char* error;  // nullptr: reads
  };
  // "A" is 01000001, which splits into 010000 and 01 plus four spare bits: "QQ==". "QR==" sets one
  // of the spare bits; a lax decoder would also give "A", and one content would then have two
  // texts. The overlong row is no multiple of four either, yet it gets the size error, so the
  // length is judged before the encoding.
  const Case kCases[] = {
      {"QQ==", "QQ==", nullptr},
      {"padding missing", "QQ", "invalid native blob encoding"},
      {"non-zero spare bits", "QR==", "invalid native blob encoding"},
      {"line break", "QUJD\nREVG", "invalid native blob encoding"},
      {"url alphabet", "-_-_", "invalid native blob encoding"},
      {"not a string", 5, "invalid native blob encoding"},
      {"too long", std::string(kBlobBase64Limit + 1, 'A'), "native blob size limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_blob_bytes(c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, "A");
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), c.error);
    }
  }
  auto at_limit = read_blob_bytes(std::string(kBlobBase64Limit, 'A'));
  ASSERT_TRUE(at_limit) << "the longest allowed text is decoded; its size is check_blob_data's to judge";
  // Four characters without padding give three bytes.
  EXPECT_EQ(at_limit->size(), kBlobBase64Limit / 4 * 3);
}

TEST(MailTypes, FrozenDataRoundTripsThroughItsCompactForm) {
  const FrozenData f = frozen();
  const std::string text = base::compact_json(to_json(f));
  EXPECT_TRUE(text.starts_with(R"({"account":{"id":"acct-1",)")) << text.substr(0, 40);
  // Blob bytes are written as Base64: "UERG" is "PDF".
  EXPECT_NE(text.find(R"("bytes":"UERG")"), std::string::npos);
  EXPECT_NE(text.find(R"("body":"Thanks\n")"), std::string::npos);
  // Searching from the "mime" key, the first space must be the one inside the value, right after
  // the 13 characters of "MIME-Version:". A space after the key's colon would be found sooner.
  EXPECT_EQ(text.find(' ', text.find("\"mime\"")), text.find("MIME-Version: 1.0") + 13) << "no white space added";
  auto read = read_frozen_data_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, f);
}

TEST(MailTypes, StrictReadingRefusesKeysOutsideTheDeclaredSet) {
  base::Json value = base::parse_strict_value(base::compact_json(to_json(frozen()))).value();
  base::Json no_context = value;
  no_context.erase("context");
  auto read = read_frozen_data(no_context);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->context.has_value()) << "a missing context reads as none";

  // A fresh copy, so that the extra key is the only fault.
  base::Json extra = value;
  extra["extra"] = 1;
  EXPECT_FALSE(read_frozen_data(extra));
  base::Json no_mime = value;
  no_mime.erase("mime");
  EXPECT_FALSE(read_frozen_data(no_mime));
  std::string twice = base::compact_json(to_json(frozen()));
  // Offset 1 is just behind the opening brace. The duplicate has to be made in the text, because a
  // Json object cannot hold one key twice.
  twice.insert(1, R"("account":{"id":"x","address":"a@b.c","connected_at":1,"generation":""},)");
  EXPECT_FALSE(read_frozen_data_text(twice)) << "account given twice";

  struct Number {
    const char* text;
    bool reads;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, and one more must be refused
  // rather than wrap to 0. "1.0", "1e3" and "-0" are whole in value but not written as plain
  // digits.
  const Number kNumbers[] = {{"0", true}, {"18446744073709551615", true}, {"18446744073709551616", false},
                             {"-1", false}, {"1.0", false}, {"1e3", false}, {"-0", false}, {"\"1\"", false}};
  for (const Number& n : kNumbers) {
    SCOPED_TRACE(n.text);
    auto parsed = base::parse_strict_value(std::string(R"({"id":"a","address":"a@b.c","connected_at":)") + n.text +
                                           R"(,"generation":"g"})");
    // Parsing succeeds even for the number that is too large, so the refusal belongs to
    // read_account_data.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(read_account_data(*parsed).has_value(), n.reads);
  }
}

TEST(MailTypes, DraftAndKindReadFromTheirArrayAndObjectForms) {
  const DraftInput d{Kind::FORWARD, {"a@b.c"}, {"c@d.e"}, {}, "Fwd", "See below", {}};
  // The array form goes by position, so the empty list in the fourth place has to be written out.
  auto from_array = base::parse_strict_value(R"([{"FORWARD":null},["a@b.c"],["c@d.e"],[],"Fwd","See below",[]])");
  ASSERT_TRUE(from_array);
  auto read = read_draft_input(*from_array);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, d);
  auto six = base::parse_strict_value(R"(["FORWARD",["a@b.c"],["c@d.e"],[],"Fwd","See below"])");
  // A kind given as a plain string is fine, as the table below shows; what is wrong here is the
  // missing seventh value.
  EXPECT_FALSE(read_draft_input(*six)) << "an array of six values";

  struct KindCase {
    const char* text;
    bool reads;
  };
  // A kind is either its exact upper-case name or an object with that name as its single key and
  // null as the value.
  const KindCase kKinds[] = {{R"("COMPOSE")", true}, {R"({"REPLY":null})", true}, {R"("reply")", false},
                             {R"({"REPLY":1})", false}, {R"({"REPLY":null,"FORWARD":null})", false},
                             {R"("DRAFT")", false}, {"0", false}};
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(read_kind(base::parse_strict_value(k.text).value()).has_value(), k.reads);
  }
}

}  // namespace
}  // namespace tolva::outgoing
