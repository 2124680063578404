/*
 * Turns provider answers into checked values and builds the form, query parameters and JSON body
 * that requests carry. read_json_answer makes JSON of an HTTP outcome; a token answer then suits
 * parse_token_response, a message list page_message_ids and next_page_token, and one message's
 * metadata page_row. folder_query describes a folder once, for both folder_list_parameters and
 * page_row, so that what is asked for and what is kept agree. An answer of the wrong shape is
 * refused with a fixed text, while preview texts are cleaned and shortened instead. The functions
 * share no state.
 */
#include "src/gmail/provider_answers.hpp"

#include <algorithm>
#include <new>
#include <set>

#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/provider.hpp"

namespace tolva::gmail {
namespace {

using base::Json;

// Folds A to Z and nothing else, independent of locale, so "Bearer" equals "bearer". The size test
// comes first because std::equal gets no end for `b` and would read past a shorter one.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// 1 to 8,192 bytes of visible ASCII. Spaces, line breaks and bytes from 0x80 up fall outside the
// range, whether char is signed or not.
bool is_token_text(std::string_view token) {
  return !token.empty() && token.size() <= 8'192 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Takes a string member out of `object` into a secret; the member's buffer is zeroed.
std::optional<SecretText> take_secret(Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto& text = it->get_ref<std::string&>();
  // The secret must be built before the member is zeroed. The member itself stays in the object,
  // so later lookups still find its name.
  SecretText secret(text);
  wipe(text);
  return secret;
}

bool has_member(const Json& object, const char* name) { return object.find(name) != object.end(); }

bool no_control(std::string_view text) { return !base::contains_control(text); }

}  // namespace

Result<Json> read_json_answer(Result<base::HttpResponse> outcome) {
  // 401 and 503 both end here, together with an exchange that gave no response at all. What
  // reaches the next test is below 400: a 302 or a 204 asks for a reconnect.
  if (!outcome || outcome->status >= 400) return fail(kProviderUnreachable);
  if (outcome->status != 200) return fail(kProviderReconnect);
  if (outcome->body_failure) return fail(kProviderUnreadable);
  // A capped body is cut short and would probably fail to parse, so this test comes first to give
  // it its own text.
  if (outcome->body_capped) return fail(kProviderTooMuch);
  auto value = base::parse_general_json(outcome->body);
  // Wiped before the parse result is looked at, so the raw text is cleared on a parse failure too.
  wipe(outcome->body);
  if (!value) return fail(kProviderUnsupported);
  return value;
}

void wipe_json(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_object()) {
    for (auto& member : value) wipe_json(member);
    // Keys are const inside the object; move them out to zero them.
    Json::object_t members = std::move(value.get_ref<Json::object_t&>());
    // A node taken out of the map gives its key as non-const, which is what lets it be
    // overwritten. The values were already wiped by the loop above.
    while (!members.empty()) {
      auto node = members.extract(members.begin());
      wipe(node.key());
    }
  } else if (value.is_array()) {
    for (auto& element : value) wipe_json(element);
  }
  // Releases the emptied container and drops numbers and booleans. Calling this again on the
  // resulting null does nothing more.
  value = nullptr;
}

Result<TokenResponse> parse_token_response(Json& answer, TokenCall call) {
  // Each refusal below goes through here, so a rejected answer leaves no token text behind in
  // `answer`.
  auto refuse = [&]() -> Result<TokenResponse> {
    wipe_json(answer);
    return fail(kTokensUnusable);
  };
  if (!answer.is_object()) return refuse();
  // The presence test must come before operator[], which would insert a null member for a missing
  // name.
  if (!has_member(answer, "access_token") || !answer["access_token"].is_string()) return refuse();
  const bool refresh_present = has_member(answer, "refresh_token");
  if (refresh_present && !answer["refresh_token"].is_string()) return refuse();

  TokenResponse response;
  // The dereference relies on the string test above, as take_secret gives nothing for a missing or
  // non-string member.
  response.access_token = std::move(*take_secret(answer, "access_token"));
  if (refresh_present) response.refresh_token = take_secret(answer, "refresh_token");
  if (!is_token_text(response.access_token.value())) return refuse();
  if (response.refresh_token && !is_token_text(response.refresh_token->value())) return refuse();
  // A refresh answer may omit the refresh token, and the response then carries none; the caller
  // has to keep using the one it has.
  if (call == TokenCall::Exchange && !response.refresh_token) return refuse();

  auto type = answer.find("token_type");
  if (type == answer.end() || !type->is_string() || !ascii_iequal(type->get_ref<const std::string&>(), "bearer")) {
    return refuse();
  }
  auto expires = answer.find("expires_in");
  const auto seconds = expires == answer.end() ? std::nullopt : base::json_as_u64(*expires);
  // 3600 passes; 0, anything above 86,400 and a value json_as_u64 cannot give as a number are
  // refused.
  if (!seconds || *seconds < 1 || *seconds > 86'400) return refuse();

  auto scope = answer.find("scope");
  response.scope_returned = scope != answer.end();
  if (call == TokenCall::Exchange && !response.scope_returned) return refuse();
  // A refresh may leave the scope out, but a scope that is returned must be the full pair. The
  // flag is tested first because `scope` is the end iterator when the member is missing.
  if (response.scope_returned &&
      (!scope->is_string() || !scope_grants_read_and_send(scope->get_ref<const std::string&>()))) {
    return refuse();
  }
  // This must stay after the last use of `type`, `expires` and `scope`, which point into `answer`.
  wipe_json(answer);
  return response;
}

bool scope_grants_read_and_send(std::string_view scope) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // With "a b", `end` is 1 and then 3, and `start` goes 0, 2, 4, which ends the loop. A missing
  // space clamps to the size, and empty pieces from doubled, leading or trailing spaces are
  // dropped.
  while (start <= scope.size()) {
    const std::size_t end = std::min(scope.find(' ', start), scope.size());
    if (end > start) pieces.push_back(scope.substr(start, end - start));
    start = end + 1;
  }
  // Exactly two pieces: an additional scope is refused, and so is one scope given twice, since
  // neither order below matches it.
  if (pieces.size() != 2) return false;
  return (pieces[0] == kGmailReadScope && pieces[1] == kGmailSendScope) ||
         (pieces[0] == kGmailSendScope && pieces[1] == kGmailReadScope);
}

SecretText token_form(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::size_t room = 0;
  // A percent-encoded byte takes at most three characters, and 2 covers '=' and '&'. "code" with a
  // 3-byte value reserves 3 * 7 + 2 = 23. Reserving the worst case up front keeps the buffer from
  // being reallocated, which would leave a copy of secrets in freed memory.
  for (const auto& [name, value] : fields) room += 3 * (name.size() + value.size()) + 2;
  SecretText form;
  form.value().reserve(room);
  for (const auto& [name, value] : fields) {
    // The form is empty only ahead of the first pair, because each pair writes at least its '='.
    if (!form.value().empty()) form.value().push_back('&');
    base::append_percent_encoded(form.value(), name);
    form.value().push_back('=');
    base::append_percent_encoded(form.value(), value);
  }
  return form;
}

// None of these characters needs escaping in a JSON string or a URL path. send_body relies on
// that, so widening the set means adding escaping there.
bool is_provider_id(std::string_view id, std::size_t max_length) {
  return !id.empty() && id.size() <= max_length && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::optional<FolderQuery> folder_query(std::string_view folder_id, std::string_view search_text) {
  struct Labelled {
    std::string_view folder;
    std::string_view label;
    bool spam_trash;
  };
  // Folder and label names agree except for PROVIDER_DRAFTS, whose label is DRAFT. The flag is set
  // for the two folders a listing leaves out unless asked.
  static constexpr Labelled kLabelled[] = {
      {"INBOX", "INBOX", false},   {"SENT", "SENT", false}, {"STARRED", "STARRED", false},
      {"IMPORTANT", "IMPORTANT", false}, {"SPAM", "SPAM", true}, {"TRASH", "TRASH", true},
      {"PROVIDER_DRAFTS", "DRAFT", false},
  };
  FolderQuery query;
  for (const auto& row : kLabelled) {
    if (folder_id != row.folder) continue;
    query.label = std::string(row.label);
    query.q = std::string(search_text);
    query.include_spam_trash = row.spam_trash;
    // The label is asked for in the listing and tested again in page_row, so a message that lost
    // it between the two reads is dropped.
    query.keep_any = {std::string(row.label)};
    return query;
  }
  if (folder_id == "ALL") {
    query.q = std::string(search_text);
    query.keep_none = {"SPAM", "TRASH"};
    return query;
  }
  if (folder_id == "ARCHIVE") {
    constexpr std::string_view kOutside = "-in:inbox -in:spam -in:trash";
    // The parentheses keep an OR in the search text from escaping the exclusions: "a OR b" becomes
    // "(a OR b) -in:inbox -in:spam -in:trash".
    query.q = search_text.empty() ? std::string(kOutside)
                                  : "(" + std::string(search_text) + ") " + std::string(kOutside);
    query.keep_none = {"INBOX", "SPAM", "TRASH"};
    return query;
  }
  // The match is exact and case-sensitive, so "inbox" ends here like any unknown folder.
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> folder_list_parameters(const FolderQuery& query,
                                                                        const std::optional<std::string>& cursor) {
  // Unset values are left out, not sent empty. SPAM with no search text and no cursor gives
  // maxResults, labelIds=SPAM and includeSpamTrash=true.
  std::vector<std::pair<std::string, std::string>> parameters{{"maxResults", std::to_string(kPageSize)}};
  if (query.label) parameters.emplace_back("labelIds", *query.label);
  if (!query.q.empty()) parameters.emplace_back("q", query.q);
  if (query.include_spam_trash) parameters.emplace_back("includeSpamTrash", "true");
  if (cursor) parameters.emplace_back("pageToken", *cursor);
  return parameters;
}

std::vector<std::pair<std::string, std::string>> metadata_parameters() {
  // The name metadataHeaders repeats, which is why these are pairs in a vector and not a map. The
  // three headers are the ones page_row reads.
  return {{"format", "metadata"}, {"metadataHeaders", "From"}, {"metadataHeaders", "Subject"},
          {"metadataHeaders", "Date"}};
}

Result<std::vector<std::string>> page_message_ids(const Json& list) {
  std::vector<std::string> ids;
  if (!list.is_object()) return fail(kPreviewHeld);
  auto messages = list.find("messages");
  // A missing list means a page without messages, not a fault.
  if (messages == list.end()) return ids;
  if (!messages->is_array() || messages->size() > kPageSize) return fail(kPreviewHeld);
  std::set<std::string> seen;
  for (const auto& element : *messages) {
    auto id = element.is_object() ? element.find("id") : element.end();
    if (!element.is_object() || id == element.end() || !id->is_string()) return fail(kPreviewHeld);
    const auto& text = id->get_ref<const std::string&>();
    // One bad or repeated id refuses the whole page instead of being skipped. The set finds
    // repeats, while the vector keeps the provider's order.
    if (!is_provider_id(text) || !seen.insert(text).second) return fail(kPreviewHeld);
    ids.push_back(text);
  }
  return ids;
}

Result<std::optional<std::string>> next_page_token(const Json& list, const std::optional<std::string>& cursor) {
  auto token = list.find("nextPageToken");
  // Success holding nothing means this was the last page, as distinct from a failure.
  if (token == list.end()) return std::optional<std::string>();
  if (!token->is_string()) return fail(kCursorHeld);
  const auto& text = token->get_ref<const std::string&>();
  const auto chars = base::scalar_count(text);
  // The length is counted in characters, not bytes. A token equal to the cursor just used would
  // fetch the same page again without end, so it is refused.
  if (!chars || *chars < 1 || *chars > 4'096 || !no_control(text) || (cursor && *cursor == text)) {
    return fail(kCursorHeld);
  }
  return std::optional<std::string>(text);
}

// There are three outcomes: a failure, a success holding nothing when the message does not belong
// in the folder, and a row.
Result<std::optional<InboxSummary>> page_row(const Json& metadata, std::string_view id, const FolderQuery& query) {
  if (!metadata.is_object()) return fail(kPreviewHeld);
  auto own_id = metadata.find("id");
  if (own_id == metadata.end() || !own_id->is_string() || own_id->get_ref<const std::string&>() != id) {
    return fail(kPreviewHeld);
  }
  std::vector<std::string> labels;
  // Missing labelIds count as no labels: such a message is kept for ALL and ARCHIVE but dropped
  // for INBOX.
  if (auto found = metadata.find("labelIds"); found != metadata.end()) {
    if (!found->is_array() || found->size() > 1'000) return fail(kFoldersHeld);
    for (const auto& label : *found) {
      if (!label.is_string()) return fail(kFoldersHeld);
      const auto& text = label.get_ref<const std::string&>();
      if (text.size() > 128 || !no_control(text)) return fail(kFoldersHeld);
      labels.push_back(text);
    }
  }
  auto holds = [&](const std::string& label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
  // An empty keep_any lets every message through to the keep_none test. For ARCHIVE, a message
  // that still carries INBOX is dropped there.
  const bool kept = (query.keep_any.empty() || std::any_of(query.keep_any.begin(), query.keep_any.end(), holds)) &&
                    std::none_of(query.keep_none.begin(), query.keep_none.end(), holds);
  // Decided before the headers are looked at, so a dropped message cannot fail the page for
  // lacking them.
  if (!kept) return std::optional<InboxSummary>();

  auto payload = metadata.find("payload");
  const Json* headers = nullptr;
  if (payload != metadata.end() && payload->is_object()) {
    if (auto found = payload->find("headers"); found != payload->end()) headers = &*found;
  }
  // The header list itself is required, whereas a single missing header just leaves its field
  // empty.
  if (headers == nullptr || !headers->is_array()) return fail(kPreviewHeld);
  InboxSummary row;
  row.id = std::string(id);
  row.subject = clean_preview_text(find_header(metadata, "subject"), 512);
  row.from = clean_preview_text(find_header(metadata, "from"), 254);
  row.date = clean_preview_text(find_header(metadata, "date"), 128);
  auto snippet = metadata.find("snippet");
  row.snippet = clean_preview_text(snippet == metadata.end() ? nullptr : &*snippet, 1'024);
  return std::optional<InboxSummary>(std::move(row));
}

std::string clean_preview_text(const Json* value, std::size_t max_chars) {
  std::string out;
  if (value == nullptr || !value->is_string()) return out;
  const auto& text = value->get_ref<const std::string&>();
  std::size_t pos = 0;
  std::size_t kept = 0;
  // Control characters are skipped without counting: with a limit of 3, "a", tab, "bcd" gives
  // "abc".
  while (kept < max_chars) {
    const std::size_t start = pos;
    auto scalar = base::next_scalar(text, pos);
    if (!scalar) break;  // strings from the reader are valid UTF-8: this is the end
    if (base::is_control(*scalar)) continue;
    // next_scalar has moved `pos` past the character, so this copies all its bytes and the cut
    // never splits one; "é" is two bytes but counts once.
    out.append(text, start, pos - start);
    ++kept;
  }
  return out;
}

const Json* find_header(const Json& message, std::string_view name) {
  if (!message.is_object()) return nullptr;
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return nullptr;
  auto headers = payload->find("headers");
  if (headers == payload->end() || !headers->is_array()) return nullptr;
  for (const auto& header : *headers) {
    if (!header.is_object()) continue;
    auto header_name = header.find("name");
    if (header_name == header.end() || !header_name->is_string() ||
        !ascii_iequal(header_name->get_ref<const std::string&>(), name)) {
      continue;
    }
    auto value = header.find("value");
    // The first header with the name decides, even when it has no value. The pointer leads into
    // `message` and is good only while that lives unchanged.
    return value == header.end() ? nullptr : &*value;
  }
  return nullptr;
}

Result<SecretText> send_body(std::string_view raw_message, const std::optional<std::string>& thread_id) {
  if (raw_message.empty() || raw_message.size() > kMaxRawMessage) return fail(kSendPayloadHeld);
  // The thread id goes into the body unescaped, so this test is what keeps a quote or backslash
  // out of the JSON.
  if (thread_id && !is_provider_id(*thread_id)) return fail(kSendPayloadHeld);
  // Allocation is the one way writing the body can fail; it must not escape as an exception.
  try {
    std::string raw = base::base64_encode(raw_message, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
    SecretText body;
    // 24 is the fixed text with a thread id: 8 for {"raw":", 1 for its closing quote, 13 for
    // ,"threadId":", 1 for that closing quote and 1 for the brace. With enough room the message is
    // not left behind in an outgrown buffer.
    body.value().reserve(raw.size() + (thread_id ? thread_id->size() : 0) + 24);
    body.value().append(R"({"raw":")").append(raw).append("\"");
    wipe(raw);
    if (thread_id) body.value().append(R"(,"threadId":")").append(*thread_id).append("\"");
    body.value().append("}");
    return body;
  } catch (const std::bad_alloc&) {
    return fail(kSendPayloadHeld);
  }
}

}  // namespace tolva::gmail
