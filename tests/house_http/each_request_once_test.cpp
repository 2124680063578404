// Every House request leaves this program once. A signed request carries a fresh request id, timestamp and
// signature after a fresh hello; sent again, the House would see a copy it never asked for, and the caller
// would get the answer to the copy where the House's silence should have been its failure.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "src/base/json.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::EveryRequestTest;
using testing::HouseHttpTest;
using tolva::testing::FakeHouse;

// A House that reads a request and closes its connection without answering (a restart, a proxy giving
// up) leaves the call with the transport failure at once: nothing is sent again on a new connection,
// whatever connection the request went out on, and nothing else goes out after it.
TEST_F(EveryRequestTest, ARequestTheHouseDropsUnansweredIsAFailureAtOnceAndNeverSentAgain) {
  auto kinds = every_kind();
  kinds.push_back(pairing_begun());
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.name);
    // A request just before, whose connection a client that kept connections would send the next one on.
    ASSERT_TRUE(desktop().hello(house_.url()));
    house_.clear_requests();
    const auto space = c.request.find(' ');
    house_.drop_next(c.request.substr(0, space), c.request.substr(space + 1));

    const std::optional<HouseError> failure = c.run(desktop());
    ASSERT_TRUE(failure) << "answered, though the House never answered";
    EXPECT_EQ(failure->kind, HouseErrorKind::Offline) << failure->display();
    EXPECT_EQ(arrived(c.request), 1);
    const auto log = house_.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(name_of(log.back()), c.request) << "something went out after the dropped request";
  }
}

// No two requests share a connection: each call's hello and its signed request, and the calls after it.
TEST_F(HouseHttpTest, EachRequestComesOnAConnectionOfItsOwn) {
  pair();
  house_.set_reply("GET", "/house/status", 200, R"({"brain":{}})");
  house_.set_journal(1, {Json{{"seq", 1}}});
  ASSERT_TRUE(desktop().status());
  auto thread = desktop().thread(0);
  ASSERT_TRUE(thread) << thread.error().display();
  ASSERT_TRUE(desktop().brain_view());

  const auto log = house_.requests();
  ASSERT_EQ(log.size(), 6u);
  std::set<int> ports;
  for (const auto& request : log) ports.insert(request.client_port);
  EXPECT_EQ(ports.size(), log.size());
}

// A House that closed its connections, or went away and came back on its port, costs the next request
// nothing: it never meets a connection of before.
TEST_F(HouseHttpTest, ARequestAfterTheHouseClosedItsConnectionsOrRestartedWorks) {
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
    EXPECT_EQ(house->requests().size(), c.restart ? 1u : 2u);
  }
}

}  // namespace
}  // namespace tolva::house
