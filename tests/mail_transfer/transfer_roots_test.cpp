/*
 * Checks what must hold before mail moves between two channels: the job id, the two roots, the
 * owner bindings, the authority, the spool path and the space needed. The fixture supplies
 * folders, a lease and two bindings; tests damage some of these and expect a particular error
 * code. Where several things are damaged at once, the code that comes back shows which check runs
 * first, so reordering those checks changes results here. The space tests need no fixture.
 */
#include <gtest/gtest.h>

#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "tests/mail_transfer/free_channel.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::write_file;

class TransferRoots : public FreeChannel {};

// The test does not set up the folders under /nowhere, so getting the id's code instead of a
// root's shows that the id is judged first.
TEST_F(TransferRoots, AJobIdIsCheckedBeforeAnyRootIsOpened) {
  for (const std::string& id : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A"}) {
    SCOPED_TRACE(id);
    auto job = resolve_transfer_root("/nowhere/home.brask.tolva.free", "/nowhere/home.brask.tolva.lite", id,
                                     source_, destination_);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error(), "MAIL_TRANSFER_JOB_ID");
  }
}

TEST_F(TransferRoots, TheRootsMustBeTheChannelsOwnFolders) {
  const std::string free = free_root().string();
  const std::string lite = lite_root().string();
  struct Case {
    const char* name;
    std::string source, destination, want;
  };
  // The missing destination ends in the expected folder name, so it passes the fixed-root check
  // and fails at the custody check. The path through .. also ends in the right name but is refused
  // as written.
  const Case cases[] = {
      {"the two roots", free, lite, ""},
      {"the lite folder as source", lite, lite, "MAIL_TRANSFER_FIXED_ROOT"},
      {"a relative source", "home.brask.tolva.free", lite, "MAIL_TRANSFER_FIXED_ROOT"},
      {"a source through ..", (temp_ / "x" / ".." / "home.brask.tolva.free").string(), lite,
       "MAIL_TRANSFER_FIXED_ROOT"},
      {"the free folder as destination", free, free, "MAIL_TRANSFER_FIXED_ROOT"},
      {"a missing destination", free, (temp_ / "gone" / "home.brask.tolva.lite").string(),
       "MAIL_TRANSFER_PRIVATE_ROOT_CUSTODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = resolve_transfer_root(c.source, c.destination, kJobId, source_, destination_);
    if (c.want.empty()) {
      ASSERT_TRUE(job) << job.error();
      EXPECT_EQ(job->source_root, c.source);
      EXPECT_TRUE(base::json_equal(job->source_binding, source_.value()));
      EXPECT_TRUE(base::json_equal(job->destination_binding, destination_.value()));
    } else {
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error(), c.want);
    }
  }
}

TEST_F(TransferRoots, RootsInsideEachOtherAreAnAlias) {
  const fs::path nested = free_root() / "inner" / "home.brask.tolva.lite";
  make_private_dir(free_root() / "inner");
  make_private_dir(nested);
  write_file(nested / "device.json", "{}");
  TestBinding nested_binding(nested, "TOLVA_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1");
  auto job = resolve_transfer_root(free_root().string(), nested.string(), kJobId, source_, nested_binding);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "MAIL_TRANSFER_ROOT_ALIAS");
}

TEST_F(TransferRoots, TheOwnerFileMustBeTheOneTheBindingWasTakenOn) {
  auto root = open_fixed_channel_root(free_root().string(), "home.brask.tolva.free");
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(check_owner_root_binding(*root, source_.value()));
  const std::string identity = tolva::testing::read_file(free_root() / "device.json");
  // Replaced by an equal file: a new inode.
  write_file(free_root() / "device.new", identity);
  fs::rename(free_root() / "device.new", free_root() / "device.json");
  EXPECT_EQ(check_owner_root_binding(*root, source_.value()).error(), "MAIL_TRANSFER_OWNER_ROOT_BINDING");
  Json as_double = source_.value();
  as_double["generation"]["device"] = 1.0;
  EXPECT_EQ(check_owner_root_binding(*root, as_double).error(), "MAIL_TRANSFER_OWNER_ROOT_BINDING");
  fs::remove(free_root() / "device.json");
  EXPECT_EQ(check_owner_root_binding(*root, source_.value()).error(), "MAIL_TRANSFER_OWNER_MISSING");
  // The bytes are back, but with mode 0644 and in a file other than the bound one. The custody
  // code shows that the mode is judged before the binding is compared.
  write_file(free_root() / "device.json", identity, 0644);
  EXPECT_EQ(check_owner_root_binding(*root, source_.value()).error(), "MAIL_TRANSFER_JOURNAL_FILE_CUSTODY");
}

// The faults pile up from destination to source to lease, and each new one takes over the reported
// code. So the lease is checked first, then the source, then the destination.
TEST_F(TransferRoots, TheAuthorityIsProvedLeaseFirstAndDestinationCodesAreTheirOwn) {
  EXPECT_TRUE(verify_transfer_authority(authority()));
  destination_.broken = true;
  EXPECT_EQ(verify_transfer_authority(authority()).error(), "TWIN_DESTINATION_OWNER_CHANGED");
  source_.broken = true;
  EXPECT_EQ(verify_transfer_authority(authority()).error(), "TWIN_SOURCE_OWNER_CHANGED");
  lease_.broken = true;
  EXPECT_EQ(verify_transfer_authority(authority()).error(), "TWIN_MIGRATION_LEASE_CHANGED");
}

TEST_F(TransferRoots, ThePublicationGuardNamesTheDestinationOwnerFirst) {
  // Built while everything is sound, then called after each change: the guard must look at the
  // live objects on every call, not keep an earlier answer.
  const TransferGuard guard = transfer_checkpoint_guard(destination_, authority());
  EXPECT_TRUE(guard());
  lease_.broken = true;
  EXPECT_EQ(guard().error(), "TRANSFER_CHECKPOINT");
  lease_.broken = false;
  source_.broken = true;
  EXPECT_EQ(guard().error(), "TRANSFER_CHECKPOINT");
  // The source is still broken here, so this code shows that the destination takes precedence over
  // the shared checkpoint code.
  destination_.broken = true;
  EXPECT_EQ(guard().error(), "DESTINATION_OWNER_CHANGED");
}

TEST_F(TransferRoots, TheDestinationMustStillBeTheJobsOwner) {
  // `this->` is needed because the new variable `job` already hides the method of that name inside
  // its own initialiser.
  auto job = this->job();
  ASSERT_TRUE(job) << job.error();
  EXPECT_TRUE(verify_destination_authority(*job, destination_));
  TransferJob other = *job;
  other.destination_binding["schema"] = "OTHER";
  EXPECT_EQ(verify_destination_authority(other, destination_).error(), "MAIL_TRANSFER_DESTINATION_OWNER_CHANGED");
}

TEST_F(TransferRoots, TheSpoolPathIsNewAndOutsideTheSource) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path, want;
  };
  const std::string spool_path = spool().string();
  // The dangling link matters because a check that follows links would report the path as absent;
  // here the link itself counts as existing.
  const Case cases[] = {
      {"a new folder in a private parent", [] {}, spool_path, ""},
      {"a relative path", [] {}, "mail", "MAIL_TRANSFER_SPOOL_PATH"},
      {"a path through ..", [] {}, (upgrade_folder() / ".." / "mail").string(), "MAIL_TRANSFER_SPOOL_PATH"},
      {"the root folder", [] {}, "/", "MAIL_TRANSFER_SPOOL_PATH"},
      {"inside the free root", [&] { make_private_dir(free_root() / "up"); }, (free_root() / "up" / "mail").string(),
       "MAIL_TRANSFER_SPOOL_IN_SOURCE"},
      {"an existing folder", [&] { make_private_dir(spool()); }, spool_path, "MAIL_TRANSFER_SPOOL_EXISTS"},
      {"an existing file", [&] { write_file(spool(), ""); }, spool_path, "MAIL_TRANSFER_SPOOL_EXISTS"},
      {"a dangling link", [&] { fs::create_symlink(temp_ / "none", spool()); }, spool_path,
       "MAIL_TRANSFER_SPOOL_EXISTS"},
      {"a parent that is not private", [&] { make_private_dir(temp_ / "open"); fs::permissions(temp_ / "open", fs::perms::others_read, fs::perm_options::add); },
       (temp_ / "open" / "mail").string(), "MAIL_TRANSFER_PRIVATE_ROOT_CUSTODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto location = prepare_spool_path(free_root().string(), c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(location) << location.error();
      EXPECT_EQ(location->name, "mail");
    } else {
      ASSERT_FALSE(location);
      EXPECT_EQ(location.error(), c.want);
    }
    // The cases share one spool path, so whatever a case put there must go before the next one
    // runs. fs::remove takes away an empty folder, a file or the link itself, and a missing path
    // is no error.
    std::error_code ignored;
    fs::remove(spool(), ignored);
  }
}

TEST(TransferSpace, TheSpaceRulesCountEveryByteAndRefuseOverflow) {
  // 4096 x 10 = 40,960 bytes: a need of exactly that much fits, one byte more does not.
  EXPECT_TRUE(compare_space(VolumeSpace{4096, 10}, 40960));
  EXPECT_EQ(compare_space(VolumeSpace{4096, 10}, 40961).error(), "MAIL_TRANSFER_INSUFFICIENT_SPACE");
  EXPECT_EQ(compare_space(std::nullopt, 1).error(), "MAIL_TRANSFER_TRANSFER_SPACE_UNAVAILABLE");
  // The volume's size itself does not fit in 64 bits, so even a need of one byte is refused
  // instead of being compared with a wrapped product.
  EXPECT_EQ(compare_space(VolumeSpace{UINT64_MAX, 2}, 1).error(), "MAIL_TRANSFER_TRANSFER_SPACE_OVERFLOW");

  Item a, b, c;
  // Sizes are rounded up to whole 4096-byte blocks, 16,384 bytes together. The sum below is then
  // 32,768 + 400 + 163,840.
  a.bytes = 1;
  b.bytes = 4096;
  c.bytes = 4097;
  // 2 x (4096 + 4096 + 8192) + 4 x 100 + 4096 x (8 x 3 + 16)
  EXPECT_EQ(write_budget(VolumeSpace{4096, 1}, {&a, &b, &c}, 100).value(), 197'008u);
  EXPECT_EQ(write_budget(VolumeSpace{0, 1}, {}, 1).error(), "MAIL_TRANSFER_TRANSFER_SPACE_UNAVAILABLE");
  EXPECT_EQ(write_budget(VolumeSpace{4096, 1}, {}, UINT64_MAX / 2).error(), "MAIL_TRANSFER_BUDGET");
}

TEST(TransferSpace, TheSourceBudgetCountsStoresAndRecordsUpTo64GiBAnd8MiB) {
  const auto file = [](std::string name, std::uint64_t bytes) {
    FileProof f{std::move(name), std::string(64, '0'), {}};
    f.generation.bytes = bytes;
    return f;
  };
  // 64 GiB (68,719,476,736) plus 8 MiB (8,388,608).
  const std::uint64_t limit = 68'727'865'344ull;
  // 1000 + 24 + (limit - 1024) is exactly the limit, so the 7, 64 and 32 bytes of the dot files
  // must stay out of the sum.
  std::vector<SourceProof> proofs = {
      {"HOUSE_REPLY", "VERIFIED", {file("transmit-drafts-v1.json", 1000)}},
      {"NATIVE_GMAIL_REPLY", "VERIFIED", {file("transmit-drafts-v1.json", 24), file(".legacy-principal-v1", 7)}},
      {"OUTGOING_AUTHORED", "VERIFIED",
       {file(".outgoing-owner-v1", 64), file(".outgoing-session-v1", 32), file(std::string(32, 'a') + ".json",
                                                                                limit - 1024)}},
  };
  EXPECT_EQ(check_source_budget(proofs).value(), limit);
  proofs[0].files[0].generation.bytes += 1;
  EXPECT_EQ(check_source_budget(proofs).error(), "MAIL_TRANSFER_BUDGET");
  // With plain 64-bit addition the sum would wrap: UINT64_MAX + 24 is 23, and adding limit - 1024
  // gives limit - 1001, which would pass. The overflow has to be caught while adding.
  proofs[0].files[0].generation.bytes = UINT64_MAX;
  EXPECT_EQ(check_source_budget(proofs).error(), "MAIL_TRANSFER_BUDGET");
}

}  // namespace
}  // namespace tolva::migration::testing
