// The mail orbit and mail work requests of a paired House client against the fake House's signed mail
// routes: what is sent, what is verified, and where an authority check stops a request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/house_client/mail_work.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using tolva::testing::FakeHouse;

// Each test starts from a paired client and an orbit holding one message, so a refusal comes from
// what the test itself changes. The fake House records the requests, and the tests compare that
// record as well as the answers.
class MailWorkTest : public testing::HouseHttpTest {
 protected:
  // The one message carries the account and id that plan_request() names, so an unbent plan finds
  // its source in the orbit.
  void SetUp() override {
    pair();
    FakeHouse::MailOrbit orbit;
    orbit.messages = {FakeHouse::mail_message(kMessage, "acc-1", "me@x.example", "news@y.example", "Garden news", true)};
    house_.set_mail_orbit(orbit);
  }

  // The paths (without query) of the requests that reached the fake.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // The prefix is cut by length, not matched: "/desktop/v1/mail/orbit" loses 11 characters and
    // becomes "/mail/orbit". A path shorter than the prefix would make substr throw.
    for (const auto& r : house_.requests()) out.push_back(r.method + " " + r.path.substr(std::string("/desktop/v1").size()));
    return out;
  }

  static Json plan_request() {
    return Json{{"op", "plan"}, {"account_id", "acc-1"}, {"message_id", kMessage}, {"action", "reply"},
                {"payload", {{"text", "Thank you"}}}};
  }

  static inline const std::string kMessage = std::string(64, '1');
};

TEST_F(MailWorkTest, TheOrbitIsFetchedSignedAndVerifiedForAFreshChallenge) {
  auto orbit = desktop().mail_orbit();
  ASSERT_TRUE(orbit) << orbit.error().display();
  EXPECT_EQ((*orbit)["scope"], std::string(64, 'a'));
  EXPECT_EQ((*orbit)["messages"][0]["id"], kMessage);
  // This has to be an ASSERT, because requests[1] is indexed below.
  ASSERT_EQ(paths(), (std::vector<std::string>{"GET /hello", "GET /mail/orbit"}));
  const auto requests = house_.requests();
  EXPECT_TRUE(requests[1].signature_ok);
  const std::string target = requests[1].target;
  // The 10 is the length of "challenge=". The rest of the target is taken, so the size check of 32
  // also requires the challenge to be the last query parameter.
  const std::string challenge = target.substr(target.find("challenge=") + 10);
  EXPECT_EQ(challenge.size(), 32u);
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);

  // An answer of another time, or bent after the House signed it, is refused.
  house_.set_mail_time(static_cast<double>(desktop().now()) - 120);
  EXPECT_EQ(desktop().mail_orbit().error(), HouseError::refused("MAIL_SCOPE_OR_FRESHNESS_INVALID"));
  // The shifted time is removed first, so the next refusal can only come from the bend.
  house_.set_mail_time(std::nullopt);
  house_.set_mail_bend({{}, [](const std::string&, Json& answer) { answer["scope"] = std::string(64, 'b'); }});
  EXPECT_EQ(desktop().mail_orbit().error(), HouseError::refused("MAIL_SIGNED_BODY_CHANGED"));
  // Without a pinned key nothing is believed.
  house_.set_mail_bend({});
  desktop().store_for_test().house_pubkey_b64.reset();
  EXPECT_EQ(desktop().mail_orbit().error(), HouseError::fake_house("House pin required"));
}

TEST_F(MailWorkTest, APlanIsApprovedAndDispatchedWithEveryAnswerVerified) {
  auto planned = desktop().mail_work(plan_request());
  ASSERT_TRUE(planned) << planned.error().display();
  const Json intent = (*planned)["intent"];
  EXPECT_EQ(intent["state"], "PLANNED");
  // The single mail_work call makes all four requests: it fetches the orbit itself before posting
  // the work, and each of the two is preceded by its own hello.
  ASSERT_EQ(paths(), (std::vector<std::string>{"GET /hello", "GET /mail/orbit", "GET /hello", "POST /mail/work"}));
  const auto requests = house_.requests();
  EXPECT_EQ(requests[3].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(requests[3].body, base::compact_json(plan_request())) << "the compact text, keys sorted";
  EXPECT_NE(requests[1].target.substr(requests[1].target.find('=')), requests[3].target.substr(requests[3].target.find('=')))
      << "orbit and work draw their own challenges";

  const std::string id = intent["id"];
  // The plan's id also serves as its plan_hash, so one value names the intent and pins the content
  // being approved. The order matters: the intent moves from PLANNED to APPROVED here, and to
  // COMPLETED by the dispatch below.
  auto approved = desktop().mail_work_while_authorized(
      Json{{"op", "approve"}, {"intent_id", id}, {"plan_hash", id}, {"nonce", "native-mail-review-" + std::string(48, '0')}},
      [] { return true; });
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_EQ((*approved)["intent"]["state"], "APPROVED");
  auto dispatched = desktop().mail_work_while_authorized(Json{{"op", "dispatch"}, {"intent_id", id}}, [] { return true; });
  ASSERT_TRUE(dispatched) << dispatched.error().display();
  EXPECT_EQ((*dispatched)["intent"]["state"], "COMPLETED");
  EXPECT_EQ((*dispatched)["intent"]["receipt"]["body"]["execution_receipt"]["body"]["result"], (Json{{"delivered", true}}));
}

TEST_F(MailWorkTest, ABentWorkAnswerIsRefused) {
  struct Case {
    const char* name;
    // The first function of a bend edits the body before it is signed, so the signature holds and
    // a later check must catch the change. The second edits the finished answer, which breaks the
    // signature.
    FakeHouse::MailBend bend;
    std::string want;
  };
  const Case kCases[] = {
      {"the orbit's challenge echoed", {[](const std::string& op, Json& body) {
         // The orbit is left alone because mail_work fetches it first; bending it too would end
         // the call before the work answer is reached.
         if (op != "orbit") body["challenge"] = std::string(32, '0');
       }, {}}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"the plan's text changed after signing", {{}, [](const std::string& op, Json& answer) {
         if (op == "plan") answer["intent"]["immutable"]["payload"]["text"] = "Other";
       }}, "MAIL_SIGNED_BODY_CHANGED"},
      {"a plan from a revision the orbit does not show", {[](const std::string& op, Json& body) {
         if (op != "plan") return;
         Json& intent = body["intent"];
         intent["immutable"]["message_revision"] = std::string(64, '0');
         // The digest is taken after the revision is changed and written to all three hash fields.
         // The plan therefore agrees with itself, and what remains wrong is that its revision
         // differs from the one in the orbit.
         const std::string id = base::json_digest(intent["immutable"]);
         intent["id"] = intent["plan_hash"] = intent["intent_hash"] = id;
       }, {}}, "MAIL_FRESH_SOURCE_CHANGED"},
      {"work for another device", {[](const std::string& op, Json& body) {
         if (op != "orbit") body["device_id"] = "dev-other";
       }, {}}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.set_mail_bend(c.bend);
    auto answer = desktop().mail_work(plan_request());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), HouseError::refused(c.want));
  }
}

TEST_F(MailWorkTest, TheAuthorityCheckStopsTheRequestAtEachOfItsFourPoints) {
  const std::vector<std::string> kOrbit = {"GET /hello", "GET /mail/orbit"};
  const std::vector<std::string> kOrbitAndHello = {"GET /hello", "GET /mail/orbit", "GET /hello"};
  // Indexed by point - 1. Points three and four both fall between the second hello and the POST,
  // so their paths are equal and only the count of calls tells them apart.
  const std::vector<std::vector<std::string>> kSentWhenFalseAt = {{}, kOrbit, kOrbitAndHello, kOrbitAndHello};
  for (int point = 1; point <= 4; ++point) {
    SCOPED_TRACE(point);
    // The fake keeps adding to its record, so it is emptied for each point.
    house_.clear_requests();
    int asked = 0;
    // Answers true until the call numbered point. With point = 3 the calls compare 1 < 3, 2 < 3
    // and 3 < 3, so the third is the first false one.
    auto answer = desktop().mail_work_while_authorized(Json{{"op", "status"}}, [&] { return ++asked < point; });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "REFUSED: MAIL_AUTHORITY_CHANGED");
    EXPECT_EQ(asked, point) << "not asked again after it answered false";
    EXPECT_EQ(paths(), kSentWhenFalseAt[point - 1]) << "nothing sent afterwards";
  }
  house_.clear_requests();
  int asked = 0;
  // The condition is true on every call; it is there to count them.
  auto answer = desktop().mail_work_while_authorized(Json{{"op", "status"}}, [&] { return ++asked > 0; });
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(asked, 4) << "four points, none while the orbit is fetched or after the answer";
  EXPECT_EQ(house_.mail_work_requests().back(), (Json{{"op", "status"}}));

  // A false first check wins over a request that would be refused; a bad request sends nothing.
  house_.clear_requests();
  // A JSON string is not a valid request, yet the authority error is the one reported, so that
  // check runs before the request is looked at.
  EXPECT_EQ(desktop().mail_work_while_authorized(Json("x"), [] { return false; }).error().detail, "MAIL_AUTHORITY_CHANGED");
  EXPECT_EQ(desktop().mail_work(Json("x")).error(), HouseError::refused("MAIL_REQUEST_INVALID"));
  EXPECT_TRUE(house_.requests().empty());
}

TEST_F(MailWorkTest, AnOrbitWithoutMailStopsTheWorkBeforeItIsSent) {
  FakeHouse::MailOrbit none;
  none.availability = "UNAVAILABLE";
  house_.set_mail_orbit(none);
  auto orbit = desktop().mail_orbit();
  ASSERT_TRUE(orbit) << orbit.error().display();
  EXPECT_EQ((*orbit)["availability"], "UNAVAILABLE");
  // Drops the requests of the direct fetch above, leaving only those mail_work makes.
  house_.clear_requests();
  EXPECT_EQ(desktop().mail_work(Json{{"op", "status"}}).error(), HouseError::refused("MAIL_UNAVAILABLE"));
  // An unavailable orbit is still a valid answer to mail_orbit(), but it ends mail_work straight
  // after the fetch, before even the second hello.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /hello", "GET /mail/orbit"}));
}

}  // namespace
}  // namespace tolva::house
