/*
 * Opens the outgoing journal for one owner and keeps one engine at a time in charge of it. Opening
 * runs under the journal lock: it binds the owner, settles records left by an earlier process and
 * then writes a new session id. Later work goes through lock_engine_journal, which compares owner
 * and session with the files, so an older engine is refused once another has claimed the journal.
 * The engine also holds the key that signs confirmations and a mutex-guarded table of remembered
 * outcomes, while OutgoingEngineSlot keeps the result of the first opening for later callers.
 */
#include "src/outgoing/engine.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/outgoing/composition.hpp"

namespace tolva::outgoing {

namespace {


// The length is counted in Unicode scalars, not bytes; a binding that cannot be counted, is empty
// or holds a control character is refused.
bool is_owner_binding(std::string_view binding) {
  auto count = base::scalar_count(binding);
  return count && *count >= 1 && *count <= kOwnerBindingLimit && !base::contains_control(binding);
}

// The owner file: written when missing, else it must name this owner.
Status bind_owner(const JournalLock& lock, const std::string& owner_id, base::RandomSource& random) {
  auto stored = journal_file_equals(lock, kOwnerFileName, owner_id);
  if (!stored) return propagate(stored);
  switch (*stored) {
    case base::StoredMatch::Absent:
      return write_private_record(lock, kOwnerFileName, std::nullopt, owner_id, CustodyGuard::none(), random);
    case base::StoredMatch::Same:
      return {};
    case base::StoredMatch::Different:
      break;
  }
  return fail("JOURNAL_OWNER_CHANGED");
}

// No record stays SENDING: its process stopped during a send whose outcome nobody knows, so it becomes
// UNKNOWN/INTERRUPTED and is never sent again. Finished records are written back unchanged, in the form
// this version writes; PREPARED ones stay as they are (their old session can no longer confirm them).
Status recover_records(const RecordBinding& binding, const JournalLock& lock, base::RandomSource& random) {
  auto names = list_journal(lock);
  if (!names) return propagate(names);
  for (const auto& name : *names) {
    auto stored = read_operation_record(binding, lock, name);
    // One record that cannot be read stops the recovery and with it the opening, before a new
    // session is claimed.
    if (!stored) return propagate(stored);
    Record record = std::move(stored->record);
    if (record.state == DeliveryState::PREPARED) continue;
    if (record.state == DeliveryState::SENDING) {
      record.state = DeliveryState::UNKNOWN;
      record.reason = FailureReason::INTERRUPTED;
    }
    // Passes the digest of the record as it was read, so the write is tied to that stored version.
    // Only the record was moved out of stored, which leaves the digest usable.
    auto written = write_operation_record(binding, lock, record, stored->sha256, CustodyGuard::none(), random);
    if (!written) return propagate(written);
  }
  return {};
}

// Replacing the session id is what shuts out an earlier engine: its next check_engine_session
// finds a foreign id. An existing file must hold 32 lowercase hex characters; other content is
// reported and not overwritten.
Status claim_session(const JournalLock& lock, const std::string& session_id, base::RandomSource& random) {
  auto file = read_journal_file(lock, kSessionFileName);
  if (!file) return propagate(file);
  Expectation expected;
  if (*file) {
    if (!is_lower_hex((*file)->bytes, 32)) return fail("JOURNAL_SESSION_CUSTODY");
    expected = (*file)->sha256;
  }
  return write_private_record(lock, kSessionFileName, expected, session_id, CustodyGuard::none(), random);
}

}  // namespace

// The owner file thus holds 64 hex characters instead of the binding itself, and the fixed prefix
// keeps this digest apart from other hashes of the same binding.
std::string outgoing_owner_id(std::string_view binding) {
  return sha256_hex("TOLVA_OUTGOING_OWNER_V1|" + std::string(binding));
}

OutgoingEngine::OutgoingEngine(PrivateRoot root, std::string owner_id, std::string session_id, std::string key,
                               base::RandomSource& random, const base::Clock& clock)
    : root_(std::move(root)),
      owner_id_(std::move(owner_id)),
      session_id_(std::move(session_id)),
      confirmation_key_(std::move(key)),
      binding_{owner_id_, check_frozen_message},
      random_(random),
      clock_(clock) {}

Result<std::shared_ptr<OutgoingEngine>> OutgoingEngine::open(std::string_view path, std::string_view binding,
                                                              base::RandomSource& random, const base::Clock& clock) {
  auto root = PrivateRoot::open(path);
  if (!root) return propagate(root);
  if (!is_owner_binding(binding)) return fail("INVALID_NATIVE_OWNER");
  std::string owner_id = outgoing_owner_id(binding);
  // 16 bytes give the 32 hex characters that claim_session demands of a stored id.
  std::string session_id = base::hex_encode(random.bytes(16));
  // The key is not written to the journal, so confirmations signed by an earlier engine do not
  // verify under a new one.
  std::string key = random.bytes(32);
  std::shared_ptr<OutgoingEngine> engine(
      new OutgoingEngine(std::move(*root), std::move(owner_id), std::move(session_id), std::move(key), random, clock));

  // Held until the return, so the three steps below count as one for other lock holders. The owner
  // is bound first, so another owner's records are never rewritten, and the session is claimed
  // last, so a failed opening leaves the previous session id in place.
  auto lock = lock_journal(engine->root_, clock);
  if (!lock) return propagate(lock);
  if (auto ok = bind_owner(*lock, engine->owner_id_, random); !ok) return propagate(ok);
  if (auto ok = recover_records(engine->binding_, *lock, random); !ok) return propagate(ok);
  if (auto ok = claim_session(*lock, engine->session_id_, random); !ok) return propagate(ok);
  return engine;
}

OutgoingEngine::~OutgoingEngine() { sodium_memzero(confirmation_key_.data(), confirmation_key_.size()); }

// HMAC-SHA-256 under the engine's key; the 32-byte result becomes 64 hex characters.
std::string OutgoingEngine::sign(std::string_view message) const {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(confirmation_key_.data()),
                              confirmation_key_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The state is derived from the key, so it is wiped as well.
  sodium_memzero(&state, sizeof state);
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

std::optional<OperationStatus> OutgoingEngine::remembered_outcome(const std::string& operation_id) const {
  std::lock_guard guard(remembered_mutex_);
  auto it = remembered_.find(operation_id);
  if (it == remembered_.end()) return std::nullopt;
  // Returned as a copy, so the caller holds nothing that the mutex protects.
  return it->second;
}

void OutgoingEngine::remember_outcome(const OperationStatus& status) {
  std::lock_guard guard(remembered_mutex_);
  remembered_.insert_or_assign(status.receipt.operation_id, status);
}

// The session is checked after the lock is taken. Since open claims a session under the same lock,
// no other engine can take over between this check and the release.
Result<JournalLock> lock_engine_journal(const OutgoingEngine& engine) {
  auto lock = lock_journal(engine.root(), engine.clock());
  if (!lock) return propagate(lock);
  if (auto ok = check_engine_session(engine, *lock); !ok) return propagate(ok);
  return lock;
}

Status check_engine_session(const OutgoingEngine& engine, const JournalLock& lock) {
  if (auto ok = check_journal_lock(lock); !ok) return ok;
  auto owner = read_journal_bytes(lock, kOwnerFileName);
  if (!owner) return propagate(owner);
  // A missing owner or session file is treated like a foreign one.
  if (!*owner || **owner != engine.owner_id()) return fail("ENGINE_SESSION_REPLACED");
  auto session = read_journal_bytes(lock, kSessionFileName);
  if (!session) return propagate(session);
  if (!*session || **session != engine.session_id()) return fail("ENGINE_SESSION_REPLACED");
  return {};
}

// The first result is kept, a failure included, so open runs once per slot and later callers get
// the same engine or the same error. The mutex is held during the opening, so callers arriving
// together cannot open two engines, of which the second would shut out the first.
Result<std::shared_ptr<OutgoingEngine>> OutgoingEngineSlot::get_or_open(const Opener& open) {
  std::lock_guard guard(mutex_);
  if (!result_) result_ = open();
  return *result_;
}

Result<std::shared_ptr<OutgoingEngine>> open_outgoing_engine(const EngineOpenInputs& inputs,
                                                              base::RandomSource& random, const base::Clock& clock) {
  if (!inputs.owner_binding) return fail("TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED");
  const std::string path = inputs.gmail_folder + "/" + std::string(kJournalFolderName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("TRANSMIT_OUTGOING_STORAGE_CUSTODY");
    // One level only: the Gmail folder itself must already be there. A folder made meanwhile is fine.
    auto made = base::make_dir(path, 0700);
    if (!made && made.error().kind != base::FsFailure::Exists) return fail("TRANSMIT_OUTGOING_STORAGE_CUSTODY");
  }
  // No check given is a refusal: the folder must never be used because nobody looked at it.
  if (!inputs.check_private_dir) return fail("TRANSMIT_OUTGOING_STORAGE_CUSTODY");
  // Runs for a folder just made as well as for one already there; a returned text is the refusal
  // and goes out unchanged.
  if (auto refused = inputs.check_private_dir(path)) return std::unexpected(*refused);
  auto engine = OutgoingEngine::open(path, *inputs.owner_binding, random, clock);
  // An engine code such as JOURNAL_OWNER_CHANGED becomes TRANSMIT_OUTGOING_JOURNAL_OWNER_CHANGED.
  if (!engine) return std::unexpected("TRANSMIT_OUTGOING_" + engine.error());
  return engine;
}

}  // namespace tolva::outgoing
