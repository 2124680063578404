/*
 * Checks how a decision on a proposal leaves the client: the digest that stands in for its
 * payload, the body sent, the path built from the proposal's id, and the House status that inline
 * decisions need. The House tests pair first, which also empties the fake House's log, so what it
 * then holds comes from the call under test. A decision that goes out leaves two entries, the
 * hello and then the signed request, which is why the checks read entry 1; a refused id leaves
 * none.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::HouseHttpTest;

// Written out rather than computed, so a change in how a null payload is hashed shows up. A
// proposal with no payload must give the same digest.
constexpr const char* kNullDigest = "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

// The two objects differ in member order at both levels, b before a and y before x, so equal
// digests show that the order in the proposal's text does not count.
TEST(PayloadDigest, KnownAnswersAndMemberOrder) {
  EXPECT_EQ(Desktop::payload_digest(Json(nullptr)), kNullDigest);
  const Json a = base::parse_json(R"({"b":1,"a":{"y":2,"x":3}})").value();
  const Json b = base::parse_json(R"({"a":{"x":3,"y":2},"b":1})").value();
  EXPECT_EQ(Desktop::payload_digest(a), Desktop::payload_digest(b));
}

TEST_F(HouseHttpTest, DecideSendsTheSignedRefusal) {
  pair();
  house_.set_reply("POST", "/mirell/proposals/prop-7/decision", 200, R"({"state":"REFUSED"})");
  struct Case {
    const char* name;
    std::string proposal;
    std::string want_body;
  };
  // The bodies are compared as whole text, so member order and spacing count too. A missing
  // payload and a null one both give kNullDigest, a note that is not text (5) becomes an empty
  // one, and the last payload comes as b, a while its digest is taken over a, b.
  const Case kCases[] = {
      {"no payload, no note", R"({"proposal_id":"prop-7"})",
       std::string(R"({"decision":"refuse","papa_note":"","payload_sha256":")") + kNullDigest +
           R"(","surface":"right-pane"})"},
      {"numeric note", R"({"proposal_id":"prop-7","papa_note":5,"payload":null})",
       std::string(R"({"decision":"refuse","papa_note":"","payload_sha256":")") + kNullDigest +
           R"(","surface":"right-pane"})"},
      {"note and payload", R"({"proposal_id":"prop-7","papa_note":"not now","payload":{"b":1,"a":2}})",
       R"({"decision":"refuse","papa_note":"not now","payload_sha256":")" +
           base::json_digest(base::parse_json(R"({"a":2,"b":1})").value()) + R"(","surface":"right-pane"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    auto answer = desktop().decide(base::parse_json(c.proposal).value(), false);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["state"], "REFUSED");
    const auto log = house_.requests();
    // Fatal because the lines below index the log: entry 1 exists only if both the hello and the
    // decision arrived.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].target, "/desktop/v1/mirell/proposals/prop-7/decision");
    EXPECT_EQ(log[1].body, c.want_body);
    EXPECT_EQ(log[1].headers.at("Content-Type"), "application/json");
    EXPECT_TRUE(log[1].signature_ok);
  }
}

TEST_F(HouseHttpTest, DecideApproveWord) {
  pair();
  house_.set_reply("POST", "/mirell/proposals/p/decision", 200, "{}");
  ASSERT_TRUE(desktop().decide(Json{{"proposal_id", "p"}}, true));
  EXPECT_TRUE(house_.requests().back().body.starts_with(R"({"decision":"approve",)"));
}

TEST_F(HouseHttpTest, DecideRefusesIdsThatAreNotOnePathSegment) {
  pair();
  struct Case {
    const char* name;
    Json proposal;
    std::string want_target;  // empty: refused before anything is sent
    std::string want_detail;
  };
  // The id 100%25 goes out as 100%2525: its percent sign becomes %25, so decoding once gives the
  // id back. The slashes of ../../routing-consent become %2F, which keeps it one segment, while a
  // bare .. has nothing to escape and is refused.
  const Case kCases[] = {
      {"no id", Json::object(), "", "no proposal_id"},
      {"numeric id", Json{{"proposal_id", 7}}, "", "no proposal_id"},
      {"not an object", Json::array(), "", "no proposal_id"},
      {"dot dot", Json{{"proposal_id", ".."}}, "", "proposal_id is not a path segment"},
      {"empty", Json{{"proposal_id", ""}}, "", "proposal_id is not a path segment"},
      {"slashes", Json{{"proposal_id", "../../routing-consent"}},
       "/desktop/v1/mirell/proposals/..%2F..%2Frouting-consent/decision", ""},
      // What a segment may hold stays literal, so a House routing on the raw path sees the id itself.
      {"colon, plus, equals, at", Json{{"proposal_id", "p:1+2=3@h"}}, "/desktop/v1/mirell/proposals/p:1+2=3@h/decision",
       ""},
      {"other sub-delims and unreserved", Json{{"proposal_id", "a!$&'()*,;b-._~Z9"}},
       "/desktop/v1/mirell/proposals/a!$&'()*,;b-._~Z9/decision", ""},
      {"three dots are a name", Json{{"proposal_id", "..."}}, "/desktop/v1/mirell/proposals/.../decision", ""},
      // What could change the request target is escaped.
      {"query and fragment", Json{{"proposal_id", "a?b#c"}}, "/desktop/v1/mirell/proposals/a%3Fb%23c/decision", ""},
      {"percent", Json{{"proposal_id", "100%25"}}, "/desktop/v1/mirell/proposals/100%2525/decision", ""},
      {"space and tab", Json{{"proposal_id", "a b\tc"}}, "/desktop/v1/mirell/proposals/a%20b%09c/decision", ""},
      {"control bytes", Json{{"proposal_id", "a\x01\x1f\x7f"}}, "/desktop/v1/mirell/proposals/a%01%1F%7F/decision",
       ""},
      {"non-ASCII", Json{{"proposal_id", "caf\xc3\xa9"}}, "/desktop/v1/mirell/proposals/caf%C3%A9/decision", ""},
      {"backslash and brackets", Json{{"proposal_id", "a\\[b]{c}"}},
       "/desktop/v1/mirell/proposals/a%5C%5Bb%5D%7Bc%7D/decision", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    auto answer = desktop().decide(c.proposal, false);
    if (c.want_target.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), HouseError::protocol(c.want_detail));
      // Not even the hello has gone out, so the id is checked before any traffic.
      EXPECT_TRUE(house_.requests().empty());
    } else {
      const auto log = house_.requests();
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1].target, c.want_target);
      EXPECT_TRUE(log[1].signature_ok);
    }
  }
}

TEST_F(HouseHttpTest, InlineDecisionsNeedTheRightPaneContext) {
  pair();
  const std::string kNeedsUpdate =
      "REFUSED: Your House needs the right-pane update before it can record decision context. Nothing ran.";
  struct Case {
    const char* name;
    std::string status;
    bool ok;
  };
  // The context must be exactly the text right-pane.v1: another version is refused like a missing
  // member or a number, with the same message.
  const Case kCases[] = {
      {"v1", R"({"desktop_decision_context":"right-pane.v1"})", true},
      {"v2", R"({"desktop_decision_context":"right-pane.v2"})", false},
      {"absent", R"({})", false},
      {"not a string", R"({"desktop_decision_context":1})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.set_reply("GET", "/house/status", 200, c.status);
    auto required = desktop().require_inline_decisions();
    if (c.ok) {
      EXPECT_TRUE(required) << required.error().display();
    } else {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().display(), kNeedsUpdate);
    }
  }
}

}  // namespace
}  // namespace tolva::house
