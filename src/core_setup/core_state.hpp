#pragma once

// The state file: custody of the core folder and state.json, reading, writing by rename, and the advisory
// lock on state.lock that serialises changes. Codes: CORE_STATE_CUSTODY, CORE_STATE_STORAGE,
// CORE_STATE_CORRUPT, CORE_BUSY.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_setup.hpp"

namespace tolva::core_setup {

inline constexpr std::string_view kCoreStateCustody = "CORE_STATE_CUSTODY";
inline constexpr std::string_view kCoreStateStorage = "CORE_STATE_STORAGE";
inline constexpr std::string_view kCoreStateCorrupt = "CORE_STATE_CORRUPT";
inline constexpr std::string_view kCoreBusy = "CORE_BUSY";

inline constexpr std::size_t kStateFileLimit = 131'072;  // exactly this many bytes still pass

// The folder path must be absolute without "." or ".." parts; no ancestor may be anything but a real
// directory; the folder must be mode 0700 and owned by the effective user. Answers whether it exists
// (with `create`, missing folders are made with mode 0700 and the answer is true).
Result<bool> check_core_folder(const std::filesystem::path& folder, bool create);

struct StateRead {
  Core core;
  base::Json document;  // the parsed file, as it was read
};

// Nothing when the folder or state.json does not exist (nothing is created). Otherwise the checked record
// and its document, or CORE_STATE_CUSTODY / CORE_STATE_STORAGE / CORE_STATE_CORRUPT. In strict mode a
// record with another selection than the standard one is checked without its offer (and answered with
// it), so the gate can answer "not complete" instead of an error.
Result<std::optional<StateRead>> read_state(const CoreSetup& setup);

// Checks the document as a `Core`, writes it compactly to ".state-<pid>-<ns>" (mode 0600, synced) and
// renames it over state.json, then syncs the folder. The caller holds the state lock; temporaries left by
// writers that no longer run are removed first. Codes:
// CORE_STATE_CORRUPT, CORE_STATE_STORAGE (over 131,072 bytes or any write step).
Status write_state(const std::filesystem::path& folder, const base::Json& document,
                   const base::Clock& clock = base::system_clock());

// Whether `name` is the temporary name of a state write, ".state-<pid>-<ns>" (decimal digits). One left by
// a writer stopped before its rename is a leftover, never data: the channel migration neither counts nor
// copies it.
bool is_state_temp_name(std::string_view name);

// validate_core, then write_state of core_to_json.
Status save_core(const std::filesystem::path& folder, const Core& core,
                 const base::Clock& clock = base::system_clock());

// The exclusive advisory lock on state.lock, held until the object goes away.
class StateLock {
 public:
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  int fd_ = -1;
};

// Opens (creating, mode 0600) state.lock and tries flock(LOCK_EX|LOCK_NB) up to 200 times, 10 ms of
// `clock` apart: about 2 s before CORE_BUSY. CORE_STATE_CUSTODY for a lock file that cannot be opened or
// is not a private single-link regular file; CORE_STATE_STORAGE for other lock errors.
Result<StateLock> lock_state(const std::filesystem::path& folder,
                             const base::Clock& clock = base::system_clock());

}  // namespace tolva::core_setup
