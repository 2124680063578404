/*
 * Lists, saves and discards reply drafts kept in a stored document. Each call reads the whole
 * document, indexes it by message id and source revision, and binds the drafts that still match a
 * row read in this session. The requested action then works on that index and on the session's
 * bound drafts. Saving and discarding write the full index back with the digest from the read, and
 * change the session for that action only after the write succeeds.
 */
#include "src/transmit/draft_actions.hpp"

#include <map>

#include "src/base/result.hpp"
#include "src/transmit/drafts_store.hpp"
#include "src/transmit/native_drafts.hpp"
#include "src/transmit/request.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

// Fields a draft must share with its message row. Subject and text are not among them, since a
// save replaces both with the request's values.
constexpr std::string_view kBoundFields[] = {
    "account_id",  "account_address",     "connected_at", "recipient",  "source_ref",
    "body_sha256", "projection_sha256",   "provider_message_id",         "thread_id",
    "message_id_header", "references",    "sender",       "received_at", "content_kind",
    "body_available"};

// Both members must be strings. With the revision in the key, drafts for two revisions of one
// message can be stored side by side.
std::string index_key(const Json& draft) {
  return base::member_or_null(draft, "id").get<std::string>() + ":" +
         base::member_or_null(draft, "source_revision").get<std::string>();
}

// The pointer refers to the session's own row and must not outlive it.
const Json* find_row(const MailSessionRecord& session, const Json& id) {
  if (!id.is_string()) return nullptr;
  auto it = session.read_rows.find(id.get<std::string>());
  return it == session.read_rows.end() ? nullptr : &it->second;
}

// The map's key order makes the order of drafts independent of the order in which they were saved.
Json document_of(const std::map<std::string, Json>& index, const std::string& generation) {
  Json drafts = Json::array();
  for (const auto& [key, draft] : index) drafts.push_back(draft);
  return Json{{"drafts", std::move(drafts)}, {"generation", generation}};
}

}  // namespace

Result<Json> compose_draft_action(MailSessionRecord& session, const Json& request, LocalGmailSnapshot& snapshot) {
  auto stored = read_native_drafts(snapshot);
  if (!stored) return propagate(stored);

  std::map<std::string, Json> index;
  if (stored->document) {
    const Json& drafts = base::member_or_null(*stored->document, "drafts");
    if (!drafts.is_array()) return fail(kStoredDraftHeld);
    for (const Json& draft : drafts) {
      // Runs before index_key, which relies on the id and revision being strings.
      if (auto ok = message_projection(draft); !ok) return propagate(ok);
      // Two stored drafts with one key hold the whole document; neither is preferred.
      if (!index.emplace(index_key(draft), draft).second) return fail(kStoredDraftHeld);
    }
  }

  for (const auto& [key, draft] : index) {
    const Json* row = find_row(session, draft["id"]);
    if (row == nullptr || !base::json_equal(base::member_or_null(*row, "source_revision"), draft["source_revision"]) ||
        base::member_or_null(*row, "reply_eligible") != Json(true)) {
      // Such a draft is not bound but stays in the index, so a later save or discard writes it
      // back unchanged.
      continue;
    }
    for (std::string_view field : kBoundFields) {
      // Unlike a stale revision, a mismatch here fails the whole action, even one about another
      // message. A field absent from both sides compares as null with null.
      if (!base::json_equal(base::member_or_null(*row, field), base::member_or_null(draft, field))) {
        return fail(kStoredDraftBinding);
      }
    }
    Json bound = draft;
    // Only the session's copy gets the current generation; the one in the index keeps its stored
    // value.
    bound["generation"] = session.scope_generation;
    session.bound_drafts.insert_or_assign(draft["id"].get<std::string>(), std::move(bound));
  }

  const std::string& action = request["action"].get_ref<const std::string&>();
  if (action == "drafts") {
    if (auto ok = verify_local_gmail_source(snapshot); !ok) return propagate(ok);
    Json drafts = Json::array();
    for (const auto& [id, draft] : session.bound_drafts) drafts.push_back(draft);
    return Json{{"ok", true},
                {"drafts", std::move(drafts)},
                {"delivery_available", false},
                {"source", "LOCAL_GMAIL"},
                {"drafts_available", true},
                {"generation", session.scope_generation}};
  }

  const std::string id = request["id"].get<std::string>();
  if (action == "draft_discard") {
    auto bound = session.bound_drafts.find(id);
    // Only a bound draft can be discarded. A stored draft that was passed over above and has no
    // bound entry under its id is refused here.
    if (bound == session.bound_drafts.end()) return fail(kRequestHeld);
    index.erase(index_key(bound->second));
    if (auto ok = write_native_drafts(snapshot, document_of(index, session.scope_generation), stored->digest); !ok) {
      return propagate(ok);
    }
    session.bound_drafts.erase(id);
    return Json{{"ok", true}, {"delivery_available", false}, {"drafts_available", true}};
  }

  // draft_save
  if (request["generation"] != Json(session.scope_generation)) return fail(kSourceChanged);
  const Json* row = find_row(session, request["id"]);
  if (row == nullptr) return fail(kRequestHeld);
  if (!base::json_equal(base::member_or_null(*row, "source_revision"), request["source_revision"]) ||
      base::member_or_null(*row, "reply_eligible") != Json(true) ||
      base::member_or_null(*row, "body_available") != Json(true)) {
    return fail(kSourceChanged);
  }
  // Starting from the row fills the bound fields with its values, so the draft passes the
  // comparison above on a later load while the row is unchanged.
  Json draft = *row;
  for (const char* key :
       {"reply_eligible", "message_revision", "attachments", "attachments_available", "body_omitted_attachment_count"}) {
    // Eligibility is taken from the current row on each load, so the draft needs no copy of it.
    draft.erase(key);
  }
  draft["generation"] = session.scope_generation;
  draft["subject"] = request["subject"];
  draft["text"] = request["text"];
  draft["state"] = "UNSENT";
  draft["delivery_available"] = false;
  draft["send_default"] = "OWNER_REVIEW_REQUIRED";
  const std::string key = index_key(draft);
  // The limit stops only new keys; with a full store, an existing draft can still be saved again.
  if (index.size() >= kMaxStoredDrafts && !index.contains(key)) return fail(kRequestHeld);
  index.insert_or_assign(key, draft);
  if (auto ok = write_native_drafts(snapshot, document_of(index, session.scope_generation), stored->digest); !ok) {
    return propagate(ok);
  }
  // Keyed by id alone, so this replaces a draft bound for an earlier revision of the message.
  session.bound_drafts.insert_or_assign(id, draft);
  return Json{{"ok", true}, {"draft", std::move(draft)}, {"delivery_available", false}, {"drafts_available", true}};
}

DraftActions native_draft_actions() { return compose_draft_action; }

}  // namespace tolva::transmit
