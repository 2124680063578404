#pragma once

// The outgoing engine: the one object per process through which mail is prepared, confirmed, sent,
// abandoned, listed and exported. Opening it binds the journal folder to the device's owner (owner
// file), turns every record an earlier process left SENDING into UNKNOWN/INTERRUPTED, and claims the
// folder for this engine (session file). Every later operation takes the journal lock and proves the
// folder is still this engine's (lock_engine_journal), so an engine whose folder another process opened
// since stops instead of writing beside it.
//
// Codes of the open: "INVALID_NATIVE_OWNER", "RANDOM_UNAVAILABLE", "JOURNAL_OWNER_CHANGED",
// "JOURNAL_SESSION_CUSTODY", and those of the private root, journal, record writer and record met on the
// way (a record that does not read makes the whole open fail). Code of the session check:
// "ENGINE_SESSION_REPLACED".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/journal_record.hpp"
#include "src/outgoing/operation_status.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kJournalFolderName = "outgoing-v1";
inline constexpr std::size_t kOwnerBindingLimit = 512;

// The delivery action's live mail authority (the owner gate plus an unchanged Gmail source): nothing, or
// the refusal. The engine reports any refusal as "LIVE_AUTHORITY_WITHDRAWN".
using LiveAuthority = std::function<std::optional<std::string>()>;

class OutgoingEngine {
 public:
  // Opens the journal folder `path` (it must exist, private) for the owner `binding`. `random` and `clock`
  // must outlive the engine.
  static Result<std::shared_ptr<OutgoingEngine>> open(std::string_view path, std::string_view binding,
                                                       base::RandomSource& random = base::system_random(),
                                                       const base::Clock& clock = base::system_clock());

  ~OutgoingEngine();
  OutgoingEngine(const OutgoingEngine&) = delete;
  OutgoingEngine& operator=(const OutgoingEngine&) = delete;

  const PrivateRoot& root() const { return root_; }
  const std::string& owner_id() const { return owner_id_; }
  const std::string& session_id() const { return session_id_; }
  const RecordBinding& record_binding() const { return binding_; }
  base::RandomSource& random() const { return random_; }
  const base::Clock& clock() const { return clock_; }

  // HMAC-SHA-256 of `message` under the confirmation key, which never leaves the engine.
  std::string sign(std::string_view message) const;

  // The status rows of sends whose final write failed, kept for the life of the process.
  std::optional<OperationStatus> remembered_outcome(const std::string& operation_id) const;
  void remember_outcome(const OperationStatus& status);

 private:
  OutgoingEngine(PrivateRoot root, std::string owner_id, std::string session_id, std::string key,
                 base::RandomSource& random, const base::Clock& clock);

  PrivateRoot root_;
  std::string owner_id_;
  std::string session_id_;
  std::string confirmation_key_;
  RecordBinding binding_;
  base::RandomSource& random_;
  const base::Clock& clock_;
  mutable std::mutex remembered_mutex_;
  std::map<std::string, OperationStatus> remembered_;
};

// "TOLVA_OUTGOING_OWNER_V1|" + binding, hashed: the journal's owner id.
std::string outgoing_owner_id(std::string_view binding);

// Takes the journal lock and proves the folder still belongs to this engine; the lock is released on a
// failure. Every engine operation calls it before it touches the journal.
Result<JournalLock> lock_engine_journal(const OutgoingEngine& engine);
// The lock still holds and the owner and session files still name this engine.
Status check_engine_session(const OutgoingEngine& engine, const JournalLock& lock);

// The process's one engine, or the failure of its one open attempt. Concurrent first callers wait for
// the single result; neither result is ever replaced.
class OutgoingEngineSlot {
 public:
  using Opener = std::function<Result<std::shared_ptr<OutgoingEngine>>()>;
  Result<std::shared_ptr<OutgoingEngine>> get_or_open(const Opener& open);

 private:
  std::mutex mutex_;
  std::optional<Result<std::shared_ptr<OutgoingEngine>>> result_;
};

// What opening the engine needs of the Gmail state.
struct EngineOpenInputs {
  std::string gmail_folder;                     // absolute; must exist
  std::optional<std::string> owner_binding;     // absent when the device's owner could not be bound
  // The Gmail folder rules for the journal folder's path: nothing, or the text to answer unchanged.
  std::function<std::optional<std::string>(const std::string& path)> check_private_dir;
};

// The slot's opener: creates "outgoing-v1" (0700) when missing, checks it and opens the engine. Failure
// texts: "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED", "TRANSMIT_OUTGOING_STORAGE_CUSTODY", a text of
// check_private_dir, or "TRANSMIT_OUTGOING_" + a code of OutgoingEngine::open.
Result<std::shared_ptr<OutgoingEngine>> open_outgoing_engine(const EngineOpenInputs& inputs,
                                                              base::RandomSource& random = base::system_random(),
                                                              const base::Clock& clock = base::system_clock());

}  // namespace tolva::outgoing
