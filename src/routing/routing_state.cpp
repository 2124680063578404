#include "src/routing/routing_state.hpp"

#include <utility>

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/private_files.hpp"
#include "src/base/utf8.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/routing_schemas.hpp"
#include "src/house_client/routing_wire.hpp"
#include "src/house_client/unix_private.hpp"

namespace tolva::routing {

namespace {

constexpr std::string_view kConsentHold = "CONSENT_STORE_HOLD";
constexpr std::string_view kTurnHold = "TURN_STORE_HOLD";
constexpr std::string_view kRewriteUnsafe = "REVOCATION_DENIAL_STORE_UNSAFE";

// ---------------------------------------------------------------------------------------------------
// The folder and its files, examined through descriptors

std::optional<base::DirChain> open_folder(const std::filesystem::path& folder) {
  auto chain = base::DirChain::open(folder.string(), /*create=*/false);
  if (!chain) return std::nullopt;
  return std::move(*chain);
}

bool identity_private_folder(const base::FileIdentity& id) {
  return id.is_directory() && (id.permissions() & 077) == 0 && id.owner_uid == base::effective_uid();
}

bool folder_private(const base::DirChain& chain) {
  auto id = chain.identity();
  return id && identity_private_folder(*id);
}

// The custody rules for an opened store file in its opened folder.
bool file_in_custody(const base::FileIdentity& folder, const base::FileIdentity& file) {
  if (!file.is_regular()) return false;
  if (!folder.is_directory() || (folder.permissions() & 077) != 0) return false;
  if ((file.permissions() & 077) != 0 || folder.owner_uid != base::effective_uid()) return false;
  return file.links == 1 && file.owner_uid == base::effective_uid();
}

enum class Entry { Absent, Refused, Present };

struct Examined {
  Entry entry = Entry::Absent;
  base::UniqueFd fd;
  base::FileIdentity identity;
};

// Absent when the name's status cannot be read; Refused when it cannot be opened without following a
// link, or the opened file is not the one named or fails custody.
Examined examine(const base::DirChain& chain, std::string_view name) {
  Examined out;
  auto named = base::identity_at(chain.fd(), name);
  if (!named) return out;
  out.entry = Entry::Refused;
  auto fd = base::open_file_at(chain.fd(), name);
  if (!fd) return out;
  auto opened = base::identity_of(fd->get());
  auto folder = chain.identity();
  if (!opened || !folder || opened->key() != named->key() || !file_in_custody(*folder, *opened)) return out;
  out.entry = Entry::Present;
  out.fd = std::move(*fd);
  out.identity = *opened;
  return out;
}

struct StoreBytes {
  Entry entry = Entry::Absent;
  std::string bytes;
};

// The whole file read from the opened descriptor.
StoreBytes read_store_bytes(const base::DirChain& chain, std::string_view name) {
  Examined examined = examine(chain, name);
  if (examined.entry != Entry::Present) return {examined.entry, {}};
  auto read = base::read_bounded(examined.fd.get(), house::kPrivateReadLimit);
  if (!read) return {Entry::Refused, {}};
  return {Entry::Present, std::move(read->bytes)};
}

struct StoreText {
  Entry entry = Entry::Absent;
  Json value;
};

// The whole file read and parsed as one JSON value.
StoreText read_store(const base::DirChain& chain, std::string_view name) {
  StoreBytes read = read_store_bytes(chain, name);
  if (read.entry != Entry::Present) return {read.entry, {}};
  auto parsed = base::parse_strict_value(read.bytes);
  if (!parsed) return {Entry::Refused, {}};
  return {Entry::Present, std::move(*parsed)};
}

bool satisfies(std::string_view definition, const std::string& text) {
  return static_cast<bool>(house::validate_definition(definition, Json(text)));
}

bool one_to_256(const std::string& text) {
  auto length = base::scalar_count(text);
  return length && *length >= 1 && *length <= 256;
}

// ---------------------------------------------------------------------------------------------------
// Adoption rules per store

bool owner_grant_valid(const Proof& proof, std::string_view binding) {
  if (!decision_context_valid(proof.context, binding)) return false;
  auto scope = proof.context.find("scope");
  return scope != proof.context.end() && *scope == "FOREVER" && known_status(proof.status);
}

std::optional<OwnerFile> adoptable_owner(const Json& value, const std::string& binding) {
  auto file = read_owner_file(value);
  if (!file || file->schema != kOwnerSchema || file->binding != binding) return std::nullopt;
  for (const Proof& proof : file->grants) {
    if (!owner_grant_valid(proof, binding)) return std::nullopt;
  }
  return std::move(*file);
}

enum class ThreadVerdict { Adopt, Foreign, Refuse };

ThreadVerdict judge_thread(const Json& value, const std::string& binding, ThreadFile& out) {
  auto file = read_thread_file(value);
  if (!file || file->schema != kThreadSchema) return ThreadVerdict::Refuse;
  if (file->binding != binding) return ThreadVerdict::Foreign;
  for (const ThreadGrant& grant : file->grants) {
    if (!thread_grant_valid(binding, grant)) return ThreadVerdict::Refuse;
  }
  out = std::move(*file);
  return ThreadVerdict::Adopt;
}

std::string turn_id_for(std::string_view binding, std::string_view client_message_id) {
  return "turn-" + base::json_digest(Json::array({std::string(binding), std::string(client_message_id)}));
}

// Takes the file's entries into the record in file order, each as it is read: every closed attempt up to
// the first that fails its checks, then every turn up to the first that fails (the entries before a
// failure stay). With TurnKeeping::check_only the turns are checked alike but not kept.
class TurnAdoption {
 public:
  TurnAdoption(Routing& record, TurnKeeping keeping) : record_(record), keeping_(keeping) {}

  void closed(ClosedOnceAttempt&& attempt) {
    if (!attempts_sound_) return;
    if (!satisfies("id", attempt.client_message_id) || !satisfies("id", attempt.thread_id) ||
        !satisfies("sha256", attempt.payload_sha256) || record_.closed_once.contains(attempt.client_message_id)) {
      attempts_sound_ = false;
      return;
    }
    std::string key = attempt.client_message_id;
    record_.closed_once.emplace(std::move(key), std::move(attempt));
  }

  void turn(Frozen&& turn) {
    if (!turns_sound_) return;
    const bool lease_ok = !turn.expected_lease_id || turn.expected_lease_id->is_null() ||
                          static_cast<bool>(house::validate_definition("id", *turn.expected_lease_id));
    if (!one_to_256(turn.client_message_id) || !one_to_256(turn.thread_id) ||
        turn.turn_id != turn_id_for(record_.binding, turn.client_message_id) ||
        !satisfies("sha256", turn.payload_sha256) || !context_valid(turn.context) ||
        !lease_ok || record_.closed_once.contains(turn.client_message_id) || repeated(turn.client_message_id)) {
      turns_sound_ = false;
      return;
    }
    if (keeping_ == TurnKeeping::check_only) return;
    std::string key = turn.client_message_id;
    record_.turns.emplace(std::move(key), std::move(turn));
  }

  bool sound() const { return attempts_sound_ && turns_sound_; }
  // Checking only, a turn came after one with a greater or equal id: whether it repeats an earlier one
  // is known only with every id at hand.
  bool undecided() const { return out_of_order_; }

  // Drops what was taken: the file is refused whole.
  void drop() {
    record_.closed_once.clear();
    record_.turns.clear();
  }

 private:
  // The turns sent under one grant share its context, which is checked once: a context equal to the last
  // one found valid is valid.
  bool context_valid(const Json& context) {
    if (valid_context_ && base::json_equal(context, *valid_context_)) return true;
    if (!decision_context_valid(context, record_.binding)) return false;
    valid_context_ = context;
    return true;
  }

  bool repeated(const std::string& client_message_id) {
    if (keeping_ == TurnKeeping::keep) return record_.turns.contains(client_message_id);
    // The save writes the turns in ascending byte order of their ids, so the last id tells a repetition.
    if (any_turn_ && !(last_id_ < client_message_id)) {
      out_of_order_ = true;
      return true;
    }
    any_turn_ = true;
    last_id_ = client_message_id;
    return false;
  }

  Routing& record_;
  TurnKeeping keeping_;
  bool attempts_sound_ = true;
  bool turns_sound_ = true;
  bool any_turn_ = false;
  bool out_of_order_ = false;
  std::string last_id_;
  std::optional<Json> valid_context_;
};

bool any_awaiting(const std::vector<Proof>& grants) {
  for (const Proof& proof : grants) {
    if (awaiting_house(proof.status)) return true;
  }
  return false;
}

bool any_awaiting(const std::vector<ThreadGrant>& grants) {
  for (const ThreadGrant& grant : grants) {
    if (awaiting_house(grant.proof.status)) return true;
  }
  return false;
}

void load_owner(const base::DirChain& chain, Routing& record) {
  StoreText text = read_store(chain, kOwnerFileName);
  if (text.entry == Entry::Absent) return;
  std::optional<OwnerFile> file;
  if (text.entry == Entry::Present) file = adoptable_owner(text.value, record.binding);
  if (!file) {
    record.hold = true;
    record.owner_store_ok = false;
    return;
  }
  record.owner_grants = std::move(file->grants);
  record.owner_generation = file->generation;
  if (any_awaiting(record.owner_grants)) record.hold = true;
}

void load_threads(const base::DirChain& chain, Routing& record) {
  StoreText text = read_store(chain, kThreadFileName);
  if (text.entry == Entry::Absent) return;
  ThreadFile file;
  const ThreadVerdict verdict =
      text.entry == Entry::Present ? judge_thread(text.value, record.binding, file) : ThreadVerdict::Refuse;
  if (verdict == ThreadVerdict::Foreign) return;
  if (verdict == ThreadVerdict::Refuse) {
    record.hold = true;
    record.thread_store_ok = false;
    return;
  }
  record.thread_grants = std::move(file.grants);
  if (any_awaiting(record.thread_grants)) record.hold = true;
}

// Whether the store's text holds a sound turn store for the record's binding, its entries taken in as
// `keeping` says; a refused file leaves none of them.
bool adopt_turn_text(std::string_view text, Routing& record, TurnKeeping keeping) {
  TurnAdoption adoption(record, keeping);
  auto head = read_turn_file_text(text, {.closed = [&](ClosedOnceAttempt&& a) { adoption.closed(std::move(a)); },
                                         .turn = [&](Frozen&& t) { adoption.turn(std::move(t)); }});
  if (!head || head->binding != record.binding || head->schema != kTurnSchema) {
    adoption.drop();
    return false;
  }
  if (!adoption.undecided()) return adoption.sound();
  // Turns in another order than the save's: the check is made again with every turn at hand.
  Routing whole;
  whole.binding = record.binding;
  const bool sound = adopt_turn_text(text, whole, TurnKeeping::keep);
  record.closed_once = std::move(whole.closed_once);
  return sound;
}

void load_turns(const base::DirChain& chain, Routing& record, TurnKeeping keeping) {
  StoreBytes read = read_store_bytes(chain, kTurnFileName);
  if (read.entry == Entry::Absent) return;
  if (read.entry != Entry::Present || !adopt_turn_text(read.bytes, record, keeping)) {
    record.hold = true;
    record.turn_store_ok = false;
  }
}

// ---------------------------------------------------------------------------------------------------
// Setting aside the stores of a binding that was left

struct StoreKind {
  std::string_view file;
  std::string_view schema;
};
constexpr StoreKind kStoreKinds[] = {
    {kOwnerFileName, kOwnerSchema}, {kThreadFileName, kThreadSchema}, {kTurnFileName, kTurnSchema}};

// The schema and binding members of a store file, whichever form it has.
std::optional<std::pair<std::string, std::string>> schema_and_binding(const Json& value) {
  const Json* schema = nullptr;
  const Json* binding = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("schema"); it != value.end()) schema = &*it;
    if (auto it = value.find("binding"); it != value.end()) binding = &*it;
  } else if (value.is_array() && value.size() >= 2) {
    schema = &value[0];
    binding = &value[1];
  }
  if (!schema || !binding || !schema->is_string() || !binding->is_string()) return std::nullopt;
  return std::pair{schema->get<std::string>(), binding->get<std::string>()};
}

std::string binding_label(const std::string& binding) {
  std::string label = binding.substr(0, 16);
  for (char c : label) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "unknown";
  }
  return label.empty() ? "unknown" : label;
}

// Under ".routing.lock", renames every store file that is a proper private record of its own kind
// written for a binding other than `binding` to a recovery name (never over an existing name), then
// syncs the folder. A rename moves the file whole, so a crash leaves it under one name or the other.
std::vector<SetAsideStore> set_aside_foreign_stores(const std::filesystem::path& store_dir,
                                                    const std::string& binding) {
  std::vector<SetAsideStore> moved;
  auto dir = house::open_private_dir(store_dir, /*create=*/false);
  if (!dir) return moved;
  auto lock = house::acquire_private_lock(*dir, house::kRoutingLock, house::kHouseLockWait);
  if (!lock) return moved;
  for (const StoreKind& kind : kStoreKinds) {
    if (!house::lock_still_binds(*dir, *lock)) break;
    auto bytes = house::read_private_record(**dir, kind.file);
    if (!bytes || !*bytes) continue;
    auto value = base::parse_strict_value(**bytes);
    if (!value) continue;
    auto head = schema_and_binding(*value);
    if (!head || head->first != kind.schema || head->second == binding) continue;
    const std::string recovery = base::random_temp_name(
        std::string(kind.file) + ".binding-" + binding_label(head->second) + "-", ".recovery", base::system_random());
    if (!base::rename_exclusive_at((*dir)->fd(), kind.file, recovery)) continue;
    moved.push_back(SetAsideStore{std::string(kind.file), recovery, head->second});
  }
  if (!moved.empty()) (void)base::sync_fd((*dir)->fd());
  return moved;
}

// ---------------------------------------------------------------------------------------------------
// Saving

// The entry at `name`: absent, or present and in custody. Refused otherwise.
Entry entry_custody(const base::DirChain& chain, std::string_view name) { return examine(chain, name).entry; }

bool folder_and_entry_writable(const std::filesystem::path& store_dir, std::string_view name) {
  auto chain = open_folder(store_dir);
  if (!chain || !folder_private(*chain)) return false;
  return entry_custody(*chain, name) != Entry::Refused;
}

Status save_consent_file(Routing& record, bool store_ok, std::string_view name, const Json& value) {
  auto hold = [&](std::string text) {
    record.hold = true;
    return fail(std::move(text));
  };
  if (!store_ok || !folder_and_entry_writable(record.store_dir, name)) return hold(std::string(kConsentHold));
  if (auto written = house::write_owner_record(record.store_dir / name, value); !written) {
    return hold(std::string(kConsentHold) + ":" + written.error().display());
  }
  return {};
}

bool matches(const base::DirChain& chain, std::string_view name, bool empty, const Json& expected) {
  StoreText text = read_store(chain, name);
  if (text.entry == Entry::Absent) return empty;
  if (text.entry == Entry::Refused) return false;
  return base::json_equal(text.value, expected);
}

// The turn file against the record's turn store, as `matches` compares, with each entry of the file
// compared as it is read to the record's entry at that place: neither side stands whole as a value.
bool turn_store_matches(const base::DirChain& chain, const Routing& record) {
  StoreBytes read = read_store_bytes(chain, kTurnFileName);
  if (read.entry == Entry::Absent) return record.turns.empty() && record.closed_once.empty();
  if (read.entry == Entry::Refused) return false;
  auto turn = record.turns.begin();
  auto attempt = record.closed_once.begin();
  bool entries_equal = true;
  const base::ElementHandoff handoff{.element = [&](std::string_view member, Json&& element) {
    if (!entries_equal) return;
    if (member == kTurnsMember) {
      entries_equal = turn != record.turns.end() && base::json_equal(element, frozen_json(turn->second));
      if (entries_equal) ++turn;
    } else if (member == kClosedAttemptsMember) {
      entries_equal =
          attempt != record.closed_once.end() && base::json_equal(element, closed_once_json(attempt->second));
      if (entries_equal) ++attempt;
    }
    // The elements of any other member: the file's value has a member the expected one lacks.
  }, .member_read = {}};
  auto value = base::parse_json(read.bytes, {}, handoff);
  if (!value || !entries_equal || turn != record.turns.end() || attempt != record.closed_once.end()) return false;
  // The rest of the file, its entry arrays standing empty, against the rest of the expected value.
  return base::json_equal(*value, turn_file_json(TurnFile{std::string(kTurnSchema), record.binding, {}, {}}));
}

Status rewrite_in_place(const Routing& record, bool store_ok, bool revoke_pending, std::string_view name,
                        const base::OrderedJson& value, const RewriteHook& hook) {
  auto unsafe = [] { return fail(kRewriteUnsafe); };
  auto system = [](const base::FsError& error) { return fail(error.message()); };
  if (!store_ok || !revoke_pending) return unsafe();
  auto chain = open_folder(record.store_dir);
  if (!chain || !folder_private(*chain) || entry_custody(*chain, name) != Entry::Present) return unsafe();

  auto named = base::identity_at(chain->fd(), name);
  if (!named) return system(named.error());
  auto fd = base::open_file_rw_at(chain->fd(), name);
  if (!fd) return system(fd.error());
  auto opened = base::identity_of(fd->get());
  if (!opened) return system(opened.error());
  auto folder = chain->identity();
  if (!folder) return system(folder.error());
  if (opened->key() != named->key() || !file_in_custody(*folder, *opened)) return unsafe();

  // The test hook runs before each step and may fail it: told after the step before.
  std::optional<base::FsError> stopped;
  auto before = [&](RewriteStep which) {
    if (!hook) return true;
    auto injected = hook(which);
    if (!injected) stopped = injected.error();
    return injected.has_value();
  };
  bool replaced_meanwhile = false;
  const base::Publication how{
      .mode = opened->permissions(),
      // Only the file that was opened and checked is replaced: its name is looked at right before the rename.
      .check =
          [&](const base::StagedFile&) {
            auto still = base::identity_at(chain->fd(), name);
            replaced_meanwhile = !still || still->key() != opened->key();
            return !replaced_meanwhile;
          },
      .after =
          [&](base::PublishStep done, const base::StagedFile&) {
            switch (done) {
              case base::PublishStep::create: return before(RewriteStep::Write);
              case base::PublishStep::write: return before(RewriteStep::Sync);
              case base::PublishStep::sync: return before(RewriteStep::Rename);
              case base::PublishStep::place: return before(RewriteStep::SyncFolder);
              default: return true;
            }
          }};
  const base::TempNameRule names{[] { return base::random_temp_name(".tolva-private-", ".tmp", base::system_random()); }, {}};
  auto placed = base::publish_file(chain->fd(), name, base::compact_json(value), names, how);
  if (replaced_meanwhile) return unsafe();
  if (!placed) return system(stopped.value_or(placed.error().error));
  return {};
}

}  // namespace

// -----------------------------------------------------------------------------------------------------

Routing Routing::load(const std::filesystem::path& store_dir, std::string binding, bool outside_routes_enabled,
                      TurnKeeping turns) {
  Routing record;
  record.store_dir = store_dir;
  record.binding = std::move(binding);
  record.session_generation = base::new_id("session");
  record.outside_routes_enabled = outside_routes_enabled;
  auto chain = open_folder(store_dir);
  const bool folder_ok = chain && folder_private(*chain);
  record.owner_store_ok = record.turn_store_ok = record.thread_store_ok = folder_ok;
  record.hold = !folder_ok;
  // A folder that cannot be opened without following a link has no files we could examine.
  if (!chain) return record;
  load_owner(*chain, record);
  load_threads(*chain, record);
  load_turns(*chain, record, turns);
  return record;
}

void Routing::rebind(Routing& record, const std::string& binding) {
  if (record.binding == binding) return;
  record.command_counter->fetch_add(1);
  std::vector<SetAsideStore> moved = set_aside_foreign_stores(record.store_dir, binding);
  Routing fresh = load(record.store_dir, binding, record.outside_routes_enabled);
  fresh.command_counter = record.command_counter;
  fresh.choice_generation = fresh.command_counter->load();
  fresh.set_aside = std::move(moved);
  record = std::move(fresh);
}

OwnerFile Routing::owner_file() const { return OwnerFile{std::string(kOwnerSchema), binding, owner_generation, owner_grants}; }

ThreadFile Routing::thread_file() const { return ThreadFile{std::string(kThreadSchema), binding, thread_grants}; }

TurnFile Routing::turn_file() const {
  TurnFile file{std::string(kTurnSchema), binding, {}, {}};
  for (const auto& [key, turn] : turns) file.turns.push_back(turn);
  for (const auto& [key, attempt] : closed_once) file.closed_once_attempts.push_back(attempt);
  return file;
}

std::string routing_binding(std::string_view device_id, const std::optional<std::string>& house_id) {
  return base::json_digest(Json::array({std::string(device_id), house_id ? Json(*house_id) : Json(nullptr)}));
}

bool store_folder_private(const std::filesystem::path& folder) {
  auto chain = open_folder(folder);
  return chain && folder_private(*chain);
}

bool store_file_in_custody(const std::filesystem::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return false;
  auto chain = open_folder(path.parent_path());
  return chain && folder_private(*chain) && entry_custody(*chain, path.filename().string()) == Entry::Present;
}

bool owner_store_sound(const Routing& record) {
  auto chain = open_folder(record.store_dir);
  if (!chain || !folder_private(*chain)) return false;
  StoreText text = read_store(*chain, kOwnerFileName);
  if (text.entry == Entry::Absent) {
    // Only a missing name is absent here; any other failure to examine it is unsound.
    auto named = base::identity_at(chain->fd(), kOwnerFileName);
    return !named && named.error().kind == base::FsFailure::NotFound && record.owner_grants.empty();
  }
  return text.entry == Entry::Present && adoptable_owner(text.value, record.binding).has_value();
}

bool thread_store_sound(const Routing& record) {
  auto chain = open_folder(record.store_dir);
  if (!chain || !folder_private(*chain)) return false;
  StoreText text = read_store(*chain, kThreadFileName);
  if (text.entry == Entry::Absent) {
    auto named = base::identity_at(chain->fd(), kThreadFileName);
    return !named && named.error().kind == base::FsFailure::NotFound && record.thread_grants.empty();
  }
  ThreadFile ignored;
  return text.entry == Entry::Present && judge_thread(text.value, record.binding, ignored) == ThreadVerdict::Adopt;
}

bool stores_match_memory(const Routing& record) {
  auto chain = open_folder(record.store_dir);
  if (!chain || !folder_private(*chain)) return false;
  return matches(*chain, kOwnerFileName, record.owner_grants.empty(), owner_file_json(record.owner_file())) &&
         matches(*chain, kThreadFileName, record.thread_grants.empty(), thread_file_json(record.thread_file())) &&
         turn_store_matches(*chain, record);
}

bool consent_store_held(const Routing& record) {
  if (!record.owner_store_ok || !record.turn_store_ok) return true;
  if (!store_folder_private(record.store_dir)) return true;
  if (!record.thread_store_ok) return true;
  return any_awaiting(record.owner_grants) || any_awaiting(record.thread_grants);
}

Status save_owner_store(Routing& record) {
  return save_consent_file(record, record.owner_store_ok, kOwnerFileName, owner_file_json(record.owner_file()));
}

Status save_thread_store(Routing& record) {
  return save_consent_file(record, record.thread_store_ok, kThreadFileName, thread_file_json(record.thread_file()));
}

Status save_turn_store(Routing& record) {
  auto hold = [&](std::string text) {
    record.hold = true;
    return fail(std::move(text));
  };
  if (!record.turn_store_ok || !folder_and_entry_writable(record.store_dir, kTurnFileName)) {
    return hold(std::string(kTurnHold));
  }
  // Written entry by entry into the file: the store holds every turn the owner sent, and a save makes no
  // second copy of it in memory.
  auto write = [&record](int fd) {
    base::FsResult<void> written;
    write_turn_file(kTurnSchema, record.binding, record.turns, record.closed_once, [&](std::string_view part) {
      written = base::write_all(fd, part);
      return written.has_value();
    });
    return written;
  };
  if (auto written = house::write_owner_record_with(record.store_dir / kTurnFileName, write); !written) {
    return hold(std::string(kTurnHold) + ":" + written.error().display());
  }
  return {};
}

Status rewrite_owner_store_in_place(const Routing& record, const RewriteHook& hook) {
  bool revoke_pending = false;
  for (const Proof& proof : record.owner_grants) revoke_pending = revoke_pending || proof.status == kStatusRevokePending;
  return rewrite_in_place(record, record.owner_store_ok, revoke_pending, kOwnerFileName,
                          owner_file_declared_json(record.owner_file()), hook);
}

Status rewrite_thread_store_in_place(const Routing& record, const RewriteHook& hook) {
  bool revoke_pending = false;
  for (const ThreadGrant& grant : record.thread_grants) {
    revoke_pending = revoke_pending || grant.proof.status == kStatusRevokePending;
  }
  return rewrite_in_place(record, record.thread_store_ok, revoke_pending, kThreadFileName,
                          thread_file_declared_json(record.thread_file()), hook);
}

}  // namespace tolva::routing
