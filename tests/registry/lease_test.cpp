/*
 * Checks the owner lease, a private file under root()/leases that is locked while a module is
 * owned. The tests open a Registry, take a lease with take_owner_lease, and either keep it in a
 * local or move it into registry.held_leases, the table that require_held_lease and a second take
 * consult. Between those steps they change the file on disk or drop an object, then compare the
 * exact error string or ask lockable_elsewhere whether the lock is still held. Lifetime matters
 * throughout: the inner scopes end a lease or a registry at a chosen point.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/constellation/leases.hpp"
#include "src/constellation/module_registry.hpp"
#include "tests/registry/module_fixture.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::ModuleSpec;
using testing::write_file;

class OwnerLeases : public testing::CatalogueFixture {
 public:
  // The base set-up runs first because build writes the catalogue into folders that the base
  // fixture owns.
  void SetUp() override {
    CatalogueFixture::SetUp();
    build({ModuleSpec("tolva.clocks")});
  }
  // Spells the path out by hand, so that lease->path() is compared with an independent value: the
  // default id gives root()/leases/tolva.clocks.owner.
  fs::path lease_file(const char* id = "tolva.clocks") const {
    return root() / "leases" / (std::string(id) + ".owner");
  }
};

TEST_F(OwnerLeases, TakingCreatesAPrivateEmptyFileAndLocksIt) {
  Registry registry = open_registry();
  {
    auto lease = take_owner_lease(registry, "tolva.clocks");
    ASSERT_TRUE(lease) << lease.error();
    struct stat st{};
    // lstat does not follow a link, so S_ISREG below would fail if the lease path were a symbolic
    // link to a regular file.
    ASSERT_EQ(::lstat(lease_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 keeps the set-id and sticky bits beside the permission bits, so a mode such
    // as 04600 would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(lease->path(), lease_file());
    EXPECT_FALSE(testing::lockable_elsewhere(lease_file()));
  }
  // Dropped: released, and the file stays.
  EXPECT_TRUE(testing::lockable_elsewhere(lease_file()));
  EXPECT_TRUE(fs::exists(lease_file()));
}

TEST_F(OwnerLeases, HeldByAnotherProcessAnswersOwnedElsewhereAtOnce) {
  Registry registry = open_registry();
  // The file has to exist with mode 0600 before the holder locks it; another mode would bring the
  // ownership error instead of the busy one.
  write_file(lease_file(), "", 0600);
  testing::LockHolder holder(lease_file());
  auto lease = take_owner_lease(registry, "tolva.clocks");
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), "MODULE_OWNED_ELSEWHERE");
  holder.release();
  // The same file can be taken once the holder lets go, so the refusal left nothing behind in the
  // registry that blocks a later try.
  EXPECT_TRUE(take_owner_lease(registry, "tolva.clocks"));
}

TEST_F(OwnerLeases, Refusals) {
  struct Case {
    const char* name;
    std::function<void(OwnerLeases&)> setup;
    const char* id;
    std::string want;
    // Cases that leave this out run for every user; the chown case sets it and is skipped without
    // root.
    bool needs_root = false;
  };
  const Case kCases[] = {
      {"lease file with mode 0644", [](OwnerLeases& t) { write_file(t.lease_file(), "", 0644); }, "tolva.clocks",
       "MODULE_OWNERSHIP_INVALID"},
      {"lease file owned by another user",
       [](OwnerLeases& t) {
         write_file(t.lease_file(), "", 0600);
         // An ASSERT inside a lambda returns from the lambda alone, so after a failed chown the
         // loop still goes on to take the lease.
         ASSERT_EQ(::chown(t.lease_file().c_str(), 65534, 65534), 0);
       },
       "tolva.clocks", "MODULE_OWNERSHIP_INVALID", true},
      {"lease file is a link",
       [](OwnerLeases& t) {
         // The link's target is itself an empty file with mode 0600, so the link is the one thing
         // left to refuse.
         write_file(t.root() / "elsewhere", "", 0600);
         fs::create_symlink(t.root() / "elsewhere", t.lease_file());
       },
       "tolva.clocks", "MODULE_OWNERSHIP_INVALID"},
      {"lease file is a folder", [](OwnerLeases& t) { fs::create_directory(t.lease_file()); }, "tolva.clocks",
       "MODULE_OWNERSHIP_INVALID"},
      {"upper-case module id", [](OwnerLeases&) {}, "Tolva.clocks", "MODULE_UNKNOWN"},
      {"legacy lease file in modules",
       [](OwnerLeases& t) { write_file(t.root() / "modules" / "tolva.clocks.owner", "", 0600); }, "tolva.clocks",
       "MODULE_LEASE_MIGRATION_REQUIRED"},
      {"a module outside the catalogue", [](OwnerLeases&) {}, "tolva.notes", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !testing::running_as_root()) continue;  // changing an owner needs root
    // Clears what the previous case left behind; a 0644 lease file, for example, would otherwise
    // decide the next case as well.
    fs::remove_all(data());
    // Opened before the setup runs, because create_symlink and create_directory need the leases
    // folder to exist already.
    Registry registry = open_registry();
    c.setup(*this);
    auto lease = take_owner_lease(registry, c.id);
    // An empty want stands for success, as in the last case, where an id that is not in the
    // catalogue still gets a lease.
    EXPECT_EQ(lease ? "" : lease.error(), c.want);
  }
  // A refused id never reaches the file system.
  EXPECT_FALSE(fs::exists(root() / "leases" / "Tolva.clocks.owner"));
}

TEST_F(OwnerLeases, TheTableHandsItsLeaseOver) {
  Registry registry = open_registry();
  auto taken = take_owner_lease(registry, "tolva.clocks");
  ASSERT_TRUE(taken);
  registry.held_leases.emplace("tolva.clocks", std::move(*taken));
  EXPECT_TRUE(require_held_lease(registry, "tolva.clocks"));

  // Taking it again from this process hands the table's lease over instead of locking a second time.
  auto handed = take_owner_lease(registry, "tolva.clocks");
  ASSERT_TRUE(handed) << handed.error();
  // The lease now lives in handed, so a caller that wants the table to go on holding it has to put
  // it back.
  EXPECT_TRUE(registry.held_leases.empty());
  EXPECT_FALSE(testing::lockable_elsewhere(lease_file()));
}

TEST_F(OwnerLeases, AReplacedFileNoLongerChecksOut) {
  Registry registry = open_registry();
  auto taken = take_owner_lease(registry, "tolva.clocks");
  ASSERT_TRUE(taken);
  registry.held_leases.emplace("tolva.clocks", std::move(*taken));
  // Path, size and mode end up the same as before, but the held lease still refers to the deleted
  // file. A check that looked at the path alone would accept the new one.
  fs::remove(lease_file());
  write_file(lease_file(), "", 0600);

  auto require = require_held_lease(registry, "tolva.clocks");
  ASSERT_FALSE(require);
  EXPECT_EQ(require.error(), "MODULE_OWNERSHIP_INVALID");
  auto handed = take_owner_lease(registry, "tolva.clocks");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "MODULE_OWNERSHIP_INVALID");
  EXPECT_EQ(registry.held_leases.size(), 1u);  // the table keeps it
}

TEST_F(OwnerLeases, ARestartedRegistryHoldsNoLease) {
  Registry registry = open_registry();
  // With no entry in the table the answer is MODULE_RECOVERY_REQUIRED, distinct from
  // MODULE_OWNERSHIP_INVALID for a lease that is held but no longer matches its file.
  auto require = require_held_lease(registry, "tolva.clocks");
  ASSERT_FALSE(require);
  EXPECT_EQ(require.error(), "MODULE_RECOVERY_REQUIRED");
}

TEST_F(OwnerLeases, ALeaseIsCheckedAgainstItsOwnPath) {
  Registry registry = open_registry();
  auto taken = take_owner_lease(registry, "tolva.clocks");
  ASSERT_TRUE(taken);
  // The lease is sound, but the id tolva.weather leads to another path; the last line shows that
  // the same lease passes under its own id.
  auto checked = check_owner_lease(root(), "tolva.weather", *taken);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "MODULE_OWNERSHIP_INVALID");
  EXPECT_TRUE(check_owner_lease(root(), "tolva.clocks", *taken));
}

TEST_F(OwnerLeases, ReleasingALeaseWhoseFileWasDeletedClosesIt) {
  Registry registry = open_registry();
  {
    auto taken = take_owner_lease(registry, "tolva.clocks");
    ASSERT_TRUE(taken);
    fs::remove(lease_file());
  }
  // The lock died with the closed file: a new lease file can be taken at once.
  EXPECT_TRUE(take_owner_lease(registry, "tolva.clocks"));
}

TEST_F(OwnerLeases, DroppingTheRegistryReleasesItsLeases) {
  {
    // The registry owns the lease through held_leases, so leaving this scope destroys both without
    // any explicit release call.
    Registry registry = open_registry();
    auto taken = take_owner_lease(registry, "tolva.clocks");
    ASSERT_TRUE(taken);
    registry.held_leases.emplace("tolva.clocks", std::move(*taken));
    EXPECT_FALSE(testing::lockable_elsewhere(lease_file()));
  }
  EXPECT_TRUE(testing::lockable_elsewhere(lease_file()));
}

}  // namespace
}  // namespace tolva::constellation
