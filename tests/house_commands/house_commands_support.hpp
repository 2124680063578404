#pragma once

// A House client in a temp folder under the application's `House` lock, a fake House on a free loopback
// port standing in for the local House address, a complete core setup, and an executor for the bodies.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/app/house_commands.hpp"
#include "src/base/executor.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/house/transport_monitor.hpp"
#include "src/house_client/house_client.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

using app::DeviceNameSources;
using app::HouseCommandEnv;
using app::HouseHandle;
using app::pair_job;
using app::poll_pairing_job;
using core_setup::CoreSetup;
using core_setup::check_core_folder;
using core_setup::write_state;

using base::Json;
using FakePoll = FakeHouse::Poll;

// What a command answers while the native routing state's lock is poisoned.
inline const std::string kLockFailure =
    R"({"code":"LOCAL_STATE_POISONED","error":"Native routing state is held. Your draft stays here.","ok":false})";

inline Json json_text(const std::string& text) {
  auto value = base::parse_general_json(text);
  if (!value) throw std::runtime_error("test JSON does not parse: " + text);
  return *value;
}

inline std::string compact(const Json& value) { return base::compact_json(value); }

class HouseCommandsTest : public ::testing::Test {
 protected:
  HouseCommandsTest() {
    auto opened = house::Desktop::open(tmp_ / "app");
    if (!opened) throw std::runtime_error(opened.error().display());
    handle_ = std::make_shared<base::Guarded<house::Desktop>>(std::move(*opened));
    core_.folder = tmp_ / "core";
    env_.local_house_address = fake_.url();
    env_.device_name_sources = DeviceNameSources{std::string("test-mac"), tmp_ / "no-hostname"};
  }

  // Writes a COMPLETE core setup state, which the pairing commands wait for.
  void complete_setup() {
    auto made = check_core_folder(core_.folder, true);
    ASSERT_TRUE(made) << made.error();
    auto written = write_state(core_.folder, complete_state());
    ASSERT_TRUE(written) << written.error();
  }

  // Runs `f` on the locked House client.
  template <class F>
  auto with_desktop(F&& f) {
    auto locked = handle_->lock();
    if (!locked) throw std::runtime_error("House lock poisoned");
    return f(**locked);
  }

  // Marks the House lock poisoned, as a job that threw while holding it would.
  void poison_house_lock() {
    try {
      auto locked = handle_->lock();
      throw std::runtime_error("job failed while holding the House lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(handle_->is_poisoned());
  }

  Json pair_now(const std::string& fingerprint) {
    return pair_job(fake_.url(), fingerprint, core_, tmp_ / "shared", nullptr, handle_, env_);
  }

  // Pending pairing: pair succeeds, nothing approved yet; the request log is cleared.
  void begin_pairing() {
    complete_setup();
    Json answer = pair_now(fake_.fingerprint());
    ASSERT_EQ(answer.value("ok", false), true) << compact(answer);
    fake_.clear_requests();
  }

  // Paired and connected with the fake; the request log is cleared.
  void connect() {
    begin_pairing();
    fake_.push_poll(FakePoll::Approved);
    Json polled = poll_pairing_job(handle_);
    ASSERT_EQ(compact(polled), R"({"conn":"Connected","ok":true})");
    fake_.clear_requests();
  }

  // The signed requests the fake received for `path` (below "/desktop/v1", query included in target).
  std::vector<FakeHouse::Request> requests_to(const std::string& path) const {
    std::vector<FakeHouse::Request> found;
    for (auto& r : fake_.requests()) {
      if (r.path == "/desktop/v1" + path) found.push_back(r);
    }
    return found;
  }

  std::string device_json() const { return read_file(tmp_ / "app" / "device.json"); }

  TempDir tmp_;
  FakeHouse fake_;
  HouseHandle handle_;
  CoreSetup core_;
  HouseCommandEnv env_;
  base::Executor executor_{2};
};

}  // namespace tolva::testing
