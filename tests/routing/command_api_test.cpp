// The edge of turn routing toward the command layer: the input check, the failure codes and owner texts,
// the two answer records as the page receives them, and the runner end to end against the fake House.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/app/routing_commands.hpp"
#include "src/routing/command_answers.hpp"
#include "src/routing/command_parse.hpp"
#include "src/routing/command_runner.hpp"
#include "tests/routing/turn_fixture.hpp"

namespace tolva::routing {

// GoogleTest finds this by argument-dependent lookup, so it stands beside RoutingError and outside
// the unnamed namespace. A failed comparison then prints the error as readable text instead of raw
// bytes.
inline void PrintTo(const RoutingError& e, std::ostream* os) {
  *os << routing_error_text(e);
}

namespace {

using testing::TurnTest;
using tolva::testing::RoutingAnswer;

// The parser returns the refusal, so an empty result means the input passed. Each row aims at one
// rule and expects both the code and the exact owner text.
TEST(RoutingCommandParser, RefusesWhatNoCommandMayCarry) {
  struct Case {
    const char* name;
    const char* command;
    Json input;
    const char* code;     // "" passes
    const char* message;
  };
  const Json route = testing::route();
  // These two lengths sit on either side of the limit: 256 characters pass and 257 are refused.
  const std::string id256(256, 'x');
  const std::string id257(257, 'x');
  std::string wide;
  // 200 characters make 800 bytes, and 400 units in UTF-16. This id passes if characters are
  // counted and would fail a limit of 256 on either of the other two.
  for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x98\x80";  // 200 four-byte characters
  const char* kInvalid = "INVALID_INPUT";
  const char* kId = "A required routing identifier is missing or invalid.";
  const char* kClear = "Clear applies only to a turn override.";
  const char* kStable = "THIS_THREAD requires a stable thread id.";
  // The consent rows fix a few rules together. clear_override goes with ONCE or LOCAL_PRIVATE and
  // must then be true; false is refused even there. ONCE needs a whole route to grant but none to
  // clear. "current" will do for a state read, but a THIS_THREAD grant or revocation needs a real
  // thread id, because a standing choice must not follow whichever thread happens to be open.
  const Case kCases[] = {
      {"an array", "tolva_routing_state_get", Json::array(), kInvalid, "Routing input must be an object."},
      {"a string", "tolva_turn_send", "hello", kInvalid, "Routing input must be an object."},
      {"an empty state read", "tolva_routing_state_get", Json::object(), "", ""},
      {"an unknown member", "tolva_routing_state_get", {{"thread", "t"}}, kInvalid,
       "Routing input contains fields this command does not accept."},
      {"an unknown command", "tolva_routing_forget", Json::object(), kInvalid, "Unknown routing command."},
      {"a send", "tolva_turn_send", {{"thread_id", "t"}, {"client_message_id", "m"}, {"payload", "hi"}}, "", ""},
      {"a send of one space", "tolva_turn_send", {{"thread_id", "t"}, {"client_message_id", "m"}, {"payload", " "}},
       "", ""},
      {"an empty payload", "tolva_turn_send", {{"thread_id", "t"}, {"client_message_id", "m"}, {"payload", ""}},
       kInvalid, "A turn needs a nonempty text payload."},
      {"a number payload", "tolva_turn_send", {{"thread_id", "t"}, {"client_message_id", "m"}, {"payload", 7}},
       kInvalid, "A turn needs a nonempty text payload."},
      {"a send without thread", "tolva_turn_send", {{"client_message_id", "m"}, {"payload", "hi"}}, kInvalid, kId},
      {"a thread of 256 characters", "tolva_routing_state_get", {{"thread_id", id256}}, "", ""},
      {"a thread of 257 characters", "tolva_routing_state_get", {{"thread_id", id257}}, kInvalid, kId},
      {"a thread of 800 bytes, 200 characters", "tolva_routing_state_get", {{"thread_id", wide}}, "", ""},
      {"an empty turn id", "tolva_turn_status_get", {{"turn_id", ""}}, kInvalid, kId},
      {"session end", "tolva_session_end", {{"reason", "END_SESSION"}}, "", ""},
      {"session end with a blank", "tolva_session_end", {{"reason", "END_SESSION "}},
       "UI_MAY_ONLY_REQUEST_END_SESSION", "The app may request End session only."},
      {"rotate to SOL", "tolva_brain_rotate", {{"target_brain", "SOL"}}, "", ""},
      {"rotate to lower case", "tolva_brain_rotate", {{"target_brain", "sol"}}, kInvalid, "Unknown target brain."},
      {"FOREVER", "tolva_routing_consent_set", {{"choice", "FOREVER"}, {"expected_route", route}}, "", ""},
      {"FOREVER clearing", "tolva_routing_consent_set",
       {{"choice", "FOREVER"}, {"clear_override", true}, {"expected_route", route}}, kInvalid, kClear},
      {"ONCE with clear false", "tolva_routing_consent_set",
       {{"choice", "ONCE"}, {"clear_override", false}, {"expected_route", route}}, kInvalid, kClear},
      {"ONCE clearing without route", "tolva_routing_consent_set", {{"choice", "ONCE"}, {"clear_override", true}}, "",
       ""},
      {"ONCE without route", "tolva_routing_consent_set", {{"choice", "ONCE"}}, "INVALID_ROUTE",
       "Review the current model route before choosing consent."},
      {"ONCE with a broken route", "tolva_routing_consent_set",
       {{"choice", "ONCE"}, {"expected_route", {{"brain", "SOL"}}}}, "INVALID_ROUTE",
       "Review the current model route before choosing consent."},
      {"LOCAL_PRIVATE alone", "tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}, "", ""},
      {"LOCAL_PRIVATE clearing", "tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}, {"clear_override", true}},
       "", ""},
      {"LOCAL_PRIVATE with clear false", "tolva_routing_consent_set",
       {{"choice", "LOCAL_PRIVATE"}, {"clear_override", false}}, kInvalid, kClear},
      {"THIS_THREAD on current", "tolva_routing_consent_set",
       {{"choice", "THIS_THREAD"}, {"thread_id", "current"}, {"expected_route", route}}, kInvalid, kStable},
      {"THIS_THREAD without thread", "tolva_routing_consent_set", {{"choice", "THIS_THREAD"}, {"expected_route", route}},
       kInvalid, kId},
      {"a state read on current", "tolva_routing_state_get", {{"thread_id", "current"}}, "", ""},
      {"no choice", "tolva_routing_consent_set", {{"expected_route", route}}, kInvalid, "Choose a consent scope."},
      {"an unknown choice", "tolva_routing_consent_set", {{"choice", "ALWAYS"}, {"expected_route", route}}, kInvalid,
       "Unknown consent choice."},
      {"revoke ONCE", "tolva_routing_consent_revoke", {{"scope", "ONCE"}, {"expected_route", route}}, kInvalid,
       "Revocation requires a standing consent scope."},
      {"revoke FOREVER without route", "tolva_routing_consent_revoke", {{"scope", "FOREVER"}}, "INVALID_ROUTE",
       "Review the current model route before choosing consent."},
      {"revoke a thread on current", "tolva_routing_consent_revoke",
       {{"scope", "THIS_THREAD"}, {"thread_id", "current"}, {"expected_route", route}}, kInvalid, kStable},
      {"revoke a thread", "tolva_routing_consent_revoke",
       {{"scope", "THIS_THREAD"}, {"thread_id", "t-1"}, {"expected_route", route}}, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = parse_routing_command(c.command, c.input);
    if (std::string(c.code).empty()) {
      // The message is evaluated just when the expectation fails, and then refused does hold an
      // error.
      EXPECT_FALSE(refused) << refused->message;
      continue;
    }
    ASSERT_TRUE(refused);
    // Both flags are false for a parser refusal: the same input would be refused again, and
    // nothing was sent whose outcome could be in doubt.
    EXPECT_EQ(*refused, (RoutingError{c.code, c.message, false, false}));
  }
}

// Code and owner text are worked out from the internal failure text by two separate functions, and
// neither follows from the other. ROUTE_STALE and REVOKE_ROUTE_MISMATCH share the code
// ROUTE_STALE, for instance, but the first asks the owner to review the route and the second
// blames the adapter.
TEST(RoutingFailureTexts, BecomeStableCodesAndOwnerTexts) {
  struct Case {
    const char* failure;
    const char* code;
    const char* message;
  };
  const char* kUnconfirmed = "Delivery is unconfirmed. Check this turn's status before sending again.";
  const char* kClosed = "This Once attempt is closed. Save a new draft and choose consent before sending it.";
  const char* kStale = "The model route changed. Review it again. Your draft stays here.";
  const char* kHeld = "Consent state could not be verified. No new turn was sent.";
  const char* kAdapter =
      "The House routing adapter is unavailable or returned an invalid response. Your draft stays here.";
  // What follows a colon may matter or not. ROUTE_STALE:ONCE_ATTEMPT_CLOSED must become
  // TURN_ATTEMPT_CLOSED, so it has to be told apart from plain ROUTE_STALE. In
  // CONSENT_STORE_HOLD:LOCAL: disk full the tail changes nothing, and the words "disk full" must
  // not reach the owner.
  const Case kCases[] = {
      {"ROUTE_STALE:ONCE_ATTEMPT_CLOSED", "TURN_ATTEMPT_CLOSED", kClosed},
      {"ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED", "TURN_ATTEMPT_CLOSED", kClosed},
      {"ROUTE_STALE", "ROUTE_STALE", kStale},
      {"PRECONDITION_STALE", "ROUTE_STALE", kStale},
      {"REVOKE_ROUTE_MISMATCH", "ROUTE_STALE", kAdapter},
      {"UNKNOWN_NATIVE_TURN", "UNKNOWN_TURN_ID", kAdapter},
      {"TARGET_ALREADY_ACTIVE", "TARGET_ALREADY_ACTIVE", kAdapter},
      {"CONSENT_ACK_MISMATCH", "CONSENT_ACK_MISSING", kHeld},
      {"REVOKE_ACK_MISMATCH", "REVOKE_ACK_MISSING", kAdapter},
      {"TURN_STORE_HOLD", "OWNER_STORE_UNAVAILABLE", kHeld},
      {"CONSENT_STORE_HOLD:LOCAL: disk full", "OWNER_STORE_UNAVAILABLE", kHeld},
      {"OWNER_GENERATION_EXHAUSTED", "OWNER_STORE_UNAVAILABLE", kAdapter},
      {"TURN_STATUS_AMBIGUOUS:TURN_BINDING_MISMATCH", "RECEIPT_INVALID", kUnconfirmed},
      {"CONSENT_REQUIRED", "CONSENT_HOLD", "Choose where this turn may go. Nothing was sent."},
      {"CONSENT_HOLD", "CONSENT_HOLD", kHeld},
      {"CONSENT_HOLD: newer owner choice is in effect", "CONSENT_HOLD", kHeld},
      {"CORE_OUTSIDE_ROUTE_DISABLED", "CONSENT_HOLD",
       "Outside model routes are unavailable in Core. Your draft stays here."},
      {"HOUSE_ROUTING_HOLD", "CONSENT_HOLD", kAdapter},
      {"TURN_ID_REUSE_MISMATCH", "INVALID_INPUT", kAdapter},
      {"RC_REQUIRED:thread_id", "INVALID_INPUT", kAdapter},
      {"RC_BAD_TURN_OVERRIDE", "INVALID_INPUT", kAdapter},
      {"RC_PAYLOAD_REQUIRED", "INTERNAL", kAdapter},
      {"RC_INVALID_OWNER_REQUEST", "INTERNAL", kAdapter},
      {"TURN_OUTCOME_AMBIGUOUS:HOUSE_OFFLINE: x", "INTERNAL", kUnconfirmed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(routing_failure_code(c.failure), c.code);
    EXPECT_EQ(routing_user_message(c.failure), c.message);
  }
}

// The outer members come in a fixed order of their own, while objects nested inside are sorted by
// key. The comparison is on text, since comparing parsed objects would not notice a changed order.
TEST(RoutingAnswerRecords, KeepTheirMemberOrder) {
  RoutingReply reply;
  reply.status = "OK";
  // Given as zeta before alpha and b before a, to show that nested keys come out sorted whatever
  // order they went in.
  reply.value = Json{{"zeta", 1}, {"alpha", Json{{"b", 2}, {"a", 1}}}};
  reply.house_state = Json{{"guard_state", "LIVE"}};
  reply.local_receipts.push_back(Json{{"schema", "X"}});
  reply.safe_detail = "detail";
  // Members left unset still appear: an empty array for house_receipts, null for failure_code and
  // false for retry_allowed.
  EXPECT_EQ(serialize_routing_reply(reply),
            R"({"status":"OK","value":{"alpha":{"a":1,"b":2},"zeta":1},"house_state":{"guard_state":"LIVE"},)"
            R"("house_receipts":[],"local_receipts":[{"schema":"X"}],"failure_code":null,"safe_detail":"detail",)"
            R"("retry_allowed":false})");
  const RoutingError error{"SEND_OUTCOME_UNKNOWN", "m", false, true};
  EXPECT_EQ(routing_error_text(error),
            R"({"code":"SEND_OUTCOME_UNKNOWN","message":"m","retry_allowed":false,"outcome_ambiguous":true})");
  // The Json form is compared by value, so the order of members is left to the text form above.
  EXPECT_EQ(routing_error_json(error),
            (Json{{"code", "SEND_OUTCOME_UNKNOWN"}, {"message", "m"}, {"retry_allowed", false},
                  {"outcome_ambiguous", true}}));
  // Numbers keep their kind on the way through.
  reply = RoutingReply{};
  reply.status = "OK";
  // A negative integer, an unsigned integer and a fraction: 5 must not come back as 5.0, nor 1.5
  // lose its fraction.
  reply.value = Json{{"n", -3}, {"u", 5u}, {"d", 1.5}};
  EXPECT_NE(serialize_routing_reply(reply).find(R"({"d":1.5,"n":-3,"u":5})"), std::string::npos);
}

// Adds the runner to the turn fixture, so a command passes through the window check, the parser,
// the routing state and the fake House in one call.
class RoutingRunner : public TurnTest {
 protected:
  // Defaults to the main window. Tests about the order of choices pass in `captured` the value
  // they drew from the command counter; the others leave it out.
  RoutingOutcome run(std::string_view command, const Json& input, Routing& r,
                     std::optional<std::uint64_t> captured = std::nullopt, std::string_view window = "main") {
    // The order differs from that of run() above: command and window are both string views
    // standing side by side, so the compiler would not notice them swapped.
    return run_routing_command(command, window, r, desktop(), input, captured);
  }
};

// Shows the order of the checks. The window comes first and leaves the routing state untouched;
// the parser comes next and clears the retry marking; neither refusal lets a request out to the
// House.
TEST_F(RoutingRunner, AnotherWindowChangesNothingAndAParserRefusalClearsTheRetryMarking) {
  Routing r = load();
  r.retry_available = true;
  // The input is valid, so the window name is the sole reason to refuse.
  auto refused = run("tolva_routing_state_get", {{"thread_id", "t"}}, r, std::nullopt, "approval");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), owner_window_required());
  EXPECT_EQ(r.retry_available, true);
  // A read that had been let in would have made "t" the current thread.
  EXPECT_FALSE(r.current_thread_id);
  auto bad = run("tolva_routing_state_get", {{"thread_id", "t"}, {"extra", 1}}, r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INVALID_INPUT");
  EXPECT_FALSE(r.retry_available);
  EXPECT_TRUE(house_.routing_requests().empty());
}

// Staying local is an outcome the owner chose, so the send resolves with a BLOCKED reply and a
// local receipt instead of an error.
TEST_F(RoutingRunner, ALocalPrivateSendIsABlockedReplyThatKeepsTheDraft) {
  Routing r = load();
  r.local_private = true;
  auto reply = run("tolva_turn_send", turn("m-1"), r);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(reply->status, "BLOCKED");
  EXPECT_EQ(reply->failure_code, "LOCAL_PRIVATE");
  EXPECT_EQ(reply->safe_detail, "This draft stays on this device and was not sent.");
  EXPECT_EQ(reply->local_receipts, Json::array({local_private_receipt()}));
  EXPECT_EQ(reply->house_receipts, Json::array());
  EXPECT_EQ(reply->value["draft_retained"], true);
  EXPECT_EQ(reply->value["cloud_bytes_sent"], false);
  EXPECT_EQ(reply->value["cloud_choices_enabled"], false);
  EXPECT_EQ(reply->value["next_send_override"], "LOCAL_PRIVATE");
  EXPECT_EQ(reply->retry_allowed, false);
  // The thread becomes the current one even though its turn was blocked.
  EXPECT_EQ(r.current_thread_id, "thread-main");
}

TEST_F(RoutingRunner, ADeliveredTurnCarriesItsBindingAndReceiptsOnce) {
  Routing r = consented();
  auto reply = run("tolva_turn_send", turn("m-1"), r);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(reply->status, "TERMINAL");
  // The turn is kept under the client's message id and carries a turn id of its own, and the
  // House's answer must name that same turn id.
  const Frozen& frozen = r.turns.at("m-1");
  EXPECT_EQ(reply->value["turn_id"], frozen.turn_id);
  EXPECT_EQ(reply->value["client_message_id"], "m-1");
  EXPECT_EQ(reply->value["thread_id"], "thread-main");
  EXPECT_EQ(reply->value["turn_result"]["turn_id"], frozen.turn_id);
  EXPECT_EQ(reply->value["provider_observed_model_id"], house_route_["model_id"]);
  // The observed model equals the one in the route, so there is no mismatch to report and the
  // member is null.
  EXPECT_EQ(reply->value["model_route_mismatch"], nullptr);
  EXPECT_EQ(reply->value["dispatch_outcome_unknown"], false);
  EXPECT_EQ(reply->value["draft_retained"], false);
  EXPECT_EQ(reply->value["current_consent"], "THIS_THREAD");
  EXPECT_EQ(reply->house_receipts.size(), 5u) << "grant, authorization, intent, dispatch, terminal";
  EXPECT_EQ(reply->local_receipts, Json::array());

  // A send answer that does not bind is followed by the status query, which answers the same receipts
  // again: each is listed once.
  bend_send_ = [](RoutingAnswer& a) { a.erase("turn_result"); };
  auto again = run("tolva_turn_send", turn("m-2"), r);
  ASSERT_TRUE(again) << again.error().code;
  // The last request being the status query shows that the reply was built from the fallback and
  // not from the bent send answer.
  EXPECT_EQ(sent_schemas().back(), "RC_TURN_STATUS_V1");
  // Five and not more, although the send answer and the status answer both carry receipts of this
  // turn.
  EXPECT_EQ(again->house_receipts.size(), 5u);

  // Asked by turn id after another turn has been sent; the reply still finds the message id that
  // belongs to it.
  auto status = run("tolva_turn_status_get", {{"turn_id", frozen.turn_id}}, r);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->retry_allowed, true);
  EXPECT_EQ(status->value["client_message_id"], "m-1");
}

TEST_F(RoutingRunner, FailuresBecomeErrorsWithTheirFlags) {
  // Without a consent the send is refused outright. Neither flag is set, as nothing left the
  // device and a repeat would meet the same refusal.
  Routing fresh = load();
  auto no_consent = run("tolva_turn_send", turn("m-9"), fresh);
  ASSERT_FALSE(no_consent);
  EXPECT_EQ(no_consent.error(),
            (RoutingError{"CONSENT_HOLD", "Choose where this turn may go. Nothing was sent.", false, false}));

  Routing r = consented();
  auto unknown = run("tolva_turn_status_get", {{"turn_id", "turn-never"}}, r);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "UNKNOWN_TURN_ID");

  // Both ways of learning the outcome fail: the send and the status query that follows it. The
  // turn may have arrived, so the error is marked ambiguous and forbids a retry, which could
  // deliver it twice.
  send_http_ = 503;
  status_http_ = 503;
  auto lost = run("tolva_turn_send", turn("m-1"), r);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), (RoutingError{"SEND_OUTCOME_UNKNOWN",
                                        "Delivery is unconfirmed. Check this turn's status before sending again.",
                                        false, true}));
  // The lost turn is still in the table, so its status can be asked later. This failure has the
  // opposite flags: asking again is allowed, because a status query delivers no turn.
  auto offline_status = run("tolva_turn_status_get", {{"turn_id", r.turns.at("m-1").turn_id}}, r);
  ASSERT_FALSE(offline_status);
  EXPECT_EQ(offline_status.error(), (RoutingError{"HOUSE_UNAVAILABLE",
                                                  "House routing could not be verified. Your draft stays here.", true,
                                                  false}));
}

// A House that reads the send and then its status query and answers neither: the delivery is unconfirmed,
// and each reached the House once. A status query sent again on a new connection would be answered, and
// the send would resolve with the answer to a copy the House should never have had.
TEST_F(RoutingRunner, ASendAndItsStatusQueryBothDroppedUnansweredAreAnUnconfirmedDelivery) {
  Routing r = consented();
  drop_send_ = true;
  drop_status_ = true;
  auto lost = run("tolva_turn_send", turn("m-1"), r);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), (RoutingError{"SEND_OUTCOME_UNKNOWN",
                                        "Delivery is unconfirmed. Check this turn's status before sending again.",
                                        false, true}));
  // The error alone would look the same after two 503 answers; the counts show that neither
  // request was repeated.
  EXPECT_EQ(count_sent("RC_SEND_TURN_V1"), 1);
  EXPECT_EQ(count_sent("RC_TURN_STATUS_V1"), 1);
}

// A state read resolves even when the House cannot be reached, so the page still gets the local
// view with consent on hold. A turn status query meeting the same 503 fails with an error instead.
TEST_F(RoutingRunner, AStateReadWithoutHouseIsAHeldReply) {
  Routing r = load();
  house_.set_routing_handler([](const Json&) { return tolva::testing::FakeHouse::Answer{503, "{}"}; });
  auto reply = run("tolva_routing_state_get", Json::object(), r);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(reply->status, "HELD");
  EXPECT_EQ(reply->failure_code, "HOUSE_UNAVAILABLE");
  EXPECT_EQ(reply->value["current_consent"], "CONSENT_HOLD");
  EXPECT_EQ(reply->value["consent_hold"], true);
  // The House state is null in both places it appears, inside the value and beside it, so nothing
  // stale is shown as current.
  EXPECT_EQ(reply->value["house_state"], nullptr);
  EXPECT_EQ(reply->value["turn_bindings"], Json::array());
  EXPECT_EQ(reply->house_state, nullptr);
  EXPECT_EQ(reply->retry_allowed, true);
}

TEST_F(RoutingRunner, AHeldHouseAnswerResolvesWithItsStatus) {
  Routing r = consented();
  // The send reads the House state before anything else, so a HELD state with a reason is enough
  // to stop it. The House's code and detail reach the reply unchanged.
  bend_state_ = [](RoutingAnswer& a) {
    a.set("status", "HELD").set("failure", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", false}, {"safe_detail", "Guard is on hold."}});
  };
  auto reply = run("tolva_turn_send", turn("m-1"), r);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(reply->status, "HELD");
  EXPECT_EQ(reply->failure_code, "HOUSE_HOLD");
  EXPECT_EQ(reply->safe_detail, "Guard is on hold.");
  EXPECT_EQ(reply->value["cloud_choices_enabled"], false);
  // The hold was found before the turn was frozen, so no record of m-1 is left behind.
  EXPECT_TRUE(r.turns.empty());
}

// A HELD answer must say why it holds; one without a failure is an invalid House answer, whatever the
// command, and nothing of it is taken.
TEST_F(RoutingRunner, AHeldAnswerWithoutAFailureIsAnInvalidHouseAnswer) {
  // A missing member and an explicit null must be treated alike.
  struct Case {
    const char* name;
    std::function<void(RoutingAnswer&)> bend;
  };
  const Case kCases[] = {
      {"failure absent", [](RoutingAnswer& a) { a.set("status", "HELD").erase("failure"); }},
      {"failure null", [](RoutingAnswer& a) { a.set("status", "HELD").set("failure", nullptr); }},
  };
  const RoutingError invalid{"HOUSE_RESPONSE_INVALID", "House routing could not be verified. Your draft stays here.",
                             false, false};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new routing state for each row, so the empty turn table checked below cannot owe anything
    // to the row before.
    Routing r = consented();
    bend_state_ = c.bend;
    auto state = run("tolva_routing_state_get", Json::object(), r);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), invalid);
    // The send meets the same bad state answer at its first step, so it fails with the same error,
    // freezes no turn and sends none.
    auto sent = run("tolva_turn_send", turn("m-1"), r);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), invalid);
    EXPECT_TRUE(r.turns.empty());
    EXPECT_EQ(count_sent("RC_SEND_TURN_V1"), 0);
  }
}

// A turn result may hold any object. One nested so deep that the reply around it would pass the reader's
// limit is refused like any invalid answer (the turn's status is asked instead), so the page always gets
// a reply or an error object, never a bare text.
TEST_F(RoutingRunner, AnAnswerTooDeepForTheReplyIsRefusedAndNeverReachesThePageAsText) {
  Routing r = consented();
  bend_send_ = [](RoutingAnswer& a) {
    Json deep = Json::object();
    // The innermost object is level 1 and the loop wraps it 124 times, making 125. The result
    // object and the answer around it bring that to 127.
    for (int level = 1; level < 125; ++level) deep = Json{{"n", std::move(deep)}};
    Json result = a.json()["turn_result"];
    result["extra"] = std::move(deep);  // the answer now nests 127 levels, as deep as the reader takes
    a.set("turn_result", std::move(result));
  };
  // The answer itself can be read, but the reply adds a level of its own: reply, value, turn
  // result and the 125 levels inside make 128, one more than the reader takes. The status answer
  // is not bent, so the fallback can still produce a reply.
  auto reply = run("tolva_turn_send", turn("m-1"), r);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(sent_schemas().back(), "RC_TURN_STATUS_V1");
  const app::Answer answer = app::routing_answer(reply);
  EXPECT_TRUE(answer.resolved);
  EXPECT_TRUE(answer.value.is_object());

  // A reply that could not be read back would still be an error object.
  RoutingReply unreadable;
  unreadable.status = "TERMINAL";
  Json deep = Json::object();
  // Wrapped 130 times this has 131 levels before the reply adds its own, well past the limit of
  // 127. It skips the runner, which would have turned such a result away earlier.
  for (int level = 0; level < 130; ++level) deep = Json{{"n", std::move(deep)}};
  unreadable.value = Json{{"turn_result", std::move(deep)}};
  const app::Answer refused = app::routing_answer(unreadable);
  // The failure comes back as an unresolved answer holding an error object, so the page can handle
  // it like any other error.
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, routing_error_json(routing_reply_unreadable()));
}

TEST_F(RoutingRunner, AStaleCapturedCounterIsOvertakenByTheNewerChoice) {
  Routing r = load();
  r.retry_available = true;
  // fetch_add returns the value before the addition, so adding 1 gives the number this command
  // drew. From 0, this command holds 1 and the newer choice moves the counter to 2, so 1 is out of
  // date by the time it runs.
  const std::uint64_t captured = r.command_counter->fetch_add(1) + 1;
  r.command_counter->fetch_add(1);  // a newer choice arrived meanwhile
  auto held = run("tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}, r, captured);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, "CONSENT_HOLD");
  // An overtaken command still clears the retry marking, but its choice is not applied.
  EXPECT_FALSE(r.retry_available);
  EXPECT_FALSE(r.local_private);
  // The counter's present value marks this as the latest choice, so the same input is now
  // accepted.
  auto newer = run("tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}, r, r.command_counter->load());
  ASSERT_TRUE(newer) << newer.error().code;
  EXPECT_EQ(newer->status, "OK");
  EXPECT_TRUE(r.local_private);
}

// Ending a session takes effect locally whatever the House says: a new generation is drawn and the
// one-time route is dropped. What the House decides is whether the hold stays on.
TEST_F(RoutingRunner, SessionEndDrawsANewSessionEvenWhenTheHouseIsAway) {
  Routing r = load();
  // Set by hand so that its removal by the end of the session can be seen.
  r.once_route = testing::route();
  const std::string before = r.session_generation;
  house_.set_routing_handler([](const Json&) { return tolva::testing::FakeHouse::Answer{503, "{}"}; });
  // The counter is advanced and its new value passed along, so the command counts as the latest
  // and is not refused as overtaken.
  auto failed = run("tolva_session_end", {{"reason", "END_SESSION"}}, r, r.command_counter->fetch_add(1) + 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "HOUSE_UNAVAILABLE");
  EXPECT_TRUE(failed.error().outcome_ambiguous) << "the end request may have reached the House";
  EXPECT_NE(r.session_generation, before);
  EXPECT_TRUE(r.session_generation.starts_with("session-"));
  // Without the House's confirmation the consent stays on hold until a later end request succeeds.
  EXPECT_TRUE(r.hold);
  EXPECT_FALSE(r.once_route);

  house_.set_routing_handler([this](const Json& request) { return serve(request); });
  // The generation drawn by the failed attempt. The next request must name this one, and a further
  // one replaces it afterwards.
  const std::string second = r.session_generation;
  auto ended = run("tolva_session_end", {{"reason", "END_SESSION"}}, r, r.command_counter->fetch_add(1) + 1);
  ASSERT_TRUE(ended) << ended.error().code;
  // The request carries the generation that was in force when the command began, not the one drawn
  // to follow it.
  EXPECT_EQ(last_sent("RC_END_SESSION_V1")["session_generation"], second) << "the session that ended";
  EXPECT_NE(r.session_generation, second);
  EXPECT_FALSE(r.hold) << "an OK answer releases the hold";
}

TEST_F(RoutingRunner, RotationCarriesTheHousesOwnBrainAndLease) {
  Routing r = load();
  // SOL is already active in the House's state, so the rotation stops after that one read and no
  // rotate request goes out.
  auto same = run("tolva_brain_rotate", {{"target_brain", "SOL"}}, r);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code, "TARGET_ALREADY_ACTIVE");
  EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_GET_STATE_V1"});
  auto rotated = run("tolva_brain_rotate", {{"target_brain", "SONNET_5_5"}}, r);
  ASSERT_TRUE(rotated) << rotated.error().code;
  const Json request = last_sent("RC_ROTATE_BRAIN_V1");
  // The expected brain and lease are taken from the House's state and not from the command, which
  // names just the target. They let the House tell whether its state has changed since it was
  // read.
  EXPECT_EQ(request["expected_active_brain"], "SOL");
  EXPECT_EQ(request["expected_lease_id"], "lease-1");
  EXPECT_TRUE(request["rotate_request_id"].get<std::string>().starts_with("rotate-"));
}

// The first send leaves a frozen turn in memory and a turn file on disk. Once the file is gone,
// the turn in memory shows that this is lost history and not a first start, so consent goes on
// hold instead of a new file being begun.
TEST_F(RoutingRunner, ATurnStoreRemovedUnderFrozenTurnsHoldsConsent) {
  Routing r = consented();
  ASSERT_TRUE(run("tolva_turn_send", turn("m-1"), r));
  std::filesystem::remove(dir_ / kTurnFileName);
  auto held = run("tolva_turn_send", turn("m-2"), r);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, "CONSENT_HOLD");
  // Both marks stay on the routing state after the refusal: the hold on consent, and the turn
  // store as not usable.
  EXPECT_TRUE(r.hold);
  EXPECT_FALSE(r.turn_store_ok);
}

}  // namespace
}  // namespace tolva::routing
