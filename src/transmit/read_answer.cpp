/*
 * Turns a finished read snapshot into the JSON for the page and ties the mail session to the
 * source that snapshot came from. The request, the session generation, the reuse of the snapshot
 * and the clock are checked first, and only then are the session's rows replaced. Control then
 * goes to one of three ends: a ready attachment answer, the drafts callback, or the general
 * answer. The general answer is built from the rows stored in the session, so they must be in
 * place before it is composed.
 */
#include "src/transmit/read_answer.hpp"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <vector>

#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/transmit/request.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

bool is_draft_action(std::string_view action) {
  return action == "drafts" || action == "draft_save" || action == "draft_discard";
}

bool outgoing_available(const GmailSource& gmail) {
  const auto& binding = gmail.owner_binding();
  return binding && !binding->empty() && binding->size() <= 512 && !base::contains_control(*binding);
}

// The test for NaN comes first because NaN makes both comparisons below false and would pass as
// fresh. With now at 1000, a read at 939 is 61 seconds old and stale, while one at 1030 is exactly
// 30 ahead and still accepted.
bool outside_clock_window(double now, std::uint64_t read_at) {
  if (std::isnan(now) || std::isinf(now) || now < 0) return true;
  const double read = static_cast<double>(read_at);
  return now - read > kMaxReadAgeSeconds || read - now > kMaxReadAheadSeconds;
}

// Returns a reference to avoid copying message text. The static string gives the fallback a
// lifetime beyond the call; in the other case the row must outlive the result.
const std::string& string_or_empty(const Json& row, std::string_view key) {
  static const std::string kEmpty;
  const Json& value = base::member_or_null(row, key);
  return value.is_string() ? value.get_ref<const std::string&>() : kEmpty;
}

Json read_answer(const MailSessionRecord& session, const Json& request, const ReusedSnapshot& reused,
                 bool outgoing) {
  const std::string query = unicode_lower(string_or_empty(request, "q"));
  std::optional<std::string> account_filter;
  if (const Json& account = base::member_or_null(request, "account_id"); account.is_string()) {
    account_filter = account.get<std::string>();
  }
  const bool paginated = reused.pagination.has_value();
  // Holds pointers into the session's rows, so that rows outside the page are not copied. The map
  // must stay unchanged until the loop below has copied the chosen ones.
  std::vector<const Json*> matching;
  for (const auto& [id, row] : session.read_rows) {
    if (account_filter) {
      const Json& account = base::member_or_null(row, "account_id");
      // With a filter set, a row that has no string account id is left out rather than shown under
      // every account.
      if (!account.is_string() || account.get_ref<const std::string&>() != *account_filter) continue;
    }
    if (matches_query(query, paginated, row)) matching.push_back(&row);
  }
  // A missing or unusable offset counts as 0, and an offset past the last match gives an empty
  // list. With a limit of 40 and 100 matches, offset 80 yields 20 messages.
  const std::uint64_t offset = base::json_as_u64(base::member_or_null(request, "offset")).value_or(0);
  Json messages = Json::array();
  for (std::uint64_t i = offset; i < matching.size() && messages.size() < kPageLimit; ++i) {
    messages.push_back(*matching[i]);
  }

  Json answer = Json::object();
  answer["schema"] = kMailSchema;
  answer["ok"] = true;
  answer["status"] = "PARTIAL";
  answer["authority"] = "READ_ONLY";
  answer["send_default"] = "OWNER_REVIEW_REQUIRED";
  answer["source"] = "LOCAL_GMAIL";
  answer["house_admitted"] = false;
  answer["delivery_available"] = false;
  answer["drafts_available"] = true;
  answer["full_messages_available"] = true;
  answer["provider_paging_available"] = true;
  answer["provider_search_available"] = true;
  answer["provider_folders_available"] = true;
  answer["outgoing_available"] = outgoing;
  answer["folders"] = Json(reused.folders);
  answer["generation"] = session.scope_generation;
  answer["observed_at"] = reused.read_at;
  answer["inventory"] = Json(reused.inventory);
  answer["messages"] = std::move(messages);
  // The provider's own pagination is passed on when there is one. Otherwise the total is the
  // number of rows left after the account filter and the query, not the number held by the
  // session.
  answer["pagination"] = paginated ? *reused.pagination : page_summary(account_filter, offset, matching.size());
  answer["coverage"] = {{"complete", false}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}};
  return answer;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Created once on first use and kept for the life of the process. If the locale cannot be made,
  // the handle is null and only ASCII letters are lowered.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = base::next_scalar(text, pos);
    if (!c) {
      // One byte is kept and scanning resumes right after it, so a broken sequence cannot swallow
      // valid text that follows.
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    // The per-character call below returns a single character, so this two-character result has to
    // be written out here.
    if (*c == 0x0130) {  // capital I with dot above lowers to two characters
      out += "i\xCC\x87";
      continue;
    }
    char32_t lower = *c;
    if (*c < 0x80) {
      if (*c >= 'A' && *c <= 'Z') lower = *c - 'A' + 'a';
    } else if (kUtf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*c), kUtf8));
    }
    base::append_utf8(out, lower);
  }
  return out;
}

bool matches_query(std::string_view query, bool paginated, const Json& row) {
  if (paginated || query.empty()) return true;
  for (std::string_view key : {"sender", "subject", "text"}) {
    if (unicode_lower(string_or_empty(row, key)).find(query) != std::string::npos) return true;
  }
  return false;
}

Json page_summary(const std::optional<std::string>& account_id, std::uint64_t offset, std::uint64_t total) {
  Json summary = Json::object();
  summary["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
  summary["offset"] = offset;
  summary["limit"] = kPageLimit;
  // With a limit of 40 and 100 rows, offset 40 gives 80 as the next offset; offset 60 gives null
  // because 100 is not below 100.
  summary["next_offset"] = offset + kPageLimit < total ? Json(offset + kPageLimit) : Json(nullptr);
  summary["total_cached"] = total;
  return summary;
}

Result<Json> compose_transmit_read(MailSessionRecord& session, const Json& request, LocalGmailSnapshot snapshot,
                                   std::uint64_t captured_generation, double now, const DraftActions& drafts) {
  if (auto valid = validate_transmit_request(request); !valid) return propagate(valid);
  if (captured_generation != session.generation) return fail(kStaleRead);
  auto reused = reuse_read_snapshot(snapshot, request);
  if (!reused) {
    advance_mail_session(session);
    return propagate(reused);
  }
  const bool outgoing = snapshot.gmail && outgoing_available(*snapshot.gmail);
  if (outside_clock_window(now, reused->read_at)) {
    advance_mail_session(session);
    return fail(kStaleRead);
  }
  // Done before the attachment return, which stores no rows of its own: rows from another source
  // must not survive it, while rows from the same source stay usable.
  if (reused->generation != session.scope_generation) {
    session.read_rows.clear();
    session.bound_drafts.clear();
    session.scope_generation = reused->generation;
  }
  if (reused->attachment_answer) {
    if (auto current = verify_local_gmail_source(snapshot); !current) return propagate(current);
    return std::move(*reused->attachment_answer);
  }
  session.bound_drafts.clear();
  std::map<std::string, Json> rows;
  for (auto& row : reused->rows) {
    const Json& id = base::member_or_null(row, "id");
    // Every row the read job makes carries an id; one without cannot be addressed and is left out.
    if (!id.is_string()) continue;
    // The key is copied out before the row is moved, which matters because the id refers into that
    // row. Of two rows with the same id the later one wins, and the map orders messages by id, not
    // by arrival.
    rows.insert_or_assign(id.get<std::string>(), std::move(row));
  }
  session.read_rows = std::move(rows);

  if (is_draft_action(request["action"].get_ref<const std::string&>())) {
    // Calling an empty std::function would throw, so a missing drafts side becomes an ordinary
    // refusal.
    if (!drafts) return fail(kStorageCustody);
    return drafts(session, request, snapshot);
  }
  return read_answer(session, request, *reused, outgoing);
}

}  // namespace tolva::transmit
