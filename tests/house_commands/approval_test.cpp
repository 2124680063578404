// The open-proposals queue and the owner's decisions: the journal filter and fold, the checks before
// any job (window, approval hold, owner-key words, note length), and the one refusal sent to the House.

#include <filesystem>

#include "src/base/utf8.hpp"
#include "src/house_client/brain_view.hpp"
#include "tests/house_commands/house_commands_support.hpp"

namespace tolva::testing {

using app::action_needs_owner_key;
using app::approval_decide_command;
using app::approval_state_command;
using app::approval_state_job;
using app::house_brain_command;
using app::house_brain_job;

namespace {

// Given without the "/desktop/v1" prefix, as set_reply and requests_to take it. A path read from a
// recorded request has the prefix, so comparisons with r.path must add it.
const std::string kDecisionPath = "/mirell/proposals/prop-1/decision";

class ApprovalTest : public HouseCommandsTest {
 protected:
  // Sets up both replies a refusal needs: the status that announces the decision context, and the
  // answer to the decision itself. The extra member "other" is there to show that the command
  // passes on the state and nothing else.
  void decisions_ready() {
    fake_.set_reply("GET", "/house/status", 200, R"({"desktop_decision_context":"right-pane.v1"})");
    fake_.set_reply("POST", kDecisionPath, 200, R"({"state":"REFUSED","other":1})");
  }
  // The action can be any JSON value, so a test can also pass a number where text is usual.
  static Json proposal(const Json& action) {
    Json p = Json::object();
    p["proposal_id"] = "prop-1";
    p["payload"] = Json::object();
    p["payload"]["action"] = action;
    return p;
  }
  // Goes through the command and not a job, because the checks on approval, action and note come
  // before any job starts.
  Json decide(Json p, bool approve, std::optional<std::string> note = std::nullopt,
              std::optional<std::string> token = std::nullopt) {
    return approval_decide_command(std::move(p), approve, note, token, handle_, executor_).value;
  }
};

// Covers two steps on one journal: choosing which events to keep, and folding the kept ones into
// the queue.
TEST_F(ApprovalTest, StateKeepsMirellAndConsentEventsAndFoldsThem) {
  connect();
  // The near misses carry the point here: no dot after the prefix (4), a capital letter (5), a
  // longer name than the consent type (7), a type that is a number (8) or absent (11), and an
  // element that is no object. "mirell." with nothing behind it (10) still matches, as the prefix
  // is all that is asked.
  const std::string journal = R"({"head":12,"events":[
    {"seq":1,"type":"mirell.proposal.created","proposal_id":"prop-1","payload":{"action":"water plants"}},
    {"seq":2,"type":"mirell.proposal.created","proposal_id":"prop-2","payload":{"action":"order coffee"}},
    {"seq":3,"type":"mirell.proposal.refused","proposal_id":"prop-2"},
    {"seq":4,"type":"mirellproposal.created","proposal_id":"prop-4","payload":{}},
    {"seq":5,"type":"Mirell.proposal.created","proposal_id":"prop-5","payload":{}},
    {"seq":6,"type":"desktop.route.consent","thread_id":"t"},
    {"seq":7,"type":"desktop.route.consent.granted"},
    {"seq":8,"type":7},
    {"seq":9,"type":"user.message.committed"},
    {"seq":10,"type":"mirell."},
    {"seq":11},
    "not an event"
  ]})";
  fake_.set_reply("GET", "/tolva/thread", 200, journal);
  Json answer = approval_state_command(handle_, executor_).value;
  ASSERT_EQ(answer["ok"], true) << compact(answer);

  std::vector<int> kept;
  for (auto& e : answer["events"]) kept.push_back(e["seq"].get<int>());
  // The Mirell events are matched by prefix, which keeps 1, 2, 3 and 10. The consent event is
  // matched by its whole name, which keeps 6 and drops 7.
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 3, 6, 10}));
  EXPECT_EQ(compact(answer["events"][3]), R"({"seq":6,"thread_id":"t","type":"desktop.route.consent"})")
      << "events stay as the House sent them";

  // The queue holds prop-1 alone, because the refusal with seq 3 closes prop-2. Its digest is
  // recomputed from the payload as written in the journal.
  const Json payload = json_text(R"({"action":"water plants"})");
  EXPECT_EQ(compact(answer["queue"]),
            R"({"proposals":[{"payload":{"action":"water plants"},"payload_sha256":")" +
                house::Desktop::payload_digest(payload) +
                R"(","proposal_id":"prop-1"}],"schema":"brask.tolva.desktop.open-proposals.v1"})");
  auto threads = requests_to("/tolva/thread");
  ASSERT_EQ(threads.size(), 1u);
  // The journal is read from the start, since a fold that began later could miss a creation or the
  // event that closes it.
  EXPECT_EQ(threads[0].target, "/desktop/v1/tolva/thread?since=0");
}

// A journal with no events member, with one of the wrong type, or that is not an object at all is
// a successful answer with nothing open, not an error.
TEST_F(ApprovalTest, StateWithoutEventsIsAnEmptyQueue) {
  connect();
  for (const char* journal : {R"({"head":3})", R"({"events":"none"})", R"([])"}) {
    SCOPED_TRACE(journal);
    fake_.set_reply("GET", "/tolva/thread", 200, journal);
    EXPECT_EQ(compact(approval_state_job(handle_)),
              R"({"events":[],"ok":true,"queue":{"proposals":[],"schema":"brask.tolva.desktop.open-proposals.v1"}})");
  }
}

// This test does not connect first, so the failure arises on the device itself.
TEST_F(ApprovalTest, StateFailuresAndRefusals) {
  EXPECT_EQ(compact(approval_state_job(handle_)),
            R"({"conn":"Degraded","error":"LOCAL: device not paired","ok":false})");
}

// An approval gets the same held answer whatever else is wrong with the call, so the hold must
// stay ahead of the other checks.
TEST_F(ApprovalTest, ApproveIsHeldBeforeEveryOtherCheck) {
  connect();
  decisions_ready();
  const std::string held =
      R"({"code":"ROUTING_CONTINUATION_UNAVAILABLE","error":"Approval is held until House can bind the continuation )"
      R"(to Routing & Consent. Nothing was approved.","ok":false})";
  EXPECT_EQ(compact(decide(proposal("water plants"), true)), held);
  // This call breaks two further rules, an owner-key action and a note of 1000 characters, yet the
  // hold is what gets reported.
  EXPECT_EQ(compact(decide(proposal("kill"), true, std::string(1000, 'n'))), held);
  EXPECT_EQ(compact(decide(Json("not even an object"), true)), held);
  EXPECT_TRUE(fake_.requests().empty());
}

// A pure function, so it needs no desktop or fake House.
TEST(OwnerKeyWords, WholeAsciiWordsOnly) {
  struct Case {
    std::string action;
    bool needs_key;
  };
  // Whatever is not an ASCII letter ends a word: digits, underscores, hyphens and the bytes of
  // accented letters. So "restore2" gives "restore" and needs the key, while "re-store" gives "re"
  // and "store" and does not. Case is ignored. Longer words do not count by their beginning:
  // "grants" is matched but "grantee" is not.
  const Case kCases[] = {
      {"kill", true},          {"Kill switch", true},   {"UNSEAL-vault", true}, {"grant_access", true},
      {"restore2", true},      {"resume.", true},       {"cold", true},         {"grants", true},
      {"a\xc3\xa9kill", true}, {"killer", false},       {"re-store", false},    {"grantee", false},
      {"coldstart", false},    {"", false},             {"skill", false},       {"water plants", false},
      {"k i l l", false},      {"\xc3\x89resume", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(action_needs_owner_key(c.action), c.needs_key);
  }
}

// These are refusals, not approvals: even saying no to an owner-key action is blocked on this
// device.
TEST_F(ApprovalTest, OwnerKeyActionsNeverReachTheHouse) {
  connect();
  decisions_ready();
  for (const char* action : {"kill", "Kill switch", "UNSEAL-vault", "grant_access", "restore2", "resume."}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(compact(decide(proposal(action), false)),
              R"({"error":"Owner key required. This action cannot be decided here.","ok":false})");
  }
  // Checked before the second loop, which does send requests.
  EXPECT_TRUE(fake_.requests().empty());

  // Words that merely contain or resemble a key word go through, and so does an action that is a
  // number, which has no words to match.
  for (const Json& action : {Json("killer"), Json("re-store"), Json("grantee"), Json("coldstart"), Json(5)}) {
    SCOPED_TRACE(compact(action));
    EXPECT_EQ(compact(decide(proposal(action), false)), R"({"ok":true,"state":"REFUSED"})");
  }
  // One decision for each of the five actions; the owner-key actions above added none.
  EXPECT_EQ(requests_to(kDecisionPath).size(), 5u);
}

// The limit is 280 Unicode characters, whatever their size in bytes.
TEST_F(ApprovalTest, NoteIsCountedInScalarValues) {
  connect();
  decisions_ready();
  std::string four_byte;
  for (int i = 0; i < 280; ++i) four_byte += "\xf0\x9f\x8c\xb1";  // U+1F331
  // Confirms that the text is what the row claims: 280 characters of 4 bytes each make 1120 bytes,
  // four times what a limit in bytes would allow.
  ASSERT_EQ(four_byte.size(), 1120u);
  struct Case {
    const char* name;
    std::string note;
    bool accepted;
  };
  const Case kCases[] = {
      {"280 ASCII", std::string(280, 'n'), true},
      {"280 four-byte characters", four_byte, true},
      {"281 ASCII", std::string(281, 'n'), false},
      {"281 four-byte characters", four_byte + "\xf0\x9f\x8c\xb1", false},
      {"white space is counted, not trimmed", std::string(281, ' '), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, because the checks below count the requests of this row alone.
    fake_.clear_requests();
    Json answer = decide(proposal("water plants"), false, c.note);
    if (c.accepted) {
      EXPECT_EQ(compact(answer), R"({"ok":true,"state":"REFUSED"})");
      auto sent = requests_to(kDecisionPath);
      ASSERT_EQ(sent.size(), 1u);
      // The note has to arrive unchanged, so it is read back from the body that was sent.
      EXPECT_EQ(json_text(sent[0].body)["papa_note"], c.note);
    } else {
      EXPECT_EQ(compact(answer), R"({"error":"Note is too long.","ok":false})");
      EXPECT_TRUE(fake_.requests().empty());
    }
  }
}

// Fixes the exact request a refusal produces, and which parts of the caller's data do not get into
// it.
TEST_F(ApprovalTest, OnlyARefusalIsEverSent) {
  connect();
  decisions_ready();
  struct Case {
    const char* name;
    std::string proposal;
    std::optional<std::string> note;
    std::optional<std::string> token;
    std::string want_note;
  };
  // The note argument is the sole source of papa_note. A papa_note already inside the proposal is
  // ignored, and without an argument an empty string is sent and not null. A note is not trimmed,
  // so its outer spaces are kept.
  const Case kCases[] = {
      {"no note", R"({"proposal_id":"prop-1","payload":{"action":"a"}})", std::nullopt, std::nullopt, ""},
      {"note replaces papa_note", R"({"proposal_id":"prop-1","payload":{"action":"a"},"papa_note":"old"})",
       std::string("  new note "), std::nullopt, "  new note "},
      {"a stale papa_note without a note", R"({"proposal_id":"prop-1","payload":{"action":"a"},"papa_note":"old"})",
       std::nullopt, std::nullopt, ""},
      {"route token changes nothing", R"({"proposal_id":"prop-1","payload":{"action":"a"}})", std::nullopt,
       std::string("tok-123"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    const Json p = json_text(c.proposal);
    EXPECT_EQ(compact(decide(p, false, c.note, c.token)), R"({"ok":true,"state":"REFUSED"})");
    std::vector<std::string> signed_paths;
    // The hello requests are left out, so that the list shows the order of the remaining calls:
    // first the status, then the decision.
    for (const auto& r : fake_.requests()) {
      if (r.path != "/desktop/v1/hello") signed_paths.push_back(r.path);
    }
    EXPECT_EQ(signed_paths, (std::vector<std::string>{"/desktop/v1/house/status", "/desktop/v1" + kDecisionPath}))
        << "the decision context is checked first";
    auto sent = requests_to(kDecisionPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].signature_ok);
    // Comparing the complete body also proves that nothing extra is sent, such as the route token
    // of the last row.
    Json want = Json::object();
    want["decision"] = "refuse";
    want["papa_note"] = c.want_note;
    // The digest covers the payload alone and not the whole proposal, which ties the decision to
    // the content that was shown.
    want["payload_sha256"] = house::Desktop::payload_digest(p["payload"]);
    want["surface"] = "right-pane";
    EXPECT_EQ(sent[0].body, compact(want));
  }
}

// The state of the House's answer is passed on whatever its type, here an object. If the answer
// has none, the member is null and the call still succeeds.
TEST_F(ApprovalTest, StateOfTheAnswerOrNull) {
  connect();
  decisions_ready();
  fake_.set_reply("POST", kDecisionPath, 200, R"({"recorded":true})");
  EXPECT_EQ(compact(decide(proposal("a"), false)), R"({"ok":true,"state":null})");
  fake_.set_reply("POST", kDecisionPath, 200, R"({"state":{"phase":"CLOSED"}})");
  EXPECT_EQ(compact(decide(proposal("a"), false)), R"({"ok":true,"state":{"phase":"CLOSED"}})");
}

TEST_F(ApprovalTest, HouseRefusalsStopBeforeTheDecision) {
  connect();
  // Differs from the accepted context in its last digit, so the comparison has to cover the whole
  // value and not just its beginning.
  fake_.set_reply("GET", "/house/status", 200, R"({"desktop_decision_context":"right-pane.v0"})");
  fake_.set_reply("POST", kDecisionPath, 200, R"({"state":"REFUSED"})");
  EXPECT_EQ(compact(decide(proposal("a"), false)),
            R"({"conn":"Degraded","error":"REFUSED: Your House needs the right-pane update before it can record )"
            R"(decision context. Nothing ran.","ok":false})");
  // A reply for the decision was prepared, so this would show a request if the failed context
  // check let one through.
  EXPECT_TRUE(requests_to(kDecisionPath).empty());

  // Switches to a status that is accepted, so that the next cases fail on the proposal and no
  // longer on the context.
  decisions_ready();
  fake_.clear_requests();
  // A null proposal, a missing id and an id that is a number all give the same error. They get as
  // far as the job and fail after the status has been read.
  for (const char* p : {"null", R"({"payload":{"action":"a"}})", R"({"proposal_id":7})"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(compact(decide(json_text(p), false)),
              R"({"conn":"Degraded","error":"PROTOCOL: no proposal_id","ok":false})");
  }
  // One status request for each of the three proposals shows that the context is checked before
  // the id.
  EXPECT_EQ(requests_to("/house/status").size(), 3u);
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.method, "GET") << "no decision request at all";
}

// Unlike null, which reaches the job, an array, text, number or boolean is turned away before
// anything is sent.
TEST_F(ApprovalTest, ProposalOfAnotherTypeIsRefusedBeforeTheJob) {
  connect();
  decisions_ready();
  for (const char* p : {"[1]", R"("prop-1")", "5", "true"}) {
    SCOPED_TRACE(p);
    Json answer = decide(json_text(p), false);
    EXPECT_EQ(answer["ok"], false);
    // The wording is left open; the test asks for an error text and for no request.
    EXPECT_TRUE(answer["error"].is_string());
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// A poisoned lock refuses the one command that meets it, then clears: each command here meets a fresh poison.
TEST_F(ApprovalTest, PoisonedLockAndJoinlessPaths) {
  const std::string lock_failure =
      R"({"code":"LOCAL_STATE_POISONED","error":"Native routing state is held. Your draft stays here.","ok":false})";
  poison_house_lock();
  EXPECT_EQ(compact(approval_state_command(handle_, executor_).value), lock_failure);
  poison_house_lock();
  // The action "a" and the missing note pass the earlier checks, so the command gets as far as the
  // lock.
  EXPECT_EQ(compact(decide(proposal("a"), false)), lock_failure);
  poison_house_lock();
  EXPECT_EQ(compact(house_brain_command(handle_, executor_).value), lock_failure);
}

// ---------------------------------------------------------------------------------------------------
// Brain view

TEST_F(ApprovalTest, BrainViewNeedsAPairedDevice) {
  EXPECT_EQ(compact(house_brain_job(handle_)), R"({"conn":"Degraded","error":"LOCAL: device not paired","ok":false})");
  // The device still has no credential at this point. That the answer changes to "REVOKED" shows
  // that revocation is looked at before pairing.
  with_desktop([](house::Desktop& d) {
    d.store_for_test().revoked = true;
    return 0;
  });
  EXPECT_EQ(compact(house_brain_job(handle_)), R"({"conn":"Revoked","error":"REVOKED","ok":false})");
  // Both failures are settled on the device, without a request.
  EXPECT_TRUE(fake_.requests().empty());
}

// Checks the way from the House's status to the command's answer. The reduction of the brain data
// has its own table in the BrainView test.
TEST_F(ApprovalTest, BrainViewOfAConnectedDevice) {
  connect();
  const Json status = json_text(
      R"({"brain":{"model":"m-large","effort":"high","fallback":"m-small","lease":{"active":true,"flips":2}}})");
  fake_.set_reply("GET", "/house/status", 200, compact(status));
  std::filesystem::remove(core_.folder / "state.json");  // the brain view does not wait for core setup
  Json answer = house_brain_command(handle_, executor_).value;
  Json want = Json::object();
  // The expected view comes from the same function the other tests cover, so this test does not
  // have to change when the shape of the view does.
  want["brain"] = house::brain_view_from(status);
  want["ok"] = true;
  EXPECT_EQ(compact(answer), compact(want));
}

}  // namespace
}  // namespace tolva::testing
