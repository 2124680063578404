#pragma once

// Helpers shared by the registry's own source files; not part of the registry's interface.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"

namespace tolva::constellation::detail {

// The wall clock as nanoseconds since the Unix epoch in decimal digits; nothing when the clock is before
// the epoch.
std::optional<std::string> wall_time_ns(const base::Clock& clock);

// Opens the folder read-only and syncs it, so a rename or a new name in it is durable.
bool sync_folder(const std::filesystem::path& folder);

// 64 "0" characters: the chain's start and the head of an empty journal.
inline const std::string kZeroDigest(64, '0');

}  // namespace tolva::constellation::detail
