// The House journal commands: `poll`, `thread_page` and `workspace_snapshot`. None of them stores
// anything or consults the setup gate.

#include <algorithm>
#include <chrono>

#include "src/app/house_commands.hpp"
#include "src/app/house_commands_internal.hpp"
#include "src/base/result.hpp"
#include "src/house/journal_thread_id.hpp"

namespace tolva::app {

using house::house_journal_thread_id;

using base::Json;

namespace {

constexpr std::string_view kPolicyVersion = "tolva-house/v1";
constexpr std::string_view kMessageCommitted = "user.message.committed";
constexpr std::string_view kResponseCommitted = "tolva.response.committed";

// The not-connected answer for a revoked device or one without a credential; nothing otherwise.
std::optional<Json> not_connected(const house::Store& store) {
  if (!store.revoked && store.credential) return std::nullopt;
  house::ConnState state = house::ConnState::Unpaired;
  if (store.revoked) {
    state = house::ConnState::Revoked;
  } else if (store.pairing_id) {
    state = house::ConnState::Pairing;
  }
  Json answer = Json::object();
  answer["conn"] = conn_state_json(state);
  answer["ok"] = false;
  return answer;
}

Json journal_id_unavailable() { return house_error_text(house::HouseError::local(std::string(kJournalIdUnavailable))); }

// The journal's events, moved out of the answer: a long journal is never copied.
std::vector<Json> take_events(Json& thread) {
  if (!thread.is_object()) return {};
  auto events = thread.find("events");
  if (events == thread.end() || !events->is_array()) return {};
  return std::move(events->get_ref<Json::array_t&>());
}

const Json::array_t& events_in(const Json& thread) {
  static const Json::array_t kNone;
  if (!thread.is_object()) return kNone;
  auto events = thread.find("events");
  if (events == thread.end() || !events->is_array()) return kNone;
  return events->get_ref<const Json::array_t&>();
}

std::uint64_t head_of(const Json& thread) {
  if (!thread.is_object()) return 0;
  auto head = thread.find("head");
  if (head == thread.end()) return 0;
  return base::json_as_u64(*head).value_or(0);
}

std::optional<std::uint64_t> member_u64(const Json& event, const char* key) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find(key);
  if (it == event.end()) return std::nullopt;
  return base::json_as_u64(*it);
}

double wall_seconds(const base::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  return std::chrono::duration<double>(since_epoch).count();
}

// The page's events, cut from the whole journal in place: the last `count` events whose seq is below
// `before`, in the House's order. The events cut away are freed here, before the page is built.
std::vector<Json> newest_below(std::vector<Json> events, std::optional<std::uint64_t> before, std::uint64_t count) {
  retain_events_before(events, before);
  if (events.size() > count) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(count));
  events.shrink_to_fit();
  return events;
}

// The committed messages and responses of the journal, each type compared as a whole string.
std::uint64_t committed_messages(const Json::array_t& events) {
  std::uint64_t count = 0;
  for (const Json& event : events) {
    if (!event.is_object()) continue;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string()) continue;
    const auto& text = type->get_ref<const std::string&>();
    if (text == kMessageCommitted || text == kResponseCommitted) ++count;
  }
  return count;
}

// The at of the journal's last event, when it is a number.
std::optional<double> last_event_at(const Json::array_t& events) {
  if (events.empty() || !events.back().is_object()) return std::nullopt;
  auto at = events.back().find("at");
  if (at == events.back().end() || !at->is_number()) return std::nullopt;
  return at->get<double>();
}

// What the poll and the workspace snapshot both read: the House status, its journal since a sequence,
// and the journal's thread id. A refusal comes back as the command's answer.
struct JournalRead {
  Json status;
  Json thread;
  std::string thread_id;
  std::optional<std::string> house_pubkey_b64;
};

std::expected<JournalRead, Json> read_journal(const HouseHandle& house, std::uint64_t since) {
  auto locked = lock_house_for_job(house);
  if (!locked) return propagate(locked);
  house::Desktop& desktop = **locked;
  if (auto refused = not_connected(desktop.store())) return std::unexpected(*refused);

  auto status = desktop.status();
  if (!status) return std::unexpected(house_error_text(status.error()));
  auto thread = desktop.thread(since);
  if (!thread) return std::unexpected(house_error_text(thread.error()));
  auto thread_id = house_journal_thread_id(desktop);
  if (!thread_id) return std::unexpected(journal_id_unavailable());
  return JournalRead{std::move(*status), std::move(*thread), std::move(*thread_id), desktop.store().house_pubkey_b64};
}

}  // namespace

void tag_journal_events(std::vector<Json>& events, std::string_view thread_id) {
  for (Json& event : events) {
    if (event.is_null()) event = Json::object();
    if (!event.is_object()) continue;  // cannot take members; passed on as the House sent it
    if (auto seq = member_u64(event, "seq")) event["stream_seq"] = *seq;
    auto current = event.find("thread_id");
    if (current == event.end() || !current->is_string() || current->get_ref<const std::string&>() != thread_id) {
      event["thread_id"] = std::string(thread_id);
    }
  }
}

void retain_events_before(std::vector<Json>& events, std::optional<std::uint64_t> before) {
  std::erase_if(events, [&](const Json& event) {
    auto seq = member_u64(event, "seq");
    return !seq || (before && *seq >= *before);
  });
}

// ---------------------------------------------------------------------------------------------------
// poll

Json poll_job(const HouseHandle& house, std::uint64_t since) {
  auto read = read_journal(house, since);
  if (!read) return std::move(read.error());

  std::vector<Json> events = take_events(read->thread);
  tag_journal_events(events, read->thread_id);
  std::uint64_t head = head_of(read->thread);
  for (const Json& event : events) {
    if (auto seq = member_u64(event, "stream_seq")) head = std::max(head, *seq);
  }

  Json answer = Json::object();
  answer["conn"] = conn_state_json(house::ConnState::Connected);
  answer["events"] = Json(std::move(events));
  answer["head"] = head;
  answer["ok"] = true;
  answer["status"] = std::move(read->status);
  answer["subscription_id"] = std::string(kSubscriptionId);
  return answer;
}

app::Answer poll_command(std::uint64_t since, const HouseHandle& house,
                         base::Executor& executor) {
  return run_house_job(executor, [house, since] { return poll_job(house, since); });
}

// ---------------------------------------------------------------------------------------------------
// thread_page

Json thread_page_job(const HouseHandle& house, const std::string& thread_id, std::optional<std::uint64_t> before,
                     std::uint64_t limit) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  house::Desktop& desktop = **locked;
  if (auto refused = not_connected(desktop.store())) return *refused;

  const std::uint64_t effective = std::clamp<std::uint64_t>(limit, 1, kThreadPageLimit);
  auto journal_id = house_journal_thread_id(desktop);
  if (!journal_id) return journal_id_unavailable();

  std::vector<Json> events;
  if (thread_id == *journal_id) {
    // Every page, the newest and each older one, reads the whole journal from sequence 0 and is cut here.
    auto thread = desktop.thread(0);
    if (!thread) return house_error_text(thread.error());
    events = newest_below(take_events(*thread), before, effective);
    tag_journal_events(events, *journal_id);
  }
  // Every kept event has a non-negative integer seq.
  const bool has_more = !events.empty() && member_u64(events.front(), "seq").value_or(0) > 1;

  Json page = Json::object();
  page["events"] = Json(std::move(events));
  page["has_more"] = has_more;
  page["schema"] = std::string(kThreadPageSchema);
  page["thread_id"] = thread_id;
  Json answer = Json::object();
  answer["ok"] = true;
  answer["page"] = std::move(page);
  return answer;
}

app::Answer thread_page_command(const std::string& thread_id,
                                std::optional<std::uint64_t> before, std::uint64_t limit, const HouseHandle& house,
                                base::Executor& executor) {
  return run_house_job(executor,
                       [house, thread_id, before, limit] { return thread_page_job(house, thread_id, before, limit); });
}

// ---------------------------------------------------------------------------------------------------
// workspace_snapshot

Json workspace_snapshot_job(const HouseHandle& house, const base::Clock& clock) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  house::Desktop& desktop = **locked;
  if (auto refused = not_connected(desktop.store())) return *refused;

  auto status = desktop.status();
  if (!status) return house_error_text(status.error());
  // The whole journal, only to count two event types and read the last event's time and the head.
  auto thread = desktop.thread(0);
  if (!thread) return house_error_text(thread.error());
  auto journal_id = house_journal_thread_id(desktop);
  if (!journal_id) return journal_id_unavailable();

  const std::uint64_t head = head_of(*thread);
  const std::uint64_t message_count = committed_messages(events_in(*thread));
  const std::optional<double> last_at = last_event_at(events_in(*thread));
  const double updated_at = last_at ? *last_at : wall_seconds(clock);
  *thread = Json();  // the journal is not part of the answer: let it go before the answer is built
  const std::string journal_thread = *journal_id;

  std::uint64_t needs_you = 0;
  if (status->is_object()) {
    auto detail = status->find("mirell_detail");
    if (detail != status->end()) needs_you = member_u64(*detail, "open_proposals").value_or(0);
  }

  Json thread_head = Json::object();
  thread_head["context"] = "tolva";
  thread_head["id"] = journal_thread;
  thread_head["last_sequence"] = head;
  thread_head["message_count"] = message_count;
  thread_head["title"] = "Tolva";
  thread_head["updated_at"] = updated_at;

  Json lists = Json::object();
  for (const char* name : {"alerts", "projects", "reminders", "todos"}) lists[name] = Json::array();
  Json life = Json::object();
  life["home"] = lists;
  life["work"] = lists;

  const auto& pubkey = desktop.store().house_pubkey_b64;
  Json workspace = Json::object();
  workspace["authorization_set_digest"] = pubkey ? Json(house::fingerprint(*pubkey)) : Json(nullptr);
  workspace["availability"] = "READY";
  workspace["counts"] = Json{{"needs_you", needs_you}};
  workspace["generation"] = "journal-" + std::to_string(head);
  workspace["journal_seq"] = head;
  workspace["life"] = std::move(life);
  workspace["policy_version"] = std::string(kPolicyVersion);
  workspace["schema"] = std::string(kWorkspaceSchema);
  workspace["stream_seq"] = head;
  workspace["subscription_id"] = std::string(kSubscriptionId);
  workspace["thread_heads"] = Json::array({std::move(thread_head)});

  Json answer = Json::object();
  answer["ok"] = true;
  answer["workspace"] = std::move(workspace);
  return answer;
}

app::Answer workspace_snapshot_command(const HouseHandle& house, base::Executor& executor,
                                       const HouseCommandEnv& env) {
  const base::Clock* clock = env.clock;
  return run_house_job(executor, [house, clock] { return workspace_snapshot_job(house, *clock); });
}

}  // namespace tolva::app
