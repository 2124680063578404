#pragma once

// Bodies of the commands that face the House: the local client state, probing and pairing, the brain
// view, the journal poll, thread pages and the workspace snapshot, the hand-over to the House approval
// program, local conversation drafts, and the open-proposals queue with the owner's decisions.
//
// The dispatcher answers another window before a body runs (the command table holds each row's refusal).
// Every body runs its file, House and child work as one job on the blocking pool. Each job takes the `House` lock (the House client under its mutex) first and keeps it
// until its answer is built; the pairing jobs take the transport lock only while they hold it. Every
// answer resolves the page's call with one generic JSON object (keys in sorted order); a job that did not
// complete answers the House job failure {"error", "ok": false}.
//
// Body names carry "_command" so that they never shadow the C library's `poll` or the standard `pair`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/clock.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/house_client/house_client.hpp"

namespace tolva::house {
struct TransportState;
}

namespace tolva::app {

// The House transport state under its mutex (src/house/transport_monitor.hpp); the pairing bodies hand it
// to their jobs, which take its lock around the hello.
using TransportHandle = std::shared_ptr<base::Guarded<house::TransportState>>;

// The only House address the pairing commands accept, byte for byte.
inline constexpr std::string_view kLocalHouseAddress = "http://127.0.0.1:7433";

inline constexpr std::string_view kTwinLocalHouseRequired = "TWIN_LOCAL_HOUSE_REQUIRED";
inline constexpr std::string_view kTwinHouseFingerprintMismatch = "TWIN_HOUSE_FINGERPRINT_MISMATCH";
inline constexpr std::string_view kJournalIdUnavailable = "JOURNAL_ID_UNAVAILABLE";
inline constexpr std::string_view kSubscriptionId = "tolva-desktop-local-v1";
inline constexpr std::string_view kThreadPageSchema = "brask.tolva.desktop.thread-page.v1";
inline constexpr std::string_view kWorkspaceSchema = "brask.tolva.desktop.workspace.v1";
inline constexpr std::string_view kFallbackDeviceName = "ubuntu-desktop";
inline constexpr std::string_view kApprovalProgramName = "house-approval";
inline constexpr std::size_t kNoteLimit = 280;  // Unicode scalar values
inline constexpr std::uint64_t kThreadPageLimit = 50;

// Answers of the approval hand-over.
inline constexpr std::string_view kApprovalNotPending =
    "This approval window opens only for a pending pairing with the local ULMAR House.";
inline constexpr std::string_view kApprovalNotInstalled = "ULMAR's local approval app is not installed on this device.";
inline constexpr std::string_view kApprovalCouldNotOpen = "ULMAR approval could not open: ";
inline constexpr std::string_view kApprovalCodeRefused = "ULMAR approval did not accept the pending code.";
inline constexpr std::string_view kApprovalDidNotOpen =
    "ULMAR approval did not open. Check that the House approval app is available on this desktop.";

// ---------------------------------------------------------------------------------------------------
// Where the commands look besides their states. The defaults are the shipped values; tests inject
// their own (a fake House on a free loopback port, a stub approval program, a fake clock).

// The two sources of the device name `pair` sends.
struct DeviceNameSources {
  std::optional<std::string> hostname_variable;  // HOSTNAME; nullopt when unset
  std::filesystem::path hostname_file = "/etc/hostname";

  static DeviceNameSources from_process();
};

struct HouseCommandEnv {
  // The House address the pairing commands require.
  std::string local_house_address = std::string(kLocalHouseAddress);
  // nullopt: read from the process environment at each `pair`.
  std::optional<DeviceNameSources> device_name_sources;
  // The running executable; nullopt: /proc/self/exe. The approval program lies beside it.
  std::optional<std::filesystem::path> executable;
  // The clock of the approval wait and of the workspace's updated_at.
  const base::Clock* clock = &base::system_clock();
  std::chrono::milliseconds approval_wait{4000};
};

// ---------------------------------------------------------------------------------------------------
// Answers shared by the House commands. The House failure, lock failure and job failure answers are the
// dispatcher's (src/app/dispatcher.hpp), shared with every House row.

using app::conn_state_json;
using app::house_error_text;
using app::house_lock_failure;

// {"error": text, "ok": false}
base::Json error_answer(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Local client state

// Builds the app_state object from the locked client: reads the record in memory and drafts.json only.
base::Json app_state_view(house::Desktop& desktop);
base::Json app_state_job(const HouseHandle& house);
app::Answer app_state_command(const HouseHandle& house, base::Executor& executor);

// ---------------------------------------------------------------------------------------------------
// Probing and pairing. `transport` is null when the transport state is not registered.

// The first that applies: HOSTNAME unchanged when it is valid UTF-8 (also when empty); the hostname
// file without surrounding white space when it reads as UTF-8; "ubuntu-desktop".
std::string device_name(const DeviceNameSources& sources);

base::Json ask_house_job(const std::string& url, const core_setup::CoreSetup& core_setup, const TransportHandle& transport,
                         const HouseHandle& house);
base::Json pair_job(const std::string& url, const std::string& fingerprint, const core_setup::CoreSetup& core_setup,
                    const std::filesystem::path& shared, const TransportHandle& transport, const HouseHandle& house,
                    const HouseCommandEnv& env = {});
base::Json poll_pairing_job(const HouseHandle& house);

app::Answer ask_house_command(const std::string& url, const HouseHandle& house,
                              const core_setup::CoreSetup& core_setup, const TransportHandle& transport,
                              base::Executor& executor, const HouseCommandEnv& env = {});
app::Answer pair_command(const std::string& url, const std::string& fingerprint,
                         const HouseHandle& house, const core_setup::CoreSetup& core_setup, const TransportHandle& transport,
                         const std::filesystem::path& shared, base::Executor& executor,
                         const HouseCommandEnv& env = {});
app::Answer poll_pairing_command(const HouseHandle& house, const core_setup::CoreSetup& core_setup,
                                 base::Executor& executor);

// ---------------------------------------------------------------------------------------------------
// Brain view

base::Json house_brain_job(const HouseHandle& house);
app::Answer house_brain_command(const HouseHandle& house, base::Executor& executor);

// ---------------------------------------------------------------------------------------------------
// Journal: poll, thread pages, workspace snapshot

// Stamps each event: a non-negative integer seq is copied into stream_seq; thread_id becomes
// `thread_id` unless it already is that text. A null event becomes {"thread_id"}; other non-objects
// pass unchanged.
void tag_journal_events(std::vector<base::Json>& events, std::string_view thread_id);
// Keeps, in order, the events whose seq is a non-negative integer below `before` (any, without one).
void retain_events_before(std::vector<base::Json>& events, std::optional<std::uint64_t> before);

base::Json poll_job(const HouseHandle& house, std::uint64_t since);
base::Json thread_page_job(const HouseHandle& house, const std::string& thread_id,
                           std::optional<std::uint64_t> before, std::uint64_t limit);
base::Json workspace_snapshot_job(const HouseHandle& house, const base::Clock& clock = base::system_clock());

app::Answer poll_command(std::uint64_t since, const HouseHandle& house,
                         base::Executor& executor);
app::Answer thread_page_command(const std::string& thread_id,
                                std::optional<std::uint64_t> before, std::uint64_t limit, const HouseHandle& house,
                                base::Executor& executor);
app::Answer workspace_snapshot_command(const HouseHandle& house, base::Executor& executor,
                                       const HouseCommandEnv& env = {});

// ---------------------------------------------------------------------------------------------------
// House approval program hand-over

// "house-approval" in the folder of `executable` (nullopt: /proc/self/exe); nothing when the executable
// cannot be named or has no parent folder.
std::optional<std::filesystem::path> approval_program_path(const std::optional<std::filesystem::path>& executable);

// Reads the program's first output line from `fd` and closes it: true only for exactly "READY\n". At
// most that many bytes are read: any longer first line cannot be the ready line.
bool approval_app_ready(base::UniqueFd fd);

base::Json ulmar_approval_job(const HouseHandle& house, const HouseCommandEnv& env = {});
app::Answer open_ulmar_approval_command(const HouseHandle& house, base::Executor& executor,
                                        const HouseCommandEnv& env = {});

// ---------------------------------------------------------------------------------------------------
// Local drafts

base::Json save_draft_job(const std::string& text, const HouseHandle& house);
base::Json discard_draft_job(const std::string& draft_id, const HouseHandle& house);
app::Answer save_draft_command(const std::string& text, const HouseHandle& house,
                               base::Executor& executor);
app::Answer discard_draft_command(const std::string& draft_id, const HouseHandle& house,
                                  base::Executor& executor);

// ---------------------------------------------------------------------------------------------------
// Open proposals and decisions

// True when a word of the action (a maximal run of ASCII letters, compared in small letters) is one of
// kill, cold, grant, grants, unseal, resume, restore.
bool action_needs_owner_key(std::string_view action);

base::Json approval_state_job(const HouseHandle& house);
// Sends only ever a refusal of `proposal` (which already carries the note as papa_note).
base::Json approval_decide_job(const base::Json& proposal, const HouseHandle& house);

app::Answer approval_state_command(const HouseHandle& house, base::Executor& executor);
app::Answer approval_decide_command(base::Json proposal, bool approve,
                                    const std::optional<std::string>& papa_note,
                                    const std::optional<std::string>& route_token, const HouseHandle& house,
                                    base::Executor& executor);

}  // namespace tolva::app
