#pragma once

// The review of the built-in modules: the module host's fresh list against the stored `bundled` list.
// Code: CORE_BUNDLE_VERIFICATION_REQUIRED.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_record.hpp"

namespace tolva::core_setup {

inline constexpr std::string_view kCoreBundleVerificationRequired = "CORE_BUNDLE_VERIFICATION_REQUIRED";

// The comparison of the module host's fresh list with the stored `bundled` list.
struct BundleReview {
  std::vector<base::Json> fresh;        // the fresh list as given
  std::vector<base::Json> additions;    // fresh records equal to no stored record, in fresh order
  std::vector<std::string> permission_changes;  // module ids of additions whose permissions are new
};

// 1 to 32 records, each exactly the seven bundle members, module ids unique, display_name (1 to 256
// bytes) and module_version (1 to 128 bytes) not blank and without control characters, no permission
// twice, and the stored record with these as `bundled` passing validate_core; else
// CORE_BUNDLE_VERIFICATION_REQUIRED.
Result<BundleReview> bundle_verification(const Core& stored, const std::vector<base::Json>& fresh);

// Copies of the fresh records that equal (as JSON values) no record of the stored list.
std::vector<base::Json> new_bundle_records(const std::vector<base::Json>& fresh, const Core& current);
// True when the stored list is empty or holds no record with the same module_id and permissions.
bool permissions_changed(const std::vector<base::Json>& stored, const base::Json& record);
// The module_id texts of the additions for which permissions_changed holds.
std::vector<std::string> permission_change_ids(const std::vector<base::Json>& additions, const Core& current);

}  // namespace tolva::core_setup
