/*
 * Turns one raw candidate into the normalized JSON of its category, or into nothing when a part
 * breaks a rule. The entry point picks a normalizer by category word; the normalizer fetches
 * members from the raw value, passes them through the shared text, country, zone and amount
 * checks, and builds a new value from the results. One refused member refuses the whole candidate.
 * Nothing is kept between calls and the raw value is not changed; the only outside state read is
 * the zone file tree, and only when the rules ask for it.
 */
#include "src/local_stores/profile_values.hpp"

#include <sys/stat.h>

#include <array>

#include "src/base/utf8.hpp"
#include "src/local_stores/profile_text.hpp"

namespace tolva::local_stores {
namespace {

constexpr std::array<std::string_view, 9> kSensitiveTopics = {
    "religio", "politic", "medical", "health", "sexual", "diagnos", "ethnic", "race", "disabil",
};

// The member `key` of an object; nullptr when absent or when `raw` is no object.
const Json* member(const Json& raw, std::string_view key) {
  // A member that is present but null gives a pointer to that null, not nullptr, so callers can
  // tell it from an absent one. The pointer reaches into `raw` and is valid no longer than it.
  if (!raw.is_object()) return nullptr;
  auto it = raw.find(std::string(key));
  return it == raw.end() ? nullptr : &*it;
}

bool upper_letters(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

bool is_ascii_digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A text member or the empty text when absent.
std::optional<std::string> text_or_empty(const Json& raw, std::string_view key, std::size_t limit) {
  const Json* value = member(raw, key);
  // Only absence gives the empty text; a null member goes on to `bounded_text`, which refuses it.
  if (value == nullptr) return std::string();
  return bounded_text(*value, limit);
}

// A member that may be absent, null or "" (all null) or must pass `rule`.
template <class Rule>
std::optional<Json> optional_member(const Json& raw, std::string_view key, Rule rule) {
  const Json* value = member(raw, key);
  // Two kinds of nothing: a null JSON value means the member was left out, an empty optional means
  // the candidate is refused. Only a bare "" counts as left out; " " goes to the rule.
  if (value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    return Json(nullptr);
  }
  auto checked = rule(*value);
  if (!checked) return std::nullopt;
  return Json(*checked);
}

// A status member: a text must be one of `allowed`; anything else that is present, and absence, give the
// default.
std::optional<std::string> status_member(const Json& raw, std::initializer_list<std::string_view> allowed,
                                         std::string_view fallback) {
  const Json* value = member(raw, "status");
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  const std::string& text = value->get_ref<const std::string&>();
  for (std::string_view word : allowed) {
    if (text == word) return text;
  }
  return std::nullopt;
}

std::optional<Json> normalize_name(const Json& raw) {
  auto name = nonempty_text(raw, 80);
  if (!name) return std::nullopt;
  return Json(*name);
}

std::optional<Json> normalize_place(const Json& raw) {
  std::string country;
  if (const Json* value = member(raw, "country")) {
    auto code = country_code(*value);
    if (!code) return std::nullopt;
    country = *code;
  }
  std::string postal;
  if (const Json* value = member(raw, "postal")) {
    auto text = bounded_text(*value, 16);
    if (!text) return std::nullopt;
    for (char c : *text) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ' ';
      if (!ok) return std::nullopt;
    }
    postal = *text;
  }
  const Json* label_value = member(raw, "label");
  // Consulted only when "label" is absent: an empty label stays empty even if "location" has text.
  if (label_value == nullptr) label_value = member(raw, "location");
  std::string label;
  if (label_value != nullptr) {
    auto text = bounded_text(*label_value, 160);
    if (!text) return std::nullopt;
    label = *text;
  }
  // A raw value that is no object has no members, so it is refused here too.
  if (country.empty() && postal.empty() && label.empty()) return std::nullopt;
  // The coordinates come out null whatever `raw` holds under those keys.
  return Json{{"country", country}, {"label", label}, {"latitude", nullptr}, {"longitude", nullptr}, {"postal", postal}};
}

std::optional<Json> normalize_family(const Json& raw) {
  const Json* name_value = member(raw, "name");
  if (name_value == nullptr) return std::nullopt;
  auto name = nonempty_text(*name_value, 80);
  auto relation = text_or_empty(raw, "relation", 80);
  if (!name || !relation) return std::nullopt;
  return Json{{"name", *name}, {"relation", *relation}};
}

std::optional<Json> normalize_interest(const Json& raw) {
  const Json* topic_value = member(raw, "topic");
  // A plain text serves as its own topic; it has no members, so its label below is the topic too.
  if (topic_value == nullptr && raw.is_string()) topic_value = &raw;
  if (topic_value == nullptr) return std::nullopt;
  auto topic = nonempty_text(*topic_value, 80);
  if (!topic) return std::nullopt;
  // Lowered for the comparison only; the stored topic keeps its case. Fragments match anywhere in
  // it, so "religio" catches both "Religion" and "irreligious".
  const std::string lowered = unicode_lower(*topic);
  for (std::string_view fragment : kSensitiveTopics) {
    if (lowered.find(fragment) != std::string::npos) return std::nullopt;
  }
  std::string label = *topic;
  if (const Json* label_value = member(raw, "label")) {
    auto text = bounded_text(*label_value, 200);
    if (!text) return std::nullopt;
    label = *text;
  }
  return Json{{"label", label}, {"topic", *topic}};
}

std::optional<Json> normalize_payment(const Json& raw) {
  const Json* title_value = member(raw, "title");
  // Consulted only when "title" is absent; a null or blank title refuses the payment.
  if (title_value == nullptr) title_value = member(raw, "description");
  if (title_value == nullptr) return std::nullopt;
  auto title = nonempty_text(*title_value, 200);
  if (!title) return std::nullopt;
  const Json* due_value = member(raw, "due_date");
  if (due_value == nullptr) return std::nullopt;
  auto due = bounded_text(*due_value, 10);
  if (!due || !is_calendar_date(*due)) return std::nullopt;
  Json amount(nullptr);
  if (const Json* value = member(raw, "amount")) {
    auto checked = payment_amount(*value);
    if (!checked) return std::nullopt;
    amount = *checked;
  }
  auto currency = optional_member(raw, "currency", [](const Json& v) -> std::optional<std::string> {
    auto text = bounded_text(v, 3);
    if (!text || !upper_letters(*text, 3)) return std::nullopt;
    return text;
  });
  if (!currency) return std::nullopt;
  // Words match exactly: "paid" refuses the payment, while a missing or null status becomes
  // RECORDED.
  auto status = status_member(raw, {"PAID", "CANCELLED", "RECORDED"}, "RECORDED");
  if (!status) return std::nullopt;
  return Json{{"amount", amount}, {"currency", *currency}, {"due_date", *due}, {"status", *status}, {"title", *title}};
}

std::optional<Json> normalize_event(const Json& raw, const ProfileValueRules& rules) {
  const Json* title_value = member(raw, "title");
  const Json* start_value = member(raw, "start");
  if (title_value == nullptr || start_value == nullptr) return std::nullopt;
  auto title = nonempty_text(*title_value, 200);
  if (!title) return std::nullopt;
  auto start = nonempty_text(*start_value, 20);
  if (!start || !is_date_or_utc_time(*start)) return std::nullopt;
  auto end = optional_member(raw, "end", [&](const Json& v) -> std::optional<std::string> {
    auto text = nonempty_text(v, 20);
    // Byte order is time order because both forms are zero-padded and run from year down to
    // second. A bare date is a prefix of that day's times and sorts before them, so a date as
    // start with a time on that day as end passes, the reverse is refused, and equal values pass.
    if (!text || !is_date_or_utc_time(*text) || *text < *start) return std::nullopt;
    return text;
  });
  if (!end) return std::nullopt;
  auto zone = optional_member(raw, "timezone", [&](const Json& v) { return check_time_zone(v, rules); });
  if (!zone) return std::nullopt;
  return Json{{"end", *end}, {"start", *start}, {"timezone", *zone}, {"title", *title}};
}

std::optional<Json> normalize_project(const Json& raw) {
  const Json* title_value = member(raw, "title");
  if (title_value == nullptr) return std::nullopt;
  auto title = nonempty_text(*title_value, 200);
  auto next_step = text_or_empty(raw, "next_step", 1000);
  if (!title || !next_step) return std::nullopt;
  auto status = status_member(raw, {"ACTIVE", "IDEA", "DONE"}, "IDEA");
  if (!status) return std::nullopt;
  return Json{{"next_step", *next_step}, {"status", *status}, {"title", *title}};
}

std::optional<Json> normalize_time_zone(const Json& raw, const ProfileValueRules& rules) {
  const Json* zone_value = member(raw, "zone");
  if (zone_value == nullptr) return std::nullopt;
  auto zone = check_time_zone(*zone_value, rules);
  if (!zone) return std::nullopt;
  std::string country;
  if (const Json* value = member(raw, "country")) {
    auto code = country_code(*value);
    if (!code) return std::nullopt;
    country = *code;
  }
  auto label = text_or_empty(raw, "label", 100);
  if (!label) return std::nullopt;
  return Json{{"country", country}, {"label", *label}, {"zone", *zone}};
}

}  // namespace

ProfileValueRules stored_value_rules(const ProfileValueRules& rules) {
  ProfileValueRules stored = rules;
  stored.zone_files = false;
  return stored;
}

std::optional<std::string> bounded_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Counted before trimming, so outer white space uses up the limit: " US" is 3 characters and
  // fails a limit of 2.
  auto count = base::scalar_count(text);
  if (!count || *count > limit) return std::nullopt;
  if (base::contains_control(text)) return std::nullopt;
  // Tested on the untrimmed text, because the marker "bearer " ends in a space that trimming could
  // remove.
  if (looks_like_credential(text)) return std::nullopt;
  return std::string(base::trim_white_space(text));
}

std::optional<std::string> nonempty_text(const Json& value, std::size_t limit) {
  auto text = bounded_text(value, limit);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> check_time_zone(const Json& value, const ProfileValueRules& rules) {
  auto name = nonempty_text(value, 100);
  if (!name) return std::nullopt;
  // The name is joined to a path below, so it may hold no parent step and no leading slash.
  // `front` needs the non-empty text obtained above.
  if (name->find("..") != std::string::npos || name->front() == '/') return std::nullopt;
  for (char c : *name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '/' || c == '_';
    if (!ok) return std::nullopt;
  }
  // "Europe/Paris" passes and "CET" does not, even when a zone file of that name is installed.
  if (*name != "UTC" && name->find('/') == std::string::npos) return std::nullopt;
  if (rules.zone_files) {
    const std::string path = rules.zoneinfo_root + "/" + *name;
    struct stat st {};
    // `stat` follows links, so a linked zone file counts; a directory does not.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  }
  return name;
}

std::optional<std::string> country_code(const Json& value) {
  if (value.is_null()) return std::string();
  auto text = bounded_text(value, 2);
  if (!text) return std::nullopt;
  // Trimming can leave a single letter, as with " U", so the length is tested again here.
  if (!text->empty() && !upper_letters(*text, 2)) return std::nullopt;
  return text;
}

std::optional<Json> payment_amount(const Json& value) {
  std::string text;
  if (value.is_null()) return Json(nullptr);
  if (value.is_string()) {
    text = value.get<std::string>();
    if (text.empty()) return Json(nullptr);
  } else if (value.is_number()) {
    // A number is judged by its JSON text, so a minus sign or an exponent in it fails the digit
    // tests below.
    text = base::compact_json(value);
  } else {
    return std::nullopt;
  }
  std::size_t dot = text.find('.');
  // Without a dot, `dot` is npos and the whole text is taken. "12.50" splits into "12" and "50";
  // "12." and ".5" fail for an empty side, and "1.2.3" because "2.3" is not all digits.
  std::string_view whole = std::string_view(text).substr(0, dot);
  if (!is_ascii_digits(whole, 1, 16)) return std::nullopt;
  if (dot != std::string::npos && !is_ascii_digits(std::string_view(text).substr(dot + 1), 1, 2)) return std::nullopt;
  // Stays a text, so "12.50" given as text keeps its last zero and is not rounded as a
  // floating-point number.
  return Json(text);
}

std::optional<Json> normalize_profile_value(std::string_view category, const Json& raw,
                                            const ProfileValueRules& rules) {
  // Category words match exactly, and an unknown one falls through to nothing. `rules` matters
  // only to the zone checks of events and timezones.
  if (category == "name") return normalize_name(raw);
  if (category == "place") return normalize_place(raw);
  if (category == "family") return normalize_family(raw);
  if (category == "interests") return normalize_interest(raw);
  if (category == "payments") return normalize_payment(raw);
  if (category == "events") return normalize_event(raw, rules);
  if (category == "projects") return normalize_project(raw);
  if (category == "timezones") return normalize_time_zone(raw, rules);
  return std::nullopt;
}

}  // namespace tolva::local_stores
