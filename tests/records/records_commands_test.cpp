/*
 * Runs the records commands list, catalog and read against a small archive, with real Python
 * children and the folder of resources that the build laid out. The first group uses that folder
 * as it stands and follows the data out: pages, slices, refusal texts and the files the child
 * opens. The second group works on copies, which it alters before the call or swaps during it, to
 * see what the check of the folder refuses. The last group leaves the C++ commands out and runs
 * the script directly, to pin the error codes that the commands fold into one general sentence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/app/records_commands.hpp"
#include "src/base/child_process.hpp"
#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "src/base/utf8.hpp"
#include "src/records/records_archive.hpp"
#include "tests/records/records_fixtures.hpp"
#include "tests/support/swap_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using app::tolva_local_records_catalog;
using app::tolva_local_records_list;
using app::tolva_local_records_read;
using app::tolva_owner_display_name;
using base::is_lower_hex_digest;
using records::RecordsArchive;
using records::compiled_records_manifest;
using records::make_records_archive;
using records::records_store_folder;
using records::resolve_records_python;
using records::verify_records_resources;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::TempDir;
using testing::write_file;

using testing::kIdA;
using testing::kIdB;
using testing::kIdC;
// A well-formed id that the fixture archive does not hold. It gets past the checks of form, so the
// refusal has to come from the lookup.
const std::string kIdD = "recc1-" + std::string(64, 'd');
// The fixture's second conversation: multi-byte characters of two, three and four bytes.
const std::string kBodyB = "Grüße, ünïcödé — ☃ snow and 🎉 party.";

// Checks the shape by length and separators only; the digits themselves are not looked at. The
// length test comes first, since the later lines index into the text.
bool is_utc_time(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9 digits, then Z.
  if (text.size() < 20 || text.back() != 'Z' || text[10] != 'T') return false;
  if (text.size() == 20) return true;
  // The 19 characters up to the seconds, a point, the fraction and the Z make 21 plus the
  // fraction's digits: 22 for one digit, 30 for nine.
  return text[19] == '.' && text.size() >= 22 && text.size() <= 30;
}

// The real reader: the folder the build laid out beside the program, its compiled manifest, its
// interpreter, and a fixture archive written by the real python3.
class ShippedRecords : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test reads an archive other than
  // the fixture's. The tests that inject something change a copy of archive_, not the member.
  void SetUp() override {
    testing::make_fixture_archive(store_);
    archive_ = make_records_archive(testing::shipped_resources(), store_);
    // The shipped values: nothing injected.
    ASSERT_EQ(archive_.store, store_) << "TOLVA_LOCAL_RECORDS_STORE is set in the test environment";
    ASSERT_FALSE(archive_.manifest);
    ASSERT_FALSE(archive_.interpreter);
  }

  TempDir dir_;
  fs::path store_ = dir_ / "home.brask.tolva.free/local-records-v1";
  RecordsArchive archive_;
  base::Executor executor_{2};
};

TEST_F(ShippedRecords, ShippedFolderPassesItsCompiledManifest) {
  EXPECT_TRUE(verify_records_resources(testing::shipped_resources()));
  auto python = resolve_records_python(testing::shipped_resources());
  ASSERT_TRUE(python.has_value()) << python.error();
  // Both sides are free of symbolic links: the reader answers with the resolved path, so it is
  // compared with the canonical one.
  EXPECT_EQ(*python, fs::canonical(testing::shipped_resources() / "local-records/vendor/python-runtime/bin/python3.12"));
  const auto& manifest = compiled_records_manifest();
  EXPECT_TRUE(std::is_sorted(manifest.required_paths.begin(), manifest.required_paths.end()));
  EXPECT_EQ(std::count(manifest.required_paths.begin(), manifest.required_paths.end(), "records_store.py"), 1);
  EXPECT_TRUE(manifest.document.ends_with("}\n"));
}

// Three conversations in pages of two: the first page holds A and B and gives B as next_after, the
// second starts after B and holds C alone. The cursor is thus the last id already shown, and null
// marks the last page.
TEST_F(ShippedRecords, ListPagesThroughTheArchive) {
  auto first = tolva_local_records_list(2, std::nullopt, archive_, executor_);
  ASSERT_TRUE(first.resolved) << first.value.dump();
  const Json& rows = first.value["conversations"];
  // The size is asserted, not just expected, because indexing a constant JSON array past its end
  // is undefined.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["conversation_id"], kIdA);
  EXPECT_EQ(rows[1]["conversation_id"], kIdB);
  for (const auto& row : rows) {
    EXPECT_TRUE(is_utc_time(row["start_utc"])) << row.dump();
  }
  EXPECT_EQ(first.value["next_after"], kIdB);

  auto second = tolva_local_records_list(2, kIdB, archive_, executor_);
  ASSERT_TRUE(second.resolved) << second.value.dump();
  ASSERT_EQ(second.value["conversations"].size(), 1u);
  EXPECT_EQ(second.value["conversations"][0]["conversation_id"], kIdC);
  EXPECT_TRUE(second.value["next_after"].is_null());

  // 100 is the largest limit accepted (101 is refused further down), and a page may hold fewer
  // rows than its limit.
  auto all = tolva_local_records_list(100, std::nullopt, archive_, executor_);
  ASSERT_TRUE(all.resolved);
  EXPECT_EQ(all.value["conversations"].size(), 3u);
}

TEST_F(ShippedRecords, CatalogCarriesWhatThePageReads) {
  auto answer = tolva_local_records_catalog(archive_, executor_);
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  const Json& catalog = answer.value;
  EXPECT_EQ(catalog["snapshot_id"], "snap-0001");
  EXPECT_EQ(catalog["captured_at_utc"], "2024-03-01T12:00:00Z");
  EXPECT_TRUE(is_lower_hex_digest(catalog["catalog_sha256"]));
  // The set compares the ids without their order, but the two checks on row 1 further down do need
  // conversation B to be second.
  std::set<std::string> ids;
  for (const auto& row : catalog["conversations"]) {
    ids.insert(row["conversation_id"].get<std::string>());
    EXPECT_TRUE(is_utc_time(row["start_utc"])) << row.dump();
    EXPECT_EQ(row["redacted"], false);
  }
  EXPECT_EQ(ids, (std::set<std::string>{kIdA, kIdB, kIdC}));
  // The digest is taken over the UTF-8 bytes of the whole conversation.
  EXPECT_EQ(catalog["conversations"][1]["sha256"], base::sha256_hex(kBodyB));
  EXPECT_EQ(catalog["conversations"][1]["privacy_scope"], "HOUSE_VISIBLE");
}

// Reading a conversation in slices of 4 bytes gives back the whole text; no slice splits a character.
TEST_F(ShippedRecords, ReadSlicesReassembleTheText) {
  // Offsets and limits count bytes. At offset 12 stand ï and c, 3 bytes together, and the ö after
  // them takes two more: a full 4 bytes would cut it, so that slice has to end early. Since a
  // UTF-8 character is at most 4 bytes long, a limit of 4 always leaves room for one, which a
  // limit of 3 would not.
  std::string text;
  std::uint64_t offset = 0;
  int parts = 0;
  while (true) {
    // Ends the test if the offset stops moving forward; without it the loop would run forever.
    ASSERT_LT(++parts, 100);
    auto answer = tolva_local_records_read(kIdB, offset, 4, archive_, executor_);
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    const Json& part = answer.value;
    EXPECT_EQ(part["conversation_id"], kIdB);
    EXPECT_EQ(part["offset"], offset);
    const std::string& slice = part["text"].get_ref<const std::string&>();
    EXPECT_TRUE(base::is_valid_utf8(slice));
    EXPECT_LE(slice.size(), 4u);
    EXPECT_EQ(part["end_offset"].get<std::uint64_t>() - offset, slice.size());
    EXPECT_EQ(part["source_pointer"]["conversation_id"], kIdB);
    // Each slice carries the digest of the whole text, not of the slice.
    EXPECT_EQ(part["source_pointer"]["sha256"], base::sha256_hex(kBodyB));
    text += slice;
    // The end has to be handled before next_offset is read as a number: it is null in the last
    // slice, and get would throw.
    if (part["eof"] == true) {
      EXPECT_TRUE(part["next_offset"].is_null());
      break;
    }
    EXPECT_EQ(part["next_offset"], part["end_offset"]);
    offset = part["next_offset"].get<std::uint64_t>();
  }
  EXPECT_EQ(text, kBodyB);

  // A limit far above the length is no error: the 300 bytes come back in one slice that is already
  // the end.
  auto whole = tolva_local_records_read(kIdC, 0, 262'144, archive_, executor_);
  ASSERT_TRUE(whole.resolved);
  EXPECT_EQ(whole.value["text"], std::string(300, 'x'));
  EXPECT_EQ(whole.value["eof"], true);
}

// Arguments out of bounds get a sentence that names the kind of call, while everything the script
// refuses arrives as one general sentence. The page cannot tell an unknown id from an offset
// inside a character.
TEST_F(ShippedRecords, RefusalsReachThePageAsRejections) {
  struct Case {
    const char* name;
    std::function<app::Answer()> call;
    std::string want;
  };
  const Case kCases[] = {
      {"list limit 0 is refused inside the job", [&] {
         return tolva_local_records_list(0, std::nullopt, archive_, executor_);
       }, "Invalid RECORDS index page limit."},
      {"list limit 101", [&] { return tolva_local_records_list(101, std::nullopt, archive_, executor_); },
       "Invalid RECORDS index page limit."},
      {"list with an upper-case cursor", [&] {
         // The cursor has the right prefix and length; only the upper-case digits are wrong.
         return tolva_local_records_list(5, "recc1-" + std::string(64, 'B'), archive_, executor_);
       }, "Invalid bounded RECORDS read."},
      {"read offset past the bound", [&] {
         // One more than 20 times 1,048,576. The offset also lies far past the end of this
         // conversation, yet the answer is the text for bad bounds, not the script's general one.
         return tolva_local_records_read(kIdA, 20'971'521, 4, archive_, executor_);
       }, "Invalid bounded RECORDS read."},
      {"read limit 3", [&] { return tolva_local_records_read(kIdA, 0, 3, archive_, executor_); },
       "Invalid bounded RECORDS read."},
      {"an unknown conversation is held by the script", [&] {
         return tolva_local_records_read(kIdD, 0, 16, archive_, executor_);
       }, "RECORDS archive integrity or availability check held."},
      {"an unknown cursor is held by the script", [&] {
         return tolva_local_records_list(5, kIdD, archive_, executor_);
       }, "RECORDS archive integrity or availability check held."},
      {"an offset inside a character is held by the script", [&] {
         // "Gr" is 2 bytes, "ü" the next two: offset 3 falls inside it.
         return tolva_local_records_read(kIdB, 3, 16, archive_, executor_);
       }, "RECORDS archive integrity or availability check held."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = c.call();
    // A rejection's value is the bare sentence as a JSON string, with no object around it.
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, Json(c.want));
  }
}

TEST_F(ShippedRecords, MissingArchiveIsUnavailable) {
  // SetUp has already written the archive. Only the database goes and its folder stays, and the
  // answer has a text of its own, apart from the general one for the script's refusals.
  fs::remove(store_ / "records.sqlite3");
  auto answer = tolva_local_records_catalog(archive_, executor_);
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, Json("RECORDS archive is unavailable. Configure an existing finalized local store."));
}

TEST_F(ShippedRecords, OverrideFolderOutsideTheChannelIsRead) {
  const fs::path elsewhere = dir_ / "srv/records";
  testing::make_fixture_archive(elsewhere);
  RecordsArchive archive = archive_;
  // The second argument is the override, and it wins over the default folder given first.
  archive.store = records_store_folder(store_, elsewhere.string());
  // With the default archive gone, an answer can only come from the other folder.
  fs::remove(store_ / "records.sqlite3");
  auto answer = tolva_local_records_list(1, std::nullopt, archive, executor_);
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["conversations"][0]["conversation_id"], kIdA);
}

// The folder of the standard library the runtime carries, lib/pythonX.Y under the runtime's home.
fs::path shipped_stdlib(const fs::path& local_records) {
  std::vector<fs::path> versions;
  for (const auto& entry : fs::directory_iterator(local_records / "vendor/python-runtime/lib")) {
    versions.push_back(entry.path());
  }
  // An EXPECT, because ASSERT macros return without a value and cannot stand in a function that
  // returns one. Hence also the empty path below, where front() on an empty list would be
  // undefined.
  EXPECT_EQ(versions.size(), 1u);
  return versions.empty() ? fs::path() : versions.front();
}

// A Python file: source, bytecode, extension module, path configuration, or anything in a folder of a
// Python installation.
bool is_python_file(const std::string& path) {
  // Only the path is judged, not the content. Extension modules end in .so like any system
  // library, so they are known by the "cpython-" in their names instead.
  for (const char* suffix : {".py", ".pyc", ".pth", ".zip"}) {
    if (path.ends_with(suffix)) return true;
  }
  return path.find("cpython-") != std::string::npos || path.find("/python3") != std::string::npos ||
         path.find("-packages/") != std::string::npos;
}

// Flips one bit and keeps the size, so that only a look at the content can notice it. The caller
// passes the file's proper mode, or the refusal could be about the mode instead. The file must not
// be empty.
void flip_middle_byte(const fs::path& file, unsigned mode) {
  std::string bytes = testing::read_file(file);
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(file, bytes, mode);
}

// The interpreter runs under strace, started by the reader exactly as it starts the interpreter itself:
// every file the child opened successfully is in the trace. No Python file may come from outside the
// verified folder; the system's shared libraries (libc, libsqlite3, libcrypto) may.
TEST_F(ShippedRecords, ReaderOpensNoPythonFileOutsideTheFolder) {
  const fs::path folder = fs::canonical(testing::shipped_resources() / "local-records");
  auto python = resolve_records_python(testing::shipped_resources());
  ASSERT_TRUE(python.has_value()) << python.error();
  const fs::path trace = dir_ / "trace.txt";
  const fs::path wrapper = dir_ / "traced-python";
  // Both exec steps hand the arguments on unchanged through "$@". With -f strace also follows
  // processes the child starts, and -o sends the trace to its own file, away from the output that
  // the reader parses.
  write_file(wrapper,
             "#!/bin/sh\nexec /usr/bin/strace -f -qq -e trace=open,openat,openat2 -o '" + trace.string() + "' '" +
                 python->string() + "' \"$@\"\n",
             0755);
  RecordsArchive archive = archive_;
  archive.interpreter = wrapper;
  // Time stands still for this run: tracing slows the child, and no deadline is under test here.
  testing::FastClock still(1, [] { return false; });
  // The archive holds only a pointer to this local clock, which therefore has to outlive the call
  // below.
  archive.clock = &still;
  auto answer = tolva_local_records_catalog(archive, executor_);
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["snapshot_id"], "snap-0001");

  std::vector<std::string> outside;
  std::set<std::string> inside;
  std::istringstream lines(testing::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // The path is the first quoted text of a line, as in openat(AT_FDCWD, "/x/json/decoder.py",
    // O_RDONLY) = 3. Lines without a quoted text, such as a note about a signal, are passed over.
    const auto open_quote = line.find('"');
    const auto close_quote = line.find('"', open_quote + 1);
    if (open_quote == std::string::npos || close_quote == std::string::npos) continue;
    if (line.find("= -1 ") != std::string::npos) continue;  // a failed open read nothing
    const std::string path = line.substr(open_quote + 1, close_quote - open_quote - 1);
    if (!is_python_file(path)) continue;
    // The added slash keeps a neighbour whose name merely begins like the folder's from counting
    // as inside.
    if (path.starts_with(folder.string() + "/")) {
      inside.insert(path.substr(folder.string().size() + 1));
    } else {
      outside.push_back(path);
    }
  }
  EXPECT_EQ(outside, std::vector<std::string>{}) << "read from outside " << folder;
  // The trace saw the reads it judges: the script through the descriptor the check hashed (never by its
  // name), bytecode of the standard library and the sqlite3 extension module, all from the folder.
  const std::string stdlib = fs::relative(shipped_stdlib(folder), folder).string();
  EXPECT_FALSE(inside.contains("records_store.py"));
  // This is searched in the raw trace because is_python_file does not match the descriptor's path,
  // so it can appear in neither list. The quotes keep a longer number such as 30 from matching.
  EXPECT_NE(testing::read_file(trace).find("\"/dev/fd/3\""), std::string::npos) << testing::read_file(trace);
  EXPECT_TRUE(std::any_of(inside.begin(), inside.end(), [&](const std::string& p) {
    return p.starts_with(stdlib + "/json/__pycache__/") && p.ends_with(".pyc");
  })) << testing::read_file(trace);
  EXPECT_TRUE(std::any_of(inside.begin(), inside.end(), [&](const std::string& p) {
    return p.starts_with(stdlib + "/lib-dynload/_sqlite3.cpython-");
  })) << testing::read_file(trace);
}

// The folder copied elsewhere, checked against the compiled manifest with the interpreter located in it.
TEST(ShippedRecordsCopy, ChangedOrExtraFilesAreRefusedBeforeAnyChild) {
  // An empty want means that the call must succeed. The unchanged copy is the control: it shows
  // that copying alone causes no refusal, so the other rows fail for their one change.
  struct Case {
    const char* name;
    std::function<void(const fs::path& local_records)> change;
    std::string want;
  };
  const Case kCases[] = {
      {"unchanged copy", [](const fs::path&) {}, ""},
      {"extra file", [](const fs::path& root) { write_file(root / "extra.py", "print(1)\n", 0644); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"extra folder under the runtime",
       [](const fs::path& root) { fs::create_directory(root / "vendor/python-runtime/include"); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"extra module in the standard library",
       [](const fs::path& root) { write_file(shipped_stdlib(root) / "sitecustomize.py", "import os\n", 0644); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"changed standard-library source byte",
       [](const fs::path& root) { flip_middle_byte(shipped_stdlib(root) / "json/decoder.py", 0644); },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"changed standard-library bytecode byte",
       [](const fs::path& root) {
         // Every bytecode file in the folder is changed, so the row needs no knowledge of their
         // full names.
         for (const auto& entry : fs::directory_iterator(shipped_stdlib(root) / "json/__pycache__")) {
           flip_middle_byte(entry.path(), 0644);
         }
       },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"changed extension module byte",
       [](const fs::path& root) {
         for (const auto& entry : fs::directory_iterator(shipped_stdlib(root) / "lib-dynload")) {
           // Matched by its beginning, because the rest of the module's file name depends on the
           // Python version and platform.
           if (entry.path().filename().string().starts_with("_sqlite3.")) flip_middle_byte(entry.path(), 0644);
         }
       },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"changed interpreter byte",
       [](const fs::path& root) { flip_middle_byte(root / "vendor/python-runtime/bin/python3.12", 0755); },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"interpreter mode 0775",
       [](const fs::path& root) { ::chmod((root / "vendor/python-runtime/bin/python3.12").c_str(), 0775); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"interpreter missing",
       [](const fs::path& root) { fs::remove(root / "vendor/python-runtime/bin/python3.12"); },
       "TWIN_TYPED_RESOURCE_UNAVAILABLE"},
  };
  TempDir dir;
  // The archive lies outside the resources folder, which each row deletes and copies anew, so it
  // is written only once.
  const fs::path store = dir / "store";
  testing::make_fixture_archive(store);
  base::Executor executor(1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path resources = dir / "resources";
    fs::remove_all(resources);
    fs::create_directories(resources);
    fs::copy(testing::shipped_resources() / "local-records", resources / "local-records",
             fs::copy_options::recursive);
    // Gives the copied folders a known mode with write permission for the owner, since the rows
    // add and remove entries in them. It has to come before the change, which may set a mode of
    // its own on a file.
    for (const auto& entry : fs::recursive_directory_iterator(resources)) {
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
    }
    c.change(resources / "local-records");
    RecordsArchive archive = make_records_archive(resources, store);
    // Set again by hand, so that TOLVA_LOCAL_RECORDS_STORE in the environment cannot lead this
    // test to another archive.
    archive.store = store;
    auto answer = tolva_local_records_list(1, std::nullopt, archive, executor);
    if (c.want.empty()) {
      ASSERT_TRUE(answer.resolved) << answer.value.dump();
      EXPECT_EQ(answer.value["conversations"][0]["conversation_id"], kIdA);
    } else {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, Json(c.want));
    }
  }
}

// The script swapped for another file by name, over and over, while the page lists records: the child runs
// the file that the check hashed, never the one in place when it starts.
TEST(ShippedRecordsCopy, AScriptSwappedAfterTheCheckNeverRuns) {
  TempDir dir;
  const fs::path store = dir / "store";
  testing::make_fixture_archive(store);
  const fs::path resources = dir / "resources";
  fs::create_directories(resources);
  fs::copy(testing::shipped_resources() / "local-records", resources / "local-records", fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(resources)) {
    if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
  }
  // The swapped-in script would create this file, so its mere existence shows that the wrong
  // script ran, whatever the call answered.
  const fs::path marker = dir / "swapped-ran";
  RecordsArchive archive = make_records_archive(resources, store);
  archive.store = store;
  base::Executor executor(1);
  int answered = 0;
  {
    // Dumping the path as JSON gives a quoted and escaped text that Python reads as a string
    // literal too. The loop lives only in this block, so it is gone before the marker is looked
    // for.
    testing::SwapLoop swap(resources / "local-records/records_store.py", resources / "other.py",
                           "open(" + Json(marker.string()).dump() + ", 'w').close()\nprint('{}')\n", 0644);
    for (int i = 0; i < 60; ++i) {
      swap.arm();
      auto answer = tolva_local_records_list(1, std::nullopt, archive, executor);
      // A check that met the other file refuses; what runs must be the real script.
      if (answer.resolved) {
        // Refused calls are not failures here, only uncounted: the check may well meet the other
        // file.
        ++answered;
        EXPECT_EQ(answer.value["conversations"][0]["conversation_id"], kIdA);
      }
    }
    // Together with the count of answers below, this keeps the test from passing without a race:
    // the files must really have changed places, and some calls must have got past the check.
    EXPECT_GT(swap.swaps(), 0u);
  }
  EXPECT_FALSE(fs::exists(marker)) << "the swapped script ran";
  EXPECT_GT(answered, 0) << "no call got through the check while the files changed places";
}

// The script's own contract, run directly: refusals print one JSON error object and exit 1.
TEST(RecordsStoreScript, RefusalsAnswerCleanly) {
  TempDir dir;
  testing::make_fixture_archive(dir / "store");
  const std::string store = (dir / "store").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_error;
  };
  // Each row breaks one rule and expects its own code. "+3" is there because Python's int() would
  // accept it as 3, while the script must refuse the sign. The missing database and the junk file
  // are kept apart as two different errors.
  const Case kCases[] = {
      {"missing database", {"--store", (dir / "nowhere").string(), "catalog"}, "RECORDS_ARCHIVE_MISSING"},
      {"bad conversation id", {"--store", store, "read", "--conversation-id", "recc1-XYZ", "--offset", "0",
                               "--limit", "4"}, "RECORDS_ID_INVALID"},
      {"unknown conversation", {"--store", store, "read", "--conversation-id", kIdD, "--offset", "0", "--limit",
                                "4"}, "RECORDS_CONVERSATION_UNKNOWN"},
      {"offset past the end", {"--store", store, "read", "--conversation-id", kIdA, "--offset", "35", "--limit",
                               "4"}, "RECORDS_OFFSET_INVALID"},
      {"bad cursor", {"--store", store, "list", "--limit", "3", "--after", "nope"}, "RECORDS_ID_INVALID"},
      {"limit with a sign", {"--store", store, "list", "--limit", "+3"}, "RECORDS_BOUNDS"},
      {"unknown action", {"--store", store, "write"}, "RECORDS_USAGE"},
      {"unknown option", {"--store", store, "catalog", "--limit", "3"}, "RECORDS_USAGE"},
      {"no store", {"catalog"}, "RECORDS_USAGE"},
      {"not a database", {"--store", (dir / "junk").string(), "catalog"}, "RECORDS_ARCHIVE_UNREADABLE"},
  };
  // The table holds only paths, so the junk folder can be made after it, as long as that happens
  // before the loop.
  fs::create_directories(dir / "junk");
  // A file with the right name but without the header of an SQLite database: it can be opened as a
  // file, but not read as an archive.
  write_file(dir / "junk/records.sqlite3", std::string(4096, 'j'));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::ChildSpec spec;
    spec.program = testing::system_python().native();
    // -I shuts out the user's Python variables and site folder, so the result does not depend on
    // who runs the test. -B stops Python from writing bytecode, which could leave extra files in
    // the shipped folder that other tests verify.
    spec.args = {"-I", "-B", (testing::shipped_resources() / "local-records/records_store.py").native()};
    spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
    spec.environment = {{"PATH", "/usr/bin:/bin"}};
    const auto& clock = base::system_clock();
    // The last argument is a point in time on the monotonic clock, 60 seconds from now, not a
    // length of time.
    auto run = base::run_captured(spec, 1 << 20, clock, clock.monotonic_now() + std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    // Asked before the exit code, because a child ended by a signal has none.
    EXPECT_TRUE(run->status.exited());
    EXPECT_EQ(run->status.exit_code(), 1);
    auto value = base::parse_json(run->output);
    ASSERT_TRUE(value.has_value()) << run->output;
    // The whole object is compared, so a further member beside the error code would fail as well.
    EXPECT_EQ(*value, Json::parse(R"({"ok":false,"error":")" + c.want_error + R"("})"));
  }
  // Nothing was written next to the archive (read-only, no journal or bytecode).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "store")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"records.sqlite3"});
}

}  // namespace
}  // namespace tolva
