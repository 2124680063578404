/*
 * Decides whether a request is well formed. `check` finds the action's row in a table, refuses
 * keys the row does not list, then applies the value rules field by field. The table says only
 * which keys are allowed; which ones are required is decided in `check`, so a new field usually
 * needs a change in both places. The helpers treat a missing field and one of the wrong type
 * alike, and every refusal ends in the same code.
 */
#include "src/transmit/request.hpp"

#include <array>
#include <string>

#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

struct ActionRow {
  std::string_view action;
  std::array<std::string_view, 7> keys;  // besides "action"; empty entries unused
};

constexpr std::array<ActionRow, 8> kActions = {{
    {"inbox", {"account_id", "offset", "folder", "cursor", "generation"}},
    {"search", {"account_id", "q", "offset", "folder", "cursor", "generation"}},
    {"folders", {"account_id"}},
    {"message", {"account_id", "id", "generation", "source_revision"}},
    {"attachment", {"account_id", "id", "generation", "source_revision", "attachment_id", "attachment_revision"}},
    {"drafts", {}},
    {"draft_save", {"id", "generation", "source_revision", "text", "subject"}},
    {"draft_discard", {"id"}},
}};

constexpr std::array<std::string_view, 9> kFolders = {"INBOX", "ALL",  "SENT",  "STARRED", "IMPORTANT",
                                                      "ARCHIVE", "PROVIDER_DRAFTS", "SPAM", "TRASH"};

// Null covers a missing action, one that is not a string and an unknown one.
const ActionRow* find_action(const Json& request) {
  const Json& action = base::member_or_null(request, "action");
  if (!action.is_string()) return nullptr;
  for (const auto& row : kActions) {
    if (row.action == action.get_ref<const std::string&>()) return &row;
  }
  return nullptr;
}

bool allows(const ActionRow& row, std::string_view key) {
  if (key == "action") return true;
  for (auto allowed : row.keys) {
    // Unused slots are empty views; without the first test, a request key of "" would match them.
    if (!allowed.empty() && allowed == key) return true;
  }
  return false;
}

// The pointer refers into `request` and is valid only while that value lives unchanged.
const std::string* text_of(const Json& request, std::string_view key) {
  const Json& value = base::member_or_null(request, key);
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

// A prefix followed by 64 hexadecimal digits in either case.
bool is_tagged_digest(const Json& request, std::string_view key, std::string_view prefix) {
  const std::string* text = text_of(request, key);
  // The second `substr` runs only after the prefix matched, so its start is in range. With an
  // empty prefix the whole text must be the 64 digits; with "mail-" it is 69 characters long.
  return text && std::string_view(*text).substr(0, prefix.size()) == prefix &&
         base::is_hex_either_case(std::string_view(*text).substr(prefix.size()), 64);
}

bool chars_at_most(std::string_view text, std::size_t max) {
  // Text that yields no count is refused, whatever its length.
  auto count = base::scalar_count(text);
  return count && *count <= max;
}

bool is_account_id(const std::string& text) {
  auto count = base::scalar_count(text);
  return count && *count >= 1 && *count <= 128 && !base::contains_control(text);
}

bool is_offset(const Json& value) {
  auto offset = base::json_as_u64(value);
  // 0, 40 and 100,000 pass; 50 is no multiple of 40, and 100,040 is over the maximum.
  return offset && *offset <= kMaxOffset && *offset % kPageLimit == 0;
}

bool is_query(const std::string& text) {
  return chars_at_most(text, 2'048) && !base::contains_control(text) && !base::is_blank(text);
}

// There is no blank test here, unlike for queries and draft text, so an empty subject passes.
bool is_subject(const std::string& text) { return chars_at_most(text, 512) && !base::contains_control(text); }

bool is_draft_text(const std::string& text) {
  if (!chars_at_most(text, 16'384) || base::is_blank(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::next_scalar(text, pos);
    if (!c) return false;
    // Draft text may span lines, so it is scanned character by character to let tab, line feed and
    // carriage return through.
    if (base::is_control(*c) && *c != '\t' && *c != '\n' && *c != '\r') return false;
  }
  return true;
}

// The comparison is exact, so "inbox" in lower case is refused.
bool is_folder(const Json& value) {
  if (!value.is_string()) return false;
  for (auto folder : kFolders) {
    if (folder == value.get_ref<const std::string&>()) return true;
  }
  return false;
}

bool check(const Json& request) {
  if (!request.is_object()) return false;
  const ActionRow* row = find_action(request);
  if (!row) return false;
  // Running this first lets the later rules test a key without asking whether the action permits
  // it: a "folder" sent with "message" is already refused.
  for (const auto& [key, value] : request.items()) {
    if (!allows(*row, key)) return false;
  }
  const std::string_view action = row->action;
  auto has = [&](std::string_view key) { return request.contains(key); };

  // A key that is present with a null value is refused; only leaving it out means "no account
  // chosen".
  if (has("account_id")) {
    const std::string* account = text_of(request, "account_id");
    if (!account || !is_account_id(*account)) return false;
  }
  if (has("offset") && !is_offset(request["offset"])) return false;
  if (action == "search") {
    // A missing q gives a null pointer, which is what makes the field required.
    const std::string* q = text_of(request, "q");
    if (!q || !is_query(*q)) return false;
  }
  if (action == "message" || action == "draft_save" || action == "draft_discard") {
    if (!is_tagged_digest(request, "id", "mail-")) return false;
  }
  if (action == "draft_save") {
    const std::string* subject = text_of(request, "subject");
    const std::string* text = text_of(request, "text");
    if (!is_tagged_digest(request, "generation", "") || !is_tagged_digest(request, "source_revision", "") ||
        !subject || !is_subject(*subject) || !text || !is_draft_text(*text)) {
      return false;
    }
  }
  if (action == "message") {
    if (!has("account_id") || !is_tagged_digest(request, "generation", "") ||
        !is_tagged_digest(request, "source_revision", "")) {
      return false;
    }
  }
  if (has("folder") && !is_folder(request["folder"])) return false;
  if (action == "inbox" || action == "search") {
    // A first page carries neither key and a later one both, because `prepare_page` compares the
    // generation before using the cursor. Beside a cursor even an offset of 0 is refused.
    if (has("cursor") != has("generation")) return false;
    if (has("cursor")) {
      if (!is_tagged_digest(request, "cursor", "cursor-") || !is_tagged_digest(request, "generation", "") ||
          has("offset")) {
        return false;
      }
    }
  }
  if (action == "attachment") {
    if (!has("account_id") || !is_tagged_digest(request, "id", "mail-") ||
        !is_tagged_digest(request, "generation", "") || !is_tagged_digest(request, "source_revision", "") ||
        !is_tagged_digest(request, "attachment_revision", "") ||
        !is_tagged_digest(request, "attachment_id", "attachment-")) {
      return false;
    }
  }
  // "folders" and "drafts" have no required fields, so for them the key check and the optional
  // account id are all that applies.
  return true;
}

}  // namespace

Status validate_transmit_request(const Json& request) {
  if (!check(request)) return fail(kRequestHeld);
  return {};
}

}  // namespace tolva::transmit
