/*
 * Checks the sealed consent context, the record that says which route has consent and under which
 * scope. A builder fills its eight members and record_digest seals them together with the binding;
 * decision_context_valid accepts a context only if the seal and the rules of its scope both hold.
 * thread_grant_valid adds the rules of a thread grant on top. The tests first pin what the
 * builders write, then break one rule at a time, sealing again where a changed member would
 * otherwise be refused for its digest alone.
 */
#include "src/routing/decision_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/base/digest.hpp"
#include "tests/routing/routing_fixtures.hpp"

namespace tolva::routing {
namespace {

using namespace testing;

// The three scopes differ in which generation they carry: ONCE has neither, FOREVER the owner
// store's and a thread grant the session one, which is derived from the binding and thread id. An
// unused generation is written as null, not left out, so the size is eight in each case.
TEST(DecisionContext, BuildersWriteAllEightKeysAndSealThemForTheBinding) {
  const std::string binding = binding_a();
  struct Case {
    const char* name;
    Proof proof;
    const char* scope;
    const char* source;
    Json session_generation;
    Json owner_generation;
  };
  const Case kCases[] = {
      {"once", new_decision_context(binding, route(), "ONCE", std::nullopt), "ONCE", "TURN_OVERRIDE", nullptr, nullptr},
      {"forever", new_decision_context(binding, route(), "FOREVER", 7u), "FOREVER", "OWNER_STORE", nullptr, 7u},
      {"thread", thread_decision_context(binding, route(), "t-1"), "THIS_SESSION", "SESSION_STATE",
       thread_session_generation(binding, "t-1"), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json& context = c.proof.context;
    EXPECT_EQ(c.proof.status, "PENDING");
    EXPECT_EQ(context.size(), 8u);
    EXPECT_TRUE(base::json_equal(context["version"], Json(1)));
    EXPECT_EQ(context["scope"], c.scope);
    EXPECT_EQ(context["source"], c.source);
    EXPECT_TRUE(routes_equal(context["route"], route()));
    EXPECT_TRUE(base::json_equal(context["session_generation"], c.session_generation));
    EXPECT_TRUE(base::json_equal(context["owner_store_generation"], c.owner_generation));
    const std::string id = context["consent_record_id"];
    EXPECT_TRUE(id.starts_with("consent-"));
    EXPECT_EQ(id.size(), 8u + 48u);
    // The seal cannot cover its own member, so it is removed before the digest is computed afresh
    // over the binding and the rest.
    Json without = context;
    without.erase("consent_record_sha256");
    EXPECT_EQ(context["consent_record_sha256"],
              base::json_digest(Json{{"binding", binding}, {"record", without}}));
    EXPECT_TRUE(decision_context_valid(context, binding));
  }
}

TEST(DecisionContext, RecordDigestIsTheDigestOfTheCompactBindingAndRecordText) {
  // An independent known answer: the digest of the exact bytes the record digest must hash.
  const Json context = Json{{"version", 1}, {"scope", "ONCE"}, {"consent_record_sha256", "x"}};
  // Written out by hand: the members are sorted, so scope comes before version although the
  // context names version first, and the digest member is absent.
  const std::string text = R"({"binding":"b","record":{"scope":"ONCE","version":1}})";
  EXPECT_EQ(record_digest("b", context), base::digest(text));
}

TEST(DecisionContext, ValidityRefusesEveryBrokenRule) {
  const std::string binding = binding_a();
  const Json once = new_decision_context(binding, route(), "ONCE", std::nullopt).context;
  const Json forever = new_decision_context(binding, route(), "FOREVER", 3u).context;
  const Json thread = thread_decision_context(binding, route(), "t-1").context;
  // Changes a member and seals the context again, so only the rule under test is broken.
  auto resealed = [&](Json context, const std::function<void(Json&)>& change) {
    change(context);
    context["consent_record_sha256"] = record_digest(binding, context);
    return context;
  };
  struct Case {
    const char* name;
    Json context;
    std::string binding;
    bool want;
  };
  // The limits lie where the numbers change type or range: -1, 1.5 and null are refused as an
  // owner generation, the largest 64-bit unsigned value is accepted. A null member that the scope
  // does not use may be missing, but one holding a value, such as a session generation on ONCE, is
  // refused.
  const Case kCases[] = {
      {"once as built", once, binding, true},
      {"sealed for another binding", once, binding_b(), false},
      {"digest key missing", [&] { Json c = once; c.erase("consent_record_sha256"); return c; }(), binding, false},
      {"digest of other content", [&] { Json c = once; c["consent_record_id"] = "consent-x"; return c; }(), binding,
       false},
      {"forever generation -1", resealed(forever, [](Json& c) { c["owner_store_generation"] = -1; }), binding, false},
      {"forever generation 1.5", resealed(forever, [](Json& c) { c["owner_store_generation"] = 1.5; }), binding, false},
      {"forever generation null", resealed(forever, [](Json& c) { c["owner_store_generation"] = nullptr; }), binding,
       false},
      {"forever generation max", resealed(forever, [](Json& c) { c["owner_store_generation"] = UINT64_MAX; }), binding,
       true},
      {"once with a session generation", resealed(once, [](Json& c) { c["session_generation"] = "s-1"; }), binding,
       false},
      {"once without the null members",
       resealed(once, [](Json& c) { c.erase("session_generation"); c.erase("owner_store_generation"); }), binding, true},
      {"thread with an owner generation", resealed(thread, [](Json& c) { c["owner_store_generation"] = 1; }), binding,
       false},
      {"thread without session generation", resealed(thread, [](Json& c) { c.erase("session_generation"); }), binding,
       false},
      {"unknown scope", resealed(once, [](Json& c) { c["scope"] = "SOMETIMES"; }), binding, false},
      {"version 2", resealed(once, [](Json& c) { c["version"] = 2; }), binding, false},
      {"version 1.0", resealed(once, [](Json& c) { c["version"] = 1.0; }), binding, false},
      {"extra member", resealed(once, [](Json& c) { c["note"] = "x"; }), binding, false},
      {"route with an extra member", resealed(once, [](Json& c) { c["route"]["x"] = 1; }), binding, false},
      {"not an object", Json::array({1}), binding, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decision_context_valid(c.context, c.binding), c.want);
  }
}

TEST(DecisionContext, ThreadGrantValidity) {
  const std::string binding = binding_a();
  const std::string t256(256, 'x');
  const std::string t257(257, 'x');
  // 256 two-byte characters: the limit counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
  auto grant = [&](std::string id, std::string status = "ACTIVE") {
    // The same id goes into the grant and into its context, so the two agree until a case changes
    // one of them.
    ThreadGrant g{id, thread_decision_context(binding, route(), id)};
    g.proof.status = std::move(status);
    return g;
  };
  ThreadGrant other_thread = grant("t-1");
  // Changed after the context was sealed for t-1. The context alone stays valid; only the
  // comparison with the generation derived from t-2 can refuse it.
  other_thread.thread_id = "t-2";
  ThreadGrant session_generation = grant("t-1");
  session_generation.proof.context["session_generation"] = "session-abc";
  // Sealed again after the change, so the digest holds and the refusal comes from the generation
  // not being the one derived for the thread.
  session_generation.proof.context["consent_record_sha256"] = record_digest(binding, session_generation.proof.context);
  ThreadGrant forever{"t-1", new_decision_context(binding, route(), "FOREVER", 1u)};
  struct Case {
    const char* name;
    ThreadGrant grant;
    bool want;
  };
  const Case kCases[] = {
      {"as built", grant("t-1"), true},
      {"256 characters", grant(t256), true},
      {"256 two-byte characters", grant(wide), true},
      {"257 characters", grant(t257), false},
      {"empty thread id", grant(""), false},
      {"generation of another thread", other_thread, false},
      {"generation of the running session", session_generation, false},
      {"a FOREVER context", forever, false},
      {"unknown status", grant("t-1", "GRANTED"), false},
      {"every known status", grant("t-1", "REVOKE_PENDING"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thread_grant_valid(binding, c.grant), c.want);
  }
}

TEST(DecisionContext, RouteEqualityAndThreadGenerations) {
  Json reordered = *base::parse_json(R"({"route_generation":"gen-1","model_id":"model-1","provider":"anthropic","brain":"SOL"})");
  EXPECT_TRUE(routes_equal(route(), reordered));
  EXPECT_FALSE(routes_equal(route("gen-1"), route("gen-2")));
  // Numbers are compared with their type, so an integer 1 and a floating 1.0 differ, just as
  // version 1.0 is refused in a context.
  EXPECT_FALSE(routes_equal(Json(1), Json(1.0)));
  EXPECT_FALSE(routes_equal(route(), nullptr));
  EXPECT_TRUE(routes_equal(nullptr, nullptr));

  const std::string b = binding_a();
  EXPECT_EQ(thread_session_generation(b, "t-1"), thread_session_generation(b, "t-1"));
  EXPECT_NE(thread_session_generation(b, "t-1"), thread_session_generation(b, "t-2"));
  // A known answer: the tail is the digest of the compact array of binding and thread id, in that
  // order.
  EXPECT_EQ(thread_session_generation("b", "t"), "thread-" + base::digest(R"(["b","t"])"));
}

}  // namespace
}  // namespace tolva::routing
