#pragma once

// Turns what the owner wrote into a frozen message: checks the account, the source context and the draft,
// picks the referenced attachments out of the offered pool, builds the preview the owner reviews, renders
// the message text and computes the preview digest that the confirmation token covers. The same
// composition run again over a stored FrozenData proves that nothing in it changed.
//
// Both operations are pure. The first failing rule decides; codes:
//   "INVALID_NATIVE_ACCOUNT", "INVALID_OPERATION", "INVALID_AUTHORED_CONTENT", "INVALID_RECIPIENT",
//   "CONTEXT_REQUIRED_OR_UNEXPECTED", "INVALID_NATIVE_CONTEXT", "SOURCE_ACCOUNT_MISMATCH",
//   "REPLY_TARGET_MISMATCH", "ATTACHMENT_LIMIT", "INVALID_BLOB_REFERENCE", "MISSING_NATIVE_BLOB",
//   "AMBIGUOUS_NATIVE_BLOB", "INVALID_NATIVE_BLOB", "ATTACHMENT_LIMIT_OR_SCOPE",
//   "CORRUPT_FROZEN_MESSAGE" (the check only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/outgoing/mail_types.hpp"

namespace tolva::outgoing {

struct AttachmentPolicy {
  std::uint64_t max_count = 16;
  std::uint64_t max_blob_bytes = 8'388'608;
  std::uint64_t max_total_bytes = 16'777'216;
};

// The policy a stored message is checked with; a prepare may pass a stricter one.
inline constexpr AttachmentPolicy kStoredAttachmentPolicy{16, 8'388'608, 16'777'216};
// More blobs than this in the offered pool are refused whatever the draft references.
inline constexpr std::size_t kBlobPoolLimit = 16;
inline constexpr std::size_t kRecipientLimit = 100;
inline constexpr std::size_t kSubjectCharacterLimit = 512;
inline constexpr std::size_t kBodyCharacterLimit = 16'384;
// The first second of the year 10000: the date header has four year digits.
inline constexpr std::uint64_t kCreatedAtLimit = 253'402'300'800;

Result<FrozenData> compose_outgoing_message(const AccountData& account, const std::optional<ContextData>& context,
                                             const DraftInput& draft, const std::vector<BlobData>& pool,
                                             const AttachmentPolicy& policy, std::string_view operation_id,
                                             std::uint64_t created_at);

// Composes again from the stored inputs (stored blobs as the pool, kStoredAttachmentPolicy) and compares
// the stored value byte for byte with the result. A composition code comes back unchanged.
Status check_frozen_message(const FrozenData& stored);

// The digest input text of a preview: the compact seven-element array that preview_sha256 hashes.
std::string preview_digest_input(const AccountData& account, const std::optional<ContextData>& context,
                                 const Preview& preview, std::string_view operation_id, std::uint64_t created_at,
                                 std::string_view mime);

}  // namespace tolva::outgoing
