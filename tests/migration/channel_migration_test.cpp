// The lite start's move of the free channel's data: a populated free channel moved whole (stores
// re-sealed for the lite device, files copied, records through the real upgrade script), resumed, parked
// or refused as the receipt and the folders say, and killed at every file-system call of a run without
// anything lost or doubled.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <regex>
#include <tuple>

#include "src/base/fs_seam.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/family/family_store.hpp"
#include "src/house_client/unix_private.hpp"
#include "src/local_stores/onboarding_request.hpp"
#include "src/local_stores/profile_request.hpp"
#include "src/local_stores/store_envelope.hpp"
#include "src/migration/channel_migration.hpp"
#include "src/migration/migration_lease.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/staged_save.hpp"
#include "src/records/records_archive.hpp"
#include "src/transmit/drafts_custody.hpp"
#include "src/transmit/drafts_store.hpp"
#include "tests/migration/lite_home.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/lone_fork.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using base::Json;
using migration::MigrationOutcome;
using migration::run_channel_migration;
using testing::absent_mail;
using testing::exists_no_follow;
using testing::kFreeDevice;
using testing::kLiteDevice;
using testing::LiteHome;
using testing::names_in;
using testing::read_file;
using testing::read_json;
using testing::write_file;

// The driver's own phases, with a mail phase that is never finished: the move stays IN_PROGRESS after them,
// so these tests see resumption. The real mail phase has its own tests beside the mail transfer, and a
// whole move through it is the lite program's end-to-end test.
migration::TypedMailHooks pending_mail() {
  migration::TypedMailHooks hooks;
  hooks.run = [](const migration::TypedMailStep&) -> Result<bool> { return false; };
  return hooks;
}

migration::MigrationInputs driver_inputs(const LiteHome& home) {
  auto in = home.inputs();
  in.mail = pending_mail();
  return in;
}

Result<MigrationOutcome> migrate(const LiteHome& home) { return run_channel_migration(driver_inputs(home)); }

MigrationOutcome migrate_ok(const LiteHome& home) {
  auto outcome = migrate(home);
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  return outcome ? *outcome : MigrationOutcome{};
}

// Every regular file below `root` with its bytes (the receipt's clock stamp left out).
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!fs::is_regular_file(fs::symlink_status(entry.path()))) continue;
    std::string bytes = read_file(entry.path());
    if (entry.path().filename() == "migrated-from-free.json") {
      Json receipt = read_json(entry.path());
      receipt.erase("at");
      bytes = base::compact_json(receipt);
    }
    files[fs::relative(entry.path(), root).string()] = bytes;
  }
  return files;
}

// Names the files that differ, are missing or are extra, instead of printing two whole trees.
void expect_same_files(const std::map<std::string, std::string>& found,
                       const std::map<std::string, std::string>& wanted) {
  for (const auto& [name, bytes] : wanted) {
    auto it = found.find(name);
    if (it == found.end()) {
      ADD_FAILURE() << "missing " << name;
    } else if (it->second != bytes) {
      ADD_FAILURE() << "differs " << name << ":\n  " << it->second << "\n  " << bytes;
    }
  }
  for (const auto& [name, bytes] : found) {
    if (!wanted.contains(name)) ADD_FAILURE() << "extra " << name;
  }
}

std::vector<std::string> listed_records(const LiteHome& home) {
  records::RecordsArchive archive = records::make_records_archive(testing::built_resources(), home.layout().records_store);
  archive.store = home.layout().records_store;
  auto listed = records::list_records(archive, 100, std::nullopt);
  EXPECT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> ids;
  if (!listed) return ids;
  for (const auto& row : (*listed)["conversations"]) ids.push_back(row["conversation_id"].get<std::string>());
  return ids;
}

TEST(ChannelMigration, TheFreeProgramTouchesNothing) {
  LiteHome home;
  home.populate_free();
  auto in = home.inputs();
  in.lite = false;
  auto outcome = run_channel_migration(in);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->files, 0u);
  EXPECT_EQ(names_in(home.lite_root()), (std::set<std::string>{"device.json"}));
}

TEST(ChannelMigration, MovesAPopulatedFreeChannelAndReadsItBackInTheLiteChannel) {
  LiteHome home;
  home.populate_free();
  const auto free_before = files_below(home.free_root());

  const auto outcome = migrate_ok(home);
  // Three re-sealed stores and the two plain files.
  EXPECT_EQ(outcome.files, 5u);
  EXPECT_FALSE(outcome.notice.has_value());

  const Json receipt = read_json(home.receipt());
  EXPECT_EQ(receipt["status"], "IN_PROGRESS");  // the typed mail phase is still to come
  EXPECT_EQ(receipt["phases"], Json::array({"bound", "records", "state", "archive"}));
  EXPECT_EQ(receipt["rebind"], (Json{{"family", "imported"}, {"onboarding", "imported"}, {"profile", "imported"}}));
  EXPECT_EQ(receipt["typed_records"]["state"], "IMPORTED");
  EXPECT_EQ(receipt["typed_records"]["records"], 3);
  EXPECT_EQ(receipt["typed_records"]["imported"], 3);
  EXPECT_EQ(receipt["typed_mail"], (Json{{"state", "PENDING_COMPONENT"}}));
  EXPECT_EQ(receipt["files"], 5);
  EXPECT_FALSE(receipt.contains("recovery_reason"));

  // The stores answer in the lite channel for the lite device, with the free channel's data.
  {
    auto lock = family::lock_family_store(home.lite_root());
    ASSERT_TRUE(lock.has_value());
    auto data = family::read_family_document(*lock, kLiteDevice);
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ((*data)["mail_scope"], "owner");
    EXPECT_EQ((*data)["generation"], 1);
  }
  auto onboarding = local_stores::onboarding_request(home.lite_root().string(), kLiteDevice, Json{{"op", "get"}});
  ASSERT_TRUE(onboarding.has_value()) << onboarding.error();
  EXPECT_EQ((*onboarding)["data"]["phase"], "welcome");
  auto profile = local_stores::local_profile_request(home.lite_root().string(), kLiteDevice, Json{{"op", "get"}});
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ((*profile)["data"]["permission"], "ALLOW") << profile->dump();

  EXPECT_EQ(read_file(home.lite_root() / "route_forever.json"), "{}");
  EXPECT_EQ(read_file(home.layout().state_root / "sessions.json"), "[1,2,3]");
  EXPECT_EQ(listed_records(home).size(), 3u);
  EXPECT_EQ(testing::mode_of(home.layout().records_store), 0700u);

  // The free channel is left as it was: the move copies, it never takes away.
  EXPECT_EQ(files_below(home.free_root()), free_before);

  // A second start carries nothing twice.
  const auto lite_after = files_below(home.lite_root());
  const auto again = migrate_ok(home);
  EXPECT_EQ(again.files, 5u);
  EXPECT_EQ(files_below(home.lite_root()), lite_after);
  EXPECT_EQ(listed_records(home).size(), 3u);
}

TEST(ChannelMigration, CompletesWithTheMailPhaseAndThenWritesNothingMore) {
  LiteHome home;
  home.populate_free();
  auto in = home.inputs();
  in.mail = absent_mail();
  auto outcome = run_channel_migration(in);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const Json receipt = read_json(home.receipt());
  EXPECT_EQ(receipt["status"], "COMPLETE");
  EXPECT_EQ(receipt["completion_pending"], false);
  EXPECT_EQ(read_file(home.marker()), read_file(home.receipt()));

  const auto before = files_below(home.lite_root());
  const std::string receipt_bytes = read_file(home.receipt());
  auto again = run_channel_migration(in);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->files, 0u);
  EXPECT_EQ(read_file(home.receipt()), receipt_bytes);  // not even the clock stamp moves
  EXPECT_EQ(files_below(home.lite_root()), before);
}

TEST(ChannelMigration, AMarkerThatCannotBeWrittenLeavesCompletionPendingUntilTheNextStart) {
  LiteHome home;
  home.populate_free();
  auto in = home.inputs();
  in.mail = absent_mail();
  // A folder put in the marker's place while the move runs: the rename over it fails.
  const auto run = in.mail.run;
  in.mail.run = [&](const migration::TypedMailStep& step) {
    fs::create_directory(home.marker());
    return run(step);
  };
  auto first = run_channel_migration(in);
  ASSERT_TRUE(first.has_value()) << first.error();
  Json receipt = read_json(home.receipt());
  EXPECT_EQ(receipt["status"], "IN_PROGRESS");
  EXPECT_EQ(receipt["completion_pending"], true);
  // The failed rename left the marker's temporary file, whole, beside it; the next start passes over it.
  std::vector<std::string> leftovers;
  for (const auto& name : names_in(home.lite_root())) {
    if (migration::is_staged_save_temp_name(name)) leftovers.push_back(name);
  }
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(leftovers[0].starts_with(".mig-migrated-from-free.done-")) << leftovers[0];
  EXPECT_EQ(read_json(home.lite_root() / leftovers[0])["status"], "COMPLETE");

  fs::remove(home.marker());
  in.mail = absent_mail();
  auto second = run_channel_migration(in);
  ASSERT_TRUE(second.has_value()) << second.error();
  receipt = read_json(home.receipt());
  EXPECT_EQ(receipt["status"], "COMPLETE");
  EXPECT_EQ(read_json(home.marker()), receipt);
}

TEST(ChannelMigration, StartDecisionTable) {
  struct Case {
    const char* name;
    std::function<void(LiteHome&)> arrange;
    bool receipt_written;
    std::string status;  // when written
    std::string reason;  // "" for none
  };
  const Case kCases[] = {
      {"no free channel and no receipt", [](LiteHome& h) { fs::remove_all(h.free_root()); }, false, "", ""},
      {"lite channel already holds drafts.json",
       [](LiteHome& h) { h.populate_free(); write_file(h.lite_root() / "drafts.json", "{}"); }, false, "", ""},
      {"lite channel already holds a family store",
       [](LiteHome& h) { h.populate_free(); write_file(h.lite_root() / "family.json", "{}"); }, false, "", ""},
      {"lite channel already holds a core setup record",
       [](LiteHome& h) {
         h.populate_free();
         testing::make_folder(h.lite_root() / "core");
         write_file(h.lite_root() / "core" / "state.json", "{}");
       },
       false, "", ""},
      {"lite channel already holds an (empty) onboarding folder",
       [](LiteHome& h) { h.populate_free(); testing::make_folder(h.lite_root() / "onboarding-v1"); }, false, "", ""},
      {"lite channel already holds a file of its own",
       [](LiteHome& h) { h.populate_free(); write_file(h.lite_root() / "notes.txt", "x"); }, false, "", ""},
      {"free route receipts hold a file",
       [](LiteHome& h) {
         h.populate_free();
         fs::create_directories(h.free_state_root() / "route-receipts");
         write_file(h.free_state_root() / "route-receipts" / "r.json", "{}");
       },
       true, "RECOVERY_REQUIRED", "TYPED_STORE_IMPORT_REQUIRED"},
      {"free folder holds a folder the move does not know",
       [](LiteHome& h) {
         h.populate_free();
         fs::create_directories(h.free_root() / "mystery");
         write_file(h.free_root() / "mystery" / "x", "x");
       },
       true, "RECOVERY_REQUIRED", "TYPED_STORE_IMPORT_REQUIRED"},
      {"free House lock file that is not empty",
       [](LiteHome& h) { h.populate_free(); write_file(h.free_root() / ".device.lock", "x"); }, true,
       "RECOVERY_REQUIRED", "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE"},
      {"free device record with a loose mode",
       [](LiteHome& h) { h.populate_free(); ::chmod((h.free_root() / "device.json").c_str(), 0640); }, true,
       "RECOVERY_REQUIRED", "TWIN_SOURCE_OWNER_UNSAFE"},
      {"free archive that is no archive fails the preflight",
       [](LiteHome& h) {
         fs::create_directories(h.free_root() / "local-records-v1");
         ::chmod((h.free_root() / "local-records-v1").c_str(), 0700);
         write_file(h.free_root() / "local-records-v1" / "junk.txt", "x");
       },
       true, "IN_PROGRESS", "TWIN_TYPED_RECORDS_UPGRADE_REFUSED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LiteHome home;
    c.arrange(home);
    auto outcome = migrate(home);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_EQ(exists_no_follow(home.receipt()), c.receipt_written);
    if (!c.receipt_written) {
      EXPECT_FALSE(outcome->notice.has_value());
      continue;
    }
    const Json receipt = read_json(home.receipt());
    EXPECT_EQ(receipt["status"], c.status);
    EXPECT_EQ(base::member_or_null(receipt, "recovery_reason"), Json(c.reason));
    ASSERT_TRUE(outcome->notice.has_value());
    EXPECT_EQ(outcome->notice->status, c.status);
    EXPECT_EQ(outcome->notice->reason, c.reason);
    // Stopped before anything was carried.
    EXPECT_FALSE(exists_no_follow(home.lite_root() / "family.json"));
    EXPECT_FALSE(exists_no_follow(home.lite_root() / "route_forever.json"));
  }
}

TEST(ChannelMigration, AParkedMoveIsNeverResumed) {
  LiteHome home;
  home.populate_free();
  migrate_ok(home);
  const fs::path away = home.temp() / "free-away";
  fs::rename(home.free_root(), away);
  migrate_ok(home);
  const std::string parked = read_file(home.receipt());
  EXPECT_EQ(read_json(home.receipt())["recovery_reason"], "SOURCE_CHANNEL_UNAVAILABLE");
  // The reason goes away, the parking stays. (A move parked for free-channel data it cannot carry is
  // the exception: AParkedMoveForUncarriedDataResumesOnceNothingForeignRemains.)
  const auto lite_before = files_below(home.lite_root());
  fs::rename(away, home.free_root());
  auto outcome = migrate_ok(home);
  EXPECT_EQ(read_file(home.receipt()), parked);
  ASSERT_TRUE(outcome.notice.has_value());
  EXPECT_EQ(outcome.notice->status, "RECOVERY_REQUIRED");
  EXPECT_EQ(files_below(home.lite_root()), lite_before);
}

TEST(ChannelMigration, ResumeTable) {
  struct Case {
    const char* name;
    std::function<void(LiteHome&)> between;  // after a first run, before the second
    std::string status;
    std::string reason;
  };
  const Case kCases[] = {
      {"free channel gone", [](LiteHome& h) { fs::remove_all(h.free_root()); }, "RECOVERY_REQUIRED",
       "SOURCE_CHANNEL_UNAVAILABLE"},
      {"free owner's device record changed",
       [](LiteHome& h) { LiteHome::write_device(h.free_root(), "dev-77777777"); }, "RECOVERY_REQUIRED",
       "TYPED_CHANNEL_BINDING_CHANGED"},
      {"lite folder replaced by a copy",
       [](LiteHome& h) {
         const fs::path away = h.temp() / "away";
         fs::rename(h.lite_root(), away);
         fs::copy(away, h.lite_root(), fs::copy_options::recursive);
         ::chmod(h.lite_root().c_str(), 0700);
       },
       "RECOVERY_REQUIRED", "TYPED_CHANNEL_BINDING_CHANGED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LiteHome home;
    home.populate_free();
    migrate_ok(home);
    c.between(home);
    auto outcome = migrate(home);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const Json receipt = read_json(home.receipt());
    EXPECT_EQ(receipt["status"], c.status);
    EXPECT_EQ(receipt["recovery_reason"], c.reason);
  }
}

TEST(ChannelMigration, ReceiptRecoveryTable) {
  const Json marker{{"files", 7},  {"from", "home.brask.tolva.free"}, {"phases", Json::array()},
                    {"rebind", Json::object()}, {"schema", "TOLVA_CHANNEL_MIGRATION_V2"},
                    {"status", "COMPLETE"}, {"to", "home.brask.tolva.lite"}};
  struct Case {
    const char* name;
    std::string receipt;
    bool with_marker;
    bool lite_data;
    std::string expect;  // "marker", "restart", "parked" or a failure code
  };
  const Case kCases[] = {
      {"corrupt receipt beside a completed marker", "{not json", true, false, "marker"},
      {"receipt of another schema without typed members", R"({"schema":"OTHER"})", false, false, "restart"},
      {"corrupt receipt, no marker, lite holds data", "{not json", false, true, "parked"},
      {"another schema carrying a typed binding", R"({"schema":"OTHER","typed_binding":{}})", false, false,
       "TWIN_TYPED_JOB_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LiteHome home;
    home.populate_free();
    write_file(home.receipt(), c.receipt);
    if (c.with_marker) write_file(home.marker(), base::compact_json(marker));
    if (c.lite_data) write_file(home.lite_root() / "notes.txt", "x");
    auto outcome = migrate(home);
    if (c.expect.starts_with("TWIN_")) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.expect);
      EXPECT_EQ(read_file(home.receipt()), c.receipt);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const Json receipt = read_json(home.receipt());
    EXPECT_EQ(receipt["recovered_corrupt"], true);
    // The unusable bytes are kept under a dated name with the counter.
    std::vector<std::string> copies;
    for (const auto& name : names_in(home.lite_root())) {
      if (name.starts_with("migrated-from-free.json.corrupt-")) copies.push_back(name);
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(migrated-from-free\.json\.corrupt-\d+-\d+)")));
    EXPECT_EQ(read_file(home.lite_root() / copies[0]), c.receipt);
    if (c.expect == "marker") {
      Json expected = marker;
      expected["recovered_corrupt"] = true;
      EXPECT_EQ(receipt, expected);
      EXPECT_EQ(outcome->files, 7u);
    } else if (c.expect == "restart") {
      EXPECT_EQ(receipt["status"], "IN_PROGRESS");
      EXPECT_EQ(receipt["typed_records"]["state"], "IMPORTED");
    } else {
      EXPECT_EQ(receipt["status"], "RECOVERY_REQUIRED");
      EXPECT_EQ(receipt["recovery_reason"], "JOURNAL_AND_RECEIPT_UNAVAILABLE");
    }
  }
}

TEST(ChannelMigration, WithoutAFreeOwnerNoStoreIsCarriedAndTheMoveStaysOpen) {
  LiteHome home;
  home.populate_free();
  fs::remove(home.free_root() / "device.json");
  migrate_ok(home);
  const Json receipt = read_json(home.receipt());
  EXPECT_EQ(receipt["rebind"], (Json{{"family", "ownership_unverified"},
                                     {"onboarding", "ownership_unverified"},
                                     {"profile", "ownership_unverified"}}));
  EXPECT_EQ(receipt["typed_binding"]["source_owner"], nullptr);
  for (const auto& phase : receipt["phases"]) EXPECT_NE(phase, "bound");
  EXPECT_EQ(receipt["status"], "IN_PROGRESS");
  EXPECT_FALSE(exists_no_follow(home.lite_root() / "family.json"));
}

TEST(ChannelMigration, ADifferingLiteStoreIsSetAsideBeforeTheRebound) {
  LiteHome home;
  home.populate_free();
  // A receipt from an earlier start that stopped before the stores, and a profile the lite channel has.
  migrate_ok(home);
  Json receipt = read_json(home.receipt());
  receipt["rebind"] = Json::object();
  receipt["phases"] = Json::array();
  ASSERT_TRUE(migration::write_migration_receipt(home.receipt(), receipt).has_value());
  write_file(home.lite_root() / "family.json", "mine");

  migrate_ok(home);
  receipt = read_json(home.receipt());
  EXPECT_EQ(receipt["quarantined"], Json::array({"family.json"}));
  std::vector<std::string> aside;
  for (const auto& name : names_in(home.lite_root())) {
    if (name.starts_with("family.json.premig-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(family\.json\.premig-\d+-\d+)")));
  EXPECT_EQ(read_file(home.lite_root() / aside[0]), "mine");
  EXPECT_EQ(receipt["rebind"]["family"], "imported");
}

TEST(ChannelMigration, ASecondInstanceIsRefusedWhileTheLeaseIsHeld) {
  LiteHome home;
  home.populate_free();
  auto held = migration::take_migration_lease(home.lite_root());
  ASSERT_TRUE(held.has_value()) << held.error();
  auto outcome = migrate(home);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "TWIN_MIGRATION_BUSY");
  EXPECT_FALSE(exists_no_follow(home.receipt()));
}

TEST(ChannelMigration, ATemporaryOverrideOfTheRecordsStoreStopsTheMove) {
  LiteHome home;
  home.populate_free();
  ::setenv("TOLVA_LOCAL_RECORDS_STORE", "/elsewhere", 1);
  auto outcome = migrate(home);
  ::unsetenv("TOLVA_LOCAL_RECORDS_STORE");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED");
  // A relative value is the reader's to ignore, and so is it here.
  ::setenv("TOLVA_LOCAL_RECORDS_STORE", "records", 1);
  auto relative = migrate(home);
  ::unsetenv("TOLVA_LOCAL_RECORDS_STORE");
  ASSERT_TRUE(relative.has_value()) << relative.error();
  EXPECT_EQ(read_json(home.receipt())["typed_records"]["state"], "IMPORTED");
}

// Runs a start in a forked child that is sent SIGKILL at its `n`th file-system call; answers whether it
// was killed there (false: it finished before reaching that call).
bool start_killed_at(const LiteHome& home, std::uint64_t n) {
  const pid_t child = ::tolva::testing::fork_single_threaded();
  if (child == 0) {
    base::set_fs_call_hook(base::kill_at_nth_fs_call(n));
    ::_exit(run_channel_migration(driver_inputs(home)).has_value() ? 0 : 3);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// SIGKILL at a series of file-system calls spread over every phase of a start (the receipt's saves, the
// stores, the copies, the records phase and its children), then a plain start: always the state an
// uninterrupted start leaves, with every store, file and record exactly once. (Each kill of a single
// save at every one of its calls is the staged save's own test.)
//
// Every point costs a start killed there and a whole start after it, so the points are shared out among
// parts that run as entries of their own (CMakeLists.txt): part p takes every kKillParts-th point from
// point p, early and late points alike. Each part starts from its own populated channel and its own
// uninterrupted start, whose count of calls places the points the same way in every part.
constexpr std::uint64_t kKillPoints = 24;
constexpr std::uint64_t kKillParts = 12;

class KilledStart : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(KilledStart, AStartKilledAcrossItsPhasesEndsInTheSameMovedStateAfterTheNextStart) {
  LiteHome home;
  home.populate_free();
  const auto free_before = files_below(home.free_root());
  // A save killed before its rename may leave its ".mig-" temporary file; nothing reads those.
  const auto moved = [&home] {
    auto files = files_below(home.lite_root());
    // The archive's database is compared through its records, not its bytes (SQLite counts its own
    // writes in its header).
    files.erase("local-records-v1/records.sqlite3");
    std::erase_if(files, [](const auto& kv) { return fs::path(kv.first).filename().string().starts_with(".mig-"); });
    // A file written just before a kill is found in place by the next start and not counted again, and an
    // import repeated after a kill finds its records existing: the counts may shift, their sums may not.
    Json receipt = read_json(home.receipt());
    EXPECT_EQ(receipt["typed_records"]["imported"].get<std::uint64_t>() +
                  receipt["typed_records"]["existing"].get<std::uint64_t>(),
              3u);
    receipt.erase("at");
    receipt.erase("files");
    receipt["typed_records"].erase("imported");
    receipt["typed_records"].erase("existing");
    files["migrated-from-free.json"] = base::compact_json(receipt);
    files["state/sessions.json"] = read_file(home.layout().state_root / "sessions.json");
    return files;
  };
  const auto reset_lite = [&home] {
    for (const auto& name : names_in(home.lite_root())) {
      if (name != "device.json") fs::remove_all(home.lite_root() / name);
    }
    fs::remove_all(home.layout().state_root);
    ASSERT_TRUE(channel::ensure_layout_directories(home.layout()).has_value());
  };
  base::reset_fs_call_count();
  migrate_ok(home);
  const std::uint64_t calls = base::fs_call_count();
  const auto reference = moved();
  reset_lite();

  ASSERT_GT(calls, kKillPoints);
  for (std::uint64_t i = GetParam(); i < kKillPoints; i += kKillParts) {
    const std::uint64_t n = 1 + i * (calls - 1) / (kKillPoints - 1);
    SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
    EXPECT_TRUE(start_killed_at(home, n));
    auto resumed = run_channel_migration(driver_inputs(home));
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    expect_same_files(moved(), reference);
    EXPECT_EQ(files_below(home.free_root()), free_before);
    // The stores answer for the lite device whatever a killed save left beside them.
    EXPECT_TRUE(local_stores::onboarding_request(home.lite_root().string(), kLiteDevice, Json{{"op", "get"}}));
    EXPECT_TRUE(local_stores::local_profile_request(home.lite_root().string(), kLiteDevice, Json{{"op", "get"}}));
    EXPECT_EQ(listed_records(home).size(), 3u);
    reset_lite();
  }
}

INSTANTIATE_TEST_SUITE_P(ChannelMigration, KilledStart, ::testing::Range<std::uint64_t>(0, kKillParts));

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

// Whether a name has the shape of one of the channel's store temporaries.
bool is_store_temporary(const std::string& name) {
  return family::is_family_temp_name(name) || core_setup::is_state_temp_name(name) ||
         transmit::is_drafts_temp_name(name) ||
         house::is_private_temp_name(name) || local_stores::is_store_temp_name(local_stores::kOnboardingStore, name) ||
         local_stores::is_store_temp_name(local_stores::kProfileStore, name);
}

std::vector<std::string> store_temporaries_below(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;  // a store whose folder a kill kept from being made
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (is_store_temporary(entry.path().filename().string())) found.push_back(entry.path().string());
  }
  return found;
}

// Each save of one free store: writes the value `n` (a store generation) and answers it when acknowledged.
struct StoreSave {
  const char* store;
  fs::path folder;  // relative to the free root: where its temporaries lie
  std::function<std::optional<std::uint64_t>(const fs::path& root)> save;
  // The value found for the lite device after the move (nothing for a store that is not carried).
  std::function<std::optional<std::uint64_t>(const fs::path& lite)> moved;
  // The store's own next use, which takes its lock.
  std::function<void(const fs::path& root)> touch;
  // The store lies in the free channel's state folder (`folder` and the root given are then that folder's).
  bool in_state_root = false;
};

// One save of a Transmit drafts store in `folder` (made private when missing): an empty drafts list under a
// new generation, through the store's own write.
std::optional<std::uint64_t> save_drafts_store(const fs::path& folder) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const transmit::DraftsStoreConfig config{folder.string(), base::sha256_hex("owner")};
  const fs::path file = folder / transmit::kDraftsFileName;
  std::optional<std::string> expected;
  if (fs::exists(file)) expected = base::sha256_hex(read_file(file));
  static std::uint64_t generation = 0;
  ++generation;
  std::string hex = std::to_string(generation);
  hex.insert(0, 64 - hex.size(), '0');
  auto saved = transmit::save_drafts(config, Json{{"generation", hex}, {"drafts", Json::array()}}, expected,
                                     [] { return Status{}; });
  if (!saved) return std::nullopt;
  return 0;
}

std::optional<std::uint64_t> generation_of(const Result<Json>& answer) {
  if (!answer) return std::nullopt;
  return base::json_as_u64(base::member_or_null((*answer)["data"], "generation"));
}

std::vector<StoreSave> store_saves() {
  using local_stores::local_profile_request;
  using local_stores::onboarding_request;
  const auto family_generation = [](const fs::path& root, std::string_view device) -> std::optional<std::uint64_t> {
    auto lock = family::lock_family_store(root);
    if (!lock) return std::nullopt;
    auto data = family::read_family_document(*lock, device);
    if (!data) return std::nullopt;
    return base::json_as_u64((*data)["generation"]);
  };
  return {
      {"family", ".",
       [](const fs::path& root) -> std::optional<std::uint64_t> {
         auto lock = family::lock_family_store(root);
         if (!lock) return std::nullopt;
         auto data = family::read_family_document(*lock, kFreeDevice);
         if (!data || !family::write_family_document(*lock, kFreeDevice, *data)) return std::nullopt;
         return base::json_as_u64((*data)["generation"]);
       },
       [family_generation](const fs::path& lite) { return family_generation(lite, kLiteDevice); },
       [family_generation](const fs::path& root) { (void)family_generation(root, kFreeDevice); }},
      {"onboarding", "onboarding-v1",
       [](const fs::path& root) -> std::optional<std::uint64_t> {
         auto now = generation_of(onboarding_request(root.string(), kFreeDevice, Json{{"op", "get"}}));
         if (!now) return std::nullopt;
         return generation_of(onboarding_request(root.string(), kFreeDevice,
                                                 Json{{"op", "save"}, {"expected_generation", *now}, {"phase", "welcome"},
                                                      {"sub", "review"}, {"preferences", Json::object()}}));
       },
       [](const fs::path& lite) { return generation_of(onboarding_request(lite.string(), kLiteDevice, Json{{"op", "get"}})); },
       [](const fs::path& root) { (void)onboarding_request(root.string(), kFreeDevice, Json{{"op", "get"}}); }},
      {"profile", "local-profile-v1",
       [](const fs::path& root) -> std::optional<std::uint64_t> {
         auto now = generation_of(local_profile_request(root.string(), kFreeDevice, Json{{"op", "get"}}));
         if (!now) return std::nullopt;
         return generation_of(local_profile_request(
             root.string(), kFreeDevice,
             Json{{"op", "allow"}, {"expected_generation", *now}, {"acknowledgement", "READ_SELECTED_LOCAL_PROFILE_SOURCES"}}));
       },
       [](const fs::path& lite) { return generation_of(local_profile_request(lite.string(), kLiteDevice, Json{{"op", "get"}})); },
       [](const fs::path& root) { (void)local_profile_request(root.string(), kFreeDevice, Json{{"op", "get"}}); }},
      // The core setup record stays with its channel; only its temporaries must not stop the move. Its
      // writer removes those of writers that no longer run at its next write.
      {"core", "core",
       [](const fs::path& root) -> std::optional<std::uint64_t> {
         fs::create_directories(root / "core");
         ::chmod((root / "core").c_str(), 0700);
         auto lock = core_setup::lock_state(root / "core");
         if (!lock || !core_setup::save_core(root / "core", core_setup::default_core_state())) return std::nullopt;
         return 0;
       },
       [](const fs::path&) { return std::optional<std::uint64_t>{}; },
       [](const fs::path& root) {
         auto lock = core_setup::lock_state(root / "core");
         ASSERT_TRUE(lock.has_value());
         ASSERT_TRUE(core_setup::save_core(root / "core", core_setup::default_core_state()).has_value());
       }},
      // The Transmit drafts stores stay with their channel (their drafts go through the mail phase); only
      // their temporaries must not stop the move nor reach the lite channel. The House reply store the
      // program keeps in its state folder, and the one in the application folder's "state".
      {"drafts in the state folder", ".", save_drafts_store,
       [](const fs::path&) { return std::optional<std::uint64_t>{}; },
       [](const fs::path& root) { ASSERT_TRUE(transmit::lock_drafts_store(root.string()).has_value()); }, true},
      {"drafts in the application folder", "state",
       [](const fs::path& root) { return save_drafts_store(root / "state"); },
       [](const fs::path&) { return std::optional<std::uint64_t>{}; },
       [](const fs::path& root) { ASSERT_TRUE(transmit::lock_drafts_store((root / "state").string()).has_value()); }},
  };
}

// A save of each free store killed at every file-system call, each time followed by a lite start on a fresh
// lite channel: what the killed save left never parks the move, which completes with every acknowledged
// write; no temporary name reaches the lite channel; and the store's own next use removes what was left.
// Every call of every store costs a whole move, so each store is a part that runs as an entry of its own
// (CMakeLists.txt).
class StoreSaveKilled : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StoreSaveKilled, AFreeStoreSaveKilledAtAnyCallNeverStopsTheMove) {
  const auto saves = store_saves();
  ASSERT_LT(GetParam(), saves.size());
  const auto& c = saves[GetParam()];
  SCOPED_TRACE(c.store);
  LiteHome home;
  const fs::path free_root = c.in_state_root ? home.free_state_root() : home.free_root();
  const auto reset_lite = [&home] {
    for (const auto& name : names_in(home.lite_root())) {
      if (name != "device.json") fs::remove_all(home.lite_root() / name);
    }
    fs::remove_all(home.layout().state_root);
    ASSERT_TRUE(channel::ensure_layout_directories(home.layout()).has_value());
  };
  std::uint64_t acked = 0;
  bool left_behind = false;
  const std::uint64_t tried = testing::run_crash_points(
      [&](const testing::Acknowledge& ack) {
        for (int i = 0; i < 2; ++i) {
          auto value = c.save(free_root);
          if (!value) return false;
          ack(std::to_string(*value));
        }
        return true;
      },
      [&](const testing::CrashPoint& point) {
        SCOPED_TRACE("stopped at seam call " + std::to_string(point.call));
        if (!point.acked.empty()) acked = std::max<std::uint64_t>(acked, std::stoull(point.acked.back()));
        left_behind = left_behind || !store_temporaries_below(free_root / c.folder).empty();
        auto in = driver_inputs(home);
        in.mail = absent_mail();
        auto outcome = run_channel_migration(in);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_FALSE(outcome->notice.has_value()) << outcome->notice->reason;
        EXPECT_EQ(read_json(home.receipt())["status"], "COMPLETE");
        EXPECT_EQ(store_temporaries_below(home.lite_root()), std::vector<std::string>{});
        EXPECT_EQ(store_temporaries_below(home.layout().state_root), std::vector<std::string>{});
        if (auto moved = c.moved(home.lite_root())) {
          EXPECT_GE(*moved, acked);
        }
        reset_lite();
      });
  EXPECT_GT(tried, 2u);
  // Some kill left the store's temporary file: otherwise this table tests nothing.
  EXPECT_TRUE(left_behind);
  c.touch(free_root);
  EXPECT_EQ(store_temporaries_below(free_root / c.folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ChannelMigration, StoreSaveKilled, ::testing::Range<std::size_t>(0, store_saves().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = store_saves()[info.param].store;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Names beside a store's files that are not exactly its writer's temporary names are foreign: the move
// parks before anything is carried, and it resumes once the name is gone.
//
// Every case costs several whole moves, so the cases are parts that run as entries of their own
// (CMakeLists.txt), as are those of the next test.
struct ForeignName {
  const char* name;
  fs::path relative;
};

std::vector<ForeignName> foreign_names() {
  const std::string hex48(48, 'a');
  return {
      {"core: not digits", "core/.state-12-x"},
      {"core: no writer id", "core/.state--5"},
      {"onboarding: one digit short", "onboarding-v1/.tmp-onboarding-" + hex48.substr(1)},
      {"onboarding: upper-case digits", "onboarding-v1/.tmp-onboarding-" + std::string(48, 'A')},
      {"onboarding: the profile's name", "onboarding-v1/.tmp-local-profile-" + hex48},
      {"profile: a suffix", "local-profile-v1/.tmp-local-profile-" + hex48 + ".json"},
  };
}

class ParkedForAForeignName : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ParkedForAForeignName, AParkedMoveForUncarriedDataResumesOnceNothingForeignRemains) {
  const auto all = foreign_names();
  ASSERT_LT(GetParam(), all.size());
  const auto& c = all[GetParam()];
  SCOPED_TRACE(c.name);
  LiteHome home;
  home.populate_free();
  testing::make_folder(home.free_root() / c.relative.parent_path());
  write_file(home.free_root() / c.relative, "x");
  auto parked = migrate_ok(home);
  ASSERT_TRUE(parked.notice.has_value());
  EXPECT_EQ(parked.notice->reason, "TYPED_STORE_IMPORT_REQUIRED");
  EXPECT_FALSE(exists_no_follow(home.lite_root() / "family.json"));
  // Still there: parked as it was, the receipt not rewritten.
  const std::string receipt = read_file(home.receipt());
  migrate_ok(home);
  EXPECT_EQ(read_file(home.receipt()), receipt);
  fs::remove(home.free_root() / c.relative);
  auto resumed = migrate_ok(home);
  EXPECT_FALSE(resumed.notice.has_value());
  EXPECT_EQ(read_json(home.receipt())["status"], "IN_PROGRESS");
  EXPECT_EQ(read_json(home.receipt())["rebind"]["family"], "imported");
}

INSTANTIATE_TEST_SUITE_P(ChannelMigration, ParkedForAForeignName, ::testing::Range<std::size_t>(0, foreign_names().size()));

// A move parked because a store's temporary was taken for data, before the stores' temporaries were known,
// resumes: afresh when it had not begun, from its recorded steps when it had.
TEST(ChannelMigration, AMoveParkedForAStoresTemporaryResumes) {
  const std::string hex48(48, 'a');
  // Receipts as an earlier start left them when a store's temporary was taken for data.
  const Json parked_at_first_start = [] {
    Json r = migration::base_receipt();
    r["status"] = "RECOVERY_REQUIRED";
    r["recovery_reason"] = "TYPED_STORE_IMPORT_REQUIRED";
    return r;
  }();
  for (bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "parked after the move began" : "parked at the first start");
    LiteHome home;
    home.populate_free();
    testing::make_folder(home.free_root() / "core");
    write_file(home.free_root() / "core" / ".state-4242-1700000000000000000", "{}");
    write_file(home.free_root() / "onboarding-v1" / (".tmp-onboarding-" + hex48), "{}");
    write_file(home.free_root() / ("family-write-" + hex48), "{}");
    Json receipt = parked_at_first_start;
    if (begun) {
      migrate_ok(home);
      receipt = read_json(home.receipt());
      receipt["status"] = "RECOVERY_REQUIRED";
      receipt["recovery_reason"] = "TYPED_STORE_IMPORT_REQUIRED";
    }
    ASSERT_TRUE(migration::write_migration_receipt(home.receipt(), receipt).has_value());
    auto outcome = migrate_ok(home);
    EXPECT_FALSE(outcome.notice.has_value());
    const Json now = read_json(home.receipt());
    EXPECT_EQ(now["status"], "IN_PROGRESS");
    EXPECT_FALSE(now.contains("recovery_reason"));
    EXPECT_EQ(now["phases"], Json::array({"bound", "records", "state", "archive"}));
    EXPECT_EQ(now["rebind"]["onboarding"], "imported");
    EXPECT_EQ(store_temporaries_below(home.lite_root()), std::vector<std::string>{});
  }
}

// A park looked at again while another process holds one of the free channel's House lock files in a
// shape the move cannot hold keeps its reason and its receipt: the look says nothing of the data it was
// parked for, so a later start looks again and resumes once the lock file can be held. A free folder the
// scan cannot judge (a link at its top) leaves the park as it was too, instead of ending start-up.
struct UnheldLock {
  const char* name;
  const char* entry;  // in the free folder
  const char* bytes;  // nullptr: a link
  unsigned mode;
};
constexpr UnheldLock kUnheldLocks[] = {
    {"a device lock holding its holder's pid", ".device.lock", "4242\n", 0600},
    {"a drafts lock others may read", ".drafts.lock", "", 0644},
    {"a link the scan cannot judge", "elsewhere", nullptr, 0},
};

// Each lock file in each of the two parks.
class ParkLookedAtAgain : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(ParkLookedAtAgain, AParkLookedAtAgainKeepsItsReasonWhenTheFreeLocksCannotBeHeld) {
  const auto& c = kUnheldLocks[std::get<0>(GetParam())];
  const bool begun = std::get<1>(GetParam());
  SCOPED_TRACE(std::string(c.name) + (begun ? ", parked after the move began" : ", parked at the first start"));
  LiteHome home;
  home.populate_free();
  Json receipt = migration::base_receipt();
  if (begun) {
    migrate_ok(home);
    receipt = read_json(home.receipt());
  }
  receipt["status"] = "RECOVERY_REQUIRED";
  receipt["recovery_reason"] = "TYPED_STORE_IMPORT_REQUIRED";
  ASSERT_TRUE(migration::write_migration_receipt(home.receipt(), receipt).has_value());
  const std::string parked = read_file(home.receipt());

  const fs::path entry = home.free_root() / c.entry;
  if (c.bytes == nullptr) {
    fs::create_symlink("/etc/passwd", entry);
  } else {
    write_file(entry, c.bytes, c.mode);
  }
  {
    std::optional<testing::LockHolder> holder;
    if (c.bytes != nullptr) {
      holder.emplace(entry);
      ASSERT_TRUE(holder->holding());
    }
    auto outcome = migrate_ok(home);
    ASSERT_TRUE(outcome.notice.has_value());
    EXPECT_EQ(outcome.notice->status, "RECOVERY_REQUIRED");
    EXPECT_EQ(outcome.notice->reason, "TYPED_STORE_IMPORT_REQUIRED");
    EXPECT_EQ(read_file(home.receipt()), parked);
  }
  // The holder is gone and the lock file is as a House client leaves it (the link is gone): the park
  // is looked at again.
  fs::remove(entry);
  if (c.bytes != nullptr) write_file(entry, "", 0600);
  auto resumed = migrate_ok(home);
  EXPECT_FALSE(resumed.notice.has_value());
  EXPECT_EQ(read_json(home.receipt())["status"], "IN_PROGRESS");
  EXPECT_EQ(read_json(home.receipt())["rebind"]["family"], "imported");
}

INSTANTIATE_TEST_SUITE_P(ChannelMigration, ParkLookedAtAgain,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kUnheldLocks)),
                                            ::testing::Bool()));

}  // namespace
}  // namespace tolva
