#pragma once
#include <string>

namespace tolva::local_stores {

// The error text of a failed result, "" for a success.
template <class R>
std::string error_text(const R& result) {
  return result.has_value() ? std::string() : result.error();
}

}  // namespace tolva::local_stores
