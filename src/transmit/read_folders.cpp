/*
 * Answers the two reads that bypass message rows: the folder list of the saved accounts and the
 * content of one attachment. Folders come from the provider's labels, reduced to a fixed set and
 * given fixed names, plus two categories added for every listed account. An attachment is found
 * through a record left by an earlier message read; the request must agree with that record, the
 * message is read again, and the bytes are then fetched or taken from the record. Table records
 * are copied under the lock, which is released before the provider is called.
 */
#include "src/transmit/read_folders.hpp"

#include <set>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/transmit/conversion.hpp"
#include "src/transmit/message_read.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

Json folder_object(const std::string& account_id, std::string_view id, std::string_view name, std::string_view source) {
  return Json{{"account_id", account_id}, {"id", id}, {"name", name}, {"source", source}, {"read_only", true}};
}

// The name is checked although it is not shown, since folder names come from the fixed table. The
// limit of 128 is in bytes.
bool label_name_fits(const Json& name) {
  if (!name.is_string()) return false;
  const std::string& text = name.get_ref<const std::string&>();
  return text.size() <= 128 && base::is_valid_utf8(text) && !base::contains_control(text);
}

Result<std::vector<Json>> folders_of(const gmail::Account& account, const Json& answer) {
  const Json& labels = base::member_or_null(answer, "labels");
  if (!labels.is_array() || labels.size() > kMaxLabels) return fail(kFoldersHeld);
  std::vector<Json> folders;
  std::set<std::string> seen;
  for (const Json& label : labels) {
    const Json& id = base::member_or_null(label, "id");
    if (!id.is_string()) return fail(kFoldersHeld);
    auto mapped = folder_label(id.get_ref<const std::string&>());
    // Labels outside the fixed set, such as those a user made, are skipped before their type and
    // name are looked at, so an odd one cannot refuse the list.
    if (!mapped) continue;
    // For a known label the rules are strict: a type other than system, a repeated id or an unfit
    // name refuses the whole answer instead of dropping one folder.
    if (base::member_or_null(label, "type") != Json("system") || !seen.insert(id.get<std::string>()).second ||
        !label_name_fits(base::member_or_null(label, "name"))) {
      return fail(kFoldersHeld);
    }
    folders.push_back(folder_object(account.id, mapped->first, mapped->second, "GOOGLE_SYSTEM_LABEL"));
  }
  // These two do not depend on the provider's labels, so an account with an empty label list still
  // gets them. The differing source value lets the page tell them from real labels.
  folders.push_back(folder_object(account.id, "ALL", "All mail", "NATIVE_READ_CATEGORY"));
  folders.push_back(folder_object(account.id, "ARCHIVE", "Archive", "NATIVE_READ_CATEGORY"));
  return folders;
}

// Returns a copy, not a reference, because the lock ends with this function and the table may
// change afterwards.
Result<gmail::AttachmentRecord> copy_record(gmail::Gmail& gmail, const std::string& attachment_id) {
  auto lock = gmail::lock_gmail_state(gmail);
  if (!lock) return propagate(lock);
  const auto& table = (*lock)->read_tables.attachment_table;
  auto it = table.find(attachment_id);
  if (it == table.end()) return fail(kAttachmentHeld);
  return it->second;
}

// A missing member reads as null, which does not equal a string, so a request that leaves the
// field out fails the match.
bool request_names(const Json& request, std::string_view key, const std::string& value) {
  return base::member_or_null(request, key) == Json(value);
}

}  // namespace

// The match is exact and case-sensitive. Six ids map to themselves, while DRAFT becomes
// PROVIDER_DRAFTS, so callers must use the mapped id and not the label's.
std::optional<std::pair<std::string, std::string>> folder_label(std::string_view label_id) {
  static const std::pair<std::string_view, std::pair<const char*, const char*>> kLabels[] = {
      {"INBOX", {"INBOX", "Inbox"}},     {"SENT", {"SENT", "Sent"}},
      {"STARRED", {"STARRED", "Starred"}}, {"IMPORTANT", {"IMPORTANT", "Important"}},
      {"SPAM", {"SPAM", "Spam"}},         {"TRASH", {"TRASH", "Trash"}},
      {"DRAFT", {"PROVIDER_DRAFTS", "Gmail drafts"}}};
  for (const auto& [label, folder] : kLabels) {
    if (label == label_id) return std::make_pair(std::string(folder.first), std::string(folder.second));
  }
  return std::nullopt;
}

Result<std::vector<Json>> list_folders(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot, const Json& request,
                                       const std::vector<gmail::Account>& saved) {
  const Json& selected = base::member_or_null(request, "account_id");
  std::vector<Json> folders;
  for (const auto& account : saved) {
    // Without an account id in the request, every saved account is listed.
    if (selected.is_string() && selected.get_ref<const std::string&>() != account.id) continue;
    std::optional<Json> labels;
    // The callback reports success or failure alone and leaves the answer in the captured
    // variable, which is read only after the access call has succeeded.
    auto call = [&](std::string_view access_token) -> Status {
      auto listed = gmail.transport->list_labels(access_token, source_still_current(snapshot));
      if (!listed) return propagate(listed);
      labels = std::move(*listed);
      return {};
    };
    auto answered = gmail::with_gmail_access(gmail, account.id, source_still_current(snapshot), call);
    // One failing account ends the whole read, so a partial folder list is not returned as if it
    // were complete.
    if (!answered) return propagate(answered);
    auto mine = folders_of(account, *labels);
    if (!mine) return propagate(mine);
    folders.insert(folders.end(), mine->begin(), mine->end());
  }
  return folders;
}

Result<Json> read_attachment(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot, const Json& request) {
  const std::string generation = source_generation(snapshot);
  if (base::member_or_null(request, "generation") != Json(generation)) return fail(kSourceChanged);
  const std::string attachment_id = request["attachment_id"].get<std::string>();
  auto first = copy_record(gmail, attachment_id);
  if (!first) return propagate(first);
  // The request must name the same account, message and both revisions as the record, and the
  // record must stem from the current configuration and scope. Knowing an attachment id is
  // therefore not enough to fetch it. The size limit is applied here, before any provider call.
  if (!request_names(request, "account_id", first->account_id) || !request_names(request, "id", first->message_id) ||
      !request_names(request, "source_revision", first->source_revision) ||
      !request_names(request, "attachment_revision", first->attachment_revision) ||
      first->config_generation != snapshot.account_change_count ||
      first->scope_fingerprint != scope_fingerprint(snapshot) || first->size > kMaxDecodedAttachmentSize) {
    return fail(kAttachmentHeld);
  }

  // Read again to prove that the message still has the revision the record was made from.
  auto message = read_local_gmail_message(gmail, first->account_id, first->provider_message_id,
                                          source_still_current(snapshot));
  if (!message) return propagate(message);
  if (base::member_or_null(*message, "source_revision") != Json(first->source_revision)) {
    return fail(kSourceChanged);
  }
  // The lock was free during the message read, so the record may have been replaced or removed.
  // The new copy must carry the attachment revision already checked, and all later steps use this
  // copy.
  auto entry = copy_record(gmail, attachment_id);
  if (!entry) return propagate(entry);
  if (entry->attachment_revision != first->attachment_revision) return fail(kSourceChanged);

  std::optional<std::string> data;
  if (entry->provider_attachment_id) {
    std::optional<Json> body;
    auto call = [&](std::string_view access_token) -> Status {
      auto fetched = gmail.transport->get_attachment(access_token, entry->provider_message_id,
                                                     *entry->provider_attachment_id, source_still_current(snapshot));
      if (!fetched) return propagate(fetched);
      body = std::move(*fetched);
      return {};
    };
    auto answered = gmail::with_gmail_access(gmail, entry->account_id, source_still_current(snapshot), call);
    if (!answered) return propagate(answered);
    // A missing or unreadable size gives an empty optional, which differs from the recorded size.
    // If the record says 2048, an answer saying 2050 or nothing is refused before decoding.
    if (base::json_as_u64(base::member_or_null(*body, "size")) != std::optional<std::uint64_t>(entry->size)) {
      return fail(kAttachmentSizeChanged);
    }
    const Json& encoded = base::member_or_null(*body, "data");
    if (!encoded.is_string()) return fail(kAttachmentHeld);
    auto decoded = decode_attachment_data(encoded.get_ref<const std::string&>(), entry->size);
    if (!decoded) return propagate(decoded);
    data = std::move(*decoded);
  } else if (entry->inline_data) {
    // With no provider id, the data kept in the record is decoded against the same recorded size,
    // without a provider call. A record with neither source is refused.
    auto decoded = decode_attachment_data(*entry->inline_data, entry->size);
    if (!decoded) return propagate(decoded);
    data = std::move(*decoded);
  } else {
    return fail(kAttachmentHeld);
  }
  // Checked after the last provider call, so content fetched while the source changed is not
  // returned.
  if (auto ok = verify_local_gmail_source(snapshot); !ok) return propagate(ok);

  // The digest and the base64 text are both made from the decoded bytes, so the page can check one
  // against the other. The outer source revision is the message's; the one inside the attachment
  // object is the attachment's own.
  return Json{{"schema", kAttachmentSchema},
              {"ok", true},
              {"source", "LOCAL_GMAIL"},
              {"account_id", entry->account_id},
              {"id", entry->message_id},
              {"generation", generation},
              {"source_revision", entry->source_revision},
              {"delivery_available", false},
              {"attachment",
               {{"id", attachment_id},
                {"filename", entry->filename},
                {"mime_type", entry->mime_type},
                {"size", entry->size},
                {"source_revision", entry->attachment_revision},
                {"sha256", base::sha256_hex(*data)},
                {"data_base64", base::base64_encode(*data)}}}};
}

}  // namespace tolva::transmit
