#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolva {

// Failures are values: a result carries the value or the system's own code text.
template <class T>
using Result = std::expected<T, std::string>;

// For operations that answer nothing but success or a code.
using Status = std::expected<void, std::string>;

// A new failure with the system's code text: `return fail("JOURNAL_INVALID");`.
inline std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Hands a failure on unchanged, whatever the failed call answered: `if (!read) return propagate(read);`.
template <class T, class E>
std::unexpected<E> propagate(const std::expected<T, E>& failed) {
  return std::unexpected(failed.error());
}

}  // namespace tolva
