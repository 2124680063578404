// Which House requests change the House's record, and the write gate before them: a program that has
// stopped waiting for a call (quitting, it answered the call 503) must not have that call's work change
// the House afterwards, just as it must not change a store. A request that changes the House's record asks
// the gate once, just before it is sent, and a refusal sends nothing; a read never asks.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/base/write_gate.hpp"
#include "src/house_client/signed_requests.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::EveryRequestTest;
using testing::HouseHttpTest;

// A gate that answers `allow` and counts how often it was asked.
struct CountingGate {
  bool allow = true;
  int asked = 0;
  base::WriteGate gate = [this] {
    ++asked;
    return allow;
  };
};

TEST_F(EveryRequestTest, ARequestThatChangesTheHousesRecordIsSentOnlyWhenTheCallsGateLetsIt) {
  for (const auto& c : every_kind()) {
    for (const bool allow : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (allow ? ", the gate lets it" : ", the gate refuses"));
      house_.clear_requests();
      CountingGate gate{allow};
      std::optional<HouseError> failure;
      {
        const base::WriteGateScope scope(&gate.gate);
        failure = c.run(desktop());
      }
      if (!c.changes) {
        EXPECT_EQ(gate.asked, 0) << "a read never asks";
        EXPECT_EQ(arrived(c.request), 1);
      } else if (allow) {
        EXPECT_EQ(gate.asked, 1);
        EXPECT_EQ(arrived(c.request), 1);
      } else {
        EXPECT_EQ(gate.asked, 1);
        EXPECT_EQ(arrived(c.request), 0) << "refused, nothing is sent";
        EXPECT_EQ(failure, house_change_not_sent());
      }
    }
  }
}

// The pairing request is a change of the House's record too: refused, the House hears of no device and
// nothing of the pairing is kept here.
TEST_F(HouseHttpTest, APairingRequestIsSentOnlyWhenTheCallsGateLetsIt) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "the gate lets it" : "the gate refuses");
    house_.clear_requests();
    CountingGate gate{allow};
    HouseResult<Json> begun;
    {
      const base::WriteGateScope scope(&gate.gate);
      begun = desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint());
    }
    EXPECT_EQ(arrived("GET /hello"), 1);
    EXPECT_EQ(arrived("POST /session/pair"), allow ? 1 : 0);
    if (allow) {
      ASSERT_TRUE(begun) << begun.error().display();
      EXPECT_EQ(desktop().store().approval_code, "482913");
    } else {
      EXPECT_EQ(gate.asked, 1) << "asked for the request, and nothing was left to write";
      EXPECT_EQ(begun.error(), house_change_not_sent());
      EXPECT_FALSE(desktop().store().approval_code);
      EXPECT_FALSE(desktop().store().house_url);
    }
  }
}

}  // namespace
}  // namespace tolva::house
