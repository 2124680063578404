/*
 * Answers the owner's local outgoing actions by reading or abandoning journal operations through
 * the outgoing engine. The dispatcher at the end sends the legacy actions away first, opens the
 * engine between two gate checks and then hands it to one handler per action. A handler starts its
 * answer head, calls the engine with the same gate, maps an engine failure through
 * transmit_outgoing_code and fills the head with the result. The three draft handlers finish
 * through owner_rechecked, so an answer already built is still dropped if the owner's journal
 * check fails.
 */
#include "src/outgoing/local_actions.hpp"

#include <string>
#include <utility>

#include "src/base/result.hpp"
#include "src/outgoing/earlier_drafts.hpp"
#include "src/outgoing/local_answers.hpp"
#include "src/outgoing/outgoing_authority.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/outgoing/owner_views.hpp"
#include "src/outgoing/send.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

// With an operation_id the answer holds that one operation, and a failed load fails the whole
// action. Without one it lists what the engine returns for the journal.
Result<Json> status(const OutgoingEngine& engine, const Json& request, const base::OwnerGate& gate) {
  Json answer = outgoing_answer_head(request_text(request, "action"));
  std::vector<OperationStatus> rows;
  if (request.contains("operation_id")) {
    auto row = load_operation_receipt(engine, request_text(request, "operation_id"), gate);
    if (!row) return transmit_outgoing_code(row.error());
    rows.push_back(std::move(*row));
  } else {
    auto all = list_operations(engine, gate);
    if (!all) return transmit_outgoing_code(all.error());
    rows = std::move(*all);
  }
  // A named operation under another account is an error, while a plain listing is only filtered by
  // status_rows. For example, an operation of account A asked for with account B fails with
  // kAccountChanged, but account B without an operation_id gets B's rows, or an empty list.
  if (request.contains("operation_id") && request.contains("account_id")) {
    for (const auto& row : rows) {
      if (row.account_id != request_text(request, "account_id")) return fail(kAccountChanged);
    }
  }
  answer["operations"] = status_rows(request, rows);
  answer["delivery_available"] = false;
  return answer;
}

// The saved-draft roads answer only while the owner still holds the journal after the read.
Result<Json> owner_rechecked(const OutgoingEngine& engine, const base::OwnerGate& gate, Json answer) {
  if (auto ok = check_owner_journal(engine, gate); !ok) return transmit_outgoing_code(ok.error());
  return answer;
}

Result<Json> drafts(const OutgoingEngine& engine, const Json& request, const base::OwnerGate& gate) {
  Json answer = owner_local_answer_head(request_text(request, "action"));
  std::optional<std::string> account;
  // The optional stays empty when the request names no account, which keeps "no account given"
  // distinct from any account id.
  if (request.contains("account_id")) account = request_text(request, "account_id");
  auto saved = list_saved_drafts(engine, account, gate);
  if (!saved) return transmit_outgoing_code(saved.error());
  Json list = Json::array();
  for (const auto& draft : *saved) list.push_back(saved_draft_window_form(draft));
  answer["drafts"] = std::move(list);
  return owner_rechecked(engine, gate, std::move(answer));
}

Result<Json> draft_read(const OutgoingEngine& engine, const Json& request, const base::OwnerGate& gate) {
  Json answer = owner_local_answer_head(request_text(request, "action"));
  auto saved = read_saved_draft(engine, request_text(request, "operation_id"), gate);
  if (!saved) return transmit_outgoing_code(saved.error());
  answer["draft"] = saved_draft_window_form(*saved);
  return owner_rechecked(engine, gate, std::move(answer));
}

Result<Json> draft_export(const OutgoingEngine& engine, const Json& request, const base::OwnerGate& gate) {
  Json answer = owner_local_answer_head(request_text(request, "action"));
  // The comparison is exact: only "EML" selects the mail format, and any other text gives TEXT.
  // The same value then decides the bytes, the file name and the media type, so the three agree.
  const ExportFormat format = request_text(request, "format") == "EML" ? ExportFormat::EML : ExportFormat::TEXT;
  const std::string& operation_id = request_text(request, "operation_id");
  auto bytes = export_operation(engine, operation_id, format, gate);
  if (!bytes) return transmit_outgoing_code(bytes.error());
  answer["export"] = export_object(export_file_name(operation_id, format), export_media_type(format), *bytes);
  return owner_rechecked(engine, gate, std::move(answer));
}

Result<Json> abandon(const OutgoingEngine& engine, const Json& request, const base::OwnerGate& gate) {
  Json answer = outgoing_answer_head(request_text(request, "action"));
  const std::string& operation_id = request_text(request, "operation_id");
  // The receipt is loaded first because the account handed to abandon_operation is built from the
  // stored row. The request's account_id is only compared with it, and a mismatch ends the action
  // before anything is abandoned.
  auto row = load_operation_receipt(engine, operation_id, gate);
  if (!row) return transmit_outgoing_code(row.error());
  if (row->account_id != request_text(request, "account_id")) return fail(kAccountChanged);
  // create checks the stored id, address and generation again, so a row that breaks those rules
  // stops here with the account code.
  auto account = AccountData::create(row->account_id, row->account_address, row->connected_at, row->account_generation);
  if (!account) return transmit_outgoing_code(account.error());
  auto receipt = abandon_operation(engine, operation_id, *account, gate);
  if (!receipt) return transmit_outgoing_code(receipt.error());
  answer["account_id"] = row->account_id;
  answer["receipt"] = to_json(*receipt);
  answer["retry_available"] = false;
  return answer;
}

}  // namespace

Result<Json> handle_outgoing_local(const gmail::SharedGmail& gmail, OutgoingSide& side, const Json& request,
                                   const base::SharedOwnerGate& gate) {
  const std::string& action = request_text(request, "action");
  // This test comes before the gate check and the engine opening, so handle_earlier_drafts
  // receives the gate without either having happened here.
  if (action.starts_with("outgoing_legacy_")) return handle_earlier_drafts(gmail, side, request, gate);
  if (auto ok = check_owner_gate(gate); !ok) return propagate(ok);
  auto engine = outgoing_engine(gmail, side);
  // The gate is asked again because it may have changed while the engine was being opened. It is
  // asked before the engine's result is looked at, so when both failed the caller gets the gate's
  // code.
  if (auto ok = check_owner_gate(gate); !ok) return propagate(ok);
  if (!engine) return propagate(engine);
  const OutgoingEngine& e = **engine;
  if (action == "outgoing_status") return status(e, request, *gate);
  if (action == "outgoing_drafts") return drafts(e, request, *gate);
  if (action == "outgoing_draft_read") return draft_read(e, request, *gate);
  if (action == "outgoing_draft_export") return draft_export(e, request, *gate);
  // An action matched by none of the lines above ends here, so a new action needs its own line
  // before this one.
  return abandon(e, request, *gate);
}

}  // namespace tolva::outgoing
