// The owner's views of the journal and the export of saved drafts; the transfer item of a record.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "src/base/encoding.hpp"
#include "src/outgoing/owner_views.hpp"
#include "src/outgoing/send.hpp"
#include "src/outgoing/transfer_item.hpp"
#include "tests/outgoing/engine_fixture.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing;
using base::Json;

// Stands in for the transport and reports success. The thread id follows the frozen context when
// there is one, so the reply in TransferItems comes back with "thread-1", while an operation
// prepared without a source gets "thread-x". Later assertions rely on both values.
const DeliveryStep kSentStep = [](const FrozenData& f) -> std::expected<ProviderIds, FailureReason> {
  return ProviderIds{"provider-m1", f.context ? f.context->thread_id : "thread-x"};
};
// A failed delivery is still a successful send_operation: send() below expects a receipt, and the
// failure shows up in the receipt's reason, not as an error.
const DeliveryStep kLostStep = [](const FrozenData&) -> std::expected<ProviderIds, FailureReason> {
  return std::unexpected(FailureReason::TRANSPORT_AMBIGUOUS);
};

class ViewsTest : public EngineTest {
 protected:
  // Runs the real two-stage path: confirm_operation turns the preview digest and token into a
  // request, and send_operation consumes that request. Both get the same binding and the prepare's
  // own second, which lies inside the confirmation window. The context must be the one the
  // operation was prepared with, because a reply confirmed without its source is refused.
  DeliveryReceipt send(OutgoingEngine& engine, const PreparedOperation& op, const DeliveryStep& step,
                       const std::optional<ContextData>& context = std::nullopt) {
    auto request = confirm_operation(engine, op.operation_id, op.preview_sha256, op.confirm_token,
                                     binding_for(context), compose::kCreatedAt, live());
    EXPECT_TRUE(request) << request.error();
    auto receipt = send_operation(engine, *request, binding_for(context), compose::kCreatedAt, live(), step);
    EXPECT_TRUE(receipt) << receipt.error();
    return *receipt;
  }
};

// No records is a normal answer: both lists succeed and come back empty, with no error code for
// the caller to handle.
TEST_F(ViewsTest, AnEmptyJournalListsNothing) {
  auto engine = open_engine();
  auto gate = this->gate();
  auto rows = list_operations(*engine, *gate);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
  auto drafts = list_saved_drafts(*engine, std::nullopt, *gate);
  ASSERT_TRUE(drafts);
  EXPECT_TRUE(drafts->empty());
}

// Puts one sent, one ambiguous and one never-sent operation into a single journal, so each view
// has to pick the right records out of a mix.
TEST_F(ViewsTest, StatusRowsSavedDraftsAndExports) {
  auto engine = open_engine();
  auto gate = this->gate();
  const auto sent = prepare(*engine);
  send(*engine, sent, kSentStep);
  const auto lost = prepare(*engine);
  send(*engine, lost, kLostStep);
  const std::string body = "Draft body as written\n";
  // Never confirmed or sent, so it stays PREPARED and is the one record that the draft and export
  // calls accept.
  const auto kept = prepare(*engine, compose::kCreatedAt, compose::draft(Kind::COMPOSE, {"ann@example.org"}, "S", body));
  // The step is 3,600 seconds against a confirmation window of 300.
  clock_.advance(std::chrono::hours(1));  // nothing here looks at the time

  auto rows = list_operations(*engine, *gate);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // Keyed by id so that the checks don't depend on the order of the list. A missing id would make
  // operator[] insert a default status, and the comparisons below would then be made against that.
  std::map<std::string, OperationStatus> by_id;
  for (const auto& row : *rows) by_id[row.receipt.operation_id] = row;
  EXPECT_EQ(by_id[sent.operation_id].receipt.state, DeliveryState::SENT);
  EXPECT_EQ(by_id[sent.operation_id].receipt.provider_message_id, "provider-m1");
  EXPECT_EQ(by_id[lost.operation_id].receipt.reason, FailureReason::TRANSPORT_AMBIGUOUS);
  EXPECT_EQ(by_id[kept.operation_id].receipt.state, DeliveryState::PREPARED);
  EXPECT_EQ(by_id[kept.operation_id].account_id, "acct-1");
  EXPECT_EQ(by_id[kept.operation_id].kind, Kind::COMPOSE);
  EXPECT_EQ(by_id[kept.operation_id].created_at, compose::kCreatedAt);
  // Compares the whole receipt, so an added or dropped key fails too. An absent reason is written
  // as an explicit null, and the thread is "thread-x" because this operation has no context.
  EXPECT_EQ(to_json(by_id[sent.operation_id].receipt),
            Json::parse(R"({"durable":true,"operation_id":")" + sent.operation_id +
                        R"(","provider_message_id":"provider-m1","provider_thread_id":"thread-x","reason":null,"state":"SENT"})"));

  // With no account filter, one of the three records remains: the sent and the ambiguous ones no
  // longer count as drafts.
  auto drafts = list_saved_drafts(*engine, std::nullopt, *gate);
  ASSERT_TRUE(drafts) << drafts.error();
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].operation_id, kept.operation_id);
  // An account without drafts gives an empty list, the same as an empty journal does.
  auto others = list_saved_drafts(*engine, std::string("acct-2"), *gate);
  ASSERT_TRUE(others);
  EXPECT_TRUE(others->empty());

  auto draft = read_saved_draft(*engine, kept.operation_id, *gate);
  ASSERT_TRUE(draft) << draft.error();
  const Json view = to_json(*draft);
  EXPECT_TRUE(view["source"].is_null());
  EXPECT_EQ(view["requires_fresh_review"], true);
  EXPECT_EQ(view["expires_at"], kept.expires_at);
  // Matches the complete account object as frozen at the prepare, including the generation.
  EXPECT_EQ(view["account"], Json::parse(R"({"address":"owner@example.org","connected_at":1600000000,"generation":")" +
                                         std::string(64, 'a') + R"(","id":"acct-1"})"));
  EXPECT_EQ(view["authored"]["body"], body);

  auto text = export_operation(*engine, kept.operation_id, ExportFormat::TEXT, *gate);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, body) << "the body as written, not the rendered preview";
  auto eml = export_operation(*engine, kept.operation_id, ExportFormat::EML, *gate);
  ASSERT_TRUE(eml);
  // The message form starts with the account's own address and uses CRLF line ends, unlike the
  // text export, which keeps the author's bare newline.
  EXPECT_TRUE(eml->starts_with("From: owner@example.org\r\n"));
  EXPECT_EQ(export_file_name(kept.operation_id, ExportFormat::EML), "draft-" + kept.operation_id + ".eml");
  EXPECT_EQ(export_file_name(kept.operation_id, ExportFormat::TEXT), "draft-" + kept.operation_id + ".txt");
  EXPECT_EQ(export_media_type(ExportFormat::EML), "message/rfc822");
  EXPECT_EQ(export_media_type(ExportFormat::TEXT), "text/plain;charset=utf-8");
  EXPECT_TRUE(check_owner_journal(*engine, *gate));

  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;
  };
  // The views return different value types. Dropping the value and keeping the error string lets
  // them share one table.
  auto as_void = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Has the right length of 32 and only hex digits, so the upper-case letters alone cause the
  // refusal. A well-formed but unknown id, such as 32 zeros, gets OPERATION_NOT_FOUND instead.
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  const Case kCases[] = {
      {"read a SENT draft", [&] { return as_void(read_saved_draft(*engine, sent.operation_id, *gate)); }, "OPERATION_NOT_PREPARED"},
      {"export a SENT operation", [&] { return as_void(export_operation(*engine, sent.operation_id, ExportFormat::EML, *gate)); },
       "OPERATION_NOT_PREPARED"},
      {"export an upper-case id", [&] { return as_void(export_operation(*engine, upper, ExportFormat::TEXT, *gate)); },
       "INVALID_OPERATION_ID"},
      {"receipt of an upper-case id", [&] { return as_void(load_operation_receipt(*engine, upper, *gate)); }, "INVALID_OPERATION_ID"},
      {"receipt of an unknown id",
       [&] { return as_void(load_operation_receipt(*engine, std::string(32, '0'), *gate)); }, "OPERATION_NOT_FOUND"},
      {"list with the gate closed", [&] {
         // The gate is closed for this one call. The result is kept in a local so that the flag
         // can be restored before returning; otherwise a case added after this one would fail for
         // the wrong reason.
         owner_ok_ = false;
         auto r = as_void(list_operations(*engine, *gate));
         owner_ok_ = true;
         return r;
       }, "OWNER_AUTHORITY_WITHDRAWN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    // Must stop here on success, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
  }
}

// The lists are all or nothing: a damaged record is reported, not skipped, so the owner never
// takes a partial list for a complete one.
TEST_F(ViewsTest, AnUnreadableRecordFailsEveryList) {
  auto engine = open_engine();
  auto gate = this->gate();
  const auto op = prepare(*engine);
  // A second, intact record, which a list that skipped bad entries would still return.
  prepare(*engine);
  std::string bytes = compose::read_file(record_path(op.operation_id));
  // Replaces eight characters with eight, so the file keeps its length and only the last letter of
  // the word changes.
  bytes.replace(bytes.find("PREPARED"), 8, "PREPARE_");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the lists read the file.
  std::ofstream(record_path(op.operation_id), std::ios::binary | std::ios::trunc) << bytes;
  auto rows = list_operations(*engine, *gate);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "JOURNAL_RECORD_INVALID");
  auto drafts = list_saved_drafts(*engine, std::nullopt, *gate);
  ASSERT_FALSE(drafts);
  EXPECT_EQ(drafts.error(), "JOURNAL_RECORD_INVALID");
}

// Covers three sources of an item: a sent reply, a prepared message with files, and an interrupted
// send. Then come the refusals.
TEST_F(ViewsTest, TransferItems) {
  auto engine = open_engine();
  const ContextData source = compose::source(compose::account(), "ann@example.org", {"<a@b.c>"});
  auto reply = prepare_operation(*engine, compose::account(), source, compose::draft(Kind::REPLY), {},
                                 kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live());
  ASSERT_TRUE(reply);
  send(*engine, *reply, kSentStep, source);
  DraftInput with_files = compose::draft();
  // The order matters: attachments and origin_blob_ids are checked in this order below.
  with_files.blob_ids = {"empty", "one"};
  auto files = prepare_operation(*engine, compose::account(), std::nullopt, with_files,
                                 {compose::blob("empty", "e.txt", "text/plain", ""), compose::blob("one", "o.bin", "application/octet-stream", "\x01")},
                                 kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live());
  ASSERT_TRUE(files);
  const auto lost = prepare(*engine);
  // Taken after the last prepare and send. The record read and write below both need it, while
  // building an item works from bytes alone.
  auto lock = lock_engine_journal(*engine);
  ASSERT_TRUE(lock);
  {
    auto stored = read_operation_record(engine->record_binding(), *lock, lost.operation_id + ".json");
    ASSERT_TRUE(stored);
    // Neither delivery step here produces an interrupted send, so the state is written straight
    // into the record. The digest from the read is handed back with the write.
    stored->record.state = DeliveryState::UNKNOWN;
    stored->record.reason = FailureReason::INTERRUPTED;
    ASSERT_TRUE(write_operation_record(engine->record_binding(), *lock, stored->record, stored->sha256, CustodyGuard::none()));
  }
  auto bytes_of = [&](const std::string& id) { return compose::read_file(record_path(id)); };
  // The file name is part of the input because the item is built only if the name and the owner
  // both fit the record.
  auto item = [&](const std::string& id) { return outgoing_transfer_item(bytes_of(id), engine->owner_id(), id + ".json"); };

  auto sent_item = item(reply->operation_id);
  ASSERT_TRUE(sent_item) << sent_item.error();
  EXPECT_EQ((*sent_item)["source_delivery_state"], "SENT");
  EXPECT_EQ((*sent_item)["source_provider_message_id"], "provider-m1");
  EXPECT_EQ((*sent_item)["source_provider_thread_id"], "thread-1");
  EXPECT_TRUE((*sent_item)["source_reason"].is_null());
  EXPECT_EQ((*sent_item)["source_history"]["references"], Json::array({"<a@b.c>"}));
  // The history carries the references across but leaves out the account fingerprint.
  EXPECT_FALSE((*sent_item)["source_history"].contains("account_fingerprint"));
  EXPECT_EQ((*sent_item)["kind"], "REPLY");
  // The item carries the frozen message unchanged; it is not rendered again.
  EXPECT_EQ((*sent_item)["eml"], parse_record(bytes_of(reply->operation_id))->frozen.mime);

  auto file_item = item(files->operation_id);
  ASSERT_TRUE(file_item) << file_item.error();
  EXPECT_TRUE((*file_item)["source_history"].is_null());
  ASSERT_EQ((*file_item)["attachments"].size(), 2u);
  // An empty file keeps its place in the list with an empty string. The single byte 0x01 gives the
  // six-bit groups 000000 and 010000, which are A and Q, and two padding signs complete the four
  // characters.
  EXPECT_EQ((*file_item)["attachments"][0]["data_base64"], "");
  EXPECT_EQ((*file_item)["attachments"][1]["data_base64"], "AQ==");
  EXPECT_EQ((*file_item)["origin_blob_ids"], Json::array({"empty", "one"}));
  EXPECT_EQ((*file_item)["text"], "Hi Ann\n");

  auto lost_item = item(lost.operation_id);
  ASSERT_TRUE(lost_item) << lost_item.error();
  EXPECT_EQ((*lost_item)["source_reason"], "INTERRUPTED");
  // An interrupted send has no provider ids to report, so the field is null. Having no attachments
  // gives an empty array, not null.
  EXPECT_TRUE((*lost_item)["source_provider_message_id"].is_null());
  EXPECT_EQ((*lost_item)["attachments"], Json::array());

  // The same bytes were accepted above, so only the changed owner id can cause this refusal.
  auto other_owner = outgoing_transfer_item(bytes_of(lost.operation_id), std::string(64, '0'), lost.operation_id + ".json");
  ASSERT_FALSE(other_owner);
  EXPECT_EQ(other_owner.error(), "JOURNAL_RECORD_BINDING");
  // Here the bytes and the owner are right, but the name belongs to another operation. A record
  // copied under a different name is therefore refused.
  auto other_name = outgoing_transfer_item(bytes_of(lost.operation_id), engine->owner_id(), files->operation_id + ".json");
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error(), "JOURNAL_RECORD_BINDING");
  // Bytes that do not parse get their own code, which keeps damage apart from a record that is
  // readable but bound elsewhere.
  auto garbage = outgoing_transfer_item("{", engine->owner_id(), lost.operation_id + ".json");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "JOURNAL_RECORD_INVALID");
}

}  // namespace
}  // namespace tolva::outgoing
