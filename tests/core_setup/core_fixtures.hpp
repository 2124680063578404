#pragma once

// Texts and values shared by the core setup suites: a sound state document to vary, and readers that
// fail the current test when a fixture does not parse.

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "src/core_setup.hpp"

namespace tolva::testing {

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

}  // namespace tolva::testing
