#pragma once

// Texts and values shared by the core setup suites: a sound state document to vary, readers that fail
// the current test when a fixture does not parse, and another process that holds the state lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/base/child_process.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/core_setup/core_state.hpp"

namespace tolva::testing {

using core_setup::lock_state;

inline const std::string kDigest64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline base::Json json_of(const std::string& text) {
  auto value = base::parse_general_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : base::Json();
}

inline base::Json bundle_record(const std::string& module_id = "tolva.weather") {
  return json_of(R"({"asset_count":3,"display_name":")" + module_id + R"(","module_id":")" + module_id +
                 R"(","module_sha256":")" + kDigest64 +
                 R"(","module_version":"1.0.0","permissions":["network"],"verified":true})");
}

inline base::Json linux_machine() {
  return json_of(
      R"({"architecture":"x86_64","cpu_model":"Test CPU","display_available":false,"display_backend":"none",)"
      R"("gpus":[],"logical_cpus":8,"memory_bytes":17179869184,"os":"linux","os_version":"12"})");
}

// A sound COMPLETE state with the standard selection.
inline base::Json complete_state() {
  base::Json doc = json_of(
      R"({"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],)"
      R"("commerce":{"reason":"ENTITLEMENT_ADAPTER_UNAVAILABLE","state":"HOLD"},"phase":"COMPLETE",)"
      R"("schema":"TOLVA_CORE_ONBOARDING_V1","selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})");
  doc["machine"] = linux_machine();
  doc["bundled"].push_back(bundle_record());
  return doc;
}

// Another process that takes state.lock of `folder` through the real lock, reports whether it got it and
// holds it until release() (or destruction), which also reaps it. A fresh exec of this test program rather
// than a fork: the test process may run threads (the shared pool that checks module files), and the lock
// runs our own code.
class StateLockHolder {
 public:
  explicit StateLockHolder(const std::filesystem::path& folder) { start(folder); }
  ~StateLockHolder() { release(); }
  StateLockHolder(const StateLockHolder&) = delete;
  StateLockHolder& operator=(const StateLockHolder&) = delete;

  // Waits for the child's report: 'y' once it holds the lock, 'n' when it could not take it, '\0' when
  // nothing came.
  char ready();

  // Lets the child end, reaps it and closes the channel.
  void release();

 private:
  // Fatal assertions need a function returning void, so the start is not done in the constructor body.
  void start(const std::filesystem::path& folder);

  base::UniqueFd channel_;  // this end of the socket pair whose other end is the child's descriptor 3
  std::optional<base::ChildProcess> child_;
};

}  // namespace tolva::testing
