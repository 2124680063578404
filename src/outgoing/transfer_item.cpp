/*
 * Converts the bytes of one journal record into a JSON item, in a straight line: parse, check the
 * binding to owner and file name, then copy the fields. Nothing is copied before both checks pass,
 * so the item comes from a coherent record or not at all. Optional parts become null instead of
 * being left out, which keeps the set of top-level keys the same for each item.
 */
#include "src/outgoing/transfer_item.hpp"

#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/composition.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json source_history(const std::optional<ContextData>& c) {
  // A message that is neither a reply nor a forward has no context; its history is null, not an
  // empty object.
  if (!c) return nullptr;
  return Json{{"provider_id", c->provider_id}, {"thread_id", c->thread_id},   {"source_revision", c->source_revision},
              {"sender", c->sender},           {"reply_to", c->reply_to},     {"message_id", c->message_id},
              {"references", c->references},   {"subject", c->subject},       {"body", c->body}};
}

Json attachments(const std::vector<BlobData>& blobs) {
  Json out = Json::array();
  for (const auto& b : blobs) {
    // JSON strings must be UTF-8, so the raw bytes travel as base64. The digest is the one stored
    // in the record and is not computed here.
    out.push_back(Json{{"origin_blob_id", b.id},
                       {"filename", b.filename},
                       {"media_type", b.media_type},
                       {"data_base64", base::base64_encode(b.bytes)},
                       {"sha256", b.sha256}});
  }
  return out;
}

}  // namespace

Result<Json> outgoing_transfer_item(std::string_view record_bytes, std::string_view expected_owner_id,
                                     std::string_view file_name) {
  auto record = parse_record(record_bytes);
  // The parser's own error is replaced, so a caller sees one code for each kind of malformed
  // record.
  if (!record) return fail("JOURNAL_RECORD_INVALID");
  // check_frozen_message is handed in as the check of the frozen message; failures keep their own
  // codes.
  if (auto ok = check_record_binding(*record, expected_owner_id, file_name, check_frozen_message); !ok) {
    return propagate(ok);
  }
  const Record& r = *record;
  const FrozenData& f = r.frozen;
  Json item = Json::object();
  item["origin_operation_id"] = f.operation_id;
  item["kind"] = kind_name(f.draft.kind);
  item["to"] = f.draft.to;
  item["cc"] = f.draft.cc;
  item["bcc"] = f.draft.bcc;
  item["subject"] = f.draft.subject;
  item["text"] = f.draft.body;
  item["origin_blob_ids"] = f.draft.blob_ids;
  item["account_history"] = Json{{"id", f.account.id},
                                 {"address", f.account.address},
                                 {"connected_at", f.account.connected_at},
                                 {"generation", f.account.generation}};
  item["source_history"] = source_history(f.context);
  item["attachments"] = attachments(f.blobs);
  item["saved_preview"] = Json(to_json(f.preview));
  item["eml"] = f.mime;
  item["created_at"] = f.created_at;
  item["source_delivery_state"] = state_name(r.state);
  item["source_reason"] = r.reason ? Json(reason_name(*r.reason)) : Json(nullptr);
  item["source_provider_message_id"] = nullable(r.provider_message_id);
  item["source_provider_thread_id"] = nullable(r.provider_thread_id);
  return item;
}

}  // namespace tolva::outgoing
