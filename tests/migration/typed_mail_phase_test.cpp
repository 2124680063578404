// The typed mail phase's place in the move: the job id the mail transfer works under, and the adapters
// through which the transfer verifies the driver's lease and owners.

#include <gtest/gtest.h>

#include "src/base/json.hpp"
#include "src/migration/migration_lease.hpp"
#include "src/migration/owner_binding.hpp"
#include "src/migration/typed_mail_phase.hpp"
#include "tests/migration/lite_home.hpp"

namespace tolva {
namespace {

using base::Json;
using testing::LiteHome;

TEST(TypedMailPhase, JobIdKnownAnswers) {
  // SHA-256 of the tag and the compact binding, as Python's hashlib computes it.
  struct Case {
    const char* name;
    Json receipt;
    std::string want;
  };
  const Case kCases[] = {
      {"no binding", Json{{"schema", "TOLVA_CHANNEL_MIGRATION_V2"}},
       "4cfee94e0a66f7442b5c14e8cacf5f30258db97d3a75c54a726d409f38d9651e"},
      {"a binding, keys sorted", Json{{"typed_binding", Json{{"b", Json::array({true, "x"})}, {"a", 1}}}},
       "03602575c24ca80e3f3b2f58812b9a77ac564371ef6b3062030f56f21e5c001e"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto id = migration::typed_mail_job_id(c.receipt);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.want);
  }
  auto refused = migration::typed_mail_job_id(Json{{"typed_binding", std::string("\xff")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TWIN_TYPED_JOB_INVALID");
}

TEST(TypedMailPhase, TheTransferSeesTheDriversLeaseAndOwners) {
  LiteHome home;
  auto lease = migration::take_migration_lease(home.lite_root());
  ASSERT_TRUE(lease.has_value()) << lease.error();
  auto source = migration::capture_free_owner(home.free_root());
  ASSERT_TRUE(source.has_value() && source->has_value());
  auto destination = migration::capture_destination_owner(home.lite_root(), testing::kLiteDevice);
  ASSERT_TRUE(destination.has_value()) << destination.error();

  const migration::LeaseForTransfer held_lease(*lease);
  const migration::SourceOwnerForTransfer held_source(**source);
  const migration::DestinationOwnerForTransfer held_destination(*destination);
  EXPECT_TRUE(held_lease.verify().has_value());
  EXPECT_TRUE(held_source.verify().has_value());
  EXPECT_TRUE(held_destination.verify().has_value());
  EXPECT_EQ(held_source.value(), migration::source_owner_binding(**source));
  EXPECT_EQ(held_destination.value(), migration::destination_owner_binding(*destination));
  EXPECT_EQ(held_source.house_owner_sha256(), held_source.value()["house_owner_sha256"]);
  EXPECT_EQ(held_source.outgoing_owner_sha256(), held_source.value()["outgoing_owner_sha256"]);
  EXPECT_EQ(held_source.legacy_principal_sha256(), held_source.value()["legacy_principal_sha256"]);

  // A changed device record is the source family's code for either owner.
  LiteHome::write_device(home.lite_root(), testing::kLiteDevice);
  auto changed = held_destination.verify();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "TWIN_SOURCE_OWNER_CHANGED");
}

}  // namespace
}  // namespace tolva
