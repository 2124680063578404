// The migration receipt and done marker: reading through the lease (what is refused and left as it
// was), torn and foreign receipts, the corrupt copy, the written form, completion with and without a
// marker, and completion killed at every file-system call.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "src/base/fs_seam.hpp"
#include "src/base/json.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/staged_save.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using base::Json;
using migration::kMarkerName;
using migration::kReceiptName;
using migration::parse_migration_json;
using migration::read_migration_journal;
using migration::take_migration_lease;
using testing::ChannelFolders;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// The tests that touch the disk build a fresh pair of private channel folders, put bytes or odd
// files at the receipt and marker names in the lite folder, and run the migration functions on
// them. Reads and corrupt copies go through a lease taken on that folder first, while saving the
// receipt and completing take plain paths. Results are judged by error text and by the bytes,
// modes and names left on disk. The crash tests put the starting files back after each crash
// point, so every run begins from the same state. This helper dereferences the parse result
// unchecked and needs valid JSON.
Json parse(std::string_view text) { return *base::parse_json(text); }

// Every case runs once under the receipt's name and once under the marker's, so both are held to
// the same rules. A read has three outcomes: bytes, a success that holds nothing for a missing
// file, and an error for a refused one.
TEST(MigrationJournal, ReadTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* want;  // nullptr: the bytes are read; "absent"
  };
  // The size limit is inclusive: 4 * 1024 * 1024 = 4194304 bytes are read and 4194305 are refused.
  // An empty file is read as empty bytes and not as absent, so judging the content is left to the
  // parser. Mode 0400 is refused although it gives other users nothing, so being closed to others
  // is not enough.
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, "absent"},
      {"a private file", [](const fs::path& p) { write_file(p, R"({"schema":"x"})"); }, nullptr},
      {"empty", [](const fs::path& p) { write_file(p, ""); }, nullptr},
      {"exactly 4 MiB", [](const fs::path& p) { write_file(p, std::string(4194304, ' ')); }, nullptr},
      {"one byte more", [](const fs::path& p) { write_file(p, std::string(4194305, ' ')); },
       "TWIN_MIGRATION_JOURNAL_UNSAFE"},
      {"mode 0644", [](const fs::path& p) { write_file(p, "{}", 0644); }, "TWIN_MIGRATION_JOURNAL_UNSAFE"},
      {"mode 0400", [](const fs::path& p) { write_file(p, "{}", 0400); }, "TWIN_MIGRATION_JOURNAL_UNSAFE"},
      {"two links", [](const fs::path& p) {
         // The second link leaves type, mode and owner as they were, so the link count alone sets
         // this file apart from the accepted one.
         write_file(p, "{}");
         fs::create_hard_link(p, p.string() + ".link");
       }, "TWIN_MIGRATION_JOURNAL_UNSAFE"},
      {"a symbolic link", [](const fs::path& p) {
         // The target would be accepted under its own name, so the refusal has to come from the
         // link itself.
         write_file(p.string() + ".target", "{}");
         fs::create_symlink(p.string() + ".target", p);
       }, "TWIN_MIGRATION_JOURNAL_UNSAFE"},
      {"a folder", [](const fs::path& p) { testing::make_folder(p); }, "TWIN_MIGRATION_JOURNAL_UNSAFE"},
      {"another owner", [](const fs::path& p) {
         write_file(p, "{}");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }, "TWIN_MIGRATION_JOURNAL_UNSAFE"},
  };
  for (const auto& c : cases) {
    for (auto name : {kReceiptName, kMarkerName}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(name));
      // Giving a file to another owner needs root, so the case is skipped for everyone else.
      if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
      ChannelFolders folders;
      const fs::path file = folders.lite_root() / std::string(name);
      c.make(file);
      // lstat records a symbolic link itself and not its target. It runs before the lease is
      // taken, so the comparison below covers the lease as well as the read.
      struct stat before {};
      const bool existed = ::lstat(file.c_str(), &before) == 0;
      // The lease is granted even with an unacceptable journal file in the folder; the refusal
      // belongs to the read.
      auto lease = take_migration_lease(folders.lite_root());
      ASSERT_TRUE(lease) << lease.error();
      auto read = read_migration_journal(*lease, name);
      if (c.want == nullptr) {
        // The first test rules out an error and the second an absent file, which is why the bytes
        // are reached through two dereferences.
        ASSERT_TRUE(read && *read) << (read ? "absent" : read.error());
        EXPECT_EQ(**read, read_file(file));
      } else if (std::string_view(c.want) == "absent") {
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(*read);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.want);
      }
      // A refused journal file is never repaired or removed.
      if (existed) {
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        // The same inode rules out a replacement by rename, the same mode a repair by chmod, and
        // the same size a truncation. The files that were read successfully are checked in the
        // same way.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
      }
    }
  }
}

// A lease is checked again at the time of the read, not just when it is taken. The receipt here is
// readable and the lease object is still alive, so the missing lease file is the sole reason for
// the error.
TEST(MigrationJournal, ReadingFailsWhenTheLeaseNoLongerHolds) {
  ChannelFolders folders;
  write_file(folders.lite_root() / std::string(kReceiptName), "{}");
  auto lease = take_migration_lease(folders.lite_root());
  ASSERT_TRUE(lease);
  fs::remove(folders.lite_root() / std::string(migration::kLeaseFileName));
  auto read = read_migration_journal(*lease, kReceiptName);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "TWIN_MIGRATION_LEASE_CHANGED");
}

// What the driver learns from a receipt's bytes: usable, torn (no JSON), of another schema, or foreign
// with typed phases; and whether a marker counts as complete.
TEST(MigrationJournal, ReceiptAndMarkerReadingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool parses;
    bool receipt;   // accepted as a receipt
    bool foreign;   // typed phases under another schema
    bool complete;  // counts as a completed marker
  };
  // Being accepted and being foreign are separate answers: an older schema without typed phases is
  // neither. One typed member is enough to make a receipt foreign, whether the schema is older,
  // missing or not a string. A complete marker needs both the current schema and the status, so
  // the V1 row with COMPLETE does not count.
  const Case cases[] = {
      {"a receipt in any order with spaces and a newline",
       " {\"status\": \"IN_PROGRESS\", \"schema\": \"TOLVA_CHANNEL_MIGRATION_V2\"}\n", true, true, false, false},
      {"a completed marker", R"({"schema":"TOLVA_CHANNEL_MIGRATION_V2","status":"COMPLETE"})", true, true, false,
       true},
      {"a marker still in progress", R"({"schema":"TOLVA_CHANNEL_MIGRATION_V2","status":"IN_PROGRESS"})", true, true,
       false, false},
      {"torn in the middle", R"({"schema":"TOLVA_CHANNEL_MIGRATION_V2","sta)", false, false, false, false},
      {"empty", "", false, false, false, false},
      {"two values", R"({"schema":"TOLVA_CHANNEL_MIGRATION_V2"}{})", false, false, false, false},
      {"not UTF-8", "{\"schema\":\"\xff\"}", false, false, false, false},
      {"an older schema", R"({"schema":"TOLVA_CHANNEL_MIGRATION_V1","status":"COMPLETE"})", true, false, false, false},
      {"an older schema with typed phases", R"({"schema":"TOLVA_CHANNEL_MIGRATION_V1","typed_binding":{}})", true,
       false, true, false},
      {"typed phases without a schema", R"({"typed_mail":{}})", true, false, true, false},
      {"a schema that is no string", R"({"schema":2,"typed_records":{}})", true, false, true, false},
      {"an array", R"(["TOLVA_CHANNEL_MIGRATION_V2"])", true, false, false, false},
      {"duplicate members: the last wins", R"({"schema":"x","schema":"TOLVA_CHANNEL_MIGRATION_V2"})", true, true,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_migration_json(c.bytes);
    ASSERT_EQ(value.has_value(), c.parses);
    // Bytes that do not parse leave no value to classify, so the last three columns of those rows
    // are not used.
    if (!value) continue;
    EXPECT_EQ(migration::accept_migration_receipt(*value).has_value(), c.receipt);
    EXPECT_EQ(migration::is_foreign_typed_receipt(*value), c.foreign);
    EXPECT_EQ(migration::is_complete_journal(*value), c.complete);
    // The accepting call and the yes-or-no call above share one column, because they must never
    // disagree about the same marker.
    EXPECT_EQ(migration::accept_completion_marker(*value).has_value(), c.complete);
  }
}

TEST(MigrationJournal, TheCorruptCopyKeepsTheExactBytesAndNeverReplacesAFile) {
  ChannelFolders folders;
  // These bytes are neither complete JSON nor valid UTF-8, so the copy can match them only if they
  // are written raw, without passing through a parser or serializer.
  const std::string torn = "{\"schema\":\"TOLVA_CHANNEL_MIGRATION_V2\",\"sta\xff";
  write_file(folders.lite_root() / std::string(kReceiptName), torn);
  auto lease = take_migration_lease(folders.lite_root());
  ASSERT_TRUE(lease);
  const std::string name = migration::corrupt_receipt_copy_name();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(migrated-from-free\.json\.corrupt-[0-9]+-[0-9]+)"))) << name;
  ASSERT_TRUE(migration::write_corrupt_receipt_copy(*lease, folders.lite_root() / name, torn));
  EXPECT_EQ(read_file(folders.lite_root() / name), torn);
  EXPECT_EQ(testing::mode_of(folders.lite_root() / name), 0600u);
  // The receipt itself stays until a later save replaces it.
  EXPECT_EQ(read_file(folders.lite_root() / std::string(kReceiptName)), torn);

  // A second copy under a taken name is refused even though its bytes differ, and the first copy
  // keeps its content.
  auto again = migration::write_corrupt_receipt_copy(*lease, folders.lite_root() / name, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "TWIN_MIGRATION_JOURNAL_UNSAFE");
  EXPECT_EQ(read_file(folders.lite_root() / name), torn);

  // The free folder exists and is just as private, so what is refused is a target outside the
  // folder the lease was taken on.
  auto elsewhere = migration::write_corrupt_receipt_copy(*lease, folders.free_root() / "copy", torn);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "TWIN_MIGRATION_JOURNAL_UNSAFE");
  EXPECT_FALSE(fs::exists(folders.free_root() / "copy"));
  // The same folder spelled with a trailing separator is the root.
  EXPECT_TRUE(migration::write_corrupt_receipt_copy(
      *lease, fs::path(folders.lite_root().string() + "/") / migration::corrupt_receipt_copy_name(), torn));
}

// The copy is written in place (nothing reads it back), but the unusable receipt it keeps stays untouched
// until the copy is complete: a run killed while copying leaves the original for the next run to copy.
TEST(MigrationJournal, ACorruptCopyKilledAtAnyCallLeavesTheReceiptAsItWas) {
  ChannelFolders folders;
  const std::string torn = R"({"schema":"TOLVA_CHANNEL_MIGRATION_V2","sta)";
  const fs::path receipt = folders.lite_root() / std::string(kReceiptName);
  write_file(receipt, torn);
  // The name is made once, outside the runs, so that the check below knows which file to inspect
  // and remove.
  const std::string name = migration::corrupt_receipt_copy_name();
  testing::run_crash_points(
      [&](const testing::Acknowledge& ack) {
        auto lease = take_migration_lease(folders.lite_root());
        if (!lease || !migration::write_corrupt_receipt_copy(*lease, folders.lite_root() / name, torn)) return false;
        // The acknowledgement comes after the copy has reported success, so a crash point that
        // carries it must show the whole copy.
        ack("copied");
        return true;
      },
      [&](const testing::CrashPoint& point) {
        // The receipt must be intact at every crash point. The copy is compared only once
        // acknowledged, since before that it may be missing or partly written.
        EXPECT_EQ(read_file(receipt), torn) << "after call " << point.call;
        if (!point.acked.empty()) {
          EXPECT_EQ(read_file(folders.lite_root() / name), torn);
        }
        // The next run needs the name free, because an existing copy is refused. Removing a file
        // that was never created is no error, which covers kills before the copy was opened.
        fs::remove(folders.lite_root() / name);
      });
}

// The status is set last but is expected between schema and to, so the order in the file does not
// depend on the order of assignment.
TEST(MigrationReceipt, IsWrittenCompactWithSortedMembers) {
  ChannelFolders folders;
  const fs::path path = folders.lite_root() / std::string(kReceiptName);
  Json receipt = migration::base_receipt();
  receipt["status"] = "IN_PROGRESS";
  ASSERT_TRUE(migration::write_migration_receipt(path, receipt));
  EXPECT_EQ(read_file(path),
            R"({"files":0,"from":"home.brask.tolva.free","phases":[],"rebind":{},)"
            R"("schema":"TOLVA_CHANNEL_MIGRATION_V2","status":"IN_PROGRESS","to":"home.brask.tolva.lite"})");
  EXPECT_EQ(testing::mode_of(path), 0600u);

  // Marking changes the receipt in memory and saves it too. Three calls leave two entries, because
  // a phase already listed is not added again; a resumed run can therefore mark the same phase
  // twice.
  ASSERT_TRUE(migration::mark_migration_phase(path, receipt, "bound"));
  ASSERT_TRUE(migration::mark_migration_phase(path, receipt, "bound"));
  ASSERT_TRUE(migration::mark_migration_phase(path, receipt, "records"));
  EXPECT_EQ(parse(read_file(path))["phases"], parse(R"(["bound","records"])"));
  EXPECT_TRUE(migration::migration_phase_done(receipt, "records"));
  EXPECT_FALSE(migration::migration_phase_done(receipt, "state"));
  // Phases must be a list: a plain string equal to the phase's name does not count as done.
  EXPECT_FALSE(migration::migration_phase_done(parse(R"({"phases":"bound"})"), "bound"));

  // A lone 0xff byte is not UTF-8 and cannot be written as JSON text. The refusal must come before
  // the saved file is touched, so the two phases are still there afterwards.
  Json bad = receipt;
  bad["recovery_reason"] = std::string("\xff");
  auto refused = migration::write_migration_receipt(path, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TWIN_MIGRATION_RECEIPT");
  EXPECT_EQ(parse(read_file(path))["phases"], parse(R"(["bound","records"])"));
}

TEST(MigrationReceipt, ReceiptAndMarkerAgreementTable) {
  const Json receipt = parse(R"({"schema":"TOLVA_CHANNEL_MIGRATION_V2","from":"a","to":"b","files":3,
    "phases":["bound"],"rebind":{"family":"absent"},"typed_binding":{"x":1,"y":2},"status":"IN_PROGRESS",
    "at":5,"recovery_reason":"r","quarantined":["q"]})");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool agree;
  };
  // The comparison is by type as well as by value: 3.0 equals 3 as a number, yet the two do not
  // agree. Typed members must be present on both sides, an extra phase breaks the agreement, and
  // rebind is compared down to its inner members.
  const Case cases[] = {
      {"the same", [](Json&) {}, true},
      {"status, at, reason and set-asides differ", [](Json& m) {
         // These members may differ because the marker is saved before the receipt: a run stopped
         // between the two saves leaves a COMPLETE marker beside an IN_PROGRESS receipt, and both
         // still describe the same migration.
         m["status"] = "COMPLETE";
         m["at"] = 9;
         m.erase("recovery_reason");
         m["completion_pending"] = false;
         m["quarantined"] = Json::array();
       }, true},
      {"files differ", [](Json& m) { m["files"] = 4; }, false},
      {"files as a double", [](Json& m) { m["files"] = 3.0; }, false},
      {"phases in another order", [](Json& m) { m["phases"] = parse(R"(["bound","records"])"); }, false},
      {"a typed member only in one", [](Json& m) { m["typed_mail"] = Json::object(); }, false},
      {"a typed member missing", [](Json& m) { m.erase("typed_binding"); }, false},
      {"rebind differs", [](Json& m) { m["rebind"]["family"] = "imported"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json marker = receipt;
    c.change(marker);
    EXPECT_EQ(migration::receipt_and_marker_agree(receipt, marker), c.agree);
  }
}

TEST(MigrationReceipt, CompletionWritesTheMarkerFirstAndFallsBackWhenItCannot) {
  ChannelFolders folders;
  const fs::path receipt_path = folders.lite_root() / std::string(kReceiptName);
  const fs::path marker_path = folders.lite_root() / std::string(kMarkerName);
  Json receipt = migration::base_receipt();
  receipt["status"] = "IN_PROGRESS";
  ASSERT_TRUE(migration::complete_migration(receipt_path, marker_path, receipt));
  // Both files get identical bytes, with the status and the cleared pending flag set by the
  // completion itself.
  EXPECT_EQ(read_file(marker_path), read_file(receipt_path));
  EXPECT_EQ(parse(read_file(marker_path))["status"], "COMPLETE");
  EXPECT_EQ(parse(read_file(marker_path))["completion_pending"], false);

  // The marker's save fails at its first write: the call still succeeds, and the receipt asks for
  // completion at the next start.
  ChannelFolders second;
  const fs::path receipt2 = second.lite_root() / std::string(kReceiptName);
  const fs::path marker2 = second.lite_root() / std::string(kMarkerName);
  Json pending = migration::base_receipt();
  pending["status"] = "IN_PROGRESS";
  // The first write belongs to the marker because it is saved first; with the order reversed, this
  // failure would hit the receipt instead. Later writes pass, so the fallback save of the receipt
  // can succeed.
  base::set_fs_call_hook(base::fail_nth_fs_call(1, EIO, base::FsCall::write));
  auto completed = migration::complete_migration(receipt2, marker2, pending);
  // The hook is cleared before any assertion, since a failed ASSERT returns from the test and
  // would leave it set.
  base::set_fs_call_hook({});
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_FALSE(fs::exists(marker2));
  const Json saved = parse(read_file(receipt2));
  EXPECT_EQ(saved["status"], "IN_PROGRESS");
  EXPECT_EQ(saved["completion_pending"], true);
  // The failed marker save must also take its temporary file away.
  EXPECT_EQ(names_in(second.lite_root()), (std::set<std::string>{std::string(kReceiptName)}));
}

// Killed at each call of the completion: the marker and the receipt are each the old or the new file,
// and a receipt that says COMPLETE always has its complete marker beside it.
TEST(MigrationReceipt, CompletionKilledAtAnyCallNeverLeavesATornOrUnbackedReceipt) {
  ChannelFolders folders;
  const fs::path receipt_path = folders.lite_root() / std::string(kReceiptName);
  const fs::path marker_path = folders.lite_root() / std::string(kMarkerName);
  Json start = migration::base_receipt();
  start["status"] = "IN_PROGRESS";
  start["phases"] = parse(R"(["bound","records","state","archive"])");
  const std::string old_receipt = base::compact_json(start);
  Json done = start;
  done["status"] = "COMPLETE";
  done["completion_pending"] = false;
  // The expected bytes are built here without calling the completion, so both files are compared
  // with an independent result.
  const std::string new_bytes = base::compact_json(done);

  write_file(receipt_path, old_receipt);
  std::set<std::string> outcomes;
  testing::run_crash_points(
      [&](const testing::Acknowledge& ack) {
        // Each run works on its own copy, so changes made to the receipt in memory cannot reach
        // the next run.
        Json receipt = start;
        if (!migration::complete_migration(receipt_path, marker_path, receipt)) return false;
        ack("completed");
        return true;
      },
      [&](const testing::CrashPoint& point) {
        const std::string receipt = read_file(receipt_path);
        EXPECT_TRUE(receipt == old_receipt || receipt == new_bytes) << "torn receipt after call " << point.call;
        const bool marker = fs::exists(marker_path);
        if (marker) {
          EXPECT_EQ(read_file(marker_path), new_bytes) << "torn marker after call " << point.call;
        }
        // A receipt may claim completion only when the marker is already in place, which holds as
        // long as the marker is saved first.
        if (receipt == new_bytes) {
          EXPECT_TRUE(marker) << "a complete receipt without its marker";
        }
        if (!point.acked.empty()) {
          EXPECT_EQ(receipt, new_bytes);
        }
        outcomes.insert(std::string(marker ? "marker " : "") + (receipt == new_bytes ? "complete" : "old"));
        // A later start meets only our own temporary files beside them.
        for (const auto& name : names_in(folders.lite_root())) {
          if (name != kReceiptName && name != kMarkerName) {
            EXPECT_TRUE(migration::is_staged_save_temp_name(name)) << name;
            fs::remove(folders.lite_root() / name);
          }
        }
        // Both files return to the starting state; otherwise the next run would begin with a
        // finished migration and its outcome would prove nothing.
        write_file(receipt_path, old_receipt);
        fs::remove(marker_path);
      });
  // The three states follow the order of the saves: nothing replaced, the marker alone, then both.
  // Asking for exactly this set also proves that the kills reached every stage, and a complete
  // receipt without a marker would show up as a fourth entry.
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "marker old", "marker complete"}));
}

}  // namespace
}  // namespace tolva
