#include "src/family/family_learn.hpp"

#include <clocale>
#include <cmath>
#include <cwctype>

#include "src/base/digest.hpp"
#include "src/base/utf8.hpp"
#include "src/family/family_fields.hpp"

namespace tolva::family {
namespace {

struct Topic {
  std::string_view key;
  std::string_view label;
  std::initializer_list<std::string_view> keywords;
};

const Topic kTopics[] = {
    {"maritime", "Maritime", {"maritime", "shipping", "tradewinds", "port project"}},
    {"technology", "Technology", {"technology", "artificial intelligence", "machine learning", "software", "newsletter ai"}},
    {"science", "Science", {"science", "astronomy", "physics"}},
    {"gardening", "Gardening", {"gardening", "garden", "horticulture"}},
    {"travel", "Travel", {"travel", "flight", "vacation"}},
    {"arts", "Arts", {"arts", "museum", "photography"}},
    {"food", "Food", {"recipe", "cooking", "food"}},
    {"sports", "Sports", {"sports", "football", "basketball"}},
};

constexpr std::size_t kProvenanceLimit = 32;

bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

Json keep_if_not(const Json& list, std::string_view key, std::string_view value) {
  Json kept = Json::array();
  if (!list.is_array()) return list;
  for (const Json& entry : list) {
    if (!text_is(base::member_or_null(entry, key), value)) kept.push_back(entry);
  }
  return kept;
}

bool is_mail_provenance_entry(const Json& entry) {
  return entry.is_object() && (entry.contains("message_id") || entry.contains("account_id") || entry.contains("scope"));
}

// The UTF-8 locale whose mapping lowers non-ASCII letters too; null when the system has none.
locale_t lower_locale() {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return kLocale;
}

}  // namespace

std::string family_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = lower_locale();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto scalar = base::next_scalar(text, pos);
    if (!scalar) {  // texts reach here checked; keep any odd byte as it is
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    char32_t lowered = *scalar;
    if (lowered < 128) {
      if (lowered >= 'A' && lowered <= 'Z') lowered += 'a' - 'A';
    } else if (locale != static_cast<locale_t>(nullptr)) {
      lowered = static_cast<char32_t>(towlower_l(static_cast<wint_t>(lowered), locale));
    }
    base::append_utf8(out, lowered);
  }
  return out;
}

std::string mail_message_digest(std::string_view scope, std::string_view source_account, std::string_view id,
                                const Json& message) {
  return base::json_digest(Json::array({scope, source_account, id, message}));
}

void drop_mail_inferred_records(Json& data) {
  if (data["interests"].is_array()) {
    for (Json& interest : data["interests"]) {
      if (!text_is(base::member_or_null(interest, "status"), "USER")) continue;
      if (!interest.is_object() || !interest["provenance"].is_array()) continue;
      Json kept = Json::array();
      for (const Json& entry : interest["provenance"]) {
        if (!is_mail_provenance_entry(entry)) kept.push_back(entry);
      }
      interest["provenance"] = std::move(kept);
    }
  }
  data["interests"] = keep_if_not(data["interests"], "status", "INFERRED");
  data["memories"] = keep_if_not(data["memories"], "kind", "MAIL_INTEREST");
  data["projects"] = keep_if_not(data["projects"], "origin", "MAIL_INTEREST");
}

bool has_mail_provenance(const Json& provenance, std::string_view message_id, std::string_view account_id) {
  if (!provenance.is_array()) return false;
  for (const Json& entry : provenance) {
    if (text_is(base::member_or_null(entry, "message_id"), message_id) &&
        text_is(base::member_or_null(entry, "account_id"), account_id)) {
      return true;
    }
  }
  return false;
}

bool is_topic_suppressed(const Json& data, std::string_view topic) {
  const Json& suppressed = base::member_or_null(data, "suppressed_topics");
  if (!suppressed.is_array()) return false;
  for (const Json& entry : suppressed) {
    if (text_is(entry, topic)) return true;
  }
  return false;
}

Result<Json> learn_family_from_mail(const std::filesystem::path& root, std::string_view binding, const Json& orbit,
                                    const FamilyEnv& env) {
  auto held = family_mutex().lock();
  if (!held) return fail("FAMILY_LOCK");
  auto lock = lock_family_store(root, env);
  if (!lock) return std::unexpected(lock.error());
  auto read = read_family_document(*lock, binding);
  if (!read) return std::unexpected(read.error());
  Json data = std::move(*read);

  const Json& observed = base::member_or_null(orbit, "observed_at");
  if (!observed.is_number()) return fail("FAMILY_MAIL_UNAVAILABLE");
  const double at = observed.get<double>();
  const double now = static_cast<double>(family_now(*env.clock));
  if (!text_is(base::member_or_null(orbit, "schema"), "brask.tolva.mail-orbit.v1") ||
      !text_is(base::member_or_null(orbit, "availability"), "READY") || !std::isfinite(at) || at < 0 ||
      at > now + 30 || now - at > 300) {
    return fail("FAMILY_MAIL_UNAVAILABLE");
  }
  auto scope = validate_family_id(base::member_or_null(orbit, "scope"));
  if (!scope) return std::unexpected(scope.error());
  const Json& messages = base::member_or_null(orbit, "messages");
  if (!messages.is_array()) return fail("FAMILY_MAIL_UNAVAILABLE");
  if (messages.size() > 500) return fail("FAMILY_MAIL_LIMIT");

  const Json& stored_scope = base::member_or_null(data, "mail_scope");
  if (!stored_scope.is_null() && !text_is(stored_scope, *scope)) {
    drop_mail_inferred_records(data);
    if (data["queue"].is_array()) {
      for (Json& job : data["queue"]) {
        const Json& status = base::member_or_null(job, "status");
        const Json& action = base::member_or_null(job, "action");
        if ((text_is(status, "AWAITING_REVIEW") || text_is(status, "APPROVED_NEEDS_CONNECTOR")) &&
            action.is_string() && is_family_mail_action(action.get_ref<const std::string&>())) {
          job["status"] = "INVALID_SCOPE";
        }
      }
    }
  }
  data["mail_scope"] = *scope;
  data["mail_observed_at"] = static_cast<std::uint64_t>(std::floor(at));
  data["messages"] = Json::array();
  const bool auto_memory = base::member_or_null(base::member_or_null(data, "policy"), "auto_memory") == true &&
                           base::member_or_null(base::member_or_null(data, "policy"), "auto_memory").is_boolean();

  for (const Json& message : messages) {
    auto id = validate_family_id(base::member_or_null(message, "id"));
    if (!id) return std::unexpected(id.error());
    auto account = validate_family_id(base::member_or_null(message, "source_account"));
    if (!account) return std::unexpected(account.error());
    auto recipient = validate_family_email(base::member_or_null(message, "recipient"));
    if (!recipient) return std::unexpected(recipient.error());
    auto sender = validate_family_line(base::member_or_null(message, "sender"), 254);
    if (!sender) return std::unexpected(sender.error());
    auto preview = validate_family_text(base::member_or_null(message, "preview"), 512);
    if (!preview) return std::unexpected(preview.error());
    data["messages"].push_back(Json{{"id", *id},
                                    {"source_account", *account},
                                    {"recipient", *recipient},
                                    {"sender", *sender},
                                    {"preview", *preview},
                                    {"digest", mail_message_digest(*scope, *account, *id, message)}});

    const std::string text = family_lower(*sender + " " + *preview);
    const bool list_mail = base::member_or_null(message, "list_unsubscribe") == true &&
                           base::member_or_null(message, "list_unsubscribe").is_boolean();
    if (!list_mail && !contains(text, "newsletter") && !contains(text, "subscription") && !contains(text, "digest") &&
        !contains(text, "tradewinds")) {
      continue;
    }
    for (const Topic& topic : kTopics) {
      bool matches = false;
      for (std::string_view keyword : topic.keywords) matches = matches || contains(text, keyword);
      if (!matches || is_topic_suppressed(data, topic.key)) continue;
      const std::string d = base::sha256_hex(*scope + ":" + std::string(topic.key));
      const std::string interest_id = "interest-" + d;
      const Json entry{{"message_id", *id}, {"account_id", *account}, {"sender", *sender}, {"evidence", *preview},
                       {"scope", *scope}};
      Json* existing = nullptr;
      if (data["interests"].is_array()) {
        for (Json& interest : data["interests"]) {
          if (text_is(base::member_or_null(interest, "id"), interest_id)) {
            existing = &interest;
            break;
          }
        }
      }
      const std::string label(topic.label);
      if (existing != nullptr) {
        Json& provenance = (*existing)["provenance"];
        if (provenance.is_array() && provenance.size() < kProvenanceLimit &&
            !has_mail_provenance(provenance, *id, *account)) {
          provenance.push_back(entry);
        }
      } else {
        const Json interest{{"id", interest_id}, {"topic", topic.key}, {"label", label}, {"status", "INFERRED"},
                            {"provenance", Json::array({entry})}};
        if (auto ok = upsert_family_record(data, "interests", interest); !ok) return std::unexpected(ok.error());
        const Json project{{"id", "project-" + d},
                           {"title", "Explore " + label},
                           {"status", "IDEA"},
                           {"interest_ids", Json::array({interest_id})},
                           {"product_ids", Json::array()},
                           {"next_step", "Choose what you want to build or learn; this is an inferred idea."},
                           {"origin", "MAIL_INTEREST"},
                           {"scope", *scope}};
        if (auto ok = upsert_family_record(data, "projects", project); !ok) return std::unexpected(ok.error());
      }
      if (auto_memory) {
        const Json memory{{"id", "memory-" + d},
                          {"kind", "MAIL_INTEREST"},
                          {"interest_id", interest_id},
                          {"title", "Interest: " + label},
                          {"text", "Inferred from " + *sender + ": " + *preview},
                          {"provenance", entry},
                          {"status", "INFERRED"}};
        if (auto ok = upsert_family_record(data, "memories", memory); !ok) return std::unexpected(ok.error());
      }
    }
  }
  return write_family_document(*lock, binding, data, env);
}

}  // namespace tolva::family
