// The pure House views: the brain view, the journal thread identity and the open-proposals fold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/json.hpp"
#include "src/house/journal_thread_id.hpp"
#include "src/house/proposal_queue.hpp"
#include "src/house_client/brain_view.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_client.hpp"
#include "tests/house/house_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using house::bind_routing_thread;
using house::house_journal_thread_id;
using house::open_proposals;

namespace {

using base::Json;

// Unwraps the parse result at once, so it is meant for literals known to be valid JSON and not for
// testing parse failures.
Json parse(const std::string& text) { return base::parse_json(text).value(); }

// Expected and actual values are compared as compact text, so a member that is missing and a
// member that is null count as different results.
TEST(BrainView, ReducesAnyStatusToTheFixedShape) {
  struct Case {
    const char* name;
    std::string status;
    std::string want;
  };
  // Even without any brain data all five members are present and null. The keys stand in
  // alphabetical order because that is how the compact text lists them.
  const std::string kAllNull =
      R"({"active":null,"effort":null,"fallback":null,"lease":null,"model":null})";
  // Each member is checked by itself: one of the wrong type becomes null and its neighbours
  // survive. In "lease numbers" the integer 17 is kept, while the string "17" and the float 17.0
  // become null. In "lease limits" 18446744073709551615 still fits an unsigned 64-bit integer and
  // is kept, and one more becomes null, as does -1. age_days is looser and accepts the fraction
  // 1.5, but nothing below zero. A lease that is an object gives five members even if it held one;
  // a lease that is an array gives a single null.
  const Case kCases[] = {
      {"no brain", R"({"ok":true})", kAllNull},
      {"not an object", R"([1])", kAllNull},
      {"brain a string", R"({"brain":"x"})", kAllNull},
      {"lease an array", R"({"brain":{"model":"m","lease":[]}})",
       R"({"active":null,"effort":null,"fallback":null,"lease":null,"model":"m"})"},
      {"members of other types", R"({"brain":{"active":1,"model":"m","effort":"high","fallback":"f"}})",
       R"({"active":null,"effort":"high","fallback":"f","lease":null,"model":"m"})"},
      {"lease numbers",
       R"({"brain":{"lease":{"active":"a","since":17,"expires_at":"17","flips":17.0,"age_days":0}}})",
       R"({"active":null,"effort":null,"fallback":null,"lease":{"active":"a","age_days":0,"expires_at":null,)"
       R"("flips":null,"since":17},"model":null})"},
      {"lease limits",
       R"({"brain":{"lease":{"since":18446744073709551615,"expires_at":18446744073709551616,"flips":-1,)"
       R"("age_days":-0.5}}})",
       R"({"active":null,"effort":null,"fallback":null,"lease":{"active":null,"age_days":null,"expires_at":null,)"
       R"("flips":null,"since":18446744073709551615},"model":null})"},
      {"age fractional", R"({"brain":{"lease":{"age_days":1.5}}})",
       R"({"active":null,"effort":null,"fallback":null,"lease":{"active":null,"age_days":1.5,"expires_at":null,)"
       R"("flips":null,"since":null},"model":null})"},
      {"age negative", R"({"brain":{"lease":{"age_days":-1}}})",
       R"({"active":null,"effort":null,"fallback":null,"lease":{"active":null,"age_days":null,"expires_at":null,)"
       R"("flips":null,"since":null},"model":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::compact_json(house::brain_view_from(parse(c.status))), c.want);
  }
}

// Both fields are set here, even when the argument is an empty string. A row that needs a field to
// be absent has to reset it afterwards.
house::Store pinned(std::string id, std::string key) {
  house::Store store;
  store.house_id = std::move(id);
  store.house_pubkey_b64 = std::move(key);
  return store;
}

// The 32 bytes encode to 44 base64 characters, the last of them one "=" of padding. The "missing
// padding" row below relies on this when it keeps the first 43.
const std::string kKey = base::base64_encode(std::string(32, '\x01'));

// Pins the exact input of the digest, so a change to the label, the order of the three parts or
// the spacing shows up as a different id.
TEST(JournalThreadId, KnownAnswerOverTheCompactTriple) {
  auto id = house_journal_thread_id(pinned("house-1", kKey));
  ASSERT_TRUE(id);
  // Written out by hand: the digest of the exact compact text.
  const std::string text = "[\"brask.tolva.house-journal.v1\",\"house-1\",\"" + kKey + "\"]";
  // The expected value is built from the hand-written text and not through the JSON writer, so an
  // error in serialisation cannot cancel itself out on both sides.
  EXPECT_EQ(*id, "house-journal-" + base::sha256_hex(text));
  // The prefix "house-journal-" has 14 characters and the SHA-256 digest has 64 hex digits, which
  // makes 78.
  EXPECT_EQ(id->size(), 78u);
  // A second store with equal values gives the same id, so nothing but the pinned values, such as
  // a time or a random part, enters it.
  EXPECT_EQ(house_journal_thread_id(pinned("house-1", kKey)), id);
}

// All the unusable pins must end in the same error code, whichever of the two fields is at fault.
TEST(JournalThreadId, UnavailableWithoutAUsablePin) {
  struct Case {
    const char* name;
    house::Store store;
  };
  // The rows "no House id" and "no key" are not complete as written: the loop resets their field,
  // picking the row by its name. Renaming "no House id" here without changing the loop would leave
  // the id "x" beside a good key. White space around the id is refused and not trimmed, and that
  // includes the two-byte no-break space.
  const Case kCases[] = {
      {"no House id", pinned("x", kKey)},
      {"trailing space", pinned("house-1 ", kKey)},
      {"leading no-break space", pinned("\xc2\xa0house-1", kKey)},
      {"empty id", pinned("", kKey)},
      {"257 characters", pinned(std::string(257, 'h'), kKey)},
      {"no key", pinned("house-1", "")},
      {"31-byte key", pinned("house-1", base::base64_encode(std::string(31, '\x01')))},
      {"missing padding", pinned("house-1", kKey.substr(0, 43))},
      {"not base64", pinned("house-1", std::string(44, '*'))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the row's store is copied before a field is reset.
    house::Store store = c.store;
    if (std::string(c.name) == "no House id") store.house_id.reset();
    if (std::string(c.name) == "no key") store.house_pubkey_b64.reset();
    auto id = house_journal_thread_id(store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "JOURNAL_ID_UNAVAILABLE");
  }
  // 256 characters (code points, not bytes) are accepted.
  EXPECT_TRUE(house_journal_thread_id(pinned(std::string(256, 'h'), kKey)));
  // Each "\xc3\xa9" is one character in two bytes, so this id is 256 characters but 512 bytes
  // long. A limit counted in bytes would refuse it.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(house_journal_thread_id(pinned(wide, kKey)));
}

// One desktop serves every row, so each row sets or clears the pin itself and does not depend on
// what the row before it left.
TEST(BindRoutingThread, BindsOnlyTheFourThreadCommands) {
  tolva::testing::TempDir tmp;
  house::Desktop desktop = house::testing::open_ok(tmp.path());
  // Has the same prefix and length as a real thread id, so its refusal has to come from comparing
  // it with the paired House's own id and not from a format check.
  const std::string foreign = "house-journal-" + std::string(64, '0');

  struct Case {
    const char* name;
    bool paired;
    const char* command;
    std::string input;
    std::string want_code;   // empty: success
    bool want_inserted;
  };
  // Before pairing, an input without a thread id passes unbound, but one that names a thread fails
  // because there is no id to compare it with. After pairing, a missing id is filled in, while a
  // null counts as given and is refused as not current. The commands in the "not bound" rows
  // accept even another House's thread or the number 5, and an input that is an array passes
  // untouched.
  const Case kCases[] = {
      {"unbound before pairing", false, "tolva_routing_state_get", "{}", "", false},
      {"thread id before pairing", false, "tolva_routing_state_get", R"({"thread_id":"x"})",
       "JOURNAL_ID_UNAVAILABLE", false},
      {"inserted", true, "tolva_turn_send", "{}", "", true},
      {"other House's thread", true, "tolva_turn_send", R"({"thread_id":")" + foreign + "\"}", "THREAD_NOT_CURRENT",
       false},
      {"null thread id", true, "tolva_routing_consent_set", R"({"thread_id":null})", "THREAD_NOT_CURRENT", false},
      {"not bound: status", true, "tolva_turn_status_get", R"({"thread_id":")" + foreign + "\"}", "", false},
      {"not bound: rotate", true, "tolva_brain_rotate", R"({"thread_id":5})", "", false},
      {"not an object", true, "tolva_routing_consent_revoke", "[]", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.paired) {
      desktop.store_for_test().house_id = "house-1";
      desktop.store_for_test().house_pubkey_b64 = kKey;
    } else {
      desktop.store_for_test().house_id.reset();
      desktop.store_for_test().house_pubkey_b64.reset();
    }
    Json input = parse(c.input);
    // The binding edits the input in place, so a copy is kept to show that a refused or unbound
    // input comes back unchanged.
    const Json before = input;
    auto bound = bind_routing_thread(c.command, input, desktop);
    if (c.want_code.empty()) {
      EXPECT_TRUE(bound);
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error(), c.want_code);
    }
    if (c.want_inserted) {
      // The inserted id must equal the one derived directly from the same desktop.
      EXPECT_EQ(input["thread_id"], house_journal_thread_id(desktop).value());
      // Bound again with its own thread: accepted unchanged.
      Json again = input;
      EXPECT_TRUE(bind_routing_thread(c.command, again, desktop));
      EXPECT_EQ(again, input);
    } else {
      EXPECT_EQ(input, before);
    }
  }
}

// ---- open proposals

Json created(const std::string& id, const Json& payload) {
  // The payload goes in as given, whatever its JSON type, which lets a row pass plain text instead
  // of an object.
  return Json{{"type", "mirell.proposal.created"}, {"proposal_id", id}, {"payload", payload}};
}
Json event(const std::string& type, const std::string& id) { return Json{{"type", type}, {"proposal_id", id}}; }

// A routing-continuation creation that meets every condition.
Json continuation() {
  // The payload and the origin are each used twice, inside the plan and at the top level. Change
  // them here, before the digests are taken; a change to the finished event makes the copies or
  // digests disagree, which is what the "wrong digest" row does on purpose.
  const Json payload = {{"executable", false}, {"authority_class", "PLANNING_ONLY"}, {"step", "plan"}};
  const Json origin = {{"thread", "t-1"}};
  const Json plan = {{"schema", "brask.tolva.rc-proposal-plan.v1"}, {"payload", payload}, {"origin", origin}};
  // Taken before the event is built because it appears there twice, as plan_sha256 and as the tail
  // of the proposal id.
  const std::string plan_sha = base::json_digest(plan);
  return Json{{"type", "mirell.proposal.created"},
              {"proposal_id", "prop-rc-" + plan_sha},
              {"schema", "brask.tolva.rc-proposal.v1"},
              {"payload", payload},
              {"payload_sha256", base::json_digest(payload)},
              {"plan", plan},
              {"plan_sha256", plan_sha},
              {"origin", origin},
              {"status", "PLANNING_ONLY"},
              {"authority_effect", "NONE"},
              {"execution", "NOT_EXECUTED"},
              {"approval_required", true},
              {"approval_authority", "NONE"},
              {"execution_authority", "NONE"},
              {"continuation", "HOLD_ROUTING_CONTINUATION_UNAVAILABLE"}};
}

// Keeps the order of the entries, so comparing the result also checks the order in which proposals
// are listed.
std::vector<std::string> ids_of(const std::vector<Json>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e["proposal_id"].get<std::string>());
  return ids;
}

TEST(OpenProposals, FoldTable) {
  const Json p1 = {{"action", "buy"}};
  const Json p2 = {{"action", "sell"}};
  // An ordinary proposal that gains an origin, even an empty object, is judged as a continuation,
  // and it then fails because the rest of the conditions are not met.
  Json with_origin = created("prop-o", p1);
  with_origin["origin"] = Json::object();
  Json noted = continuation();
  noted["note"] = "extra";
  Json not_required = continuation();
  not_required["approval_required"] = false;
  Json wrong_digest = continuation();
  // Has the right length for a digest, so the row fails on the value and not on the shape.
  wrong_digest["payload_sha256"] = std::string(64, '0');
  // Building the continuation again gives the same members and so the same digest, which is why
  // this id also matches the one in the rows below.
  const std::string rc_id = continuation()["proposal_id"].get<std::string>();

  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<std::string> want;
  };
  // A closing event works whichever side of the creation it stands on. A repeat with an equal
  // payload changes nothing, but a differing or unusable repeat removes the proposal altogether
  // instead of keeping the earlier one. In "each closing type" a to e are closed by five different
  // types, so f remains. In the last row the second creation of b does not move it behind a, and
  // the refusal of the unknown x has no effect.
  const Case kCases[] = {
      {"created then refused", {created("p1", p1), event("mirell.proposal.refused", "p1")}, {}},
      {"refused then created", {event("mirell.proposal.refused", "p1"), created("p1", p1)}, {}},
      {"each closing type",
       {created("a", p1), created("b", p1), created("c", p1), created("d", p1), created("e", p1), created("f", p1),
        event("mirell.proposal.superseded", "a"), event("mirell.proposal.execution_failed", "b"),
        event("mirell.decision.committed", "c"), event("mirell.receipt.committed", "d"),
        event("mirell.proposal.refused", "e")},
       {"f"}},
      {"identical repeat", {created("p1", p1), created("p1", p1)}, {"p1"}},
      {"conflicting repeat", {created("p1", p1), created("p1", p2)}, {}},
      {"string payload hides an earlier valid one", {created("p1", p1), created("p1", Json("text"))}, {}},
      {"missing payload", {Json{{"type", "mirell.proposal.created"}, {"proposal_id", "p1"}}}, {}},
      {"ordinary with origin is a failed candidate", {with_origin}, {}},
      {"PLANNING_ONLY payload without prop-rc- id", {created("p1", Json{{"authority_class", "PLANNING_ONLY"}})}, {}},
      {"continuation shown", {continuation()}, {rc_id}},
      {"continuation with an extra member", {noted}, {rc_id}},
      {"continuation not requiring approval", {not_required}, {}},
      {"continuation with a wrong digest", {wrong_digest}, {}},
      {"other types change nothing",
       {created("p1", p1), event("desktop.route.consent", "p1"), event("mirell.proposal.updated", "p1")},
       {"p1"}},
      {"malformed events skipped",
       {Json{{"type", "mirell.proposal.created"}, {"proposal_id", ""}, {"payload", p1}},
        Json{{"type", 5}, {"proposal_id", "p1"}}, Json("x"), created("p2", p1)},
       {"p2"}},
      {"order of first creation",
       {created("b", p1), created("a", p1), event("mirell.proposal.refused", "x"), created("b", p1)},
       {"b", "a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(open_proposals(c.events)), c.want);
  }
}

TEST(OpenProposals, EntryShapes) {
  // The keys are given out of order on purpose. The entry and its digest both use the sorted text
  // {"a":2,"b":1}, so the digest does not depend on the order in which members were written.
  const Json payload = {{"b", 1}, {"a", 2}};
  auto ordinary = open_proposals(std::vector<Json>{created("p1", payload)});
  ASSERT_EQ(ordinary.size(), 1u);
  EXPECT_EQ(base::compact_json(ordinary[0]),
            R"({"payload":{"a":2,"b":1},"payload_sha256":")" + base::sha256_hex(R"({"a":2,"b":1})") +
                R"(","proposal_id":"p1"})");

  Json noted = continuation();
  noted["note"] = "extra";
  auto rc = open_proposals(std::vector<Json>{noted});
  ASSERT_EQ(rc.size(), 1u);
  // The continuation has 15 members. The type is dropped and the added note is not carried over,
  // which leaves 14; a new member in the entry shape must change this number.
  EXPECT_EQ(rc[0].size(), 14u);
  EXPECT_FALSE(rc[0].contains("note"));
  EXPECT_FALSE(rc[0].contains("type"));
  EXPECT_EQ(rc[0]["continuation"], "HOLD_ROUTING_CONTINUATION_UNAVAILABLE");
}

}  // namespace
}  // namespace tolva
