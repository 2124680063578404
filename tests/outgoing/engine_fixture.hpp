#pragma once

// A Gmail folder in a temporary folder, an engine over its journal, and the owner gate and live
// authority the app would hand in, each with a switch to withdraw it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "src/base/clock.hpp"
#include "src/base/owner_gate.hpp"
#include "src/outgoing/engine.hpp"
#include "src/outgoing/prepare.hpp"
#include "tests/outgoing/compose_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::outgoing::testing {

// Bytes 0, 1, 2, ... in order: an engine opened first on a fresh source has the session id
// 000102...0f and the confirmation key 10 11 ... 2f.
class CountingRandom final : public base::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

inline const std::string kBinding = "device-owner-binding-1";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gmail_ = temp_ / "gmail";
    ASSERT_EQ(::mkdir(gmail_.c_str(), 0700), 0);
    journal_ = gmail_ / "outgoing-v1";
    ASSERT_EQ(::mkdir(journal_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(journal_.c_str(), 0700), 0);
  }

  std::shared_ptr<OutgoingEngine> open_engine(base::RandomSource& random = base::system_random()) {
    auto engine = OutgoingEngine::open(journal_.string(), kBinding, random, clock_);
    EXPECT_TRUE(engine) << engine.error();
    return engine ? *engine : nullptr;
  }

  LiveAuthority live() {
    return [this]() -> std::optional<std::string> {
      if (!live_ok_) return std::string("TRANSMIT_WINDOW_HIDDEN");
      return std::nullopt;
    };
  }

  base::SharedOwnerGate gate() {
    return base::make_owner_gate("main-w1-s1", [this]() -> std::optional<std::string> {
      if (!owner_ok_) return std::string("TRANSMIT_OWNER_WINDOW_CHANGED");
      return std::nullopt;
    });
  }

  ConfirmBinding binding_for(const std::optional<ContextData>& context = std::nullopt,
                             const AccountData& account = compose::account()) {
    return ConfirmBinding{account, kWindow, context};
  }

  // A COMPOSE prepared at `now` for the whole window.
  PreparedOperation prepare(OutgoingEngine& engine, std::uint64_t now = compose::kCreatedAt,
                            DraftInput draft = compose::draft()) {
    auto prepared = prepare_operation(engine, compose::account(), std::nullopt, draft, {}, kStoredAttachmentPolicy,
                                      kWindow, now, 300, live());
    EXPECT_TRUE(prepared) << prepared.error();
    return prepared ? *prepared : PreparedOperation{};
  }

  std::filesystem::path record_path(const std::string& operation_id) const {
    return journal_ / (operation_id + ".json");
  }

  static constexpr const char* kWindow = "main-w1-s1";
  tolva::testing::TempDir temp_;
  std::filesystem::path gmail_;
  std::filesystem::path journal_;
  base::FakeClock clock_;
  std::atomic<bool> live_ok_{true};
  std::atomic<bool> owner_ok_{true};
};

}  // namespace tolva::outgoing::testing
