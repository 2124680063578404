/*
 * Runs the outgoing actions from request to receipt against a fake mail provider and compares the
 * answers with what reached its send route. The usual path is an optional blob, then a prepare,
 * then a confirm built from the prepare's answer, so the calls must come in that order. A world
 * object holds the clock, the window session and the fake provider, and its call gives back either
 * an answer or an error code. Time limits are reached by moving that clock, and provider trouble
 * by setting a fault on one route between the prepare and the confirm.
 */
#include "src/outgoing/delivery_actions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "src/base/digest.hpp"
#include "tests/outgoing/compose_fixture.hpp"
#include "tests/outgoing_actions/outgoing_world.hpp"

namespace tolva::outgoing::testing {
namespace {

using namespace std::chrono_literals;
using compose::python_reading;

// Gathers the top-level keys into a sorted set, so a comparison ignores their order but fails on a
// key added or left out.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// A world whose inbox holds a message that can be answered.
struct ReplyWorld : OutgoingWorld {
  ReplyWorld() { world.mail.add_message(transmit::testing::text_message("msg-reply", 1, "Shall we meet?")); }
  // Opens the message as a window would before it takes the source from it, because a prepare
  // refuses a source with no record of having been read. EXPECT is used since GoogleTest's ASSERT
  // cannot leave a function that returns a value.
  Json source() {
    Json message = open_message("msg-reply");
    EXPECT_TRUE(message.is_object());
    return source_of(message);
  }
};

// Follows one message through the whole path, then replays the confirmation to show that an
// operation can be used once.
TEST(OutgoingDelivery, PrepareThenConfirmSendsOnceAndTheProviderReadsTheMessage) {
  OutgoingWorld w;
  auto blob = w.call(w.blob_request("col1,col2\n1,2\n", "table.csv", "text/csv"));
  ASSERT_TRUE(blob.has_value()) << blob.error();
  const Json blob_id = (*blob)["blob"]["blob_id"];

  auto prepared = w.call(w.prepare_request(OutgoingWorld::draft("COMPOSE", Json::array({blob_id}))));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // The whole key set is compared, so a new field in the answer fails here until it is listed.
  EXPECT_EQ(keys_of(*prepared),
            (std::set<std::string>{"schema", "ok", "source", "action", "delivery_available", "account_id", "generation",
                                   "operation_id", "preview_sha256", "expires_at", "preview", "confirm_token",
                                   "requires_confirmation"}));
  EXPECT_EQ((*prepared)["requires_confirmation"], true);
  EXPECT_EQ((*prepared)["delivery_available"], true);
  // The token lives 300 seconds from the prepare. The comparison can be exact because the expected
  // value comes from the world's own clock.
  EXPECT_EQ((*prepared)["expires_at"], w.clock->unix_seconds() + 300);
  EXPECT_EQ((*prepared)["preview"]["from"], FakeMail::kAddress);
  EXPECT_EQ((*prepared)["preview"]["attachments"].size(), 1u);
  EXPECT_TRUE(w.world.mail.sent().empty()) << "a prepare never reaches the send route";

  auto confirmed = w.call(w.confirm_request(*prepared));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
  EXPECT_EQ(keys_of(*confirmed), (std::set<std::string>{"schema", "ok", "source", "action", "delivery_available",
                                                        "account_id", "receipt", "retry_available"}));
  const Json& receipt = (*confirmed)["receipt"];
  EXPECT_EQ(receipt["state"], "SENT");
  EXPECT_EQ(receipt["operation_id"], (*prepared)["operation_id"]);
  EXPECT_EQ(receipt["durable"], true);
  EXPECT_EQ(receipt["reason"], nullptr);
  EXPECT_EQ((*confirmed)["retry_available"], false);

  // Two views of the same delivery: sent() holds the messages the fake accepted, send_bodies() the
  // JSON requests that carried them.
  const auto sent = w.world.mail.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto bodies = w.send_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // A new message belongs to no thread, so the key must be absent altogether.
  EXPECT_FALSE(bodies[0].contains("threadId"));
  EXPECT_TRUE(receipt["provider_message_id"].get<std::string>().starts_with("sent-"));
  // The accepted message is parsed back instead of compared as text, so header layout and encoding
  // may change as long as the reading stays the same.
  const Json read = python_reading(sent[0]);
  EXPECT_EQ(read["defects"], Json::array());
  EXPECT_EQ(read["from"], Json::array({FakeMail::kAddress}));
  EXPECT_EQ(read["to"], Json::array({"ann@example.org"}));
  EXPECT_EQ(read["subject"], "Lunch");
  EXPECT_EQ(read["body"], "Hi Ann,\nsee you at noon.\n");
  ASSERT_EQ(read["attachments"].size(), 1u);
  EXPECT_EQ(read["attachments"][0]["filename"], "table.csv");
  // The digest is taken over the original blob bytes, so the attachment has to survive encoding
  // and decoding unchanged, its final newline included.
  EXPECT_EQ(read["attachments"][0]["sha256"], base::sha256_hex("col1,col2\n1,2\n"));

  // The same confirmation again sends nothing more.
  auto again = w.call(w.confirm_request(*prepared));
  // The first confirm moved the operation out of its prepared state, so the same valid token finds
  // nothing left to send.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED");
  EXPECT_EQ(w.world.mail.sent().size(), 1u);
}

// Only a reply passes on the thread and the In-Reply-To header. A forward is prepared from the
// same source, yet must leave both out.
TEST(OutgoingDelivery, OnlyAReplyNamesTheSourceThreadToTheProvider) {
  struct Case {
    const char* kind;
    bool thread;
  };
  for (const Case c : {Case{"REPLY", true}, Case{"FORWARD", false}, Case{"COMPOSE", false}}) {
    SCOPED_TRACE(c.kind);
    ReplyWorld w;
    const Json source = w.source();
    // Wrapping the pointer in a std::string makes this compare the text and not two addresses.
    const bool compose = std::string(c.kind) == "COMPOSE";
    auto prepared = w.call(w.prepare_request(OutgoingWorld::draft(c.kind), compose ? Json(nullptr) : source));
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    auto confirmed = w.call(w.confirm_request(*prepared));
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    EXPECT_EQ((*confirmed)["receipt"]["state"], "SENT");
    const auto bodies = w.send_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].contains("threadId"), c.thread);
    // The lookup is guarded because bodies is const, and a const nlohmann Json must not be indexed
    // with a key it lacks.
    if (c.thread) {
      EXPECT_EQ(bodies[0]["threadId"], "thr-msg-reply");
    }
    const Json read = python_reading(w.world.mail.sent()[0]);
    // Both branches are wrapped in Json so that the conditional has one type. A message that is no
    // reply reads back as null.
    EXPECT_EQ(read["in_reply_to"], c.thread ? Json("<msg-reply@example.net>") : Json(nullptr));
  }
}

// Each case spoils one part of an otherwise good confirmation. A wrong token has its own error,
// while a wrong preview digest, a late confirm and a foreign window share another.
TEST(OutgoingDelivery, AWrongOrExpiredTokenSendsNothing) {
  struct Case {
    const char* name;
    // Receives the world as well as the request, because the expiry case changes the clock and
    // leaves the request alone.
    std::function<void(OutgoingWorld&, Json&)> change;
    const char* want;
  };
  // The late case advances by exactly the lifetime: with expires_at at prepare time + 300, a
  // confirm at + 300 is already refused, so the limit itself is outside the valid span.
  const Case cases[] = {
      {"another token", [](OutgoingWorld&, Json& r) { r["confirm_token"] = std::string(64, '0'); },
       "TRANSMIT_OUTGOING_INVALID_CONFIRMATION_TOKEN"},
      {"another preview", [](OutgoingWorld&, Json& r) { r["preview_sha256"] = std::string(64, '0'); },
       "TRANSMIT_OUTGOING_CONFIRMATION_BINDING_OR_EXPIRY"},
      {"300 s later", [](OutgoingWorld& w, Json&) { w.advance(300s); }, "TRANSMIT_OUTGOING_CONFIRMATION_BINDING_OR_EXPIRY"},
      {"another window", [](OutgoingWorld&, Json&) {}, "TRANSMIT_OUTGOING_CONFIRMATION_BINDING_OR_EXPIRY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingWorld w;
    auto prepared = w.call(w.prepare_request(OutgoingWorld::draft()));
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    Json request = w.confirm_request(*prepared);
    c.change(w, request);
    // The window key travels beside the request and not inside it, so this case cannot be made in
    // its change function and is picked out by name here.
    auto confirmed = w.call(request, std::string(c.name) == "another window" ? "main-w2-s1" : "main-w1-s1");
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error(), c.want);
    EXPECT_TRUE(w.world.mail.sent().empty());
  }
}

// The fault this catches: a confirmation judged by the time read before the provider calls, so a token
// that expired while the provider answered is still honoured. The clock passes the token's lifetime while
// the provider serves the confirmation's reply source read (before the confirm step) or its account check
// (before the send step).
TEST(OutgoingDelivery, ATokenThatExpiresDuringAProviderCallSendsNothing) {
  struct Case {
    const char* name;
    const char* kind;
    // The provider route whose next request moves the clock past the token's lifetime.
    FakeMail::Route route;
  };
  const Case cases[] = {
      {"while the reply source is read", "REPLY", FakeMail::Route::Message},
      {"while the account is checked for the send", "COMPOSE", FakeMail::Route::Profile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyWorld w;
    const bool reply = std::string(c.kind) == "REPLY";
    // For a reply, the source is read here while no fault is set, so this read does not move the
    // clock.
    auto prepared = w.call(w.prepare_request(OutgoingWorld::draft(c.kind), reply ? w.source() : Json(nullptr)));
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    // Set after the prepare on purpose. The hook works once, and opening the message or preparing
    // it also contacts the provider, so an earlier hook could be spent before the confirm. The
    // token is still valid when the confirm starts and is 300 s old once the hook has run.
    w.world.mail.set_fault(c.route, {.on_request = [&w] { w.advance(300s); }, .times = 1});
    auto confirmed = w.call(w.confirm_request(*prepared));
    ASSERT_FALSE(confirmed.has_value()) << confirmed->dump();
    EXPECT_EQ(confirmed.error(), "TRANSMIT_OUTGOING_CONFIRMATION_BINDING_OR_EXPIRY");
    EXPECT_TRUE(w.world.mail.sent().empty());
  }
}

// When the provider may or may not have taken the message, the operation ends as UNKNOWN for good,
// because a second attempt could deliver it twice.
TEST(OutgoingDelivery, AnUnprovenSendEndsUnknownAndIsNotRetried) {
  struct Case {
    const char* name;
    FakeMail::Fault fault;
    const char* reason;
  };
  // The first three cases end without a usable answer and count as ambiguous transport. In the
  // last two an answer arrives, but its id is too long or its threadId is missing, so it does not
  // count as a receipt.
  const Case cases[] = {
      {"answer after the time-out", {.delay = 7'000ms}, "TRANSPORT_AMBIGUOUS"},
      {"connection cut mid-answer", {.cut_after = 5}, "TRANSPORT_AMBIGUOUS"},
      {"server error", {.status = 500}, "TRANSPORT_AMBIGUOUS"},
      {"id of 129 bytes", {.body = R"({"id":")" + std::string(129, 'i') + R"(","threadId":"t"})"},
       "INVALID_PROVIDER_RECEIPT"},
      {"no threadId", {.body = R"({"id":"sent-9"})"}, "INVALID_PROVIDER_RECEIPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case on a whole-call limit that the delayed answer outlasts.
    OutgoingWorld w(std::string(kOwnerBinding), 5'000ms);
    auto prepared = w.call(w.prepare_request(OutgoingWorld::draft()));
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    w.world.mail.set_fault(FakeMail::Route::Send, c.fault);
    auto confirmed = w.call(w.confirm_request(*prepared));
    // The call itself succeeds with ok set to true. The doubt about the delivery is found only in
    // the receipt's state and reason.
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    EXPECT_EQ((*confirmed)["ok"], true);
    EXPECT_EQ((*confirmed)["retry_available"], false);
    EXPECT_EQ((*confirmed)["receipt"]["state"], "UNKNOWN");
    EXPECT_EQ((*confirmed)["receipt"]["reason"], c.reason);
    // Counts requests to the send route, so a silent retry inside the confirm would show up as a
    // second one.
    EXPECT_EQ(w.send_bodies().size(), 1u);

    // With the fault gone a second send could succeed, so the refusal below must come from the
    // operation's recorded state and not from the provider.
    w.world.mail.clear_faults();
    auto again = w.call(w.confirm_request(*prepared));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED");
    EXPECT_EQ(w.send_bodies().size(), 1u);
  }
}

// A resumed prepare makes a new operation out of an earlier one's source and attachments. The
// earlier operation is not used up by this.
TEST(OutgoingDelivery, ResumeTakesTheEarlierSourceAndAttachmentsAndLeavesItPrepared) {
  ReplyWorld w;
  const Json source = w.source();
  auto blob = w.call(w.blob_request("kept bytes", "kept.txt"));
  ASSERT_TRUE(blob.has_value()) << blob.error();
  const Json blob_ids = Json::array({(*blob)["blob"]["blob_id"]});
  auto first = w.call(w.prepare_request(OutgoingWorld::draft("REPLY", blob_ids), source));
  ASSERT_TRUE(first.has_value()) << first.error();

  // Long after the held blob aged out, the resumed operation's stored copy is used.
  w.advance(400s);
  // No source is handed over here, although a reply needs one. It has to come from the operation
  // named in resume_operation_id.
  Json resume = w.prepare_request(OutgoingWorld::draft("REPLY", blob_ids, "A second thought.\n"));
  resume["resume_operation_id"] = (*first)["operation_id"];
  auto second = w.call(resume);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE((*second)["operation_id"], (*first)["operation_id"]);
  EXPECT_EQ((*second)["preview"]["attachments"][0]["filename"], "kept.txt");
  // Compares the first 17 characters, the exact length of the new sentence, and leaves open what
  // the preview puts after it.
  EXPECT_EQ((*second)["preview"]["body"].get<std::string>().substr(0, 17), "A second thought.");

  // The first operation still reads PREPARED after its token has run out and another operation was
  // made from it.
  auto status = w.call(Json{{"action", "outgoing_status"}, {"operation_id", (*first)["operation_id"]}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["operations"][0]["state"], "PREPARED");

  auto confirmed = w.call(w.confirm_request(*second));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
  EXPECT_EQ((*confirmed)["receipt"]["state"], "SENT");
  // The thread id shows that the source was carried over, since the resumed request named none.
  EXPECT_EQ(w.send_bodies()[0]["threadId"], "thr-msg-reply");

  // Another kind than the earlier operation's is refused before any blob or provider work.
  Json forward = w.prepare_request(OutgoingWorld::draft("FORWARD"));
  forward["resume_operation_id"] = (*first)["operation_id"];
  // The count is taken just before the refused call, so any provider request made by that call
  // would change it.
  const auto before = w.provider_requests();
  auto refused = w.call(forward);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TRANSMIT_OUTGOING_KIND_CHANGED");
  EXPECT_EQ(w.provider_requests(), before);
}

// A source is checked against what the window recorded when it opened the message: an id without a
// record is unavailable, while a record that disagrees counts as changed.
TEST(OutgoingDelivery, TheReplySourceMustBeTheOneTheWindowRead) {
  struct Case {
    const char* name;
    // Takes the genuine source by value and returns the one to send, so a case may alter the Json,
    // the world's records, or both.
    std::function<Json(ReplyWorld&, Json)> source;
    const char* want;
  };
  const Case cases[] = {
      {"unknown message",
       [](ReplyWorld&, Json s) {
         s["id"] = "mail-" + std::string(64, '0');
         return s;
       },
       "TRANSMIT_OUTGOING_SOURCE_UNAVAILABLE"},
      {"another revision",
       [](ReplyWorld&, Json s) {
         s["source_revision"] = std::string(64, '0');
         return s;
       },
       "TRANSMIT_OUTGOING_SOURCE_CHANGED"},
      {"recorded under an earlier account-setup count",
       [](ReplyWorld& w, Json s) {
         // The lock is held while the table is edited and is released when the lambda returns,
         // before the prepare runs.
         auto lock = w.world.gmail->locked.lock_ignoring_poison();
         // at() throws if the id is missing, so the message must have been opened first. The
         // caller ensures this, as w.source() is evaluated before this function is entered.
         auto& entry = lock->read_tables.preview_table.at(s["id"].get<std::string>());
         // Only the stored count is moved by one. The source goes out unaltered, so the refusal
         // must come from comparing the record.
         entry.account_change_count += 1;
         return s;
       },
       "TRANSMIT_OUTGOING_SOURCE_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyWorld w;
    const Json source = c.source(w, w.source());
    auto prepared = w.call(w.prepare_request(OutgoingWorld::draft("REPLY"), source));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), c.want);
  }
}

// A held blob belongs to the window that uploaded it and can be used for less than 300 seconds.
TEST(OutgoingDelivery, HeldBlobsOfAnotherWindowOrTooOldAreRefusedAtPrepare) {
  struct Case {
    const char* name;
    std::string blob_window;
    std::chrono::milliseconds age;
    const char* want;  // nullptr: accepted
  };
  // The first two cases stand on either side of the limit: 299,900 ms is accepted and 300,000 ms
  // is not. The third has no age at all, so the window key alone causes its refusal.
  const Case cases[] = {
      {"same window, 299.9 s", "main-w1-s1", 299'900ms, nullptr},
      {"same window, 300 s", "main-w1-s1", 300'000ms, "TRANSMIT_OUTGOING_BLOB_CHANGED"},
      {"window opened again", "main-w2-s1", 0ms, "TRANSMIT_OUTGOING_BLOB_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingWorld w;
    auto blob = w.call(w.blob_request("bytes"), c.blob_window);
    ASSERT_TRUE(blob.has_value()) << blob.error();
    w.advance(c.age);
    auto prepared = w.call(w.prepare_request(OutgoingWorld::draft("COMPOSE", Json::array({(*blob)["blob"]["blob_id"]}))));
    EXPECT_EQ(prepared.has_value(), c.want == nullptr);
    // The error is read only when a refusal was both wanted and received, because a successful
    // result holds no error.
    if (c.want && !prepared) {
      EXPECT_EQ(prepared.error(), c.want);
    }
  }
  // An id of the right form that was never uploaded gets another error than a blob that exists but
  // can no longer be used.
  OutgoingWorld w;
  auto prepared = w.call(w.prepare_request(OutgoingWorld::draft("COMPOSE", Json::array({"blob-" + std::string(64, 'c')}))));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "TRANSMIT_OUTGOING_BLOB_UNAVAILABLE");
}

// Every prepare carries the generation the window last read. Saving another account makes that
// value stale, and the window has to fetch a new one before it can prepare again.
TEST(OutgoingDelivery, AGenerationFromBeforeAnAccountChangeIsRefusedUntilTheWindowReadsAgain) {
  OutgoingWorld w;
  const std::string before = w.generation();
  w.world.save_account("second@gmail.com", "refresh-token-2");
  auto refused = w.call(w.prepare_request(OutgoingWorld::draft()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TRANSMIT_SOURCE_CHANGED");
  // Emptying the remembered value stands for the window reading again: the next generation() call
  // brings a different one, which the last prepare then uses.
  w.session.scope_generation.clear();
  EXPECT_NE(w.generation(), before);
  EXPECT_TRUE(w.call(w.prepare_request(OutgoingWorld::draft())).has_value());
}

// Without an owner binding even the plain status query is refused, not just the actions that would
// create something.
TEST(OutgoingDelivery, WithoutAnOwnerBindingNothingOutgoingRuns) {
  OutgoingWorld w(std::nullopt);
  for (const Json& request : {w.prepare_request(OutgoingWorld::draft()), Json{{"action", "outgoing_status"}}}) {
    auto answer = w.call(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED");
  }
}

// The key is checked before the action is served: an empty key, one of 129 characters and one with
// a line break inside are all turned away.
TEST(OutgoingDelivery, AWindowKeyThatIsNotAPlainKeyIsHeld) {
  OutgoingWorld w;
  for (const std::string& key : {std::string(), std::string(129, 'k'), std::string("main\n-w1")}) {
    auto answer = w.call(Json{{"action", "outgoing_status"}}, key);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "TRANSMIT_OUTGOING_WINDOW_HELD");
  }
}

}  // namespace
}  // namespace tolva::outgoing::testing

namespace tolva::outgoing::testing {
namespace {

// The reply's References list is the source's own list followed by the source's message id. The
// spaces at both ends and the run of three must not produce empty entries.
TEST(OutgoingDelivery, AReplyCarriesTheSourcesReferencesSplitAtWhiteSpace) {
  OutgoingWorld w;
  FakeMail::Message message = transmit::testing::text_message("msg-thread", 2, "Third in a thread");
  message.resource["payload"]["headers"].push_back(
      // The provider hands header values unfolded; an em space is white space too.
      Json{{"name", "References"}, {"value", " <a@example.net>   <b@example.net>\u2003<c@example.net> "}});
  w.world.mail.add_message(message);
  Json opened = w.open_message("msg-thread");
  ASSERT_TRUE(opened.is_object());
  auto prepared = w.call(w.prepare_request(OutgoingWorld::draft("REPLY"), OutgoingWorld::source_of(opened)));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  auto confirmed = w.call(w.confirm_request(*prepared));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
  const Json read = python_reading(w.world.mail.sent().at(0));
  EXPECT_EQ(read["in_reply_to"], "<msg-thread@example.net>");
  EXPECT_EQ(read["references"],
            Json::array({"<a@example.net>", "<b@example.net>", "<c@example.net>", "<msg-thread@example.net>"}));
}

// The address in the provider's profile is compared with the saved account without regard to
// letter case, and a real difference stops the prepare.
TEST(OutgoingDelivery, TheProvidersProfileMustNameTheAccount) {
  struct Case {
    const char* name;
    std::string address;
    // Holds the expected error text, or nullopt where the prepare and the send should both
    // succeed.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"same address in other letter case", "Owner@Gmail.com", std::nullopt},
      {"another address", "someone@gmail.com",
       "This saved Gmail connection belongs to a different account. Disconnect it and reconnect the account you "
       "want."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingWorld w;
    // Reads the generation while the address still matches, so that the changed profile is met by
    // the prepare itself and not by this earlier step.
    w.generation();
    w.world.mail.set_address(c.address);
    auto prepared = w.call(w.prepare_request(OutgoingWorld::draft()));
    if (c.want) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error(), *c.want);
      continue;
    }
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    auto confirmed = w.call(w.confirm_request(*prepared));
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    EXPECT_EQ((*confirmed)["receipt"]["state"], "SENT");
  }
}

}  // namespace
}  // namespace tolva::outgoing::testing

namespace tolva::outgoing::testing {
namespace {

// Two threads confirm the same operation with the same valid token. Exactly one may report SENT,
// and the provider must see a single request.
TEST(OutgoingDelivery, TwoConfirmsAtOnceSendTheMessageOnce) {
  OutgoingWorld w;
  auto prepared = w.call(w.prepare_request(OutgoingWorld::draft()));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const Json request = w.confirm_request(*prepared);
  // The slow answer keeps the first send open for 300 ms, which gives the other confirm time to
  // arrive while the outcome is still undecided.
  w.world.mail.set_fault(FakeMail::Route::Send, {.delay = std::chrono::milliseconds(300)});
  // Filled with failures first, so a thread that stored nothing would not be counted as a send.
  // Each thread writes its own element, so the array needs no lock.
  Result<Json> answers[2] = {fail("not run"), fail("not run")};
  {
    // Both jthreads join at the end of this block, so the answers are complete before the loop
    // below reads them.
    std::jthread first([&] { answers[0] = w.call(request); });
    std::jthread second([&] { answers[1] = w.call(request); });
  }
  int sent = 0;
  for (const auto& answer : answers) {
    // The result is tested first, since the losing confirm may hold an error and no receipt. Which
    // error it gets is left open.
    if (answer && (*answer)["receipt"]["state"] == "SENT") ++sent;
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(w.send_bodies().size(), 1u);
  EXPECT_EQ(w.world.mail.sent().size(), 1u);
}

}  // namespace
}  // namespace tolva::outgoing::testing
