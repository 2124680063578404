#pragma once

#include <expected>
#include <string>

namespace tolva {

// Failures are values: a result carries the value or the system's own code text.
template <class T>
using Result = std::expected<T, std::string>;

// For operations that answer nothing but success or a code.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string code) { return std::unexpected(std::move(code)); }

}  // namespace tolva
