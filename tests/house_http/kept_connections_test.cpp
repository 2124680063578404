#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "src/base/json.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::HouseHttpTest;
using tolva::testing::FakeHouse;

// The reads of a call and of the calls after it go out on the connection the first one opened, instead of
// a new connection for each.
TEST_F(HouseHttpTest, ReadsInARowComeOnOneConnection) {
  pair();
  house_.set_reply("GET", "/house/status", 200, R"({"brain":{}})");
  house_.set_journal(1, {Json{{"seq", 1}}});
  ASSERT_TRUE(desktop().status());
  auto thread = desktop().thread(0);
  ASSERT_TRUE(thread) << thread.error().display();
  ASSERT_TRUE(desktop().brain_view());

  const auto log = house_.requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& request : log) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.client_port, log.front().client_port);
  }
}

// A request that changes the House is never sent on a kept connection (one found closed would have it sent
// a second time), and its connection is not kept for another request either; the reads around it keep
// theirs.
TEST_F(HouseHttpTest, EachChangeComesOnAConnectionOfItsOwn) {
  house_.set_reply("GET", "/house/status", 200, R"({"brain":{}})");
  house_.set_reply("POST", "/mirell/proposals/p/decision", 200, "{}");
  auto begun = desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint());
  ASSERT_TRUE(begun) << begun.error().display();
  house_.push_poll(FakeHouse::Poll::Approved);
  ASSERT_EQ(desktop().poll_pairing().value_or(ConnState::Unpaired), ConnState::Connected);
  ASSERT_TRUE(desktop().status());
  ASSERT_TRUE(desktop().decide(Json{{"proposal_id", "p"}}, true));
  ASSERT_TRUE(desktop().status());

  const std::set<std::string> changes = {"/desktop/v1/session/pair", "/desktop/v1/mirell/proposals/p/decision"};
  const auto log = house_.requests();
  std::optional<int> reads_port;
  std::multiset<int> ports;
  for (const auto& request : log) ports.insert(request.client_port);
  std::set<std::string> changes_seen;
  for (const auto& request : log) {
    SCOPED_TRACE(request.method + " " + request.target);
    if (changes.contains(request.target)) {
      changes_seen.insert(request.target);
      EXPECT_EQ(ports.count(request.client_port), 1u) << "a change shared its connection";
    } else {
      if (!reads_port) reads_port = request.client_port;
      EXPECT_EQ(request.client_port, *reads_port) << "a read did not come on the kept connection";
    }
  }
  EXPECT_EQ(changes_seen, changes);
}

// A kept connection that the House has closed costs the next read a new connection and nothing more:
// whether the House dropped it (its time for an idle connection ran out) or went away and came back.
TEST_F(HouseHttpTest, AReadAfterTheHouseDroppedTheKeptConnectionWorks) {
  struct Case {
    const char* name;
    bool restart;
  };
  const Case kCases[] = {
      {"the House closed its connections", false},
      {"the House restarted on its port", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeHouse> house(std::in_place);
    ASSERT_TRUE(house->listening());
    auto first = desktop().hello(house->url());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(house->requests().size(), 1u);
    const int first_port = house->requests().front().client_port;
    if (c.restart) {
      const int port = house->port();
      house.reset();
      house.emplace(port);
      ASSERT_TRUE(house->listening());
    } else {
      house->drop_connections();
    }

    auto again = desktop().hello(house->url());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->house_id, first->house_id);
    const auto log = house->requests();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().client_port, first_port);
  }
}

}  // namespace
}  // namespace tolva::house
