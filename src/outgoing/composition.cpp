/*
 * Composes a message in a fixed order: checks first, then blobs, preview, rendered text and
 * digest, each built from the results before it. Nothing is assembled until every check has
 * passed, so a failure returns a code and no partial message. The same inputs must give the same
 * bytes, because check_frozen_message proves a stored message by composing it again and comparing
 * the serialized forms. A change to the quoting, the rendering or the digest layout therefore
 * makes messages stored earlier fail that check.
 */
#include "src/outgoing/composition.hpp"

#include <set>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/outgoing/mime_message.hpp"

namespace tolva::outgoing {

namespace {

using base::OrderedJson;


Status check_authored(const DraftInput& d) {
  // The limit covers the three lists together: 60 in to, 30 in cc and 10 in bcc make 100 and pass,
  // one more is refused.
  const std::size_t recipients = d.to.size() + d.cc.size() + d.bcc.size();
  if (recipients < 1 || recipients > kRecipientLimit) return fail("INVALID_AUTHORED_CONTENT");
  if (!is_plain_text(d.subject, kSubjectCharacterLimit)) return fail("INVALID_AUTHORED_CONTENT");
  // The body is counted in characters and may hold tabs and line breaks, but not blank text alone.
  // Only the owner's own text is measured here; a forwarded original is added later by final_body.
  auto body_length = base::scalar_count(d.body);
  if (!body_length || *body_length > kBodyCharacterLimit || base::is_blank(d.body) ||
      has_control_except_tab_lf_cr(d.body)) {
    return fail("INVALID_AUTHORED_CONTENT");
  }
  return {};
}

// Changes only A to Z, independent of the locale; the bytes of other characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status check_recipients(const DraftInput& d) {
  // One set serves all three lists, so an address in to and again in bcc is refused even when its
  // letter case differs. The lower-case form is used only for this comparison; the draft keeps its
  // spelling.
  std::set<std::string> seen;
  for (const auto* list : {&d.to, &d.cc, &d.bcc}) {
    for (const auto& address : *list) {
      if (!is_valid_address(address)) return fail("INVALID_RECIPIENT");
      if (!seen.insert(ascii_lower(address)).second) return fail("INVALID_RECIPIENT");
    }
  }
  return {};
}

Status check_context_against_kind(const AccountData& account, const std::optional<ContextData>& context,
                                         const DraftInput& d) {
  // A new message must come without a context, and the other kinds must have one. final_body
  // relies on this when it dereferences the context of a forward.
  if (d.kind == Kind::COMPOSE) {
    if (context) return fail("CONTEXT_REQUIRED_OR_UNEXPECTED");
    return {};
  }
  if (!context) return fail("CONTEXT_REQUIRED_OR_UNEXPECTED");
  if (auto ok = check_context_data(*context); !ok) return ok;
  if (context->account_fingerprint != account_fingerprint(account)) return fail("SOURCE_ACCOUNT_MISMATCH");
  // A reply goes to exactly one recipient, equal byte for byte to the context's reply_to, so a
  // difference in letter case alone is refused. A forward leaves the recipients to the owner.
  if (d.kind == Kind::REPLY) {
    if (!is_valid_address(context->reply_to) || !is_valid_message_id(context->message_id) || d.to.size() != 1 ||
        d.to.front() != context->reply_to || !d.cc.empty() || !d.bcc.empty()) {
      return fail("REPLY_TARGET_MISMATCH");
    }
  }
  return {};
}

// The result follows the order of d.blob_ids, not that of the pool, and holds copies, so it does
// not depend on the pool afterwards.
Result<std::vector<BlobData>> pick_blobs(const AccountData& account, const DraftInput& d,
                                          const std::vector<BlobData>& pool, const AttachmentPolicy& policy) {
  if (pool.size() > kBlobPoolLimit || d.blob_ids.size() > policy.max_count) return fail("ATTACHMENT_LIMIT");
  const std::string fingerprint = account_fingerprint(account);
  std::vector<BlobData> picked;
  std::set<std::string> referenced;
  std::uint64_t total = 0;
  for (const auto& id : d.blob_ids) {
    if (!is_opaque_id(id) || !referenced.insert(id).second) return fail("INVALID_BLOB_REFERENCE");
    const BlobData* found = nullptr;
    // The scan goes on after a match to detect a second blob with the same id. Pool entries that
    // the draft does not reference are not examined beyond their id.
    for (const auto& blob : pool) {
      if (blob.id != id) continue;
      if (found != nullptr) return fail("AMBIGUOUS_NATIVE_BLOB");
      found = &blob;
    }
    if (found == nullptr) return fail("MISSING_NATIVE_BLOB");
    if (auto ok = check_blob_data(*found); !ok) return propagate(ok);
    const std::uint64_t size = found->bytes.size();
    // An unsigned sum that wraps comes out smaller than before; without this test, a wrapped total
    // could pass the limit below.
    if (total + size < total) return fail("ATTACHMENT_LIMIT");
    total += size;
    if (found->account_fingerprint != fingerprint) return fail("ATTACHMENT_LIMIT_OR_SCOPE");
    // Both limits are inclusive. Under the default policy, two blobs of 8,388,608 bytes reach
    // 16,777,216 and pass; a third of one byte is refused.
    if (size > policy.max_blob_bytes || total > policy.max_total_bytes) return fail("ATTACHMENT_LIMIT_OR_SCOPE");
    picked.push_back(*found);
  }
  return picked;
}

std::string final_body(const std::optional<ContextData>& context, const DraftInput& d) {
  if (d.kind != Kind::FORWARD) return d.body;
  return d.body + "\r\n\r\n---------- Forwarded message ----------\r\nFrom: " + context->sender +
         "\r\nSubject: " + context->subject + "\r\n\r\n" + context->body;
}

Preview build_preview(const AccountData& account, const DraftInput& d, std::string body,
                      const std::vector<BlobData>& blobs) {
  // The values follow the member order of Preview, with the attachments left empty for the loop to
  // fill. The body is the final one, so for a forward the owner reviews the quoted original too.
  Preview p{d.kind, account.address, d.to, d.cc, d.bcc, d.subject, std::move(body), {}};
  for (const auto& blob : blobs) {
    p.attachments.push_back(AttachmentPreview{blob.id, blob.filename, blob.media_type, blob.bytes.size(), blob.sha256});
  }
  return p;
}

}  // namespace

std::string preview_digest_input(const AccountData& account, const std::optional<ContextData>& context,
                                 const Preview& preview, std::string_view operation_id, std::uint64_t created_at,
                                 std::string_view mime) {
  // The position and order of the elements are part of the digest. An absent context is written as
  // null and keeps its place, and the rendered text enters as its own hash, which ties the digest
  // to the exact bytes of the message.
  OrderedJson input = OrderedJson::array();
  input.push_back("TOLVA_OUTGOING_PREVIEW_V1");
  input.push_back(std::string(operation_id));
  input.push_back(created_at);
  input.push_back(to_json(account));
  input.push_back(context ? OrderedJson(context_fingerprint(*context)) : OrderedJson(nullptr));
  input.push_back(to_json(preview));
  input.push_back(sha256_hex(mime));
  return base::compact_json(input);
}

Result<FrozenData> compose_outgoing_message(const AccountData& account, const std::optional<ContextData>& context,
                                             const DraftInput& draft, const std::vector<BlobData>& pool,
                                             const AttachmentPolicy& policy, std::string_view operation_id,
                                             std::uint64_t created_at) {
  if (!is_opaque_id(account.id) || !is_valid_address(account.address) || !is_lower_hex(account.generation, 64)) {
    return fail("INVALID_NATIVE_ACCOUNT");
  }
  // The time limit is exclusive: 253,402,300,799 is the last second accepted.
  if (!is_lower_hex(operation_id, 32) || created_at >= kCreatedAtLimit) return fail("INVALID_OPERATION");
  if (auto ok = check_authored(draft); !ok) return propagate(ok);
  if (auto ok = check_recipients(draft); !ok) return propagate(ok);
  if (auto ok = check_context_against_kind(account, context, draft); !ok) return propagate(ok);
  auto blobs = pick_blobs(account, draft, pool, policy);
  if (!blobs) return propagate(blobs);

  FrozenData frozen;
  frozen.account = account;
  frozen.context = context;
  frozen.draft = draft;
  frozen.blobs = std::move(*blobs);
  frozen.operation_id = std::string(operation_id);
  frozen.created_at = created_at;
  // The order matters from here: the preview reads the blobs just moved into `frozen`, the
  // renderer reads that preview, and the digest covers both preview and rendered text.
  frozen.preview = build_preview(account, draft, final_body(context, draft), frozen.blobs);
  frozen.mime = render_mime_message(frozen.preview, context, frozen.blobs, operation_id, created_at);
  frozen.preview_sha256 =
      sha256_hex(preview_digest_input(account, context, frozen.preview, operation_id, created_at, frozen.mime));
  return frozen;
}

Status check_frozen_message(const FrozenData& stored) {
  // Because the stored blobs serve as the pool, an extra blob that the draft does not reference is
  // dropped on recomposition, and the comparison below then fails. Blobs stored in another order
  // than the draft's ids fail in the same way.
  auto again = compose_outgoing_message(stored.account, stored.context, stored.draft, stored.blobs,
                                        kStoredAttachmentPolicy, stored.operation_id, stored.created_at);
  if (!again) return propagate(again);
  // The writer cannot fail (every text has passed the UTF-8 rules above), so "SERIALIZE" never arises.
  if (base::compact_json(to_json(stored)) != base::compact_json(to_json(*again))) {
    return fail("CORRUPT_FROZEN_MESSAGE");
  }
  return {};
}

}  // namespace tolva::outgoing
