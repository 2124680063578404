#pragma once

// The value rules of the local profile: every candidate a parser finds is refused or turned into the one
// normalized form in which its fact is stored, and stored facts are checked by normalizing them again
// (a normalized value comes back unchanged). Refusals are "nothing", never a code.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"

namespace tolva::local_stores {

using base::Json;

// Where time zone names are looked up, and whether they are looked up at all. A new fact needs an
// installed zone file; a stored fact is checked by the name rules only, so a zone that disappears from
// the system later never makes the store unreadable (deny and forget must still work then).
struct ProfileValueRules {
  std::string zoneinfo_root = "/usr/share/zoneinfo";
  bool zone_files = true;
};

// The rules for facts already stored: zone names by their shape only.
ProfileValueRules stored_value_rules(const ProfileValueRules& rules);

// `normalize_profile_value`: the normalized value of a category ("name", "place", "family", "interests",
// "payments", "events", "projects", "timezones") or nothing.
std::optional<Json> normalize_profile_value(std::string_view category, const Json& raw,
                                            const ProfileValueRules& rules = {});

// `bounded_text`: a text of at most `limit` characters, without control characters and not
// credential-like, trimmed of Unicode white space (possibly empty).
std::optional<std::string> bounded_text(const Json& value, std::size_t limit);
// `nonempty_text`: `bounded_text` whose trimmed result is not empty.
std::optional<std::string> nonempty_text(const Json& value, std::size_t limit);

// `check_time_zone`: "UTC" or an Area/Location name of the allowed characters with a zone file under
// the rules' root (when the rules look at files).
std::optional<std::string> check_time_zone(const Json& value, const ProfileValueRules& rules = {});
// `country_code`: null gives ""; otherwise "" or two letters A-Z.
std::optional<std::string> country_code(const Json& value);
// `payment_amount`: null or "" give null; otherwise 1 to 16 digits with an optional 1 or 2 decimals, as a
// JSON text.
std::optional<Json> payment_amount(const Json& value);

}  // namespace tolva::local_stores
