/*
 * Checks how a Gmail message resource becomes a text view and a list of attachments, two results
 * drawn from the same tree of MIME parts. Small builders assemble that tree as JSON, and the
 * tables feed it to gmail_message_to_view and collect_attachments. HTML conversion, attachment
 * names and attachment decoding are also driven directly, since their edge cases are hard to see
 * through a whole message. Failures are compared as codes, so the tables also fix which check wins
 * when several could fail. The closing test runs both conversions over the fake provider's stored
 * messages.
 */
#include "src/transmit/conversion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/encoding.hpp"
#include "src/transmit/conversion_html.hpp"
#include "src/transmit/conversion_names.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

// Held as std::string so that the tables can build expected values such as "<" + kTooLarge + ">"
// by plain concatenation.
const std::string kUnsupported(kBodyUnsupported);
const std::string kTooLarge(kBodyTooLarge);
const std::string kNameHeld(kAttachmentNameHeld);
const std::string kMimeHeld(kAttachmentMimeHeld);
const std::string kSizeChanged(kAttachmentSizeChanged);
const std::string kHeld(kAttachmentHeld);
const std::string kAttTooLarge(kAttachmentTooLarge);
const std::string kOk = "ok";

// Unpadded URL-safe text is the base form for these tests. Padded and standard-alphabet variants
// are spelled out by hand in the cases that need them.
std::string b64(std::string_view bytes) {
  return base::base64_encode(bytes, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
}

// Builds an ordered array of name and value objects, not a map, so a repeated header name
// survives. The cases with two From, Reply-To or Content-Type headers depend on that.
Json headers(std::vector<std::pair<std::string, std::string>> list) {
  Json out = Json::array();
  for (auto& [name, value] : list) out.push_back({{"name", name}, {"value", value}});
  return out;
}

// A text part whose declared size matches its data.
Json text(std::string type, std::string_view content, Json part_headers = Json::array()) {
  // The size is the count of raw bytes, not of characters or of encoded text: "hi" gives size 2
  // with data "aGk".
  return {{"mimeType", type}, {"headers", part_headers}, {"body", {{"size", content.size()}, {"data", b64(content)}}}};
}

// Takes a vector so that a single child still becomes a one-element "parts" array, and no children
// give an empty array instead of a missing key.
Json multipart(std::string type, std::vector<Json> children) {
  return {{"mimeType", type}, {"headers", Json::array()}, {"body", {{"size", 0}}}, {"parts", children}};
}

// The body carries an id and no data, so the size is just a declaration that nothing here can
// contradict.
Json attachment(std::string type, std::string filename, std::string id = "att-1", std::uint64_t size = 10) {
  return {{"mimeType", type},
          {"filename", filename},
          {"headers", headers({{"Content-Disposition", "attachment"}})},
          {"body", {{"size", size}, {"attachmentId", id}}}};
}

// A message around a root part, with a From and a Message-ID unless the root already has headers.
Json message(Json payload) {
  // Headers are filled in only when the root has none. A test that supplies its own keeps exactly
  // those, and a missing From or Message-ID then stays missing. A payload without the "headers"
  // key is repaired too, so a case about that has to go around this builder.
  if (!payload.contains("headers") || payload["headers"].empty()) {
    Json root = headers({{"From", "Ada <ada@example.org>"}, {"Message-ID", "<m1@example.org>"}});
    payload["headers"] = root;
  }
  return {{"id", "m1"}, {"threadId", "t1"}, {"payload", payload}};
}

std::string code_of(const Result<Json>& r) { return r ? kOk : r.error(); }
// The angle brackets keep a failure code from being mistaken for message text when both are
// compared as one string.
std::string text_of(const Result<Json>& r) { return r ? (*r)["text"].get<std::string>() : "<" + r.error() + ">"; }

// Block elements and line breaks turn into single line feeds, with none left at either end, and
// skipped elements vanish with their content. Markup that is never closed is an error, not text. A
// reference that cannot be decoded is kept as written.
TEST(HtmlToText, RendersBlocksEntitiesAndSkippedElements) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;  // the text, or the code in angle brackets
  };
  // "&amp;lt;" gives "&lt;" because decoded output is not scanned again. In the numeric row, hex
  // 41, 43 and 45 give A, C and E, decimal 66 and 68 give B and D, and a plus sign before the
  // digits is accepted. The two long references differ by one zero: the longer one puts its
  // semicolon out of reach and stays as written, while the shorter decodes 65 to "A".
  const Case kCases[] = {
      {"empty", "", ""},
      {"two paragraphs", "<p>a</p><p>b</p>", "a\nb"},
      {"line break with closing slash", "a<br/>b", "a\nb"},
      {"line break with blank and slash", "a<BR />b", "a\nb"},
      {"no doubled line feeds", "a<div><p><br>b", "a\nb"},
      {"attributes never reach the output", "<p class=\"x\" title='y'>t</p>", "t"},
      {"quoted > does not end a tag", "<a href=\"x>y\">link</a>", "link"},
      {"apostrophe-quoted > does not end a tag", "<a title='1 > 0'>z</a>", "z"},
      {"escaped lt stays escaped once", "&amp;lt;", "&lt;"},
      {"nbsp is a plain space", "a&nbsp;b", "a b"},
      {"numeric references", "&#x41;&#66;&#X43;&#+68;&#x+45;", "ABCDE"},
      {"named references", "&lt;&gt;&quot;&apos;&#39;", "<>\"''"},
      {"unknown and wrong-case names stay", "&LT; &foo; &; & x", "&LT; &foo; &; & x"},
      {"surrogate reference stays", "&#xD800;", "&#xD800;"},
      {"reference beyond Unicode stays", "&#x110000;", "&#x110000;"},
      {"overflowing reference stays", "&#99999999999;", "&#99999999999;"},
      {"semicolon out of reach", "&#0000000000000065;", "&#0000000000000065;"},
      {"longest reach", "&#000000000000065;", "A"},
      {"script dropped", "<script>alert(1)</script>y", "y"},
      {"style and head dropped, tags inside ignored", "<head><title>t</title><style>p{}</style></head><p>x", "x"},
      {"closing tag of another element does not end a skip", "<script></p>a</SCRIPT >b", "b"},
      {"comment dropped", "<!-- c <p> -->d", "d"},
      {"comment inside a skipped element", "<style><!-- </style> --></style>e", "e"},
      {"non-ASCII copied", "<p>Grüße ✓</p>", "Grüße ✓"},
      {"inner white space kept", "  a \t b  ", "a \t b"},
      {"unterminated comment", "<!-- x", "<TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED>"},
      {"lt without gt", "a < b", "<TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED>"},
      {"lt at the end", "a<", "<TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED>"},
      {"unclosed quote inside a tag", "<a title='x>y", "<TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED>"},
      {"style without its closing tag", "<style>p{}", "<TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = html_to_text(c.html);
    EXPECT_EQ(got ? *got : "<" + got.error() + ">", c.want);
  }
}

// The cap applies during writing, not to the trimmed result. Text of exactly the limit passes, but
// a trailing line break makes it fail, even though a line feed at the end would not appear in the
// final text.
TEST(HtmlToText, OutputIsCappedWhileItIsWritten) {
  EXPECT_TRUE(html_to_text(std::string(kMaxBodyBytes, 'a')).has_value());
  auto over = html_to_text(std::string(kMaxBodyBytes, 'a') + "<br>");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kTooLarge);
  // References grow nothing here, but each one is checked as it is written.
  std::string refs;
  // The inclusive bound gives one reference more than a quarter of the limit. Each decodes to a
  // single character of 4 bytes in UTF-8, so the last one goes past the cap.
  for (std::size_t i = 0; i <= kMaxBodyBytes / 4; ++i) refs += "&#x10348;";
  auto grown = html_to_text(refs);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), kTooLarge);
}

// A name is refused if Windows would treat it as a device or reject its characters, or if it holds
// invisible or control characters that could disguise it. An empty name is accepted here, and the
// attachment list later shows a placeholder for it.
TEST(SafeAttachmentName, RefusesUnsafeNames) {
  struct Case {
    const char* name;
    std::string file;
    bool safe;
  };
  // Device names are matched without regard to case on the part before the first full stop, so
  // "LPT9.tar.gz" is refused, and so is "nul .txt" with a blank after the stem. COM0 and CONSOLE
  // merely resemble devices and pass. The length limit counts characters: 180 two-byte ones pass
  // at 360 bytes, while 181 ASCII ones fail.
  const Case kCases[] = {
      {"plain", "report.pdf", true},
      {"empty", "", true},
      {"COM0 is no device", "COM0", true},
      {"CONSOLE is no device", "CONSOLE", true},
      {"inner blank", "my report.pdf", true},
      {"non-ASCII", "Grüße.txt", true},
      {"180 characters", std::string(178, 'a') + ".z", true},
      {"180 characters of two bytes", std::string(180 * 2, 'x').replace(0, 360, [] {
         std::string s;
         for (int i = 0; i < 180; ++i) s += "\xC3\xA9";
         return s;
       }()),
       true},
      {"181 characters", std::string(181, 'a'), false},
      {"721 bytes", [] {
         // The closing "a" takes 180 four-byte characters to 721 bytes, and to 181 characters as
         // well.
         std::string s;
         for (int i = 0; i < 180; ++i) s += "\xF0\x9F\x98\x80";  // 720 bytes
         return s + "a";
       }(),
       false},
      {"con", "con", false},
      {"Con.txt", "Con.txt", false},
      {"LPT9.tar.gz", "LPT9.tar.gz", false},
      {"CLOCK$", "CLOCK$", false},
      {"conout$ lower case", "conout$.log", false},
      {"stem with trailing blank", "nul .txt", false},
      {"COM with superscript two", "COM\xC2\xB2.txt", false},
      {"slash", "a/b", false},
      {"backslash", "a\\b", false},
      {"colon", "a:b", false},
      {"star", "a*b", false},
      {"question mark", "a?b", false},
      {"pipe", "a|b", false},
      {"double quote", "a\"b", false},
      {"ends with a full stop", "report.", false},
      {"starts with a space", " report.pdf", false},
      {"ends with a no-break space", "report.pdf\xC2\xA0", false},
      {"dot", ".", false},
      {"two dots", "..", false},
      {"zero-width space", "a\xE2\x80\x8B.pdf", false},
      {"right-to-left override", "a\xE2\x80\xAEpdf.exe", false},
      {"byte order mark", "\xEF\xBB\xBF" "a", false},
      {"soft hyphen", "a\xC2\xAD" "b", false},
      {"tab", "a\tb", false},
      {"C1 control", "a\xC2\x85" "b", false},
      {"invalid UTF-8", "a\xFF", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_attachment_name(c.file), c.safe);
  }
}

// The media type is reached through collect_attachments, so a bad type shows up as the failure of
// the whole walk and not as a dropped attachment.
TEST(AttachmentMediaType, BothHalvesMustBeRestrictedNames) {
  struct Case {
    const char* name;
    std::string type;
    std::string want;
  };
  // The length limit covers the whole type, slash included: "application/" is 12 bytes, so 115
  // more make 127 and pass, and 116 make 128 and fail. Parameters are refused, not stripped.
  const Case kCases[] = {
      {"svg", "image/svg+xml", kOk},
      {"upper case is lowered", "Application/PDF", kOk},
      {"all restricted marks", "a!#$&^_.+-/b", kOk},
      {"127 bytes", "application/" + std::string(115, 'x'), kOk},
      {"no slash", "image", kMimeHeld},
      {"empty subtype", "image/", kMimeHeld},
      {"empty type", "/png", kMimeHeld},
      {"parameters", "image/png; name=a.png", kMimeHeld},
      {"two slashes", "image/png/x", kMimeHeld},
      {"128 bytes", "application/" + std::string(116, 'x'), kMimeHeld},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = collect_attachments(message(multipart("multipart/mixed", {text("text/plain", "hi"),
                                                                         attachment(c.type, "a.bin")})));
    EXPECT_EQ(got ? kOk : got.error(), c.want);
    if (got) {
      ASSERT_EQ(got->size(), 1u);
      // The expected type is the input lowered, so the mixed-case row proves the conversion and
      // the others prove that nothing else changes. The cast to unsigned char is needed because
      // tolower is undefined for negative values.
      EXPECT_EQ((*got)[0].mime_type, [&] {
        std::string lower = c.type;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
      }());
    }
  }
}

// Decoding is strict, so one byte string has a single unpadded and a single padded spelling. A
// decoding fault and a wrong length carry different codes: the second means that the data was well
// formed but is not what the listing declared.
TEST(DecodeAttachmentData, IsStrictUrlSafeBase64OfTheDeclaredSize) {
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t size;
    std::string want;  // the decoded bytes, or the code in angle brackets
  };
  // "QUI" holds 18 bits for two bytes, and the two left over must be zero; "QUJ" sets one of them
  // and is refused. Five characters cannot occur, since one character left over after a group of
  // four carries too few bits for a byte. The last two rows use "!", which is not base64, so the
  // too-large code shows that the limits are tested before decoding. 6,990,515 characters exceed
  // the 6,990,508 that 5 MiB needs with padding.
  const Case kCases[] = {
      {"unpadded", "QUI", 2, "AB"},
      {"canonically padded", "QUI=", 2, "AB"},
      {"empty", "", 0, ""},
      {"url-safe alphabet", "-_8", 2, "\xFB\xFF"},
      {"standard alphabet refused", "+/8", 2, "<" + kHeld + ">"},
      {"padding in the wrong place", "Q=UI", 2, "<" + kHeld + ">"},
      {"too much padding", "QUI==", 2, "<" + kHeld + ">"},
      {"missing padding character", "QQ=", 1, "<" + kHeld + ">"},
      {"unused bits set", "QUJ", 2, "<" + kHeld + ">"},
      {"white space", "QU I", 2, "<" + kHeld + ">"},
      {"impossible length", "QUIDE", 3, "<" + kHeld + ">"},
      {"shorter than declared", "QUI", 3, "<" + kSizeChanged + ">"},
      {"longer than declared", "QUI", 1, "<" + kSizeChanged + ">"},
      {"declared over the read limit, before decoding", "!!!", 5'242'881, "<" + kAttTooLarge + ">"},
      {"encoded over the read limit, before decoding", std::string(6'990'515, '!'), 1, "<" + kAttTooLarge + ">"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decode_attachment_data(c.data, c.size);
    EXPECT_EQ(got ? *got : "<" + got.error() + ">", c.want);
  }
  // Exactly 5 MiB must still decode, the counterpart to the refused declaration of one byte more.
  std::string five_mib(5'242'880, '\x7f');
  auto largest = decode_attachment_data(b64(five_mib), five_mib.size());
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(*largest, five_mib);
}

// Body text follows the same strict base64 rules as attachments but must also be UTF-8 without
// control characters. Its faults are reported as an unsupported body, except for size limits,
// which have their own code.
TEST(MessageView, TextPartDataIsStrictAndMatchesItsSize) {
  auto with_body = [](Json body) {
    return message({{"mimeType", "text/plain"}, {"headers", Json::array()}, {"body", body}});
  };
  struct Case {
    const char* name;
    Json body;
    std::string want;
  };
  // The row with 349,534 characters declares size 0, so its code shows that the encoded length is
  // judged before the sizes are compared. 262,145 bytes encode to 349,527 characters, fewer than
  // the 349,528 of a padded body at the limit, so the encoded length alone could not catch them
  // and the decoded length is checked too. A size of 2.0 is refused although it equals 2, because
  // an integer is required.
  const Case kCases[] = {
      {"unpadded", {{"size", 2}, {"data", "aGk"}}, "hi"},
      {"padded", {{"size", 2}, {"data", "aGk="}}, "hi"},
      {"standard alphabet plus", {{"size", 2}, {"data", "+Gk"}}, "<" + kUnsupported + ">"},
      {"standard alphabet slash", {{"size", 3}, {"data", "a/8/"}}, "<" + kUnsupported + ">"},
      {"unused bits", {{"size", 2}, {"data", "aGl"}}, "<" + kUnsupported + ">"},
      {"size differs", {{"size", 3}, {"data", "aGk"}}, "<" + kUnsupported + ">"},
      {"size missing", {{"data", "aGk"}}, "<" + kUnsupported + ">"},
      {"size as a fraction", {{"size", 2.0}, {"data", "aGk"}}, "<" + kUnsupported + ">"},
      {"data missing", {{"size", 0}}, "<" + kUnsupported + ">"},
      {"data not a string", {{"size", 0}, {"data", 5}}, "<" + kUnsupported + ">"},
      {"not UTF-8", {{"size", 2}, {"data", b64("\xC3\x28")}}, "<" + kUnsupported + ">"},
      {"control character", {{"size", 3}, {"data", b64("a\x01z")}}, "<" + kUnsupported + ">"},
      {"C1 control character", {{"size", 4}, {"data", b64("a\xC2\x9Bz")}}, "<" + kUnsupported + ">"},
      {"encoded over its limit", {{"size", 0}, {"data", std::string(349'534, 'A')}}, "<" + kTooLarge + ">"},
      {"decoded over its limit", {{"size", 262'145}, {"data", b64(std::string(262'145, 'a'))}}, "<" + kTooLarge + ">"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(gmail_message_to_view(with_body(c.body), "m1")), c.want);
  }
  // 262,144 bytes is the largest body that passes, and it must come back unchanged.
  std::string largest(262'144, 'a');
  EXPECT_EQ(text_of(gmail_message_to_view(with_body({{"size", largest.size()}, {"data", b64(largest)}}), "m1")),
            largest);
}

// Header names match in any case, and a From, Subject or Date that breaks its rule fails the whole
// conversion. Reply-To and References are treated differently: a bad one still converts, because
// it concerns replying and not what is shown.
TEST(MessageView, HeadersAreCheckedAndLimited) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // "ok" or the code
    // Defaulted so that rows expecting a failure, or no sender or subject, can leave these out.
    std::string sender = "";
    std::string subject = "";
  };
  // The subject limit counts characters: 512 two-byte characters take 1,024 bytes and pass, while
  // 513 ASCII ones fail. The sender limit of 254 is tested with ASCII text.
  const std::string k512(512, 's');
  std::string k512wide;
  for (int i = 0; i < 512; ++i) k512wide += "\xC3\xA9";
  const Case kCases[] = {
      {"lower-case name", {{"from", "a@b.example"}}, kOk, "a@b.example"},
      {"upper-case name", {{"FROM", "a@b.example"}}, kOk, "a@b.example"},
      {"no subject", {{"From", "a@b.example"}}, kOk, "a@b.example", ""},
      {"two From headers", {{"From", "a@b.example"}, {"from", "c@d.example"}}, kUnsupported},
      {"From with a tab", {{"From", "a@b.example\t"}}, kUnsupported},
      {"From with a C1 control", {{"From", "a\xC2\x80@b.example"}}, kUnsupported},
      {"value of 4,097 bytes", {{"X-Long", ""}, {"Subject", std::string(4'097, 'x')}}, kUnsupported},
      {"sender of 254 bytes", {{"From", std::string(254, 'f')}}, kOk, std::string(254, 'f')},
      {"sender of 255 bytes", {{"From", std::string(255, 'f')}}, kUnsupported},
      {"subject of 512 characters", {{"Subject", k512}}, kOk, "", k512},
      {"subject of 512 two-byte characters", {{"Subject", k512wide}}, kOk, "", k512wide},
      {"subject of 513 characters", {{"Subject", k512 + "s"}}, kUnsupported},
      {"Date of 129 bytes", {{"Date", std::string(129, 'd')}}, kUnsupported},
      {"two Reply-To headers still convert", {{"Reply-To", "a@b.example"}, {"Reply-To", "c@d.example"}}, kOk},
      {"bad References still converts", {{"References", "a\tb"}}, kOk},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json part = text("text/plain", "body");
    // The list is not empty, so message() leaves it alone and adds no From. That is why the rows
    // with only a Subject expect an empty sender.
    part["headers"] = headers(c.headers);
    auto got = gmail_message_to_view(message(part), "m1");
    EXPECT_EQ(code_of(got), c.want);
    if (got && c.want == kOk) {
      EXPECT_EQ((*got)["sender"], c.sender);
      EXPECT_EQ((*got)["subject"], c.subject);
    }
  }
}

// The resource must carry the id that was asked for, so an answer for another message is refused
// instead of being shown under the wrong id. Thread ids follow the same kind of character and
// length rules as message ids do in the drafts record.
TEST(MessageView, ResourceIdsAreChecked) {
  Json good = message(text("text/plain", "x"));
  struct Case {
    const char* name;
    Json resource;
    std::string requested;
    std::string want;
  };
  // A null value means that the key is to be removed, which lets one helper cover both wrong and
  // missing fields.
  auto with = [&](const char* key, Json value) {
    Json m = good;
    if (value.is_null()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
    return m;
  };
  // Id 1 is requested as "1", so the refusal is about the JSON type and not about a differing
  // value. The payload without headers is put in after message() has run, because that builder
  // would have supplied them.
  const Case kCases[] = {
      {"matching", good, "m1", kOk},
      {"other id", good, "m2", kUnsupported},
      {"id not a string", with("id", 1), "1", kUnsupported},
      {"thread of 128 bytes", with("threadId", std::string(128, 't')), "m1", kOk},
      {"thread of 129 bytes", with("threadId", std::string(129, 't')), "m1", kUnsupported},
      {"thread with a dot", with("threadId", "t.1"), "m1", kUnsupported},
      {"empty thread", with("threadId", ""), "m1", kUnsupported},
      {"no thread", with("threadId", nullptr), "m1", kUnsupported},
      {"no payload", with("payload", nullptr), "m1", kUnsupported},
      {"payload without headers", with("payload", {{"mimeType", "text/plain"}}), "m1", kUnsupported},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(gmail_message_to_view(c.resource, c.requested)), c.want);
  }
}

// A doubtful reply address or Message-ID does not fail the conversion; it leaves the message
// readable but not eligible for a reply. The two results are separate: eligibility needs both an
// address and a usable Message-ID, whereas the recipient is reported from the address alone.
TEST(MessageView, ReplyAddressAndEligibility) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string recipient;
    bool eligible;
  };
  // A blank Reply-To falls back to From, but a list or a repeated Reply-To does not: the sender
  // asked for something else, so the recipient stays empty. One address in angle brackets or one
  // bare address is accepted and lowered, and anything around it that leaves doubt is refused. In
  // the Message-ID rows the recipient remains and just the eligibility is lost.
  const Case kCases[] = {
      {"display name and mixed-case address", {{"From", "Ada <Ada@Example.ORG>"}, {"Message-ID", "<1@x>"}},
       "ada@example.org", true},
      {"bare address", {{"From", " ada@example.org "}, {"Message-ID", "<1@x>"}}, "ada@example.org", true},
      {"Reply-To wins", {{"From", "a@x.example"}, {"Reply-To", "<b@y.example>"}, {"Message-ID", "<1@x>"}},
       "b@y.example", true},
      {"blank Reply-To falls back to From", {{"From", "a@x.example"}, {"Reply-To", "  "}, {"Message-ID", "<1@x>"}},
       "a@x.example", true},
      {"Reply-To list", {{"From", "a@x.example"}, {"Reply-To", "b@y.example, c@y.example"}, {"Message-ID", "<1@x>"}},
       "", false},
      {"group with semicolon", {{"From", "team: a@x.example;"}, {"Message-ID", "<1@x>"}}, "", false},
      {"two Reply-To headers", {{"From", "a@x.example"}, {"Reply-To", "b@y.example"}, {"Reply-To", "c@y.example"},
                                {"Message-ID", "<1@x>"}},
       "", false},
      {"gt before lt", {{"From", "a> <b@y.example>"}, {"Message-ID", "<1@x>"}}, "", false},
      {"nothing after lt", {{"From", "Ada <"}, {"Message-ID", "<1@x>"}}, "", false},
      {"text after the address", {{"From", "<b@y.example> x"}, {"Message-ID", "<1@x>"}}, "", false},
      {"nested brackets", {{"From", "<<b@y.example>>"}, {"Message-ID", "<1@x>"}}, "", false},
      {"stray gt", {{"From", "b@y.example>"}, {"Message-ID", "<1@x>"}}, "", false},
      {"not an address", {{"From", "Ada"}, {"Message-ID", "<1@x>"}}, "", false},
      {"no From", {{"Message-ID", "<1@x>"}}, "", false},
      {"Message-ID without at sign", {{"From", "a@x.example"}, {"Message-ID", "<1x>"}}, "a@x.example", false},
      {"Message-ID with a blank", {{"From", "a@x.example"}, {"Message-ID", "<1 @x>"}}, "a@x.example", false},
      {"Message-ID without brackets", {{"From", "a@x.example"}, {"Message-ID", "1@x"}}, "a@x.example", false},
      {"no Message-ID", {{"From", "a@x.example"}}, "a@x.example", false},
      {"two Message-IDs", {{"From", "a@x.example"}, {"Message-ID", "<1@x>"}, {"Message-Id", "<2@x>"}},
       "a@x.example", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json part = text("text/plain", "body");
    part["headers"] = headers(c.headers);
    auto got = gmail_message_to_view(message(part), "m1");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["recipient"], c.recipient);
    EXPECT_EQ((*got)["reply_eligible"], c.eligible);
  }
}

// The body is put together from unnamed text parts in tree order. An alternative takes its plain
// text and ignores the HTML, while other multiparts join all their texts with a line feed. A part
// that can be neither shown nor skipped fails the message, so content is not silently left out.
TEST(MessageView, ChoosesTheBodyTexts) {
  // The disposition is what lets this part be skipped. The same type without it is refused in the
  // table, even when it has a file name.
  const Json cal_attachment = [] {
    Json p = text("message/rfc822", "x");
    p["headers"] = headers({{"Content-Disposition", "attachment"}});
    return p;
  }();
  struct Case {
    const char* name;
    Json payload;
    std::string want;  // the text, or the code in angle brackets
  };
  // "charset = iso-8859-1" with blanks is not recognised as a charset and passes like a part that
  // has none, whereas the form without blanks is refused. A message with nothing but an attachment
  // gives an empty text, but one with neither text nor attachment is an error. In the last row
  // 200,000 and 62,145 bytes make 262,145, one over the limit, although each part fits by itself.
  const Case kCases[] = {
      {"alternative keeps the plain text alone",
       multipart("multipart/alternative", {text("text/plain", "A"), text("text/html", "<p>B</p>")}), "A"},
      {"alternative with only HTML", multipart("multipart/alternative", {text("text/html", "<p>B</p>")}), "B"},
      {"mixed joins plain and converted HTML",
       multipart("multipart/mixed", {text("text/plain", "A"), text("text/html", "<p>B</p>")}), "A\nB"},
      {"mixed with only HTML", multipart("multipart/mixed", {text("text/html", "<p>B</p>")}), "B"},
      {"related inside mixed",
       multipart("multipart/mixed", {multipart("multipart/related", {text("text/html", "<b>R</b>")}),
                                     text("text/plain", "P")}),
       "R\nP"},
      {"quoted upper-case charset", text("text/plain", "x", headers({{"Content-Type", "text/plain; charset=\"UTF-8\""}})),
       "x"},
      {"us-ascii", text("text/plain", "x", headers({{"Content-Type", "text/plain; charset=us-ascii"}})), "x"},
      {"no charset", text("text/plain", "x", headers({{"Content-Type", "text/plain"}})), "x"},
      {"blanks around = are no charset",
       text("text/plain", "x", headers({{"Content-Type", "text/plain; charset = iso-8859-1"}})), "x"},
      {"latin-1", text("text/plain", "x", headers({{"Content-Type", "text/plain; charset=iso-8859-1"}})),
       "<" + kUnsupported + ">"},
      {"two Content-Type headers",
       text("text/plain", "x", headers({{"Content-Type", "text/plain"}, {"content-type", "text/plain"}})),
       "<" + kUnsupported + ">"},
      {"inline calendar", multipart("multipart/mixed", {text("text/plain", "A"), text("text/calendar", "C")}),
       "<" + kUnsupported + ">"},
      {"inline message", multipart("multipart/mixed", {text("text/plain", "A"), text("message/rfc822", "M")}),
       "<" + kUnsupported + ">"},
      {"named message without attachment disposition",
       multipart("multipart/mixed", {text("text/plain", "A"), [] {
                                       // A file name alone does not turn an embedded message into
                                       // a skipped attachment.
                                       Json p = text("message/rfc822", "M");
                                       p["filename"] = "fwd.eml";
                                       return p;
                                     }()}),
       "<" + kUnsupported + ">"},
      {"message as attachment is skipped", multipart("multipart/mixed", {text("text/plain", "A"), cal_attachment}), "A"},
      {"encrypted", multipart("multipart/encrypted", {text("text/plain", "A")}), "<" + kUnsupported + ">"},
      {"named text part is not body",
       multipart("multipart/mixed", {text("text/plain", "A"), [] {
                                       // For a text part a file name is enough: it counts as an
                                       // attachment and its text stays out of the body, even
                                       // without a disposition header.
                                       Json p = text("text/plain", "notes");
                                       p["filename"] = "notes.txt";
                                       return p;
                                     }()}),
       "A"},
      {"multipart without parts", {{"mimeType", "multipart/mixed"}, {"headers", Json::array()}}, "<" + kUnsupported + ">"},
      {"part without type", multipart("multipart/mixed", {{{"headers", Json::array()}}}), "<" + kUnsupported + ">"},
      {"only an image attachment", multipart("multipart/mixed", {attachment("image/png", "a.png")}), ""},
      {"no text and no attachment", multipart("multipart/mixed", {}), "<" + kUnsupported + ">"},
      {"HTML that does not convert", text("text/html", "<p"), "<" + kUnsupported + ">"},
      {"texts of one multipart over the limit",
       multipart("multipart/mixed", {text("text/plain", std::string(200'000, 'a')),
                                     text("text/plain", std::string(62'145, 'b'))}),
       "<" + kTooLarge + ">"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(gmail_message_to_view(message(c.payload), "m1")), c.want);
  }
}

TEST(MessageView, JoinedBodyIsCappedAndHtmlEntitiesCannotSmuggleControls) {
  // Two texts of 131,072 bytes fit one multipart together but not with the line feed that joins them.
  Json over = multipart("multipart/mixed", {text("text/plain", std::string(131'072, 'a')),
                                            text("text/plain", std::string(131'072, 'b'))});
  EXPECT_EQ(text_of(gmail_message_to_view(message(over), "m1")), "<" + kTooLarge + ">");
  // The raw part holds plain ASCII, and the control character appears when "&#1;" is decoded. The
  // check for control characters therefore has to cover the converted text as well as the data
  // that arrived.
  EXPECT_EQ(text_of(gmail_message_to_view(message(text("text/html", "a&#1;b")), "m1")), "<" + kUnsupported + ">");
}

// Nests `levels` multipart parts below the root and puts a text part at the bottom.
Json nested(std::size_t levels) {
  Json part = text("text/plain", "deep");
  // Every pass wraps the part once more, so the text ends at a depth equal to levels, with the
  // root as depth 0.
  for (std::size_t i = 0; i < levels; ++i) part = multipart("multipart/mixed", {part});
  return part;
}

// Runs the same payload through both conversions, because the limits on depth and parts hold for
// each of them while the limit on attachments belongs to the attachment walk.
TEST(ConversionLimits, DepthPartsAndAttachmentsAreBounded) {
  auto with_parts = [](std::size_t children) {
    std::vector<Json> list(children, text("text/plain", "p"));
    return multipart("multipart/mixed", list);
  };
  auto with_attachments = [](std::size_t count) {
    std::vector<Json> list{text("text/plain", "p")};
    for (std::size_t i = 0; i < count; ++i) list.push_back(attachment("image/png", "a" + std::to_string(i) + ".png"));
    return multipart("multipart/mixed", list);
  };
  struct Case {
    const char* name;
    Json payload;
    std::string view;         // code of the message conversion
    std::string attachments;  // code of the attachment walk
  };
  // The root counts as a part, so 255 children make 256. With 41 attachments the view still
  // succeeds, because it has found text and does not need the list; the attachment walk fails.
  const Case kCases[] = {
      {"text at depth 16", nested(16), kOk, kOk},
      {"text at depth 17", nested(17), kUnsupported, kUnsupported},
      {"256 parts", with_parts(255), kOk, kOk},
      {"257 parts", with_parts(256), kUnsupported, kUnsupported},
      {"40 attachments", with_attachments(40), kOk, kOk},
      {"41 attachments", with_attachments(41), kOk, kUnsupported},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(gmail_message_to_view(message(c.payload), "m1")), c.view);
    auto walked = collect_attachments(message(c.payload));
    EXPECT_EQ(walked ? kOk : walked.error(), c.attachments);
  }
  // Without any text the view depends on the attachment walk, so 41 attachments fail it too.
  Json only_attachments = with_attachments(41);
  // Removes the text part at index 0 and leaves the 41 attachments.
  only_attachments["parts"].erase(0);
  EXPECT_EQ(code_of(gmail_message_to_view(message(only_attachments), "m1")), kUnsupported);
}

// An attachment must offer exactly one source for its bytes, inline data or an id to fetch them
// by. A missing or impossible size is reported with the size code, not as a held attachment.
TEST(CollectAttachments, ChecksEachAttachmentPart) {
  auto part_with_body = [](Json body, std::string filename = "a.bin") {
    return Json{{"mimeType", "application/octet-stream"}, {"filename", filename}, {"body", body}};
  };
  struct Case {
    const char* name;
    Json part;
    std::string want;
  };
  // Empty data next to an id counts as no data, so that row passes. Empty data without an id is
  // inline content of zero bytes: it passes with size 0 and fails with size 1. Listing accepts a
  // declared size of up to 1 GiB, far above the 5 MiB that decode_attachment_data will read, so a
  // listed attachment may still be refused when it is opened.
  const Case kCases[] = {
      {"id only", part_with_body({{"size", 5}, {"attachmentId", "A-_z9"}}), kOk},
      {"id with empty data", part_with_body({{"size", 5}, {"attachmentId", "a"}, {"data", ""}}), kOk},
      {"inline data", part_with_body({{"size", 2}, {"data", "aGk"}}), kOk},
      {"empty inline data of size 0", part_with_body({{"size", 0}, {"data", ""}}), kOk},
      {"empty inline data of size 1", part_with_body({{"size", 1}, {"data", ""}}), kSizeChanged},
      {"data and id", part_with_body({{"size", 2}, {"data", "aGk"}, {"attachmentId", "a"}}), kHeld},
      {"neither data nor id", part_with_body({{"size", 2}}), kHeld},
      {"id not a string", part_with_body({{"size", 2}, {"attachmentId", 7}}), kHeld},
      {"empty id", part_with_body({{"size", 2}, {"attachmentId", ""}}), kHeld},
      {"id with a dot", part_with_body({{"size", 2}, {"attachmentId", "a.b"}}), kHeld},
      {"id of 1,025 bytes", part_with_body({{"size", 2}, {"attachmentId", std::string(1'025, 'a')}}), kHeld},
      {"inline data that does not decode", part_with_body({{"size", 2}, {"data", "a+k"}}), kHeld},
      {"no size", part_with_body({{"attachmentId", "a"}}), kSizeChanged},
      {"negative size", part_with_body({{"size", -1}, {"attachmentId", "a"}}), kSizeChanged},
      {"size over 1 GiB", part_with_body({{"size", 1'073'741'825ull}, {"attachmentId", "a"}}), kSizeChanged},
      {"size of 1 GiB", part_with_body({{"size", 1'073'741'824ull}, {"attachmentId", "a"}}), kOk},
      {"unsafe name", part_with_body({{"size", 2}, {"attachmentId", "a"}}, "a/b"), kNameHeld},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = collect_attachments(message(multipart("multipart/mixed", {text("text/plain", "x"), c.part})));
    EXPECT_EQ(got ? kOk : got.error(), c.want);
  }
}

// Covers the three ways a part ends up in the list: an id with a disposition, a file name alone
// and a disposition alone. The unnamed HTML part at the end is body text and must not be listed.
TEST(CollectAttachments, ListsPartsWithPathsNamesAndData) {
  Json named_text = text("text/plain", "notes");
  named_text["filename"] = "notes.txt";
  Json forwarded = text("message/rfc822", "M");
  forwarded["headers"] = headers({{"Content-Disposition", "Attachment; filename=fwd.eml"}});
  Json payload = multipart(
      "multipart/mixed",
      {multipart("multipart/alternative", {text("text/plain", "A"), attachment("Image/PNG", "", "img-1", 4)}),
       named_text, forwarded, text("text/html", "<p>x</p>")});
  auto got = collect_attachments(message(payload));
  ASSERT_TRUE(got.has_value()) << got.error();
  // A path names the position at each level from the root "0", so "0.0.1" is the second child of
  // the root's first child. The forwarded message has fwd.eml in its disposition header, yet gets
  // the placeholder, because the name is taken from the part's filename field. Inline data is kept
  // in its encoded form, while the size counts decoded bytes: 5 for "notes".
  const std::vector<MessageAttachment> want = {
      {"0.0.1", "Unnamed attachment", "image/png", "img-1", std::nullopt, 4},
      {"0.1", "notes.txt", "text/plain", std::nullopt, b64("notes"), 5},
      {"0.2", "Unnamed attachment", "message/rfc822", std::nullopt, b64("M"), 1},
  };
  EXPECT_EQ(*got, want);
}

// Ties a stored provider response to the complete view and attachment list expected from it.
struct Fixture {
  const char* file;
  Json want;
  std::vector<MessageAttachment> attachments;
};

TEST(MessageView, FakeProviderFixturesGiveTheirViews) {
  // Builds the whole view, because it is compared for equality and an extra or missing key would
  // fail too. The references, content kind and body flag are the same for all fixtures and are
  // fixed here.
  auto view = [](std::string id, std::string thread, std::string sender, std::string subject, std::string date,
                 std::string text, std::string recipient, std::string message_id, bool eligible) {
    return Json{{"provider_message_id", id}, {"thread_id", thread},          {"sender", sender},
                {"subject", subject},        {"received_at", date},          {"text", text},
                {"recipient", recipient},    {"reply_eligible", eligible},   {"message_id_header", message_id},
                {"references", ""},          {"content_kind", "GMAIL_FULL_TEXT"}, {"body_available", true}};
  };
  // Three of the messages expect an empty message id header and are therefore not eligible for a
  // reply, although their recipient is known. In the plain message the body keeps its CR LF line
  // ends and the final one, so plain text is passed through without the trimming that HTML gets.
  const Fixture kFixtures[] = {
      {"plain.json",
       view("msg-plain-0001", "thr-plain-0001", "Ada Lovelace <ada@example.org>", "Boiler service",
            "Thu, 1 Jan 2026 10:00:00 +0000",
            "Hi,\r\n\r\nThe boiler service is booked for Thursday at 9.\r\n\r\nAda\r\n", "ada@example.org",
            "<plain-0001@example.org>", true),
       {}},
      {"html.json",
       view("msg-html-0002", "thr-html-0002", "Shop <orders@shop.example>", "Your order has shipped",
            "Thu, 1 Jan 2026 11:00:00 +0000", "Your order #4411 has shipped.", "orders@shop.example", "", false),
       {}},
      {"multipart.json",
       view("msg-multi-0003", "thr-multi-0003", "Accounts <billing@example.com>", "Invoice 2026-01",
            "Thu, 1 Jan 2026 12:00:00 +0000", "Invoice and photo attached.", "billing@example.com", "", false),
       {{"0.1", "invoice.pdf", "application/pdf", "att-invoice-1", std::nullopt, 24},
        {"0.2", "photo.png", "image/png", "att-photo-2", std::nullopt, 256}}},
      {"non_ascii.json",
       view("msg-intl-0004", "thr-intl-0004", "Jürgen Müller <juergen@example.de>",
            "Grüße — 東京からのお知らせ ✓", "Thu, 1 Jan 2026 13:00:00 +0100", "Grüße aus Köln — bis bald!",
            "juergen@example.de", "", false),
       {}},
  };
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.file);
    auto text = testing::read_file(std::string(TOLVA_SOURCE_DIR) + "/tests/fakes/fake_mail/fixtures/" + f.file);
    auto fixture = base::parse_strict_value(text);
    ASSERT_TRUE(fixture.has_value());
    const Json& resource = (*fixture)["resource"];
    // The id requested is the resource's own, so the id check cannot fail here. The expected view
    // still pins its value through provider_message_id.
    auto got = gmail_message_to_view(resource, resource["id"].get<std::string>());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, f.want);
    auto attachments = collect_attachments(resource);
    ASSERT_TRUE(attachments.has_value()) << attachments.error();
    EXPECT_EQ(*attachments, f.attachments);
    // The attachment bodies the fake serves decode to their declared sizes.
    for (const auto& a : *attachments) {
      // Relies on every listed attachment having an id and on the fixture holding an entry under
      // it. Both the optional and the lookup on a const Json require the value to be there, so a
      // new fixture with inline attachments would need its own handling.
      const Json& served = (*fixture)["attachments"][*a.attachment_id];
      EXPECT_TRUE(decode_attachment_data(served.get<std::string>(), a.size).has_value()) << a.part_path;
    }
  }
}

}  // namespace
}  // namespace tolva::transmit
