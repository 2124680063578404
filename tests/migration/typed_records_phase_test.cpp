// The typed records phase as a resumable job in the receipt, driving the real records upgrade script
// (and, where a step must misbehave, a stub of it); and the script's own resumption after a kill.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "src/base/child_process.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/records_roots.hpp"
#include "src/migration/typed_records_phase.hpp"
#include "tests/migration/lite_home.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/migration/stub_resources.hpp"
#include "tests/support/run_command.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using base::Json;
using migration::TypedUpgradeRunner;
using testing::exists_no_follow;
using testing::LiteHome;
using testing::names_in;
using testing::read_file;
using testing::read_json;
using testing::write_file;

// One records job with a home of its own. Calling run() again on the same Phase stands for the
// next start of the program, because the receipt keeps whatever the last run left in it. Tests set
// `receipt` or `runner` beforehand to begin in the middle of a job or with a stub script.
struct Phase {
  LiteHome home;
  TypedUpgradeRunner runner{testing::built_resources()};
  Json receipt = Json{{"schema", "TOLVA_CHANNEL_MIGRATION_V2"}, {"typed_records", {{"state", "NOT_STARTED"}}}};

  // Three results are possible: true when the job is finished, false when it stopped and put a
  // recovery_reason in the receipt, and an error when the run itself failed. The roots are
  // resolved anew on each call, so a change made to the folders between two runs is seen.
  Result<bool> run() {
    auto roots = migration::resolve_records_roots(home.free_root(), home.lite_root(), home.layout().records_store,
                                                  nullptr);
    if (!roots) return std::unexpected(roots.error());
    return migration::run_typed_records_phase(home.receipt(), receipt, runner, home.free_root(), home.lite_root(),
                                              *roots);
  }
  // The receipt as saved must be the receipt held.
  void expect_saved() const { EXPECT_EQ(read_json(home.receipt()), receipt); }
};

// A missing archive folder and an empty one come to the same end: the job is ABSENT, holds no
// other member, and counts as done.
TEST(TypedRecordsPhase, NothingToCarryEndsAbsentWithoutAnExport) {
  for (const bool empty_folder : {false, true}) {
    SCOPED_TRACE(empty_folder ? "empty archive folder" : "no archive folder");
    Phase phase;
    if (empty_folder) testing::make_folder(phase.home.free_root() / "local-records-v1");
    auto done = phase.run();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_EQ(phase.receipt["typed_records"], (Json{{"state", "ABSENT"}}));
    phase.expect_saved();
    // An export puts its spool under this folder, so its absence shows that none was run.
    EXPECT_FALSE(exists_no_follow(phase.home.lite_root() / ".channel-upgrade-v1"));
  }
}

TEST(TypedRecordsPhase, ExportsImportsAndStaysDone) {
  Phase phase;
  phase.home.populate_free();
  auto done = phase.run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(*done);
  const Json& job = phase.receipt["typed_records"];
  EXPECT_EQ(job["state"], "IMPORTED");
  EXPECT_EQ(job["records"], 3);
  EXPECT_EQ(job["imported"], 3);
  EXPECT_EQ(job["existing"], 0);
  // Seven is the five members of an exported job, as the next test writes them, plus imported and
  // existing.
  EXPECT_EQ(job.size(), 7u);
  phase.expect_saved();
  const std::string saved = read_file(phase.home.receipt());
  // A finished job is not imported a second time. Another import would find all three records in
  // place and count 0 imported and 3 existing, so the receipt's bytes would differ.
  auto again = phase.run();
  ASSERT_TRUE(again.has_value() && *again);
  EXPECT_EQ(read_file(phase.home.receipt()), saved);
}

// Stands for a program that ended after the export was recorded and before the import began. The
// export is run directly, so its spool is really in the lite folder, and the receipt is then
// filled in by hand.
TEST(TypedRecordsPhase, AStartAfterTheExportRunsOnlyTheImport) {
  Phase phase;
  phase.home.populate_free();
  auto exported = migration::typed_export(phase.runner, phase.home.free_root(), phase.home.lite_root());
  ASSERT_TRUE(exported.has_value()) << exported.error();
  phase.receipt["typed_records"] = Json{{"manifest_sha256", exported->manifest_sha256},
                                        {"payload_bytes", exported->payload_bytes},
                                        {"records", exported->records},
                                        {"snapshot_sha256", exported->snapshot_sha256},
                                        {"state", "EXPORTED"}};
  // An export now would fail: the free archive holds something that is no archive.
  fs::remove(phase.home.free_root() / "local-records-v1" / "records.sqlite3");
  // The stray file also keeps the folder from being empty, so the run cannot pass as one with
  // nothing to carry.
  write_file(phase.home.free_root() / "local-records-v1" / "junk", "x");
  auto done = phase.run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(phase.receipt["typed_records"]["state"], "IMPORTED");
  // The digest is still the first export's, so the import worked from the spool that was already
  // there.
  EXPECT_EQ(phase.receipt["typed_records"]["manifest_sha256"], exported->manifest_sha256);
}

// States the phase cannot go on from. An unknown or empty state stops the run with a saved
// recovery_reason, while a known state with missing or impossible members fails it with an error.
// In both kinds the state stays as it was found.
TEST(TypedRecordsPhase, StopTable) {
  struct Case {
    const char* name;
    Json job;              // the receipt's typed_records before the run
    std::string expected;  // recovery_reason, or a failure code when `fails`
    bool fails;
    std::string state_after;
  };
  const Case kCases[] = {
      {"an unknown state", Json{{"state", "HALFWAY"}}, "TYPED_RECORDS_JOB_RECOVERY_REQUIRED", false, "HALFWAY"},
      {"an empty state", Json{{"state", ""}}, "TYPED_RECORDS_JOB_RECOVERY_REQUIRED", false, ""},
      {"an exported job without digests", Json{{"records", 3}, {"state", "EXPORTED"}}, "TWIN_TYPED_JOB_INVALID", true,
       "EXPORTED"},
      {"an importing job with a negative count",
       Json{{"manifest_sha256", std::string(64, 'a')}, {"records", -1}, {"snapshot_sha256", std::string(64, 'a')},
            {"state", "IMPORTING"}},
       "TWIN_TYPED_JOB_INVALID", true, "IMPORTING"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Phase phase;
    // There are real records to carry, so a run that wrongly started over would have something to
    // export and would change the state.
    phase.home.populate_free();
    phase.receipt["typed_records"] = c.job;
    // The second start must end like the first: a stop may not turn into progress just because the
    // program was started again.
    for (int start = 0; start < 2; ++start) {
      auto done = phase.run();
      if (c.fails) {
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.expected);
      } else {
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_FALSE(*done);
        EXPECT_EQ(phase.receipt["recovery_reason"], c.expected);
        phase.expect_saved();
      }
      EXPECT_EQ(phase.receipt["typed_records"]["state"], c.state_after);
    }
  }
}

// The import itself succeeds here; its counts are what the phase refuses. Imported and existing
// together must equal the records the export promised.
TEST(TypedRecordsPhase, AnImportThatDoesNotAccountForTheExportStaysImporting) {
  Phase phase;
  phase.home.populate_free();
  // A real export supplies a true spool and matching digests, which leaves the record count as the
  // only wrong member.
  auto exported = migration::typed_export(phase.runner, phase.home.free_root(), phase.home.lite_root());
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // The export said 3; a record count of 4 cannot be met by 3 imported and 0 existing.
  phase.receipt["typed_records"] = Json{{"manifest_sha256", exported->manifest_sha256},
                                        {"payload_bytes", exported->payload_bytes},
                                        {"records", 4},
                                        {"snapshot_sha256", exported->snapshot_sha256},
                                        {"state", "EXPORTED"}};
  auto done = phase.run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(*done);
  EXPECT_EQ(phase.receipt["recovery_reason"], "TWIN_TYPED_METADATA_INVALID");
  // The job has moved on from EXPORTED but not to IMPORTED, so the receipt never claims a finished
  // import whose counts do not match.
  EXPECT_EQ(phase.receipt["typed_records"]["state"], "IMPORTING");
  phase.expect_saved();
}

TEST(TypedRecordsPhase, AFailedExportIsRecordedAndRepeatedAtTheNextStart) {
  Phase phase;
  phase.home.populate_free();
  // The export refuses (the lite spool place is taken by a file); the next start repeats it.
  testing::make_folder(phase.home.lite_root() / ".channel-upgrade-v1");
  // A plain file now has the name under which the export would place its spool folder.
  write_file(phase.home.lite_root() / ".channel-upgrade-v1" / "records", "taken");
  auto done = phase.run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(*done);
  EXPECT_EQ(phase.receipt["recovery_reason"], "TWIN_TYPED_EXPORT_SPOOL_ALREADY_EXISTS");
  // The job holds its state and nothing else, since there are no digests or counts to keep from an
  // export that failed. This is the state the next run starts from.
  EXPECT_EQ(phase.receipt["typed_records"], (Json{{"state", "EXPORTING"}}));
  phase.expect_saved();

  // With the obstacle gone, the same receipt goes from EXPORTING to IMPORTED in a single run.
  fs::remove(phase.home.lite_root() / ".channel-upgrade-v1" / "records");
  auto again = phase.run();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(*again);
  EXPECT_EQ(phase.receipt["typed_records"]["state"], "IMPORTED");
}

// The phase must look at the folders again after the script returns and not rely on its answer.
// Here the answer is well formed and the exit is clean, yet the archive folder is no longer the
// one that was resolved.
TEST(TypedRecordsPhase, ARootSwappedDuringTheExportStopsTheRunEvenWhenTheExportSucceeded) {
  const std::string digest(64, 'a');
  // The stub moves the archive folder away, makes another of the same name with an empty
  // records.sqlite3 in it, and then answers like a good export. By names alone nothing has
  // changed.
  testing::StubResources stub(
      "import json, os, sys\n"
      "free = sys.argv[sys.argv.index('--free-app') + 1]\n"
      "archive = os.path.join(free, 'local-records-v1')\n"
      "os.rename(archive, archive + '.old')\n"
      "os.mkdir(archive, 0o700)\n"
      "open(os.path.join(archive, 'records.sqlite3'), 'w').close()\n"
      "print(json.dumps({'manifest_sha256': '" + digest + "', 'payload_bytes': 1, 'records': 1,"
      " 'snapshot_sha256': '" + digest + "', 'type': 'TOLVA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1'}))\n");
  // Declared after the stub so that it is destroyed first: the runner it is given points at the
  // stub's manifest and resource folder.
  Phase phase;
  phase.runner = stub.runner();
  phase.home.populate_free();
  auto done = phase.run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "TWIN_RECORDS_ROOT_CHANGED");
  // Read from disk, not from memory: EXPORTING had been saved before the script ran, and the
  // script's answer was not recorded.
  EXPECT_EQ(read_json(phase.home.receipt())["typed_records"], (Json{{"state", "EXPORTING"}}));
}

// What an export or import killed in the middle leaves behind (a temporary spool folder, a temporary
// database) carries our own names; the next run removes it and finishes.
TEST(RecordsUpgradeScript, RunsAgainOverTheLeftoversOfAKilledRun) {
  LiteHome home;
  home.populate_free();
  const TypedUpgradeRunner runner{testing::built_resources()};
  const fs::path upgrade = home.lite_root() / ".channel-upgrade-v1";
  testing::make_folder(upgrade / ".records-export-4242");
  // The line breaks off inside a JSON string, as a write cut short would leave it.
  write_file(upgrade / ".records-export-4242" / "records.jsonl", "{\"half");
  auto exported = migration::typed_export(runner, home.free_root(), home.lite_root());
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // The leftover folder is gone and only the finished spool remains.
  EXPECT_EQ(names_in(upgrade), (std::set<std::string>{"records"}));

  // No import has run yet, so the store folder has to be made here to hold the leftover database.
  testing::make_folder(home.layout().records_store);
  write_file(home.layout().records_store / ".records-import-4242.sqlite3", "half a database");
  auto imported = migration::typed_import(runner, home.free_root(), home.lite_root(), exported->manifest_sha256);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->imported, 3u);
  EXPECT_EQ(names_in(home.layout().records_store), (std::set<std::string>{"records.sqlite3"}));

  // Exported again before the import was recorded: the same spool; imported again: all there already.
  auto exported_again = migration::typed_export(runner, home.free_root(), home.lite_root());
  ASSERT_TRUE(exported_again.has_value()) << exported_again.error();
  // A spool that is already in place does not make the export fail, unlike the plain file in the
  // earlier test, and the same records give the same manifest digest.
  EXPECT_EQ(exported_again->manifest_sha256, exported->manifest_sha256);
  auto imported_again = migration::typed_import(runner, home.free_root(), home.lite_root(), exported->manifest_sha256);
  ASSERT_TRUE(imported_again.has_value()) << imported_again.error();
  // The three records are already there, so they are counted as existing and not added twice; 0 +
  // 3 still accounts for the whole export.
  EXPECT_EQ(imported_again->imported, 0u);
  EXPECT_EQ(imported_again->existing, 3u);
  EXPECT_EQ(imported_again->snapshot_sha256, exported->snapshot_sha256);

  // A spool that is not the one the export answered is refused.
  auto other = migration::typed_import(runner, home.free_root(), home.lite_root(), std::string(64, 'b'));
  // 64 times 'b' has the form of a digest, so the call is not refused for its shape; it fails
  // because the spool in place has another digest.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "TWIN_TYPED_UPGRADE_JOB_UNSAFE");
}

// The imported archive carries the index the reader's pages walk, so a page costs the same whatever the
// archive's size: sqlite itself (through the system's python3) plans both page queries on the index,
// with no sort of the whole table.
TEST(RecordsUpgradeScript, TheImportedArchiveIndexesThePageOrder) {
  LiteHome home;
  home.populate_free();
  const TypedUpgradeRunner runner{testing::built_resources()};
  auto exported = migration::typed_export(runner, home.free_root(), home.lite_root());
  ASSERT_TRUE(exported.has_value()) << exported.error();
  auto imported = migration::typed_import(runner, home.free_root(), home.lite_root(), exported->manifest_sha256);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  const fs::path database = home.layout().records_store / "records.sqlite3";
  // Asks for the plan of the first page and of a page that starts after a given pair of keys. Each
  // query prints one line, its plan steps joined by slashes; r[3] is the text column of EXPLAIN
  // QUERY PLAN. The path stands in single quotes for the shell, so it must not contain one.
  auto plan = testing::run_command(
      "python3 -I -c \"import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "for q, a in (('SELECT * FROM conversations ORDER BY start_utc, conversation_id LIMIT 3', ()),\n"
      "             ('SELECT * FROM conversations WHERE (start_utc, conversation_id) > (?, ?)'\n"
      "              ' ORDER BY start_utc, conversation_id LIMIT 3', ('a', 'b'))):\n"
      "    print(' / '.join(r[3] for r in c.execute('EXPLAIN QUERY PLAN ' + q, a)))\" '" +
      database.string() + "'");
  ASSERT_EQ(plan.status, 0) << plan.out;
  std::istringstream lines(plan.out);
  int queries = 0;
  for (std::string line; std::getline(lines, line); ++queries) {
    EXPECT_NE(line.find("conversations_by_start"), std::string::npos) << line;
    // This is how sqlite names a sort it has to do itself when no index gives the order.
    EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
  }
  // Without this count, empty output would pass, because the loop would have nothing to check.
  EXPECT_EQ(queries, 2) << plan.out;
}

}  // namespace
}  // namespace tolva
