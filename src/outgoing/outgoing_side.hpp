#pragma once

// What the outgoing side keeps beside a Gmail state for the life of the process: the slot of the one
// outgoing engine, and the blob store with its own lock, which holds the attachments waiting for a
// prepare and at most one pending import of earlier drafts. Nothing of it is ever written to disk.
//
// Lock order: the blob store lock before the Gmail lock (a live check made under the blob store lock
// takes the Gmail lock); never the other way round, and neither across a provider request.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/base/guarded.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/private_read.hpp"
#include "src/outgoing/engine.hpp"

namespace tolva::outgoing {

inline constexpr std::size_t kHeldBlobLimit = 16;
inline constexpr std::uint64_t kHeldBlobBytes = 5'242'880;
inline constexpr std::uint64_t kHeldTotalBytes = 16'777'216;
// A blob older than this many whole seconds is dropped at the next store and refused by a prepare.
inline constexpr std::int64_t kHeldBlobSeconds = 299;

// One attachment held between outgoing_blob (or outgoing_blob_import) and a prepare.
struct HeldBlob {
  std::string id;  // "blob-" + 64 lower hex
  std::string account_id;
  std::string source_digest;
  std::string window_key;
  std::string filename;
  std::string media_type;
  std::string bytes;
  std::string sha256;
  std::chrono::steady_clock::time_point created{};
};

// The first step of an import of earlier drafts, waiting for its confirmation.
struct LegacyImportHandle {
  std::string handle;         // "legacy-import-" + 64 lower hex
  std::string sha256;         // the drafts file digest the prepare proved
  std::string confirm_token;  // 64 lower hex
  std::string window_key;
  gmail::PrivateFileSnapshot store_proof;
  std::chrono::steady_clock::time_point created{};
};

struct BlobStore {
  std::map<std::string, HeldBlob> blobs;
  std::optional<LegacyImportHandle> pending_import;
};

struct OutgoingSide {
  // The Gmail state's random source and clock, kept here because the engine holds them by reference;
  // declared first so that they outlive the engine.
  std::shared_ptr<base::RandomSource> random;
  std::shared_ptr<const base::Clock> clock;
  OutgoingEngineSlot engine;
  base::Guarded<BlobStore> store;
};

// The outgoing side of this Gmail state: made on first use, the same object for every later call, and
// kept as long as the Gmail state lives.
std::shared_ptr<OutgoingSide> outgoing_side(const gmail::SharedGmail& gmail);

// Whole seconds from `from` to `now` (0 when `now` is earlier).
std::int64_t whole_seconds_between(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point now);

// The engine of this Gmail state, opened on first use over "outgoing-v1" in the Gmail folder, with the
// state's random source and clock; or the text of the one failed open, answered for the rest of the
// process.
Result<std::shared_ptr<OutgoingEngine>> outgoing_engine(const gmail::SharedGmail& gmail, OutgoingSide& side);

}  // namespace tolva::outgoing
