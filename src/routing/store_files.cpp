/*
 * Turns parsed JSON into store records and records back into JSON. On the way in, `members` first
 * maps an object or an array onto declared positions, and the readers then check the type at each
 * position, so both forms share one path. The turn store can also be read and written as text,
 * entry by entry, and both text routes must agree with the generic value route about shape and key
 * order. On the way out there are two encodings, one with sorted keys and one in declared order.
 */
#include "src/routing/store_files.hpp"

#include <array>
#include <span>

namespace tolva::routing {

namespace {

// The members of one record in declared order; the first `required` of them must be present, the rest
// may be left out (in the array form only from the end).
struct Shape {
  // The order of the names is part of the file format: it gives each value its place in the array
  // form and the index by which the readers fetch it.
  std::span<const std::string_view> names;
  std::size_t required;
};

// Member values by declared position (nullptr when left out), or nothing when the value does not have
// the record's shape.
std::optional<std::vector<const Json*>> members(const Json& value, const Shape& shape) {
  // Every position starts as nullptr, so a member that is left out can be told from one that is
  // present with a JSON null. The pointers lead into `value`, which must outlive the result.
  std::vector<const Json*> out(shape.names.size(), nullptr);
  if (value.is_array()) {
    // A frozen turn has 6 names of which 5 are required, so arrays of 5 or 6 values pass, while 4
    // or 7 are refused.
    if (value.size() < shape.required || value.size() > shape.names.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t i = 0;
    while (i < shape.names.size() && shape.names[i] != it.key()) ++i;
    // The search ran past the last name, so this key is unknown and the whole record is refused.
    if (i == shape.names.size()) return std::nullopt;
    out[i] = &it.value();
  }
  // Only the object form needs this pass, since the size check has already covered the required
  // positions of an array.
  for (std::size_t i = 0; i < shape.required; ++i) {
    if (out[i] == nullptr) return std::nullopt;
  }
  return out;
}

std::unexpected<std::string> unreadable() { return fail(kStoreUnreadable); }

// A member that was left out and one that is no string give the same empty answer, so callers need
// a single test for both.
std::optional<std::string> text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

constexpr std::array<std::string_view, 2> kProofNames = {"context", "status"};
constexpr std::array<std::string_view, 2> kThreadGrantNames = {"thread_id", "proof"};
constexpr std::array<std::string_view, 4> kOwnerNames = {"schema", "binding", "generation", "grants"};
constexpr std::array<std::string_view, 3> kThreadNames = {"schema", "binding", "grants"};
// `expected_lease_id` may be missing and therefore has to stand last: `members` demands the
// leading names and lets only the tail be absent.
constexpr std::array<std::string_view, 6> kFrozenNames = {"client_message_id", "turn_id", "thread_id",
                                                          "payload_sha256", "context", "expected_lease_id"};
constexpr std::array<std::string_view, 3> kClosedNames = {"client_message_id", "thread_id", "payload_sha256"};
constexpr std::array<std::string_view, 4> kTurnNames = {"schema", "binding", kTurnsMember, kClosedAttemptsMember};

Result<Proof> read_proof(const Json& value) {
  auto m = members(value, {kProofNames, 2});
  if (!m) return unreadable();
  auto status = text((*m)[1]);
  if (!status) return unreadable();
  // Both positions are required, so neither pointer is null here. The context is taken as any JSON
  // value and the status as any string.
  return Proof{*(*m)[0], *status};
}

Result<ThreadGrant> read_thread_grant(const Json& value) {
  auto m = members(value, {kThreadGrantNames, 2});
  if (!m) return unreadable();
  auto thread_id = text((*m)[0]);
  if (!thread_id) return unreadable();
  auto proof = read_proof(*(*m)[1]);
  if (!proof) return unreadable();
  return ThreadGrant{*thread_id, std::move(*proof)};
}

// One element that its reader refuses makes the whole list unreadable; no shortened list is
// answered. An empty array gives an empty list, but a missing member or a JSON null is refused.
template <class T, class Reader>
Result<std::vector<T>> read_list(const Json* value, Reader reader) {
  if (value == nullptr || !value->is_array()) return unreadable();
  std::vector<T> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    auto item = reader(element);
    if (!item) return unreadable();
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Frozen> read_frozen(const Json& value) {
  auto m = members(value, {kFrozenNames, 5});
  if (!m) return unreadable();
  Frozen turn;
  auto client_message_id = text((*m)[0]);
  auto turn_id = text((*m)[1]);
  auto thread_id = text((*m)[2]);
  auto payload = text((*m)[3]);
  if (!client_message_id || !turn_id || !thread_id || !payload) return unreadable();
  turn.client_message_id = *client_message_id;
  turn.turn_id = *turn_id;
  turn.thread_id = *thread_id;
  turn.payload_sha256 = *payload;
  turn.context = *(*m)[4];
  // The pointer test separates the three cases: a member left out keeps the optional empty, a JSON
  // null is stored as a null value, and a string is stored as the id. Any other type refuses the
  // turn.
  if (const Json* lease = (*m)[5]) {
    if (!lease->is_null() && !lease->is_string()) return unreadable();
    turn.expected_lease_id = *lease;
  }
  return turn;
}

Result<ClosedOnceAttempt> read_closed(const Json& value) {
  auto m = members(value, {kClosedNames, 3});
  if (!m) return unreadable();
  auto client_message_id = text((*m)[0]);
  auto thread_id = text((*m)[1]);
  auto payload = text((*m)[2]);
  if (!client_message_id || !thread_id || !payload) return unreadable();
  return ClosedOnceAttempt{*client_message_id, *thread_id, *payload};
}

}  // namespace

Result<OwnerFile> read_owner_file(const Json& value) {
  auto m = members(value, {kOwnerNames, 4});
  if (!m) return unreadable();
  auto schema = text((*m)[0]);
  auto binding = text((*m)[1]);
  auto generation = base::json_as_u64(*(*m)[2]);
  if (!schema || !binding || !generation) return unreadable();
  auto grants = read_list<Proof>((*m)[3], read_proof);
  if (!grants) return unreadable();
  return OwnerFile{*schema, *binding, *generation, std::move(*grants)};
}

Result<ThreadFile> read_thread_file(const Json& value) {
  auto m = members(value, {kThreadNames, 3});
  if (!m) return unreadable();
  auto schema = text((*m)[0]);
  auto binding = text((*m)[1]);
  if (!schema || !binding) return unreadable();
  auto grants = read_list<ThreadGrant>((*m)[2], read_thread_grant);
  if (!grants) return unreadable();
  return ThreadFile{*schema, *binding, std::move(*grants)};
}

Result<TurnFile> read_turn_file(const Json& value) {
  auto m = members(value, {kTurnNames, 3});
  if (!m) return unreadable();
  auto schema = text((*m)[0]);
  auto binding = text((*m)[1]);
  if (!schema || !binding) return unreadable();
  auto turns = read_list<Frozen>((*m)[2], read_frozen);
  if (!turns) return unreadable();
  std::vector<ClosedOnceAttempt> closed;
  // A turn file without this member reads as one with no closed attempts. A JSON null in its place
  // is not treated as missing: the pointer is set, and read_list refuses it.
  if ((*m)[3] != nullptr) {
    auto attempts = read_list<ClosedOnceAttempt>((*m)[3], read_closed);
    if (!attempts) return unreadable();
    closed = std::move(*attempts);
  }
  return TurnFile{*schema, *binding, std::move(*turns), std::move(closed)};
}

// The parser hands over the elements of the two lists while it reads, and read_turn_file then
// checks what is left of the root. Since entries go out before that last check, a failure can
// follow after some were already delivered.
Result<TurnFileHead> read_turn_file_text(std::string_view text, const TurnEntries& entries) {
  bool malformed = false;
  bool attempts_read = false;
  std::vector<Frozen> waiting;
  // Clearing the buffer after delivery lets this run a second time, at the end of the read,
  // without handing any turn over twice.
  auto hand_waiting = [&] {
    for (Frozen& turn : waiting) entries.turn(std::move(turn));
    waiting.clear();
  };
  const base::ElementHandoff handoff{
      .element =
          [&](std::string_view member, Json&& element) {
            // After the first bad entry the parser still runs on, but nothing more is delivered;
            // the flag turns the result into a refusal afterwards.
            if (malformed) return;
            if (member == kClosedAttemptsMember) {
              auto attempt = read_closed(element);
              if (!attempt) {
                malformed = true;
                return;
              }
              entries.closed(std::move(*attempt));
            } else if (member == kTurnsMember) {
              auto turn = read_frozen(element);
              if (!turn) {
                malformed = true;
                return;
              }
              // If the text has two turns and then one attempt, both turns wait, the attempt goes
              // out at once, and the end of the attempts member releases the two turns. With the
              // attempts first, each turn goes straight out.
              if (attempts_read) {
                entries.turn(std::move(*turn));
              } else {
                waiting.push_back(std::move(*turn));
              }
            }
            // The elements of any other member are refused with the shape below.
          },
      .member_read =
          [&](std::string_view member) {
            if (member != kClosedAttemptsMember) return;
            attempts_read = true;
            if (!malformed) hand_waiting();
          }};
  auto value = base::parse_json(text, {}, handoff);
  if (!value || malformed) return unreadable();
  // An object's entry arrays were handed over and stand empty here; the array form was read whole.
  auto file = read_turn_file(*value);
  if (!file) return unreadable();
  // For the array form these two loops deliver everything, attempts first. For the object form
  // both lists are empty, and the call between the loops releases the turns of a text that has no
  // attempts member at all.
  for (ClosedOnceAttempt& attempt : file->closed_once_attempts) entries.closed(std::move(attempt));
  hand_waiting();
  for (Frozen& turn : file->turns) entries.turn(std::move(turn));
  return TurnFileHead{std::move(file->schema), std::move(file->binding)};
}

Json proof_json(const Proof& proof) { return Json{{"context", proof.context}, {"status", proof.status}}; }

Json owner_file_json(const OwnerFile& file) {
  Json grants = Json::array();
  for (const Proof& proof : file.grants) grants.push_back(proof_json(proof));
  return Json{{"schema", file.schema}, {"binding", file.binding}, {"generation", file.generation}, {"grants", grants}};
}

Json thread_file_json(const ThreadFile& file) {
  Json grants = Json::array();
  for (const ThreadGrant& grant : file.grants) {
    grants.push_back(Json{{"thread_id", grant.thread_id}, {"proof", proof_json(grant.proof)}});
  }
  return Json{{"schema", file.schema}, {"binding", file.binding}, {"grants", grants}};
}

Json frozen_json(const Frozen& turn) {
  Json out = Json{{"client_message_id", turn.client_message_id}, {"turn_id", turn.turn_id},
                  {"thread_id", turn.thread_id},                 {"payload_sha256", turn.payload_sha256},
                  {"context", turn.context}};
  // An absent lease id must not be written as null, because read_frozen would bring it back as a
  // known null and the turn would no longer compare equal.
  if (turn.expected_lease_id) out["expected_lease_id"] = *turn.expected_lease_id;
  return out;
}

Json closed_once_json(const ClosedOnceAttempt& attempt) {
  return Json{{"client_message_id", attempt.client_message_id},
              {"thread_id", attempt.thread_id},
              {"payload_sha256", attempt.payload_sha256}};
}

Json turn_file_json(const TurnFile& file) {
  Json turns = Json::array();
  for (const Frozen& turn : file.turns) turns.push_back(frozen_json(turn));
  Json closed = Json::array();
  for (const ClosedOnceAttempt& attempt : file.closed_once_attempts) closed.push_back(closed_once_json(attempt));
  return Json{{"schema", file.schema}, {"binding", file.binding}, {"turns", turns}, {"closed_once_attempts", closed}};
}

namespace {

// Members in ascending byte order of their names, as the generic values above come out.
void write_frozen(const Frozen& turn, base::CompactWriter& out) {
  // The names must stay sorted by hand: "thread_id" comes before "turn_id" because h sorts before
  // u. A member added to frozen_json needs its sorted place here too, or the two texts differ.
  out.begin_object().name("client_message_id").text(turn.client_message_id).name("context").value(turn.context);
  if (turn.expected_lease_id) out.name("expected_lease_id").value(*turn.expected_lease_id);
  out.name("payload_sha256").text(turn.payload_sha256).name("thread_id").text(turn.thread_id);
  out.name("turn_id").text(turn.turn_id).end_object();
}

void write_closed_once(const ClosedOnceAttempt& attempt, base::CompactWriter& out) {
  out.begin_object().name("client_message_id").text(attempt.client_message_id);
  out.name("payload_sha256").text(attempt.payload_sha256).name("thread_id").text(attempt.thread_id).end_object();
}

}  // namespace

bool write_turn_file(std::string_view schema, std::string_view binding, const TurnMap& turns,
                     const ClosedOnceMap& closed_once, const std::function<bool(std::string_view part)>& write) {
  // One part's room, below malloc's mapping threshold: the same heap block serves every part of every save.
  std::string part;
  // This reserves 65536 + 16384 = 81920 bytes. A part is handed over only after a whole entry, so
  // it can pass 65536 by the length of that entry; a very long entry makes the string grow.
  part.reserve(kTurnTextPart + kTurnTextPart / 4);
  // Below the part size this only answers true, and the text keeps collecting. With `last` set,
  // the rest goes out whatever its size. The string is cleared rather than replaced because the
  // writer keeps appending to it.
  auto hand_over = [&](bool last) {
    if (part.size() < kTurnTextPart && !last) return true;
    const bool taken = write(part);
    part.clear();
    return taken;
  };
  base::CompactWriter out(part);
  // The sorted order of the root puts the attempts before the turns, so read_turn_file_text can
  // pass on the turns of such a file without making them wait.
  out.begin_object().name("binding").text(binding).name(kClosedAttemptsMember).begin_array();
  for (const auto& [key, attempt] : closed_once) {
    write_closed_once(attempt, out);
    if (!hand_over(false)) return false;
  }
  out.end_array().name("schema").text(schema).name(kTurnsMember).begin_array();
  for (const auto& [key, turn] : turns) {
    write_frozen(turn, out);
    if (!hand_over(false)) return false;
  }
  out.end_array().end_object();
  // The closing brackets are appended after the last size check, so there is still text to deliver
  // here, even for two empty maps.
  return hand_over(true);
}

namespace {

// OrderedJson keeps the order of insertion, so the order of these assignments is the order in the
// file.
base::OrderedJson proof_declared_json(const Proof& proof) {
  base::OrderedJson out = base::OrderedJson::object();
  out["context"] = base::OrderedJson(proof.context);
  out["status"] = proof.status;
  return out;
}

}  // namespace

// The assignments follow kOwnerNames, the same order that the array form uses.
base::OrderedJson owner_file_declared_json(const OwnerFile& file) {
  base::OrderedJson out = base::OrderedJson::object();
  out["schema"] = file.schema;
  out["binding"] = file.binding;
  out["generation"] = file.generation;
  out["grants"] = base::OrderedJson::array();
  for (const Proof& proof : file.grants) out["grants"].push_back(proof_declared_json(proof));
  return out;
}

base::OrderedJson thread_file_declared_json(const ThreadFile& file) {
  base::OrderedJson out = base::OrderedJson::object();
  out["schema"] = file.schema;
  out["binding"] = file.binding;
  out["grants"] = base::OrderedJson::array();
  for (const ThreadGrant& grant : file.grants) {
    base::OrderedJson item = base::OrderedJson::object();
    item["thread_id"] = grant.thread_id;
    item["proof"] = proof_declared_json(grant.proof);
    out["grants"].push_back(std::move(item));
  }
  return out;
}

Json turn_binding(const Frozen& turn) {
  return Json{{"turn_id", turn.turn_id},
              {"payload_sha256", turn.payload_sha256},
              {"client_message_id", turn.client_message_id},
              {"thread_id", turn.thread_id}};
}

std::optional<Json> find_turn_binding(const TurnMap& turns, const std::optional<std::string>& client_message_id,
                                      const std::optional<std::string>& turn_id) {
  if (!client_message_id && !turn_id) return std::nullopt;
  for (const auto& [key, turn] : turns) {
    // Either id is enough for a match. If key "a" holds turn id "t2" and key "b" holds "t1",
    // asking for message "b" with turn "t2" answers the binding of "a", which comes first in the
    // map.
    if ((client_message_id && turn.client_message_id == *client_message_id) || (turn_id && turn.turn_id == *turn_id)) {
      return turn_binding(turn);
    }
  }
  return std::nullopt;
}

Json collect_turn_bindings(const TurnMap& turns) {
  // Starting from an explicit array makes an empty map answer [] and not null.
  Json out = Json::array();
  for (const auto& [key, turn] : turns) out.push_back(turn_binding(turn));
  return out;
}

}  // namespace tolva::routing
