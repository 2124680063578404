#pragma once

// The native mail types of one outgoing message, their checks, the two fingerprints and their one JSON
// form (compact, keys in declared order; read strictly: every declared key, no other, none twice, or a
// JSON array of exactly the field values in declared order).
//
// Codes: "INVALID_NATIVE_ACCOUNT", "INVALID_NATIVE_CONTEXT", "INVALID_NATIVE_BLOB"; the blob byte reader
// answers "native blob size limit" or "invalid native blob encoding". Other reading errors are one
// neutral text that callers map to their own code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/private_root.hpp"

namespace tolva::outgoing {

enum class Kind { COMPOSE, REPLY, FORWARD };
const char* kind_name(Kind kind);

struct AccountData {
  std::string id;
  std::string address;
  std::uint64_t connected_at = 0;
  std::string generation;

  // Checks the id rule on `id`, then the address, then that `generation` is 64 lowercase hex.
  static Result<AccountData> create(std::string id, std::string address, std::uint64_t connected_at,
                                     std::string generation);
  bool operator==(const AccountData&) const = default;
};

struct ContextData {
  std::string account_fingerprint;
  std::string provider_id;
  std::string thread_id;
  std::string source_revision;
  std::string sender;
  std::string reply_to;    // empty when absent
  std::string message_id;  // empty when absent
  std::vector<std::string> references;
  std::string subject;
  std::string body;

  // Fills `account_fingerprint` from the account, then runs check_context_data.
  static Result<ContextData> create(const AccountData& account, std::string provider_id, std::string thread_id,
                                     std::string source_revision, std::string sender,
                                     std::optional<std::string> reply_to, std::optional<std::string> message_id,
                                     std::vector<std::string> references, std::string subject, std::string body);
  bool operator==(const ContextData&) const = default;
};

struct DraftInput {
  Kind kind = Kind::COMPOSE;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::vector<std::string> blob_ids;
  bool operator==(const DraftInput&) const = default;
};

inline constexpr std::size_t kBlobByteLimit = 8'388'608;
inline constexpr std::size_t kBlobBase64Limit = 11'184'812;

struct BlobData {
  std::string account_fingerprint;
  std::string id;
  std::string filename;
  std::string media_type;
  std::string bytes;
  std::string sha256;

  // Fills `account_fingerprint` from the account, then runs check_blob_data (the given sha256 is checked
  // against the bytes, never replaced).
  static Result<BlobData> create(const AccountData& account, std::string id, std::string filename,
                                  std::string media_type, std::string bytes, std::string sha256);
  bool operator==(const BlobData&) const = default;
};

struct AttachmentPreview {
  std::string id;
  std::string filename;
  std::string media_type;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const AttachmentPreview&) const = default;
};

struct Preview {
  Kind kind = Kind::COMPOSE;
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::vector<AttachmentPreview> attachments;
  bool operator==(const Preview&) const = default;
};

struct FrozenData {
  AccountData account;
  std::optional<ContextData> context;  // none for a COMPOSE
  DraftInput draft;
  std::vector<BlobData> blobs;
  std::string operation_id;
  std::uint64_t created_at = 0;
  Preview preview;
  std::string mime;
  std::string preview_sha256;
  bool operator==(const FrozenData&) const = default;
};

// Text rules.
bool is_valid_address(std::string_view text);
bool is_valid_message_id(std::string_view text);
bool is_opaque_id(std::string_view text);
bool is_lower_hex(std::string_view text, std::size_t length);
bool is_plain_text(std::string_view text, std::size_t max_characters);
// At most 100 bytes: a type and a subtype, each non-empty, of ASCII letters, digits and "!#$&^_.+-",
// joined by one "/".
bool is_media_type(std::string_view text);
// Not UTF-8, or a control character other than tab, line feed and carriage return: a body's rule.
bool has_control_except_tab_lf_cr(std::string_view text);

Status check_context_data(const ContextData& context);
Status check_blob_data(const BlobData& blob);

std::string sha256_hex(std::string_view bytes);
std::string account_fingerprint(const AccountData& account);
std::string context_fingerprint(const ContextData& context);

// The JSON form of each type (declared key order).
base::OrderedJson to_json(Kind kind);
base::OrderedJson to_json(const AccountData& value);
base::OrderedJson to_json(const ContextData& value);
base::OrderedJson to_json(const DraftInput& value);
base::OrderedJson to_json(const BlobData& value);
base::OrderedJson to_json(const AttachmentPreview& value);
base::OrderedJson to_json(const Preview& value);
base::OrderedJson to_json(const FrozenData& value);

// Readers from an already parsed value (repeated keys are the parser's business).
Result<Kind> read_kind(const base::Json& value);
Result<AccountData> read_account_data(const base::Json& value);
Result<ContextData> read_context_data(const base::Json& value);
Result<DraftInput> read_draft_input(const base::Json& value);
Result<BlobData> read_blob_data(const base::Json& value);
Result<AttachmentPreview> read_attachment_preview(const base::Json& value);
Result<Preview> read_preview(const base::Json& value);
Result<FrozenData> read_frozen_data(const base::Json& value);
// Reads a FrozenData from its stored text: one JSON value, repeated keys refused.
Result<FrozenData> read_frozen_data_text(std::string_view text);

// The `bytes` member of a BlobData: a JSON string of canonical standard Base64.
Result<std::string> read_blob_bytes(const base::Json& value);

}  // namespace tolva::outgoing
