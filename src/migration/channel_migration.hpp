#pragma once

// The channel migration's entry point in start-up: a lite program moves the free channel's data into its
// own folders before anything opens them; the free program has nothing to move.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "src/channel/channel_folders.hpp"

namespace tolva::migration {

struct MigrationInputs {
  bool lite = false;
  std::filesystem::path lite_root;  // the channel's application data folder
  channel::TwinLocal layout;
  std::string device_id;  // the House client's device id of this channel
  std::filesystem::path resource_folder;
};

// `run_channel_migration`: the number of owner files written, or the failure text that ends start-up.
// The free program answers 0 at once and touches nothing. The lite program's move is not built yet: it
// answers 0 as well, so a lite start leaves both channels' folders as they are.
Result<std::uint64_t> run_channel_migration(const MigrationInputs& inputs);

}  // namespace tolva::migration
