// The answers shared by the House commands, the local client state, the brain view, local drafts and
// the open-proposals queue with its decisions.

#include "src/app/house_commands.hpp"

#include <array>
#include <cstdio>
#include <mutex>

#include "src/app/house_commands_internal.hpp"
#include "src/base/utf8.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/house/proposal_queue.hpp"

namespace tolva::app {

using channel::build_is_lite;
using channel::channel_profile;
using house::kOpenProposalsSchema;
using house::open_proposals;

using base::Json;

namespace {

constexpr std::string_view kContinuationCode = "ROUTING_CONTINUATION_UNAVAILABLE";
constexpr std::string_view kContinuationText =
    "Approval is held until House can bind the continuation to Routing & Consent. Nothing was approved.";
constexpr std::string_view kOwnerKeyText = "Owner key required. This action cannot be decided here.";
constexpr std::string_view kNoteTooLong = "Note is too long.";
constexpr std::string_view kProposalNotObject = "Decision refused: the proposal is not a proposal object.";

// Entries are in small letters because action_needs_owner_key folds each word before comparing; an
// entry with a capital or a non-letter could never match. Words match whole, which is why "grant"
// and "grants" both stand here, while "granted" matches neither.
constexpr std::array<std::string_view, 7> kOwnerKeyWords = {"kill",   "cold",   "grant",  "grants",
                                                            "unseal", "resume", "restore"};

// The local rule: revoked, then a credential, then a pending pairing.
house::ConnState local_conn(const house::Store& store) {
  // The order decides when several fields are set: a revoked store that still holds a credential
  // reports Revoked, and a credential hides a pairing id left beside it.
  if (store.revoked) return house::ConnState::Revoked;
  if (store.credential) return house::ConnState::Connected;
  if (store.pairing_id) return house::ConnState::Pairing;
  return house::ConnState::Unpaired;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The page is answered an empty list when the drafts file cannot be read (it must go on working), but
// the owner's saved drafts are still in that file: the reason goes to the log, once per distinct reason,
// so a damaged or replaced file is never passed over in silence.
Json drafts_answer(house::Desktop& desktop) {
  // The list is read first because the failure looked up below is that of the last read.
  Json drafts = Json(desktop.drafts());
  // Shared by every caller in the process. Bodies may run together on different threads, so the
  // comparison, the log line and the update of `logged` happen under one lock.
  static std::mutex logged_mutex;
  static std::string logged;
  std::lock_guard lock(logged_mutex);
  if (const auto& failure = desktop.last_drafts_failure()) {
    const std::string reason = failure->display();
    // Only the latest reason is remembered: failures A, A, B write two lines, and A, B, A write
    // three.
    if (reason != logged) {
      std::fprintf(stderr, "BRASK.TOLVA: local drafts could not be read (%s); they are listed as none\n",
                   reason.c_str());
      logged = reason;
    }
  } else {
    // A good read forgets the reason, so the same failure is logged again if it returns later.
    logged.clear();
  }
  return drafts;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Shared answers

Json error_answer(std::string_view text) {
  Json answer = Json::object();
  // The view is copied into a string, so the answer does not depend on the caller's text.
  answer["error"] = std::string(text);
  answer["ok"] = false;
  return answer;
}

// ---------------------------------------------------------------------------------------------------
// app_state

Json app_state_view(house::Desktop& desktop) {
  const house::Store& store = desktop.store();
  Json view = Json::object();
  view["core_build"] = false;
  view["client"] = channel_profile(build_is_lite());
  view["conn"] = conn_state_json(local_conn(store));
  view["device_id"] = store.device_id;
  view["house_url"] = text_or_null(store.house_url);
  view["house_id"] = text_or_null(store.house_id);
  view["house_fingerprint"] =
      store.house_pubkey_b64 ? Json(house::fingerprint(*store.house_pubkey_b64)) : Json(nullptr);
  view["approval_code"] = text_or_null(store.approval_code);
  view["drafts"] = drafts_answer(desktop);
  return view;
}

Json app_state_job(const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  // The error side already holds the finished answer for the page, so it is returned as it is. The
  // first `*` below opens the result, the second reaches the client behind the lock.
  if (!locked) return locked.error();
  return app_state_view(**locked);
}

app::Answer app_state_command(const HouseHandle& house, base::Executor& executor) {
  // The handle is captured by copy, so the job holds no reference to this function's parameter.
  // The other commands here capture their arguments the same way.
  return run_house_job(executor, [house] { return app_state_job(house); });
}

// ---------------------------------------------------------------------------------------------------
// house_brain

Json house_brain_job(const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  auto view = (*locked)->brain_view();
  if (!view) return house_error_text(view.error());
  Json answer = Json::object();
  answer["brain"] = std::move(*view);
  answer["ok"] = true;
  return answer;
}

app::Answer house_brain_command(const HouseHandle& house, base::Executor& executor) {
  return run_house_job(executor, [house] { return house_brain_job(house); });
}

// ---------------------------------------------------------------------------------------------------
// Drafts

Json save_draft_job(const std::string& text, const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  house::Desktop& desktop = **locked;
  auto saved = desktop.save_draft(text);
  if (!saved) return house_error_text(saved.error());

  // Read directly and not through drafts_answer, which would pass on an empty list after a failed
  // read. The failure check has to follow this read.
  Json drafts = Json(desktop.drafts());
  // The draft is stored: the page takes its id from the last element, and an answer without it would
  // make the page save the same text again. When the list cannot be read back, the draft just stored
  // is answered alone.
  if (desktop.last_drafts_failure()) drafts = Json::array({std::move(*saved)});
  Json answer = Json::object();
  answer["drafts"] = std::move(drafts);
  answer["ok"] = true;
  return answer;
}

Json discard_draft_job(const std::string& draft_id, const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  house::Desktop& desktop = **locked;
  auto removed = desktop.discard_draft(draft_id);
  // Only a failed removal answers an error. Once it has succeeded, a list that cannot be read back
  // still gives "ok": true, with `drafts` empty and the reason logged by drafts_answer.
  if (!removed) return house_error_text(removed.error());
  Json answer = Json::object();
  answer["drafts"] = drafts_answer(desktop);
  answer["ok"] = true;
  answer["removed"] = *removed;
  return answer;
}

app::Answer save_draft_command(const std::string& text, const HouseHandle& house,
                               base::Executor& executor) {
  return run_house_job(executor, [text, house] { return save_draft_job(text, house); });
}

app::Answer discard_draft_command(const std::string& draft_id, const HouseHandle& house,
                                  base::Executor& executor) {
  return run_house_job(executor, [draft_id, house] { return discard_draft_job(draft_id, house); });
}

// ---------------------------------------------------------------------------------------------------
// Open proposals and decisions

bool action_needs_owner_key(std::string_view action) {
  std::string word;
  // Captures `word` by reference, so each call tests the letters gathered up to that moment.
  auto is_owner_word = [&word] {
    for (auto owner_word : kOwnerKeyWords) {
      if (word == owner_word) return true;
    }
    return false;
  };
  for (char c : action) {
    if (c >= 'A' && c <= 'Z') {
      word.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c >= 'a' && c <= 'z') {
      word.push_back(c);
    } else {
      // Any byte that is not an ASCII letter ends the word, digits and the bytes of non-ASCII
      // characters included. "Kill-switch" gives "kill" at the hyphen and returns true there;
      // "skill-list" gives "skill" and "list" and returns false.
      if (is_owner_word()) return true;
      word.clear();
    }
  }
  // The last word has no separator after it, so it is tested here: "queue.resume" is caught only
  // at this point. An empty action leaves an empty word, which matches nothing.
  return is_owner_word();
}

Json approval_state_job(const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  auto thread = (*locked)->thread(0);
  if (!thread) return house_error_text(thread.error());

  std::vector<Json> events;
  // A thread that is no object, or has no `events` array, is not an error: the answer is then
  // built from an empty event list.
  if (thread->is_object()) {
    auto all = thread->find("events");
    if (all != thread->end() && all->is_array()) {
      for (const Json& event : *all) {
        if (!event.is_object()) continue;
        auto type = event.find("type");
        if (type == event.end() || !type->is_string()) continue;
        const auto& text = type->get_ref<const std::string&>();
        // The prefix includes its dot, so a type of just "mirell" is dropped, while
        // "desktop.route.consent" must match in full. Kept events stay in thread order.
        if (text.starts_with("mirell.") || text == "desktop.route.consent") events.push_back(event);
      }
    }
  }
  Json queue = Json::object();
  // The queue is derived before `events` is moved into the answer below; the other way round it
  // would be built from a moved-from vector.
  queue["proposals"] = Json(open_proposals(events));
  queue["schema"] = std::string(kOpenProposalsSchema);
  Json answer = Json::object();
  answer["events"] = Json(std::move(events));
  answer["ok"] = true;
  answer["queue"] = std::move(queue);
  return answer;
}

Json approval_decide_job(const Json& proposal, const HouseHandle& house) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  house::Desktop& desktop = **locked;
  // Checked before decide, so a desktop that does not allow inline decisions answers its error and
  // no decision is sent.
  if (auto ready = desktop.require_inline_decisions(); !ready) return house_error_text(ready.error());
  // The desktop refuses only: approvals are held before the job starts.
  auto decided = desktop.decide(proposal, false);
  if (!decided) return house_error_text(decided.error());
  // Stays null when the result is no object or has no `state`; the answer is still "ok": true.
  Json state = nullptr;
  if (decided->is_object()) {
    if (auto it = decided->find("state"); it != decided->end()) state = *it;
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["state"] = std::move(state);
  return answer;
}

app::Answer approval_state_command(const HouseHandle& house, base::Executor& executor) {
  return run_house_job(executor, [house] { return approval_state_job(house); });
}

app::Answer approval_decide_command(Json proposal, bool approve,
                                    const std::optional<std::string>& papa_note,
                                    const std::optional<std::string>& /*route_token: accepted, never used*/,
                                    const HouseHandle& house, base::Executor& executor) {
  // Comes before every other check, so an approval gets this answer whatever the proposal or note
  // holds, and no job starts.
  if (approve) {
    Json answer = error_answer(kContinuationText);
    answer["code"] = std::string(kContinuationCode);
    return app::Answer::resolve(std::move(answer));
  }

  // Stays empty when the payload or a text action is missing. An empty action needs no owner key,
  // so such a proposal goes on to the checks below.
  std::string action;
  if (proposal.is_object()) {
    auto payload = proposal.find("payload");
    if (payload != proposal.end() && payload->is_object()) {
      auto found = payload->find("action");
      if (found != payload->end() && found->is_string()) action = found->get<std::string>();
    }
  }
  if (action_needs_owner_key(action)) return app::Answer::resolve(error_answer(kOwnerKeyText));

  const std::string note = papa_note.value_or(std::string());
  // Counts scalar values, not bytes: 280 times "é" passes although it takes 560 bytes, and 281
  // letters are refused. A note for which no count comes back gets the same answer as one too
  // long.
  auto scalars = base::scalar_count(note);
  if (!scalars || *scalars > kNoteLimit) return app::Answer::resolve(error_answer(kNoteTooLong));

  // A null proposal becomes an empty object and goes on with the note as its only member; an
  // array, text or number is refused. Both steps precede the assignment, which needs an object and
  // replaces any papa_note the proposal already carried.
  if (proposal.is_null()) proposal = Json::object();
  if (!proposal.is_object()) return app::Answer::resolve(error_answer(kProposalNotObject));
  proposal["papa_note"] = note;

  // The proposal is moved into the job, so nothing may use it after this point.
  return run_house_job(executor, [proposal = std::move(proposal), house] {
    return approval_decide_job(proposal, house);
  });
}

}  // namespace tolva::app
