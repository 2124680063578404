/*
 * Checks how a read snapshot is tied to the local Gmail source it was taken from. SourceFixture
 * takes a snapshot, a test then changes the source or the request, and the snapshot is verified or
 * reused to see whether the change is noticed. The generation hash covers the account list and the
 * configuration count, verification also covers the registration file and the owner gate, and
 * reuse adds the rule that a snapshot serves one attempt. The change has to come after the
 * snapshot is read, or there would be nothing to detect.
 */
#include "src/transmit/source_snapshot.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/base/digest.hpp"
#include "tests/transmit_read/source_fixture.hpp"

namespace tolva::transmit {
namespace {

using base::Json;
using testing::SourceFixture;

// 32 times two characters gives 64, the length of a SHA-256 in hex. It differs from kDigest so
// that swapping the two inputs would change the hash.
const std::string kFingerprint = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();
const std::string kDigest = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "cd";
  return s;
}();

TEST(SourceGeneration, HashesTheFingerprintTheAccountListDigestAndTheCount) {
  // Known answers computed outside this code (sha256sum over the tagged text).
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    std::uint64_t count;
    std::string want;
  };
  // The rows cover an absent digest, a present one, and a count of 18446744073709551615, which
  // would come out differently if it passed through a signed or floating-point type.
  const Case kCases[] = {
      {"no accounts.json: None", std::nullopt, 0, "687e1320b84d4e4ce6cbf62f141f5f21ce03e889f334f2283f172cde8e956503"},
      {"accounts.json: Some(\"digest\")", kDigest, 7, "19cc286bb78d6e8f4230458f02832ff593f2014814a234468f64ab480a6e4985"},
      {"largest count in plain decimal", kDigest, UINT64_MAX,
       "a9e1ac8f24c36d616650e80d19bf3a212ec83e86c1189f11fb124fba480b9902"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new snapshot for each row, with just the three hashed inputs set, so nothing is carried
    // over from the row before.
    LocalGmailSnapshot snapshot;
    snapshot.client_fingerprint = kFingerprint;
    snapshot.account_list_digest = c.digest;
    snapshot.account_change_count = c.count;
    EXPECT_EQ(source_generation(snapshot), c.want);
  }
  LocalGmailSnapshot snapshot;
  snapshot.client_fingerprint = kFingerprint;
  // The scope fingerprint gets its own known answer, here with the registration's file snapshot
  // filled in and the account fields left at their defaults.
  snapshot.registration = {"/x", "1:2:3:4:5:6:7:8:9:10:11", "1:2:3:4:5", kDigest, 32'768};
  EXPECT_EQ(scope_fingerprint(snapshot), "dcbc0b8bf7f4636646f76fab3256d5ab639cf422a6f7bc4d27d1111663d099b2");
}

TEST(SourceGeneration, FollowsTheAccountListAndTheConfigurationGeneration) {
  SourceFixture source;
  const Json request = {{"action", "inbox"}};
  const std::string none = source_generation(source.read(request));

  source.save_accounts({"owner@gmail.com"});
  const std::string some = source_generation(source.read(request));
  EXPECT_NE(some, none);

  source.save_accounts({"owner@gmail.com"});  // the same bytes again
  EXPECT_EQ(source_generation(source.read(request)), some);

  // The account file is untouched here, so the difference can come from the count alone.
  source.gmail->config_generation = 1;  // a connect or disconnect
  EXPECT_NE(source_generation(source.read(request)), some);
}

TEST(VerifyLocalGmailSource, RefusesEveryChangeOfTheSource) {
  struct Case {
    const char* name;
    std::function<void(SourceFixture&)> change;
    std::string want;  // "" for success
  };
  const Case kCases[] = {
      {"nothing changed", [](SourceFixture&) {}, ""},
      {"account list created", [](SourceFixture& s) { s.save_accounts({"owner@gmail.com"}); },
       std::string(kLocalGmailSourceChanged)},
      {"configuration generation moved", [](SourceFixture& s) { s.gmail->config_generation = 3; },
       std::string(kLocalGmailSourceChanged)},
      {"registration touched",
       [](SourceFixture& s) {
         // Sets fixed access and modification times without touching the bytes, so the refusal
         // shows that the file's metadata is compared and not just its content.
         struct utimbuf times {1'000'000'000, 1'000'000'000};
         ASSERT_EQ(::utime((s.dir / std::string(gmail::kRegistrationFileName)).c_str(), &times), 0);
       },
       std::string(gmail::kSnapshotChanged)},
      {"Gmail lock poisoned", [](SourceFixture& s) { s.gmail->poisoned = true; }, std::string(kGmailBusy)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceFixture source;
    // Has to run before the change: the fixture's read takes the Gmail lock itself and would fail
    // on a poisoned one.
    auto snapshot = source.read(Json{{"action", "inbox"}});
    c.change(source);
    auto got = verify_local_gmail_source(snapshot);
    EXPECT_EQ(got ? "" : got.error(), c.want);
    // The same check in the form of a callable guard, which must give the same result as the
    // direct call.
    auto guard = source_still_current(snapshot);
    auto again = guard();
    EXPECT_EQ(again ? "" : again.error(), c.want);
  }
}

TEST(VerifyLocalGmailSource, RunsTheOwnerGateBeforeAndAfterTheLock) {
  SourceFixture source;
  std::atomic<int> calls{0};
  std::atomic<int> refuse_at{0};  // refuse on this call number (1-based); 0: never
  // Captures both counters by reference, so the test can choose the refusing call after the gate
  // has been built.
  auto gate = base::make_owner_gate("main-w0-s0", [&]() -> std::optional<std::string> {
    int n = ++calls;
    if (n == refuse_at.load()) return std::string("TRANSMIT_WINDOW_HIDDEN");
    return std::nullopt;
  });
  auto snapshot = source.read(Json{{"action", "inbox"}}, 1, gate);
  EXPECT_TRUE(verify_local_gmail_source(snapshot).has_value());
  // The fixture's read only stores the gate and never calls it, so both calls belong to the
  // verification.
  EXPECT_EQ(calls.load(), 2);

  for (int at : {1, 2}) {
    SCOPED_TRACE(at);
    // Restarts the numbering, so that 1 means the check before the lock and 2 the one after it.
    calls = 0;
    refuse_at = at;
    auto got = verify_local_gmail_source(snapshot);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "TRANSMIT_WINDOW_HIDDEN");
  }
  // A gate that has no check refuses: nobody said the read may go on.
  snapshot.owner_gate = std::make_shared<const base::OwnerGate>(base::OwnerGate{"main-w0-s0", nullptr});
  auto unchecked = verify_local_gmail_source(snapshot);
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error(), "TRANSMIT_OWNER_WINDOW_CHANGED");
}

TEST(ReuseReadSnapshot, IsUsableOnceAndOnlyForItsOwnRequest) {
  SourceFixture source;
  const Json request = {{"action", "search"}, {"q", "boiler"}, {"account_id", "a"}};
  // The same request with its keys given in another order is the same request.
  const Json reordered = Json::parse(R"({"q":"boiler","account_id":"a","action":"search"})");
  {
    auto snapshot = source.read(request);
    // A recognisable row, so the comparison below shows that reuse hands on the rows that were
    // read.
    snapshot.rows = {Json{{"id", "mail-1"}}};
    auto first = reuse_read_snapshot(snapshot, reordered);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->generation, source_generation(snapshot));
    EXPECT_EQ(first->rows, snapshot.rows);
    auto second = reuse_read_snapshot(snapshot, request);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kSnapshotUsed);
  }
  {
    auto snapshot = source.read(request);
    // Drops account_id, which makes it another request although the action and the query are
    // equal.
    auto changed = reuse_read_snapshot(snapshot, Json{{"action", "search"}, {"q", "boiler"}});
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), kRequestChanged);
    // The failed first use still spends the snapshot.
    auto second = reuse_read_snapshot(snapshot, request);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kSnapshotUsed);
  }
  {
    // Needs an unspent snapshot, otherwise the answer would be kSnapshotUsed and the moved source
    // would go unnoticed.
    auto snapshot = source.read(request);
    source.gmail->config_generation += 1;
    auto moved = reuse_read_snapshot(snapshot, request);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), kLocalGmailSourceChanged);
  }
}

TEST(ReuseReadSnapshot, TwoRacingUsesCannotBothSucceed) {
  SourceFixture source;
  const Json request = {{"action", "inbox"}};
  for (int round = 0; round < 20; ++round) {
    auto snapshot = source.read(request);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Counts in an atomic because the four threads may get here together; the verdict is left
        // to the main thread.
        if (reuse_read_snapshot(snapshot, request)) ++succeeded;
      });
    }
    // The threads hold references to the snapshot and the counter, so they must end before the
    // count is read and the round's locals go away.
    for (auto& t : threads) t.join();
    // Exactly one: the check also fails if the racing uses block each other and none succeeds.
    EXPECT_EQ(succeeded.load(), 1);
  }
}

}  // namespace
}  // namespace tolva::transmit
