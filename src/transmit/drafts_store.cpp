/*
 * Checks the content of the drafts and principal files and runs the read, approve and save
 * operations on them. There are two depths of check: check_drafts_binding looks at the document's
 * frame and compares its owner, while parse_drafts_document tests the form of everything, records
 * included, but compares no owner. The digest of the raw drafts bytes links the operations: a
 * caller passes the one it saw as `expected`, and the principal file lists those approved. Each
 * operation holds the store lock until its last verification or replacement is done.
 */
#include "src/transmit/drafts_store.hpp"

#include <array>

#include "src/base/ascii.hpp"
#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"

namespace tolva::transmit {
namespace {

// How a string member of a stored draft is limited.
enum class Text {
  Plain,       // no control character
  Token,       // A-Z a-z 0-9 _ -
  Body,        // control characters refused except tab, line feed and carriage return; not blank
  Hex64,       // 64 hex digits
};

// The bounds count Unicode scalar values, not bytes, and are not used for Hex64, whose length is
// fixed. A minimum of 0 allows an empty string but not a missing member: that reads as null and is
// refused.
struct TextRule {
  const char* key;
  Text kind;
  std::size_t min;
  std::size_t max;
};

constexpr TextRule kTextRules[] = {
    {"account_id", Text::Plain, 1, 128},
    {"account_address", Text::Plain, 1, 254},
    {"provider_message_id", Text::Token, 1, 128},
    {"thread_id", Text::Token, 1, 128},
    {"generation", Text::Hex64, 64, 64},
    {"source_revision", Text::Hex64, 64, 64},
    {"body_sha256", Text::Hex64, 64, 64},
    {"sender", Text::Plain, 0, 254},
    {"received_at", Text::Plain, 0, 128},
    {"subject", Text::Plain, 0, 512},
    {"text", Text::Body, 1, 16384},
    {"recipient", Text::Plain, 1, 254},
    {"message_id_header", Text::Plain, 1, 998},
    {"references", Text::Plain, 0, 4096},
};

struct FixedRule {
  const char* key;
  Json value;
};

const std::array<FixedRule, 5>& fixed_rules() {
  static const std::array<FixedRule, 5> rules{{
      {"content_kind", Json("GMAIL_FULL_TEXT")},
      {"body_available", Json(true)},
      {"state", Json("UNSENT")},
      {"delivery_available", Json(false)},
      {"send_default", Json("OWNER_REVIEW_REQUIRED")},
  }};
  return rules;
}

// The keys derived from account_id and provider_message_id, plus "connected_at".
constexpr const char* kDerivedKeys[] = {"id", "projection_sha256", "source_ref", "connected_at"};
// 14 text rules + 5 fixed rules + 4 derived keys = 23. message_projection compares a record's size
// with this and then asks for each of these keys, so an unknown extra key cannot slip in. A new
// fixed rule also needs the 5 raised.
constexpr std::size_t kRecordKeys = std::size(kTextRules) + 5 + std::size(kDerivedKeys);
static_assert(kRecordKeys == 23);

bool text_obeys(const Json& value, const TextRule& rule) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (rule.kind == Text::Hex64) return is_hex_digest_either_case(value);
  const auto count = base::scalar_count(text);
  if (!count || *count < rule.min || *count > rule.max) return false;
  switch (rule.kind) {
    case Text::Token:
      for (char c : text) {
        if (!base::is_ascii_alnum(c) && c != '_' && c != '-') return false;
      }
      return true;
    case Text::Body: {
      std::size_t pos = 0;
      while (auto scalar = base::next_scalar(text, pos)) {
        if (base::is_control(*scalar) && *scalar != U'\t' && *scalar != U'\n' && *scalar != U'\r') return false;
      }
      return !base::is_blank(text);
    }
    default:
      return !base::contains_control(text);
  }
}

bool has_only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  // Equal sizes and no unknown key together prove that each listed key is present, since an
  // object's keys are unique; `keys` itself must hold no repeats. With owner and schema expected,
  // an object of owner and x passes the size test and fails at x.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || key == k;
    if (!known) return false;
  }
  return true;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json& value = base::member_or_null(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

bool is_hex_digest_either_case(const Json& value) {
  // Only the form is tested. Digests are compared elsewhere as exact strings, so the same digest
  // in the other letter case passes here but does not match there.
  return value.is_string() && base::is_hex_either_case(value.get_ref<const std::string&>(), 64);
}

Status message_projection(const Json& record) {
  if (!record.is_object() || record.size() != kRecordKeys) return fail(kStoredDraftHeld);
  for (const TextRule& rule : kTextRules) {
    if (!text_obeys(base::member_or_null(record, rule.key), rule)) return fail(kStoredDraftHeld);
  }
  for (const FixedRule& rule : fixed_rules()) {
    if (!base::json_equal(base::member_or_null(record, rule.key), rule.value)) return fail(kStoredDraftHeld);
  }
  // Digits only: a number read with a sign, fraction or exponent is no unsigned integer.
  const Json& connected_at = base::member_or_null(record, "connected_at");
  if (!base::json_as_u64(connected_at) || connected_at.is_number_float()) return fail(kStoredDraftHeld);
  // The rules above have proved both members to be strings. operator[] on a const object has no
  // defined result for a missing key, so these lines must stay below them.
  const std::string account = record["account_id"].get<std::string>();
  const std::string message = record["provider_message_id"].get<std::string>();
  const std::string projection = base::sha256_hex("BRASK.TOLVA/LOCAL_GMAIL/message/v1|" + account + "|" + message);
  // The three values must be exactly what the two ids give: for account "a1" and message "m7" the
  // hashed text ends in "|a1|m7" and source_ref is "local-gmail-message:a1:m7". A record in which
  // only an id was edited is therefore refused.
  if (base::member_or_null(record, "projection_sha256") != Json(projection) ||
      base::member_or_null(record, "id") != Json("mail-" + projection) ||
      base::member_or_null(record, "source_ref") != Json("local-gmail-message:" + account + ":" + message)) {
    return fail(kStoredDraftHeld);
  }
  return {};
}

std::string principal_digest(std::string_view principal) {
  std::string bytes(kLegacyPrincipalSchema);
  bytes.push_back('\0');
  bytes.append(principal);
  return base::sha256_hex(bytes);
}

Result<Json> parse_drafts_document(std::string_view bytes) {
  auto value = base::parse_strict_value(bytes);
  if (!value) return fail(kStorageCustody);
  const Json& drafts = base::member_or_null(*value, "drafts");
  // has_only_keys must stand first: on this non-const value operator[] would add a missing key, or
  // throw when it is no object. `drafts` refers into *value, so it may be used only until the move
  // at the end.
  if (!has_only_keys(*value, {"owner", "schema", "drafts", "generation"}) ||
      !is_hex_digest_either_case((*value)["owner"]) || !is_hex_digest_either_case((*value)["generation"]) ||
      (*value)["schema"] != Json(kDraftStoreSchema) || !drafts.is_array() || drafts.size() > kMaxStoredDrafts) {
    return fail(kStoredDraftHeld);
  }
  for (const Json& record : drafts) {
    if (auto ok = message_projection(record); !ok) return propagate(ok);
  }
  return std::move(*value);
}

Result<Json> check_drafts_binding(std::string_view bytes, std::string_view store_owner) {
  auto value = base::parse_strict_value(bytes);
  if (!value) return fail(kStorageCorrupt);
  const auto generation = string_member(*value, "generation");
  const auto generation_length = generation ? base::scalar_count(*generation) : std::nullopt;
  const Json& drafts = base::member_or_null(*value, "drafts");
  // string_member answers nothing for a missing or non-string owner, which never equals the wanted
  // one. The generation is only measured: 64 letters z pass here, while parse_drafts_document asks
  // for hex digits. The records are not looked at.
  if (base::member_or_null(*value, "schema") != Json(kDraftStoreSchema) ||
      string_member(*value, "owner") != std::optional<std::string>(std::string(store_owner)) ||
      generation_length != std::optional<std::size_t>(64) || !drafts.is_array() ||
      drafts.size() > kMaxStoredDrafts) {
    return fail(kStorageBinding);
  }
  return std::move(*value);
}

Result<bool> check_principal_value(const Json& value, std::string_view principal_digest,
                                   const std::optional<std::string>& store_owner,
                                   const std::optional<std::string>& lookup) {
  if (!has_only_keys(value, {"schema", "principal", "store_owner", "approved_sha256"})) {
    return fail(kLegacyOwnerHeld);
  }
  const Json& approved = value["approved_sha256"];
  // Three outcomes are kept apart: a document that is malformed or names another principal or
  // owner is an error, a good one that does not list the digest answers false, and one that lists
  // it answers true.
  bool ok = value["schema"] == Json(kLegacyPrincipalSchema) &&
            value["principal"] == Json(std::string(principal_digest)) &&
            is_hex_digest_either_case(value["store_owner"]) &&
            (!store_owner || value["store_owner"] == Json(*store_owner)) && approved.is_array() &&
            !approved.empty() && approved.size() <= 2;
  for (const Json& digest : approved) ok = ok && is_hex_digest_either_case(digest);
  if (!ok) return fail(kLegacyOwnerHeld);
  // The callers pass no digest when there is no drafts file; a matching principal alone is then
  // enough.
  if (!lookup) return true;
  for (const Json& digest : approved) {
    if (digest == Json(*lookup)) return true;
  }
  return false;
}

Result<bool> check_principal_document(const std::optional<std::string>& bytes, std::string_view principal_digest,
                                      const std::optional<std::string>& store_owner,
                                      const std::optional<std::string>& lookup) {
  // No principal file means not approved yet, a state open_drafts_store can end, so it is no
  // error.
  if (!bytes) return false;
  auto value = base::parse_strict_value(*bytes);
  if (!value) return fail(kStorageCustody);
  return check_principal_value(*value, principal_digest, store_owner, lookup);
}

Result<bool> check_legacy_principal(const DraftsStoreLock& lock, std::string_view principal,
                                    const std::optional<std::string>& store_owner,
                                    const std::optional<std::string>& lookup) {
  auto bytes = read_store_file(lock, kPrincipalFileName);
  if (!bytes) return propagate(bytes);
  return check_principal_document(*bytes, principal_digest(principal), store_owner, lookup);
}

Result<DraftsRead> read_drafts(std::string_view root, std::string_view principal, const StoreGuard& guard) {
  if (!guard) return fail(kStorageCustody);
  if (auto ok = guard(); !ok) return propagate(ok);
  auto lock = lock_drafts_store(root);
  if (!lock) return propagate(lock);
  auto drafts = read_store_file(*lock, kDraftsFileName);
  if (!drafts) return propagate(drafts);
  DraftsRead answer;
  std::optional<std::string> owner;
  // Without a drafts file `owner` stays empty and the principal check skips the owner comparison.
  // With one, a principal file that names a different store owner fails the whole read.
  if (*drafts) {
    auto document = parse_drafts_document(**drafts);
    if (!document) return propagate(document);
    owner = (*document)["owner"].get<std::string>();
    answer.document = std::move(*document);
    answer.digest = base::sha256_hex(**drafts);
  }
  auto approved = check_legacy_principal(*lock, principal, owner, answer.digest);
  if (!approved) return propagate(approved);
  answer.approved = *approved;
  // check_legacy_principal does not hand back the bytes it read, so they are read again to give
  // the last verification something to compare with.
  auto principal_bytes = read_store_file(*lock, kPrincipalFileName);
  if (!principal_bytes) return propagate(principal_bytes);
  auto drafts_stamp = stamp_store_file(lock->folder_fd(), kDraftsFileName);
  if (!drafts_stamp) return propagate(drafts_stamp);
  auto principal_stamp = stamp_store_file(lock->folder_fd(), kPrincipalFileName);
  if (!principal_stamp) return propagate(principal_stamp);
  // The guard comes before the verification, so the last thing proved is that both files still are
  // what was read, however long the guard took.
  if (auto ok = guard(); !ok) return propagate(ok);
  if (auto ok = verify_store_unchanged(*lock, *drafts, *principal_bytes, *drafts_stamp, *principal_stamp); !ok) {
    return propagate(ok);
  }
  return answer;
}

Status open_drafts_store(std::string_view root, std::string_view principal,
                         const std::optional<std::string>& expected, const StoreGuard& guard) {
  if (!guard) return fail(kStorageCustody);
  if (auto ok = guard(); !ok) return ok;
  auto lock = lock_drafts_store(root);
  if (!lock) return propagate(lock);
  auto drafts = read_store_file(*lock, kDraftsFileName);
  if (!drafts) return propagate(drafts);
  // A missing file means CHANGED for a caller who saw one; for a caller who expected none there is
  // no owner to approve.
  if (!*drafts) return fail(expected ? kStorageChanged : kLegacyOwnerHeld);
  if (!expected || base::sha256_hex(**drafts) != *expected) return fail(kStorageChanged);
  auto document = parse_drafts_document(**drafts);
  if (!document) return propagate(document);
  const std::string owner = (*document)["owner"].get<std::string>();

  auto approved = check_legacy_principal(*lock, principal, owner, expected);
  if (!approved) return propagate(approved);
  // Already approved: nothing is written, so the call can be repeated. The guard and the final
  // verification still have to pass.
  if (*approved) {
    auto principal_bytes = read_store_file(*lock, kPrincipalFileName);
    if (!principal_bytes) return propagate(principal_bytes);
    auto drafts_stamp = stamp_store_file(lock->folder_fd(), kDraftsFileName);
    if (!drafts_stamp) return propagate(drafts_stamp);
    auto principal_stamp = stamp_store_file(lock->folder_fd(), kPrincipalFileName);
    if (!principal_stamp) return propagate(principal_stamp);
    if (auto ok = guard(); !ok) return ok;
    return verify_store_unchanged(*lock, *drafts, *principal_bytes, *drafts_stamp, *principal_stamp);
  }

  // The new approval replaces earlier ones: it names only the present drafts file.
  base::Json approval = {{"schema", kLegacyPrincipalSchema},
                         {"principal", principal_digest(principal)},
                         {"store_owner", owner},
                         {"approved_sha256", Json::array({*expected})}};
  auto principal_bytes = read_store_file(*lock, kPrincipalFileName);
  if (!principal_bytes) return propagate(principal_bytes);
  if (auto ok = replace_store_file(*lock, kPrincipalFileName, base::compact_json(approval), *drafts,
                                   *principal_bytes, guard);
      !ok) {
    return ok;
  }
  // The stored approval is judged by the same check that read_drafts uses. An error and a plain
  // refusal both become CHANGED.
  auto confirmed = check_legacy_principal(*lock, principal, owner, expected);
  if (!confirmed || !*confirmed) return fail(kStorageChanged);
  return {};
}

Result<Json> legacy_import_required(std::string_view drafts, std::string_view store_owner,
                                    const std::optional<std::string>& principal_digest,
                                    const std::optional<std::string>& principal_file) {
  // Works on bytes the caller has already read and takes no lock. Without a principal digest the
  // given store_owner decides. With one, store_owner is not used: the document's own owner goes
  // into the check, and the digest of `drafts` must be approved.
  if (!principal_digest) return check_drafts_binding(drafts, store_owner);
  auto document = parse_drafts_document(drafts);
  if (!document) return document;
  auto approved = check_principal_document(principal_file, *principal_digest,
                                           (*document)["owner"].get<std::string>(), base::sha256_hex(drafts));
  if (!approved) return propagate(approved);
  if (!*approved) return fail(kLegacyImportRequired);
  return document;
}

Status save_drafts(const DraftsStoreConfig& config, const Json& document, const std::optional<std::string>& expected,
                   const StoreGuard& guard) {
  auto lock = lock_drafts_store(config.root);
  if (!lock) return propagate(lock);
  if (!guard) return fail(kStorageCustody);
  if (auto ok = guard(); !ok) return ok;
  auto present = read_drafts_file(*lock);
  if (!present) return propagate(present);
  if (*present) {
    // Without an expected digest only a missing file may be written, so a save does not cover
    // drafts its caller has not seen.
    if (!expected || base::sha256_hex(**present) != *expected) return fail(kStorageChanged);
    if (auto bound = check_drafts_binding(**present, config.owner); !bound) return propagate(bound);
  } else if (expected) {
    return fail(kStorageChanged);
  }

  // Setting a member on an array or a string would throw, so anything but an object is refused
  // first.
  if (!document.is_object()) return fail(kStorageBinding);
  Json next = document;
  next["schema"] = kDraftStoreSchema;
  next["owner"] = config.owner;
  const std::string bytes = base::compact_json(next);
  if (auto bound = check_drafts_binding(bytes, config.owner); !bound) return propagate(bound);
  if (bytes.size() > kStoreFileLimit) return fail(kStorageCustody);
  // The full check as well: a record every later read would refuse is never stored.
  if (auto full = parse_drafts_document(bytes); !full) return propagate(full);
  // The guard runs again inside, before the rename, because its first answer may have gone stale
  // during the reading and checking.
  return write_drafts_file(*lock, bytes, guard);
}

}  // namespace tolva::transmit
