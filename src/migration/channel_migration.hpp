#pragma once

// The channel migration driver: a lite program, when it starts, moves the owner's data from the free
// channel's folders into its own before anything opens them: the plain owner files, the family,
// onboarding and local profile stores (re-sealed for the lite device), the records archive (typed
// records phase) and the mail (typed mail phase). Every decision is saved in the receipt after every
// step, so a start interrupted anywhere resumes at the next one; a move it cannot decide is parked
// (RECOVERY_REQUIRED with a reason) and not resumed, except one parked for free-channel data it cannot
// carry, which resumes once that data is gone; failures of its own machinery end start-up.
// The free program has nothing to move and touches nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/migration/channel_files.hpp"
#include "src/migration/typed_mail_phase.hpp"

namespace tolva::migration {

struct MigrationInputs {
  bool lite = false;
  std::filesystem::path lite_root;  // the channel's application data folder
  channel::TwinLocal layout;
  std::string device_id;  // the House client's device id of this channel
  std::filesystem::path resource_folder;
  TypedMailHooks mail;
  StoreLeftovers leftovers;  // the core setup's and the House client's temporary names (from the app)
};

// What the owner must be told after a run: a parked move (status "RECOVERY_REQUIRED"), or a move that
// stopped with a reason and is retried at the next start (status "IN_PROGRESS").
struct MigrationNotice {
  std::string status;
  std::string reason;
};

struct MigrationOutcome {
  std::uint64_t files = 0;  // owner files written by the move so far (0 when no file step ran)
  std::optional<MigrationNotice> notice;
};

// `run_channel_migration`: the outcome, or the failure text that ends start-up.
Result<MigrationOutcome> run_channel_migration(const MigrationInputs& inputs);

}  // namespace tolva::migration
