/*
 * Turns a draft into a PREPARED journal record with a signed confirmation token, and later checks
 * a presented token against that stored record. prepare_operation composes and writes the record;
 * verify_prepared_operation reads it back and hands it to check_confirmation, which derives the
 * token again from the stored fields. The two resume functions share read_resumable and take their
 * data from an earlier record without changing it. Functions that touch the journal check the live
 * authority first and again before they answer, and hold the engine's journal lock while they read
 * or write.
 */
#include "src/outgoing/prepare.hpp"

#include "src/base/encoding.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::outgoing {

namespace {


// Zero is refused because the expiry test is strict: a record with expires_at equal to its
// creation time could never be confirmed. Exactly kConfirmationWindow passes.
bool is_valid_lifetime(std::uint64_t lifetime) { return lifetime >= 1 && lifetime <= kConfirmationWindow; }

// Compares every byte whatever the first difference, so the time taken says nothing about the token.
bool same_token(std::string_view expected, std::string_view presented) {
  // Unequal lengths answer at once, which also keeps the loop's index inside both views.
  if (expected.size() != presented.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The OR keeps every difference found: 'a' (0x61) against 'c' (0x63) leaves 0x02, and no later
    // equal byte can clear it.
    difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
  }
  return difference == 0;
}

// Two missing contexts match and one missing context does not. Two present ones match by
// fingerprint.
bool same_context(const std::optional<ContextData>& frozen, const std::optional<ContextData>& live) {
  if (!frozen || !live) return !frozen && !live;
  return context_fingerprint(*frozen) == context_fingerprint(*live);
}

// Steps shared by resume and its inputs: authority, lock, record, account, PREPARED.
Result<Record> read_resumable(const OutgoingEngine& engine, std::string_view operation_id,
                               const AccountData& account, const LiveAuthority& authority) {
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  auto lock = lock_engine_journal(engine);
  if (!lock) return propagate(lock);
  // The id becomes part of a file name below, so its form is settled first: 32 lowercase hex
  // digits leave no room for a slash or a dot.
  if (!is_lower_hex(operation_id, 32)) return fail("INVALID_OPERATION_ID");
  auto stored = read_operation_record(engine.record_binding(), *lock, std::string(operation_id) + ".json");
  if (!stored) return propagate(stored);
  if (auto ok = check_account_form(account); !ok) return propagate(ok);
  if (auto ok = check_same_account(stored->record.frozen.account, account); !ok) return propagate(ok);
  if (stored->record.state != DeliveryState::PREPARED) return fail("OPERATION_NOT_PREPARED");
  return std::move(stored->record);
}

}  // namespace

// The callback answers true when the authority is withdrawn, so a true result is the refusal here.
Status check_live_authority(const LiveAuthority& authority) {
  // No check given refuses: nothing is sent because nobody said it may not be.
  if (!authority || authority()) return fail("LIVE_AUTHORITY_WITHDRAWN");
  return {};
}

Status check_account_form(const AccountData& a) {
  if (!is_opaque_id(a.id) || !is_valid_address(a.address) || !is_lower_hex(a.generation, 64)) {
    return fail("INVALID_NATIVE_ACCOUNT");
  }
  return {};
}

Status check_same_account(const AccountData& frozen, const AccountData& given) {
  if (frozen.id != given.id || frozen.address != given.address || frozen.connected_at != given.connected_at) {
    return fail("ACCOUNT_IDENTITY_CHANGED");
  }
  return {};
}

Result<PreparedOperation> prepare_operation(const OutgoingEngine& engine, const AccountData& account,
                                             const std::optional<ContextData>& context, const DraftInput& draft,
                                             const std::vector<BlobData>& pool, const AttachmentPolicy& policy,
                                             std::string_view window, std::uint64_t now, std::uint64_t lifetime,
                                             const LiveAuthority& authority) {
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  if (!is_opaque_id(window) || !is_valid_lifetime(lifetime)) return fail("INVALID_CONFIRMATION_SCOPE");
  // Tests the sum before making it, since unsigned addition wraps: with now at UINT64_MAX - 5 and
  // a lifetime of 10, the expiry would come out as 4, long past.
  if (now > UINT64_MAX - lifetime) return fail("INVALID_EXPIRY");
  const std::uint64_t expires_at = now + lifetime;
  // Sixteen random bytes give 32 hex digits, the length the id checks in this code demand.
  const std::string operation_id = base::hex_encode(engine.random().bytes(16));
  auto frozen = compose_outgoing_message(account, context, draft, pool, policy, operation_id, now);
  if (!frozen) return propagate(frozen);

  Record record;
  record.owner = engine.owner_id();
  record.frozen = std::move(*frozen);
  record.session = engine.session_id();
  record.nonce = base::hex_encode(engine.random().bytes(16));
  record.window = std::string(window);
  record.expires_at = expires_at;
  record.state = DeliveryState::PREPARED;

  // Composition is finished before the lock is taken. The count and the write then share one lock,
  // so the limit is judged on the journal the record is added to.
  auto lock = lock_engine_journal(engine);
  if (!lock) return propagate(lock);
  auto names = list_journal(*lock);
  if (!names) return propagate(names);
  if (names->size() >= kListRecordLimit) return fail("JOURNAL_OPERATION_LIMIT");
  // CustodyGuard goes on when its check answers true, the opposite of the live authority, hence
  // the negation.
  const auto guard = CustodyGuard::live_authority([&authority] { return !authority(); });
  auto written = write_operation_record(engine.record_binding(), *lock, record, std::nullopt, guard, engine.random());
  if (!written) return propagate(written);
  // A refusal now leaves the PREPARED record: the owner sees it among the saved drafts and may abandon it.
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  return PreparedOperation{record.frozen.operation_id, record.frozen.preview_sha256, record.frozen.preview,
                           confirmation_token(engine, record), expires_at};
}

// The order of the fields is part of the token, so changing it makes tokens already handed out
// fail. JSON quoting keeps neighbours apart: "ab","c" and "a","bc" give different inputs, where
// plain joining would not.
std::string confirmation_token_input(const Record& r) {
  base::OrderedJson input = base::OrderedJson::array();
  input.push_back("TOLVA_OUTGOING_CONFIRM_V1");
  input.push_back(r.owner);
  input.push_back(r.session);
  input.push_back(r.nonce);
  input.push_back(r.window);
  input.push_back(r.expires_at);
  input.push_back(r.frozen.operation_id);
  input.push_back(r.frozen.preview_sha256);
  return base::compact_json(input);
}

std::string confirmation_token(const OutgoingEngine& engine, const Record& record) {
  return engine.sign(confirmation_token_input(record));
}

Status check_confirmation(const OutgoingEngine& engine, const Record& record, const ConfirmRequest& request,
                                 const ConfirmBinding& binding, std::uint64_t now) {
  if (record.state != DeliveryState::PREPARED) return fail("OPERATION_NOT_PREPARED");
  if (auto ok = check_account_form(binding.account); !ok) return ok;
  if (binding.context) {
    if (auto ok = check_context_data(*binding.context); !ok) return ok;
  }
  const FrozenData& frozen = record.frozen;
  // All conditions share one code, so the answer does not tell which one failed. The session
  // comparison refuses records prepared under another engine session. Time is half open: with
  // created_at 1000 and expires_at 1300, a now of 1000 to 1299 passes, while 999 and 1300 are
  // refused.
  const bool bound = record.session == engine.session_id() && record.window == binding.window &&
                     frozen.account == binding.account && same_context(frozen.context, binding.context) &&
                     frozen.preview_sha256 == request.preview_sha256 && frozen.created_at <= now &&
                     now < record.expires_at;
  if (!bound) return fail("CONFIRMATION_BINDING_OR_EXPIRY");
  // The expected token comes from the stored record, so a token issued for another operation fails
  // here even if its preview digest matches.
  if (!same_token(confirmation_token(engine, record), request.confirm_token)) {
    return fail("INVALID_CONFIRMATION_TOKEN");
  }
  return {};
}

Result<std::string> verify_prepared_operation(const OutgoingEngine& engine, const PreparedOperation& prepared,
                                               const ConfirmBinding& binding, std::uint64_t now,
                                               const LiveAuthority& authority) {
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  auto lock = lock_engine_journal(engine);
  if (!lock) return propagate(lock);
  if (!is_lower_hex(prepared.operation_id, 32)) return fail("INVALID_OPERATION_ID");
  auto stored = read_operation_record(engine.record_binding(), *lock, prepared.operation_id + ".json");
  if (!stored) return propagate(stored);
  const ConfirmRequest request{prepared.operation_id, prepared.preview_sha256, prepared.confirm_token};
  if (auto ok = check_confirmation(engine, stored->record, request, binding, now); !ok) {
    return propagate(ok);
  }
  // The authority may have been withdrawn while the journal was read, so it is asked again before
  // the token is released.
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  return prepared.confirm_token;
}

Result<SavedDraft> load_resumable_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                             const AccountData& account, const LiveAuthority& authority) {
  auto record = read_resumable(engine, operation_id, account, authority);
  if (!record) return propagate(record);
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  return saved_draft_of(*record);
}

Result<std::vector<BlobData>> take_resumed_inputs(const OutgoingEngine& engine, std::string_view operation_id,
                                                   const AccountData& account, const LiveAuthority& authority) {
  auto record = read_resumable(engine, operation_id, account, authority);
  if (!record) return propagate(record);
  std::vector<BlobData> blobs;
  for (auto& blob : record->frozen.blobs) {
    // Blobs are rebuilt under the account given now, not the frozen one, because read_resumable
    // lets the generation differ. Moving the parts out is fine: the record is this call's own
    // copy.
    auto rebuilt = BlobData::create(account, std::move(blob.id), std::move(blob.filename), std::move(blob.media_type),
                                    std::move(blob.bytes), std::move(blob.sha256));
    // One blob that cannot be rebuilt fails the whole call, so a partial set is never returned. A
    // record without blobs gives an empty list.
    if (!rebuilt) return propagate(rebuilt);
    blobs.push_back(std::move(*rebuilt));
  }
  if (auto ok = check_live_authority(authority); !ok) return propagate(ok);
  return blobs;
}

}  // namespace tolva::outgoing
