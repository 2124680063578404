#pragma once

// The application as the program runs it with --bridge, in a temporary home, its loop on a thread: the
// real setup step and command table, the real browser bridge on a loopback port.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "src/app/dispatcher.hpp"
#include "src/app/setup.hpp"
#include "src/shell/bridge_backend.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

class RunningApp {
 public:
  RunningApp() = default;
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  ~RunningApp() {
    quit();
    stopped();
  }

  // Builds the application in the home, lets `prepare` add to it before its loop runs, and starts the
  // loop; answers whether the main window came up.
  bool start(shell::BridgeOptions options, const std::function<void(shell::App&)>& prepare = {}) {
    auto backend = std::make_unique<shell::BridgeBackend>(std::move(options));
    bridge_ = backend.get();
    app_ = std::make_unique<shell::App>(std::move(backend));
    app::install_hooks(*app_, app::SetupEnvironment{home_.path().string(), (home_ / "data").string(), home_ / "resources"});
    if (prepare) prepare(*app_);
    loop_ = std::thread([this] {
      auto status = app_->run();
      EXPECT_TRUE(status.has_value()) << status.error();
    });
    return eventually([this] { return app_->backend().window_exists("main"); });
  }

  // As SIGTERM does.
  void quit() {
    if (app_) app_->backend().quit();
  }
  // Waits for the loop's end: the server has stopped.
  void stopped() {
    if (loop_.joinable()) loop_.join();
  }

  const TempDir& home() const { return home_; }
  shell::App& app() { return *app_; }
  shell::BridgeBackend& bridge() { return *bridge_; }

 private:
  TempDir home_;
  shell::BridgeBackend* bridge_ = nullptr;
  std::unique_ptr<shell::App> app_;
  std::thread loop_;
};

}  // namespace tolva::testing
