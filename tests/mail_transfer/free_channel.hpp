#pragma once

// A free channel's application folder holding mail in all three sources, a lite channel's folder beside
// it, the driver's held lease and owner bindings as the transfer sees them, and the outgoing journal's
// record conversion.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/base/json.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/mail_transfer_sources.hpp"
#include "src/outgoing/journal_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::migration::testing {

namespace fs = std::filesystem;
using base::Json;

// The lease as the driver holds it; `broken` makes every check fail.
class TestLease : public HeldLease {
 public:
  Status verify() const override {
    if (broken) return fail("TWIN_MIGRATION_LEASE_CHANGED");
    return {};
  }
  bool broken = false;
};

// An owner binding of a channel root: the identity of the root's device.json when it was taken. verify()
// fails once that file was replaced (or `broken` is set), as the driver's check does.
class TestBinding : public HeldSourceBinding {
 public:
  TestBinding(fs::path root, std::string schema);
  Status verify() const override;
  Json value() const override { return value_; }
  std::string house_owner_sha256() const override { return std::string(64, 'a'); }
  std::string outgoing_owner_sha256() const override { return std::string(64, 'c'); }
  std::string legacy_principal_sha256() const override;
  bool broken = false;

 private:
  fs::path root_;
  Json value_;
};

// The principal text behind legacy_principal_sha256.
inline const std::string kPrincipalText = "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|dev-1";
inline const std::string kNativeOwner(64, 'b');
inline const std::string kJobId(64, '7');

// One House reply row that passes the item check.
Json house_row(int n);
// One native reply draft that passes the drafts store's projection check.
Json native_draft(int n);

// The outgoing journal's conversion of one record file into an OUTGOING_AUTHORED item's data, as the
// outgoing engine gives it (the record read and bound to its owner and name; the frozen message taken as
// stored, since the composition's re-derivation is not what these tests are about).
Result<Json> convert_outgoing_record(std::string_view bytes, std::string_view owner, std::string_view name);

// One outgoing record in `state` (PREPARED reply by default) under the operation id "<c> x 32".
outgoing::Record outgoing_record(char id, outgoing::DeliveryState state);

class FreeChannel : public ::testing::Test {
 protected:
  FreeChannel();

  fs::path free_root() const { return temp_ / "home.brask.tolva.free"; }
  fs::path lite_root() const { return temp_ / "home.brask.tolva.lite"; }
  fs::path upgrade_folder() const { return lite_root() / ".channel-upgrade-v1"; }
  fs::path spool() const { return upgrade_folder() / "mail"; }
  fs::path state() const { return free_root() / "state"; }
  fs::path native() const { return free_root() / "gmail" / "transmit-native-drafts"; }
  fs::path outgoing() const { return free_root() / "gmail" / "outgoing-v1"; }

  // The sources with mail: `house` House rows, `natives` native drafts, and one outgoing record in
  // every delivery state.
  void populate(int house = 2, int natives = 2);
  void write_house_store(const Json& rows);
  void write_native_store(const Json& drafts);
  void write_outgoing_journal();
  void write_record(const outgoing::Record& record);

  TransferAuthority authority() const { return {lease_, source_, destination_}; }
  Result<TransferJob> job() const;

  tolva::testing::TempDir temp_;
  TestLease lease_;
  TestBinding source_;
  TestBinding destination_;
};

// Makes a 0700 folder.
void make_private_dir(const fs::path& path);

}  // namespace tolva::migration::testing
