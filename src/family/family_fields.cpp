#include "src/family/family_fields.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/family/family_store.hpp"

namespace tolva::family {

namespace {

// Owner texts are never a place for provider API keys: an OpenAI project key or an Anthropic key at the
// start of a text is refused.
bool begins_with_credential(std::string_view text) {
  return text.starts_with("sk-proj-") || text.starts_with("sk-ant-");
}

bool is_refused_control(char32_t c) { return (c < 32 && c != 9 && c != 10) || (c >= 127 && c <= 159); }

unsigned fixed_number(std::string_view text, std::size_t at, std::size_t width, bool& ok) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') ok = false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<std::string> validate_family_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return fail("FAMILY_STRING_REQUIRED");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > limit) return fail("FAMILY_INVALID_TEXT");
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::next_scalar(text, pos);
    if (!c || is_refused_control(*c)) return fail("FAMILY_INVALID_TEXT");
  }
  if (begins_with_credential(text)) return fail("FAMILY_CREDENTIAL_NOT_ALLOWED");
  return text;
}

Result<std::string> validate_family_line(const Json& value, std::size_t limit) {
  auto text = validate_family_text(value, limit);
  if (!text) return text;
  if (std::any_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    return fail("FAMILY_INVALID_TEXT");
  }
  return text;
}

Result<std::string> validate_family_id(const Json& value) {
  auto text = validate_family_line(value, 512);
  if (text && text->empty()) return fail("FAMILY_ID_REQUIRED");
  return text;
}

Result<std::string> validate_family_email(const Json& value) {
  auto text = validate_family_line(value, 254);
  if (!text) return text;
  const auto at = text->find('@');
  if (at == std::string::npos || at == 0 || at + 1 == text->size() || text->find('@', at + 1) != std::string::npos) {
    return fail("FAMILY_INVALID_EMAIL");
  }
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto c = base::next_scalar(*text, pos);
    if (!c || base::is_white_space(*c)) return fail("FAMILY_INVALID_EMAIL");
    if (*c < 128 && std::string_view("<>,;\"\\").find(static_cast<char>(*c)) != std::string_view::npos) {
      return fail("FAMILY_INVALID_EMAIL");
    }
  }
  return text;
}

Result<std::string> validate_family_date(const Json& value) {
  auto text = validate_family_line(value, 20);
  if (!text) return text;
  const std::string& t = *text;
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') {
    return fail("FAMILY_DATE");
  }
  bool ok = true;
  const unsigned year = fixed_number(t, 0, 4, ok), month = fixed_number(t, 5, 2, ok), day = fixed_number(t, 8, 2, ok),
                 hour = fixed_number(t, 11, 2, ok), minute = fixed_number(t, 14, 2, ok),
                 second = fixed_number(t, 17, 2, ok);
  if (!ok || year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return fail("FAMILY_DATE");
  }
  return text;
}

Result<Json> validate_family_url(const Json& value, const std::vector<std::string>& allowed_hosts) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return Json(nullptr);
  auto text = validate_family_line(value, 2048);
  if (!text) return propagate(text);
  constexpr std::string_view kScheme = "https://";
  if (!text->starts_with(kScheme)) return fail("FAMILY_URL");
  const std::string_view rest = std::string_view(*text).substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find_first_of("%:\\@") != std::string_view::npos ||
      std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
    return fail("FAMILY_URL_HOST");
  }
  return Json(*text);
}

Status check_family_keys(const Json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_object()) return fail("FAMILY_OBJECT_REQUIRED");
  for (const auto& [key, member] : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return fail("FAMILY_UNKNOWN_FIELD");
  }
  return {};
}

Result<std::vector<std::string>> family_text_list(const Json& value, std::size_t max_entries) {
  if (!value.is_array()) return fail("FAMILY_ARRAY_REQUIRED");
  if (value.size() > max_entries) return fail("FAMILY_LIMIT");
  std::vector<std::string> texts;
  for (const Json& entry : value) {
    auto text = validate_family_line(entry, 512);
    if (!text) return propagate(text);
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::string> family_record_id(const Json& request, std::string_view prefix, base::RandomSource& random) {
  const Json& id = base::member_or_null(request, "id");
  if (id.is_null()) return base::new_id(prefix, random);
  return validate_family_id(id);
}

Status upsert_family_record(Json& data, std::string_view list_key, Json record) {
  Json& list = data[std::string(list_key)];
  const Json& id = base::member_or_null(record, "id");
  for (Json& entry : list) {
    if (base::json_equal(base::member_or_null(entry, "id"), id)) {
      entry = std::move(record);
      return {};
    }
  }
  if (list.size() >= kFamilyListLimit) return fail("FAMILY_LIMIT");
  list.push_back(std::move(record));
  return {};
}

Status remove_family_record(Json& data, std::string_view list_key, const Json& id) {
  auto text = validate_family_id(id);
  if (!text) return propagate(text);
  Json& list = data[std::string(list_key)];
  Json kept = Json::array();
  for (Json& entry : list) {
    const Json& entry_id = base::member_or_null(entry, "id");
    if (!(entry_id.is_string() && entry_id.get_ref<const std::string&>() == *text)) kept.push_back(std::move(entry));
  }
  list = std::move(kept);
  return {};
}

Json copy_provenance(const Json& record) { return base::member_or_null(record, "provenance"); }

std::int64_t family_now(const base::Clock& clock) { return std::max<std::int64_t>(0, clock.unix_seconds()); }

bool family_mail_is_current(const Json& data, const base::Clock& clock) {
  if (base::member_or_null(data, "mail_scope").is_null()) return false;
  const auto observed = base::json_as_u64(base::member_or_null(data, "mail_observed_at"));
  const std::int64_t seen = observed && *observed <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                ? static_cast<std::int64_t>(*observed)
                                : 0;
  const std::int64_t seconds = clock.unix_seconds();
  if (seconds < 0) return seen <= 30;
  if (seen > seconds + 30) return false;
  const std::int64_t age = seconds - seen;
  return age <= 300;
}

bool is_family_mail_action(std::string_view action) {
  return action == "JUNK" || action == "BLACKLIST" || action == "AUTO_REPLY" || action == "WRITE_EMAIL";
}

}  // namespace tolva::family
