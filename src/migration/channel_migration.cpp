#include "src/migration/channel_migration.hpp"

namespace tolva::migration {

Result<std::uint64_t> run_channel_migration(const MigrationInputs&) {
  // Neither channel moves anything yet (see the header).
  return 0;
}

}  // namespace tolva::migration
