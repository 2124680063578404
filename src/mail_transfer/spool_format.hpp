#pragma once

// The passive spool's records: the manifest "00000000000000000000000000000000.json" with its source
// proofs and item entries, the one encoding every mail transfer record is written in (compact JSON, typed
// records in declared field order, generic values with sorted members, one line feed after the value),
// the digests that bind each item to its manifest, and the rules a manifest must meet before anything
// trusts it.
//
// Codes: "MAIL_TRANSFER_JSON", "MAIL_TRANSFER_SHAPE", "MAIL_TRANSFER_STRICT_JSON",
// "MAIL_TRANSFER_MANIFEST_BINDING", "MAIL_TRANSFER_SOURCE_PROOF", "MAIL_TRANSFER_ITEM_VARIANT",
// "MAIL_TRANSFER_ITEM_SHAPE", "MAIL_TRANSFER_ITEM_ORIGIN", "MAIL_TRANSFER_ITEM_BINDING",
// "MAIL_TRANSFER_ITEM_STATE", "MAIL_TRANSFER_BUDGET", "MAIL_TRANSFER_ITEM_LIMIT".

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/private_root.hpp"

namespace tolva::migration {

using base::Json;
using outgoing::SourceStamp;

inline constexpr std::string_view kSpoolSchema = "TOLVA_PASSIVE_MAIL_SPOOL_V1";
inline constexpr std::string_view kManifestName = "00000000000000000000000000000000.json";
inline constexpr std::uint64_t kManifestLimit = 4'194'304;
inline constexpr std::uint64_t kItemFileLimit = 67'108'864;
inline constexpr std::uint64_t kSourceBytesLimit = 68'727'865'344;  // 64 GiB + 8 MiB
inline constexpr std::size_t kDraftItemLimit = 50;
inline constexpr std::size_t kOutgoingItemLimit = 1024;
inline constexpr std::size_t kSpoolItemLimit = 1124;
inline constexpr std::size_t kOutgoingProofFileLimit = 1026;

inline constexpr std::string_view kHouseReply = "HOUSE_REPLY";
inline constexpr std::string_view kNativeGmailReply = "NATIVE_GMAIL_REPLY";
inline constexpr std::string_view kOutgoingAuthored = "OUTGOING_AUTHORED";
inline constexpr std::string_view kVerified = "VERIFIED";
inline constexpr std::string_view kAbsent = "ABSENT";

bool is_variant(std::string_view text);

// The checks the transfer's file formats share: a form that is not what the format says answers
// MAIL_TRANSFER_SHAPE; an object must have exactly the named members.
std::unexpected<std::string> shape_failure();
bool exact_members(const Json& value, std::initializer_list<std::string_view> names);

struct FileProof {
  std::string name;
  std::string sha256;
  SourceStamp generation;
  bool operator==(const FileProof&) const = default;
};

struct SourceProof {
  std::string kind;
  std::string status;
  std::vector<FileProof> files;
  bool operator==(const SourceProof&) const = default;
};

struct Item {
  std::string recovery_id;
  std::string filename;
  std::string variant;
  std::string origin_key;
  std::string payload_sha256;
  std::uint64_t bytes = 0;
  std::string source_state;
  bool operator==(const Item&) const = default;
};

struct Manifest {
  std::string schema{kSpoolSchema};
  std::string job_id;
  Json source_binding;
  Json destination_binding;
  std::string source_cut_sha256;
  std::vector<SourceProof> proofs;
  std::vector<Item> items;
  std::uint64_t source_bytes = 0;
  std::uint64_t payload_bytes = 0;
};
// Field by field; the two bindings compare as JSON values (1 and 1.0 differ).
bool same_manifest(const Manifest& a, const Manifest& b);

// A generic value (members sorted) as compact JSON followed by one line feed.
Result<std::string> encode_value(const Json& value);

Result<std::string> write_spool_manifest(const Manifest& manifest);
Result<Manifest> read_spool_manifest(std::string_view bytes);
Result<std::string> encode_source_cut(const std::vector<SourceProof>& proofs);
Result<std::string> encode_recovery_id_input(std::string_view job_id, std::string_view source_cut_sha256,
                                             std::string_view variant, std::string_view origin_key,
                                             std::string_view payload_sha256);
std::string encode_filename_input(std::string_view recovery_id);
// The strict reader, then the value must be an array.
Result<std::vector<Json>> read_json_array(std::string_view bytes);

// The derived values of the digests.
Result<std::string> source_cut_sha256(const std::vector<SourceProof>& proofs);
Result<std::string> derive_recovery_id(std::string_view job_id, std::string_view source_cut,
                                       std::string_view variant, std::string_view origin_key,
                                       std::string_view payload_sha256);
std::string derive_item_filename(std::string_view recovery_id);

Status check_spool_manifest(const Manifest& manifest);

// Conversions of single records (exact member sets); failures are MAIL_TRANSFER_SHAPE.
Result<SourceStamp> read_source_stamp(const Json& value);

}  // namespace tolva::migration
