/*
 * Decides whether an outgoing request has the form its handlers rely on, and builds the common
 * parts of their answers. A request is matched to a row of the action table, its keys are compared
 * with that row, then the shared ids are checked and last the values special to the action. The
 * order matters: the value rules use operator[] on a const object, which needs the key to exist.
 * Nothing is kept between calls, and a value of the wrong type is refused, not thrown on.
 */
#include "src/outgoing/outgoing_request.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"
#include "src/outgoing/mail_types.hpp"
#include "src/transmit/conversion_names.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

// The key lists are views that own nothing; the arrays behind them live as long as kActions
// because each row is written in place there.
struct ActionKeys {
  std::string_view action;
  std::initializer_list<std::string_view> required;
  std::initializer_list<std::string_view> optional;
};

// A key in neither list of its row refuses the request, so a new member must be added here before
// a handler can see it. The table tests presence only; value rules belong in
// normalize_outgoing_request or check_action_values.
const std::array<ActionKeys, 14> kActions{{
    {"outgoing_status", {"action"}, {"account_id", "operation_id"}},
    {"outgoing_drafts", {"action"}, {"account_id"}},
    {"outgoing_draft_read", {"action", "operation_id"}, {}},
    {"outgoing_draft_export", {"action", "operation_id", "format"}, {}},
    {"outgoing_legacy_drafts", {"action"}, {"account_id"}},
    {"outgoing_legacy_read", {"action", "draft_id"}, {}},
    {"outgoing_legacy_export", {"action", "draft_id", "format"}, {}},
    {"outgoing_legacy_recovery_prepare", {"action"}, {}},
    {"outgoing_legacy_recovery_confirm", {"action", "handle", "sha256", "confirm_token"}, {}},
    {"outgoing_abandon", {"action", "account_id", "operation_id"}, {}},
    {"outgoing_prepare", {"action", "account_id", "generation", "draft"}, {"source", "resume_operation_id"}},
    {"outgoing_confirm",
     {"action", "account_id", "generation", "operation_id", "preview_sha256", "confirm_token"},
     {}},
    {"outgoing_blob", {"action", "account_id", "generation", "filename", "mime_type", "data_base64"}, {}},
    {"outgoing_blob_import",
     {"action", "account_id", "generation", "id", "source_revision", "attachment_id", "attachment_revision"},
     {}},
}};

// The Base64 length of 5,242,880 bytes.
constexpr std::size_t kDataBase64Limit = 6'990'508;

bool contains(std::initializer_list<std::string_view> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// The number of keys cannot decide, because optional ones may be absent: the first loop finds a
// missing required key, the second an unknown one. For outgoing_status, {action, account_id}
// passes and {action, draft_id} does not.
bool check_exact_keys(const Json& request, const ActionKeys& keys) {
  for (auto key : keys.required) {
    if (!request.contains(std::string(key))) return false;
  }
  for (const auto& [key, value] : request.items()) {
    if (!contains(keys.required, key) && !contains(keys.optional, key)) return false;
  }
  return true;
}

const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A text of `min` to `max` characters without a control character.
bool is_plain_line(const Json& value, std::size_t min, std::size_t max) {
  const std::string* text = text_of(value);
  if (!text) return false;
  // The limits count characters, not bytes, so 128 two-byte letters still fit a limit of 128; a
  // text that cannot be counted is refused.
  auto count = base::scalar_count(*text);
  return count && *count >= min && *count <= max && !base::contains_control(*text);
}

bool is_hex_text(const Json& value, std::size_t length) {
  const std::string* text = text_of(value);
  return text && base::is_lower_hex(*text, length);
}

bool is_prefixed_digest(const Json& value, std::string_view prefix) {
  const std::string* text = text_of(value);
  // starts_with runs first, which keeps substr within the text. For "mail-" the whole text is 5 +
  // 64 = 69 characters.
  return text && text->starts_with(prefix) && base::is_lower_hex(std::string_view(*text).substr(prefix.size()), 64);
}

bool is_one_of(const Json& value, std::initializer_list<std::string_view> allowed) {
  const std::string* text = text_of(value);
  return text && contains(allowed, *text);
}

// An empty list passes. Entries are checked for length and control characters only, not for the
// syntax of an address.
bool is_address_list(const Json& value) {
  if (!value.is_array() || value.size() > 100) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& entry) { return is_plain_line(entry, 1, 254); });
}

// At least one character that is not white space; tab, line feed and carriage return are the only
// characters below U+0020; no U+007F to U+009F.
bool is_body(const Json& value) {
  const std::string* text = text_of(value);
  if (!text) return false;
  auto count = base::scalar_count(*text);
  if (!count || *count > 16'384) return false;
  // Stays false for an empty text or one of only spaces and line breaks, which is then refused
  // although each of its characters is allowed.
  bool visible = false;
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto c = base::next_scalar(*text, pos);
    if (!c) return false;
    if (base::is_control(*c) && *c != U'\t' && *c != U'\n' && *c != U'\r') return false;
    if (!base::is_white_space(*c)) visible = true;
  }
  return visible;
}

bool is_ascii_data(const Json& value) {
  const std::string* text = text_of(value);
  // The limit is on the encoded length: 5,242,880 bytes make 1,747,627 groups of up to three, and
  // four characters for each give 6,990,508. The Base64 alphabet and padding are not checked here,
  // so decoding can still fail.
  if (!text || text->size() > kDataBase64Limit) return false;
  return std::all_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_attachment_filename(const Json& value) {
  const std::string* text = text_of(value);
  return text && !text->empty() && text->size() <= 180 && transmit::is_safe_attachment_name(*text);
}

// A new COMPOSE must come without a source, a new REPLY or FORWARD must name one, and a resumed
// operation of any kind must not bring one. The draft's form is checked first because its kind is
// read below.
bool check_prepare(const Json& request) {
  if (!check_draft_input_form(request["draft"])) return false;
  const bool resume = request.contains("resume_operation_id");
  if (resume && !is_hex_text(request["resume_operation_id"], 32)) return false;
  const bool with_source = request.contains("source");
  if (resume) return !with_source;
  if (request["draft"]["kind"] == Json("COMPOSE")) return !with_source;
  return with_source && check_source_reference(request["source"]);
}

// The rules of the action's own keys, in the order of its row.
bool check_action_values(std::string_view action, const Json& request) {
  if (action == "outgoing_draft_export") return is_one_of(request["format"], {"TEXT", "EML"});
  if (action == "outgoing_legacy_read") return is_prefixed_digest(request["draft_id"], "legacy-");
  if (action == "outgoing_legacy_export") {
    return is_prefixed_digest(request["draft_id"], "legacy-") && is_one_of(request["format"], {"TEXT", "JSON"});
  }
  if (action == "outgoing_legacy_recovery_confirm") {
    return is_prefixed_digest(request["handle"], "legacy-import-") && is_hex_text(request["sha256"], 64) &&
           is_hex_text(request["confirm_token"], 64);
  }
  if (action == "outgoing_confirm") {
    return is_hex_text(request["preview_sha256"], 64) && is_hex_text(request["confirm_token"], 64);
  }
  if (action == "outgoing_blob") {
    const std::string* media_type = text_of(request["mime_type"]);
    return is_attachment_filename(request["filename"]) && media_type && is_media_type(*media_type) &&
           is_ascii_data(request["data_base64"]);
  }
  if (action == "outgoing_blob_import") {
    return is_prefixed_digest(request["id"], "mail-") && is_hex_text(request["source_revision"], 64) &&
           is_prefixed_digest(request["attachment_id"], "attachment-") &&
           is_hex_text(request["attachment_revision"], 64);
  }
  if (action == "outgoing_prepare") return check_prepare(request);
  // Actions that reach this line have no value rule beyond the shared ids, such as outgoing_drafts
  // and outgoing_abandon.
  return true;
}

Status held() { return fail(kOutgoingRequestHeld); }

}  // namespace

bool check_draft_input_form(const Json& draft) {
  static constexpr std::array<std::string_view, 7> kKeys = {"kind", "to", "cc", "bcc", "subject", "body", "blob_ids"};
  // Seven members, with all seven names found below, leave no room for an extra key.
  if (!draft.is_object() || draft.size() != kKeys.size()) return false;
  for (auto key : kKeys) {
    if (!draft.contains(std::string(key))) return false;
  }
  if (!is_one_of(draft["kind"], {"COMPOSE", "REPLY", "FORWARD"})) return false;
  for (const char* list : {"to", "cc", "bcc"}) {
    if (!is_address_list(draft[list])) return false;
  }
  // One list may hold 100 entries, but the three together may not hold more: 60 + 30 + 11 = 101 is
  // refused.
  if (draft["to"].size() + draft["cc"].size() + draft["bcc"].size() > 100) return false;
  if (!is_plain_line(draft["subject"], 0, 512)) return false;
  if (!is_body(draft["body"])) return false;
  const Json& blobs = draft["blob_ids"];
  if (!blobs.is_array() || blobs.size() > 16) return false;
  return std::all_of(blobs.begin(), blobs.end(), [](const Json& id) { return is_prefixed_digest(id, "blob-"); });
}

bool check_source_reference(const Json& source) {
  return source.is_object() && source.size() == 2 && source.contains("id") && source.contains("source_revision") &&
         is_prefixed_digest(source["id"], "mail-") && is_hex_text(source["source_revision"], 64);
}

Status normalize_outgoing_request(const Json& request) {
  if (!request.is_object()) return held();
  auto action_it = request.find("action");
  if (action_it == request.end() || !action_it->is_string()) return held();
  const std::string& action = action_it->get_ref<const std::string&>();
  auto keys = std::find_if(kActions.begin(), kActions.end(), [&](const ActionKeys& k) { return k.action == action; });
  if (keys == kActions.end()) return held();
  // From here on each required key is present, and the rules below may read it directly.
  if (!check_exact_keys(request, *keys)) return held();
  // Tested on presence because the id is optional for some actions; a key that is present with
  // null is refused, not taken as absent.
  if (request.contains("account_id") && !is_plain_line(request["account_id"], 1, 128)) return held();
  if (request.contains("generation") && !is_hex_text(request["generation"], 64)) return held();
  if (request.contains("operation_id") && !is_hex_text(request["operation_id"], 32)) return held();
  if (!check_action_values(action, request)) return held();
  return {};
}

// OPERATION_NOT_PREPARED becomes TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED, already wrapped as the
// error side of a result.
std::unexpected<std::string> transmit_outgoing_code(std::string_view code) {
  return std::unexpected("TRANSMIT_OUTGOING_" + std::string(code));
}

// The member must exist and be a string: the lookup does not test for the key, and get_ref throws
// on another type. The reference points into the request, which must outlive it.
const std::string& request_text(const Json& request, const char* key) {
  return request[key].get_ref<const std::string&>();
}

Json outgoing_answer_head(std::string_view action) {
  return Json{{"schema", kOutgoingSchema},
              {"ok", true},
              {"source", "LOCAL_GMAIL"},
              {"action", action},
              {"delivery_available", true}};
}

// Starts from the shared head and overwrites delivery_available, so a change to that head also
// reaches owner-local answers.
Json owner_local_answer_head(std::string_view action) {
  Json head = outgoing_answer_head(action);
  head["delivery_available"] = false;
  head["owner_local"] = true;
  head["historical_source"] = true;
  head["source_current_verified"] = false;
  head["owner_local_drafts_available"] = true;
  return head;
}

}  // namespace tolva::outgoing
