// The composition's refusals, the stored-message check, and what owner-typed text can do to headers.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/outgoing/composition.hpp"
#include "src/outgoing/mime_message.hpp"
#include "tests/outgoing/compose_fixture.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing::compose;
namespace compose = testing::compose;

// One full set of arguments for compose_outgoing_message. Left alone it is an accepted COMPOSE
// without a context, so after a single change a refusal can be put down to that change.
struct Inputs {
  // Qualified, because inside this struct the plain name account finds the member and not the
  // fixture's function; draft below needs the same.
  AccountData account = compose::account();
  std::optional<ContextData> context;
  DraftInput draft = compose::draft();
  std::vector<BlobData> pool;
  AttachmentPolicy policy = kStoredAttachmentPolicy;
  std::string operation_id = kOperationId;
  std::uint64_t created_at = kCreatedAt;

  // Passes the members as they stand at the time of the call, so edits must come before it.
  Result<FrozenData> run() const {
    return compose_outgoing_message(account, context, draft, pool, policy, operation_id, created_at);
  }
};

// Counts pieces, not bytes: 512 times the three-byte euro sign gives 512 characters in 1,536
// bytes, which is how the table shows that the subject limit counts characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Numbers the addresses from r0 upwards so that no two are equal; a repeated one could be refused
// as a duplicate before the count matters.
std::vector<std::string> addresses(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("r" + std::to_string(i) + "@example.org");
  return out;
}

// Overwrites the context, kind and recipients, so call it before the edit a case is about. The
// source is made from the account as it is at this moment; changing in.account afterwards leaves
// the two disagreeing.
void as_reply(Inputs& in) {
  in.context = source(in.account);
  in.draft.kind = Kind::REPLY;
  in.draft.to = {"ann@example.org"};
}

// Appends blobs p0, p1 and so on to the pool and replaces the draft's references with ids, which
// need not match: a pool size of 1 with the id p9 gives a reference nothing offers. A size of 0
// sets just the references, for callers that supply their own blob. The blobs belong to the
// fixture's default account, not to in.account.
void with_blobs(Inputs& in, std::size_t pool_size, std::vector<std::string> ids) {
  for (std::size_t i = 0; i < pool_size; ++i) in.pool.push_back(blob("p" + std::to_string(i), "f.txt", "text/plain", "x"));
  in.draft.blob_ids = std::move(ids);
}

// Runs one change per row against fresh inputs and compares the exact error code, so a row also
// fails if a different check refuses it first. Limits are tested from both sides, for example
// 16,384 body characters accepted and 16,385 refused. When adding a row, break one rule at a time,
// or the expected code depends on the order of the checks.
TEST(Composition, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string want;  // empty: accepted
  };
  const Case kCases[] = {
      {"valid compose", [](Inputs&) {}, ""},
      {"account id with a dot", [](Inputs& in) { in.account.id = "a.b"; }, "INVALID_NATIVE_ACCOUNT"},
      {"account generation upper case", [](Inputs& in) { in.account.generation = std::string(64, 'A'); },
       "INVALID_NATIVE_ACCOUNT"},
      {"operation id with an upper-case A", [](Inputs& in) { in.operation_id[0] = 'A'; }, "INVALID_OPERATION"},
      {"created at the last second of 9999", [](Inputs& in) { in.created_at = 253'402'300'799; }, ""},
      {"created at the year 10000", [](Inputs& in) { in.created_at = 253'402'300'800; }, "INVALID_OPERATION"},
      {"no recipient", [](Inputs& in) { in.draft.to.clear(); }, "INVALID_AUTHORED_CONTENT"},
      {"100 recipients",
       [](Inputs& in) {
         // Split 60 and 40 over two lists to reach exactly 100 in total. assign replaces the
         // default recipient; appending to it would make 101.
         const auto all = addresses(100);
         in.draft.to.assign(all.begin(), all.begin() + 60);
         in.draft.bcc.assign(all.begin() + 60, all.end());
       },
       ""},
      {"101 recipients", [](Inputs& in) { in.draft.to = addresses(101); }, "INVALID_AUTHORED_CONTENT"},
      {"512 three-byte subject characters", [](Inputs& in) { in.draft.subject = repeat("€", 512); }, ""},
      {"513 subject characters", [](Inputs& in) { in.draft.subject = repeat("€", 513); }, "INVALID_AUTHORED_CONTENT"},
      {"empty subject", [](Inputs& in) { in.draft.subject = ""; }, ""},
      {"subject with a tab", [](Inputs& in) { in.draft.subject = "a\tb"; }, "INVALID_AUTHORED_CONTENT"},
      {"body of spaces, line breaks and U+3000", [](Inputs& in) { in.draft.body = " \r\n\u3000 "; },
       "INVALID_AUTHORED_CONTENT"},
      {"body with tab, CR and LF inside", [](Inputs& in) { in.draft.body = "a\tb\r\nc"; }, ""},
      {"body with U+0085", [](Inputs& in) { in.draft.body = "a\u0085b"; }, "INVALID_AUTHORED_CONTENT"},
      {"body of 16,384 characters", [](Inputs& in) { in.draft.body = repeat("ä", 16'384); }, ""},
      {"body of 16,385 characters", [](Inputs& in) { in.draft.body = repeat("a", 16'385); }, "INVALID_AUTHORED_CONTENT"},
      {"invalid address", [](Inputs& in) { in.draft.to = {"not-an-address"}; }, "INVALID_RECIPIENT"},
      {"to and bcc differ only in case", [](Inputs& in) { in.draft.bcc = {"ANN@example.org"}; }, "INVALID_RECIPIENT"},
      {"compose with a context", [](Inputs& in) { in.context = source(in.account); }, "CONTEXT_REQUIRED_OR_UNEXPECTED"},
      {"reply without a context", [](Inputs& in) { in.draft.kind = Kind::REPLY; }, "CONTEXT_REQUIRED_OR_UNEXPECTED"},
      {"valid reply", as_reply, ""},
      {"reply with a broken context",
       [](Inputs& in) { as_reply(in); in.context->source_revision = "x"; }, "INVALID_NATIVE_CONTEXT"},
      {"source of another account",
       [](Inputs& in) { as_reply(in); in.context = source(compose::account("acct-2")); }, "SOURCE_ACCOUNT_MISMATCH"},
      {"reply to differs in case",
       [](Inputs& in) { as_reply(in); in.draft.to = {"Ann@example.org"}; }, "REPLY_TARGET_MISMATCH"},
      {"reply with a cc", [](Inputs& in) { as_reply(in); in.draft.cc = {"bo@example.org"}; }, "REPLY_TARGET_MISMATCH"},
      {"reply to a source without reply-to",
       [](Inputs& in) { as_reply(in); in.context = source(in.account, ""); }, "REPLY_TARGET_MISMATCH"},
      {"forward to anyone",
       [](Inputs& in) { in.context = source(in.account); in.draft.kind = Kind::FORWARD; in.draft.to = {"x@example.org", "y@example.org"}; }, ""},
      {"17 blobs offered, none referenced", [](Inputs& in) { with_blobs(in, 17, {}); }, "ATTACHMENT_LIMIT"},
      {"more references than the policy allows",
       [](Inputs& in) { with_blobs(in, 3, {"p0", "p1", "p2"}); in.policy.max_count = 2; }, "ATTACHMENT_LIMIT"},
      {"a malformed reference", [](Inputs& in) { with_blobs(in, 1, {"p 0"}); }, "INVALID_BLOB_REFERENCE"},
      {"the same reference twice", [](Inputs& in) { with_blobs(in, 1, {"p0", "p0"}); }, "INVALID_BLOB_REFERENCE"},
      {"a reference nothing offers", [](Inputs& in) { with_blobs(in, 1, {"p9"}); }, "MISSING_NATIVE_BLOB"},
      {"two offered blobs share the id",
       [](Inputs& in) { with_blobs(in, 1, {"p0"}); in.pool.push_back(in.pool.front()); }, "AMBIGUOUS_NATIVE_BLOB"},
      {"a blob whose digest does not match",
       [](Inputs& in) { with_blobs(in, 1, {"p0"}); in.pool[0].sha256 = std::string(64, '0'); }, "INVALID_NATIVE_BLOB"},
      {"a blob of another account",
       [](Inputs& in) { in.pool = {blob("p0", "f.txt", "text/plain", "x", compose::account("acct-2"))}; in.draft.blob_ids = {"p0"}; },
       "ATTACHMENT_LIMIT_OR_SCOPE"},
      {"a blob over the policy's size",
       [](Inputs& in) { with_blobs(in, 1, {"p0"}); in.policy.max_blob_bytes = 0; }, "ATTACHMENT_LIMIT_OR_SCOPE"},
      {"blobs over the policy's total",
       [](Inputs& in) { with_blobs(in, 2, {"p0", "p1"}); in.policy.max_total_bytes = 1; }, "ATTACHMENT_LIMIT_OR_SCOPE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no change carries over into the next.
    Inputs in;
    c.change(in);
    auto frozen = in.run();
    if (c.want.empty()) {
      EXPECT_TRUE(frozen) << frozen.error();
    } else {
      // Fatal, unlike the expectation above: a row that is wrongly accepted has no error to
      // compare, and the rows after it are not run.
      ASSERT_FALSE(frozen);
      EXPECT_EQ(frozen.error(), c.want);
    }
  }
}

// Composes a forward whose authored body already fills the limit. The preview, with the source
// text added, is longer than 16,384 characters and still accepted, which shows that the limit
// applies to what the owner typed and not to the joined text.
TEST(Composition, AForwardCarriesTheSourceBelowTheAuthoredBodyOnly) {
  Inputs in;
  in.context = source(in.account);
  in.draft.kind = Kind::FORWARD;
  in.draft.body = repeat("f", 16'384);
  // Offered but not named in the draft's blob_ids, so it must be missing from the blobs, the
  // preview and the message.
  in.pool = {blob("unused", "u.txt", "text/plain", "u")};
  auto frozen = in.run();
  ASSERT_TRUE(frozen) << frozen.error();
  EXPECT_EQ(frozen->draft.body, in.draft.body) << "the draft keeps the body as authored";
  // The separator and the quoted header lines use CR LF, while the source text keeps its own
  // single LF at the end.
  EXPECT_EQ(frozen->preview.body, in.draft.body +
                                      "\r\n\r\n---------- Forwarded message ----------\r\nFrom: Ann Example "
                                      "<ann@example.org>\r\nSubject: Hello\r\n\r\nOriginal text\n");
  EXPECT_TRUE(frozen->blobs.empty());
  EXPECT_TRUE(frozen->preview.attachments.empty());
  EXPECT_EQ(frozen->mime.find("u.txt"), std::string::npos) << "an unreferenced blob never reaches the message";
}

// Pins the digest's input as text. The account and preview values are literals that repeat the
// fixture's defaults, so changing a default means changing them here; the context fingerprint and
// the message hash are computed, since they depend on other formats.
TEST(Composition, ThePreviewDigestIsTheHashOfTheSevenElementArray) {
  Inputs in;
  as_reply(in);
  auto frozen = in.run();
  ASSERT_TRUE(frozen) << frozen.error();
  // Written out by hand from the fields, so a change of key order, escaping or element order shows.
  const std::string input =
      "[\"TOLVA_OUTGOING_PREVIEW_V1\",\"" + kOperationId + "\",1700000100,"
      "{\"id\":\"acct-1\",\"address\":\"owner@example.org\",\"connected_at\":1600000000,\"generation\":\"" +
      std::string(64, 'a') + "\"},\"" + context_fingerprint(*in.context) +
      "\",{\"kind\":\"REPLY\",\"from\":\"owner@example.org\",\"to\":[\"ann@example.org\"],\"cc\":[],\"bcc\":[],"
      "\"subject\":\"Hello\",\"body\":\"Hi Ann\\n\",\"attachments\":[]},\"" + sha256_hex(frozen->mime) + "\"]";
  // Comparing the text before its hash lets a failure show which element differs; the hash alone
  // would say just that something did.
  EXPECT_EQ(preview_digest_input(frozen->account, frozen->context, frozen->preview, kOperationId, kCreatedAt,
                                 frozen->mime),
            input);
  EXPECT_EQ(frozen->preview_sha256, sha256_hex(input));
}

TEST(Composition, CheckFrozenMessageRefusesEveryEditOfAStoredMessage) {
  Inputs in;
  // Offers p0 and p1 but references p1 alone, which leaves p0 in in.pool for the row that adds an
  // unreferenced blob.
  with_blobs(in, 2, {"p1"});
  const FrozenData good = *in.run();
  EXPECT_TRUE(check_frozen_message(good));

  FrozenData six_mib = good;
  // Keeps the id p1, so the draft's reference still finds the larger blob.
  six_mib.blobs = {blob("p1", "big.bin", "application/octet-stream", std::string(6 * 1024 * 1024, 'b'))};
  {
    // Composed again because the copied message text and digests still describe the one-byte blob;
    // with the new bytes they would not match.
    auto recomposed = compose_outgoing_message(six_mib.account, six_mib.context, six_mib.draft, six_mib.blobs,
                                               kStoredAttachmentPolicy, kOperationId, kCreatedAt);
    ASSERT_TRUE(recomposed);
    EXPECT_TRUE(check_frozen_message(*recomposed)) << "the stored check allows 8 MiB per attachment";
  }

  struct Case {
    const char* name;
    std::function<void(FrozenData&)> edit;
    std::string want;
  };
  // Each row alters one part and leaves the rest as stored. The edited subject is acceptable by
  // itself and is refused because it no longer agrees with the message. The digest row swaps its
  // first character for a different one whatever it was, so the edit is never a no-op. The invalid
  // recipient comes back with the composition's own code instead of CORRUPT_FROZEN_MESSAGE.
  const Case kCases[] = {
      {"message text", [](FrozenData& f) { f.mime.replace(f.mime.find("From: "), 6, "From:  "); }, "CORRUPT_FROZEN_MESSAGE"},
      {"preview digest", [](FrozenData& f) { f.preview_sha256[0] = f.preview_sha256[0] == '0' ? '1' : '0'; },
       "CORRUPT_FROZEN_MESSAGE"},
      {"preview text", [](FrozenData& f) { f.preview.body += "!"; }, "CORRUPT_FROZEN_MESSAGE"},
      {"an extra unreferenced blob", [&](FrozenData& f) { f.blobs.push_back(in.pool[0]); }, "CORRUPT_FROZEN_MESSAGE"},
      {"subject edited in the draft", [](FrozenData& f) { f.draft.subject = "Edited"; }, "CORRUPT_FROZEN_MESSAGE"},
      {"a recipient made invalid", [](FrozenData& f) { f.draft.to = {"bad"}; }, "INVALID_RECIPIENT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy, so good stays intact for the next row.
    FrozenData edited = good;
    c.edit(edited);
    auto checked = check_frozen_message(edited);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.want);
  }
}

// Owner-typed text must never end a header line early and start a header of its own: every field that
// reaches a header refuses CR, LF and NUL, and the body, which may hold line breaks, is base64.
TEST(Composition, LineBreaksAndNulInTypedFieldsNeverStartAHeader) {
  struct Field {
    const char* name;
    // Splices the given break between an otherwise valid value and text shaped like a header line,
    // so the break is what the refusal turns on.
    std::function<void(Inputs&, const std::string&)> put;
    bool encoded;  // accepted, but only ever written in base64
  };
  // The two blob rows use with_blobs with a pool size of 0 to set the reference, then supply their
  // own blob. The fixture hashes its bytes and ties it to the default account, so neither digest
  // nor scope is the cause of the refusal.
  const Field kFields[] = {
      {"subject", [](Inputs& in, const std::string& v) { in.draft.subject = "Hi" + v + "Bcc: spy@evil.example"; }, false},
      {"to", [](Inputs& in, const std::string& v) { in.draft.to = {"ann@example.org" + v + "Bcc: spy@evil.example"}; }, false},
      {"cc", [](Inputs& in, const std::string& v) { in.draft.cc = {"bo@example.org" + v + "X: y"}; }, false},
      {"bcc", [](Inputs& in, const std::string& v) { in.draft.bcc = {"bo@example.org" + v + "X: y"}; }, false},
      {"file name",
       [](Inputs& in, const std::string& v) { with_blobs(in, 0, {"f1"}); in.pool = {blob("f1", "a" + v + "Bcc: x.txt", "text/plain", "x")}; },
       false},
      {"media type",
       [](Inputs& in, const std::string& v) { with_blobs(in, 0, {"f1"}); in.pool = {blob("f1", "a.txt", "text/plain" + v + "Bcc: x", "x")}; },
       false},
      {"account address", [](Inputs& in, const std::string& v) { in.account.address = "owner@example.org" + v + "Bcc: x"; }, false},
      {"source sender of a forward",
       [](Inputs& in, const std::string& v) {
         in.draft.kind = Kind::FORWARD;
         in.context = source(in.account);
         // Changed after the source was created, so the value does not pass through
         // ContextData::create and the composition itself has to refuse it.
         in.context->sender = "Ann" + v + "Bcc: spy@evil.example";
       },
       false},
      {"source Message-ID of a reply",
       [](Inputs& in, const std::string& v) { as_reply(in); in.context->message_id = "<m3@mail.example.org>" + v + "Bcc: x"; }, false},
      {"source references of a reply",
       [](Inputs& in, const std::string& v) { as_reply(in); in.context->references = {"<a@b.c>" + v + "Bcc: x"}; }, false},
      {"body", [](Inputs& in, const std::string& v) { in.draft.body = "Hi" + v + "Bcc: spy@evil.example\n"; }, true},
  };
  // NUL is built by count, because a string made from the literal "\0" would be empty and test
  // nothing.
  for (const std::string& breaker : {std::string("\r\n"), std::string("\n"), std::string("\r"), std::string(1, '\0')}) {
    for (const auto& f : kFields) {
      // Shows the last byte of the break: 10 for both CR LF and LF, 13 for CR, 0 for NUL.
      SCOPED_TRACE(std::string(f.name) + " with byte " + std::to_string(static_cast<int>(breaker.back())));
      Inputs in;
      f.put(in, breaker);
      auto frozen = in.run();
      // Base64 could carry a NUL, but the body refuses it all the same, so this pair is expected
      // to fail like the header fields.
      const bool body_nul = f.encoded && breaker[0] == '\0';
      if (!f.encoded || body_nul) {
        EXPECT_FALSE(frozen) << "the field was accepted with a line break or NUL";
        continue;
      }
      ASSERT_TRUE(frozen) << frozen.error();
      // Cuts at the first blank line; the 2 keeps the line break that ends the last header. Just
      // the body row with CR LF, LF or CR gets this far.
      const std::string headers = frozen->mime.substr(0, frozen->mime.find("\r\n\r\n") + 2);
      EXPECT_EQ(headers.find("Bcc"), std::string::npos);
      EXPECT_EQ(frozen->mime.find("evil"), std::string::npos) << "the body is only ever written in base64";
      // A second reading by an independent parser: it must find no Bcc header, and must decode the
      // body to the same text that the preview shows.
      const base::Json read = python_reading(frozen->mime);
      EXPECT_TRUE(read["bcc"].is_null());
      EXPECT_EQ(read["body"], frozen->preview.body);
    }
  }
}

}  // namespace
}  // namespace tolva::outgoing
