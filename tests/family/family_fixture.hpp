#pragma once

// A private family root in a fresh temp folder, a fixed binding, a fake clock and the store helpers the
// family suites share.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/family/family_ops.hpp"
#include "src/family/family_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::family::testing {

inline constexpr std::string_view kBinding = "dev-0123abcd";

class FamilyTest : public ::testing::Test {
 protected:
  FamilyTest() {
    env_.store.clock = &clock_;
    env_.store.lock_wait = std::chrono::seconds(1);
  }

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path file() const { return tmp_.path() / "family.json"; }

  // The request answered, or the test fails with the code.
  Json op(const Json& request) {
    auto answer = apply_family_op(root(), kBinding, request, env_);
    EXPECT_TRUE(answer.has_value()) << request.dump() << " -> " << answer.error();
    return answer ? *answer : Json();
  }
  // The failure code of a request that must fail.
  std::string refused(const Json& request) {
    auto answer = apply_family_op(root(), kBinding, request, env_);
    EXPECT_FALSE(answer.has_value()) << request.dump() << " was accepted";
    return answer ? std::string() : answer.error();
  }
  // The stored data, read through the store.
  Json stored() {
    auto lock = lock_family_store(root(), env_.store);
    EXPECT_TRUE(lock.has_value());
    if (!lock) return Json();
    auto data = read_family_document(*lock, kBinding);
    EXPECT_TRUE(data.has_value()) << data.error();
    return data ? *data : Json();
  }
  std::uint64_t generation() { return stored()["generation"].get<std::uint64_t>(); }
  // A changing request carrying the current generation.
  Json change(Json request) {
    request["expected_generation"] = generation();
    return request;
  }
  // Writes family.json whole as `document` (sealed to kBinding unless it carries its own owner).
  void put_document(const Json& data) {
    tolva::testing::write_file(file(), base::compact_json(Json{{"data", data}, {"owner", family_owner_digest(kBinding)}}));
  }

  tolva::testing::TempDir tmp_;
  base::FakeClock clock_;
  FamilyOpEnv env_;
};

}  // namespace tolva::family::testing
