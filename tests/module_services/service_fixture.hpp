#pragma once

// A catalogue with a module whose service is the scripted test service, driven to a running state through
// the registry's own lifecycle operations.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "tests/registry/module_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::testing {

inline const std::string kProbe = "tolva.probe";

inline std::string test_service_bytes() { return read_file(TOLVA_TEST_SERVICE); }

inline ModuleSpec probe_spec() {
  ModuleSpec spec(kProbe);
  spec.files["service/probe"] = test_service_bytes();
  spec.service = "service/probe";
  spec.permissions = {"clock.read", "alarm.write"};
  return spec;
}

// Whether this process has any child at all, ended or not (reaped children do not count).
inline bool has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) == 0;
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ServiceFixture : public CatalogueFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    ASSERT_NE(::geteuid(), 0u) << "module services refuse to run as root";
    manifests = build({probe_spec()});
  }

  // Installs, binds and steps the probe up to `target` ("BOUND", "READY", "ACTIVE" or "QUIET").
  void bring_to(Registry& registry, const std::string& target) {
    auto installed = registry.install(kProbe);
    ASSERT_TRUE(installed) << installed.error();
    auto bound = registry.bind_permissions(kProbe, {"clock.read", "alarm.write"});
    ASSERT_TRUE(bound) << bound.error();
    for (const char* step : {"READY", "ACTIVE", "QUIET"}) {
      if (target == "BOUND") return;
      auto moved = registry.transition(kProbe, step);
      ASSERT_TRUE(moved) << step << ": " << moved.error();
      if (target == step) return;
    }
  }

  static Result<Json> ask(Registry& registry, const Json& payload, const std::string& scope = "local") {
    return registry.request(kProbe, Json{{"operation", "probe"}, {"scope", scope}, {"payload", payload}});
  }

  static pid_t service_pid(const Registry& registry) {
    auto entry = registry.running_services.find(kProbe);
    return entry == registry.running_services.end() ? 0 : entry->second.pid;
  }

  // The journal's receipts of the module, as (event, state, health).
  std::vector<std::tuple<std::string, std::string, std::string>> events(Registry& registry) {
    auto lock = constellation::lock_registry(registry.registry_root);
    EXPECT_TRUE(lock);
    auto state = constellation::load_journal(registry);
    EXPECT_TRUE(state) << (state ? "" : state.error());
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    if (!state) return out;
    for (const auto& r : testing::journal_receipts(registry.registry_root)) {
      if (r.module_id == kProbe) out.emplace_back(r.event, r.state, r.health);
    }
    return out;
  }

  std::vector<Json> manifests;
};

}  // namespace tolva::testing
