/*
 * Builds the full view of one message and the attachment records from the same provider answer, so
 * that both describe the same content. The message is fetched first, then the view is completed
 * and hashed, then the authority check and the configuration scope are tried again. Only after
 * that is the state lock taken and the attachment table rewritten, so an earlier failure returns
 * before this code touches the table. The view and its records carry the same message revision,
 * which ties each record to the view it was listed in.
 */
#include "src/transmit/message_read.hpp"

#include <optional>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/transmit/conversion.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

// An unset check counts as success here.
Status run_check(const gmail::Check& check) { return check ? check() : Status{}; }

std::string attachment_id_of(std::string_view account_id, std::string_view provider_message_id,
                             const MessageAttachment& part) {
  // The fields are hashed as a JSON array so that their borders count: filename "ab" with type "c"
  // differs from "a" with "bc". An absent provider id or absent data becomes null, which is
  // distinct from an empty string.
  Json key = Json::array({std::string(account_id), std::string(provider_message_id), part.part_path,
                          part.attachment_id ? Json(*part.attachment_id) : Json(nullptr),
                          part.data ? Json(base::sha256_hex(*part.data)) : Json(nullptr), part.filename,
                          part.mime_type, part.size});
  return "attachment-" + base::sha256_hex(base::compact_json(key));
}

// Room for one more record: the smallest ids go first, except the records of `message_id`, which this read
// is writing (a message has at most 40 attachments, far below the table's bound).
void make_room(std::map<std::string, gmail::AttachmentRecord>& table, const std::string& message_id) {
  // The map runs in key order, which gives the smallest ids first. With 256 records one is erased
  // and the loop stops at 255, leaving a place for the caller's insert. Reaching the end also
  // stops it, so a table holding only this message's records is left as it is.
  auto it = table.begin();
  while (table.size() >= kMaxAttachmentRecords && it != table.end()) {
    if (it->second.message_id == message_id) {
      ++it;
      continue;
    }
    it = table.erase(it);
  }
}

}  // namespace

std::string projection_digest(std::string_view account_id, std::string_view provider_message_id) {
  return base::sha256_hex("BRASK.TOLVA/LOCAL_GMAIL/message/v1|" + std::string(account_id) + "|" +
                          std::string(provider_message_id));
}

Result<Json> read_local_gmail_message(gmail::Gmail& gmail, std::string_view account_id,
                                      std::string_view provider_message_id, const gmail::Check& authority_check) {
  if (!gmail::is_provider_id(provider_message_id)) return fail(kMessageHeld);
  auto first_scope = gmail::load_local_gmail_config(gmail);
  if (!first_scope) return propagate(first_scope);

  std::optional<Json> resource;
  // The answer is kept outside the callback because only a status can be returned through it. The
  // dereference of resource below relies on with_gmail_access returning an account only after this
  // callback has succeeded.
  auto fetch = [&](std::string_view access_token) -> Status {
    auto fetched = gmail.transport->get_message(access_token, provider_message_id);
    if (!fetched) return propagate(fetched);
    resource = std::move(*fetched);
    return {};
  };
  auto account = gmail::with_gmail_access(gmail, account_id, authority_check, fetch);
  if (!account) return propagate(account);

  auto converted = gmail_message_to_view(*resource, provider_message_id);
  if (!converted) return propagate(converted);
  Json view = std::move(*converted);
  // The digest uses the id of the account that was returned, as do the attachment ids and records
  // below, so they agree with each other.
  const std::string digest = projection_digest(account->id, provider_message_id);
  const std::string message_id = "mail-" + digest;
  view["id"] = message_id;
  view["projection_sha256"] = digest;
  view["account_id"] = account->id;
  view["account_address"] = account->address;
  view["connected_at"] = account->connected_at;
  view["source_ref"] = "local-gmail-message:" + account->id + ":" + std::string(provider_message_id);
  view["body_sha256"] = base::sha256_hex(view["text"].get_ref<const std::string&>());

  auto parts = collect_attachments(*resource);
  if (!parts) return propagate(parts);
  Json attachments = Json::array();
  std::vector<std::string> ids;
  // ids keeps the order of parts, and the table loop below pairs the two and the view's list by
  // index. A part above the size limit is still listed, only with read_available false.
  for (const auto& part : *parts) {
    ids.push_back(attachment_id_of(account->id, provider_message_id, part));
    attachments.push_back({{"id", ids.back()},
                           {"filename", part.filename},
                           {"mime_type", part.mime_type},
                           {"size", part.size},
                           {"read_available", part.size <= kMaxDecodedAttachmentSize}});
  }
  view["attachments"] = std::move(attachments);
  view["attachments_available"] = true;
  view["body_omitted_attachment_count"] = parts->size();
  // The hash covers the view before either revision field exists, and before the attachments get
  // their own source_revision. A field added above this line changes the revision; one added below
  // is not covered by it.
  const std::string revision = base::sha256_hex(base::compact_json(view));
  view["source_revision"] = revision;
  view["message_revision"] = revision;

  if (auto ok = run_check(authority_check); !ok) return propagate(ok);
  auto second_scope = gmail::load_local_gmail_config(gmail);
  if (!second_scope) return propagate(second_scope);
  // A scope that moved during the fetch discards the finished view, since the records would
  // otherwise store the first scope as if it still applied.
  if (*second_scope != *first_scope) return fail(kLocalGmailSourceChanged);

  auto lock = gmail::lock_gmail_state(gmail);
  if (!lock) return propagate(lock);
  auto& table = (*lock)->read_tables.attachment_table;
  // Dropping the message's old records first removes attachments it no longer has and frees their
  // places before make_room counts the table.
  std::erase_if(table, [&](const auto& entry) { return entry.second.message_id == message_id; });
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto& part = (*parts)[i];
    Json& object = view["attachments"][i];
    // The object is hashed before it receives source_revision, so the value does not cover itself.
    // Including the message revision means that a change anywhere in the hashed view also changes
    // every attachment's revision.
    std::string attachment_revision = base::sha256_hex(base::compact_json(Json::array({revision, object})));
    object["source_revision"] = attachment_revision;
    make_room(table, message_id);
    // The generation is read under the same lock that guards the insert, so the record carries the
    // value current at that moment.
    table.insert_or_assign(ids[i], gmail::AttachmentRecord{account->id,
                                                           message_id,
                                                           std::string(provider_message_id),
                                                           revision,
                                                           std::move(attachment_revision),
                                                           *first_scope,
                                                           part.part_path,
                                                           part.filename,
                                                           part.mime_type,
                                                           part.attachment_id,
                                                           part.data,
                                                           part.size,
                                                           (*lock)->config_generation});
  }
  return view;
}

}  // namespace tolva::transmit
