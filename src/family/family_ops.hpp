#pragma once

// `apply_family_op`: one request of the family page applied to family.json under the family mutex and
// the store lock. The request is checked (fourteen top-level keys, op, expected_generation), the operation
// runs on the data in memory, and a changing operation writes the document once. Answers
// {"ok": true, "data": ..., extra member} or one "FAMILY_" code; a failure writes nothing.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/family/family_store.hpp"

namespace tolva::family {

// The capability catalog compiled into the program (it ships without entries).
extern const std::string_view kCapabilityCatalog;

// `capability_entry_known` / `capability_allowed_hosts` over `catalog` (parsed afresh each time; text that
// does not parse counts as an empty catalog).
bool capability_entry_known(std::string_view product_id, std::string_view catalog = kCapabilityCatalog);
std::vector<std::string> capability_allowed_hosts(std::string_view product_id,
                                                  std::string_view catalog = kCapabilityCatalog);

struct FamilyOpEnv {
  FamilyEnv store;
  std::string_view catalog = kCapabilityCatalog;
};

Result<Json> apply_family_op(const std::filesystem::path& root, std::string_view binding, const Json& request,
                             const FamilyOpEnv& env = {});

}  // namespace tolva::family
