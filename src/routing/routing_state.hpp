#pragma once

// `Routing`: the one in-memory record of turn routing (consent grants, the routing session, frozen turns
// and the hold flags) and the lifecycle of its three store files in the route-receipts folder.
//
// A store that cannot be trusted never stops the program: `load` never fails, it records the problem in
// `hold` and the three ok flags. Custody is judged on the opened folder and the opened file (descriptors
// walked from "/" without following links), never on a path checked and then opened again.
//
// The caller holds the `Routing` mutex (and, in the routing job, the House lock first) for every call.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/routing/decision_context.hpp"
#include "src/routing/store_files.hpp"

namespace tolva::routing {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A store file of a binding that was left, kept under another name in the same folder, byte for byte.
struct SetAsideStore {
  std::string file;           // e.g. "routing_owner_v1.json"
  std::string recovery_name;  // e.g. "routing_owner_v1.json.binding-<16 hex>-<32 hex>.recovery"
  std::string binding;        // the binding the file was written for
};

struct OwnerRequest;  // owner_dispatch.hpp

// What a load does with the turn store's entries: keeps them, or checks every one as it would before
// keeping it and keeps none (the checks before each command need only the verdict; a copy of every turn
// the owner ever sent, for every command, would make each command cost a second store).
enum class TurnKeeping { keep, check_only };

struct Routing {
  std::optional<std::uint64_t> command_generation;
  std::filesystem::path store_dir;
  std::string binding;
  std::vector<Proof> owner_grants;
  std::uint64_t owner_generation = 0;
  std::string session_generation;
  std::vector<ThreadGrant> thread_grants;
  std::optional<std::string> current_thread_id;
  std::uint64_t retry_generation = 0;
  std::optional<bool> retry_available;
  std::optional<Json> once_route;
  std::optional<Json> last_house_state;
  Counter command_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  TurnMap turns;
  ClosedOnceMap closed_once;
  std::uint64_t choice_generation = 0;
  bool outside_routes_enabled = true;
  bool local_private = false;
  bool hold = false;
  bool owner_store_ok = false;
  bool turn_store_ok = false;
  bool thread_store_ok = false;
  // Store files that the last rebind set aside (shown to the owner: nothing of them was lost).
  std::vector<SetAsideStore> set_aside;

  // Builds the record from the folder; never fails. With TurnKeeping::check_only its `turns` stay empty,
  // and its flags are those of a load that keeps them.
  static Routing load(const std::filesystem::path& store_dir, std::string binding, bool outside_routes_enabled,
                      TurnKeeping turns = TurnKeeping::keep);

  // With another binding: advances the counter, sets aside the store files written for any binding but
  // the new one (so that a re-pair does not hold consent for ever, and loses nothing), and replaces the
  // record by a fresh load that keeps the counter. With the same binding: nothing.
  static void rebind(Routing& record, const std::string& binding);

  // One routing command after the runner's checks (owner_dispatch.cpp): a changing command that a newer
  // owner choice overtook is refused, the stores on disk are verified again, then the command runs.
  Result<Json> execute(std::optional<std::uint64_t> captured, OwnerRequest& request);

  OwnerFile owner_file() const;
  ThreadFile thread_file() const;
  TurnFile turn_file() const;
};

// json_digest of [device_id, house_id or null].
std::string routing_binding(std::string_view device_id, const std::optional<std::string>& house_id);

// The folder, examined without following links: a directory without group or other bits, owned by the
// effective user. Any error answers false.
bool store_folder_private(const std::filesystem::path& folder);

// The entry at `path`: a regular file (not a link) with one link, no group or other bits, owned by the
// effective user, in a folder that passes store_folder_private. Judged on the opened file.
bool store_file_in_custody(const std::filesystem::path& path);

bool owner_store_sound(const Routing& record);
bool thread_store_sound(const Routing& record);
// The three files on disk hold exactly what the record holds (a missing file matches an empty store).
bool stores_match_memory(const Routing& record);
// Consent must be held for the stores' sake: a flag clear, the folder no longer private, or a grant
// PENDING or REVOKE_PENDING.
bool consent_store_held(const Routing& record);

// Normal saves through write_owner_record. Failures set `hold` and answer "CONSENT_STORE_HOLD" /
// "TURN_STORE_HOLD", or that text + ":" + the House error's display text when the writer failed.
Status save_owner_store(Routing& record);
Status save_thread_store(Routing& record);
Status save_turn_store(Routing& record);

// The steps of the in-place rewrite, for failure injection in tests: a hook that answers an error makes
// that step fail as if the system call had.
enum class RewriteStep { Write, Sync, Rename, SyncFolder };
using RewriteHook = std::function<base::FsResult<void>(RewriteStep)>;

// The rewrite after a failed save during a revoke: only over the file that is there now (same device
// and inode, in custody) and only while an owner (thread) grant is REVOKE_PENDING, else
// "REVOCATION_DENIAL_STORE_UNSAFE". Declared field order. The new text goes to a synced temporary file
// that replaces the store in one rename, so a crash at any step leaves the old or the new store whole.
// Takes no ".routing.lock"; changes neither `hold` nor the flags. Other failures answer the system's text.
Status rewrite_owner_store_in_place(const Routing& record, const RewriteHook& hook = {});
Status rewrite_thread_store_in_place(const Routing& record, const RewriteHook& hook = {});

}  // namespace tolva::routing
