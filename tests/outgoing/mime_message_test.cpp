// The message text is a wire format: it is stored, hashed into the preview digest and handed to the
// provider. Golden texts pin it byte for byte, and Python's email package reads each one back, so our
// reading of the format is checked by a reader we did not write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/encoding.hpp"
#include "src/outgoing/mime_message.hpp"
#include "tests/outgoing/compose_fixture.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing::compose;
using base::Json;

// Mails are composed from fixed inputs and compared with stored .eml files, and Python then reads
// those same files. Both tests loop over golden_cases, where a case's name is also its file's
// name, so a new case needs a new file. The Python test parses the stored file and not the
// composed text, so it relies on the byte comparison to speak for the composer. The later tests
// build their expected texts in place and look at folding, encoded words, Base64 lines, dates and
// thread headers one at a time.
std::string golden(const std::string& name) {
  return read_file(std::filesystem::path(TOLVA_SOURCE_DIR) / "tests/outgoing/golden" / (name + ".eml"));
}

// created_at comes last and has a default, so a row names it only when its date matters.
struct GoldenCase {
  std::string name;
  std::optional<ContextData> context;
  DraftInput draft;
  // The blobs on offer; the draft picks from them by id.
  std::vector<BlobData> pool;
  std::uint64_t created_at = kCreatedAt;
};

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  // This subject is longer than 42 bytes and mixes one-byte and multi-byte characters, so it needs
  // several encoded words with cuts between characters.
  cases.push_back({"encoded_words", std::nullopt,
                   draft(Kind::COMPOSE, {"ann@example.org"},
                         "Grüße aus Köln — ein Betreff über zweiundvierzig Bytes 日本語テキスト", "Hallo Ann,\nbis bald.\n"),
                   {}});
  // Five recipients run well past 78 bytes, so the To header has to fold, while the one-entry Bcc
  // list fits on its line. The row also sets the time to 0, the start of the epoch.
  DraftInput folding{Kind::COMPOSE,
                     {"alice.longname@example.org", "bob.longername@example.org", "carol@example.org",
                      "dave.q.public@example.com", "erin@example.net"},
                     {"frank@example.org", "grace.hopper.the.admiral@example.org"},
                     {"heidi@example.org"},
                     "Hi",
                     "Folding test\n",
                     {}};
  cases.push_back({"folding", std::nullopt, folding, {}, 0});
  cases.push_back({"reply_references",
                   source(account(), "ann@example.org",
                          {"<root-message-aaaaaaaaaaaa@mail.example.org>", "<m1-bbbbbbbbbbbbbbbb@mail.example.org>",
                           "<m2-cccccccccccccccc@mail.example.org>"}),
                   draft(Kind::REPLY, {"ann@example.org"}, "Re: Hello", "Thanks\n"),
                   {}});
  // 56 letters and the newline are 57 bytes, which Base64 turns into exactly one line of 57 / 3 x
  // 4 = 76 characters. The next case has one byte more and needs a second line.
  cases.push_back({"body_57", std::nullopt, draft(Kind::COMPOSE, {"ann@example.org"}, "", std::string(56, 'x') + "\n"), {}});
  cases.push_back({"body_58", std::nullopt, draft(Kind::COMPOSE, {"ann@example.org"}, "", std::string(57, 'y') + "\n"), {}});
  DraftInput files = draft(Kind::COMPOSE, {"ann@example.org"}, "Files", "See attached.\n");
  // b3 holds no bytes, so this case also covers an attachment with empty content.
  files.blob_ids = {"b1", "b2", "b3"};
  // The pool's order and an unreferenced blob change nothing.
  cases.push_back({"filename_star", std::nullopt, files,
                   {blob("b3", "notes~1.txt", "text/plain", ""), blob("unused", "other.txt", "text/plain", "zz"),
                    blob("b1", "report-v2.pdf", "application/pdf", "%PDF-1.4 tiny"),
                    blob("b2", "résumé 2024.pdf", "application/pdf", "CV")}});
  DraftInput names = draft(Kind::COMPOSE, {"ann@example.org"}, "Ünïcödé", "Bilder 📷\n");
  names.cc = {"bo@example.org"};
  names.blob_ids = {"n1", "n2"};
  // All 256 byte values, NUL, CR and LF among them, so an attachment handled as text would come
  // out changed.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // The time given in this row is 1 January 2100, past the range of a signed 32-bit count of
  // seconds.
  cases.push_back({"non_ascii_names", std::nullopt, names,
                   {blob("n1", "報告書.txt", "text/plain", "日本語"), blob("n2", "Ålesund 🌊.jpg", "image/jpeg", all_bytes)},
                   4'102'444'800});
  return cases;
}

// Anything but an array, such as the null of a missing header, becomes an empty list. That lets a
// draft without Cc compare equal to a message without a Cc header.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& item : list) out.push_back(item.get<std::string>());
  }
  return out;
}

TEST(MimeMessage, GoldenTextsComeOutByteForByte) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const FrozenData frozen = compose_ok(account(), c.context, c.draft, c.pool, c.created_at);
    const std::string want = golden(c.name);
    // A golden text that is empty is reported as such and not as a mismatch over the whole
    // message.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(frozen.mime, want);
    // The same inputs always give the same bytes.
    EXPECT_EQ(compose_ok(account(), c.context, c.draft, c.pool, c.created_at).mime, frozen.mime);
  }
}

TEST(MimeMessage, PythonsEmailPackageReadsEveryGoldenTextAsWritten) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    // Composed again only for its preview body and its blobs; the text that Python parses comes
    // from the golden file.
    const FrozenData frozen = compose_ok(account(), c.context, c.draft, c.pool, c.created_at);
    const Json read = python_reading(golden(c.name));
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["defects"], Json::array()) << "the reader found the text malformed";
    EXPECT_EQ(texts(read["from"]), std::vector<std::string>{"owner@example.org"});
    EXPECT_EQ(texts(read["to"]), c.draft.to);
    EXPECT_EQ(texts(read["cc"]), c.draft.cc);
    EXPECT_EQ(texts(read["bcc"]), c.draft.bcc);
    // The reader joins the encoded words again, so a space gained or a character lost at a cut
    // would show here.
    EXPECT_EQ(read["subject"], c.draft.subject);
    EXPECT_EQ(read["body"], frozen.preview.body);
    EXPECT_EQ(read["date"], c.created_at);
    EXPECT_EQ(read["message_id"], "<" + kOperationId + "@outgoing.tolva.invalid>");
    if (c.draft.kind == Kind::REPLY) {
      EXPECT_EQ(read["in_reply_to"], c.context->message_id);
      // The answered message's own id goes after the references it carried, which keeps the chain
      // running from oldest to newest. In the golden reply that id is not yet in the list.
      std::vector<std::string> references = c.context->references;
      references.push_back(c.context->message_id);
      EXPECT_EQ(texts(read["references"]), references);
    } else {
      EXPECT_TRUE(read["in_reply_to"].is_null());
      EXPECT_TRUE(read["references"].is_null());
    }
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(read["attachments"].size(), frozen.blobs.size());
    for (std::size_t i = 0; i < frozen.blobs.size(); ++i) {
      const Json& got = read["attachments"][i];
      EXPECT_EQ(got["filename"], frozen.blobs[i].filename);
      EXPECT_EQ(got["content_type"], frozen.blobs[i].media_type);
      EXPECT_EQ(got["size"], frozen.blobs[i].bytes.size());
      EXPECT_EQ(got["sha256"], frozen.blobs[i].sha256);
    }
  }
}

TEST(MimeMessage, ListHeadersFoldBeforeTheSeventyNinthByte) {
  // "To: " + 36 + ", " + 36 = 78 bytes.
  const std::string a = std::string(24, 'a') + "@example.org";
  const std::string b = std::string(24, 'b') + "@example.org";
  // 25 + 12 = 37 bytes, which brings the line to 79.
  const std::string b_longer = std::string(25, 'b') + "@example.org";
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  };
  // On a fold, the comma stays at the end of the old line and the separator's space gives way to
  // CR LF and one leading space. With " " as the separator, nothing is left behind. An item is
  // never cut: 4 + 90 = 94 bytes still go out on one line, as the first item has no earlier place
  // to break.
  const Case kCases[] = {
      {"exactly 78 bytes stay on one line", fold_list_header("To", {a, b}, ", "), "To: " + a + ", " + b + "\r\n"},
      {"one byte more moves the item on", fold_list_header("To", {a, b_longer}, ", "),
       "To: " + a + ",\r\n " + b_longer + "\r\n"},
      {"references continue without a separator", fold_list_header("References", {std::string(70, 'r'), "<x@y.z>"}, " "),
       "References: " + std::string(70, 'r') + "\r\n <x@y.z>\r\n"},
      {"a single long item stays on the first line", fold_list_header("To", {std::string(90, 'c')}, ", "),
       "To: " + std::string(90, 'c') + "\r\n"},
      {"an empty list writes nothing", fold_list_header("Cc", {}, ", "), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.header, c.want);
  }
}

TEST(MimeMessage, SubjectChunksNeverPassFortyTwoBytesNorSplitACharacter) {
  // Takes everything from "Subject:" up to the MIME-Version header, so folded continuation lines
  // are included. It depends on MIME-Version being the header that follows the subject.
  auto subject_line = [](const std::string& subject) {
    DraftInput d = draft(Kind::COMPOSE, {"ann@example.org"}, subject, "x");
    const std::string mime = compose_ok(account(), std::nullopt, d).mime;
    const auto start = mime.find("Subject:");
    return mime.substr(start, mime.find("\r\nMIME-Version") - start);
  };
  struct Case {
    const char* name;
    std::string subject;
    std::string want;
  };
  // 42 bytes give 56 Base64 characters. With "=?UTF-8?B?" and "?=" that is a word of 68, and
  // behind "Subject: " a line of 77, still within 78. The euro sign takes three bytes, so fourteen
  // fill a word exactly and the fifteenth goes alone. An empty subject gets no encoded word.
  const Case kCases[] = {
      {"empty", "", "Subject: "},
      {"two letters are still encoded", "Hi", "Subject: =?UTF-8?B?SGk=?="},
      {"42 letters make one word", std::string(42, 'a'), "Subject: =?UTF-8?B?" + base::base64_encode(std::string(42, 'a')) + "?="},
      {"43 letters make two words on two lines", std::string(43, 'a'),
       "Subject: =?UTF-8?B?" + base::base64_encode(std::string(42, 'a')) + "?=\r\n =?UTF-8?B?YQ==?="},
      {"fifteen three-byte characters split 14 + 1", [] {
         std::string s;
         for (int i = 0; i < 15; ++i) s += "€";
         return s;
       }(),
       [] {
         std::string first;
         for (int i = 0; i < 14; ++i) first += "€";
         return "Subject: =?UTF-8?B?" + base::base64_encode(first) + "?=\r\n =?UTF-8?B?" + base::base64_encode("€") + "?=";
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subject_line(c.subject), c.want);
  }
}

TEST(MimeMessage, Base64LinesFileNamesAndDates) {
  struct LineCase {
    std::size_t bytes;
    std::vector<std::size_t> line_lengths;
  };
  // 58 bytes leave one for the second line, which padding brings to 4 characters. 114 is exactly
  // two full lines, and no empty third may follow.
  for (const auto& c : {LineCase{0, {}}, LineCase{57, {76}}, LineCase{58, {76, 4}}, LineCase{114, {76, 76}}}) {
    SCOPED_TRACE(c.bytes);
    std::string out;
    push_base64_lines(out, std::string(c.bytes, 'q'));
    std::vector<std::size_t> lengths;
    // Steps from one CR LF to the next, so a last line without its ending is caught and not
    // skipped.
    for (std::size_t at = 0; at < out.size();) {
      const auto end = out.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
      lengths.push_back(end - at);
      at = end + 2;
    }
    EXPECT_EQ(lengths, c.line_lengths);
  }

  // Escaping works on the UTF-8 bytes, so one character can become several escapes.
  EXPECT_EQ(percent_escape_filename("é"), "%C3%A9");
  // Letters, digits, "-", "." and "_" stay as they are. "~" is escaped here, although URLs leave
  // it alone.
  EXPECT_EQ(percent_escape_filename("a-b.c_D9 ~+"), "a-b.c_D9%20%7E%2B");

  struct DateCase {
    std::uint64_t t;
    const char* want;
  };
  // 2000 is a leap year although it is divisible by 100, and the last row is the final second
  // whose year has four digits.
  for (const auto& c : {DateCase{0, "Thu, 01 Jan 1970 00:00:00 +0000"}, DateCase{951'782'400, "Tue, 29 Feb 2000 00:00:00 +0000"},
                        DateCase{1'700'000'100, "Tue, 14 Nov 2023 22:15:00 +0000"},
                        DateCase{253'402'300'799, "Fri, 31 Dec 9999 23:59:59 +0000"}}) {
    EXPECT_EQ(mail_date_text(c.t), c.want) << c.t;
  }
}

TEST(MimeMessage, OnlyRepliesCarryThreadHeadersAndBccSitsBetweenCcAndDate) {
  // The last reference here is the id of the message being answered, the counterpart of the golden
  // reply, where the id still has to be added.
  const ContextData with_last = source(account(), "ann@example.org", {"<a@b.c>", "<m3@mail.example.org>"});
  const std::string reply = compose_ok(account(), with_last, draft(Kind::REPLY, {"ann@example.org"})).mime;
  EXPECT_NE(reply.find("References: <a@b.c> <m3@mail.example.org>\r\n"), std::string::npos)
      << "a last reference equal to the Message-ID is not repeated";

  DraftInput forward = draft(Kind::FORWARD, {"zed@example.org"});
  forward.bcc = {"hidden@example.org"};
  // The forward does get a source context, so the thread headers are left out because of its kind
  // and not for want of data.
  const std::string forwarded = compose_ok(account(), source(), forward).mime;
  EXPECT_EQ(forwarded.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(forwarded.find("References"), std::string::npos);
  // The capital C matters: "Bcc:" contains "cc:" but not "Cc:", so the Bcc header does not trip
  // this check.
  EXPECT_EQ(forwarded.find("Cc:"), std::string::npos);
  // One unbroken match proves both the order and that an empty Cc list leaves no line between To
  // and Bcc.
  EXPECT_NE(forwarded.find("To: zed@example.org\r\nBcc: hidden@example.org\r\nDate: "), std::string::npos);
}

}  // namespace
}  // namespace tolva::outgoing
