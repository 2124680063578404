/*
 * Takes in attachment bytes by two routes that end in one store step and one answer. The upload
 * route decodes the bytes out of the request; the import route finds the grant for an attachment,
 * proves message and grant unchanged, then fetches or decodes the bytes. Both hand them to
 * store_blob, which works on the shared blob map under its lock, and describe the result with
 * blob_answer. Authority can be withdrawn while a call or a lock is waited for, so it is checked
 * again around these steps instead of once at the start.
 */
#include "src/outgoing/held_blobs.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/gmail/random_token.hpp"
#include "src/outgoing/mail_types.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/transmit/conversion.hpp"
#include "src/transmit/conversion_names.hpp"
#include "src/transmit/message_read.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

// The key must be present and hold a string, because get_ref throws on another type. The reference
// leads into `request` and is valid only as long as that object is.
const std::string& text(const Json& request, const char* key) { return request[key].get_ref<const std::string&>(); }

// What a store answers and the window shows of the blob.
struct StoredBlob {
  std::string id;
  std::string filename;
  std::string media_type;
  std::uint64_t size = 0;
  std::string sha256;
};

Json blob_answer(const Json& request, const OutgoingAuthority& authority, const StoredBlob& blob) {
  Json answer = outgoing_answer_head(text(request, "action"));
  answer["account_id"] = authority.account.id;
  answer["generation"] = authority.generation;
  answer["blob"] = Json{{"blob_id", blob.id},
                       {"filename", blob.filename},
                       {"mime_type", blob.media_type},
                       {"size", blob.size},
                       {"sha256", blob.sha256}};
  return answer;
}

// Stops at the maximum instead of wrapping, so a huge sum still compares as over a limit: with a =
// UINT64_MAX - 1 and b = 5, a exceeds UINT64_MAX - 5 and the answer is UINT64_MAX, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Result<StoredBlob> store_blob(OutgoingSide& side, const OutgoingAuthority& authority, std::string filename,
                              std::string media_type, std::string bytes) {
  if (auto ok = check_outgoing_authority(authority); !ok) return propagate(ok);
  const std::string sha256 = base::sha256_hex(bytes);
  // The id comes from a random token, not from the content, so the same file stored twice gets two
  // ids and counts twice against the limits.
  const std::string id = "blob-" + base::sha256_hex(gmail::random_token(*side.random));

  auto store = side.store.lock();
  if (!store) return fail(kOutgoingBusy);
  const auto now = side.clock->monotonic_now();
  // Expired blobs go before the counting below, so they take up neither a place nor bytes. A blob
  // whose age equals the limit in whole seconds is still kept.
  std::erase_if((*store)->blobs, [&](const auto& entry) {
    return whole_seconds_between(entry.second.created, now) > kHeldBlobSeconds;
  });
  std::uint64_t total = 0;
  for (const auto& [held_id, held] : (*store)->blobs) total = saturating_add(total, held.bytes.size());
  // The new blob is not in the map yet, hence >= for the count: with 15 held a 16th goes in, with
  // 16 it is refused. The byte total includes the new blob, hence >: 15 MiB held plus 1 MiB just
  // fits.
  if ((*store)->blobs.size() >= kHeldBlobLimit || saturating_add(total, bytes.size()) > kHeldTotalBytes) {
    return fail(kBlobLimit);
  }
  // Taking the store lock may have meant waiting, so the first check can be out of date by now.
  if (auto ok = check_outgoing_authority(authority); !ok) return propagate(ok);

  // Built before the emplace, which moves the name, the type and the bytes away; size and strings
  // must be read here.
  StoredBlob stored{id, filename, media_type, bytes.size(), sha256};
  (*store)->blobs.emplace(id, HeldBlob{id, authority.account.id, authority.source_digest, authority.gate->session_key,
                                      std::move(filename), std::move(media_type), std::move(bytes), sha256, now});
  // The store lock is still held, so no other holder of it can see the blob before it is erased
  // again.
  if (auto ok = check_outgoing_authority(authority); !ok) {
    (*store)->blobs.erase(id);
    return propagate(ok);
  }
  return stored;
}

// Returns a copy of the grant, so nothing points into the table once the state lock is released on
// return. `failure` is written only when the result is empty.
std::optional<gmail::AttachmentRecord> find_grant(gmail::Gmail& state, const std::string& attachment_id,
                                                  std::string& failure) {
  auto lock = gmail::lock_gmail_state(state);
  if (!lock) {
    failure = lock.error();
    return std::nullopt;
  }
  const auto& table = (*lock)->read_tables.attachment_table;
  auto it = table.find(attachment_id);
  if (it == table.end()) {
    failure = std::string(kAttachmentHeld);
    return std::nullopt;
  }
  return it->second;
}

// Ties the grant to the account, message and revisions the request names and to the current
// authority. The size limit here comes before any bytes are fetched or decoded. The filename
// length counts bytes: 1 to 180 pass, 181 does not.
bool grant_fits(const gmail::AttachmentRecord& grant, const Json& request, const OutgoingAuthority& authority) {
  return grant.account_id == authority.account.id && grant.message_id == text(request, "id") &&
         grant.source_revision == text(request, "source_revision") &&
         grant.attachment_revision == text(request, "attachment_revision") &&
         grant.scope_fingerprint == authority.source_digest && grant.size <= kHeldBlobBytes &&
         !grant.filename.empty() && grant.filename.size() <= 180 &&
         transmit::is_safe_attachment_name(grant.filename) && is_media_type(grant.mime_type);
}

// The grant's bytes, from the provider or from the data the message carried inline.
Result<std::string> grant_bytes(const gmail::AttachmentRecord& grant, const SharedAuthority& authority) {
  // A provider id takes precedence over inline data; a grant with neither is refused at the end.
  if (grant.provider_attachment_id) {
    // The callback can return only a Status, so the decoded bytes leave it through this variable.
    std::optional<Result<std::string>> fetched;
    const gmail::Check check = authority_check(authority);
    auto access = gmail::with_gmail_access(
        *authority->gmail, authority->account.id, check, [&](std::string_view token) -> Status {
          auto resource = authority->gmail->transport->get_attachment(token, grant.provider_message_id,
                                                                      *grant.provider_attachment_id, check);
          if (!resource) return propagate(resource);
          const Json& size = base::member_or_null(*resource, "size");
          auto declared = base::json_as_u64(size);
          // The provider's size must be an integer equal to the grant's: 1001 against a granted
          // 1000 is refused before the data is decoded, and so is a missing size, which reads as
          // null.
          if (!base::is_json_integer(size) || !declared || *declared != grant.size) {
            return fail(kAttachmentSizeChanged);
          }
          const Json& data = base::member_or_null(*resource, "data");
          if (!data.is_string()) return fail(kAttachmentHeld);
          auto decoded = transmit::decode_attachment_data(data.get_ref<const std::string&>(), grant.size);
          if (!decoded) return propagate(decoded);
          fetched = std::move(*decoded);
          return {};
        });
    if (!access) return propagate(access);
    if (!fetched) return fail(kAttachmentHeld);
    return std::move(*fetched);
  }
  if (grant.inline_data) return transmit::decode_attachment_data(*grant.inline_data, grant.size);
  return fail(kAttachmentHeld);
}

}  // namespace

Result<Json> handle_outgoing_blob(OutgoingSide& side, const Json& request, const SharedAuthority& authority) {
  const std::string& data = text(request, "data_base64");
  auto bytes = base::base64_decode(data);
  // Encoding the bytes again catches text that decodes but is not canonical: "QUJ=" carries the
  // same two bytes as "QUI=", yet only the latter comes back from the encoder.
  if (!bytes || bytes->size() > kHeldBlobBytes || base::base64_encode(*bytes) != data) return fail(kOutgoingRequestHeld);
  // No callback is passed, as nothing is fetched here; only the success or failure of the access
  // counts.
  auto live = gmail::with_gmail_access(*authority->gmail, authority->account.id, authority_check(authority), nullptr);
  if (!live) return propagate(live);
  auto stored = store_blob(side, *authority, text(request, "filename"), text(request, "mime_type"), std::move(*bytes));
  if (!stored) return propagate(stored);
  return blob_answer(request, *authority, *stored);
}

Result<Json> handle_outgoing_blob_import(OutgoingSide& side, const Json& request, const SharedAuthority& authority) {
  gmail::Gmail& state = *authority->gmail;
  std::string failure;
  auto grant = find_grant(state, text(request, "attachment_id"), failure);
  if (!grant) return std::unexpected(failure);
  if (!grant_fits(*grant, request, *authority)) return fail(kAttachmentHeld);
  if (auto ok = check_outgoing_authority(*authority); !ok) return propagate(ok);

  auto message = transmit::read_local_gmail_message(state, authority->account.id, grant->provider_message_id,
                                                    authority_check(authority));
  if (!message) return propagate(message);
  // A message without a revision reads as null, which never equals the string that grant_fits has
  // already matched.
  if (base::member_or_null(*message, "source_revision") != request["source_revision"]) return fail(kSourceChanged);

  // The state lock was free during the message read, so the table entry may have gone or been
  // replaced. The second lookup catches both.
  auto fresh = find_grant(state, text(request, "attachment_id"), failure);
  if (!fresh) return std::unexpected(failure);
  if (fresh->attachment_revision != grant->attachment_revision) return fail(kSourceChanged);

  auto bytes = grant_bytes(*fresh, authority);
  if (!bytes) return propagate(bytes);
  auto stored = store_blob(side, *authority, grant->filename, grant->mime_type, std::move(*bytes));
  if (!stored) return propagate(stored);
  return blob_answer(request, *authority, *stored);
}

}  // namespace tolva::outgoing
