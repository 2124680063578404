#include "src/family/family_learn.hpp"

#include <clocale>
#include <cmath>
#include <cwctype>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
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

namespace {

// An orbit stamped further ahead of our clock than this is not trusted: the two clocks may drift a little,
// no more.
constexpr double kOrbitAheadSeconds = 30;
// An orbit older than this no longer shows the mailbox as it is: what the owner deleted since would still
// teach interests.
constexpr double kOrbitMaxAgeSeconds = 300;
// Most messages one orbit may carry: bounds the work of one call and the size of the stored mail facts.
constexpr std::size_t kOrbitMessageLimit = 500;
// Longest sender line (an address's longest form) and longest preview a kept message may have.
constexpr std::size_t kSenderLimit = 254;
constexpr std::size_t kPreviewLimit = 512;
// Words that mark subscribed reading; interests are learned from such mail only, never from personal mail.
constexpr std::string_view kSubscriptionWords[] = {"newsletter", "subscription", "digest", "tradewinds"};

// The orbit's facts the learning uses, once checked.
struct Orbit {
  std::string scope;
  double observed_at = 0;
  const Json* messages = nullptr;
};

// One message's fields, each checked before any is kept.
struct MailMessage {
  std::string id;
  std::string account;
  std::string recipient;
  std::string sender;
  std::string preview;
};

// Only a ready, fresh and bounded orbit is learned from: a stale or future-dated one would record a mailbox
// that is not the owner's current one.
Result<Orbit> accept_orbit(const Json& orbit, double now) {
  const Json& observed = base::member_or_null(orbit, "observed_at");
  if (!observed.is_number()) return fail("FAMILY_MAIL_UNAVAILABLE");
  const double at = observed.get<double>();
  if (!text_is(base::member_or_null(orbit, "schema"), "brask.tolva.mail-orbit.v1") ||
      !text_is(base::member_or_null(orbit, "availability"), "READY") || !std::isfinite(at) || at < 0 ||
      at > now + kOrbitAheadSeconds || now - at > kOrbitMaxAgeSeconds) {
    return fail("FAMILY_MAIL_UNAVAILABLE");
  }
  auto scope = validate_family_id(base::member_or_null(orbit, "scope"));
  if (!scope) return propagate(scope);
  const Json& messages = base::member_or_null(orbit, "messages");
  if (!messages.is_array()) return fail("FAMILY_MAIL_UNAVAILABLE");
  if (messages.size() > kOrbitMessageLimit) return fail("FAMILY_MAIL_LIMIT");
  return Orbit{std::move(*scope), at, &messages};
}

// A new mail scope (another account set) must not keep what the old one taught: its inferences go, and
// queued mail jobs waiting on the owner become INVALID_SCOPE rather than act on mail no longer in view.
void leave_old_mail_scope(Json& data, const std::string& scope) {
  const Json& stored_scope = base::member_or_null(data, "mail_scope");
  if (stored_scope.is_null() || text_is(stored_scope, scope)) return;
  drop_mail_inferred_records(data);
  if (!data["queue"].is_array()) return;
  for (Json& job : data["queue"]) {
    const Json& status = base::member_or_null(job, "status");
    const Json& action = base::member_or_null(job, "action");
    if ((text_is(status, "AWAITING_REVIEW") || text_is(status, "APPROVED_NEEDS_CONNECTOR")) && action.is_string() &&
        is_family_mail_action(action.get_ref<const std::string&>())) {
      job["status"] = "INVALID_SCOPE";
    }
  }
}

// Memories are written only when the owner turned automatic memory on, and only by a real boolean.
bool auto_memory_on(const Json& data) {
  const Json& auto_memory = base::member_or_null(base::member_or_null(data, "policy"), "auto_memory");
  return auto_memory == true && auto_memory.is_boolean();
}

// A message enters the store only whole: one bad field refuses the orbit.
Result<MailMessage> read_mail_message(const Json& message) {
  auto id = validate_family_id(base::member_or_null(message, "id"));
  if (!id) return propagate(id);
  auto account = validate_family_id(base::member_or_null(message, "source_account"));
  if (!account) return propagate(account);
  auto recipient = validate_family_email(base::member_or_null(message, "recipient"));
  if (!recipient) return propagate(recipient);
  auto sender = validate_family_line(base::member_or_null(message, "sender"), kSenderLimit);
  if (!sender) return propagate(sender);
  auto preview = validate_family_text(base::member_or_null(message, "preview"), kPreviewLimit);
  if (!preview) return propagate(preview);
  return MailMessage{std::move(*id), std::move(*account), std::move(*recipient), std::move(*sender),
                     std::move(*preview)};
}

// The digest ties the kept facts to the exact message, so a later orbit can tell it again.
Json mail_fact(const std::string& scope, const MailMessage& m, const Json& message) {
  return Json{{"id", m.id},
              {"source_account", m.account},
              {"recipient", m.recipient},
              {"sender", m.sender},
              {"preview", m.preview},
              {"digest", mail_message_digest(scope, m.account, m.id, message)}};
}

// Subscribed reading only: a list header or a word that marks it in the sender or preview.
bool is_subscription_mail(const Json& message, const std::string& text) {
  const Json& list_unsubscribe = base::member_or_null(message, "list_unsubscribe");
  if (list_unsubscribe == true && list_unsubscribe.is_boolean()) return true;
  for (std::string_view word : kSubscriptionWords) {
    if (contains(text, word)) return true;
  }
  return false;
}

bool mentions_topic(const std::string& text, const Topic& topic) {
  for (std::string_view keyword : topic.keywords) {
    if (contains(text, keyword)) return true;
  }
  return false;
}

Json* find_interest(Json& data, const std::string& interest_id) {
  if (!data["interests"].is_array()) return nullptr;
  for (Json& interest : data["interests"]) {
    if (text_is(base::member_or_null(interest, "id"), interest_id)) return &interest;
  }
  return nullptr;
}

// A known interest gains this message as evidence (bounded, once per message); a new one comes with an
// inferred project idea to explore it.
Status record_interest(Json& data, const Topic& topic, const std::string& digest, const MailMessage& m,
                       const std::string& scope, const Json& evidence) {
  const std::string interest_id = "interest-" + digest;
  const std::string label(topic.label);
  if (Json* existing = find_interest(data, interest_id)) {
    Json& provenance = (*existing)["provenance"];
    if (provenance.is_array() && provenance.size() < kProvenanceLimit &&
        !has_mail_provenance(provenance, m.id, m.account)) {
      provenance.push_back(evidence);
    }
    return {};
  }
  const Json interest{{"id", interest_id}, {"topic", topic.key}, {"label", label}, {"status", "INFERRED"},
                      {"provenance", Json::array({evidence})}};
  if (auto ok = upsert_family_record(data, "interests", interest); !ok) return ok;
  const Json project{{"id", "project-" + digest},
                     {"title", "Explore " + label},
                     {"status", "IDEA"},
                     {"interest_ids", Json::array({interest_id})},
                     {"product_ids", Json::array()},
                     {"next_step", "Choose what you want to build or learn; this is an inferred idea."},
                     {"origin", "MAIL_INTEREST"},
                     {"scope", scope}};
  return upsert_family_record(data, "projects", project);
}

// Ids derive from scope and topic, so the same topic in the same scope lands on the same records.
Status learn_topic(Json& data, const Topic& topic, const std::string& scope, const MailMessage& m, bool auto_memory) {
  const std::string digest = base::sha256_hex(scope + ":" + std::string(topic.key));
  const Json evidence{{"message_id", m.id}, {"account_id", m.account}, {"sender", m.sender}, {"evidence", m.preview},
                      {"scope", scope}};
  if (auto ok = record_interest(data, topic, digest, m, scope, evidence); !ok) return ok;
  if (!auto_memory) return {};
  const Json memory{{"id", "memory-" + digest},
                    {"kind", "MAIL_INTEREST"},
                    {"interest_id", "interest-" + digest},
                    {"title", "Interest: " + std::string(topic.label)},
                    {"text", "Inferred from " + m.sender + ": " + m.preview},
                    {"provenance", evidence},
                    {"status", "INFERRED"}};
  return upsert_family_record(data, "memories", memory);
}

// Each message is kept as a mail fact; subscribed reading then teaches the topics it mentions, except
// those the owner suppressed.
Status learn_from_message(Json& data, const Json& message, const std::string& scope, bool auto_memory) {
  auto m = read_mail_message(message);
  if (!m) return propagate(m);
  data["messages"].push_back(mail_fact(scope, *m, message));
  const std::string text = family_lower(m->sender + " " + m->preview);
  if (!is_subscription_mail(message, text)) return {};
  for (const Topic& topic : kTopics) {
    if (!mentions_topic(text, topic) || is_topic_suppressed(data, topic.key)) continue;
    if (auto ok = learn_topic(data, topic, scope, *m, auto_memory); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<Json> learn_family_from_mail(const std::filesystem::path& root, std::string_view binding, const Json& orbit,
                                    const FamilyEnv& env) {
  auto held = family_mutex().lock();
  if (!held) return fail("FAMILY_LOCK");
  auto lock = lock_family_store(root, env);
  if (!lock) return propagate(lock);
  auto read = read_family_document(*lock, binding);
  if (!read) return propagate(read);
  Json data = std::move(*read);

  auto accepted = accept_orbit(orbit, static_cast<double>(family_now(*env.clock)));
  if (!accepted) return propagate(accepted);
  leave_old_mail_scope(data, accepted->scope);
  // The orbit replaces the kept mail facts whole: a message gone from the mailbox is gone here too.
  data["mail_scope"] = accepted->scope;
  data["mail_observed_at"] = static_cast<std::uint64_t>(std::floor(accepted->observed_at));
  data["messages"] = Json::array();
  const bool auto_memory = auto_memory_on(data);
  for (const Json& message : *accepted->messages) {
    if (auto ok = learn_from_message(data, message, accepted->scope, auto_memory); !ok) {
      return propagate(ok);
    }
  }
  return write_family_document(*lock, binding, data, env);
}

}  // namespace tolva::family
