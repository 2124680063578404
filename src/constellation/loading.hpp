#pragma once

// Manifest loading: a module's manifest read from its catalogue folder and verified against the catalogue
// and the module's files.

#include <string_view>

#include "src/base/result.hpp"
#include "src/constellation/manifest.hpp"

namespace tolva::constellation {

class Registry;

// Loads the module's manifest from its catalogue folder and verifies it against the catalogue row, the
// folder's file set and every file's digest. Callers hold the registry lock.
Result<Manifest> load_manifest(const Registry& registry, std::string_view module_id);

}  // namespace tolva::constellation
