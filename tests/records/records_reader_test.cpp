/*
 * Exercises the records reader from its pure checks outward: the choice of store folder, the
 * bounds on lists and reads, and then real Python children running stub scripts. For the child
 * tests, a fixture writes a script, an empty database and a matching manifest into a temporary
 * folder; a test may then change one of these, or the clock, before it calls the reader. Error
 * texts are compared word for word, because they show which check refused the call. A marker file
 * written by some stubs proves that a child ran or carries the pid to look for afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json.hpp"
#include "src/records/records_archive.hpp"
#include "src/records/records_resources.hpp"
#include "tests/records/records_fixtures.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using records::RecordsArchive;
using records::RecordsResourceManifest;
using records::check_records_read_bounds;
using records::list_records;
using records::make_records_archive;
using records::read_record;
using records::records_catalog;
using records::records_store_folder;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::FastClock;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

using testing::kIdA;

// ---------------------------------------------------------------------------------------------------
// Store folder and bounds

TEST(RecordsStoreFolder, OverrideCases) {
  struct Case {
    const char* name;
    // Stands in for the environment variable: nullopt means unset, which is a different input from
    // an empty string although both lead to the default folder.
    std::optional<std::string> value;
    std::string want;
  };
  const Case kCases[] = {
      {"unset", std::nullopt, "/data/home.brask.tolva.free/local-records-v1"},
      {"empty", "", "/data/home.brask.tolva.free/local-records-v1"},
      {"relative is ignored", "records/here", "/data/home.brask.tolva.free/local-records-v1"},
      {"absolute outside the channel folders", "/srv/records", "/srv/records"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records_store_folder("/data/home.brask.tolva.free/local-records-v1", c.value), fs::path(c.want));
  }
}

// Leaves out the second argument, so the override comes from the process environment. That
// environment is shared by the whole process, so this test must not run alongside other threads
// that read or change it.
TEST(RecordsStoreFolder, ReadsTheProcessEnvironment) {
  const char* old = std::getenv("TOLVA_LOCAL_RECORDS_STORE");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has
  // replaced the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TOLVA_LOCAL_RECORDS_STORE", "/elsewhere/records", 1);
  EXPECT_EQ(records_store_folder("/default"), fs::path("/elsewhere/records"));
  // The override replaces only the store folder; the script path is still built from the resource
  // folder, as the last check shows.
  EXPECT_EQ(make_records_archive("/res", "/default").store, fs::path("/elsewhere/records"));
  ::setenv("TOLVA_LOCAL_RECORDS_STORE", "relative", 1);
  EXPECT_EQ(records_store_folder("/default"), fs::path("/default"));
  ::unsetenv("TOLVA_LOCAL_RECORDS_STORE");
  EXPECT_EQ(make_records_archive("/res", "/default").store, fs::path("/default"));
  EXPECT_EQ(make_records_archive("/res", "/default").script, fs::path("/res/local-records/records_store.py"));
  // Nothing needs restoring when the variable was unset at the start, since unsetenv has already
  // left it that way. The checks above are EXPECT, not ASSERT, so a failed one still reaches this
  // line.
  if (saved) ::setenv("TOLVA_LOCAL_RECORDS_STORE", saved->c_str(), 1);
}

TEST(RecordsBounds, ReadBounds) {
  struct Case {
    const char* name;
    std::string id;
    std::uint64_t offset;
    std::uint64_t limit;
    bool ok;
  };
  // A valid id is "recc1-" plus 64 lower-case hex digits, 70 characters in total. Offsets run from
  // 0 to 20,971,520 and limits from 4 to 262,144, both ends included, and the cases sit on and
  // just beyond these edges. The largest u64 offset guards against a check on the sum: UINT64_MAX
  // + 4 wraps round to 3 and would look small.
  const Case kCases[] = {
      {"smallest", kIdA, 0, 4, true},
      {"largest", "recc1-" + std::string(32, '0') + std::string(32, 'f'), 20'971'520, 262'144, true},
      {"offset one past", kIdA, 20'971'521, 4, false},
      {"limit 3", kIdA, 0, 3, false},
      {"limit one past", kIdA, 0, 262'145, false},
      {"largest u64 offset", kIdA, UINT64_MAX, 4, false},
      {"upper-case digits", "recc1-" + std::string(64, 'A'), 0, 4, false},
      {"69 characters", "recc1-" + std::string(63, 'a'), 0, 4, false},
      {"71 characters", "recc1-" + std::string(65, 'a'), 0, 4, false},
      {"other prefix", "recc2-" + std::string(64, 'a'), 0, 4, false},
      {"letter g", "recc1-" + std::string(63, 'a') + "g", 0, 4, false},
      {"empty", "", 0, 4, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = check_records_read_bounds(c.id, c.offset, c.limit);
    EXPECT_EQ(result.has_value(), c.ok);
    // The id, the offset and the limit share one message, so a caller cannot tell from the text
    // which of them was out of range.
    if (!c.ok) {
      EXPECT_EQ(result.error(), "Invalid bounded RECORDS read.");
    }
  }
}

// Refusals that come before anything is looked at on disk: the archive here does not even exist.
TEST(RecordsBounds, RefusedBeforeTheArchiveIsLookedAt) {
  // With no archive on disk, the message reveals the order of the checks: a reader that looked at
  // the files first would answer "unavailable" where a bounds message is wanted.
  RecordsArchive missing;
  missing.script = "/nonexistent/local-records/records_store.py";
  missing.store = "/nonexistent/store";
  struct Case {
    const char* name;
    // Wrapping the call lets one table mix the list, read and catalog functions. The lambdas hold
    // `missing` by reference and run while it is still in scope.
    std::function<Result<Json>()> call;
    std::string want;
  };
  // The case with limit 0 and cursor "bad" breaks two rules at once, so its message shows that the
  // page limit is judged first. The read at both upper bounds passes the range check and therefore
  // gets as far as the missing archive.
  const Case kCases[] = {
      {"list limit 0", [&] { return list_records(missing, 0, std::nullopt); }, "Invalid RECORDS index page limit."},
      {"list limit 101", [&] { return list_records(missing, 101, std::nullopt); },
       "Invalid RECORDS index page limit."},
      {"page limit comes before the cursor", [&] { return list_records(missing, 0, std::string("bad")); },
       "Invalid RECORDS index page limit."},
      {"bad cursor", [&] { return list_records(missing, 10, std::string("recc1-ABC")); },
       "Invalid bounded RECORDS read."},
      {"read limit 3", [&] { return read_record(missing, kIdA, 0, 3); }, "Invalid bounded RECORDS read."},
      {"read offset past", [&] { return read_record(missing, kIdA, 20'971'521, 4); },
       "Invalid bounded RECORDS read."},
      {"in range, but no archive", [&] { return read_record(missing, kIdA, 20'971'520, 262'144); },
       "RECORDS archive is unavailable. Configure an existing finalized local store."},
      {"catalog, no archive", [&] { return records_catalog(missing); },
       "RECORDS archive is unavailable. Configure an existing finalized local store."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
  }
}

// ---------------------------------------------------------------------------------------------------
// Stub scripts: what the reader does with whatever a child does

class StubReader : public ::testing::Test {
 protected:
  // Makes an archive that passes the reader's checks as it stands. Calling it again rewrites the
  // script and takes a new manifest, but does not remove other files left in the folder, which
  // would then be listed in that manifest too.
  RecordsArchive archive_for(const std::string& script) {
    testing::write_stub_resources(resources_, script);
    fs::create_directories(store_);
    // An empty file is enough here: the stubs never open the database, and the reader only has to
    // find it in place.
    write_file(store_ / "records.sqlite3", "");
    RecordsArchive archive;
    archive.script = resources_ / "local-records/records_store.py";
    archive.store = store_;
    // Taken after the script is written so that its hash and size match. A change made to the
    // folder after this point makes the manifest stale, which the verification test relies on.
    archive.manifest = testing::manifest_of(resources_);
    archive.interpreter = testing::system_python();
    return archive;
  }

  // A line of Python that records that the stub ran.
  std::string mark_ran() const { return "open(" + Json(marker_.string()).dump() + ", 'w').write('ran')\n"; }

  // Must stay the first member: the paths below are initialised from it, in order of declaration.
  // Each test gets its own fixture object and so its own folder.
  TempDir dir_;
  fs::path resources_ = dir_ / "resources";
  fs::path store_ = dir_ / "store";
  fs::path marker_ = dir_ / "ran.txt";
};

TEST_F(StubReader, ChildBehaviours) {
  // An empty want_error means the call must succeed. If want_value is also missing, only success
  // is checked, as for the nesting 128 deep.
  struct Case {
    const char* name;
    std::string script;
    std::optional<Json> want_value;
    std::string want_error = {};
  };
  const std::string two_mib = std::to_string(2'097'152);
  // The order of the checks shows in the mixed cases: valid JSON with exit status 1 is still held,
  // while too much output is reported as such even if the child then exits with 1. At the size
  // limit, two quotes and 2,097,150 letters make exactly 2,097,152 bytes; sys.stdout.write is used
  // because print would add a newline and go over. The stub that kills itself flushes first, since
  // SIGKILL would otherwise discard its buffered output and leave nothing to ignore.
  const Case kCases[] = {
      {"JSON with exit status 1 is held", "import sys\nprint('{\"ok\": true}')\nsys.exit(1)\n", std::nullopt,
       "RECORDS archive integrity or availability check held."},
      {"empty output", "pass\n", std::nullopt, "Invalid RECORDS reader result."},
      {"the number 7", "print(7)\n", Json(7)},
      {"white space around an object", "import sys\nsys.stdout.write(' \\t\\r\\n {\"a\": [1, 2]} \\n')\n",
       Json::parse(R"({"a":[1,2]})")},
      {"two values", "print('{} {}')\n", std::nullopt, "Invalid RECORDS reader result."},
      {"not JSON", "print('hello')\n", std::nullopt, "Invalid RECORDS reader result."},
      {"invalid UTF-8 in a string", "import sys\nsys.stdout.buffer.write(b'\"\\xff\"')\n", std::nullopt,
       "Invalid RECORDS reader result."},
      {"nesting 128 deep", "print('[' * 128 + ']' * 128)\n", std::nullopt},
      {"nesting 129 deep", "print('[' * 129 + ']' * 129)\n", std::nullopt, "Invalid RECORDS reader result."},
      {"exactly 2 MiB", "import sys\nsys.stdout.write('\"' + 'a' * (" + two_mib + " - 2) + '\"')\n",
       Json(std::string(2'097'150, 'a'))},
      {"one byte more than 2 MiB", "import sys\nsys.stdout.write('\"' + 'a' * (" + two_mib + " - 1) + '\"')\n",
       std::nullopt, "RECORDS index exceeds the bounded reader limit."},
      {"far more than 2 MiB, then exit 1",
       "import sys\ntry:\n    sys.stdout.write('a' * (16 * 1024 * 1024))\nexcept BaseException:\n    pass\nsys.exit(1)\n",
       std::nullopt, "RECORDS index exceeds the bounded reader limit."},
      {"killed by a signal after printing", "import os, signal, sys\nprint('{}')\nsys.stdout.flush()\n"
       "os.kill(os.getpid(), signal.SIGKILL)\n", std::nullopt,
       "RECORDS archive integrity or availability check held."},
      {"exit 0 after writing to standard error only", "import sys\nsys.stderr.write('noise')\n", std::nullopt,
       "Invalid RECORDS reader result."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the manifest has to carry the hash of the script that is
    // about to run.
    auto archive = archive_for(c.script);
    auto result = records_catalog(archive);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      if (c.want_value) {
        // The message is cut to 200 characters, as one case holds a string of about 2 MiB.
        EXPECT_TRUE(base::json_equal(*result, *c.want_value)) << result->dump().substr(0, 200);
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want_error);
    }
  }
}

// What the child is given: its arguments in order, only two environment variables, null standard input
// and error, its own process group, isolated mode without bytecode.
TEST_F(StubReader, ChildGetsExactlyItsArgumentsAndEnvironment) {
  // The stub reports on itself as JSON. It reads /proc/self/environ rather than os.environ because
  // that shows the block handed over at exec, without variables the interpreter may add later. The
  // entries are sorted, so their order does not matter.
  const std::string script =
      "import json, os, sys\n"
      "environ = open('/proc/self/environ', 'rb').read().split(b'\\0')\n"
      "print(json.dumps({'argv': sys.argv[1:],\n"
      "                  'env': sorted(e.decode() for e in environ if e),\n"
      "                  'leader': os.getpgid(0) == os.getpid(),\n"
      "                  'stdin': os.readlink('/proc/self/fd/0'),\n"
      "                  'stderr': os.readlink('/proc/self/fd/2'),\n"
      "                  'isolated': sys.flags.isolated, 'no_bytecode': sys.flags.dont_write_bytecode,\n"
      "                  'script': sys.argv[0], 'script_file': os.readlink('/proc/self/fd/3')}))\n";
  auto archive = archive_for(script);
  const std::string store = store_.string();
  struct Case {
    const char* name;
    std::function<Result<Json>()> call;
    std::vector<std::string> want_argv;
  };
  const std::string max_id = "recc1-" + std::string(64, 'f');
  // Without a cursor, --after is left out entirely rather than passed empty, whereas offset 0 is
  // still written out. The list limits 1 and 100 are the accepted neighbours of the refused 0 and
  // 101.
  const Case kCases[] = {
      {"list without cursor", [&] { return list_records(archive, 100, std::nullopt); },
       {"--store", store, "list", "--limit", "100"}},
      {"list with cursor", [&] { return list_records(archive, 1, max_id); },
       {"--store", store, "list", "--limit", "1", "--after", max_id}},
      {"catalog", [&] { return records_catalog(archive); }, {"--store", store, "catalog"}},
      {"read at the largest bounds", [&] { return read_record(archive, max_id, 20'971'520, 262'144); },
       {"--store", store, "read", "--conversation-id", max_id, "--offset", "20971520", "--limit", "262144"}},
      {"read at offset 0", [&] { return read_record(archive, max_id, 0, 4); },
       {"--store", store, "read", "--conversation-id", max_id, "--offset", "0", "--limit", "4"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["argv"], Json(c.want_argv));
    EXPECT_EQ((*result)["env"], Json(std::vector<std::string>{"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"}));
    // Leading its own group lets the reader signal the child together with its descendants, which
    // the deadline tests below depend on.
    EXPECT_EQ((*result)["leader"], true);
    EXPECT_EQ((*result)["stdin"], "/dev/null");
    EXPECT_EQ((*result)["stderr"], "/dev/null");
    EXPECT_EQ((*result)["isolated"], 1);
    EXPECT_EQ((*result)["no_bytecode"], 1);
    // The script is read through the descriptor of the file the check hashed, not opened again by name.
    EXPECT_EQ((*result)["script"], "/dev/fd/3");
    // readlink gives a path with links resolved, so the expected one is made canonical too;
    // otherwise a temporary folder reached through a link would fail the comparison.
    EXPECT_EQ((*result)["script_file"], fs::canonical(archive.script).string());
  }
  // -B and the cleared environment leave no bytecode cache behind in the resource folder.
  EXPECT_FALSE(fs::exists(resources_ / "local-records/__pycache__"));
}

// The 10 s deadline runs on a clock twenty times faster than real time once the child has started.
TEST_F(StubReader, SleeperIsKilledWithItsGroupAtTheDeadline) {
  // CPython closes the unreferenced file as soon as the write is done, so the pid is on disk
  // before the long sleep begins.
  const std::string script = "import os, time\n"
                             "open(" + Json(marker_.string()).dump() + ", 'w').write(str(os.getpid()))\n"
                             "time.sleep(120)\n";
  auto archive = archive_for(script);
  // Opening the marker for writing creates it empty before the pid arrives. Waiting for content as
  // well keeps the clock still until then, and keeps std::stoi below from meeting an empty string.
  // At factor 20 the 10 s deadline passes in half a real second.
  FastClock clock(20, [&] { return fs::exists(marker_) && !read_file(marker_).empty(); });
  // The archive holds only a pointer, so the clock has to outlive the call that uses it.
  archive.clock = &clock;
  auto result = records_catalog(archive);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "RECORDS read timed out or failed.");
  ASSERT_TRUE(fs::exists(marker_));
  const int pid = std::stoi(read_file(marker_));
  // There is no waiting here: the child has to be gone, or at most a zombie, by the time the
  // reader returns.
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST_F(StubReader, BackgroundProcessHoldingTheOutputIsKilledAtTheDeadline) {
  // The parent prints valid JSON and exits with 0, but the forked process inherits standard output
  // and keeps the pipe open, so the reader sees no end of file. That is why the error speaks of
  // output and not of the read. The explicit flush is needed because os._exit skips Python's own.
  const std::string script = "import os, sys, time\n"
                             "pid = os.fork()\n"
                             "if pid == 0:\n"
                             "    time.sleep(120)\n"
                             "    os._exit(0)\n"
                             "open(" + Json(marker_.string()).dump() + ", 'w').write(str(pid))\n"
                             "print('{}')\n"
                             "sys.stdout.flush()\n"
                             "os._exit(0)\n";
  auto archive = archive_for(script);
  FastClock clock(20, [&] { return fs::exists(marker_) && !read_file(marker_).empty(); });
  archive.clock = &clock;
  auto result = records_catalog(archive);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "RECORDS reader output timed out or failed.");
  ASSERT_TRUE(fs::exists(marker_));
  // The marker holds the forked process's pid, not the reader's direct child. The test cannot wait
  // on that process, so it polls /proc instead.
  const int grandchild = std::stoi(read_file(marker_));
  // SIGKILL has been sent; give the kernel a moment to finish the process off.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); },
                                  std::chrono::milliseconds(2000)));
}

// A folder that differs from its manifest is refused before any child runs.
TEST_F(StubReader, ResourceFolderIsVerifiedBeforeEveryChild) {
  // `change` spoils the archive after its manifest was taken, and an empty `want` means the reader
  // must still accept it.
  struct Case {
    const char* name;
    std::function<void(RecordsArchive& archive)> change;
    std::string want;
    bool needs_root = false;
  };
  const Case kCases[] = {
      {"unchanged", [](RecordsArchive&) {}, ""},
      {"changed byte in the script",
       [&](RecordsArchive& archive) {
         std::string text = read_file(archive.script);
         // Swaps the last byte for a different one and keeps the length, so size and mode still
         // match and only the hash can give the change away. The next case changes the size as
         // well.
         text.back() = text.back() == '\n' ? ' ' : '\n';
         write_file(archive.script, text, 0644);
       },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"script grown by one byte",
       [&](RecordsArchive& archive) { write_file(archive.script, read_file(archive.script) + "\n", 0644); },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"extra file",
       [&](RecordsArchive&) { write_file(resources_ / "local-records/notes.txt", "x", 0644); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"extra folder", [&](RecordsArchive&) { fs::create_directory(resources_ / "local-records/cache"); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"bytecode cache folder",
       [&](RecordsArchive&) { fs::create_directory(resources_ / "local-records/__pycache__"); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"script replaced by a link to an equal copy",
       [&](RecordsArchive& archive) {
         // The copy has the same bytes, so a check that followed the link would find the right
         // hash; the link has to be refused for what it is.
         fs::copy_file(archive.script, dir_ / "copy.py");
         fs::remove(archive.script);
         fs::create_symlink(dir_ / "copy.py", archive.script);
       },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"script mode 0664",
       [&](RecordsArchive& archive) { ::chmod(archive.script.c_str(), 0664); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"script mode 0600",
       [&](RecordsArchive& archive) { ::chmod(archive.script.c_str(), 0600); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"script with a second hard link",
       [&](RecordsArchive& archive) { fs::create_hard_link(archive.script, dir_ / "second-link.py"); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"folder writable by its group",
       [&](RecordsArchive&) { ::chmod((resources_ / "local-records").c_str(), 0775); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"script of another user",
       [&](RecordsArchive& archive) { EXPECT_EQ(::chown(archive.script.c_str(), 65534, 65534), 0); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID", true},
      {"manifest of another version",
       [](RecordsArchive& archive) {
         // A copy is edited and swapped in. The searched text is 12 characters long, the count
         // passed to replace, and depends on how pretty_json spaces its output: if it were not
         // found, replace would throw.
         auto changed = std::make_shared<RecordsResourceManifest>(*archive.manifest);
         auto at = changed->document.find("\"version\": 1");
         changed->document.replace(at, 12, "\"version\": 2");
         archive.manifest = changed;
       },
       "TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs privileges. Skipping with continue leaves the remaining
    // cases running, where GTEST_SKIP would end the whole test.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Clears extra entries, links, modes and the marker left by the previous case. They have to go
    // before archive_for, or its new manifest would list the leftovers as expected files.
    fs::remove_all(resources_);
    fs::remove(marker_);
    auto archive = archive_for(mark_ran() + "print('{}')\n");
    c.change(archive);
    auto result = records_catalog(archive);
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
      // The unchanged case also proves that the marker works; without it, a missing marker in the
      // refused cases would mean little.
      EXPECT_TRUE(fs::exists(marker_));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want);
      EXPECT_FALSE(fs::exists(marker_)) << "a child ran";
    }
    // These two lie outside the resource folder, so remove_all does not reach them. Removing a
    // file that is not there is not an error.
    fs::remove(dir_ / "copy.py");
    fs::remove(dir_ / "second-link.py");
  }
}

TEST_F(StubReader, ScriptPathWithoutGrandparentIsRefused) {
  // A bare file name has an empty parent path and nothing above that. The database is still
  // created, so that the call is refused for the script path and not for a missing archive.
  RecordsArchive archive;
  archive.script = "records_store.py";
  archive.store = store_;
  fs::create_directories(store_);
  write_file(store_ / "records.sqlite3", "");
  // Relative to a folder holding such a script, the path exists; it still has no resource folder above.
  const fs::path old = fs::current_path();
  write_file(dir_ / "records_store.py", "print(1)\n", 0644);
  fs::current_path(dir_.path());
  auto result = records_catalog(archive);
  // The working folder belongs to the whole process, so it is put back before the ASSERT, which
  // could leave the test early.
  fs::current_path(old);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "RECORDS_RESOURCE_PATH_INVALID");
}

TEST_F(StubReader, MissingDatabaseOrScriptStartsNoChild) {
  auto archive = archive_for(mark_ran() + "print('{}')\n");
  fs::remove(store_ / "records.sqlite3");
  auto no_database = records_catalog(archive);
  ASSERT_FALSE(no_database.has_value());
  EXPECT_EQ(no_database.error(), "RECORDS archive is unavailable. Configure an existing finalized local store.");
  // A folder under the database's name exists but is not a file, so a plain existence check would
  // wrongly let it pass.
  fs::create_directory(store_ / "records.sqlite3");
  auto folder_database = records_catalog(archive);
  ASSERT_FALSE(folder_database.has_value());
  EXPECT_EQ(folder_database.error(), "RECORDS archive is unavailable. Configure an existing finalized local store.");
  fs::remove(store_ / "records.sqlite3");
  write_file(store_ / "records.sqlite3", "");
  // With the database back in place, only the script is missing. The name is not in the manifest
  // either, yet the answer is "unavailable", so presence is checked before the manifest.
  archive.script = resources_ / "local-records/missing.py";
  auto no_script = records_catalog(archive);
  ASSERT_FALSE(no_script.has_value());
  EXPECT_EQ(no_script.error(), "RECORDS archive is unavailable. Configure an existing finalized local store.");
  // One check covers the three calls, because nothing removes the marker between them.
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(StubReader, InterpreterThatCannotStart) {
  auto archive = archive_for("print(1)\n");
  // Mode 0644 has no execute bit, so exec refuses the file even for root. It lies outside the
  // resource folder, so the manifest still matches and the call gets as far as starting the child.
  write_file(dir_ / "not-a-program", "just text", 0644);
  archive.interpreter = dir_ / "not-a-program";
  auto result = records_catalog(archive);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Local records reader is unavailable.");
}

}  // namespace
}  // namespace tolva
