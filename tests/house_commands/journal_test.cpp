// The journal commands: event stamping, `poll` and its head, `thread_page` and its cuts,
// `workspace_snapshot` and its shape, the not-connected answers and JOURNAL_ID_UNAVAILABLE.

#include "src/base/clock.hpp"
#include "src/house/journal_thread_id.hpp"
#include "src/house_client/signed_requests.hpp"
#include "tests/house_commands/house_commands_support.hpp"

namespace tolva::testing {

using app::kJournalIdUnavailable;
using app::poll_command;
using app::poll_job;
using app::retain_events_before;
using app::tag_journal_events;
using app::thread_page_command;
using app::thread_page_job;
using app::workspace_snapshot_command;
using app::workspace_snapshot_job;
using house::house_journal_thread_id;

namespace {

// "LOCAL" marks a failure found on this device; a refusal by the House reads "REFUSED" with its
// status code.
const std::string kJournalIdUnavailable =
    R"({"conn":"Degraded","error":"LOCAL: JOURNAL_ID_UNAVAILABLE","ok":false})";

// `seq` is Json and not a number so that tests can build events with a text, negative or
// fractional sequence.
Json seq_event(const Json& seq, const std::string& type = "user.message.committed") {
  Json event = Json::object();
  event["seq"] = seq;
  event["type"] = type;
  return event;
}

// Both ends are included: seqs(5, 9) gives five events.
std::vector<Json> seqs(std::uint64_t from, std::uint64_t to) {
  std::vector<Json> events;
  for (std::uint64_t s = from; s <= to; ++s) events.push_back(seq_event(s));
  return events;
}

// Pins the stamping rules: a non-negative integer `seq` overwrites `stream_seq`, any other `seq`
// leaves `stream_seq` as it came, and `thread_id` is set whatever the House sent.
TEST(TagJournalEvents, StampsSeqAndThreadId) {
  struct Case {
    const char* name;
    std::string event;
    std::string want;
  };
  // With seq 41 and a House stream_seq of 7 the result is 41, but with seq 2.5 the House's 9
  // stays. A null event becomes an object that holds just the thread id, while an array passes
  // through untouched.
  const Case kCases[] = {
      {"seq 0", R"({"seq":0})", R"({"seq":0,"stream_seq":0,"thread_id":"T"})"},
      {"seq replaces a House stream_seq", R"({"seq":41,"stream_seq":7})", R"({"seq":41,"stream_seq":41,"thread_id":"T"})"},
      {"negative seq", R"({"seq":-3})", R"({"seq":-3,"thread_id":"T"})"},
      {"fractional seq", R"({"seq":2.5,"stream_seq":9})", R"({"seq":2.5,"stream_seq":9,"thread_id":"T"})"},
      {"text seq", R"({"seq":"12"})", R"({"seq":"12","thread_id":"T"})"},
      {"null thread id", R"({"thread_id":null})", R"({"thread_id":"T"})"},
      {"number thread id", R"({"thread_id":5})", R"({"thread_id":"T"})"},
      {"another thread", R"({"thread_id":"U"})", R"({"thread_id":"T"})"},
      {"this thread", R"({"thread_id":"T","x":[1]})", R"({"thread_id":"T","x":[1]})"},
      {"null event", "null", R"({"thread_id":"T"})"},
      {"not an object", "[1,2]", "[1,2]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> events{json_text(c.event)};
    tag_journal_events(events, "T");
    EXPECT_EQ(compact(events[0]), c.want);
  }
  std::vector<Json> none;
  tag_journal_events(none, "T");
  EXPECT_TRUE(none.empty());
}

// Two filters in one: events without a non-negative integer `seq` go even when there is no cursor,
// and with a cursor the sequences at or above it go too. What stays keeps its journal order, as 3,
// 0, 9 shows.
TEST(RetainEventsBefore, KeepsIntegerSeqsBelowTheCursor) {
  const std::vector<Json> events = {seq_event(3), seq_event("7"), seq_event(-1), seq_event(2.5), Json::object(),
                                    seq_event(0),  seq_event(9),  Json(nullptr)};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::vector<std::uint64_t> want;
  };
  // The cursor is exclusive: before 9 drops 9 itself, before 1 still keeps 0, and before 0 leaves
  // nothing.
  const Case kCases[] = {
      {"no cursor", std::nullopt, {3, 0, 9}},
      {"before 9", 9, {3, 0}},
      {"before 1", 1, {0}},
      {"before 0", 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The function edits the vector in place, so each case works on a copy.
    auto kept = events;
    retain_events_before(kept, c.before);
    std::vector<std::uint64_t> got;
    for (auto& e : kept) got.push_back(e["seq"].get<std::uint64_t>());
    EXPECT_EQ(got, c.want);
  }
}

// Fixture for the journal commands. A test connects, sets the status and journal that the fake
// House is to answer, runs a job or command, and compares both the answer and the requests the
// fake has logged.
class JournalTest : public HouseCommandsTest {
 protected:
  // The House's journal, answered after the `since` of each request.
  void set_journal(const Json& head, const std::vector<Json>& events) { fake_.set_journal(head, events); }
  // The same journal from a House that answers it whole whatever `since` asks.
  void set_whole_journal(const Json& head, const std::vector<Json>& events) {
    Json thread = Json::object();
    thread["events"] = events;
    thread["head"] = head;
    fake_.set_reply("GET", "/tolva/thread", 200, compact(thread));
  }
  // The body is raw text, so a test can also send a status that is not an object.
  void set_status(const std::string& body) { fake_.set_reply("GET", "/house/status", 200, body); }
  // Works out the id from the client's current record, so a test must take it while the House id
  // is still usable.
  std::string thread_id() {
    return with_desktop([](house::Desktop& d) { return house_journal_thread_id(d); }).value();
  }
  // Leaves the device able to talk to the House, but with a House id no journal thread can be named for.
  void unusable_house_id() {
    // The trailing blank is the whole defect. It goes into the stored record and into the fake's
    // hello, so the two still agree and requests get through; changing one side alone would test a
    // mismatch instead.
    const std::string padded = std::string(FakeHouse::kHouseId) + " ";
    with_desktop([&](house::Desktop& d) {
      d.store_for_test().house_id = padded;
      return 0;
    });
    fake_.set_hello({.house_id = padded});
  }
};

// Revoked wins over both a credential and a pairing id. Without it, and with no credential, the
// pairing id decides between Pairing and Unpaired.
TEST_F(JournalTest, NotConnectedAnswersAskNothing) {
  struct Case {
    const char* name;
    bool revoked;
    bool credential;
    bool pairing;
    std::string want;
  };
  const Case kCases[] = {
      {"never paired", false, false, false, R"({"conn":"Unpaired","ok":false})"},
      {"waiting for approval", false, false, true, R"({"conn":"Pairing","ok":false})"},
      {"revoked with a credential", true, true, false, R"({"conn":"Revoked","ok":false})"},
      {"revoked while pairing", true, false, true, R"({"conn":"Revoked","ok":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three fields are set in each round, so nothing of the case before remains.
    with_desktop([&](house::Desktop& d) {
      d.store_for_test().revoked = c.revoked;
      d.store_for_test().credential = c.credential ? std::optional<Json>(Json::object()) : std::nullopt;
      d.store_for_test().pairing_id = c.pairing ? std::optional<std::string>("pair-1") : std::nullopt;
      return 0;
    });
    EXPECT_EQ(compact(poll_job(handle_, 0)), c.want);
    // "current" is not this device's thread id. A connected client answers such an id with an
    // empty page, so this also shows that the connection state is looked at first.
    EXPECT_EQ(compact(thread_page_job(handle_, "current", std::nullopt, 5)), c.want);
    EXPECT_EQ(compact(workspace_snapshot_job(handle_)), c.want);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(JournalTest, PollPassesSinceAndStatusOn) {
  connect();
  set_status(R"({"brain":{"model":"m"},"ok":true})");
  set_journal(40, {});
  // This is 2^53 - 1, the end of the range in which a double holds each integer exactly. It must
  // reach the request digit for digit.
  Json answer = poll_command(9007199254740991ull, handle_, executor_).value;
  EXPECT_EQ(compact(answer),
            R"({"conn":"Connected","events":[],"head":40,"ok":true,"status":{"brain":{"model":"m"},"ok":true},)"
            R"("subscription_id":"tolva-desktop-local-v1"})");
  auto threads = requests_to("/tolva/thread");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].target, "/desktop/v1/tolva/thread?since=9007199254740991");
  EXPECT_TRUE(threads[0].signature_ok);

  // The greatest 64-bit unsigned value: a detour through a signed number or a double would change
  // it.
  poll_job(handle_, 18446744073709551615ull);
  // The log was not cleared since the first poll, so the newest entry is the one to look at.
  EXPECT_EQ(requests_to("/tolva/thread").back().target, "/desktop/v1/tolva/thread?since=18446744073709551615");
}

// The head is the greatest of the House's head and the events' `stream_seq` after stamping, so a
// client that polls again from it does not get the same events twice.
TEST_F(JournalTest, PollHeadIsTheGreatestOfHeadAndStreamSeqs) {
  connect();
  set_status("{}");
  struct Case {
    const char* name;
    std::string thread;
    std::uint64_t head;
    std::size_t events;
  };
  // Head 10 with events 11 to 13 gives 13, and head 20 with the same events stays 20. The text seq
  // "12" gets no stamp and so adds nothing, while a House `stream_seq` of 30 without a `seq`
  // survives the stamping and counts. A negative or missing head starts from 0.
  const Case kCases[] = {
      {"events above head", R"({"head":10,"events":[{"seq":11},{"seq":12},{"seq":13}]})", 13, 3},
      {"head above events", R"({"head":20,"events":[{"seq":11},{"seq":12},{"seq":13}]})", 20, 3},
      {"no events member", R"({"head":7})", 7, 0},
      {"events not an array", R"({"head":7,"events":{"seq":99}})", 7, 0},
      {"no head", R"({"events":[]})", 0, 0},
      {"negative head", R"({"head":-5,"events":[{"seq":2}]})", 2, 1},
      {"text seq adds nothing", R"({"head":3,"events":[{"seq":"12"}]})", 3, 1},
      {"House stream_seq without seq", R"({"head":3,"events":[{"stream_seq":30}]})", 30, 1},
      {"fractional stream_seq", R"({"head":3,"events":[{"stream_seq":30.5}]})", 3, 1},
      {"not an object at all", R"([1,2])", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fixed reply, sent whatever `since` asks, so the 5 below does not filter the events.
    fake_.set_reply("GET", "/tolva/thread", 200, c.thread);
    Json answer = poll_job(handle_, 5);
    ASSERT_EQ(answer["ok"], true) << compact(answer);
    EXPECT_EQ(answer["head"], c.head);
    // An event with an unusable sequence is still passed on. It merely has no part in the head.
    EXPECT_EQ(answer["events"].size(), c.events);
  }
}

TEST_F(JournalTest, PollStampsEveryEvent) {
  connect();
  set_status("{}");
  // The last event brings its own thread id and stream_seq, and both must be replaced.
  set_journal(10, {seq_event(11), seq_event(12), json_text(R"({"seq":13,"thread_id":"other","stream_seq":1})")});
  Json answer = poll_job(handle_, 10);
  const std::string id = thread_id();
  std::uint64_t seq = 11;
  for (const Json& event : answer["events"]) {
    EXPECT_EQ(event["stream_seq"], seq);
    EXPECT_EQ(event["thread_id"], id);
    ++seq;
  }
  // The journal was set with head 10, so 13 can come only from the events. This also catches an
  // empty list, for which the loop above would check nothing.
  EXPECT_EQ(answer["head"], 13);
}

// Poll asks the status first and the thread second, and the first failure ends it. The error is
// the status code, a blank and the body.
TEST_F(JournalTest, PollStopsAtTheFirstFailedRequest) {
  connect();
  fake_.set_reply("GET", "/house/status", 500, "status broke");
  set_journal(1, {});
  Json answer = poll_job(handle_, 0);
  EXPECT_EQ(compact(answer), R"({"conn":"Degraded","error":"REFUSED: 500 status broke","ok":false})");
  EXPECT_TRUE(requests_to("/tolva/thread").empty()) << "no thread request after a failed status";

  set_status("{}");
  fake_.set_reply("GET", "/tolva/thread", 502, "");
  // With an empty body the blank after the code remains.
  EXPECT_EQ(poll_job(handle_, 0)["error"], "REFUSED: 502 ");
}

// Poll needs the id only to stamp the events, so its lack shows after both answers have come. A
// thread page, in contrast, reports it before it asks anything.
TEST_F(JournalTest, PollWithoutAJournalIdStillAsksBoth) {
  connect();
  set_status("{}");
  set_journal(1, {});
  unusable_house_id();
  fake_.clear_requests();
  EXPECT_EQ(compact(poll_job(handle_, 0)), kJournalIdUnavailable);
  EXPECT_EQ(requests_to("/house/status").size(), 1u);
  EXPECT_EQ(requests_to("/tolva/thread").size(), 1u);
}

// Adds the page command and two readers for sequences. page_seqs() takes them in the order of the
// answer, so the comparisons check the order as well as the contents.
class ThreadPageTest : public JournalTest {
 protected:
  Json page(const std::string& thread, std::optional<std::uint64_t> before, std::uint64_t limit) {
    return thread_page_command(thread, before, limit, handle_, executor_).value;
  }
  static std::vector<std::uint64_t> page_seqs(const Json& answer) {
    std::vector<std::uint64_t> got;
    for (auto& e : answer["page"]["events"]) got.push_back(e["seq"].get<std::uint64_t>());
    return got;
  }
  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> r;
    for (auto s = from; s <= to; ++s) r.push_back(s);
    return r;
  }
};

// Pins the cut: drop what is at or above the cursor, then keep the last `limit` events, with the
// limit held between 1 and 50.
TEST_F(ThreadPageTest, CutsPagesFromA120EventJournal) {
  connect();
  set_journal(120, seqs(1, 120));
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::uint64_t limit;
    std::vector<std::uint64_t> want;
    bool has_more;
  };
  // The newest 50 of 120 are 71 to 120, and passing the first of them as the next cursor gives 21
  // to 70 with no overlap. Before 21 just 20 events are left, and they begin at 1, so there is no
  // more. An empty page also reports no more.
  const Case kCases[] = {
      {"newest page", std::nullopt, 50, range(71, 120), true},
      {"before 71", 71, 50, range(21, 70), true},
      {"before 21", 21, 50, range(1, 20), false},
      {"limit 0 is one event", std::nullopt, 0, {120}, true},
      {"limit 1", 71, 1, {70}, true},
      {"limit 49", std::nullopt, 49, range(72, 120), true},
      {"limit 51 is 50", std::nullopt, 51, range(71, 120), true},
      {"limit 65535 is 50", std::nullopt, 65535, range(71, 120), true},
      {"before 2", 2, 50, {1}, false},
      {"before 1", 1, 50, {}, false},
      {"before 0", 0, 50, {}, false},
      {"cursor above the journal", 1000, 3, {118, 119, 120}, true},
  };
  const std::string id = thread_id();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json answer = page(id, c.before, c.limit);
    ASSERT_EQ(answer["ok"], true) << compact(answer);
    EXPECT_EQ(page_seqs(answer), c.want);
    EXPECT_EQ(answer["page"]["has_more"], c.has_more);
    EXPECT_EQ(answer["page"]["schema"], "brask.tolva.desktop.thread-page.v1");
    EXPECT_EQ(answer["page"]["thread_id"], id);
    for (auto& e : answer["page"]["events"]) {
      EXPECT_EQ(e["thread_id"], id);
      EXPECT_EQ(e["stream_seq"], e["seq"]);
    }
  }
}

// Every page, the newest and each older one, and every snapshot asks the House for the whole journal from
// sequence 0 in one signed request after its hello, and cuts it here. The fake House answers a later
// `since` with only the events after it, so a read from anywhere else would show in the pages' contents
// as well as in the requests.
TEST_F(ThreadPageTest, EveryPageAndSnapshotAsksForTheWholeJournalOnce) {
  connect();
  set_status(R"({"mirell_detail":{"open_proposals":2}})");
  const std::string id = thread_id();
  std::vector<Json> events = seqs(1, 1000);
  // Index 600 is seq 601, because the sequences start at 1. After this 900 events remain while the
  // head stays 1000.
  events.erase(events.begin() + 600, events.begin() + 700);  // a gap: seq 601 to 700 are missing
  // The last event carries the time that the snapshot below must report.
  events.back()["at"] = 1700000000;
  set_journal(1000, events);
  // Returns the requests since the last call and clears the log, so each comparison sees the work
  // of one command.
  const auto asked = [this] {
    std::vector<std::string> got;
    // The hello's challenge is random: its path stands for it.
    for (const auto& r : fake_.requests()) got.push_back(r.method + " " + (r.path.ends_with("/hello") ? r.path : r.target));
    fake_.clear_requests();
    return got;
  };
  // One hello and one read for a page, however old the page is.
  const std::vector<std::string> kPageRequests = {"GET /desktop/v1/hello", "GET /desktop/v1/tolva/thread?since=0"};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::uint64_t limit;
    std::vector<std::uint64_t> want;
    bool has_more;
  };
  const Case kCases[] = {
      {"newest page", std::nullopt, 50, range(951, 1000), true},
      {"an older page", 951, 50, range(901, 950), true},
      {"a page across the gap", 720, 50, [] {
         // Below 720 the page takes 19 events after the gap, 701 to 719, and so needs 31 from
         // before it, 570 to 600. The code gets these by dropping the first 19 of 551 to 600.
         auto r = range(551, 600);
         for (auto s : range(701, 719)) r.push_back(s);
         r.erase(r.begin(), r.begin() + 19);
         return r;
       }(), true},
      {"limit 1", 300, 1, {299}, true},
      {"the oldest page", 40, 50, range(1, 39), false},
  };
  fake_.clear_requests();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json answer = page(id, c.before, c.limit);
    ASSERT_EQ(answer["ok"], true) << compact(answer).substr(0, 300);
    EXPECT_EQ(page_seqs(answer), c.want);
    EXPECT_EQ(answer["page"]["has_more"], c.has_more);
    EXPECT_EQ(asked(), kPageRequests);
  }

  Json snapshot = workspace_snapshot_job(handle_);
  ASSERT_EQ(snapshot["ok"], true) << compact(snapshot);
  // The events are counted, not derived from the head: 1000 less the 100 that are missing.
  EXPECT_EQ(snapshot["workspace"]["thread_heads"][0]["message_count"], 900);
  EXPECT_EQ(snapshot["workspace"]["journal_seq"], 1000);
  EXPECT_EQ(snapshot["workspace"]["counts"]["needs_you"], 2);
  EXPECT_EQ(snapshot["workspace"]["thread_heads"][0]["updated_at"], 1700000000.0);
  // A snapshot makes two signed requests, the status and the thread, and a hello goes before each.
  const std::vector<std::string> kSnapshotRequests = {"GET /desktop/v1/hello", "GET /desktop/v1/house/status",
                                                      "GET /desktop/v1/hello", "GET /desktop/v1/tolva/thread?since=0"};
  EXPECT_EQ(asked(), kSnapshotRequests);
  // A second snapshot asks the same again: nothing of the first is kept.
  EXPECT_EQ(compact(workspace_snapshot_job(handle_)), compact(snapshot));
  EXPECT_EQ(asked(), kSnapshotRequests);
}

// Every page reads the whole journal. A long-lived House's journal outgrows the 16 MiB that other answers
// may take; the thread page must still answer it.
TEST_F(ThreadPageTest, AJournalAboveSixteenMebibytesStillAnswers) {
  connect();
  // 48000 events of 360 letters are 17,280,000 bytes of text alone, above the 16,777,216 bytes of
  // 16 MiB before the rest of the JSON is counted.
  constexpr std::uint64_t kEvents = 48000;
  const std::string text(360, 'w');
  std::string journal = R"({"events":[)";
  for (std::uint64_t s = 1; s <= kEvents; ++s) {
    if (s > 1) journal += ',';
    journal += R"({"at":1800000000.5,"seq":)" + std::to_string(s) + R"(,"text":")" + text +
               R"(","type":"user.message.committed"})";
  }
  journal += R"(],"head":)" + std::to_string(kEvents) + "}";
  // If the general limit were raised above this journal, the test would pass without testing
  // anything. This makes it fail instead.
  ASSERT_GT(journal.size(), house::kAnswerLimit);
  fake_.set_reply("GET", "/tolva/thread", 200, std::move(journal));
  const std::string id = thread_id();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::vector<std::uint64_t> want;
    bool has_more;
  };
  // Cursor 24001 must give 23951 to 24000, from the middle of the text, so reading just its
  // beginning or end is not enough.
  const Case kCases[] = {
      {"newest page", std::nullopt, range(kEvents - 49, kEvents), true},
      {"a page in the middle", 24001, range(23951, 24000), true},
      {"oldest page", 51, range(1, 50), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json answer = page(id, c.before, 50);
    // The message is cut to 300 characters to keep a failure readable.
    ASSERT_EQ(answer["ok"], true) << compact(answer).substr(0, 300);
    EXPECT_EQ(page_seqs(answer), c.want);
    EXPECT_EQ(answer["page"]["has_more"], c.has_more);
  }
}

// `has_more` goes by the first kept sequence, not by whether events were cut off. A page that
// starts at 5 claims older events although it already holds the whole journal. The page before 5
// then comes back empty and says there are no more, which ends the paging.
TEST_F(ThreadPageTest, HasMoreLooksOnlyAtTheFirstKeptSeq) {
  connect();
  const std::string id = thread_id();
  set_journal(9, seqs(5, 9));
  Json oldest = page(id, std::nullopt, 50);
  EXPECT_EQ(page_seqs(oldest), range(5, 9));
  EXPECT_EQ(oldest["page"]["has_more"], true);
  Json after = page(id, 5, 50);
  EXPECT_EQ(compact(after["page"]["events"]), "[]");
  EXPECT_EQ(after["page"]["has_more"], false);

  // Sequence 0 is a valid event and must not be mistaken for a missing one.
  set_journal(1, {seq_event(0), seq_event(1)});
  EXPECT_EQ(page_seqs(page(id, 1, 50)), std::vector<std::uint64_t>{0});
}

// Unusable events are dropped before the limit is applied. Of the nine, 1, 2 and 3 remain, so
// limit 2 gives 2 and 3; counted the other way round, the text event would have used up a place.
TEST_F(ThreadPageTest, EventsWithoutAnIntegerSeqNeverShowOrCount) {
  connect();
  const std::string id = thread_id();
  set_journal(4, {seq_event(1), seq_event("7"), seq_event(-2), seq_event(2.5), json_text(R"({"type":"x"})"),
                  seq_event(2), Json(nullptr), Json("text"), seq_event(3)});
  EXPECT_EQ(page_seqs(page(id, std::nullopt, 2)), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(page_seqs(page(id, std::nullopt, 50)), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(ThreadPageTest, AnotherThreadIsAnEmptyPageWithoutARequest) {
  connect();
  set_journal(3, seqs(1, 3));
  // The id must match exactly: "current" is no alias, and one trailing blank makes another thread.
  for (const std::string& other : std::vector<std::string>{"current", "", thread_id() + " "}) {
    SCOPED_TRACE(other);
    // The requested id is echoed as a JSON string, and the answer is ok: an unknown thread is
    // empty, not an error.
    EXPECT_EQ(compact(page(other, std::nullopt, 10)),
              R"({"ok":true,"page":{"events":[],"has_more":false,"schema":"brask.tolva.desktop.thread-page.v1",)"
              R"("thread_id":)" + compact(Json(other)) + "}}");
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// The page has to compare the requested thread with the journal's id, so without that id it can
// stop before it asks the House.
TEST_F(ThreadPageTest, NoJournalIdAnswersBeforeAnyRequest) {
  connect();
  unusable_house_id();
  // Clears the log so that the check below sees this page's requests alone.
  fake_.clear_requests();
  EXPECT_EQ(compact(page("current", std::nullopt, 10)), kJournalIdUnavailable);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ThreadPageTest, ThreadRequestFailureIsTheHouseFailure) {
  connect();
  fake_.set_reply("GET", "/tolva/thread", 503, "busy");
  EXPECT_EQ(compact(page(thread_id(), std::nullopt, 10)),
            R"({"conn":"Degraded","error":"REFUSED: 503 busy","ok":false})");
  EXPECT_TRUE(requests_to("/house/status").empty()) << "thread pages never ask the status";
}

// snapshot() runs the job directly with a clock that stands still, so a time taken from the clock
// can be compared exactly.
class WorkspaceTest : public JournalTest {
 protected:
  Json snapshot() { return workspace_snapshot_job(handle_, clock_); }
  // In seconds this is 1700000123.25. A quarter has an exact form as a double, so no rounding
  // enters the comparisons.
  base::FakeClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds(1'700'000'123'250)}};
};

// Compares the whole answer as text, which also pins the members that stay fixed, such as the
// empty life lists and the policy version.
TEST_F(WorkspaceTest, AnswersTheFixedShape) {
  connect();
  set_status(R"({"mirell_detail":{"open_proposals":3}})");
  std::vector<Json> events;
  // Using the size plus one as sequence numbers the events from 1 without a break. These 12 and
  // the 11 below are the ones that make up the message count of 23.
  for (int i = 0; i < 12; ++i) events.push_back(seq_event(events.size() + 1, "user.message.committed"));
  for (int i = 0; i < 11; ++i) events.push_back(seq_event(events.size() + 1, "tolva.response.committed"));
  // Near misses, which must not count: another letter case, a trailing blank, a shortened type and
  // a different event.
  for (const char* other : {"User.message.committed", "user.message.committed ", "tolva.response", "mirell.proposal.created"}) {
    events.push_back(seq_event(events.size() + 1, other));
  }
  Json untyped = seq_event(events.size() + 1);
  // A type that is not text must be passed over and must not make the snapshot fail.
  untyped["type"] = 12;
  events.push_back(untyped);
  while (events.size() < 39) events.push_back(seq_event(events.size() + 1, "house.note"));
  Json last = seq_event(40, "house.note");
  // An integer here, but the answer must show it as 1700000000.0.
  last["at"] = 1700000000;
  events.push_back(last);
  // The head is above the last event, 57 against 40, so the comparison shows that journal_seq,
  // stream_seq, last_sequence and generation all follow the head.
  set_journal(57, events);

  const std::string id = thread_id();
  Json answer = workspace_snapshot_command(handle_, executor_, env_).value;
  EXPECT_EQ(compact(answer),
            R"({"ok":true,"workspace":{"authorization_set_digest":")" + fake_.fingerprint() +
                R"(","availability":"READY","counts":{"needs_you":3},"generation":"journal-57","journal_seq":57,)"
                R"("life":{"home":{"alerts":[],"projects":[],"reminders":[],"todos":[]},)"
                R"("work":{"alerts":[],"projects":[],"reminders":[],"todos":[]}},"policy_version":"tolva-house/v1",)"
                R"("schema":"brask.tolva.desktop.workspace.v1","stream_seq":57,)"
                R"("subscription_id":"tolva-desktop-local-v1","thread_heads":[{"context":"tolva","id":")" +
                id + R"(","last_sequence":57,"message_count":23,"title":"Tolva","updated_at":1700000000.0}]}})");
  EXPECT_TRUE(answer["workspace"]["thread_heads"][0]["updated_at"].is_number_float());
}

// A value that is not a non-negative integer counts as 0, and so does a missing or misshapen
// detail. The snapshot itself still succeeds.
TEST_F(WorkspaceTest, NeedsYouCountsOnlyANonNegativeInteger) {
  connect();
  set_journal(0, {});
  struct Case {
    const char* name;
    std::string status;
    std::uint64_t want;
  };
  const Case kCases[] = {
      {"integer", R"({"mirell_detail":{"open_proposals":4}})", 4},
      {"text", R"({"mirell_detail":{"open_proposals":"3"}})", 0},
      {"negative", R"({"mirell_detail":{"open_proposals":-1}})", 0},
      {"fraction", R"({"mirell_detail":{"open_proposals":1.5}})", 0},
      {"no detail", R"({})", 0},
      {"detail not an object", R"({"mirell_detail":[4]})", 0},
      {"status not an object", R"("fine")", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    set_status(c.status);
    EXPECT_EQ(snapshot()["workspace"]["counts"]["needs_you"], c.want);
  }
}

// Here the head is the House's own number, unlike in poll: head 57 with events up to 60 stays 57,
// where poll would answer 60.
TEST_F(WorkspaceTest, HeadAndUpdatedAtRules) {
  connect();
  set_status("{}");
  // The fixture's clock in seconds, expected wherever the last event gives no usable time.
  const double now = 1700000123.25;
  struct Case {
    const char* name;
    Json head;
    std::vector<Json> events;
    std::uint64_t want_head;
    double updated_at;
  };
  Json early_at = seq_event(1);
  early_at["at"] = 5;
  Json float_at = seq_event(2);
  float_at["at"] = 12.5;
  Json text_at = seq_event(2);
  text_at["at"] = "12";
  // `updated_at` looks at the last event alone. When an event with `at` 5 is followed by one
  // without, the clock is used and not the 5. A text `at` is no time either. A head that is text
  // counts as 0, while its event's time of 5 is still taken.
  const Case kCases[] = {
      {"empty journal", 0, {}, 0, now},
      {"events beyond head do not raise it", 57, seqs(55, 60), 57, now},
      {"last event without at uses the clock", 3, {early_at, seq_event(2)}, 3, now},
      {"fractional at", 3, {early_at, float_at}, 3, 12.5},
      {"text at", 3, {early_at, text_at}, 3, now},
      {"head not an integer", Json("9"), {early_at}, 0, 5.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    set_journal(c.head, c.events);
    Json ws = snapshot()["workspace"];
    EXPECT_EQ(ws["journal_seq"], c.want_head);
    EXPECT_EQ(ws["stream_seq"], c.want_head);
    EXPECT_EQ(ws["generation"], "journal-" + std::to_string(c.want_head));
    EXPECT_EQ(ws["thread_heads"][0]["last_sequence"], c.want_head);
    EXPECT_DOUBLE_EQ(ws["thread_heads"][0]["updated_at"].get<double>(), c.updated_at);
  }
  // Ten seconds before the epoch must come out as 0.0, not as -10. The journal is emptied next so
  // that the clock is really what gets asked.
  clock_.set_wall(std::chrono::system_clock::time_point{} - std::chrono::seconds(10));
  set_journal(0, {});
  EXPECT_EQ(compact(snapshot()["workspace"]["thread_heads"][0]["updated_at"]), "0.0") << "before the epoch";
}

// A refusal that says REVOKED changes the stored record as well as this answer.
TEST_F(WorkspaceTest, FailuresInOrder) {
  connect();
  fake_.set_reply("GET", "/house/status", 401, R"({"error":"REVOKED"})");
  EXPECT_EQ(snapshot()["conn"], "Revoked");
  EXPECT_TRUE(requests_to("/tolva/thread").empty());
  // The second answer comes from that record, in the same plain form as for a client known to be
  // revoked.
  EXPECT_EQ(compact(snapshot()), R"({"conn":"Revoked","ok":false})") << "the record now says revoked";
}

// As with poll, the id is needed after the answers are in, so both requests are made before the
// failure is reported.
TEST_F(WorkspaceTest, NoJournalIdAfterBothRequests) {
  connect();
  set_status("{}");
  set_journal(1, {});
  unusable_house_id();
  fake_.clear_requests();
  EXPECT_EQ(compact(snapshot()), kJournalIdUnavailable);
  EXPECT_EQ(requests_to("/house/status").size(), 1u);
  EXPECT_EQ(requests_to("/tolva/thread").size(), 1u);
}

}  // namespace
}  // namespace tolva::testing
