// The family command's job over a real House client folder: routing by op, the source stamp, the mail
// gate and the withdrawal of admitted mail while the House offers no mail, the policy mirror, cancel, and
// the command's counting of the owner's decisions.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "src/app/family_commands.hpp"
#include "src/base/digest.hpp"
#include "src/base/executor.hpp"
#include "src/family/family_job.hpp"
#include "src/house_client/house_client.hpp"
#include "tests/family/family_fixture.hpp"

namespace tolva::family {
namespace {

using testing::FamilyTest;
using testing::kBinding;

class FamilyJobTest : public FamilyTest {
 protected:
  FamilyJobTest() {
    auto opened = house::Desktop::open(tmp_.path());
    EXPECT_TRUE(opened.has_value());
    if (opened) desktop_ = std::make_unique<base::Guarded<house::Desktop>>(std::move(*opened));
    stamp_.routing_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    stamp_.family_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    house_.root = tmp_.path();
    house_.binding = std::string(kBinding);
    house_.mail_work = [this](const Json& request, const std::function<bool()>* check) -> Result<Json> {
      // Like the House client: the authority check runs before anything is sent.
      if (check && !(*check)()) return fail("REFUSED: MAIL_AUTHORITY_CHANGED");
      sent_.push_back(request);
      if (house_answers_.empty()) return fail("HOUSE_OFFLINE: connection refused");
      Result<Json> next = house_answers_.front();
      house_answers_.erase(house_answers_.begin());
      if (during_call_) during_call_();
      return next;
    };
  }

  std::string device_binding() { return (*desktop_->lock())->store().device_id; }

  // The job through the real House client (this build's House offers no mail).
  Result<Json> job(const Json& request) { return family_job(request, *desktop_, stamp_, env_); }
  // The job through `house_`, a House whose mail answers the test scripts.
  Result<Json> scripted(const Json& request) { return run_family_job(request, house_, stamp_, env_); }

  std::unique_ptr<base::Guarded<house::Desktop>> desktop_;
  FamilySourceStamp stamp_;
  FamilyHouse house_;
  std::vector<Json> sent_;
  std::vector<Result<Json>> house_answers_;
  std::function<void()> during_call_;
};

TEST_F(FamilyJobTest, GetAnswersTheDataBoundToTheHouseClientsDeviceAndRefusesOtherKeys) {
  auto answer = job(Json{{"op", "get"}, {"expected_generation", 3}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["data"], default_family_document());

  auto put = job(Json{{"op", "account_put"}, {"expected_generation", 0},
                      {"account", {{"name", "Ann"}, {"provider", "p"}, {"address", "a@b"}, {"category", "WORK"}}}});
  ASSERT_TRUE(put.has_value()) << put.error();
  const Json sealed = *base::parse_general_json(tolva::testing::read_file(file()));
  EXPECT_EQ(sealed["owner"], family_owner_digest(device_binding())) << "the binding is the House client's device id";

  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"get with an id", {{"op", "get"}, {"id", "x"}}, "FAMILY_UNKNOWN_FIELD"},
      {"learn_mail with a payload", {{"op", "learn_mail"}, {"payload", {}}}, "FAMILY_UNKNOWN_FIELD"},
      {"op not text", {{"op", 7}, {"expected_generation", 1}}, "FAMILY_OP"},
      {"not an object", "get", "FAMILY_OBJECT_REQUIRED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = job(c.request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.want);
  }
}

TEST_F(FamilyJobTest, APoisonedHouseClientLockAnswersItsSentence) {
  try {
    auto held = desktop_->lock();
    throw 1;
  } catch (int) {
  }
  auto answer = job(Json{{"op", "get"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Native routing state is held. Your draft stays here.");
}

TEST_F(FamilyJobTest, LearningWithoutAHouseOrbitWithdrawsTheAdmittedMail) {
  house_.binding = device_binding();
  Json data = default_family_document();
  data["generation"] = 5;
  data["mail_scope"] = "scope-1";
  data["mail_observed_at"] = clock_.unix_seconds();
  data["messages"] = Json::array({Json{{"id", "m1"}, {"source_account", "acc"}}});
  data["interests"] = Json::array({
      Json{{"id", "u"}, {"status", "USER"},
           {"provenance", Json::array({Json{{"message_id", "m1"}}, Json{{"note", "owner"}}, Json{{"scope", "scope-1"}}})}},
      Json{{"id", "inf"}, {"status", "INFERRED"}, {"provenance", Json::array()}},
  });
  data["memories"] = Json::array({Json{{"id", "mm"}, {"kind", "MAIL_INTEREST"}}, Json{{"id", "own"}, {"kind", "NOTE"}}});
  data["projects"] = Json::array({Json{{"id", "pm"}, {"origin", "MAIL_INTEREST"}}, Json{{"id", "po"}}});
  data["queue"] = Json::array({Json{{"id", "j1"}, {"action", "JUNK"}, {"status", "AWAITING_REVIEW"}},
                               Json{{"id", "j2"}, {"action", "BLACKLIST"}, {"status", "COMPLETED_LOCAL"}},
                               Json{{"id", "j3"}, {"action", "FILE_MEMORY"}, {"status", "AWAITING_REVIEW"}},
                               Json{{"id", "j4"}, {"action", "AUTO_REPLY"}, {"status", "APPROVED_NEEDS_CONNECTOR"}},
                               Json{{"id", "j5"}, {"action", "JUNK"}, {"status", "COMPLETED_MIRELL"}},
                               Json{{"id", "j6"}, {"action", "WRITE_EMAIL"}, {"status", "CANCELLED"}}});
  tolva::testing::write_file(file(), base::compact_json(Json{{"data", data}, {"owner", family_owner_digest(device_binding())}}));

  auto answer = job(Json{{"op", "learn_mail"}, {"expected_generation", 5}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "FAMILY_MAIL_UNAVAILABLE");
  Json after = *apply_family_op(tmp_.path(), device_binding(), Json{{"op", "get"}}, env_);
  after = after["data"];
  EXPECT_EQ(after["generation"], 6);
  EXPECT_EQ(after["mail_scope"], nullptr);
  EXPECT_EQ(after["mail_observed_at"], nullptr);
  EXPECT_EQ(after["messages"], Json::array());
  EXPECT_EQ(after["interests"], Json::array({Json{{"id", "u"}, {"status", "USER"}, {"provenance", Json::array({Json{{"note", "owner"}}})}}}));
  EXPECT_EQ(after["memories"], Json::array({Json{{"id", "own"}, {"kind", "NOTE"}}}));
  EXPECT_EQ(after["projects"], Json::array({Json{{"id", "po"}}}));
  // Open mail jobs lose their standing; what was finished or decided survives a passing outage.
  const char* const kStatuses[] = {"INVALID_SCOPE", "COMPLETED_LOCAL", "AWAITING_REVIEW", "INVALID_SCOPE",
                                   "COMPLETED_MIRELL", "CANCELLED"};
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) EXPECT_EQ(after["queue"][i]["status"], kStatuses[i]) << i;

  answer = job(Json{{"op", "learn_mail"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "FAMILY_MAIL_UNAVAILABLE");
  EXPECT_EQ((*apply_family_op(tmp_.path(), device_binding(), Json{{"op", "get"}}, env_))["data"]["generation"], 6)
      << "nothing left to withdraw: no write";
}

TEST_F(FamilyJobTest, MailRequestsStopAtTheMailGateAndLocalJobsNeedNoHouse) {
  Json data = default_family_document();
  data["mail_scope"] = "scope-1";
  data["mail_observed_at"] = clock_.unix_seconds();
  data["messages"] = Json::array({Json{{"id", "m1"}, {"source_account", "acc"}, {"digest", "d"}, {"recipient", "x@y"}}});
  data["queue"] = Json::array({Json{{"id", "j1"}, {"action", "BLACKLIST"}, {"status", "AWAITING_REVIEW"}, {"approval_token", "t"}}});
  put_document(data);
  struct Case {
    const char* name;
    Json request;
  };
  const Case kCases[] = {
      {"queue JUNK", {{"op", "queue"}, {"action", "JUNK"}, {"payload", Json::object()}, {"account_id", "acc"}, {"message_id", "m1"}}},
      {"queue WRITE_EMAIL", {{"op", "queue"}, {"action", "WRITE_EMAIL"}, {"payload", {{"text", "Hi"}}}}},
      {"approve a BLACKLIST job", {{"op", "approve"}, {"id", "j1"}, {"token", "t"}}},
      {"retry a BLACKLIST job", {{"op", "retry"}, {"id", "j1"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json request = c.request;
    request["expected_generation"] = 0;
    auto answer = scripted(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "FAMILY_MAIL_STALE");
  }
  auto queued = scripted(Json{{"op", "queue"}, {"expected_generation", 0}, {"action", "FILE_MEMORY"},
                              {"payload", {{"title", "t"}, {"text", "x"}}}});
  ASSERT_TRUE(queued.has_value()) << queued.error();
  EXPECT_EQ((*queued)["queued"]["status"], "AWAITING_REVIEW");
  EXPECT_TRUE(sent_.empty()) << "no House call at all";
}

TEST_F(FamilyJobTest, ThePolicyIsStoredAndItsHouseMirrorHeldWhenTheClientIsNotPaired) {
  const Json policy{{"auto_reply", false}, {"auto_junk", true}, {"auto_memory", true}, {"calendar_sync", false},
                    {"mobile_sync", false}, {"reply_template", ""}, {"blacklist", {"spam@x.example"}}};
  auto answer = job(Json{{"op", "policy_put"}, {"expected_generation", 0}, {"policy", policy}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["policy_sync"], (Json{{"error", "LOCAL: device not paired"}, {"status", "HOLD"}}));
  EXPECT_EQ((*answer)["data"]["policy"], policy);
  EXPECT_EQ((*answer)["data"]["generation"], 1);
}

TEST_F(FamilyJobTest, ThePolicyMirrorSendsTheLocalBlacklistUnderTheHousesRevision) {
  const Json house_policy{{"revision", "rev-1"}, {"blacklist", {"old@x"}}, {"auto_replies", {{{"to", "a@b"}}}}, {"quiet", true}};
  for (bool auto_reply : {false, true}) {
    SCOPED_TRACE(auto_reply);
    sent_.clear();
    house_answers_ = {Json{{"data", {{"policy", house_policy}}}}, Json{{"ok", true}, {"revision", "rev-2"}}};
    const Json policy{{"auto_reply", auto_reply}, {"auto_junk", false}, {"auto_memory", true}, {"calendar_sync", false},
                      {"mobile_sync", false}, {"reply_template", "Back soon"}, {"blacklist", {"spam@x.example"}}};
    auto answer = scripted(change(Json{{"op", "policy_put"}, {"policy", policy}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["policy_sync"], (Json{{"evidence", {{"ok", true}, {"revision", "rev-2"}}}, {"status", "HOUSE_COMMITTED"}}));
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0], (Json{{"op", "status"}}));
    const Json& put = sent_[1];
    EXPECT_EQ(put["op"], "policy_put");
    EXPECT_EQ(put["expected_revision"], "rev-1");
    EXPECT_TRUE(put["nonce"].get<std::string>().starts_with("native-policy-review-"));
    EXPECT_TRUE(put["rules"]["revision"].get<std::string>().starts_with("family-policy-"));
    EXPECT_EQ(put["rules"]["blacklist"], Json::array({"spam@x.example"}));
    EXPECT_EQ(put["rules"]["quiet"], true) << "the House's other rules pass through";
    EXPECT_EQ(put["rules"]["auto_replies"], auto_reply ? house_policy["auto_replies"] : Json::array());
  }
}

TEST_F(FamilyJobTest, AnOwnerDecisionOrRoutingChangeStopsAnOlderJob) {
  stamp_.family_counter->store(1);  // a decision came after this job's stamp
  auto answer = scripted(Json{{"op", "account_remove"}, {"id", "x"}, {"expected_generation", 0}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "FAMILY_SOURCE_CHANGED");
  stamp_.family_counter->store(0);
  stamp_.routing_counter->store(4);
  answer = scripted(Json{{"op", "get"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "FAMILY_SOURCE_CHANGED");
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing was written";

  // A consent change while the policy mirror is with the House: the local policy stays written.
  stamp_.routing_counter->store(0);
  house_answers_ = {Json{{"data", {{"policy", nullptr}}}}, Json{{"ok", true}}};
  during_call_ = [this] { stamp_.routing_counter->store(1); };
  const Json policy{{"auto_reply", false}, {"auto_junk", false}, {"auto_memory", true}, {"calendar_sync", false},
                    {"mobile_sync", false}, {"reply_template", ""}, {"blacklist", Json::array()}};
  answer = scripted(Json{{"op", "policy_put"}, {"expected_generation", 0}, {"policy", policy}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "FAMILY_SOURCE_CHANGED");
  EXPECT_EQ(stored()["generation"], 1);
  EXPECT_EQ(sent_.back()["op"], "status") << "the change stopped the policy write at the House";
}

TEST_F(FamilyJobTest, CancelEndsAnOpenJobAndAsksTheHouseOnlyForABoundIntent) {
  Json data = default_family_document();
  data["queue"] = Json::array({Json{{"id", "j1"}, {"action", "FILE_MEMORY"}, {"status", "AWAITING_REVIEW"}},
                               Json{{"id", "j2"}, {"action", "JUNK"}, {"status", "APPROVED_NEEDS_CONNECTOR"}, {"intent_id", "abc"}},
                               Json{{"id", "j3"}, {"action", "FILE_MEMORY"}, {"status", "COMPLETED_LOCAL"}}});
  put_document(data);

  auto answer = scripted(Json{{"op", "cancel"}, {"id", "j1"}, {"expected_generation", 0}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["data"]["queue"][0]["status"], "CANCELLED");
  EXPECT_EQ((*answer)["data"]["queue"][0]["retry_available"], false);
  EXPECT_TRUE(sent_.empty());

  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"a bound intent, House unreachable", {{"op", "cancel"}, {"id", "j2"}, {"expected_generation", 1}}, "HOUSE_OFFLINE: connection refused"},
      {"a completed job", {{"op", "cancel"}, {"id", "j3"}, {"expected_generation", 1}}, "FAMILY_JOB_STATE"},
      {"stale before the job is looked at", {{"op", "cancel"}, {"id", "none"}, {"expected_generation", 0}}, "FAMILY_STALE_GENERATION"},
      {"no such job", {{"op", "cancel"}, {"id", "none"}, {"expected_generation", 1}}, "FAMILY_JOB"},
      {"another key", {{"op", "cancel"}, {"id", "j2"}, {"token", "t"}, {"expected_generation", 1}}, "FAMILY_UNKNOWN_FIELD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = scripted(c.request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.want);
  }
  EXPECT_EQ(sent_, std::vector<Json>({Json{{"intent_id", "abc"}, {"op", "cancel"}}}));
  EXPECT_EQ(stored()["queue"][1]["status"], "APPROVED_NEEDS_CONNECTOR") << "the job stays as it was";

  house_answers_ = {Json{{"ok", true}}};
  answer = scripted(Json{{"op", "cancel"}, {"id", "j2"}, {"expected_generation", 1}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["data"]["queue"][1]["status"], "CANCELLED");
}

TEST_F(FamilyJobTest, TheMailGateWantsAFreshOrbitOfThisScopeWithExactlyTheStoredMessages) {
  const std::int64_t now = clock_.unix_seconds();
  const Json message{{"id", "m1"}, {"source_account", "acc"}, {"sender", "news@x"}};
  Json data = default_family_document();
  data["mail_scope"] = "scope-1";
  data["messages"] = Json::array({Json{{"id", "m1"}, {"source_account", "acc"},
                                       {"digest", base::json_digest(Json::array({"scope-1", "acc", "m1", message}))}}});
  put_document(data);
  auto orbit = [&](Json patch) {
    Json o{{"availability", "READY"}, {"schema", "brask.tolva.mail-orbit.v1"}, {"scope", "scope-1"},
           {"observed_at", now}, {"messages", Json::array({message})}};
    o.merge_patch(patch);
    return o;
  };
  const Json changed{{"id", "m1"}, {"source_account", "acc"}, {"sender", "other@x"}};
  struct Case {
    const char* name;
    Json orbit;
    std::string want;
  };
  const Case kCases[] = {
      {"fresh and exact", orbit(Json::object()), ""},
      {"300 s old", orbit({{"observed_at", now - 300}}), ""},
      {"fractional", orbit({{"observed_at", static_cast<double>(now) - 299.5}}), ""},
      {"301 s old", orbit({{"observed_at", now - 301}}), "FAMILY_MAIL_STALE"},
      {"31 s ahead", orbit({{"observed_at", now + 31}}), "FAMILY_MAIL_STALE"},
      {"not ready", orbit({{"availability", "UNAVAILABLE"}}), "FAMILY_MAIL_STALE"},
      {"another schema", orbit({{"schema", "brask.tolva.mail-orbit.v2"}}), "FAMILY_MAIL_STALE"},
      {"another scope", orbit({{"scope", "scope-2"}}), "FAMILY_MAIL_STALE"},
      {"no messages list", orbit({{"messages", nullptr}}), "FAMILY_MAIL_UNAVAILABLE"},
      {"one message more", orbit({{"messages", Json::array({message, message})}}), "FAMILY_MESSAGE_CHANGED"},
      {"a changed message", orbit({{"messages", Json::array({changed})}}), "FAMILY_MESSAGE_CHANGED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto gate = family_mail_availability(tmp_.path(), kBinding, c.orbit, env_.store);
    EXPECT_EQ(gate ? std::string() : gate.error(), c.want);
  }
}

TEST(FamilyCommand, OnlyTheFourOwnerDecisionsAreCounted) {
  struct Case {
    Json request;
    bool counted;
  };
  const Case kCases[] = {
      {{{"op", "cancel"}}, true},          {{{"op", "approve"}}, true},   {{{"op", "policy_put"}}, true},
      {{{"op", "account_remove"}}, true},  {{{"op", "Approve"}}, false},  {{{"op", "approve "}}, false},
      {{{"op", "get"}}, false},            {{{"op", "account_put"}}, false}, {{{"op", 3}}, false},
      {Json::array({"approve"}), false},   {Json::object(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(app::is_family_decision(c.request), c.counted);
  }
}

// The fault this catches: a decision that reads the counter back after raising it can see a second
// decision's increment as its own, and its job then misses FAMILY_SOURCE_CHANGED. Decisions taken at once
// on several threads must each keep a value of their own, and only the last one finds the counter as it
// saw it.
TEST(FamilyCommand, DecisionsAtOnceEachKeepTheValueOfTheirOwnIncrement) {
  constexpr int kThreads = 4;
  constexpr int kDecisions = 20000;
  app::RoutingHandle routing{nullptr, app::new_counter()};
  app::Family family;
  const Json decision = {{"op", "approve"}};
  std::atomic<bool> go{false};
  std::vector<std::vector<FamilySourceStamp>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kDecisions; ++i) stamps[t].push_back(app::family_source_stamp(decision, routing, family));
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> seen;
  int unchanged = 0;
  for (const auto& per_thread : stamps) {
    for (const auto& stamp : per_thread) {
      seen.insert(stamp.family_seen);
      if (family_sources_unchanged(stamp)) ++unchanged;
    }
  }
  const std::uint64_t total = kThreads * kDecisions;
  EXPECT_EQ(seen.size(), total) << "two decisions carried the same value";
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), total);
  EXPECT_EQ(unchanged, 1) << "only the last decision may find its value current";
}

TEST_F(FamilyJobTest, TheCommandCountsADecisionBeforeItsJobAndCarriesTheNewValue) {
  app::House house{std::shared_ptr<base::Guarded<house::Desktop>>(std::move(desktop_))};
  app::RoutingHandle routing{nullptr, app::new_counter()};
  app::Family family;
  base::Executor executor(1);
  auto answer = app::tolva_family(Json{{"op", "account_remove"}, {"id", "x"}, {"expected_generation", 0}}, house, routing,
                                  family, executor);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->resolved) << answer->value.dump();
  EXPECT_EQ(family.counter->load(), 1u);
  answer = app::tolva_family(Json{{"op", "get"}, {"id", "x"}}, house, routing, family, executor);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, app::Answer::reject(Json("FAMILY_UNKNOWN_FIELD")));
  EXPECT_EQ(family.counter->load(), 1u);
}

}  // namespace
}  // namespace tolva::family
