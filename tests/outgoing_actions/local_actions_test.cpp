/*
 * These tests cover the actions that work on the local journal of operations: listing status,
 * reading and exporting saved drafts, and abandoning a prepared operation. HistoryWorld drives
 * real prepare and confirm calls against the fake provider to leave one operation in each of three
 * states, and the tests then look at that journal through different actions. Drafts are the
 * PREPARED operations only, so abandoning one also takes it out of the draft list. The last groups
 * check that local answers need no provider traffic, and how an export object is built.
 */
#include "src/outgoing/local_actions.hpp"

#include <gtest/gtest.h>

#include "src/base/digest.hpp"
#include "src/outgoing/local_answers.hpp"
#include "tests/outgoing/compose_fixture.hpp"
#include "tests/outgoing_actions/outgoing_world.hpp"

namespace tolva::outgoing::testing {
namespace {

using namespace std::chrono_literals;

// Picks out the flags shared by the draft answers, so they can be compared in one step whatever
// else each action returns.
Json owner_local_flags(const Json& answer) {
  return Json{{"delivery_available", answer["delivery_available"]},
              {"owner_local", answer["owner_local"]},
              {"historical_source", answer["historical_source"]},
              {"source_current_verified", answer["source_current_verified"]},
              {"owner_local_drafts_available", answer["owner_local_drafts_available"]}};
}

// A saved draft is shown as history: nothing can be delivered from this answer, and its source has
// not been checked against the current mailbox.
const Json kOwnerLocalFlags = {{"delivery_available", false},
                               {"owner_local", true},
                               {"historical_source", true},
                               {"source_current_verified", false},
                               {"owner_local_drafts_available", true}};

// A world with three operations: a SENT compose, an UNKNOWN compose and a PREPARED forward, all of the
// first account.
struct HistoryWorld : OutgoingWorld {
  // The answers of the three prepare calls, kept for their operation_id. One is null if its
  // preparation was refused.
  Json sent, unknown, prepared;
  // The order matters. The forward's source is read first, and the send fault is set only after
  // the first confirm and cleared again before the forward is prepared. With the fault set
  // earlier, the first operation would not end as SENT.
  HistoryWorld() {
    world.mail.add_message(transmit::testing::text_message("msg-fwd", 1, "Pass this on"));
    Json source = source_of(open_message("msg-fwd"));
    sent = prepare_ok(prepare_request(draft()));
    EXPECT_TRUE(call(confirm_request(sent)).has_value());
    unknown = prepare_ok(prepare_request(draft()));
    world.mail.set_fault(FakeMail::Route::Send, {.status = 500});
    // A provider failure during the send is still an answered call; the doubt shows up as the
    // operation's UNKNOWN state and not as an error.
    EXPECT_TRUE(call(confirm_request(unknown)).has_value());
    world.mail.clear_faults();
    prepared = prepare_ok(prepare_request(draft("FORWARD"), source));
  }
  // Uses EXPECT and returns null on refusal, because the fatal ASSERT macros work only in
  // functions returning void, and this one returns a value and is called from a constructor.
  Json prepare_ok(const Json& request) {
    auto answer = call(request);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    return answer ? *answer : Json(nullptr);
  }
  // Finds a row by id so that no test depends on the order of the journal. Without a match it
  // gives null, and the field checks that follow then fail.
  Json row_of(const Json& operations, const Json& operation_id) {
    for (const auto& row : operations) {
      if (row["operation_id"] == operation_id) return row;
    }
    return nullptr;
  }
};

TEST(OutgoingStatus, AnEmptyJournalListsNothingAndSaysNoDelivery) {
  OutgoingWorld w;
  auto answer = w.call(Json{{"action", "outgoing_status"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["operations"], Json::array());
  // A bare outgoing_answer_head says true here, so status has to lower the flag itself. It does so
  // without taking on the owner_local key that the draft answers carry.
  EXPECT_EQ((*answer)["delivery_available"], false);
  EXPECT_EQ((*answer)["schema"], "TOLVA_TRANSMIT_OUTGOING_V1");
  EXPECT_FALSE(answer->contains("owner_local"));
}

TEST(OutgoingStatus, RowsCarryTheirOutcomeAndNeverOfferARetry) {
  HistoryWorld w;
  auto answer = w.call(Json{{"action", "outgoing_status"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json& operations = (*answer)["operations"];
  ASSERT_EQ(operations.size(), 3u);
  for (const auto& row : operations) {
    // The exact key count guards against a field slipping into the rows unnoticed.
    EXPECT_EQ(row.size(), 12u) << row.dump();
    // Holds for the UNKNOWN row too: its mail may have gone out, and a retry could deliver it
    // twice.
    EXPECT_EQ(row["retry_available"], false);
    EXPECT_EQ(row["account_id"], w.account.id);
    EXPECT_EQ(row["account_address"], FakeMail::kAddress);
    EXPECT_EQ(row["connected_at"], w.account.connected_at);
  }
  const Json sent = w.row_of(operations, w.sent["operation_id"]);
  EXPECT_EQ(sent["state"], "SENT");
  EXPECT_TRUE(sent["provider_message_id"].is_string());
  EXPECT_TRUE(sent["provider_thread_id"].is_string());
  EXPECT_EQ(sent["reason"], nullptr);
  const Json unknown = w.row_of(operations, w.unknown["operation_id"]);
  EXPECT_EQ(unknown["state"], "UNKNOWN");
  // A status 500 on the send does not tell whether the message was accepted, so the row has
  // neither a provider message id nor a SENT state.
  EXPECT_EQ(unknown["reason"], "TRANSPORT_AMBIGUOUS");
  EXPECT_EQ(unknown["provider_message_id"], nullptr);
  const Json prepared = w.row_of(operations, w.prepared["operation_id"]);
  EXPECT_EQ(prepared["state"], "PREPARED");
  EXPECT_EQ(prepared["kind"], "FORWARD");
  EXPECT_EQ(prepared["durable"], true);
}

TEST(OutgoingStatus, AnAccountFilterKeepsItsRowsAndAnOperationOfAnotherAccountIsRefused) {
  HistoryWorld w;
  struct Case {
    const char* name;
    Json request;
    std::size_t rows;          // when answered
    // Null means that the call must be answered and rows is compared; otherwise rows is ignored.
    const char* want = nullptr;  // the refusal
  };
  const Json id = w.sent["operation_id"];
  // An account is a filter when it stands alone, so an account without operations gives an empty
  // list. Next to an operation_id it becomes a condition, and a mismatch is an error and not zero
  // rows. The id of 32 zeros has a valid form, so it passes the request check and fails only at
  // the lookup.
  const Case cases[] = {
      {"own account", {{"action", "outgoing_status"}, {"account_id", w.account.id}}, 3},
      {"account without operations", {{"action", "outgoing_status"}, {"account_id", "gmail-other"}}, 0},
      {"one operation", {{"action", "outgoing_status"}, {"operation_id", id}}, 1},
      {"one operation of this account",
       {{"action", "outgoing_status"}, {"operation_id", id}, {"account_id", w.account.id}}, 1},
      {"one operation of another account",
       {{"action", "outgoing_status"}, {"operation_id", id}, {"account_id", "gmail-other"}}, 0,
       "TRANSMIT_OUTGOING_ACCOUNT_CHANGED"},
      {"unknown operation", {{"action", "outgoing_status"}, {"operation_id", std::string(32, '0')}}, 0,
       "TRANSMIT_OUTGOING_OPERATION_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = w.call(c.request);
    if (c.want) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.want);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["operations"].size(), c.rows);
  }
}

TEST(OutgoingSavedDrafts, ListReadAndExportShowOnlyPreparedOperationsWithLocalSourceIds) {
  HistoryWorld w;
  auto list = w.call(Json{{"action", "outgoing_drafts"}, {"account_id", w.account.id}});
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(owner_local_flags(*list), kOwnerLocalFlags);
  ASSERT_EQ((*list)["drafts"].size(), 1u);
  const Json& draft = (*list)["drafts"][0];
  EXPECT_EQ(draft["operation_id"], w.prepared["operation_id"]);
  EXPECT_EQ(draft["requires_fresh_review"], true);
  const Json& source = draft["source"];
  // The local id is a digest over a fixed label, the account id and the provider's message id,
  // joined by "|". The same message thus gets the same id each time within an account, while the
  // provider's own ids stay out of the answer, as the next two checks confirm.
  EXPECT_EQ(source["id"], "mail-" + base::sha256_hex("BRASK.TOLVA/LOCAL_GMAIL/message/v1|" + w.account.id + "|msg-fwd"));
  EXPECT_FALSE(source.contains("provider_message_id"));
  EXPECT_FALSE(source.contains("thread_id"));

  auto read = w.call(Json{{"action", "outgoing_draft_read"}, {"operation_id", w.prepared["operation_id"]}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(owner_local_flags(*read), kOwnerLocalFlags);
  // Reading one draft must give the very object that the list showed, so the two actions cannot
  // drift apart.
  EXPECT_EQ((*read)["draft"], draft);

  const std::string id = w.prepared["operation_id"];
  struct Export {
    const char* format;
    std::string filename;
    const char* mime_type;
  };
  // The file name is built from the operation id and not from the subject, so no text typed by the
  // user reaches it.
  for (const Export& e : {Export{"EML", "draft-" + id + ".eml", "message/rfc822"},
                         Export{"TEXT", "draft-" + id + ".txt", "text/plain;charset=utf-8"}}) {
    SCOPED_TRACE(e.format);
    auto exported = w.call(Json{{"action", "outgoing_draft_export"}, {"operation_id", id}, {"format", e.format}});
    ASSERT_TRUE(exported.has_value()) << exported.error();
    EXPECT_EQ(owner_local_flags(*exported), kOwnerLocalFlags);
    const Json& file = (*exported)["export"];
    EXPECT_EQ(file["filename"], e.filename);
    EXPECT_EQ(file["mime_type"], e.mime_type);
    // Size and digest describe the decoded file and not its base64 text, so decode before
    // comparing.
    auto bytes = base::base64_decode(file["data_base64"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(file["size"], bytes->size());
    EXPECT_EQ(file["sha256"], base::sha256_hex(*bytes));
    // The text export is the body alone and can be compared byte for byte. The EML export is a
    // whole message, so it is parsed and checked by its subject and recipient.
    if (std::string(e.format) == "TEXT") {
      EXPECT_EQ(*bytes, "Hi Ann,\nsee you at noon.\n");
    } else {
      const Json read = compose::python_reading(*bytes);
      EXPECT_EQ(read["subject"], "Lunch");
      EXPECT_EQ(read["to"], Json::array({"ann@example.org"}));
    }
  }

  // A confirmed operation is no longer a draft, even when its outcome is unknown. The error
  // differs from the one for an id that does not exist.
  for (const Json& done : {w.sent["operation_id"], w.unknown["operation_id"]}) {
    auto refused = w.call(Json{{"action", "outgoing_draft_read"}, {"operation_id", done}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED");
  }
}

TEST(OutgoingAbandon, APreparedOperationOfTheAccountEndsAbandonedOnce) {
  HistoryWorld w;
  const Json id = w.prepared["operation_id"];
  // The refusal must leave the operation untouched; the abandon with the right account below
  // succeeds only because it is still PREPARED.
  auto other = w.call(Json{{"action", "outgoing_abandon"}, {"account_id", "gmail-other"}, {"operation_id", id}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "TRANSMIT_OUTGOING_ACCOUNT_CHANGED");

  auto abandoned = w.call(Json{{"action", "outgoing_abandon"}, {"account_id", w.account.id}, {"operation_id", id}});
  ASSERT_TRUE(abandoned.has_value()) << abandoned.error();
  EXPECT_EQ((*abandoned)["delivery_available"], true);
  EXPECT_EQ((*abandoned)["retry_available"], false);
  EXPECT_EQ((*abandoned)["account_id"], w.account.id);
  EXPECT_EQ((*abandoned)["receipt"]["state"], "ABANDONED");
  EXPECT_EQ((*abandoned)["receipt"]["operation_id"], id);

  // ABANDONED and SENT are both final for this action. Repeating an abandon is an error and not a
  // silent success, so a caller that repeats the call must expect it.
  for (const Json& done : {id, w.sent["operation_id"]}) {
    auto again = w.call(Json{{"action", "outgoing_abandon"}, {"account_id", w.account.id}, {"operation_id", done}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED");
  }
  // No account filter here, so the empty list covers the whole journal: the sent and unknown
  // operations were never drafts, and the forward has just left.
  auto drafts = w.call(Json{{"action", "outgoing_drafts"}});
  ASSERT_TRUE(drafts.has_value()) << drafts.error();
  EXPECT_EQ((*drafts)["drafts"], Json::array());
}

// The owner-local roads need the owner only: they answer while no account is reachable, and refuse as
// soon as the owner gate does.
TEST(OutgoingOwnerLocal, AnswersWithoutTheProviderAndStopsWithTheGate) {
  HistoryWorld w;
  // With the token route failing, an action that tried to reach the account would run into the
  // fault. The request count below also catches an attempt whose failure was swallowed.
  w.world.mail.set_fault(FakeMail::Route::Token, {.status = 500});
  // Taken after the constructor, whose sends and reads have already made provider requests.
  const std::size_t before = w.provider_requests();
  for (const char* action : {"outgoing_status", "outgoing_drafts", "outgoing_legacy_drafts"}) {
    SCOPED_TRACE(action);
    EXPECT_TRUE(w.call(Json{{"action", action}}).has_value());
  }
  EXPECT_EQ(w.provider_requests(), before);
  w.set_gate("TRANSMIT_NATIVE_PROFILE_CHANGED");
  // The same three calls that just passed must now answer the gate's own code unchanged, so
  // reading local data is no way past a closed gate.
  for (const char* action : {"outgoing_status", "outgoing_drafts", "outgoing_legacy_drafts"}) {
    SCOPED_TRACE(action);
    auto answer = w.call(Json{{"action", action}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "TRANSMIT_NATIVE_PROFILE_CHANGED");
  }
}

TEST(OutgoingLocalAnswers, TheExportOfNothingIsTheEmptyFile) {
  // Empty content still fills all five keys: the size is the number 0, the digest has its full
  // length and the data is an empty text, not null or a missing key.
  EXPECT_EQ(export_object("draft-x.txt", "text/plain;charset=utf-8", ""),
            (Json{{"filename", "draft-x.txt"},
                  {"mime_type", "text/plain;charset=utf-8"},
                  {"size", 0},
                  {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                  {"data_base64", ""}}));
}

}  // namespace
}  // namespace tolva::outgoing::testing
