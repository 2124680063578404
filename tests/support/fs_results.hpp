#pragma once

#include <optional>

#include "src/base/private_fs.hpp"

namespace tolva::testing {

// The kind of a failed file-system result, or nothing for a success.
inline std::optional<base::FsFailure> kind_of(const base::FsResult<void>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}
template <class T>
std::optional<base::FsFailure> kind_of(const base::FsResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

}  // namespace tolva::testing
