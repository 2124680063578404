/*
 * Turns provider listings into preview rows and a pagination object that can be resumed.
 * `prepare_page` yields a working record: a fresh one with an empty token per account, or a copy
 * of a stored cursor. `read_account_page` continues from that record's token and adds the
 * follow-up token to `next_tokens`, which `complete_page` stores under a new cursor id. The Gmail
 * lock is held just for short table accesses and released before provider calls and source checks,
 * which take a lock of their own. Requests must already have passed `validate_transmit_request`.
 */
#include "src/transmit/read_pages.hpp"

#include <set>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/gmail/random_token.hpp"
#include "src/transmit/message_read.hpp"
#include "src/transmit/request.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

std::string string_or(const Json& request, std::string_view key, std::string_view fallback) {
  const Json& value = base::member_or_null(request, key);
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// [action, account id or null, q, folder]: a cursor serves only the scope that made it.
Json scope_of(const Json& request) {
  // Read without a check, so the request must carry a string "action".
  const std::string& action = request["action"].get_ref<const std::string&>();
  const Json& account = base::member_or_null(request, "account_id");
  const std::string folder = string_or(request, "folder", action == "search" ? "ALL" : "INBOX");
  // Other functions read q at index 2 and folder at index 3, so the order is fixed. A search for
  // "x" with no account and no folder gives ["search", null, "x", "ALL"].
  return Json::array({action, account.is_string() ? account : Json(nullptr), string_or(request, "q", ""), folder});
}

// Covers the C0 range, DEL and the C1 range; 0x20 and 0xA0 both pass.
bool is_control_code(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// At most `limit` characters, no control character but the ones `allowed` names.
bool text_fits(std::string_view text, std::size_t limit, std::u32string_view allowed = {}) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::next_scalar(text, pos);
    if (!c) return false;
    if (is_control_code(*c) && allowed.find(*c) == std::u32string_view::npos) return false;
    // Counts decoded characters, not bytes, and raises the count before comparing: with a limit of
    // 998, the 998th character passes and the 999th is refused.
    if (++count > limit) return false;
  }
  return true;
}

// The first `limit` characters.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size() && count < limit) {
    if (!base::next_scalar(text, pos)) break;
    ++count;
  }
  // `pos` stands on a character boundary here, so the cut never splits a multi-byte character.
  return std::string(text.substr(0, pos));
}

// Only the snippet may hold tabs and line breaks; the header fields refuse every control
// character.
bool summary_fits(const gmail::InboxSummary& summary) {
  return gmail::is_provider_id(summary.id) && text_fits(summary.subject, 998) && text_fits(summary.from, 254) &&
         text_fits(summary.date, 128) && text_fits(summary.snippet, 4'000, U"\t\n\r");
}

// The limit here is in bytes. An empty token is refused because an empty entry in a cursor record
// means "start at the first page", which would make paging begin again.
bool page_token_fits(std::string_view token) {
  if (token.empty() || token.size() > 4'096) return false;
  std::size_t pos = 0;
  while (pos < token.size()) {
    auto c = base::next_scalar(token, pos);
    if (!c || is_control_code(*c)) return false;
  }
  return true;
}

}  // namespace

// The digest covers the fields in the order they are inserted, so reordering them changes every
// revision. It takes the full subject, so a change beyond the 512 characters shown in the row
// still gives a new revision.
std::string summary_revision(const gmail::InboxSummary& summary) {
  base::OrderedJson object;
  object["id"] = summary.id;
  object["subject"] = summary.subject;
  object["from"] = summary.from;
  object["date"] = summary.date;
  object["snippet"] = summary.snippet;
  return base::sha256_hex(base::compact_json(object));
}

Json preview_row(std::string_view account_id, const gmail::InboxSummary& summary) {
  // The digest depends on the account and message ids alone, so the row id stays the same when the
  // content changes; the revision is what moves.
  const std::string digest = projection_digest(account_id, summary.id);
  const std::string revision = summary_revision(summary);
  return Json{{"id", "mail-" + digest},
              {"account_id", account_id},
              {"sender", summary.from},
              {"recipient", ""},
              {"reply_eligible", false},
              {"subject", first_characters(summary.subject, 512)},
              {"text", summary.snippet},
              {"received_at", summary.date},
              {"source_ref", "local-gmail-preview:" + std::string(account_id) + ":" + summary.id},
              {"body_sha256", base::sha256_hex(summary.snippet)},
              {"projection_sha256", digest},
              {"source_revision", revision},
              {"message_revision", revision},
              {"content_kind", "GMAIL_PREVIEW_SNIPPET"},
              {"body_available", false}};
}

Result<gmail::CursorRecord> prepare_page(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot, const Json& request,
                                         const std::vector<gmail::Account>& saved) {
  gmail::CursorRecord working;
  working.scope_fingerprint = scope_fingerprint(snapshot);
  working.created_at = gmail.clock->monotonic_now();
  // Also needed when a cursor was sent: the stored scope is compared with this one below.
  working.scope = scope_of(request);
  const Json& selected = base::member_or_null(request, "account_id");
  for (const auto& account : saved) {
    if (!selected.is_string() || selected.get_ref<const std::string&>() == account.id) {
      // The empty token marks an account whose first page is still to be read.
      working.next_tokens.emplace(account.id, "");
    }
  }
  // Provider pages are reached by token, not by position, so an offset of 40 passes the request
  // check but is refused here; 0 is accepted.
  if (auto offset = base::json_as_u64(base::member_or_null(request, "offset")); offset && *offset != 0) {
    return fail(kCursorOffsetAmbiguous);
  }
  if (working.next_tokens.size() > kMaxPageAccounts) return fail(kPageAccountSelectionRequired);

  const Json& cursor = base::member_or_null(request, "cursor");
  if (!cursor.is_string()) return working;
  // Tested before the table lookup, so a changed source is reported as such and not as a held
  // cursor.
  if (base::member_or_null(request, "generation") != Json(source_generation(snapshot))) {
    return fail(kSourceChanged);
  }
  // Copied so that the checks run without the lock. The entry stays in the table, and the same
  // cursor can be sent again while it lasts.
  std::optional<gmail::CursorRecord> copy;
  {
    auto lock = gmail::lock_gmail_state(gmail);
    if (!lock) return propagate(lock);
    const auto& table = (*lock)->read_tables.cursor_table;
    if (auto it = table.find(cursor.get<std::string>()); it != table.end()) copy = it->second;
  }
  if (!copy) return fail(kCursorHeld);
  const auto age = gmail.clock->monotonic_now() - copy->created_at;
  // An age of exactly 300 seconds still passes. A cursor made for one query is refused for
  // another, since q is part of the scope.
  if (copy->scope_fingerprint != scope_fingerprint(snapshot) || !base::json_equal(copy->scope, working.scope) ||
      age > kCursorLifetime) {
    return fail(kCursorHeld);
  }
  return std::move(*copy);
}

Result<std::vector<Json>> read_account_page(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot,
                                            const gmail::Account& account, const gmail::CursorRecord& working,
                                            NextTokens& next_tokens) {
  {
    // Old previews go before the fetch, so a failed call leaves none of this account's earlier
    // rows usable.
    auto lock = gmail::lock_gmail_state(gmail);
    if (!lock) return propagate(lock);
    std::erase_if((*lock)->read_tables.preview_table,
                  [&](const auto& entry) { return entry.second.account_id == account.id; });
  }
  std::optional<std::string> token;
  // An account missing from the record would also be read from its first page, so call this only
  // for accounts the record holds.
  if (auto it = working.next_tokens.find(account.id); it != working.next_tokens.end() && !it->second.empty()) {
    token = it->second;
  }
  const std::string q = working.scope[2].get<std::string>();
  const std::string folder = working.scope[3].get<std::string>();
  std::optional<gmail::FolderPage> page;
  // The callback returns only a status, so the page travels out through the captured `page`, which
  // is dereferenced once the access call has succeeded.
  auto call = [&](std::string_view access_token) -> Status {
    auto listed = gmail.transport->list_folder_page(access_token, q, folder, token, source_still_current(snapshot));
    if (!listed) return propagate(listed);
    page = std::move(*listed);
    return {};
  };
  auto answered = gmail::with_gmail_access(gmail, account.id, source_still_current(snapshot), call);
  if (!answered) return propagate(answered);
  if (page->next_page_token) {
    if (!page_token_fits(*page->next_page_token)) return fail(kCursorHeld);
    next_tokens.insert_or_assign(account.id, *page->next_page_token);
  }
  // Checked again because the source can change while the provider is answering.
  if (auto ok = verify_local_gmail_source(snapshot); !ok) return propagate(ok);
  if (answered->id != account.id || answered->address != account.address || page->rows.size() > kMaxPageSummaries) {
    return fail(kPreviewHeld);
  }

  std::vector<Json> rows;
  std::set<std::string> seen;
  for (const auto& summary : page->rows) {
    // One bad or repeated summary refuses the whole page; preview records already stored for
    // earlier rows stay until this account's next read.
    if (!summary_fits(summary) || !seen.insert(summary.id).second) return fail(kPreviewHeld);
    Json row = preview_row(account.id, summary);
    {
      auto lock = gmail::lock_gmail_state(gmail);
      if (!lock) return propagate(lock);
      // This refers into `row`, so the record must be built before the row is moved into `rows`.
      const std::string& revision = row["source_revision"].get_ref<const std::string&>();
      (*lock)->read_tables.preview_table.insert_or_assign(
          row["id"].get<std::string>(),
          gmail::PreviewRecord{account.id, summary.id, revision, revision, snapshot.account_change_count});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<Json> complete_page(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot, const Json& request,
                           const gmail::CursorRecord& working, const NextTokens& next_tokens) {
  Json next_cursor = nullptr;
  // With no tokens left there is no cursor, and has_more becomes false.
  if (!next_tokens.empty()) {
    const std::string id = "cursor-" + base::sha256_hex(gmail::random_token(*gmail.random));
    const std::string fingerprint = scope_fingerprint(snapshot);
    auto lock = gmail::lock_gmail_state(gmail);
    if (!lock) return propagate(lock);
    auto& table = (*lock)->read_tables.cursor_table;
    const auto now = gmail.clock->monotonic_now();
    // Stale entries are dropped first, so the size limit below evicts live cursors only when it
    // must. That loop stops at 127 entries, leaving room for the new one within 128.
    std::erase_if(table, [&](const auto& entry) {
      return entry.second.scope_fingerprint != fingerprint || now - entry.second.created_at > kCursorLifetime;
    });
    while (table.size() >= kMaxCursors) table.erase(table.begin());
    // The creation time is new, so each page starts its own 300 seconds. The stored index is the
    // next page's: an answer for page 3 stores 4.
    table.insert_or_assign(id, gmail::CursorRecord{fingerprint, now, working.scope, next_tokens, working.page_index + 1});
    next_cursor = id;
  }
  const Json& account = base::member_or_null(request, "account_id");
  const Json& cursor = base::member_or_null(request, "cursor");
  return Json{{"account_id", account.is_string() ? account : Json(nullptr)},
              {"offset", 0},
              {"limit", kPageLimit},
              {"next_offset", nullptr},
              {"total_cached", snapshot.rows.size()},
              {"cursor", cursor.is_string() ? cursor : Json(nullptr)},
              {"next_cursor", next_cursor},
              {"has_more", !next_cursor.is_null()},
              {"page_index", working.page_index},
              {"provider_paged", true},
              {"total_is_exact", false},
              {"folder", working.scope[3]}};
}

}  // namespace tolva::transmit
