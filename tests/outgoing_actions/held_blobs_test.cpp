/*
 * These tests send blob uploads and attachment imports through OutgoingWorld and check what the
 * held blob store accepts, refuses and forgets. An upload carries its own base64 bytes, while an
 * import names an attachment of an opened message and has the bytes fetched from the fake mail
 * provider. Both answer with the same blob object. The store is shared state behind a lock,
 * reached through outgoing_side, and is limited by blob count, by total bytes and by age. Time
 * moves only when a test calls advance, so the age limits are exact.
 */
#include "src/outgoing/held_blobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/base/digest.hpp"
#include "tests/outgoing_actions/outgoing_world.hpp"

namespace tolva::outgoing::testing {
namespace {

using namespace std::chrono_literals;

// Exactly 1,048,576 bytes, the piece that lifts three blobs of five mebibytes to a total of
// sixteen.
const std::string kMiB(1'048'576, 'm');

// Dereferences the answer without a check, so assert has_value() before calling it.
std::string blob_id(const Result<Json>& answer) { return (*answer)["blob"]["blob_id"].get<std::string>(); }

TEST(OutgoingBlob, AnswersTheBlobObjectAndTwoSendsOfOneFileGetTwoIds) {
  OutgoingWorld w;
  auto first = w.call(w.blob_request("hello"));
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = w.call(w.blob_request("hello"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*first)["schema"], "TOLVA_TRANSMIT_OUTGOING_V1");
  EXPECT_EQ((*first)["delivery_available"], true);
  EXPECT_EQ((*first)["account_id"], w.account.id);
  EXPECT_EQ((*first)["generation"], w.generation());
  const Json& blob = (*first)["blob"];
  // The five are filename, mime_type, size, sha256 and blob_id, so a field added to the blob
  // object fails here first.
  EXPECT_EQ(blob.size(), 5u);
  EXPECT_EQ(blob["filename"], "notes.txt");
  EXPECT_EQ(blob["mime_type"], "text/plain");
  EXPECT_EQ(blob["size"], 5);
  EXPECT_EQ(blob["sha256"], base::sha256_hex("hello"));
  EXPECT_TRUE(blob["blob_id"].get<std::string>().starts_with("blob-"));
  // Five characters of "blob-" and 64 more make 69.
  EXPECT_EQ(blob["blob_id"].get<std::string>().size(), 69u);
  // The ids differ although name, type and bytes are the same, so an id stands for one send and
  // cannot be found again from the content. Only the digest is equal.
  EXPECT_NE(blob_id(first), blob_id(second));
  EXPECT_EQ((*second)["blob"]["sha256"], blob["sha256"]);
}

TEST(OutgoingBlob, OnlyTheCanonicalEncodingOfAtMostFiveMebibytesIsHeld) {
  OutgoingWorld w;
  struct Case {
    const char* name;
    std::string data;
    bool held;
  };
  // Each of the first three strings breaks one rule. "aGk" lacks the "=" that its two bytes need.
  // In "aGl=" the letter l is 37, binary 100101, and its last two bits must be zero, as they are
  // in k, 100100. "-_8=" would be valid if written "+/8=". The two large cases both encode to
  // 6,990,508 characters, so the text length cannot tell them apart and the decoded size has to
  // decide.
  const Case cases[] = {
      {"padding left out", "aGk", false},
      {"a needless trailing bit", "aGl=", false},
      {"url-safe alphabet", "-_8=", false},
      {"exactly 5,242,880 bytes", base::base64_encode(std::string(5'242'880, 'x')), true},
      {"5,242,881 bytes", base::base64_encode(std::string(5'242'881, 'x')), false},
      {"no bytes", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // blob_request encodes what it is given, so the raw text has to be put in afterwards to reach
    // the call unchanged.
    Json request = w.blob_request("");
    request["data_base64"] = c.data;
    auto answer = w.call(request);
    EXPECT_EQ(answer.has_value(), c.held);
    if (!answer) {
      EXPECT_EQ(answer.error(), "TRANSMIT_OUTGOING_REQUEST_HELD");
    }
    // Keep the store empty for the next case.
    w.advance(300s);
  }
}

TEST(OutgoingBlob, SixteenBlobsAtATimeUntilTheOldestAgeOut) {
  OutgoingWorld w;
  // These fifteen share one arrival time and will age out together; the sixteenth comes 200 s
  // later and must outlive them.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(w.call(w.blob_request("early")).has_value());
  w.advance(200s);
  ASSERT_TRUE(w.call(w.blob_request("sixteenth")).has_value());
  auto refused = w.call(w.blob_request("seventeenth"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TRANSMIT_OUTGOING_BLOB_LIMIT");

  // 299.9 s after the first fifteen they are still held; one more tenth and they are 300 s old.
  w.advance(99'900ms);
  // A refusal does not push out the oldest blob to make room, otherwise this second attempt would
  // pass.
  refused = w.call(w.blob_request("seventeenth"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TRANSMIT_OUTGOING_BLOB_LIMIT");
  w.advance(100ms);
  EXPECT_TRUE(w.call(w.blob_request("seventeenth")).has_value());
}

TEST(OutgoingBlob, SixteenMebibytesInAllLeaveRoomForAnEmptyBlobOnly) {
  OutgoingWorld w;
  const std::string five(5'242'880, 'f');
  // Three times 5,242,880 plus 1,048,576 is 16,777,216 bytes. Only four blobs are held by then,
  // far from sixteen, so the refusal of one more byte comes from the total and not from the count.
  // The empty blob adds nothing to the total and still fits.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.call(w.blob_request(five)).has_value());
  ASSERT_TRUE(w.call(w.blob_request(kMiB)).has_value());
  auto one_more = w.call(w.blob_request("x"));
  ASSERT_FALSE(one_more.has_value());
  EXPECT_EQ(one_more.error(), "TRANSMIT_OUTGOING_BLOB_LIMIT");
  EXPECT_TRUE(w.call(w.blob_request("")).has_value());
}

TEST(OutgoingBlob, AGateThatClosesLeavesNothingHeld) {
  OutgoingWorld w;
  // The result is dropped; the call is made here so that it runs while the gate is still open.
  w.generation();
  w.set_gate("TRANSMIT_WINDOW_HIDDEN");
  auto answer = w.call(w.blob_request("hello"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "TRANSMIT_WINDOW_HIDDEN");
  // Looks into the store itself, because the refusal alone would not show whether the bytes had
  // been kept before the gate was checked.
  auto side = outgoing_side(w.world.gmail);
  auto store = side->store.lock();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->blobs.empty());
}

TEST(OutgoingBlob, APoisonedStoreAnswersBusy) {
  OutgoingWorld w;
  auto side = outgoing_side(w.world.gmail);
  // The exception leaves the block while the lock is held, which poisons the store. Unwinding also
  // releases the lock, so the call below does not wait for it but finds the store unusable and
  // answers an error instead of throwing.
  try {
    auto store = side->store.lock();
    throw std::runtime_error("fault while holding the store");
  } catch (const std::runtime_error&) {
  }
  auto answer = w.call(w.blob_request("hello"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "TRANSMIT_OUTGOING_BUSY");
}

// The import request of the first attachment of a message view.
Json import_request(OutgoingWorld& w, const Json& message, std::size_t index = 0) {
  // Names two revisions, that of the message and that of the attachment, both taken from the
  // opened view. The caller must have opened the message first, and index must lie within its
  // attachments.
  return Json{{"action", "outgoing_blob_import"},
              {"account_id", w.account.id},
              {"generation", w.generation()},
              {"id", message["id"]},
              {"source_revision", message["source_revision"]},
              {"attachment_id", message["attachments"][index]["id"]},
              {"attachment_revision", message["attachments"][index]["source_revision"]}};
}

TEST(OutgoingBlobImport, CopiesTheProvidersAttachmentBytes) {
  OutgoingWorld w;
  const std::string bytes = "attached bytes";
  // The provider's data is url-safe and unpadded, a form that an upload would be refused for, so
  // an import has to decode by other rules than outgoing_blob does.
  w.world.mail.add_message(transmit::testing::attachment_message(
      "msg-att", bytes.size(),
      base::base64_encode(bytes, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded)));
  Json message = w.open_message("msg-att");
  ASSERT_TRUE(message.is_object());
  auto answer = w.call(import_request(w, message));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["action"], "outgoing_blob_import");
  // The import request has no field for a name or media type; these come with the attachment of
  // the opened message.
  EXPECT_EQ((*answer)["blob"]["filename"], "data.bin");
  EXPECT_EQ((*answer)["blob"]["mime_type"], "application/octet-stream");
  EXPECT_EQ((*answer)["blob"]["size"], bytes.size());
  EXPECT_EQ((*answer)["blob"]["sha256"], base::sha256_hex(bytes));
}

TEST(OutgoingBlobImport, AProviderSizeThatIsNotTheGrantsAnswersSizeChanged) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The data is "YWJj", three bytes, in both bodies and matches the three bytes of the grant. Only
  // the declared size is wrong, once by value and once by type, so correct data does not excuse a
  // bad size field.
  const Case cases[] = {
      {"size one byte off", R"({"attachmentId":"att-data","size":4,"data":"YWJj"})"},
      {"size as a string", R"({"attachmentId":"att-data","size":"3","data":"YWJj"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingWorld w;
    w.world.mail.add_message(transmit::testing::attachment_message("msg-att", 3, "YWJj"));
    Json message = w.open_message("msg-att");
    ASSERT_TRUE(message.is_object());
    // The fault is set after the message was opened, so the grant carries the true size and the
    // mismatch appears only when the bytes are fetched.
    w.world.mail.set_fault(FakeMail::Route::Attachment, {.status = 200, .body = c.body});
    auto answer = w.call(import_request(w, message));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "TRANSMIT_ATTACHMENT_SIZE_CHANGED");
  }
}

TEST(OutgoingBlobImport, AGrantBoundElsewhereMakesNoProviderRequest) {
  OutgoingWorld w;
  w.world.mail.add_message(transmit::testing::attachment_message("msg-att", 3, "YWJj"));
  // A saved account, so the first case fails because the grant belongs to another account and not
  // because the account is unknown.
  const gmail::Account other = w.world.save_account("second@gmail.com", "refresh-token-2");
  Json message = w.open_message("msg-att");
  ASSERT_TRUE(message.is_object());

  struct Case {
    const char* name;
    std::function<Json()> request;
    std::function<void()> change;
  };
  // The cases share one world, and the last one replaces the registration file for good. Keep it
  // last: a case added after it would get the same error code from the changed source, whatever
  // its own fault.
  const Case cases[] = {
      {"another account",
       [&] {
         Json r = import_request(w, message);
         r["account_id"] = other.id;
         return r;
       },
       [] {}},
      {"another attachment revision",
       [&] {
         Json r = import_request(w, message);
         r["attachment_revision"] = std::string(64, '0');
         return r;
       },
       [] {}},
      {"an unknown attachment",
       [&] {
         Json r = import_request(w, message);
         r["attachment_id"] = "attachment-" + std::string(64, '0');
         return r;
       },
       [] {}},
      // The same registration bytes in a new file: the grant was read under a superseded source digest.
      {"a superseded source digest", [&] { return import_request(w, message); },
       [&] {
         const auto path = w.world.dir / std::string(gmail::kRegistrationFileName);
         const auto copy = w.world.dir / "copy.json";
         // Copying and then renaming over the old path gives a different file with equal bytes, so
         // comparing contents alone would not notice the change.
         std::filesystem::copy_file(path, copy);
         std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         std::filesystem::rename(copy, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is built before the change, so it still carries what was read under the old
    // state.
    Json request = c.request();
    c.change();
    // Counted after the request is built, so that only traffic caused by the call itself can raise
    // the number.
    const std::size_t before = w.provider_requests();
    auto answer = w.call(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "TRANSMIT_ATTACHMENT_HELD");
    EXPECT_EQ(w.provider_requests(), before);
  }
}

}  // namespace
}  // namespace tolva::outgoing::testing
