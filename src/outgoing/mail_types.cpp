/*
 * Holds the rules for the values of an outgoing message, writes those values as ordered JSON and
 * reads them back. The create functions build a value, fill in the account fingerprint where one
 * is needed and run the matching check before returning it. The readers test only shape and JSON
 * types, so a value read from storage has not passed the address, id, size or digest rules until a
 * check function is run on it. The writers' key order matters beyond looks, because the account
 * and context fingerprints are hashes of that JSON text.
 */
#include "src/outgoing/mail_types.hpp"

#include <array>
#include <initializer_list>

#include "src/base/ascii.hpp"
#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;
using base::OrderedJson;

// One code serves all rules of a type, so a caller learns which value was refused but not which
// rule it broke.
constexpr std::string_view kInvalidAccount = "INVALID_NATIVE_ACCOUNT";
constexpr std::string_view kInvalidContext = "INVALID_NATIVE_CONTEXT";
constexpr std::string_view kInvalidBlob = "INVALID_NATIVE_BLOB";
// Reading errors are never shown; callers map them to their own code.
constexpr std::string_view kUnreadable = "native value unreadable";


using base::is_ascii_alnum;

// The dot is allowed here as a byte; is_valid_address decides where it may stand.
bool is_local_part_byte(unsigned char c) {
  return is_ascii_alnum(c) || std::string_view(".!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
}

// Follows the host name form of a DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at
// either end. An underscore is refused.
bool is_domain_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (unsigned char c : label) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// Space and semicolon are not in the set, so a media type with parameters, such as "text/plain;
// charset=utf-8", is refused.
bool is_media_type_part(std::string_view part) {
  if (part.empty()) return false;
  for (unsigned char c : part) {
    if (!is_ascii_alnum(c) && std::string_view("!#$&^_.+-").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// These characters change the direction in which neighbouring text is displayed, so a file name
// holding one could look different from the name it really is.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_safe_filename(std::string_view name) {
  // The limit is 180 bytes, not characters, so a name of 100 two-byte letters is too long. The
  // encoding is checked here, before the scalars are walked below.
  if (name.empty() || name.size() > 180 || !base::is_valid_utf8(name)) return false;
  // Outer white space and a final dot are refused because Windows drops trailing spaces and dots,
  // and the saved file would then carry another name.
  if (base::trim_white_space(name).size() != name.size() || name.back() == '.') return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto c = base::next_scalar(name, pos);
    if (!c || base::is_control(*c) || is_bidi_control(*c)) return false;
    // The range test must come before the cast. Cutting a larger scalar down to one char can land
    // on a forbidden one: U+012F would become 0x2F, the slash, and a legitimate letter would be
    // refused.
    if (*c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(*c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Device names some systems reserve whatever the extension: CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$,
// COM1-COM9 and LPT1-LPT9 (superscript 1, 2 and 3 count as their digits).
bool is_reserved_device_name(std::string_view name) {
  // Everything from the first dot on is ignored, then trailing spaces are dropped. "con.tar.gz"
  // leaves "con" and "nul .txt" leaves "nul", and both are reserved after folding.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string folded;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(stem[i]);
    // In UTF-8 the superscripts 1, 2 and 3 are the byte pairs C2 B9, C2 B2 and C2 B3. Each pair is
    // folded to one digit and its second byte skipped, so the five bytes of "COM¹" become the four
    // of "COM1" and the length test below still fits.
    if (c == 0xC2 && i + 1 < stem.size()) {
      const unsigned char next = static_cast<unsigned char>(stem[i + 1]);
      if (next == 0xB9 || next == 0xB2 || next == 0xB3) {
        folded += next == 0xB9 ? '1' : next == 0xB2 ? '2' : '3';
        ++i;
        continue;
      }
    }
    folded += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  }
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}) {
    if (folded == reserved) return true;
  }
  // Exactly one digit from 1 to 9 may follow the prefix, so "COM0" and "COM10" are not reserved.
  return folded.size() == 4 && (folded.starts_with("COM") || folded.starts_with("LPT")) && folded[3] >= '1' &&
         folded[3] <= '9';
}

OrderedJson text_list(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The declared fields of one value, in declared order, from an object holding exactly those keys
// (`optional` may be missing) or from an array of exactly as many values.
Result<std::vector<const Json*>> fields_of(const Json& value, std::initializer_list<std::string_view> names,
                                            std::string_view optional = {}) {
  // The pointers refer into the value passed in, so it must outlive them. Null means "not seen
  // yet", which lets the code below detect both repeated and missing keys.
  std::vector<const Json*> out(names.size(), nullptr);
  if (value.is_array()) {
    // The array form has no names, so position alone decides and the optional field cannot be left
    // out; a null has to hold its place.
    if (value.size() != names.size()) return fail(kUnreadable);
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return fail(kUnreadable);
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t index = 0;
    for (std::string_view name : names) {
      if (name == it.key()) break;
      ++index;
    }
    // An index equal to the name count means an unknown key, and a pointer already set means a
    // repeated one. Both make the whole value unreadable rather than being skipped.
    if (index == names.size() || out[index] != nullptr) return fail(kUnreadable);
    out[index] = &it.value();
  }
  std::size_t index = 0;
  for (std::string_view name : names) {
    // Only the optional field can come back as null, so its reader must test the pointer before
    // using it. The read helpers below dereference theirs untested.
    if (out[index] == nullptr && name != optional) return fail(kUnreadable);
    ++index;
  }
  return out;
}

Result<std::string> read_text(const Json* value) {
  if (!value->is_string()) return fail(kUnreadable);
  return value->get_ref<const std::string&>();
}

Result<std::uint64_t> read_u64(const Json* value) {
  // Negative numbers, fractions and numbers written as text are refused instead of converted: -5,
  // 5.0 and "5" all fail.
  if (!value->is_number_unsigned()) return fail(kUnreadable);
  return value->get<std::uint64_t>();
}

// A single item that is not text fails the whole list; no shortened list is returned.
Result<std::vector<std::string>> read_text_list(const Json* value) {
  if (!value->is_array()) return fail(kUnreadable);
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return fail(kUnreadable);
    out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

// Applies read_one to each item in order and passes on the first failure with its own code, so
// items read before it are discarded.
template <class T, class F>
Result<std::vector<T>> read_list(const Json* value, F read_one) {
  if (!value->is_array()) return fail(kUnreadable);
  std::vector<T> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto one = read_one(item);
    if (!one) return propagate(one);
    out.push_back(std::move(*one));
  }
  return out;
}

// Unwraps a chain of reads: the first failure is the answer.
#define TOLVA_READ(target, expr)                           \
  do {                                                     \
    auto read_value_ = (expr);                             \
    if (!read_value_) return propagate(read_value_); \
    target = std::move(*read_value_);                      \
  } while (false)

}  // namespace

// Bytes that do not decode as UTF-8 count as a control character. A caller that refuses text on
// true therefore refuses malformed text too, without a separate check.
bool has_control_except_tab_lf_cr(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::next_scalar(text, pos);
    if (!c) return true;
    if (base::is_control(*c) && *c != '\t' && *c != '\n' && *c != '\r') return true;
  }
  return false;
}

// read_kind compares stored text with these names, so changing one makes values written under the
// old name unreadable. The return after the switch covers a number outside the enum.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::COMPOSE: return "COMPOSE";
    case Kind::REPLY: return "REPLY";
    case Kind::FORWARD: return "FORWARD";
  }
  return "COMPOSE";
}

// Accepts a plain ASCII mailbox only, without display name, quoted local part or bracketed domain.
// The split is at the first @, and a second one falls into the domain, where no label allows it.
bool is_valid_address(std::string_view text) {
  if (text.size() > 254) return false;
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : local) {
    if (!is_local_part_byte(c)) return false;
  }
  // At least one dot is required, so "user@localhost" is refused.
  if (domain.size() > 253 || domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  // Each turn checks one label, and the last one runs to the end of the text. In
  // "mail.example.org" the dots at 4 and 12 give "mail", "example" and, from 13 on, "org". Two
  // dots in a row or a final dot produce an empty label, which is_domain_label refuses.
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    if (!is_domain_label(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The text between the angle brackets must pass the address rules, so an id such as
// "<1@localhost>" is refused although some mail programs write such ids.
bool is_valid_message_id(std::string_view text) {
  return !text.empty() && text.size() <= 900 && text.front() == '<' && text.size() >= 2 && text.back() == '>' &&
         is_valid_address(text.substr(1, text.size() - 2));
}

// Dots, slashes and white space are all outside the allowed set, and the empty id is refused.
bool is_opaque_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t length) { return base::is_lower_hex(text, length); }

// The limit counts Unicode scalars, not bytes, so "é" uses one of the allowed characters although
// it takes two bytes. Empty text passes; a caller that needs content tests for it, as
// check_context_data does for the sender.
bool is_plain_text(std::string_view text, std::size_t max_characters) {
  auto count = base::scalar_count(text);
  return count && *count <= max_characters && !base::contains_control(text);
}

// The generation must be 64 lowercase hex digits. connected_at has no rule here and is stored as
// given.
Result<AccountData> AccountData::create(std::string id, std::string address, std::uint64_t connected_at,
                                         std::string generation) {
  if (!is_opaque_id(id) || !is_valid_address(address) || !is_lower_hex(generation, 64)) return fail(kInvalidAccount);
  return AccountData{std::move(id), std::move(address), connected_at, std::move(generation)};
}

Result<ContextData> ContextData::create(const AccountData& account, std::string provider_id, std::string thread_id,
                                         std::string source_revision, std::string sender,
                                         std::optional<std::string> reply_to, std::optional<std::string> message_id,
                                         std::vector<std::string> references, std::string subject, std::string body) {
  // The fingerprint is computed from the account, so a caller cannot supply a different one. The
  // initialiser is positional and most neighbours are strings, so reordering the fields of
  // ContextData would still compile and silently swap values. An absent reply_to or message_id
  // becomes empty text, which check_context_data accepts as "none".
  ContextData context{outgoing::account_fingerprint(account),   std::move(provider_id), std::move(thread_id),
                      std::move(source_revision),     std::move(sender),      reply_to.value_or(""),
                      message_id.value_or(""),        std::move(references),  std::move(subject),
                      std::move(body)};
  if (auto ok = check_context_data(context); !ok) return propagate(ok);
  return context;
}

Result<BlobData> BlobData::create(const AccountData& account, std::string id, std::string filename,
                                   std::string media_type, std::string bytes, std::string sha256) {
  // The caller's digest is not replaced by a computed one. check_blob_data compares it with the
  // bytes, so content that differs from what the caller hashed is refused.
  BlobData blob{outgoing::account_fingerprint(account), std::move(id),    std::move(filename),
                std::move(media_type),        std::move(bytes), std::move(sha256)};
  if (auto ok = check_blob_data(blob); !ok) return propagate(ok);
  return blob;
}

// Checks a context whether it was just created or read back. It cannot tell whether the
// fingerprint belongs to a particular account, only that it has the form of one.
Status check_context_data(const ContextData& c) {
  if (!is_lower_hex(c.account_fingerprint, 64)) return fail(kInvalidContext);
  if (!is_opaque_id(c.provider_id) || !is_opaque_id(c.thread_id)) return fail(kInvalidContext);
  if (!is_lower_hex(c.source_revision, 64)) return fail(kInvalidContext);
  if (c.sender.empty() || !is_plain_text(c.sender, 998)) return fail(kInvalidContext);
  if (!c.reply_to.empty() && !is_valid_address(c.reply_to)) return fail(kInvalidContext);
  if (!c.message_id.empty() && !is_valid_message_id(c.message_id)) return fail(kInvalidContext);
  // The count and the total length are limited separately. Fifty ids of 80 bytes make 4000 and
  // pass, while fifty of 90 make 4500 and fail. The total counts the ids alone, without separators
  // between them.
  if (c.references.size() > 50) return fail(kInvalidContext);
  std::size_t total = 0;
  for (const auto& reference : c.references) {
    if (!is_valid_message_id(reference)) return fail(kInvalidContext);
    total += reference.size();
  }
  if (total > 4096) return fail(kInvalidContext);
  if (!is_plain_text(c.subject, 512)) return fail(kInvalidContext);
  // The body limit is in bytes, unlike those of the sender and subject, and tabs and line breaks
  // are allowed in it.
  if (c.body.size() > 262'144 || has_control_except_tab_lf_cr(c.body)) return fail(kInvalidContext);
  return {};
}

Status check_blob_data(const BlobData& b) {
  const bool media_type_ok = is_media_type(b.media_type);
  if (!is_lower_hex(b.account_fingerprint, 64) || !is_opaque_id(b.id)) return fail(kInvalidBlob);
  // Two separate rules: "aux.txt" has only permitted characters and passes the first, but the
  // second refuses it as a device name.
  if (!is_safe_filename(b.filename) || is_reserved_device_name(b.filename)) return fail(kInvalidBlob);
  if (!media_type_ok || b.media_type.size() > 100) return fail(kInvalidBlob);
  if (b.bytes.size() > kBlobByteLimit) return fail(kInvalidBlob);
  // The digest last: every cheaper rule has passed by now.
  if (!is_lower_hex(b.sha256, 64) || base::sha256_hex(b.bytes) != b.sha256) return fail(kInvalidBlob);
  return {};
}

bool is_media_type(std::string_view text) {
  if (text.size() > 100) return false;
  // The split is at the first slash. A second slash ends up in the subtype, where it is not an
  // allowed character.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return is_media_type_part(text.substr(0, slash)) && is_media_type_part(text.substr(slash + 1));
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

// Hashes all four account fields in to_json's order. A change of address, connection time or
// generation therefore gives another fingerprint even under the same id, and so would reordering
// or adding keys in to_json.
std::string account_fingerprint(const AccountData& account) {
  return base::sha256_hex(base::compact_json(to_json(account)));
}

// The account fingerprint is one of the hashed fields, so the same source message under two
// accounts gives two different context fingerprints.
std::string context_fingerprint(const ContextData& context) {
  return base::sha256_hex(base::compact_json(to_json(context)));
}

OrderedJson to_json(Kind kind) { return kind_name(kind); }

OrderedJson to_json(const AccountData& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["address"] = v.address;
  out["connected_at"] = v.connected_at;
  out["generation"] = v.generation;
  return out;
}

OrderedJson to_json(const ContextData& v) {
  OrderedJson out = OrderedJson::object();
  out["account_fingerprint"] = v.account_fingerprint;
  out["provider_id"] = v.provider_id;
  out["thread_id"] = v.thread_id;
  out["source_revision"] = v.source_revision;
  out["sender"] = v.sender;
  // A missing reply address or message id is written as empty text, not null, because
  // read_context_data requires text under both keys.
  out["reply_to"] = v.reply_to;
  out["message_id"] = v.message_id;
  out["references"] = text_list(v.references);
  out["subject"] = v.subject;
  out["body"] = v.body;
  return out;
}

OrderedJson to_json(const DraftInput& v) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = to_json(v.kind);
  out["to"] = text_list(v.to);
  out["cc"] = text_list(v.cc);
  out["bcc"] = text_list(v.bcc);
  out["subject"] = v.subject;
  out["body"] = v.body;
  out["blob_ids"] = text_list(v.blob_ids);
  return out;
}

OrderedJson to_json(const BlobData& v) {
  OrderedJson out = OrderedJson::object();
  out["account_fingerprint"] = v.account_fingerprint;
  out["id"] = v.id;
  out["filename"] = v.filename;
  out["media_type"] = v.media_type;
  // Raw bytes need not be valid UTF-8 and so cannot stand in a JSON string as they are.
  // read_blob_bytes reverses the encoding.
  out["bytes"] = base::base64_encode(v.bytes);
  out["sha256"] = v.sha256;
  return out;
}

OrderedJson to_json(const AttachmentPreview& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["filename"] = v.filename;
  out["media_type"] = v.media_type;
  out["size"] = v.size;
  out["sha256"] = v.sha256;
  return out;
}

OrderedJson to_json(const Preview& v) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = to_json(v.kind);
  out["from"] = v.from;
  out["to"] = text_list(v.to);
  out["cc"] = text_list(v.cc);
  out["bcc"] = text_list(v.bcc);
  out["subject"] = v.subject;
  out["body"] = v.body;
  OrderedJson attachments = OrderedJson::array();
  for (const auto& a : v.attachments) attachments.push_back(to_json(a));
  out["attachments"] = std::move(attachments);
  return out;
}

OrderedJson to_json(const FrozenData& v) {
  OrderedJson out = OrderedJson::object();
  out["account"] = to_json(v.account);
  // The key is written even without a context, as null, so the stored object has the same nine
  // keys for each kind of message.
  out["context"] = v.context ? to_json(*v.context) : OrderedJson(nullptr);
  out["draft"] = to_json(v.draft);
  OrderedJson blobs = OrderedJson::array();
  for (const auto& b : v.blobs) blobs.push_back(to_json(b));
  out["blobs"] = std::move(blobs);
  out["operation_id"] = v.operation_id;
  out["created_at"] = v.created_at;
  out["preview"] = to_json(v.preview);
  out["mime"] = v.mime;
  out["preview_sha256"] = v.preview_sha256;
  return out;
}

// Accepts the bare name or an object whose single key is the name with a null value: "REPLY" and
// {"REPLY": null} read the same. Names are compared exactly, so lower case fails.
Result<Kind> read_kind(const Json& value) {
  std::string_view name;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return fail(kUnreadable);
  }
  for (Kind kind : {Kind::COMPOSE, Kind::REPLY, Kind::FORWARD}) {
    if (name == kind_name(kind)) return kind;
  }
  return fail(kUnreadable);
}

// The indexes follow the order of the name list, so inserting a name means renumbering the reads
// after it. The account rules are not applied; only AccountData::create applies them.
Result<AccountData> read_account_data(const Json& value) {
  auto f = fields_of(value, {"id", "address", "connected_at", "generation"});
  if (!f) return propagate(f);
  AccountData out;
  TOLVA_READ(out.id, read_text((*f)[0]));
  TOLVA_READ(out.address, read_text((*f)[1]));
  TOLVA_READ(out.connected_at, read_u64((*f)[2]));
  TOLVA_READ(out.generation, read_text((*f)[3]));
  return out;
}

Result<ContextData> read_context_data(const Json& value) {
  auto f = fields_of(value, {"account_fingerprint", "provider_id", "thread_id", "source_revision", "sender",
                             "reply_to", "message_id", "references", "subject", "body"});
  // All ten keys must be present, including those whose text may be empty. Limits and id forms are
  // left to check_context_data.
  if (!f) return propagate(f);
  ContextData out;
  TOLVA_READ(out.account_fingerprint, read_text((*f)[0]));
  TOLVA_READ(out.provider_id, read_text((*f)[1]));
  TOLVA_READ(out.thread_id, read_text((*f)[2]));
  TOLVA_READ(out.source_revision, read_text((*f)[3]));
  TOLVA_READ(out.sender, read_text((*f)[4]));
  TOLVA_READ(out.reply_to, read_text((*f)[5]));
  TOLVA_READ(out.message_id, read_text((*f)[6]));
  TOLVA_READ(out.references, read_text_list((*f)[7]));
  TOLVA_READ(out.subject, read_text((*f)[8]));
  TOLVA_READ(out.body, read_text((*f)[9]));
  return out;
}

// Only the shape is tested: addresses are not validated here, and blob_ids are not matched with
// any blobs.
Result<DraftInput> read_draft_input(const Json& value) {
  auto f = fields_of(value, {"kind", "to", "cc", "bcc", "subject", "body", "blob_ids"});
  if (!f) return propagate(f);
  DraftInput out;
  TOLVA_READ(out.kind, read_kind(*(*f)[0]));
  TOLVA_READ(out.to, read_text_list((*f)[1]));
  TOLVA_READ(out.cc, read_text_list((*f)[2]));
  TOLVA_READ(out.bcc, read_text_list((*f)[3]));
  TOLVA_READ(out.subject, read_text((*f)[4]));
  TOLVA_READ(out.body, read_text((*f)[5]));
  TOLVA_READ(out.blob_ids, read_text_list((*f)[6]));
  return out;
}

Result<std::string> read_blob_bytes(const Json& value) {
  if (!value.is_string()) return fail("invalid native blob encoding");
  const auto& text = value.get_ref<const std::string&>();
  // The encoded length is tested before decoding, so an oversized text is refused without
  // allocating its decoded bytes.
  if (text.size() > kBlobBase64Limit) return fail("native blob size limit");
  auto bytes = base::base64_decode(text);
  if (!bytes) return fail("invalid native blob encoding");
  return std::move(*bytes);
}

// The stored digest is read as plain text and not compared with the decoded bytes; check_blob_data
// does that.
Result<BlobData> read_blob_data(const Json& value) {
  auto f = fields_of(value, {"account_fingerprint", "id", "filename", "media_type", "bytes", "sha256"});
  if (!f) return propagate(f);
  BlobData out;
  TOLVA_READ(out.account_fingerprint, read_text((*f)[0]));
  TOLVA_READ(out.id, read_text((*f)[1]));
  TOLVA_READ(out.filename, read_text((*f)[2]));
  TOLVA_READ(out.media_type, read_text((*f)[3]));
  TOLVA_READ(out.bytes, read_blob_bytes(*(*f)[4]));
  TOLVA_READ(out.sha256, read_text((*f)[5]));
  return out;
}

Result<AttachmentPreview> read_attachment_preview(const Json& value) {
  auto f = fields_of(value, {"id", "filename", "media_type", "size", "sha256"});
  if (!f) return propagate(f);
  AttachmentPreview out;
  TOLVA_READ(out.id, read_text((*f)[0]));
  TOLVA_READ(out.filename, read_text((*f)[1]));
  TOLVA_READ(out.media_type, read_text((*f)[2]));
  // The size is taken as stored, since a preview carries no bytes to measure it against.
  TOLVA_READ(out.size, read_u64((*f)[3]));
  TOLVA_READ(out.sha256, read_text((*f)[4]));
  return out;
}

Result<Preview> read_preview(const Json& value) {
  auto f = fields_of(value, {"kind", "from", "to", "cc", "bcc", "subject", "body", "attachments"});
  if (!f) return propagate(f);
  Preview out;
  TOLVA_READ(out.kind, read_kind(*(*f)[0]));
  TOLVA_READ(out.from, read_text((*f)[1]));
  TOLVA_READ(out.to, read_text_list((*f)[2]));
  TOLVA_READ(out.cc, read_text_list((*f)[3]));
  TOLVA_READ(out.bcc, read_text_list((*f)[4]));
  TOLVA_READ(out.subject, read_text((*f)[5]));
  TOLVA_READ(out.body, read_text((*f)[6]));
  // One unreadable attachment makes the whole preview unreadable.
  TOLVA_READ(out.attachments, read_list<AttachmentPreview>((*f)[7], read_attachment_preview));
  return out;
}

Result<FrozenData> read_frozen_data(const Json& value) {
  auto f = fields_of(value,
                     {"account", "context", "draft", "blobs", "operation_id", "created_at", "preview", "mime",
                      "preview_sha256"},
                     "context");
  if (!f) return propagate(f);
  FrozenData out;
  TOLVA_READ(out.account, read_account_data(*(*f)[0]));
  // The context is left empty both when the key is missing and when it is null. The pointer must
  // be tested first, because fields_of returns null for the missing key. In the array form only
  // the null is possible, as all nine places must be filled.
  if ((*f)[1] != nullptr && !(*f)[1]->is_null()) {
    TOLVA_READ(out.context, read_context_data(*(*f)[1]));
  }
  TOLVA_READ(out.draft, read_draft_input(*(*f)[2]));
  // Blobs are decoded here, so a failure from read_blob_bytes reaches the caller with its own text
  // instead of kUnreadable.
  TOLVA_READ(out.blobs, read_list<BlobData>((*f)[3], read_blob_data));
  TOLVA_READ(out.operation_id, read_text((*f)[4]));
  TOLVA_READ(out.created_at, read_u64((*f)[5]));
  TOLVA_READ(out.preview, read_preview(*(*f)[6]));
  TOLVA_READ(out.mime, read_text((*f)[7]));
  TOLVA_READ(out.preview_sha256, read_text((*f)[8]));
  return out;
}

Result<FrozenData> read_frozen_data_text(std::string_view text) {
  // The parser's own error is replaced by kUnreadable. The parsed value lives only in this
  // function, which is enough because the readers copy the text and numbers into the result.
  auto value = base::parse_strict_value(text);
  if (!value) return fail(kUnreadable);
  return read_frozen_data(*value);
}

}  // namespace tolva::outgoing
