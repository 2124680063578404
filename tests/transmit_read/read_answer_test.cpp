/*
 * Checks how compose_transmit_read turns a request and a source snapshot into a JSON answer, and
 * what each outcome does to the mail session. A test typically takes a snapshot from the fixture,
 * edits its rows or pagination, and moves it into the call together with the generation the caller
 * expects and the current time. Success binds the session to the snapshot's source and records the
 * rows shown; some refusals leave the session alone, while others advance its generation and empty
 * it. The last tests cover the helpers for case folding, query matching and session advance
 * directly.
 */
#include "src/transmit/read_answer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "src/transmit/request.hpp"
#include "tests/transmit_read/source_fixture.hpp"

namespace tolva::transmit {
namespace {

using base::Json;
using testing::SourceFixture;

// Has to equal the time the fixture stamps on a read when none is passed, because the full-answer
// test reads without a time and expects this value in observed_at.
constexpr std::uint64_t kReadAt = 1'767'261'600;

// Folds success and refusal into one string, so a failed comparison prints the refusal code
// instead of a bare false.
std::string code(const Result<Json>& r) { return r ? "ok" : r.error(); }

// The argument order matters to the search test, which places its query in sender, subject or text
// by position.
Json row(std::string id, std::string account = "a", std::string sender = "x", std::string subject = "",
         std::string text = "") {
  return {{"id", id}, {"account_id", account}, {"sender", sender}, {"subject", subject}, {"text", text}};
}

// The zero padding makes byte order agree with numeric order, which the paging test relies on:
// unpadded, mail-10 would sort before mail-9 and the first id of a page could not be computed from
// the offset.
std::string id_of(int n) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "mail-%03d", n);
  return buffer;
}

// The steps share one session and build on each other: the expected generation passed in has to
// follow 4, 5 and 6 as the refusals advance it.
TEST(ComposeTransmitRead, RefusesStaleReadsAndSpentSnapshots) {
  SourceFixture source;
  const Json inbox = {{"action", "inbox"}};
  MailSessionRecord session;
  session.generation = 4;
  session.scope_generation = "scope";
  session.read_rows["r"] = 1;

  // A bad request and a moved generation leave the session as it was.
  auto held = compose_transmit_read(session, Json{{"action", "sync"}}, source.read(inbox), 4, kReadAt);
  EXPECT_EQ(code(held), kRequestHeld);
  // The caller expects generation 3 while the session is at 4, so the answer would belong to an
  // earlier state of the session.
  auto stale = compose_transmit_read(session, inbox, source.read(inbox), 3, kReadAt);
  EXPECT_EQ(code(stale), kStaleRead);
  EXPECT_EQ(session.generation, 4u);
  EXPECT_EQ(session.scope_generation, "scope");
  EXPECT_EQ(session.read_rows.size(), 1u);

  // A snapshot whose one use is spent advances the session.
  auto snapshot = source.read(inbox);
  // Spends the snapshot's one use up front, so the composer's own attempt to use it is the one
  // that fails.
  ASSERT_TRUE(reuse_read_snapshot(snapshot, inbox).has_value());
  auto used = compose_transmit_read(session, inbox, std::move(snapshot), 4, kReadAt);
  EXPECT_EQ(code(used), kSnapshotUsed);
  EXPECT_EQ(session.generation, 5u);
  // The shared counter was not set by hand to 4 as the plain one was, so reading 5 here shows that
  // the new generation is stored into it rather than the counter being incremented separately.
  EXPECT_EQ(session.shared_generation->load(), 5u);
  EXPECT_TRUE(session.scope_generation.empty());
  EXPECT_TRUE(session.read_rows.empty());

  // So does a source that moved after the read.
  auto moved_snapshot = source.read(inbox);
  // The snapshot still carries the configuration generation from before this change, and that
  // mismatch is what gets refused.
  source.gmail->config_generation += 1;
  auto moved = compose_transmit_read(session, inbox, std::move(moved_snapshot), 5, kReadAt);
  EXPECT_EQ(code(moved), kLocalGmailSourceChanged);
  EXPECT_EQ(session.generation, 6u);
}

// The accepted window runs from 30 seconds before the read time to 60 seconds after it, both ends
// included. The 60.5 case guards against cutting the age to whole seconds, since 60 would pass.
TEST(ComposeTransmitRead, ClockWindowBoundaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // The braces accept the integer kReadAt for this double because it is a constant that a double
    // holds exactly; a runtime integer there would be a narrowing error.
    double now;
    bool stale;
  };
  const Case kCases[] = {
      {"read just now", kReadAt, false},
      {"read 60 seconds ago", kReadAt + 60.0, false},
      {"read 60.5 seconds ago", kReadAt + 60.5, true},
      {"read 61 seconds ago", kReadAt + 61.0, true},
      {"clock 30 seconds behind", kReadAt - 30.0, false},
      {"clock 31 seconds behind", kReadAt - 31.0, true},
      {"clock not a number", nan, true},
      {"clock infinite", inf, true},
      {"clock negative", -1.0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceFixture source;
    // A fresh session for each case, because a stale clock advances the generation and would make
    // the next call's expected 0 wrong.
    MailSessionRecord session;
    const Json inbox = {{"action", "inbox"}};
    auto got = compose_transmit_read(session, inbox, source.read(inbox, kReadAt), 0, c.now);
    EXPECT_EQ(code(got), c.stale ? std::string(kStaleRead) : "ok");
    // Unlike a wrong expected generation, which gives the same refusal code but leaves the session
    // alone, a clock outside the window advances it from 0 to 1.
    EXPECT_EQ(session.generation, c.stale ? 1u : 0u);
  }
}

TEST(ComposeTransmitRead, AnswersTheReadWithItsTwentyOneKeys) {
  SourceFixture source("BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|dev-1");
  MailSessionRecord session;
  const Json inbox = {{"action", "inbox"}};
  auto snapshot = source.read(inbox);
  // Taken before the snapshot is moved into the call, since it may not be read afterwards.
  const std::string generation = source_generation(snapshot);
  snapshot.inventory = {Json{{"account_id", "a"}}};
  snapshot.folders = {Json{{"id", "INBOX"}}};
  // Out of id order, with a repeated id (the later row wins) and a row without id (left out).
  snapshot.rows = {row("mail-b", "a", "late"), row("mail-a"), row("mail-b", "a", "later"), Json{{"sender", "no id"}}};
  // The clock is 1.5 seconds past the read, yet observed_at below stays kReadAt: the answer
  // reports when the source was read, not when it was composed.
  auto got = compose_transmit_read(session, inbox, std::move(snapshot), 0, kReadAt + 1.5);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Four input rows become two messages, so total_cached is 2, counted after the repeated id and
  // the row without id are dropped. With offset 0 and limit 40 nothing remains, hence the null
  // next_offset. A key added to the answer has to be added here too, as the whole object is
  // compared.
  const Json want = {
      {"schema", "TOLVA_TRANSMIT_MAIL_V1"},
      {"ok", true},
      {"status", "PARTIAL"},
      {"authority", "READ_ONLY"},
      {"send_default", "OWNER_REVIEW_REQUIRED"},
      {"source", "LOCAL_GMAIL"},
      {"house_admitted", false},
      {"delivery_available", false},
      {"drafts_available", true},
      {"full_messages_available", true},
      {"provider_paging_available", true},
      {"provider_search_available", true},
      {"provider_folders_available", true},
      {"outgoing_available", true},
      {"folders", Json::array({Json{{"id", "INBOX"}}})},
      {"generation", generation},
      {"observed_at", kReadAt},
      {"inventory", Json::array({Json{{"account_id", "a"}}})},
      {"messages", Json::array({row("mail-a"), row("mail-b", "a", "later")})},
      {"pagination",
       {{"account_id", nullptr}, {"offset", 0}, {"limit", 40}, {"next_offset", nullptr}, {"total_cached", 2}}},
      {"coverage", {{"complete", false}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}}},
  };
  EXPECT_TRUE(base::json_equal(*got, want)) << got->dump(1);
  EXPECT_EQ(session.scope_generation, generation);
  // The rows recorded in the session are the two that survived, so later requests can be checked
  // against what was shown.
  EXPECT_EQ(session.read_rows.size(), 2u);
}

// An unusable binding does not refuse the read; it just turns outgoing_available off. The limit is
// 512 bytes inclusive, and a line feed disqualifies an otherwise short binding.
TEST(ComposeTransmitRead, OutgoingNeedsAUsableOwnerBinding) {
  struct Case {
    const char* name;
    // Absent and empty are separate cases: no value at all, and a value of zero length.
    std::optional<std::string> binding;
    bool available;
  };
  const Case kCases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"512 bytes", std::string(512, 'b'), true},
      {"513 bytes", std::string(513, 'b'), false},
      {"with a line feed", "owner\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceFixture source(c.binding);
    MailSessionRecord session;
    const Json folders = {{"action", "folders"}};
    auto got = compose_transmit_read(session, folders, source.read(folders), 0, kReadAt);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["outgoing_available"], c.available);
  }
}

// The next offset is offset plus 40, given only when it is below the total. From 40, a total of 81
// gives 80, while a total of 80 gives null because the page ends exactly at the last row. An
// offset past the end is an empty page, not a refusal, and still reports the full total.
TEST(ComposeTransmitRead, PagesTheMatchingRowsByOffset) {
  struct Case {
    const char* name;
    int rows;
    int offset;
    std::size_t messages;
    Json next;
  };
  const Case kCases[] = {
      {"45 rows from 40", 45, 40, 5, nullptr},
      {"81 rows from 40", 81, 40, 40, 80},
      {"80 rows from 40", 80, 40, 40, nullptr},
      {"10 rows from 40", 10, 40, 0, nullptr},
      {"41 rows from 0", 41, 0, 40, 40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceFixture source;
    MailSessionRecord session;
    const Json inbox = {{"action", "inbox"}, {"account_id", "a"}, {"offset", c.offset}};
    auto snapshot = source.read(inbox);
    for (int i = 0; i < c.rows; ++i) snapshot.rows.push_back(row(id_of(i)));
    snapshot.rows.push_back(row("mail-zzz", "b"));  // another account: never counted
    auto got = compose_transmit_read(session, inbox, std::move(snapshot), 0, kReadAt);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ((*got)["messages"].size(), c.messages);
    // The page past the end has no first message to index.
    if (c.messages > 0) {
      EXPECT_EQ((*got)["messages"][0]["id"], id_of(c.offset));
    }
    const Json want = {{"account_id", "a"}, {"offset", c.offset}, {"limit", 40}, {"next_offset", c.next},
                       {"total_cached", c.rows}};
    EXPECT_TRUE(base::json_equal((*got)["pagination"], want)) << (*got)["pagination"].dump();
  }
}

TEST(ComposeTransmitRead, SearchesRowsUnlessTheProviderAlreadyDid) {
  const Json search = {{"action", "search"}, {"q", "BOILER Ü"}};
  // Each row tests one rule: the first three hold the query in sender, subject and text, mail-4
  // holds it in a field that is not searched, and mail-5 shows that u does not match Ü.
  auto rows = [] {
    return std::vector<Json>{row("mail-1", "a", "boiler ü service"), row("mail-2", "a", "x", "a Boiler Ü plan"),
                             row("mail-3", "a", "x", "", "the BOILER Ü"), Json{{"id", "mail-4"}, {"to", "boiler ü"}},
                             row("mail-5", "a", "boiler u")};
  };
  struct Case {
    const char* name;
    std::optional<Json> pagination;
    std::vector<std::string> ids;
  };
  const Case kCases[] = {
      {"local search of sender, subject and text", std::nullopt, {"mail-1", "mail-2", "mail-3"}},
      {"provider pagination keeps every row", Json{{"next", nullptr}},
       {"mail-1", "mail-2", "mail-3", "mail-4", "mail-5"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceFixture source;
    MailSessionRecord session;
    auto snapshot = source.read(search);
    snapshot.rows = rows();
    // Provider pagination marks the rows as already searched, so the local filter is skipped, and
    // the same object comes back unchanged as the answer's pagination.
    snapshot.pagination = c.pagination;
    auto got = compose_transmit_read(session, search, std::move(snapshot), 0, kReadAt);
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<std::string> ids;
    for (const auto& m : (*got)["messages"]) ids.push_back(m["id"]);
    EXPECT_EQ(ids, c.ids);
    if (c.pagination) {
      EXPECT_EQ((*got)["pagination"], *c.pagination);
    }
  }
}

TEST(ComposeTransmitRead, BindsTheSessionToTheSnapshotSource) {
  SourceFixture source;
  MailSessionRecord session;
  // Leftovers of another source, there so that the emptying on a change of scope can be seen.
  session.scope_generation = "older source";
  session.read_rows["mail-old"] = row("mail-old");
  session.bound_drafts["mail-old"] = Json{{"id", "mail-old"}};

  // An attachment answer binds the scope (emptying both maps of the older source) and is answered as is.
  const std::string hex(64, 'a');
  const Json attachment = {{"action", "attachment"}, {"account_id", "a"}, {"id", "mail-" + hex},
                           {"generation", hex}, {"source_revision", hex}, {"attachment_id", "attachment-" + hex},
                           {"attachment_revision", hex}};
  auto snapshot = source.read(attachment);
  const std::string generation = source_generation(snapshot);
  const Json answer = {{"schema", "TOLVA_TRANSMIT_ATTACHMENT_V1"}, {"ok", true}};
  snapshot.attachment_answer = answer;
  // This row must not reach read_rows: an attachment answer shows no messages, so it records none.
  snapshot.rows = {row("mail-new")};
  auto got = compose_transmit_read(session, attachment, std::move(snapshot), 0, kReadAt);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, answer);
  EXPECT_EQ(session.scope_generation, generation);
  EXPECT_TRUE(session.read_rows.empty());
  EXPECT_TRUE(session.bound_drafts.empty());

  // Within one source, a draft action sees the new rows and an empty set of bound drafts.
  session.bound_drafts["mail-new"] = Json{{"id", "mail-new"}};
  const Json drafts = {{"action", "drafts"}};
  auto draft_snapshot = source.read(drafts);
  draft_snapshot.rows = {row("mail-new")};
  // Without this flag the expectations inside the callback would pass unnoticed if it were not
  // called.
  bool ran = false;
  auto listed = compose_transmit_read(session, drafts, std::move(draft_snapshot), 0, kReadAt,
                                      [&](MailSessionRecord& s, const Json& request, LocalGmailSnapshot&) -> Result<Json> {
                                        ran = true;
                                        EXPECT_EQ(request, drafts);
                                        EXPECT_EQ(s.read_rows.count("mail-new"), 1u);
                                        EXPECT_TRUE(s.bound_drafts.empty());
                                        return Json{{"ok", true}};
                                      });
  EXPECT_TRUE(ran);
  EXPECT_EQ(code(listed), "ok");
  // Without the drafts side the draft actions cannot be answered.
  auto none = compose_transmit_read(session, drafts, source.read(drafts), 0, kReadAt);
  EXPECT_EQ(code(none), kStorageCustody);
}

TEST(MatchesQueryAndLowerCase, FollowUnicodeCase) {
  // Mapping goes character by character without looking at word position: the last Σ becomes σ,
  // not the final form ς. İ grows from two bytes to three, an i followed by a combining dot, so
  // the result can be longer than the input.
  EXPECT_EQ(unicode_lower("ÄÖÜ ΣΑΣ Ж İ ABC"), "äöü σασ ж i\xCC\x87 abc");
  // A byte that is not valid UTF-8 is kept as it is and the text after it is still lowered. The
  // literal is split because B is a hex digit and would otherwise join the escape.
  EXPECT_EQ(unicode_lower("a\xFF" "B"), "a\xFF" "b");
  // An empty query matches even a row without fields, a field that is not a string counts as no
  // match, and the true flag accepts the row without comparing anything.
  EXPECT_TRUE(matches_query("", false, Json::object()));
  EXPECT_FALSE(matches_query("x", false, Json{{"sender", 5}}));
  EXPECT_TRUE(matches_query("x", true, Json::object()));
}

TEST(AdvanceMailSession, PublishesTheNextGenerationAndEmptiesTheSession) {
  MailSessionRecord session;
  session.scope_generation = "s";
  session.read_rows["a"] = 1;
  session.bound_drafts["b"] = 2;
  advance_mail_session(session);
  // The second call finds the session already empty and still counts, so the generation goes from
  // 0 to 2.
  advance_mail_session(session);
  EXPECT_EQ(session.generation, 2u);
  EXPECT_EQ(session.shared_generation->load(std::memory_order_acquire), 2u);
  EXPECT_TRUE(session.scope_generation.empty());
  EXPECT_TRUE(session.read_rows.empty());
  EXPECT_TRUE(session.bound_drafts.empty());
}

}  // namespace
}  // namespace tolva::transmit
