#pragma once

// The three routing store files as records: the owner store (standing FOREVER grants), the thread store
// (grants for single threads) and the turn store (frozen turns and closed ONCE attempts), with their
// readers and the two encodings.
//
// Readers take a parsed JSON value. Each record is an object with exactly its members in any order, or
// an array of its members' values in declared order; a missing, unknown or mistyped member refuses the
// whole file ("ROUTING_STORE_UNREADABLE"). They check form only; Routing::load checks the content.
//
// Writers: `*_json` builds a generic value (keys come out sorted, the normal save); `write_turn_file`
// writes the text of the turn store's value without building it (the turn save, whose store grows with
// every turn);
// `*_declared_json` keeps each record's declared field order (the in-place rewrite), the decision context
// inside keeping sorted keys.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/decision_context.hpp"

namespace tolva::routing {

// The schema ids begin with the shell word.
inline constexpr std::string_view kOwnerSchema = "DESKTOP_OWNER_CONSENT_V1";
inline constexpr std::string_view kThreadSchema = "DESKTOP_THREAD_CONSENT_V1";
inline constexpr std::string_view kTurnSchema = "DESKTOP_ROUTING_TURNS_V1";

// The turn store's two lists of entries, members of its root object.
inline constexpr std::string_view kTurnsMember = "turns";
inline constexpr std::string_view kClosedAttemptsMember = "closed_once_attempts";

inline constexpr std::string_view kOwnerFileName = "routing_owner_v1.json";
inline constexpr std::string_view kThreadFileName = "routing_threads_v1.json";
inline constexpr std::string_view kTurnFileName = "routing_turns_v1.json";

struct OwnerFile {
  std::string schema;
  std::string binding;
  std::uint64_t generation = 0;
  std::vector<Proof> grants;
  friend bool operator==(const OwnerFile&, const OwnerFile&) = default;
};

struct ThreadFile {
  std::string schema;
  std::string binding;
  std::vector<ThreadGrant> grants;
  friend bool operator==(const ThreadFile&, const ThreadFile&) = default;
};

// One turn frozen before it was sent. `expected_lease_id`: absent (unknown), null, or an id text.
struct Frozen {
  std::string client_message_id;
  std::string turn_id;
  std::string thread_id;
  std::string payload_sha256;
  Json context;
  std::optional<Json> expected_lease_id;
  friend bool operator==(const Frozen& a, const Frozen& b) {
    return a.client_message_id == b.client_message_id && a.turn_id == b.turn_id && a.thread_id == b.thread_id &&
           a.payload_sha256 == b.payload_sha256 && base::json_equal(a.context, b.context) &&
           a.expected_lease_id.has_value() == b.expected_lease_id.has_value() &&
           (!a.expected_lease_id || base::json_equal(*a.expected_lease_id, *b.expected_lease_id));
  }
};

struct ClosedOnceAttempt {
  std::string client_message_id;
  std::string thread_id;
  std::string payload_sha256;
  friend bool operator==(const ClosedOnceAttempt&, const ClosedOnceAttempt&) = default;
};

struct TurnFile {
  std::string schema;
  std::string binding;
  std::vector<Frozen> turns;
  std::vector<ClosedOnceAttempt> closed_once_attempts;
  friend bool operator==(const TurnFile&, const TurnFile&) = default;
};

// Turns and closed attempts keyed by client_message_id (byte order).
using TurnMap = std::map<std::string, Frozen>;
using ClosedOnceMap = std::map<std::string, ClosedOnceAttempt>;

inline constexpr std::string_view kStoreUnreadable = "ROUTING_STORE_UNREADABLE";

Result<OwnerFile> read_owner_file(const Json& value);
Result<ThreadFile> read_thread_file(const Json& value);
Result<TurnFile> read_turn_file(const Json& value);

// The turn store read from its text entry by entry, with the form checks of read_turn_file, so that the
// whole store never stands as one value: every closed attempt and then every turn is handed over in file
// order (turns that come before the attempts in the text wait until the attempts are read). Answers the
// file's schema and binding, or "ROUTING_STORE_UNREADABLE" for text that is no JSON or that read_turn_file
// would refuse; the caller then drops what it was handed.
struct TurnFileHead {
  std::string schema;
  std::string binding;
};
struct TurnEntries {
  std::function<void(ClosedOnceAttempt&&)> closed;
  std::function<void(Frozen&&)> turn;
};
Result<TurnFileHead> read_turn_file_text(std::string_view text, const TurnEntries& entries);

Json proof_json(const Proof& proof);
Json owner_file_json(const OwnerFile& file);
Json thread_file_json(const ThreadFile& file);
Json frozen_json(const Frozen& turn);
Json closed_once_json(const ClosedOnceAttempt& attempt);
// expected_lease_id is left out when absent; closed_once_attempts is always written.
Json turn_file_json(const TurnFile& file);
// The compact text of a turn store holding these entries, written entry by entry straight from the maps
// and handed to `write` in parts of about kTurnTextPart bytes: joined, the parts are byte for byte
// compact_json(turn_file_json(file)) for the file with the same schema, binding and entries in key order.
// No entry is copied, and neither a JSON value nor a text of the whole store is made. Stops at the first
// part that `write` refuses (answers false), and then answers false.
inline constexpr std::size_t kTurnTextPart = 64 * 1024;
bool write_turn_file(std::string_view schema, std::string_view binding, const TurnMap& turns,
                     const ClosedOnceMap& closed_once, const std::function<bool(std::string_view part)>& write);

base::OrderedJson owner_file_declared_json(const OwnerFile& file);
base::OrderedJson thread_file_declared_json(const ThreadFile& file);

// The turn binding {turn_id, payload_sha256, client_message_id, thread_id} of a frozen turn.
Json turn_binding(const Frozen& turn);
// The first turn in key order whose client_message_id or turn_id equals the one given; none without ids.
std::optional<Json> find_turn_binding(const TurnMap& turns, const std::optional<std::string>& client_message_id,
                                      const std::optional<std::string>& turn_id);
// Every turn binding in key order.
Json collect_turn_bindings(const TurnMap& turns);

}  // namespace tolva::routing
