#pragma once
#include <string>
#include <string_view>

namespace tolva::local_stores {

// The error text of a failed result, "" for a success.
template <class R>
std::string error_text(const R& result) {
  return result.has_value() ? std::string() : result.error();
}

// The error code of the profile stores for a name, "" for none.
inline std::string profile_code_text(std::string_view name) {
  return name.empty() ? std::string() : "LOCAL_PROFILE_" + std::string(name);
}

}  // namespace tolva::local_stores
