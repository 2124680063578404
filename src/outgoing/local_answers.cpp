/*
 * Shapes engine results and file bytes into the JSON of the owner-local answers, without reading
 * or changing any stored state. Status rows are filtered by account and then flattened one at a
 * time, while a saved draft is serialised first and has its source rewritten afterwards.
 */
#include "src/outgoing/local_answers.hpp"

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/transmit/message_read.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

// Absent text becomes null, so a status row has the same keys whether or not the provider gave
// ids.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json status_row_json(const OperationStatus& row) {
  const DeliveryReceipt& r = row.receipt;
  return Json{{"account_id", row.account_id},
              {"account_address", row.account_address},
              {"connected_at", row.connected_at},
              {"kind", kind_name(row.kind)},
              {"created_at", row.created_at},
              {"operation_id", r.operation_id},
              {"state", state_name(r.state)},
              {"provider_message_id", text_or_null(r.provider_message_id)},
              {"provider_thread_id", text_or_null(r.provider_thread_id)},
              {"reason", r.reason ? Json(reason_name(*r.reason)) : Json(nullptr)},
              {"durable", r.durable},
              {"retry_available", false}};
}

Json status_rows(const Json& request, const std::vector<OperationStatus>& rows) {
  const Json& account = base::member_or_null(request, "account_id");
  Json out = Json::array();
  for (const auto& row : rows) {
    // The comparison is between JSON values, so an account_id that is not text matches no row and
    // gives an empty array. A missing or null account_id keeps all rows.
    if (!account.is_null() && account != Json(row.account_id)) continue;
    out.push_back(status_row_json(row));
  }
  return out;
}

Json saved_draft_window_form(const SavedDraft& draft) {
  Json out = to_json(draft);
  Json& source = out["source"];
  if (source.is_object()) {
    // The id is copied out before the erase, since a reference into the member would dangle once
    // it is removed. The digest below needs it.
    const std::string provider_id = source["provider_message_id"].get<std::string>();
    source.erase("provider_message_id");
    source.erase("thread_id");
    // The account id goes into the digest with the provider id, so the local id depends on both.
    source["id"] = "mail-" + transmit::projection_digest(draft.account.id, provider_id);
  }
  return out;
}

// Size and digest describe the raw bytes, not their Base64 form: five bytes give size 5 and eight
// Base64 characters.
Json export_object(std::string_view filename, std::string_view mime_type, std::string_view bytes) {
  return Json{{"filename", filename},
              {"mime_type", mime_type},
              {"size", bytes.size()},
              {"sha256", base::sha256_hex(bytes)},
              {"data_base64", base::base64_encode(bytes)}};
}

std::optional<Json> find_legacy_draft(const Json& rows, const Json& request) {
  const Json& wanted = base::member_or_null(request, "draft_id");
  // Rows that are not an array are answered like a search without a match.
  if (!rows.is_array()) return std::nullopt;
  for (const auto& row : rows) {
    if (base::json_equal(base::member_or_null(row, "draft_id"), wanted)) return row;
  }
  return std::nullopt;
}

}  // namespace tolva::outgoing
