/*
 * Checks that asking an owner gate runs its check again on each call and passes the answer on, and
 * that a gate with no check refuses.
 */
#include "src/base/owner_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace tolva::base {
namespace {

TEST(OwnerGate, AnswersItsCheckUnchangedEveryTime) {
  std::atomic<int> calls{0};
  std::optional<std::string> answer;
  auto gate = make_owner_gate("main-w0-s3", [&]() -> std::optional<std::string> {
    ++calls;
    return answer;
  });
  EXPECT_EQ(gate->session_key, "main-w0-s3");
  EXPECT_EQ(check_owner_gate(*gate), std::nullopt);
  // The check captures `answer` by reference, so the built gate sees this change.
  answer = "TRANSMIT_WINDOW_HIDDEN";
  EXPECT_EQ(check_owner_gate(*gate), "TRANSMIT_WINDOW_HIDDEN");
  EXPECT_EQ(calls.load(), 2);
}

TEST(OwnerGate, AGateWithoutACheckRefuses) {
  const OwnerGate empty{"main-w0-s0", {}};
  EXPECT_EQ(check_owner_gate(empty), "TRANSMIT_OWNER_WINDOW_CHANGED");
}

}  // namespace
}  // namespace tolva::base
