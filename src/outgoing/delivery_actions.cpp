/*
 * Runs the prepare and confirm actions over one shared opening sequence. common_steps checks the
 * owner gate, obtains the engine, adds the journal file snapshots to the authority and packs what
 * both roads need into a Call. prepare gathers draft, attachments and source and lets the engine
 * freeze them; confirm reloads that frozen operation, resolves its source again, has the token
 * checked and only then fetches an access token for the send. Both roads build a ConfirmBinding
 * from account, window and source context, so these must come out the same in both requests. Each
 * failing step returns at once, and the order of the steps decides which code the caller sees.
 */
#include "src/outgoing/delivery_actions.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/gmail/secret_text.hpp"
#include "src/outgoing/held_blobs.hpp"
#include "src/outgoing/journal.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/outgoing/prepare.hpp"
#include "src/outgoing/reply_source.hpp"
#include "src/outgoing/send.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

inline constexpr std::string_view kJournalHeld = "TRANSMIT_OUTGOING_JOURNAL_HELD";
inline constexpr std::string_view kKindChanged = "TRANSMIT_OUTGOING_KIND_CHANGED";
inline constexpr std::string_view kSourceUnavailable = "TRANSMIT_OUTGOING_SOURCE_UNAVAILABLE";
// No held blob has the id; the next code is for a blob that was found but fails the account,
// source, window, age checks.
inline constexpr std::string_view kBlobUnavailable = "TRANSMIT_OUTGOING_BLOB_UNAVAILABLE";
inline constexpr std::string_view kBlobChanged = "TRANSMIT_OUTGOING_BLOB_CHANGED";

// Stricter than what a stored record may hold: what one prepare may attach.
constexpr AttachmentPolicy kPreparePolicy{16, 5'242'880, 16'777'216};
constexpr std::uint64_t kConfirmationLifetime = 300;

// The source message of a reply or forward: its provider id and the revision the owner saw.
struct SourcePair {
  std::string provider_message_id;
  std::string source_revision;
};

// What the common steps leave for the two roads.
struct Call {
  std::shared_ptr<OutgoingEngine> engine;
  AccountData account;
  // Digest made in common_steps; it goes into the prepared operation and into both confirmation
  // bindings.
  std::string window;
  std::shared_ptr<const base::Clock> clock;
  // Passed with every engine call that prepare and confirm make.
  LiveAuthority live;

  // The current unix time, read afresh for each engine step: the provider calls between the steps take
  // their time, and a confirmation must not be judged by a time from before them.
  std::uint64_t now() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock->unix_seconds())); }
};

// The journal's three fixed files, read under their limits; every later live check proves them unchanged.
Status capture_journal_files(const gmail::Gmail& gmail, OutgoingAuthority& authority) {
  const auto folder = std::filesystem::path(gmail.folder) / std::string(kJournalFolderName);
  // The limits match what the engine writes: the owner id is a SHA-256 in hex, 64 characters, and
  // the session id is 16 random bytes in hex, 32 characters. The lock file gets no allowance for
  // content.
  const std::pair<std::string_view, std::size_t> files[] = {
      {kOwnerFileName, 64}, {kSessionFileName, 32}, {kLockFileName, 0}};
  std::vector<gmail::PrivateFileSnapshot> proofs;
  for (const auto& [name, limit] : files) {
    auto read = gmail::read_private_file((folder / std::string(name)).string(), limit);
    if (!read) return propagate(read);
    // Only the snapshot is needed from here on, so the contents are wiped as soon as they have
    // been read.
    gmail::wipe(read->bytes);
    proofs.push_back(std::move(read->snapshot));
  }
  if (!authority.set_file_proofs(std::move(proofs))) return fail(kJournalHeld);
  return {};
}

// The gate is checked on both sides of outgoing_engine, and the second check stands before the
// engine's own error is looked at, so a closed gate is reported rather than an engine failure. The
// journal files are captured after the engine is there, because opening it can write the owner
// file and replaces the session file; snapshots from before that would no longer fit. The
// authority check then runs with the proofs already in place.
Result<Call> common_steps(const gmail::SharedGmail& gmail, OutgoingSide& side, const SharedAuthority& authority) {
  if (auto ok = check_owner_gate(authority->gate); !ok) return propagate(ok);
  auto engine = outgoing_engine(gmail, side);
  if (auto ok = check_owner_gate(authority->gate); !ok) return propagate(ok);
  if (!engine) return propagate(engine);
  if (auto ok = capture_journal_files(*gmail, *authority); !ok) return propagate(ok);
  if (auto ok = check_outgoing_authority(*authority); !ok) return propagate(ok);
  const gmail::Account& a = authority->account;
  auto account = AccountData::create(a.id, a.address, a.connected_at, authority->generation);
  if (!account) return transmit_outgoing_code(account.error());
  // Depends only on the session key and the source digest, so prepare and confirm reach the same
  // value in separate requests as long as neither has changed. A change in either gives another
  // window and with it another confirmation binding.
  const std::string window = base::sha256_hex("TOLVA_OUTGOING_WINDOW_V1|" + authority->gate->session_key + "|" +
                                              authority->source_digest);
  return Call{std::move(*engine), std::move(*account), window, side.clock, live_authority(authority)};
}

// The source entry the read side recorded for the request's "source", as it stands now.
Result<SourcePair> indexed_source(gmail::Gmail& gmail, const Json& source, const OutgoingAuthority& authority) {
  // The entry and config_generation are read under one lock, so they belong to the same moment.
  // The pair is copied out, which leaves no reference into the table after the return.
  auto lock = gmail::lock_gmail_state(gmail);
  if (!lock) return propagate(lock);
  const auto& index = (*lock)->read_tables.preview_table;
  auto entry = index.find(request_text(source, "id"));
  if (entry == index.end()) return fail(kSourceUnavailable);
  // An entry counts only for the same account, the revision named in the request and the present
  // configuration. For example, an entry recorded at change count 4 is refused once
  // config_generation is 5, even if its id and revision still match.
  if (entry->second.account_id != authority.account.id ||
      entry->second.source_revision != request_text(source, "source_revision") ||
      entry->second.account_change_count != (*lock)->config_generation) {
    return fail(kOutgoingSourceChanged);
  }
  return SourcePair{entry->second.provider_message_id, entry->second.source_revision};
}

// The draft's attachments in its order: a resumed operation's stored blob as it is, else a held blob of
// this account, source and window that is not too old.
Result<std::vector<BlobData>> collect_blobs(OutgoingSide& side, const DraftInput& draft, const Call& call,
                                            const OutgoingAuthority& authority, const std::vector<BlobData>& resumed) {
  auto store = side.store.lock();
  if (!store) return fail(kOutgoingBusy);
  // Read once, so that all blobs of the draft are judged at the same moment.
  const auto now = side.clock->monotonic_now();
  std::vector<BlobData> blobs;
  for (const auto& id : draft.blob_ids) {
    // Resumed blobs are looked up first and skip the checks below: they come from the stored
    // operation and need not be in the memory store any longer.
    auto earlier = std::find_if(resumed.begin(), resumed.end(), [&](const BlobData& b) { return b.id == id; });
    if (earlier != resumed.end()) {
      blobs.push_back(*earlier);
      continue;
    }
    auto held = (*store)->blobs.find(id);
    if (held == (*store)->blobs.end()) return fail(kBlobUnavailable);
    const HeldBlob& blob = held->second;
    // An age of exactly kHeldBlobSeconds still passes; the first whole second beyond it is
    // refused. One failing blob ends the collection, so a draft is never prepared with part of its
    // attachments.
    if (blob.account_id != authority.account.id || blob.source_digest != authority.source_digest ||
        blob.window_key != authority.gate->session_key ||
        whole_seconds_between(blob.created, now) > kHeldBlobSeconds) {
      return fail(kBlobChanged);
    }
    auto data = BlobData::create(call.account, blob.id, blob.filename, blob.media_type, blob.bytes, blob.sha256);
    if (!data) return transmit_outgoing_code(data.error());
    blobs.push_back(std::move(*data));
  }
  return blobs;
}

// Local checks come first, then the provider calls, then the engine steps that freeze and verify
// the operation. The source comes from the resumed operation when resume_operation_id is present,
// and the request's "source" is then not looked at; otherwise it comes from the read index. With
// neither, pair and context stay empty.
Result<Json> prepare(const gmail::SharedGmail& gmail, OutgoingSide& side, const Json& request,
                     const SharedAuthority& authority, const Call& call) {
  auto draft = read_draft_input(request["draft"]);
  if (!draft) return fail(kOutgoingRequestHeld);

  std::optional<SourcePair> pair;
  std::vector<BlobData> resumed;
  if (request.contains("resume_operation_id")) {
    const std::string& earlier_id = request_text(request, "resume_operation_id");
    auto earlier = load_resumable_operation(*call.engine, earlier_id, call.account, call.live);
    if (!earlier) return transmit_outgoing_code(earlier.error());
    // Compared before the stored inputs are taken, so a draft of another kind cannot pick up this
    // operation's attachments.
    if (earlier->authored.kind != draft->kind) return fail(kKindChanged);
    auto inputs = take_resumed_inputs(*call.engine, earlier_id, call.account, call.live);
    if (!inputs) return transmit_outgoing_code(inputs.error());
    resumed = std::move(*inputs);
    if (earlier->source) pair = SourcePair{earlier->source->provider_id, earlier->source->source_revision};
  } else if (request.contains("source")) {
    auto indexed = indexed_source(*gmail, request["source"], *authority);
    if (!indexed) return propagate(indexed);
    pair = std::move(*indexed);
  }

  auto blobs = collect_blobs(side, *draft, call, *authority, resumed);
  if (!blobs) return propagate(blobs);
  // Collecting the inputs may have taken time, so the authority is checked again before the first
  // provider call.
  if (auto ok = check_outgoing_authority(*authority); !ok) return propagate(ok);
  // No callback is given, so the access token is not handed out here; only the success of the call
  // matters.
  auto profile = gmail::with_gmail_access(*gmail, authority->account.id, authority_check(authority), nullptr);
  if (!profile) return propagate(profile);

  std::optional<ContextData> context;
  if (pair) {
    // The recorded pair says only which message and revision were meant; the context that gets
    // frozen comes from this fresh look at the source.
    auto fresh = resolve_reply_source(authority, call.account, pair->provider_message_id, pair->source_revision,
                                      draft->kind == Kind::REPLY);
    if (!fresh) return propagate(fresh);
    context = std::move(*fresh);
  }
  auto prepared = prepare_operation(*call.engine, call.account, context, *draft, *blobs, kPreparePolicy, call.window,
                                    call.now(), kConfirmationLifetime, call.live);
  if (!prepared) return transmit_outgoing_code(prepared.error());
  // Uses the same account, window and context that were just given to prepare_operation, so the
  // verification runs against what confirm will have to rebuild.
  const ConfirmBinding binding{call.account, call.window, context};
  auto verified = verify_prepared_operation(*call.engine, *prepared, binding, call.now(), call.live);
  if (!verified) return transmit_outgoing_code(verified.error());

  Json answer = outgoing_answer_head(request_text(request, "action"));
  answer["account_id"] = authority->account.id;
  answer["generation"] = authority->generation;
  answer["operation_id"] = prepared->operation_id;
  answer["preview_sha256"] = prepared->preview_sha256;
  answer["expires_at"] = prepared->expires_at;
  answer["preview"] = Json(to_json(prepared->preview));
  // The token is the result of verify_prepared_operation, so an operation that fails verification
  // never reaches the owner with a token.
  answer["confirm_token"] = *verified;
  answer["requires_confirmation"] = true;
  return answer;
}

// The request supplies only the operation id, the preview digest and the token. Kind and source
// come from the saved operation, so the request cannot point the send at another source.
Result<Json> confirm(const gmail::SharedGmail& gmail, const Json& request, const SharedAuthority& authority,
                     const Call& call) {
  const std::string& operation_id = request_text(request, "operation_id");
  auto saved = load_resumable_operation(*call.engine, operation_id, call.account, call.live);
  if (!saved) return transmit_outgoing_code(saved.error());
  std::optional<ContextData> context;
  if (saved->source) {
    // Resolved again because the source may have changed since the prepare; a failure here stops
    // before the token is checked and before anything is sent.
    auto fresh = resolve_reply_source(authority, call.account, saved->source->provider_id,
                                      saved->source->source_revision, saved->authored.kind == Kind::REPLY);
    if (!fresh) return propagate(fresh);
    context = std::move(*fresh);
  }
  const ConfirmBinding binding{call.account, call.window, context};
  // Must succeed before an access token is requested; its result is what send_operation takes.
  auto confirmed = confirm_operation(*call.engine, operation_id, request_text(request, "preview_sha256"),
                                     request_text(request, "confirm_token"), binding, call.now(), call.live);
  if (!confirmed) return transmit_outgoing_code(confirmed.error());

  // The callback gets only a view of the access token, so it is copied into a SecretText that
  // lives beyond the call and is then moved into the delivery function.
  gmail::SecretText token;
  auto access = gmail::with_gmail_access(*gmail, authority->account.id, authority_check(authority),
                                         [&token](std::string_view access_token) -> Status {
                                           token = gmail::SecretText(std::string(access_token));
                                           return {};
                                         });
  if (!access) return propagate(access);
  // Takes the same binding as the confirmation but a new time, since the access call in between
  // may have been slow.
  auto receipt = send_operation(*call.engine, *confirmed, binding, call.now(), call.live,
                                deliver_through_gmail(authority, std::move(token)));
  if (!receipt) return transmit_outgoing_code(receipt.error());

  Json answer = outgoing_answer_head(request_text(request, "action"));
  answer["account_id"] = authority->account.id;
  answer["receipt"] = to_json(*receipt);
  answer["retry_available"] = false;
  return answer;
}

}  // namespace

// Every action other than "outgoing_prepare" takes the confirm road, so the caller must pass only
// the two delivery actions.
Result<Json> handle_outgoing_delivery(const gmail::SharedGmail& gmail, OutgoingSide& side, const Json& request,
                                      const SharedAuthority& authority) {
  auto call = common_steps(gmail, side, authority);
  if (!call) return propagate(call);
  if (request_text(request, "action") == "outgoing_prepare") return prepare(gmail, side, request, authority, *call);
  return confirm(gmail, request, authority, *call);
}

}  // namespace tolva::outgoing
