#pragma once

// A House client in a temp folder facing a fake House on a free loopback port.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {

inline void PrintTo(const HouseError& error, std::ostream* os) { *os << error.display(); }

}  // namespace tolva::house

namespace tolva::house::testing {

// The error of a call, or nothing when it succeeded: lets calls of several answer types share a table.
template <class T>
std::optional<HouseError> failure_of(const HouseResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class HouseHttpTest : public ::testing::Test {
 protected:
  HouseHttpTest() {
    auto opened = Desktop::open(tmp_.path());
    if (!opened) throw std::runtime_error(opened.error().display());
    desktop_.emplace(std::move(*opened));
  }

  Desktop& desktop() { return *desktop_; }

  // Pairs through the fake: begin, approve, connected; the request log is cleared afterwards.
  void pair() {
    auto begun = desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint());
    ASSERT_TRUE(begun) << begun.error().display();
    house_.push_poll(tolva::testing::FakeHouse::Poll::Approved);
    auto state = desktop().poll_pairing();
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_EQ(*state, ConnState::Connected);
    house_.clear_requests();
  }

  std::string device_json() { return tolva::testing::read_file(tmp_ / "device.json"); }

  tolva::testing::TempDir tmp_;
  tolva::testing::FakeHouse house_;
  std::optional<Desktop> desktop_;
};

}  // namespace tolva::house::testing
