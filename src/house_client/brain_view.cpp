// The brain view of a House status answer.

#include "src/house_client/brain_view.hpp"

#include <cstdint>
#include <optional>

namespace tolva::house {
namespace {

// Two filters in turn: a value that is_json_integer refuses, or that json_as_u64 cannot give, ends
// as null in the view.
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (!base::is_json_integer(value)) return std::nullopt;
  return base::json_as_u64(value);
}

// A missing member, a value of another type and a non-object all give null, so brain_view_from can
// pass a null brain straight in.
Json text_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : Json(nullptr);
}

}  // namespace

Json brain_view_from(const Json& status) {
  Json brain = nullptr;
  if (status.is_object()) {
    if (auto it = status.find("brain"); it != status.end()) brain = *it;
  }
  // Stays null unless the brain has a lease object. An empty lease {} still gives an object, with
  // all five of its members null.
  Json lease_view = nullptr;
  if (brain.is_object()) {
    if (auto it = brain.find("lease"); it != brain.end() && it->is_object()) {
      const Json& lease = *it;
      lease_view = Json::object();
      lease_view["active"] = text_or_null(lease, "active");
      for (const char* key : {"since", "expires_at", "flips"}) {
        auto member = lease.find(key);
        auto number = member != lease.end() ? whole_number(*member) : std::nullopt;
        lease_view[key] = number ? Json(*number) : Json(nullptr);
      }
      // Unlike the three whole numbers above, an age may have a fraction: 1.5 is passed on as it
      // is, -0.5 becomes null.
      auto age = lease.find("age_days");
      const bool age_ok = age != lease.end() && age->is_number() &&
                          (base::is_json_integer(*age) ? base::json_as_u64(*age).has_value()
                                                       : age->get<double>() >= 0.0);
      lease_view["age_days"] = age_ok ? *age : Json(nullptr);
    }
  }
  Json view = Json::object();
  for (const char* key : {"active", "model", "effort", "fallback"}) view[key] = text_or_null(brain, key);
  view["lease"] = std::move(lease_view);
  return view;
}

}  // namespace tolva::house
