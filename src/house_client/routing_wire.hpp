#pragma once

// The routing wire helpers: the system's digest forms, public identifiers and the routing request head
// (all from src/base/digest), and the locked, atomic writer of the routing store files.

#include <filesystem>

#include "src/base/atomic_publish.hpp"
#include "src/base/clock.hpp"
#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/base/random.hpp"
#include "src/house_client/house_error.hpp"

namespace tolva::house {

using base::digest;
using base::envelope;
using base::json_digest;
using base::new_id;

// The lock file of the routing owner folder.
inline constexpr std::string_view kRoutingLock = ".routing.lock";

// Writes `value` as compact JSON (sorted keys, no final newline) to `path` under ".routing.lock" (2 s
// wait) in the already existing private folder that holds it. Errors are Local: "missing owner
// directory", "invalid owner record name", or the private-file layer's message; the previous content
// stays on any failure.
HouseStatus write_owner_record(const std::filesystem::path& path, const base::Json& value,
                               const base::Clock& clock = base::system_clock(),
                               base::RandomSource& random = base::system_random());
// The same for a record whose compact text `write` writes into the temporary part by part
// (base::CompactWriter), so that a long record is held neither as a JSON value nor as one text.
HouseStatus write_owner_record_with(const std::filesystem::path& path, const base::ContentWriter& write,
                                    const base::Clock& clock = base::system_clock(),
                                    base::RandomSource& random = base::system_random());

}  // namespace tolva::house
