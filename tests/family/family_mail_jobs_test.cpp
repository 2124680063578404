// Family mail jobs against a paired House client and the fake House's signed mail routes: learning from
// the orbit, the queue bound to the House's plan, approve, retry and cancel at the House with the
// outcome recorded, and the pure steps (learning, plan binding, result recording, receipt check) on
// small documents.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "src/base/digest.hpp"
#include "src/family/family_job.hpp"
#include "src/family/family_learn.hpp"
#include "src/house_client/house_client.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/family/family_fixture.hpp"

namespace tolva::family {
namespace {

using testing::FamilyTest;
using testing::kBinding;
using tolva::testing::FakeHouse;

// The tests drive the family mail code at two depths. The first fixture pairs a desktop client
// with a fake House, sends JSON requests through family_job, and compares the stored family
// document with the work requests the House received. The other two fixtures call the learning,
// binding and recording functions directly on hand-built JSON, so that one field at a time can be
// bent. What one call leaves for the next lives in the stored document. Its generation goes along
// with queue, approve, retry and cancel requests, and the tests re-read it because writes raise
// it.
const std::string kScope(64, 'a');
const std::string kGardenId(64, '1');
const std::string kPlainId(64, '2');

class FamilyMailJobsTest : public FamilyTest {
 protected:
  // Only EXPECT works here: a fatal ASSERT returns from the function, which GoogleTest does not
  // support in a constructor. The steps that must stop a test on failure are therefore in SetUp.
  FamilyMailJobsTest() {
    auto opened = house::Desktop::open(tmp_.path(), house::DesktopEnv{&clock_, &base::system_random()});
    EXPECT_TRUE(opened.has_value());
    desktop_ = std::make_unique<base::Guarded<house::Desktop>>(std::move(*opened));
    // Both counters sit behind shared pointers to atomics, so a hook can raise one while a job
    // call is still running with this stamp.
    stamp_.routing_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    stamp_.family_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  }

  // Pairs the desktop before each test and loads two messages into the House. The lock taken here
  // is held until SetUp returns, which is before job() hands the same guarded desktop to
  // family_job.
  void SetUp() override {
    auto locked = desktop_->lock();
    ASSERT_TRUE(locked.has_value());
    house::Desktop& desktop = **locked;
    ASSERT_TRUE(desktop.begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
    // The approval has to be queued before poll_pairing asks for it. The device id is read only
    // after that poll, and it becomes the binding that the tests expect in plans and tokens.
    house_.push_poll(FakeHouse::Poll::Approved);
    ASSERT_TRUE(desktop.poll_pairing());
    binding_ = desktop.store().device_id;
    // The House's mail time follows the test clock, because learning refuses an orbit that is too
    // old or too far ahead of that clock.
    house_.set_mail_time(static_cast<double>(clock_.unix_seconds()));
    FakeHouse::MailOrbit orbit;
    // The garden message carries the list flag and so can teach interests. The lunch message does
    // not, and serves as the one to reply to.
    orbit.messages = {
        FakeHouse::mail_message(kGardenId, "acc-1", "me@x.example", "Club <club@y.example>", "Garden club and museum night", true),
        FakeHouse::mail_message(kPlainId, "acc-1", "me@x.example", "ann@y.example", "Lunch on Friday?", false)};
    house_.set_mail_orbit(orbit);
  }

  Result<Json> job(const Json& request) { return family_job(request, *desktop_, stamp_, env_); }
  // Reads the document through the ordinary get operation and returns a copy, so a value kept by a
  // test does not follow later writes.
  Json data() { return (*apply_family_op(root(), binding_, Json{{"op", "get"}}, env_))["data"]; }
  // The request answered, with the stored generation.
  Json ok(Json request) {
    // The generation is fetched right before sending, so a test can chain requests without
    // tracking it. A test that expects a refusal calls job() instead, since a refusal here counts
    // as a test failure.
    request["expected_generation"] = data()["generation"];
    auto answer = job(request);
    EXPECT_TRUE(answer.has_value()) << request.dump() << " -> " << answer.error();
    return answer ? *answer : Json();
  }
  // Lists the work operations in the order the House received them, so comparing the whole list
  // also catches an extra or repeated call.
  std::vector<std::string> work_ops() {
    std::vector<std::string> ops;
    for (const Json& r : house_.mail_work_requests()) ops.push_back(r["op"]);
    return ops;
  }
  // Returns the queued job itself, with the id and approval_token that a later approve needs.
  // Callers run learn_mail first, so the message and its scope are already in the document.
  Json queue_reply() {
    return ok(Json{{"op", "queue"}, {"action", "AUTO_REPLY"}, {"account_id", "acc-1"}, {"message_id", kPlainId},
                   {"payload", {{"text", "See you there"}}}})["queued"];
  }

  FakeHouse house_;
  std::unique_ptr<base::Guarded<house::Desktop>> desktop_;
  FamilySourceStamp stamp_;
  std::string binding_;
};

TEST_F(FamilyMailJobsTest, AReplyIsPlannedApprovedWithItsTokenAndCompletedWithAVerifiedReceipt) {
  auto learned = job(Json{{"op", "learn_mail"}});
  ASSERT_TRUE(learned.has_value()) << learned.error();
  EXPECT_EQ((*learned)["data"]["mail_scope"], kScope);

  const Json queued = queue_reply();
  EXPECT_EQ(queued["status"], "AWAITING_REVIEW");
  ASSERT_TRUE(queued["intent_id"].is_string());
  // The intent id is the digest of the plan, so the two fields have to hold the same value.
  EXPECT_EQ(queued["intent_id"], queued["plan_hash"]);
  EXPECT_EQ(queued["review_plan"]["payload"]["text"], "See you there");
  EXPECT_EQ(queued["review_plan"]["device_id"], binding_);
  // The token cannot cover itself, so it is removed before the digest is rebuilt. The owner digest
  // is part of the input, which gives the same job a different token under another binding.
  Json bare = queued;
  bare.erase("approval_token");
  EXPECT_EQ(queued["approval_token"], base::json_digest(Json::array({"family-review-v1", family_owner_digest(binding_), bare})))
      << "the token covers the bound plan";

  // One approve command makes two House calls, approve and then dispatch. The plan call was
  // already made when the job was queued.
  const Json approved = ok(Json{{"op", "approve"}, {"id", queued["id"]}, {"token", queued["approval_token"]}});
  const Json done = find_family_job(queued, approved["data"]["queue"]);
  EXPECT_EQ(done["status"], "COMPLETED_MIRELL");
  EXPECT_EQ(done["execution_status"], "COMPLETED");
  EXPECT_EQ(done["retry_available"], false);
  EXPECT_EQ(done["last_code"], "DELIVERED");
  EXPECT_EQ(done["receipt"]["body"]["schema"], "brask.tolva.mail-house-receipt.v1");
  EXPECT_EQ(work_ops(), (std::vector<std::string>{"plan", "approve", "dispatch"}));
  // Index 1 is the approve, as the list checked above shows. It must name the hash of the plan
  // that was reviewed. Only the prefix of the nonce is compared.
  const Json approve = house_.mail_work_requests()[1];
  EXPECT_EQ(approve["plan_hash"], queued["plan_hash"]);
  EXPECT_TRUE(approve["nonce"].get<std::string>().starts_with("native-mail-review-"));
}

TEST_F(FamilyMailJobsTest, APendingDispatchIsRetriedWithoutANewApprovalAndCancelReachesTheHouse) {
  ASSERT_TRUE(job(Json{{"op", "learn_mail"}}).has_value());
  // Set before the approval, because approving also dispatches. PENDING leaves the job approved
  // but unfinished, and open to retry.
  house_.set_dispatch_state("PENDING");
  const Json queued = ok(Json{{"op", "queue"}, {"action", "JUNK"}, {"account_id", "acc-1"}, {"message_id", kGardenId},
                              {"payload", Json::object()}})["queued"];
  // The queue's JUNK becomes move_junk in the plan, so the two action names cannot be compared
  // directly.
  EXPECT_EQ(queued["review_plan"]["action"], "move_junk");
  Json after = ok(Json{{"op", "approve"}, {"id", queued["id"]}, {"token", queued["approval_token"]}});
  Json pending = find_family_job(queued, after["data"]["queue"]);
  EXPECT_EQ(pending["status"], "APPROVED_NEEDS_CONNECTOR");
  EXPECT_EQ(pending["execution_status"], "PENDING");
  EXPECT_EQ(pending["retry_available"], true);

  house_.set_dispatch_state("COMPLETED");
  // A retry carries no token: the approval already given still stands, and the House sees only one
  // more dispatch.
  after = ok(Json{{"op", "retry"}, {"id", queued["id"]}});
  EXPECT_EQ(find_family_job(queued, after["data"]["queue"])["status"], "COMPLETED_MIRELL");
  EXPECT_EQ(work_ops(), (std::vector<std::string>{"plan", "approve", "dispatch", "dispatch"})) << "no second approve";

  // A job whose dispatch answered a state the store cannot retry ends only by cancel, at the House.
  house_.set_dispatch_state("STUCK");
  const Json second = queue_reply();
  after = ok(Json{{"op", "approve"}, {"id", second["id"]}, {"token", second["approval_token"]}});
  EXPECT_EQ(find_family_job(second, after["data"]["queue"])["retry_available"], false);
  // Sent through job() because a refusal is expected, with the generation taken from the approve's
  // answer.
  auto retried = job(Json{{"op", "retry"}, {"id", second["id"]}, {"expected_generation", after["data"]["generation"]}});
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error(), "FAMILY_RETRY_HELD");
  after = ok(Json{{"op", "cancel"}, {"id", second["id"]}});
  EXPECT_EQ(find_family_job(second, after["data"]["queue"])["status"], "CANCELLED");
  // The whole request is compared, so cancel sends nothing beyond these two fields. It names the
  // House's intent id, not the id of the queue entry.
  EXPECT_EQ(house_.mail_work_requests().back(), (Json{{"intent_id", second["intent_id"]}, {"op", "cancel"}}));
}

TEST_F(FamilyMailJobsTest, ConsentChangesAndHouseRefusalsDuringApproveAreAnsweredOrRecorded) {
  ASSERT_TRUE(job(Json{{"op", "learn_mail"}}).has_value());
  struct Case {
    const char* name;
    // Builds the hook that the fake House runs with each operation's name and the answer body. The
    // flag lives outside the hook so that it can remember an earlier operation.
    std::function<FakeHouse::MailBend(bool& approved)> bend;
    std::string error;           // the command's failure, or "" when it answers ok
    Json execution_status;       // what the job then records
    Json last_code;
  };
  // Raising the routing counter is how a consent change shows itself to a command that is already
  // running.
  auto bump = [this] { stamp_.routing_counter->fetch_add(1); };
  const Case kCases[] = {
      {"consent changed while the approve is with the House",
       [&](bool&) { return FakeHouse::MailBend{[&](const std::string& op, Json&) { if (op == "approve") bump(); }, {}}; },
       "FAMILY_SOURCE_CHANGED", nullptr, nullptr},
      {"consent changed after the approval, before the dispatch is sent",
       [&](bool& approved) {
         // An orbit request follows the approve and precedes the dispatch. The flag makes the hook
         // ignore orbit requests from before the approve, so the change falls exactly between the
         // two steps.
         return FakeHouse::MailBend{[&](const std::string& op, Json&) {
                                      if (op == "approve") approved = true;
                                      if (op == "orbit" && approved) bump();
                                    },
                                    {}};
       },
       "", "HOLD", "REFUSED: MAIL_AUTHORITY_CHANGED"},
      {"the House refuses the approve",
       [](bool&) { return FakeHouse::MailBend{[](const std::string& op, Json& body) { if (op == "approve") body["ok"] = false; }, {}}; },
       "", "HOLD", "REFUSED: MAIL_WORK_REFUSED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an unchanged counter and no hook, so its new reply is queued normally
    // whatever the case before it did.
    stamp_.routing_counter->store(0);
    house_.set_mail_bend({});
    const Json queued = queue_reply();
    bool approved = false;
    // Installed only after queueing, so the plan request is not bent. The hook may refer to the
    // local flag, so it is removed again before that flag goes out of scope.
    house_.set_mail_bend(c.bend(approved));
    auto answer = job(Json{{"op", "approve"}, {"id", queued["id"]}, {"token", queued["approval_token"]},
                           {"expected_generation", data()["generation"]}});
    house_.set_mail_bend({});
    EXPECT_EQ(answer ? std::string() : answer.error(), c.error);
    const Json stored_job = find_family_job(queued, data()["queue"]);
    // Holds in all three cases, also where the command itself fails: the local approval is stored
    // even when the House's answer is not recorded. A caller must not read FAMILY_SOURCE_CHANGED
    // as "nothing happened".
    EXPECT_EQ(stored_job["status"], "APPROVED_NEEDS_CONNECTOR");
    // When the command fails with FAMILY_SOURCE_CHANGED no result is recorded, so these fields can
    // be absent. The helper reads a missing member as null.
    EXPECT_EQ(base::member_or_null(stored_job, "execution_status"), c.execution_status);
    EXPECT_EQ(base::member_or_null(stored_job, "last_code"), c.last_code);
    // A HOLD outcome is final for retry: consent or the House refused, and sending the same
    // dispatch again is not offered.
    if (!c.execution_status.is_null()) {
      EXPECT_EQ(stored_job["retry_available"], false);
    }
  }
}

TEST_F(FamilyMailJobsTest, LearningWithTheOrbitReadyThenNotReadyThenTheHouseGone) {
  Json learned = ok(Json{{"op", "learn_mail"}});
  Json d = learned["data"];
  ASSERT_EQ(d["messages"].size(), 2u);
  EXPECT_EQ(d["interests"].size(), 2u) << "gardening and arts from the list mail only";

  // A completed job and an open one, then the House answers that it has no mail for us.
  const Json done = queue_reply();
  ok(Json{{"op", "approve"}, {"id", done["id"]}, {"token", done["approval_token"]}});
  // Left unapproved on purpose, so that losing the scope has one open job to invalidate beside the
  // finished one.
  const Json open = queue_reply();
  FakeHouse::MailOrbit none;
  none.availability = "UNAVAILABLE";
  house_.set_mail_orbit(none);
  auto answer = job(Json{{"op", "learn_mail"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "FAMILY_MAIL_UNAVAILABLE");
  d = data();
  // The command answers with an error and still changes the document: scope, messages and inferred
  // interests are cleared. This differs from the pure learning step, which writes nothing when it
  // refuses an orbit.
  EXPECT_EQ(d["mail_scope"], nullptr);
  EXPECT_EQ(d["messages"], Json::array());
  EXPECT_EQ(d["interests"], Json::array());
  EXPECT_EQ(find_family_job(done, d["queue"])["status"], "COMPLETED_MIRELL") << "a finished job keeps its receipt and status";
  EXPECT_EQ(find_family_job(open, d["queue"])["status"], "INVALID_SCOPE");

  // The House back with mail, then gone halfway: its hello answers, its orbit route fails.
  FakeHouse::MailOrbit again;
  again.messages = {FakeHouse::mail_message(kGardenId, "acc-1", "me@x.example", "c@y.example", "Garden digest", false)};
  house_.set_mail_orbit(again);
  ok(Json{{"op", "learn_mail"}});
  EXPECT_EQ(data()["mail_scope"], kScope);
  house_.set_reply("GET", "/mail/orbit", 502, "gone");
  // The failed fetch must clear the mail state in a single write, so the generation rises by
  // exactly one.
  const std::uint64_t before = data()["generation"];
  answer = job(Json{{"op", "learn_mail"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "FAMILY_MAIL_UNAVAILABLE");
  EXPECT_EQ(data()["generation"], before + 1);
  EXPECT_EQ(data()["mail_scope"], nullptr);
  EXPECT_EQ(find_family_job(done, data()["queue"])["status"], "COMPLETED_MIRELL");
}

// ---- the pure steps on small documents

class FamilyLearnTest : public FamilyTest {
 protected:
  // The patch is applied over a valid, current orbit, so a case spells out only the field it
  // bends. It replaces whole top-level members and does not merge nested ones.
  Json orbit(Json messages, Json patch = Json::object()) {
    Json o{{"schema", "brask.tolva.mail-orbit.v1"}, {"availability", "READY"}, {"scope", "scope-1"},
           {"observed_at", clock_.unix_seconds()}, {"messages", std::move(messages)}};
    for (auto& [k, v] : patch.items()) o[k] = v;
    return o;
  }
  static Json message(std::string id, std::string preview, bool list = false, std::string sender = "news@x.example") {
    return Json{{"id", id}, {"source_account", "acc"}, {"recipient", "me@x.example"}, {"sender", sender},
                {"preview", preview}, {"list_unsubscribe", list}};
  }
  // Learning also writes the family file through the store, so what one call stored is the
  // starting point of the next.
  Result<Json> learn(const Json& o) { return learn_family_from_mail(root(), kBinding, o, env_.store); }
  // Keeps the stored order. An interest without a topic shows up as "(user)" rather than throwing,
  // so it still counts in the comparison.
  static std::vector<std::string> topics(const Json& data) {
    std::vector<std::string> out;
    for (const Json& i : data["interests"]) out.push_back(i.value("topic", "(user)"));
    return out;
  }
};

TEST_F(FamilyLearnTest, TheOrbitMustBeFreshReadyAndWithinItsLimits) {
  const std::int64_t now = clock_.unix_seconds();
  Json many = Json::array();
  for (int i = 0; i < 501; ++i) many.push_back(message("m" + std::to_string(i), "hi"));
  // Erasing index 500 removes the last of the 501 entries and leaves exactly 500, the largest
  // accepted list.
  Json five_hundred = many;
  five_hundred.erase(500);
  struct Case {
    const char* name;
    Json orbit;
    std::string want;
  };
  // An empty want means the orbit is accepted. The limits are tested from both sides: 300 s old
  // passes and 301 s fails, 500 messages pass and 501 fail. In the address case the first message
  // is valid, so one bad message refuses the whole orbit.
  const Case kCases[] = {
      {"31 s ahead", orbit(Json::array(), {{"observed_at", now + 31}}), "FAMILY_MAIL_UNAVAILABLE"},
      {"301 s old", orbit(Json::array(), {{"observed_at", now - 301}}), "FAMILY_MAIL_UNAVAILABLE"},
      {"observed_at a string", orbit(Json::array(), {{"observed_at", "now"}}), "FAMILY_MAIL_UNAVAILABLE"},
      {"another schema", orbit(Json::array(), {{"schema", "x"}}), "FAMILY_MAIL_UNAVAILABLE"},
      {"not ready", orbit(Json::array(), {{"availability", "UNAVAILABLE"}}), "FAMILY_MAIL_UNAVAILABLE"},
      {"messages not a list", orbit(Json::object()), "FAMILY_MAIL_UNAVAILABLE"},
      {"no scope", orbit(Json::array(), {{"scope", ""}}), "FAMILY_ID_REQUIRED"},
      {"501 messages", orbit(many), "FAMILY_MAIL_LIMIT"},
      {"two at signs", orbit(Json::array({message("m1", "ok"), Json{{"id", "m2"}, {"source_account", "acc"}, {"recipient", "a@b@c"}, {"sender", "s"}, {"preview", "p"}}})), "FAMILY_INVALID_EMAIL"},
      {"300 s old", orbit(Json::array(), {{"observed_at", now - 300}}), ""},
      {"500 messages", orbit(five_hundred), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = learn(c.orbit);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.want);
    if (!c.want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(file())) << "nothing written";
    }
    // An accepted case leaves a file behind, which would spoil a later check that nothing was
    // written. Removing a path that does not exist is not an error.
    std::filesystem::remove(file());
  }
  // A fractional time is cut down, not rounded: with now at 1000 the House reports 990.9 and 990
  // is stored, where rounding would give 991.
  auto answer = learn(orbit(Json::array(), {{"observed_at", static_cast<double>(now - 10) + 0.9}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["data"]["mail_observed_at"], now - 10);
  EXPECT_EQ((*answer)["data"]["messages"], Json::array());
}

TEST_F(FamilyLearnTest, NewsletterMessagesYieldInterestsProjectsAndMemories) {
  const Json garden = message("m1", "Garden club and museum night", true);
  // The second and third messages share sender and list flag, yet only the third teaches anything,
  // so the preview text decides between them. Matching ignores case and accepts part of a word:
  // SEAFOOD yields food.
  auto answer = learn(orbit(Json::array({garden, message("m2", "My photography trip photos"),
                                         message("m3", "Weekly digest: SEAFOOD and TECHNOLOGY")})));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  Json d = (*answer)["data"];
  // The order is not that of the text: technology comes before food although SEAFOOD stands first
  // in the preview.
  EXPECT_EQ(topics(d), (std::vector<std::string>{"gardening", "arts", "technology", "food"}));
  EXPECT_EQ(d["messages"].size(), 3u) << "every message is stored, also those that teach nothing";
  EXPECT_EQ(d["messages"][0]["digest"], mail_message_digest("scope-1", "acc", "m1", garden));
  // Ids derive from scope and topic alone. Learning a topic again therefore meets the same
  // interest, project and memory instead of adding new ones, while another scope gives other ids.
  const std::string dg = base::sha256_hex("scope-1:gardening");
  EXPECT_EQ(d["interests"][0], (Json{{"id", "interest-" + dg}, {"topic", "gardening"}, {"label", "Gardening"}, {"status", "INFERRED"},
                                      {"provenance", Json::array({Json{{"message_id", "m1"}, {"account_id", "acc"}, {"sender", "news@x.example"},
                                                                       {"evidence", "Garden club and museum night"}, {"scope", "scope-1"}}})}}));
  EXPECT_EQ(d["projects"][0]["id"], "project-" + dg);
  EXPECT_EQ(d["projects"][0]["title"], "Explore Gardening");
  EXPECT_EQ(d["memories"][0]["id"], "memory-" + dg);
  EXPECT_EQ(d["memories"][0]["text"], "Inferred from news@x.example: Garden club and museum night");
  EXPECT_EQ(d["projects"].size(), 4u);
  EXPECT_EQ(d["memories"].size(), 4u);

  // Learning the same orbit again changes nothing but the generation.
  answer = learn(orbit(Json::array({garden, message("m2", "My photography trip photos"),
                                    message("m3", "Weekly digest: SEAFOOD and TECHNOLOGY")})));
  ASSERT_TRUE(answer.has_value());
  // Each learn is one write, so the second ends at generation 2. Equal interests also mean that
  // the repeated message did not add its provenance twice.
  EXPECT_EQ((*answer)["data"]["generation"], 2);
  EXPECT_EQ((*answer)["data"]["interests"], d["interests"]);
}

TEST_F(FamilyLearnTest, ProvenanceIsCappedSuppressedTopicsStayAwayAndANewScopeStartsAfresh) {
  Json d = default_family_document();
  d["policy"]["auto_memory"] = false;
  d["suppressed_topics"] = Json::array({"arts"});
  // The stored scope differs from the orbit's scope-1, and that difference sets off the cleanup
  // checked below.
  d["mail_scope"] = "scope-0";
  // The user's own interest has one entry without a scope and one from the old scope. The interest
  // must survive with only the first entry, while the inferred one disappears.
  d["interests"] = Json::array({Json{{"id", "own"}, {"status", "USER"}, {"topic", "x"},
                                     {"provenance", Json::array({Json{{"note", "mine"}}, Json{{"scope", "scope-0"}}})}},
                                Json{{"id", "old"}, {"status", "INFERRED"}, {"provenance", Json::array()}}});
  d["projects"] = Json::array({Json{{"id", "p-old"}, {"origin", "MAIL_INTEREST"}}});
  // Three jobs, three outcomes: an open mail job becomes invalid with its scope, a completed one
  // keeps its status, and a local FILE_MEMORY job does not depend on the mail scope.
  d["queue"] = Json::array({Json{{"id", "j1"}, {"action", "JUNK"}, {"status", "AWAITING_REVIEW"}},
                            Json{{"id", "j2"}, {"action", "JUNK"}, {"status", "COMPLETED_MIRELL"}},
                            Json{{"id", "j3"}, {"action", "FILE_MEMORY"}, {"status", "AWAITING_REVIEW"}}});
  put_document(d);
  Json messages = Json::array();
  // All 34 messages support the same two topics, two more than the 32 provenance entries an
  // interest may keep.
  for (int i = 0; i < 34; ++i) messages.push_back(message("m" + std::to_string(i), "garden and museum", true));
  auto answer = learn(orbit(messages));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json& after = (*answer)["data"];
  EXPECT_EQ(topics(after), (std::vector<std::string>{"x", "gardening"})) << "arts is suppressed; old inferred removed";
  EXPECT_EQ(after["interests"][0]["provenance"], Json::array({Json{{"note", "mine"}}}));
  EXPECT_EQ(after["interests"][1]["provenance"].size(), 32u);
  EXPECT_EQ(after["memories"], Json::array()) << "auto_memory is off";
  // The old mail project is gone and only the one for gardening remains. The suppressed topic gets
  // no project either.
  EXPECT_EQ(after["projects"].size(), 1u);
  EXPECT_EQ(after["queue"][0]["status"], "INVALID_SCOPE");
  EXPECT_EQ(after["queue"][1]["status"], "COMPLETED_MIRELL");
  EXPECT_EQ(after["queue"][2]["status"], "AWAITING_REVIEW");
}

class FamilyJobStepsTest : public FamilyTest {
 protected:
  // Matches job() field by field under other names: reply answers AUTO_REPLY, and scope answers
  // mail_scope. A change to one helper needs the same change in the other.
  Json plan() const {
    return Json{{"account_id", "acc"}, {"message_id", "m1"}, {"scope", "scope-1"}, {"device_id", std::string(kBinding)},
                {"action", "reply"}, {"payload", {{"text", "Hello"}}}, {"owner_hash", "o"}, {"fixture_mode", false}};
  }
  // The id is computed from the plan passed in, so a bent plan still has a correct digest. Such a
  // case can then fail only on the comparison with the queued job.
  Json intent(const Json& immutable, std::string state = "PLANNED") const {
    const std::string id = base::json_digest(immutable);
    return Json{{"id", id}, {"plan_hash", id}, {"immutable", immutable}, {"state", state}};
  }
  Json job() const {
    return Json{{"id", "j1"}, {"action", "AUTO_REPLY"}, {"status", "AWAITING_REVIEW"}, {"account_id", "acc"},
                {"message_id", "m1"}, {"mail_scope", "scope-1"}, {"payload", {{"text", "Hello"}}}, {"approval_token", "t0"}};
  }
  // Replaces the whole document, so the job is at index 0 and nothing carries over from the
  // previous case.
  void store_job(const Json& j) {
    Json d = default_family_document();
    d["queue"] = Json::array({j});
    put_document(d);
  }
};

TEST_F(FamilyJobStepsTest, ThePlanIsBoundOnlyWhenItIsTheQueuedJobsPlan) {
  struct Case {
    const char* name;
    std::function<void(Json& intent, Json& job)> bend;
    std::string want;
  };
  // Binding refuses in three ways: the intent is not consistent in itself, the job is no longer
  // waiting, or a consistent plan differs from the job. The added recipient shows that the payload
  // is compared whole, not just its text. A local job has no House plan and gets its own error.
  const Case kCases[] = {
      {"the plan", {}, ""},
      {"id not the plan's digest", [](Json& i, Json&) { i["id"] = i["plan_hash"] = std::string(64, '0'); }, "FAMILY_INTENT_BINDING"},
      {"id and plan_hash differ", [](Json& i, Json&) { i["plan_hash"] = std::string(64, '0'); }, "FAMILY_INTENT_BINDING"},
      {"not planned", [](Json& i, Json&) { i["state"] = "APPROVED"; }, "FAMILY_INTENT_BINDING"},
      {"job not waiting", [](Json&, Json& j) { j["status"] = "CANCELLED"; }, "FAMILY_INTENT_BINDING"},
      {"another device", [this](Json& i, Json&) { Json p = plan(); p["device_id"] = "dev-x"; i = intent(p); }, "FAMILY_INTENT_BINDING"},
      {"another message", [this](Json& i, Json&) { Json p = plan(); p["message_id"] = "m2"; i = intent(p); }, "FAMILY_INTENT_BINDING"},
      {"another scope", [this](Json& i, Json&) { Json p = plan(); p["scope"] = "scope-2"; i = intent(p); }, "FAMILY_INTENT_BINDING"},
      {"text differs by one character", [this](Json& i, Json&) { Json p = plan(); p["payload"]["text"] = "Hellp"; i = intent(p); }, "FAMILY_INTENT_BINDING"},
      {"a recipient added", [this](Json& i, Json&) { Json p = plan(); p["payload"]["recipient"] = "a@b"; i = intent(p); }, "FAMILY_INTENT_BINDING"},
      {"junk planned as reply", [](Json&, Json& j) { j["action"] = "JUNK"; }, "FAMILY_INTENT_BINDING"},
      {"a local job", [](Json&, Json& j) { j["action"] = "FILE_MEMORY"; }, "FAMILY_ACTION"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json i = intent(plan());
    Json j = job();
    // The first case has no bend, and calling an empty std::function would throw.
    if (c.bend) c.bend(i, j);
    store_job(j);
    auto bound = bind_family_job_intent(root(), kBinding, Json("j1"), i, env_.store);
    EXPECT_EQ(bound ? std::string() : bound.error(), c.want);
    if (bound) {
      EXPECT_EQ((*bound)["queued"]["review_plan"], plan());
      // Binding issues a new token that covers the plan, so the token from before the binding no
      // longer matches.
      EXPECT_NE((*bound)["queued"]["approval_token"], "t0");
      EXPECT_EQ(stored()["queue"][0], (*bound)["queued"]);
    } else {
      EXPECT_EQ(stored()["queue"][0], j) << "the queued job stays as it was";
    }
  }
}

TEST_F(FamilyJobStepsTest, ResultsAreRecordedOnlyForTheBoundPlanWithACheckedReceipt) {
  Json p = plan();
  // Changed before the digest is taken, so the id fits the move_junk plan. The receipts below then
  // report a result of moved.
  p["action"] = "move_junk";
  const Json i = intent(p);
  Json bound = job();
  bound["status"] = "APPROVED_NEEDS_CONNECTOR";
  bound["intent_id"] = i["id"];
  bound["plan_hash"] = i["plan_hash"];
  bound["review_plan"] = p;
  // Builds a full COMPLETED answer: the House's receipt wraps the executor's, and the approval id
  // "ap" and the plan hash tie both to the intent. Each failing case breaks one of these links.
  auto completed = [&](std::function<void(Json& hb, Json& eb)> bend) {
    Json hb{{"schema", "brask.tolva.mail-house-receipt.v1"}, {"approval_id", "ap"}, {"plan_hash", i["id"]},
            {"device_id", std::string(kBinding)}, {"owner_hash", "o"}, {"account_id", "acc"}, {"action", "move_junk"},
            {"fixture_mode", false}};
    Json eb{{"schema", "brask.tolva.mail-execution-receipt.v1"}, {"approval_id", "ap"}, {"plan_hash", i["id"]},
            {"device_id", std::string(kBinding)}, {"action", "move_junk"}, {"fixture_mode", false}, {"status", "SUCCEEDED"},
            {"result", {{"moved", true}}}};
    if (bend) bend(hb, eb);
    // The executor's body is embedded only after the bend has run. Embedding it earlier would
    // store a copy that the bend no longer reaches.
    hb["execution_receipt"] = Json{{"body", eb}};
    Json answer = i;
    answer["state"] = "COMPLETED";
    answer["approval"] = Json{{"body", {{"approval_id", "ap"}}}};
    answer["receipt"] = Json{{"body", hb}};
    return Json{{"ok", true}, {"intent", answer}};
  };
  // Takes Json rather than a string, so that a case can also pass a state that is not text.
  auto with_state = [&](Json state) {
    Json answer = i;
    answer["state"] = state;
    answer["last_code"] = "X";
    return Json{{"ok", true}, {"intent", answer}};
  };
  struct Case {
    const char* name;
    Json outcome;
    std::string want;
    // The defaults serve the refused cases, whose loop pass ends before status and retry are
    // compared.
    Json status = "APPROVED_NEEDS_CONNECTOR";
    Json retry = nullptr;
  };
  // The plan's content changes while id and plan_hash stay, so comparing the hashes alone would
  // not notice it.
  Json other_plan = with_state("PENDING");
  other_plan["intent"]["immutable"]["owner_hash"] = "x";
  Json no_receipt = completed({});
  no_receipt["intent"].erase("receipt");
  // Only PENDING and RECEIPT_PENDING allow a retry. An unknown state or a failed call is still
  // recorded, with retry off. For completion the result must be exactly {"moved": true}: an extra
  // member is refused just as a false value is.
  const Case kCases[] = {
      {"completed", completed({}), "", "COMPLETED_MIRELL", false},
      {"pending", with_state("PENDING"), "", "APPROVED_NEEDS_CONNECTOR", true},
      {"receipt pending", with_state("RECEIPT_PENDING"), "", "APPROVED_NEEDS_CONNECTOR", true},
      {"another state", with_state("STUCK"), "", "APPROVED_NEEDS_CONNECTOR", false},
      {"a failed call", Json{{"ok", false}, {"error", "HOUSE_OFFLINE: refused"}}, "", "APPROVED_NEEDS_CONNECTOR", false},
      {"state not text", with_state(3), "FAMILY_RESULT_STATE"},
      {"another plan", other_plan, "FAMILY_INTENT_BINDING"},
      {"no receipt", no_receipt, "FAMILY_RECEIPT_REQUIRED"},
      {"execution failed", completed([](Json&, Json& eb) { eb["status"] = "FAILED"; }), "FAMILY_RECEIPT_BINDING"},
      {"moved false", completed([](Json&, Json& eb) { eb["result"] = {{"moved", false}}; }), "FAMILY_RECEIPT_BINDING"},
      {"result with more", completed([](Json&, Json& eb) { eb["result"]["delivered"] = true; }), "FAMILY_RECEIPT_BINDING"},
      {"receipt of another approval", completed([](Json& hb, Json&) { hb["approval_id"] = "ap2"; }), "FAMILY_RECEIPT_BINDING"},
      {"executor of another schema", completed([](Json&, Json& eb) { eb["schema"] = "x"; }), "FAMILY_RECEIPT_BINDING"},
      {"for another device", completed([](Json& hb, Json&) { hb["device_id"] = "dev-x"; }), "FAMILY_RECEIPT_BINDING"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    store_job(bound);
    auto recorded = record_family_job_result(root(), kBinding, Json("j1"), c.outcome, env_.store);
    EXPECT_EQ(recorded ? std::string() : recorded.error(), c.want);
    const Json after = stored()["queue"][0];
    if (!c.want.empty()) {
      EXPECT_EQ(after, bound) << "nothing recorded";
      continue;
    }
    EXPECT_EQ(after["status"], c.status);
    EXPECT_EQ(after["retry_available"], c.retry);
  }
  // A job that is not waiting for the House takes no result.
  bound["status"] = "CANCELLED";
  store_job(bound);
  EXPECT_EQ(record_family_job_result(root(), kBinding, Json("j1"), completed({}), env_.store).error(), "FAMILY_JOB_STATE");
}

}  // namespace
}  // namespace tolva::family
