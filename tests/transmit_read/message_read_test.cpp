/*
 * Checks how a Gmail message and its attachments are read, identified and served. Opening a
 * message yields a view with digests and revisions, and puts a record for each of its attachments
 * in a table behind the account lock. An attachment request must then repeat the ids, revisions
 * and generation from that view, so each attachment test opens a message first. The tests
 * recompute the digests, fill the table to its limit of 256 records, and count provider requests
 * where a refusal has to come before any fetch.
 */
#include <gtest/gtest.h>

#include <regex>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/transmit/message_read.hpp"
#include "tests/transmit_read/read_world.hpp"

namespace tolva::transmit {
namespace {

using base::Json;
using tolva::testing::FakeMail;

using testing::attachment_message;
using testing::ReadWorld;

// Used with regex_match, which must match the whole string, so a longer digest or one with
// upper-case letters fails.
const std::regex kHex64("[0-9a-f]{64}");
const std::regex kAttachmentId("attachment-[0-9a-f]{64}");

// Wraps the record's message_id in Json so that it compares directly with the id taken from a
// message view.
std::size_t records_of(const std::map<std::string, gmail::AttachmentRecord>& table, const Json& message_id) {
  std::size_t n = 0;
  for (const auto& [id, record] : table) n += Json(record.message_id) == message_id ? 1 : 0;
  return n;
}

// Makes a record that only takes up room in the table. Its message_id is what marks it as
// belonging to another message, and so as one that may be dropped.
gmail::AttachmentRecord filler(const std::string& message_id) {
  gmail::AttachmentRecord record;
  record.account_id = "gmail-other";
  record.message_id = message_id;
  record.provider_message_id = "other";
  record.size = 1;
  return record;
}

TEST(ReadLocalGmailMessage, IdsDigestsAndRevisionsAreStableAcrossTwoReads) {
  ReadWorld w;
  Json first = w.open_message("msg-multi-0003");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["content_kind"], "GMAIL_FULL_TEXT");
  EXPECT_EQ(first["id"], "mail-" + first["projection_sha256"].get<std::string>());
  EXPECT_EQ(first["source_ref"], "local-gmail-message:" + w.account.id + ":msg-multi-0003");
  EXPECT_EQ(first["body_sha256"], base::sha256_hex(first["text"].get<std::string>()));
  EXPECT_EQ(first["connected_at"], w.account.connected_at);
  EXPECT_EQ(first["account_address"], w.account.address);
  EXPECT_EQ(first["source_revision"], first["message_revision"]);
  EXPECT_TRUE(std::regex_match(first["source_revision"].get<std::string>(), kHex64));
  ASSERT_EQ(first["attachments"].size(), 2u);
  EXPECT_EQ(first["body_omitted_attachment_count"], 2);
  for (const auto& attachment : first["attachments"]) {
    EXPECT_TRUE(std::regex_match(attachment["id"].get<std::string>(), kAttachmentId));
    // The limit is inclusive: 5,242,880 bytes (5 MiB) can be read, 5,242,881 cannot.
    EXPECT_EQ(attachment["size"].get<std::uint64_t>() <= 5'242'880, attachment["read_available"].get<bool>());
  }

  // The message revision covers the view without the attachments' own revisions.
  Json bare = first;
  // A digest cannot cover itself, so both copies of the revision come out before hashing. The
  // attachments' revisions come out too, because they are computed from the message revision and
  // would make the calculation circular.
  bare.erase("source_revision");
  bare.erase("message_revision");
  for (auto& attachment : bare["attachments"]) attachment.erase("source_revision");
  EXPECT_EQ(first["source_revision"], base::sha256_hex(base::compact_json(bare)));
  // An attachment's revision hashes the pair of message revision and attachment object, the latter
  // without its own revision. Any change to the message revision therefore changes the revisions
  // of its attachments, even when the attachments themselves are the same.
  Json object = first["attachments"][0];
  object.erase("source_revision");
  EXPECT_EQ(first["attachments"][0]["source_revision"],
            base::sha256_hex(base::compact_json(Json::array({first["source_revision"], object}))));

  Json second = w.open_message("msg-multi-0003");
  ASSERT_TRUE(second.is_object());
  EXPECT_TRUE(base::json_equal(first, second)) << first.dump() << "\n" << second.dump();
  // Two reads of two attachments still leave two records, since equal ids land on the same table
  // keys.
  const auto table = w.attachment_table();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(records_of(table, first["id"]), 2u);
  for (const auto& attachment : first["attachments"]) {
    auto it = table.find(attachment["id"].get<std::string>());
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.attachment_revision, attachment["source_revision"]);
    EXPECT_EQ(it->second.source_revision, first["source_revision"]);
  }
}

// 255 fillers plus 2 new records make 257, one over the limit, so one record has to go. The new
// ids sort below the fillers, so dropping the smallest id without looking at its message would
// remove a record that was just added.
TEST(ReadLocalGmailMessage, FullTableNeverDropsTheRecordsOfTheMessageJustRead) {
  ReadWorld w;
  // Fetched before the table is filled, so the message itself is first opened by the request under
  // test.
  Json row = w.inbox_row("msg-multi-0003");
  {
    // 255 records of another message, every id above any attachment id this read makes: the table fills
    // up in the middle of this message's records.
    auto lock = w.world.gmail->locked.lock_ignoring_poison();
    // The lock lasts only for this block; it has to be released before the read below, which
    // updates the same table.
    auto& table = lock->read_tables.attachment_table;
    for (int i = 0; i < 255; ++i) {
      char id[80];
      // The prefix of 11 characters, "ffff" and 60 digits give 75 characters, which fit in the
      // buffer with the terminator. The id also keeps the usual shape of 64 hex digits.
      std::snprintf(id, sizeof id, "attachment-ffff%060d", i);
      table.emplace(id, filler("mail-other"));
    }
  }
  auto full = w.answer(w.message_request(row));
  ASSERT_TRUE(full.has_value()) << full.error();
  const Json message = (*full)["messages"][0];
  const auto table = w.attachment_table();
  // 255 + 2 - 1: a single filler was dropped, and both of this message's records stayed.
  EXPECT_EQ(table.size(), 256u);
  EXPECT_EQ(records_of(table, message["id"]), 2u);
  for (const auto& attachment : message["attachments"]) {
    EXPECT_TRUE(table.contains(attachment["id"].get<std::string>())) << attachment["id"];
  }

  // The attachment read right after still finds its record.
  Json request = {{"action", "attachment"},
                  {"account_id", w.account.id},
                  {"id", message["id"]},
                  {"generation", w.session.scope_generation},
                  {"source_revision", message["source_revision"]},
                  {"attachment_id", message["attachments"][0]["id"]},
                  {"attachment_revision", message["attachments"][0]["source_revision"]}};
  auto served = w.answer(request);
  ASSERT_TRUE(served.has_value()) << served.error();
}

// Here the table is already full, so 2 new records bring it to 258 and two fillers must go:
// numbers 0 and 1, while number 2 stays.
TEST(ReadLocalGmailMessage, FullTableDropsTheSmallestIdsOfOtherMessagesFirst) {
  ReadWorld w;
  Json row = w.inbox_row("msg-multi-0003");
  {
    auto lock = w.world.gmail->locked.lock_ignoring_poison();
    auto& table = lock->read_tables.attachment_table;
    for (int i = 0; i < 256; ++i) {
      char id[80];
      // Zero padding makes the string order of the keys follow the numeric order of i; without it
      // "10" would sort before "2".
      std::snprintf(id, sizeof id, "attachment-%064d", i);
      table.emplace(id, filler("mail-other"));
    }
  }
  auto full = w.answer(w.message_request(row));
  ASSERT_TRUE(full.has_value()) << full.error();
  const auto table = w.attachment_table();
  EXPECT_EQ(table.size(), 256u);
  char smallest[80];
  std::snprintf(smallest, sizeof smallest, "attachment-%064d", 0);
  char second[80];
  std::snprintf(second, sizeof second, "attachment-%064d", 1);
  char third[80];
  std::snprintf(third, sizeof third, "attachment-%064d", 2);
  EXPECT_FALSE(table.contains(smallest));
  EXPECT_FALSE(table.contains(second));
  EXPECT_TRUE(table.contains(third));
}

TEST(ReadLocalGmailMessage, UnusableProviderIdIsHeldBeforeAnythingIsLoaded) {
  ReadWorld w;
  w.world.mail.clear_requests();
  // One id that is too long, two with a character that is not accepted, and an empty one. All must
  // give the same error.
  for (const std::string& id : {std::string(129, 'a'), std::string("a.b"), std::string("a=b"), std::string()}) {
    SCOPED_TRACE(id);
    auto read = read_local_gmail_message(*w.world.gmail, w.account.id, id, {});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "TRANSMIT_LOCAL_GMAIL_MESSAGE_HELD");
  }
  // The message id is well formed here, so the unknown account is what causes the refusal, and it
  // has an error text of its own.
  auto unknown = read_local_gmail_message(*w.world.gmail, "gmail-nobody", "msg-plain-0001", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Connect this Gmail account before reading its inbox.");
  // Covers all five calls above, as the requests are cleared only once at the start.
  EXPECT_EQ(w.provider_requests(), 0u);
}

TEST(TransmitAttachmentRead, ServesTheBytesWithTheirDigestAndStandardBase64) {
  ReadWorld w;
  Json message = w.open_message("msg-multi-0003");
  ASSERT_TRUE(message.is_object());
  // Refers into message rather than copying, so message must stay alive and unchanged while
  // invoice is in use.
  const Json& invoice = message["attachments"][0];
  ASSERT_EQ(invoice["filename"], "invoice.pdf");
  Json request = {{"action", "attachment"},
                  {"account_id", w.account.id},
                  {"id", message["id"]},
                  {"generation", w.session.scope_generation},
                  {"source_revision", message["source_revision"]},
                  {"attachment_id", invoice["id"]},
                  {"attachment_revision", invoice["source_revision"]}};
  auto served = w.answer(request);
  ASSERT_TRUE(served.has_value()) << served.error();
  const Json& a = *served;
  EXPECT_EQ(a["schema"], "TOLVA_TRANSMIT_ATTACHMENT_V1");
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["source"], "LOCAL_GMAIL");
  EXPECT_EQ(a["account_id"], w.account.id);
  EXPECT_EQ(a["id"], message["id"]);
  EXPECT_EQ(a["generation"], w.session.scope_generation);
  EXPECT_EQ(a["delivery_available"], false);
  // Known answer for the fixture's 24 bytes "%PDF-1.4\n% fake invoice\n".
  EXPECT_EQ(a["attachment"]["sha256"], "2e507f5a2ba2405b5bb65dd2af658e2c2125b04d9587008d6f4ab3c75a3407c8");
  // 24 bytes divide evenly by 3 and give 32 characters without padding, so this case cannot show
  // how padding is handled; the one below does.
  EXPECT_EQ(a["attachment"]["data_base64"], "JVBERi0xLjQKJSBmYWtlIGludm9pY2UK");
  EXPECT_EQ(a["attachment"]["size"], 24);
  EXPECT_EQ(a["attachment"]["id"], invoice["id"]);
  EXPECT_EQ(a["attachment"]["source_revision"], invoice["source_revision"]);
  EXPECT_EQ(a["attachment"]["filename"], "invoice.pdf");
  EXPECT_EQ(a["attachment"]["mime_type"], "application/pdf");

  // Standard alphabet and padding, even where the provider sent URL-safe text.
  const std::string bytes = "\xFB\xFF\xBF?";
  w.world.mail.add_message(attachment_message("msg-bytes", bytes.size(),
                                              base::base64_encode(bytes, base::Base64Alphabet::url_safe,
                                                                  base::Base64Padding::unpadded)));
  Json other = w.open_message("msg-bytes");
  ASSERT_TRUE(other.is_object());
  // The action and account stay as they were; everything tied to the message or the session is
  // replaced, with the generation read again after the second open.
  request["id"] = other["id"];
  request["generation"] = w.session.scope_generation;
  request["source_revision"] = other["source_revision"];
  request["attachment_id"] = other["attachments"][0]["id"];
  request["attachment_revision"] = other["attachments"][0]["source_revision"];
  auto binary = w.answer(request);
  ASSERT_TRUE(binary.has_value()) << binary.error();
  EXPECT_EQ((*binary)["attachment"]["data_base64"], "+/+/Pw==");
  EXPECT_EQ((*binary)["attachment"]["sha256"], base::sha256_hex(bytes));
}

// The attachment declares one byte more than the limit and has no data, so the refusal has to rest
// on the declared size.
TEST(TransmitAttachmentRead, OverTheReadLimitIsHeldWithoutAProviderCall) {
  ReadWorld w;
  w.world.mail.add_message(attachment_message("msg-big", 5'242'881, ""));
  Json message = w.open_message("msg-big");
  ASSERT_TRUE(message.is_object());
  const Json& big = message["attachments"][0];
  EXPECT_EQ(big["read_available"], false);
  // An attachment too large to read still gets a record, so the refusal below does not come from a
  // missing one.
  ASSERT_EQ(w.attachment_table().size(), 1u);
  w.world.mail.clear_requests();
  auto read = w.read(Json{{"action", "attachment"},
                          {"account_id", w.account.id},
                          {"id", message["id"]},
                          {"generation", w.session.scope_generation},
                          {"source_revision", message["source_revision"]},
                          {"attachment_id", big["id"]},
                          {"attachment_revision", big["source_revision"]}});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "TRANSMIT_ATTACHMENT_HELD");
  EXPECT_EQ(w.provider_requests(), 0u);
}

TEST(TransmitAttachmentRead, RefusesWhatNoLongerMatchesTheMessageShown) {
  ReadWorld w;
  Json message = w.open_message("msg-multi-0003");
  ASSERT_TRUE(message.is_object());
  const Json& invoice = message["attachments"][0];
  // The unchanged base request. Each case copies it and alters one field, so a refusal can be
  // traced to that field.
  const Json request = {{"action", "attachment"},
                        {"account_id", w.account.id},
                        {"id", message["id"]},
                        {"generation", w.session.scope_generation},
                        {"source_revision", message["source_revision"]},
                        {"attachment_id", invoice["id"]},
                        {"attachment_revision", invoice["source_revision"]}};
  struct Case {
    const char* name;
    std::string key;
    Json value;
    std::string want;
  };
  // The replacement values have the length and characters of real ones, so they fail by not
  // matching rather than by their form. A stale generation is reported as a changed source, while
  // a wrong id or revision holds the attachment.
  const Case cases[] = {
      {"stale generation", "generation", std::string(64, '1'), "TRANSMIT_SOURCE_CHANGED"},
      {"unknown attachment", "attachment_id", "attachment-" + std::string(64, '2'), "TRANSMIT_ATTACHMENT_HELD"},
      {"another message revision", "source_revision", std::string(64, '3'), "TRANSMIT_ATTACHMENT_HELD"},
      {"another attachment revision", "attachment_revision", std::string(64, '4'), "TRANSMIT_ATTACHMENT_HELD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json changed = request;
    changed[c.key] = c.value;
    auto read = w.read(changed);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.want);
  }

  // The message changed at the provider after it was shown.
  w.world.mail.set_fault(FakeMail::Route::Message, {.body = R"({"id":"msg-multi-0003","threadId":"thr-multi-0003",)"
                                                           R"("payload":{"mimeType":"text/plain","headers":[],)"
                                                           R"("body":{"size":6,"data":"ZWRpdGVk"}}})"});
  // Sends the original request unaltered, so only the provider's new answer can cause the refusal.
  // The fault is set after the loop to let the cases above run against the message as it was
  // shown.
  auto moved = w.read(request);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "TRANSMIT_SOURCE_CHANGED");
}

}  // namespace
}  // namespace tolva::transmit
