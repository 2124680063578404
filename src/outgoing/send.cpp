/*
 * Moves a stored operation from PREPARED through SENDING to SENT or UNKNOWN, or straight to
 * ABANDONED. Each entry point takes the journal lock, reads the record under it and checks it
 * before acting; writes name the digest of the content they replace, so each step builds on the
 * one before. The send writes SENDING first, then calls the delivery step, then records the
 * outcome against the SENDING digest. If that last write fails, a repair keeps the outcome in the
 * engine's memory and tries the file once more.
 */
#include "src/outgoing/send.hpp"

#include "src/base/digest.hpp"
#include "src/base/result.hpp"

namespace tolva::outgoing {

namespace {


std::string record_name(std::string_view operation_id) { return std::string(operation_id) + ".json"; }

bool is_digest_text(std::string_view text) { return is_lower_hex(text, 64); }

// What the provider's answer makes of the operation: SENT with its ids, or UNKNOWN with a reason.
void settle_delivery(Record& record, const std::expected<ProviderIds, FailureReason>& answer) {
  if (!answer) {
    record.state = DeliveryState::UNKNOWN;
    record.reason = answer.error();
    return;
  }
  // Both ids must have the right form, and a reply must also land in the thread it was frozen
  // with. A reply frozen with thread "a1" but answered with "b2" becomes UNKNOWN, and neither id
  // is stored.
  const bool ids_valid = is_opaque_id(answer->message_id) && is_opaque_id(answer->thread_id);
  const bool same_thread = record.frozen.draft.kind != Kind::REPLY ||
                           (record.frozen.context && record.frozen.context->thread_id == answer->thread_id);
  if (!ids_valid || !same_thread) {
    record.state = DeliveryState::UNKNOWN;
    record.reason = FailureReason::INVALID_PROVIDER_RECEIPT;
    return;
  }
  record.state = DeliveryState::SENT;
  record.provider_message_id = answer->message_id;
  record.provider_thread_id = answer->thread_id;
  // SENT carries no reason, so one left in the record is cleared.
  record.reason.reset();
}

// Calls the delivery step once. A fault inside it is not hidden: it becomes the operation's recorded
// outcome (UNKNOWN, TRANSPORT_PANIC), because the message may or may not have left.
std::expected<ProviderIds, FailureReason> deliver_once(const DeliveryStep& deliver, const FrozenData& frozen) {
  // An empty step would throw when called; it gets the same outcome as a step that throws.
  if (!deliver) return std::unexpected(FailureReason::TRANSPORT_PANIC);
  try {
    // The step gets its own copy, so the frozen data in the record, which is written again
    // afterwards, stays apart from it.
    return deliver(FrozenData(frozen));
  } catch (...) {
    return std::unexpected(FailureReason::TRANSPORT_PANIC);
  }
}

// The final write failed: the record becomes UNKNOWN/PERSISTENCE_UNCERTAIN (ids kept) and is remembered
// for this process; it is written once more only when the file still holds one of the two contents this
// send wrote.
DeliveryReceipt repair_final_write(OutgoingEngine& engine, const JournalLock& lock, Record record,
                                   const std::string& sending_digest, const std::string& final_digest) {
  record.state = DeliveryState::UNKNOWN;
  record.reason = FailureReason::PERSISTENCE_UNCERTAIN;
  // Remembered as not durable before the file is touched, so the outcome is known to the engine
  // even if the read or write below fails.
  engine.remember_outcome(status_of(record, false));
  bool durable = false;
  auto file = read_journal_file(lock, record_name(record.frozen.operation_id));
  // The failed write may have stopped before or after its rename, so the file can hold either the
  // SENDING record or the final one. With other content, or when the file is missing or
  // unreadable, nothing is written.
  if (file && *file && ((*file)->sha256 == sending_digest || (*file)->sha256 == final_digest)) {
    // The digest just read is the expected content. There is no guard, since an outcome must be
    // recorded even after the authority is gone.
    durable = write_operation_record(engine.record_binding(), lock, record, (*file)->sha256, CustodyGuard::none(),
                                     engine.random())
                  .has_value();
  }
  engine.remember_outcome(status_of(record, durable));
  return receipt_of(record, durable);
}

}  // namespace

Result<ConfirmRequest> confirm_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                          std::string_view preview_sha256, std::string_view confirm_token,
                                          const ConfirmBinding& binding, std::uint64_t now,
                                          const LiveAuthority& authority) {
  if (!is_digest_text(preview_sha256) || !is_digest_text(confirm_token)) return fail("INVALID_CONFIRMATION_FORMAT");
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  auto lock = lock_engine_journal(engine);
  if (!lock) return propagate(lock);
  // Checked before the id becomes part of a file name, so that only 32 lower-case hex digits can
  // reach the journal folder.
  if (!is_lower_hex(operation_id, 32)) return fail("INVALID_OPERATION_ID");
  auto stored = read_operation_record(engine.record_binding(), *lock, record_name(operation_id));
  if (!stored) return propagate(stored);
  ConfirmRequest request{std::string(operation_id), std::string(preview_sha256), std::string(confirm_token)};
  if (auto ok = check_confirmation(engine, stored->record, request, binding, now); !ok) {
    return propagate(ok);
  }
  // Waiting for the lock and reading the record take time, so the authority is asked again before
  // the request is handed out.
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  return request;
}

Result<DeliveryReceipt> send_operation(OutgoingEngine& engine, const ConfirmRequest& request,
                                        const ConfirmBinding& binding, std::uint64_t now,
                                        const LiveAuthority& authority, const DeliveryStep& deliver) {
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  if (!is_lower_hex(request.operation_id, 32)) return fail("INVALID_OPERATION_ID");
  // Held to the very end, across the provider call: nothing else touches the journal meanwhile.
  auto lock = lock_engine_journal(engine);
  if (!lock) return propagate(lock);
  auto stored = read_operation_record(engine.record_binding(), *lock, record_name(request.operation_id));
  if (!stored) return propagate(stored);
  // An earlier confirm_operation held its own lock, so the record or the time may have moved on
  // since. The confirmation is therefore checked in full under this lock.
  if (auto ok = check_confirmation(engine, stored->record, request, binding, now); !ok) {
    return propagate(ok);
  }

  Record record = std::move(stored->record);
  record.state = DeliveryState::SENDING;
  const auto guard = CustodyGuard::live_authority([&authority] { return !authority(); });
  // The digest from the read above is the expected content, so SENDING replaces exactly the record
  // that was checked. If this write fails, the provider is not called.
  auto sending = write_operation_record(engine.record_binding(), *lock, record, stored->sha256, guard, engine.random());
  if (!sending) return propagate(sending);
  const std::string sending_digest = *sending;

  // From here on every problem is an outcome, never a code.
  if (!check_live_authority(authority)) {
    // The provider has not been called in this branch, yet the operation still ends as UNKNOWN:
    // SENDING is already on file, and there is no way back to PREPARED.
    record.state = DeliveryState::UNKNOWN;
    record.reason = FailureReason::AUTHORITY_WITHDRAWN;
  } else if (!check_engine_session(engine, *lock)) {
    record.state = DeliveryState::UNKNOWN;
    record.reason = FailureReason::PERSISTENCE_UNCERTAIN;
  } else {
    settle_delivery(record, deliver_once(deliver, record.frozen));
  }

  // Computed before the write, because a failed write returns no digest and the repair needs it to
  // recognise this content in the file.
  const std::string final_digest = base::sha256_hex(serialize_record(record));
  auto written = write_operation_record(engine.record_binding(), *lock, record, sending_digest, CustodyGuard::none(),
                                        engine.random());
  if (written) return receipt_of(record, true);
  return repair_final_write(engine, *lock, std::move(record), sending_digest, final_digest);
}

Result<DeliveryReceipt> abandon_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                           const AccountData& account, const base::OwnerGate& gate) {
  if (auto ok = check_owner_authority(gate); !ok) return propagate(ok);
  auto lock = lock_engine_journal(engine);
  if (!lock) return propagate(lock);
  if (!is_lower_hex(operation_id, 32)) return fail("INVALID_OPERATION_ID");
  auto stored = read_operation_record(engine.record_binding(), *lock, record_name(operation_id));
  if (!stored) return propagate(stored);
  if (auto ok = check_account_form(account); !ok) return propagate(ok);
  if (auto ok = check_same_account(stored->record.frozen.account, account); !ok) return propagate(ok);
  // An operation in SENDING or UNKNOWN may have reached the provider, so it cannot be dropped as
  // if nothing had left.
  if (stored->record.state != DeliveryState::PREPARED) return fail("OPERATION_NOT_PREPARED");
  Record record = std::move(stored->record);
  record.state = DeliveryState::ABANDONED;
  const auto guard = CustodyGuard::owner_authority([&gate] { return !base::check_owner_gate(gate); });
  // The guard asks the owner gate again inside the write, so a gate lost after the first check
  // still keeps the record PREPARED.
  auto written = write_operation_record(engine.record_binding(), *lock, record, stored->sha256, guard, engine.random());
  if (!written) return propagate(written);
  return status_row(engine, record).receipt;
}

}  // namespace tolva::outgoing
