/*
 * Builds passive mail items and checks them strictly, member by member, before they are accepted.
 * check_passive_mail_item tests the envelope and its fixed flags, then picks the check for the
 * variant: the drafts store's for a native reply, check_house_row for a House reply,
 * check_outgoing_item for an authored message. Each check tests the exact set of members before it
 * looks at their values, and the later steps index members on the strength of that. The first rule
 * broken ends the check with the code of its section. Two further functions derive an item's
 * origin key and its source state from the same data.
 */
#include "src/mail_transfer/spool_item.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"
#include "src/mail_transfer/spool_format.hpp"
#include "src/outgoing/mail_types.hpp"
#include "src/transmit/drafts_store.hpp"

namespace tolva::migration {

namespace {

// The size limits below count bytes, whereas the limits given to is_plain_text count characters.
constexpr std::uint64_t kLatestCreatedAt = 253'402'300'799;  // 9999-12-31T23:59:59Z
constexpr std::size_t kEmlLimit = 33'554'432;
constexpr std::size_t kPreviewBodyLimit = 67'108'864;
constexpr std::size_t kAttachmentLimit = 16;
// The base64 length of the largest attachment allowed: 8,388,608 bytes make 2,796,203 groups of
// three, the last one padded, and four characters each give 11,184,812. Change it together with
// the byte limit.
constexpr std::size_t kAttachmentBase64Limit = 11'184'812;
constexpr std::size_t kAttachmentByteLimit = 8'388'608;
// Twice the limit for one attachment, so two of full size use it up although 16 attachments are
// allowed.
constexpr std::size_t kAttachmentTotalLimit = 16'777'216;

// True when the object has every required member, perhaps the optional one, and nothing else.
// Names found are counted and compared with the object's size: a House row has 14 required
// members, so one with an unknown fifteenth gives 14 against 15 and fails. The names in the list
// must differ from each other, or the count comes out too high. After a true answer the caller may
// index the required members without testing for them.
bool has_exact_members(const Json& value, std::initializer_list<std::string_view> required,
                       std::optional<std::string_view> optional = {}) {
  if (!value.is_object()) return false;
  std::size_t seen = 0;
  for (auto name : required) {
    if (!value.contains(name)) return false;
    ++seen;
  }
  if (optional && value.contains(*optional)) ++seen;
  return seen == value.size();
}

// A string of at most `max_characters` scalar values without control characters; with `line_breaks`,
// tab, line feed and carriage return are allowed.
bool is_plain_text(const Json& value, std::size_t max_characters, bool line_breaks = false) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Text that does not decode is refused, so a string that passes is well formed throughout. An
    // empty string passes; callers that need content test for it themselves.
    auto scalar = base::next_scalar(text, pos);
    if (!scalar) return false;
    if (++count > max_characters) return false;
    if (base::is_control(*scalar) && !(line_breaks && (*scalar == '\t' || *scalar == '\n' || *scalar == '\r'))) {
      return false;
    }
  }
  return true;
}

bool is_non_blank(const Json& value) { return value.is_string() && !base::is_blank(value.get_ref<const std::string&>()); }

bool is_sha256_hex(const Json& value) {
  return value.is_string() && base::is_lower_hex(value.get_ref<const std::string&>(), 64);
}

// The 69 characters are the five of the prefix and 64 hex digits. The length is tested first, so
// the substring below cannot start past the end.
bool is_house_row_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  return id.size() == 69 && id.starts_with("mail-") && base::is_lower_hex(std::string_view(id).substr(5), 64);
}

bool is_text_equal(const Json& value, std::string_view want) {
  return value.is_string() && value.get_ref<const std::string&>() == want;
}

// Both tests want a real JSON boolean: null, 0 or the text "false" is neither true nor false here.
bool is_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool is_address(const Json& value) {
  return value.is_string() && outgoing::is_valid_address(value.get_ref<const std::string&>());
}

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale and multi-byte characters stay intact.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Limits apply to the count, to each reference and to the sum, in bytes. Four references of 900
// bytes pass with 3,600, while a fifth makes 4,500 and fails the total. An empty array passes.
bool are_valid_references(const Json& value) {
  if (!value.is_array() || value.size() > 50) return false;
  std::size_t total = 0;
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    const auto& ref = element.get_ref<const std::string&>();
    if (ref.empty() || ref.size() > 900 || !ref.starts_with('<') || !ref.ends_with('>') || ref.size() < 2) {
      return false;
    }
    if (!outgoing::is_valid_address(std::string_view(ref).substr(1, ref.size() - 2))) return false;
    // The sum cannot overflow: at most 50 references of at most 900 bytes get this far.
    total += ref.size();
  }
  return total <= 4096;
}

Status check_house_row(const Json& d) {
  const auto bad = [] { return fail("MAIL_TRANSFER_HOUSE_ROW"); };
  if (!has_exact_members(d, {"id", "account_id", "sender", "recipient", "subject", "text", "source_ref",
                             "body_sha256", "projection_sha256", "source_revision", "generation", "state",
                             "delivery_available", "send_default"},
                         "received_at")) {
    return bad();
  }
  if (!is_house_row_id(d["id"])) return bad();
  // get_ref throws on a value that is not a string, so the emptiness test has to come after
  // is_plain_text. The same order is kept wherever both are used.
  if (!is_plain_text(d["account_id"], 128) || d["account_id"].get_ref<const std::string&>().empty()) return bad();
  // These three may be empty, unlike the account above and the text below.
  if (!is_plain_text(d["sender"], 254) || !is_plain_text(d["recipient"], 254) || !is_plain_text(d["subject"], 512)) {
    return bad();
  }
  if (!is_plain_text(d["text"], 16384, true) || !is_non_blank(d["text"])) return bad();
  if (!is_plain_text(d["source_ref"], 256)) return bad();
  for (auto key : {"body_sha256", "projection_sha256", "source_revision", "generation"}) {
    if (!is_sha256_hex(d[key])) return bad();
  }
  // Just one state is accepted: a row marked as anything but an unsent draft awaiting its owner's
  // review is refused, not corrected.
  if (!is_text_equal(d["state"], "UNSENT") || !is_false(d["delivery_available"]) ||
      !is_text_equal(d["send_default"], "OWNER_REVIEW_REQUIRED")) {
    return bad();
  }
  if (d.contains("received_at") && !is_plain_text(d["received_at"], 128)) return bad();
  return {};
}

// Has to run first among the checks of an outgoing item: it proves that the members exist which
// the others index. Nested values such as the histories and attachments are left to those.
Status check_outgoing_data(const Json& d) {
  const auto bad = [] { return fail("MAIL_TRANSFER_OUTGOING_DATA"); };
  if (!has_exact_members(d, {"origin_operation_id", "kind", "to", "cc", "bcc", "subject", "text",
                             "origin_blob_ids", "account_history", "source_history", "attachments",
                             "saved_preview", "eml", "created_at", "source_delivery_state", "source_reason",
                             "source_provider_message_id", "source_provider_thread_id"})) {
    return bad();
  }
  const Json& op = d["origin_operation_id"];
  if (!op.is_string() || !base::is_lower_hex(op.get_ref<const std::string&>(), 32)) return bad();
  const Json& kind = d["kind"];
  if (!is_text_equal(kind, "COMPOSE") && !is_text_equal(kind, "REPLY") && !is_text_equal(kind, "FORWARD")) {
    return bad();
  }
  if (!is_plain_text(d["subject"], 512)) return bad();
  if (!is_plain_text(d["text"], 16384, true) || !is_non_blank(d["text"])) return bad();
  auto created = base::json_as_u64(d["created_at"]);
  if (!created || *created > kLatestCreatedAt) return bad();
  // Type and size are tested here, not the content; an empty text passes.
  if (!d["eml"].is_string() || d["eml"].get_ref<const std::string&>().size() > kEmlLimit) return bad();
  return {};
}

// The member test leads the chain, so the values are not touched when one is missing. For
// connected_at it matters that the number can be read; no upper limit applies, unlike created_at.
Status check_account_history(const Json& a) {
  if (!has_exact_members(a, {"id", "address", "connected_at", "generation"}) || !is_plain_text(a["id"], 512) ||
      !is_address(a["address"]) || !base::json_as_u64(a["connected_at"]) || !is_sha256_hex(a["generation"])) {
    return fail("MAIL_TRANSFER_OUTGOING_HISTORY");
  }
  return {};
}

Status check_recipients(const Json& d) {
  std::set<std::string> seen;
  for (auto key : {"to", "cc", "bcc"}) {
    const Json& list = d[key];
    if (!list.is_array()) return fail("MAIL_TRANSFER_RECIPIENTS");
    for (const auto& address : list) {
      if (!is_address(address)) return fail("MAIL_TRANSFER_RECIPIENTS");
      if (!seen.insert(ascii_lower(address.get<std::string>())).second) return fail("MAIL_TRANSFER_RECIPIENTS");
    }
  }
  // Since duplicates have already failed, the set's size is the number of recipients. A single
  // list may be empty, but not all three.
  if (seen.empty() || seen.size() > 100) return fail("MAIL_TRANSFER_RECIPIENTS");
  return {};
}

// Null passes at once. Anything else must be the complete object.
Status check_source_history(const Json& c) {
  if (c.is_null()) return {};
  const auto bad = [] { return fail("MAIL_TRANSFER_OUTGOING_CONTEXT"); };
  if (!has_exact_members(c, {"provider_id", "thread_id", "source_revision", "sender", "reply_to", "message_id",
                             "references", "subject", "body"})) {
    return bad();
  }
  // The body is limited twice by the same number, first in characters and then in bytes. A body of
  // 262,144 two-byte characters passes the first test and fails the second with 524,288 bytes.
  if (!is_plain_text(c["provider_id"], 512) || !is_plain_text(c["thread_id"], 512) ||
      !is_sha256_hex(c["source_revision"]) || !is_plain_text(c["sender"], 998) ||
      !is_plain_text(c["reply_to"], 254) || !is_plain_text(c["message_id"], 998) ||
      !is_plain_text(c["subject"], 512) || !is_plain_text(c["body"], 262144, true) ||
      c["body"].get_ref<const std::string&>().size() > 262144) {
    return bad();
  }
  if (!are_valid_references(c["references"])) return bad();
  return {};
}

// Checks each attachment against its own digest and the list against origin_blob_ids. Sizes are
// tested as early as they are known, so the encoded length limits what gets decoded.
Status check_attachments(const Json& d) {
  const auto bad = [] { return fail("MAIL_TRANSFER_ATTACHMENTS"); };
  const Json& list = d["attachments"];
  if (!list.is_array() || list.size() > kAttachmentLimit) return bad();
  std::set<std::string> ids;
  std::size_t total = 0;
  for (const auto& a : list) {
    if (!has_exact_members(a, {"origin_blob_id", "filename", "media_type", "data_base64", "sha256"})) return bad();
    if (!is_plain_text(a["origin_blob_id"], 512) || !is_plain_text(a["filename"], 180) ||
        !is_plain_text(a["media_type"], 100) || !is_sha256_hex(a["sha256"])) {
      return bad();
    }
    if (!ids.insert(a["origin_blob_id"].get<std::string>()).second) return bad();
    const Json& data = a["data_base64"];
    if (!data.is_string() || data.get_ref<const std::string&>().size() > kAttachmentBase64Limit) return bad();
    auto bytes = base::base64_decode(data.get_ref<const std::string&>());
    if (!bytes || bytes->size() > kAttachmentByteLimit) return bad();
    // Tested after each addition, so the sum passes its limit by one attachment at most and cannot
    // overflow.
    total += bytes->size();
    if (total > kAttachmentTotalLimit) return bad();
    if (base::sha256_hex(*bytes) != a["sha256"].get_ref<const std::string&>()) return bad();
  }
  const Json& named = d["origin_blob_ids"];
  if (!named.is_array()) return bad();
  std::set<std::string> listed;
  for (const auto& id : named) {
    if (!id.is_string()) return bad();
    listed.insert(id.get<std::string>());
  }
  // Comparing sets leaves the order free but hides repeats, hence the second test: the names "a",
  // "a" for one attachment "a" give equal sets, yet two names against one.
  if (listed != ids || named.size() != listed.size()) return bad();
  return {};
}

Status check_preview(const Json& d) {
  auto preview = outgoing::read_preview(d["saved_preview"]);
  if (!preview || preview->body.size() > kPreviewBodyLimit) return fail("MAIL_TRANSFER_PREVIEW");
  return {};
}

bool is_provider_id(const Json& value) {
  return is_plain_text(value, 512) && !value.get_ref<const std::string&>().empty();
}

// Which reason and provider ids go with a state: UNKNOWN needs a reason and may have both ids or
// none; SENT needs both ids and no reason; PREPARED, SENDING and ABANDONED need neither. SENDING
// with two ids, for example, fails on the last line.
Status check_delivery_history(const Json& d) {
  const auto bad = [] { return fail("MAIL_TRANSFER_HISTORICAL_STATE"); };
  const Json& state = d["source_delivery_state"];
  const Json& reason = d["source_reason"];
  const Json& message = d["source_provider_message_id"];
  const Json& thread = d["source_provider_thread_id"];
  if (!state.is_string()) return bad();
  const std::string& s = state.get_ref<const std::string&>();
  if (s != "PREPARED" && s != "SENDING" && s != "SENT" && s != "UNKNOWN" && s != "ABANDONED") return bad();
  if (!reason.is_null()) {
    static const std::set<std::string, std::less<>> kReasons = {
        "INTERRUPTED", "TRANSPORT_PANIC", "TRANSPORT_AMBIGUOUS", "AUTHORITY_WITHDRAWN", "PERSISTENCE_UNCERTAIN",
        "INVALID_PROVIDER_RECEIPT"};
    if (!reason.is_string() || !kReasons.contains(reason.get_ref<const std::string&>())) return bad();
  }
  // One id without the other matches neither case and fails for every state.
  const bool no_ids = message.is_null() && thread.is_null();
  const bool both_ids = is_provider_id(message) && is_provider_id(thread);
  if (!no_ids && !both_ids) return bad();
  if (s == "UNKNOWN") return reason.is_null() ? bad() : Status{};
  if (!reason.is_null()) return bad();
  if (s == "SENT") return both_ids ? Status{} : bad();
  return no_ids ? Status{} : bad();
}

// The order matters: check_outgoing_data establishes the members the later checks index. It also
// decides which code is reported when several sections are wrong.
Status check_outgoing_item(const Json& d) {
  if (auto ok = check_outgoing_data(d); !ok) return ok;
  if (auto ok = check_account_history(d["account_history"]); !ok) return ok;
  if (auto ok = check_recipients(d); !ok) return ok;
  if (auto ok = check_source_history(d["source_history"]); !ok) return ok;
  if (auto ok = check_attachments(d); !ok) return ok;
  if (auto ok = check_preview(d); !ok) return ok;
  return check_delivery_history(d);
}

}  // namespace

// The schema and the four flags are the values check_passive_mail_item insists on, so a change
// here needs the same change there, and items already written would then fail.
Json build_passive_item(std::string_view variant, const Json& data) {
  Json item = Json::object();
  item["schema"] = std::string(kItemSchema);
  item["variant"] = std::string(variant);
  item["data"] = data;
  item["source_current_verified"] = false;
  item["requires_fresh_review"] = true;
  item["delivery_available"] = false;
  item["retry_available"] = false;
  return item;
}

Result<std::string> write_item_document(const Json& item) { return encode_value(item); }

Status check_passive_mail_item(const Json& item) {
  if (!has_exact_members(item, {"schema", "variant", "data", "source_current_verified", "requires_fresh_review",
                                "delivery_available", "retry_available"}) ||
      !is_text_equal(item["schema"], kItemSchema) || !is_false(item["source_current_verified"]) ||
      !is_true(item["requires_fresh_review"]) || !is_false(item["delivery_available"]) ||
      !is_false(item["retry_available"])) {
    return fail("MAIL_TRANSFER_PASSIVE_SHAPE");
  }
  const Json& variant = item["variant"];
  if (!variant.is_string() || !is_variant(variant.get_ref<const std::string&>())) return fail("MAIL_TRANSFER_VARIANT");
  const std::string& v = variant.get_ref<const std::string&>();
  const Json& data = item["data"];
  if (v == kNativeGmailReply) return transmit::message_projection(data);
  if (v == kHouseReply) return check_house_row(data);
  // Whatever is_variant accepts beyond the two above ends up here. A new variant needs its own
  // branch, or it is checked as an outgoing message.
  return check_outgoing_item(data);
}

// The order of the names is part of the key: swapping or adding one gives the same item a
// different key.
Result<std::string> passive_origin_key(std::string_view variant, const Json& data) {
  std::vector<const char*> keys;
  if (variant == kHouseReply) {
    keys = {"id", "generation", "source_revision"};
  } else if (variant == kNativeGmailReply) {
    keys = {"id", "source_revision"};
  } else if (variant == kOutgoingAuthored) {
    keys = {"origin_operation_id"};
  } else {
    return fail("MAIL_TRANSFER_VARIANT");
  }
  Json picked = Json::array();
  // Every name adds one element, so a missing member does not shift the ones after it.
  for (const char* key : keys) picked.push_back(base::member_or_null(data, key));
  auto text = encode_value(picked);
  if (!text) return fail("MAIL_TRANSFER_ORIGIN");
  text->pop_back();  // the origin key is the array's text alone, without the line feed
  return *text;
}

// Any variant other than the authored one gives "UNSENT", an unknown one included, so the variant
// should be checked beforehand.
std::string passive_source_state(std::string_view variant, const Json& data) {
  if (variant != kOutgoingAuthored) return "UNSENT";
  const Json& state = base::member_or_null(data, "source_delivery_state");
  return state.is_string() ? state.get<std::string>() : std::string();
}

}  // namespace tolva::migration
