#pragma once

// A data home as a lite start finds it: the free and the lite channel's folders, each with its own
// device record, and the free channel's mail written by the mail stores' own code for the free device's
// real owner values (House reply drafts, native Gmail reply drafts, and an outgoing message in every
// delivery state, each composed for real). Beside it what the migration driver holds while the mail phase
// runs: the lease, both owners, and the receipt with its typed binding.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/migration/migration_lease.hpp"
#include "src/migration/owner_binding.hpp"
#include "src/migration/typed_mail_phase.hpp"
#include "src/outgoing/mail_types.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::migration::testing {

namespace fs = std::filesystem;
using base::Json;

inline constexpr std::string_view kFreeDeviceId = "dev-free-1";
inline constexpr std::string_view kLiteDeviceId = "dev-lite-1";

// Writes the free channel's mail sources under `free_root`: `house` House reply drafts, `natives` native
// reply drafts, and (when `outgoing`) one outgoing message in each of the five delivery states.
void write_free_mail(const fs::path& free_root, std::string_view device_id, int house = 2, int natives = 2,
                     bool outgoing = true);

// Writes `items` mail items under `free_root`: House reply drafts up to the store's limit, then native
// reply drafts up to theirs, then outgoing messages (the five of every delivery state, then PREPARED ones).
// Item counts from 101 to 104 cannot be made this way: the outgoing journal starts with five.
void write_free_mail_items(const fs::path& free_root, std::string_view device_id, int items);

// Reads every recovered item of the lite channel's recovered-mail store with Python's standard library
// and answers a summary: {"items": n, "variants": {variant: n}, "states": {state: n}, "passive": true when
// every item is flagged as never deliverable, never retried, needing a fresh review and not current}.
Json read_recovered_store(const fs::path& store);

class LiteMailHome : public ::testing::Test {
 protected:
  LiteMailHome();

  fs::path data() const { return temp_ / "data"; }
  fs::path free_root() const { return data() / "home.brask.tolva.free"; }
  fs::path lite_root() const { return data() / "home.brask.tolva.lite"; }
  fs::path spool() const { return lite_root() / ".channel-upgrade-v1" / "mail"; }
  fs::path store() const { return lite_root() / "recovered-mail-v1"; }
  fs::path receipt_path() const { return lite_root() / "migrated-from-free.json"; }

  // Takes the lease and both owners, as the driver holds them, and a receipt with the typed binding and a
  // mail job at PENDING_COMPONENT.
  void hold();
  // One run of the phase on `receipt_`, as the driver makes it.
  Result<bool> run_phase();
  // The receipt as saved.
  Json saved_receipt() const;

  tolva::testing::TempDir temp_;
  std::optional<MigrationLease> lease_;
  std::optional<SavedPublicOwner> source_;
  std::optional<SavedPublicOwner> destination_;
  Json receipt_;
};

}  // namespace tolva::migration::testing
