// The private store root and envelope file, over both stores that use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "src/base/fs_seam.hpp"
#include "src/base/json.hpp"
#include "src/local_stores/store_envelope.hpp"
#include "tests/local_stores/test_results.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::local_stores {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// The two callbacks a store hands to the envelope code: the first supplies the data answered while
// no document exists, the second judges data whose envelope already holds. An error from the
// second comes back as it is, without the store's code prefix.
const StoreDocumentRules kRules{
    [] { return Json{{"fresh", true}}; },
    [](const Json& data) -> Status {
      if (data.is_object() && data.contains("bad")) return fail("TEST_DOCUMENT_INVALID");
      return {};
    },
};

// Both stores run every test: they share the mechanism and differ only in their table of values.
class StoreEnvelope : public ::testing::TestWithParam<const StoreSpec*> {
 protected:
  const StoreSpec& spec() const { return *GetParam(); }
  // Puts the store's own prefix before a bare code name, so one table of expected names serves
  // both stores.
  std::string code(std::string_view name) const { return std::string(spec().code_prefix) + std::string(name); }
  fs::path root_dir() const { return dir_.path() / std::string(spec().root_name); }
  fs::path document() const { return root_dir() / std::string(spec().document_name); }
  fs::path lock_file() const { return root_dir() / std::string(spec().lock_name); }

  // The returned root is movable and stands for an opened store. Tests let it go out of scope, or
  // reset it, before they open the same store again through get() or put().
  StoreRoot open() {
    auto root = open_store_root(spec(), dir_.path().string());
    EXPECT_TRUE(root.has_value()) << root.error();
    return std::move(*root);
  }
  // Writes `data` over whatever the store holds now.
  void put(const Json& data) {
    // The read comes first because a write needs the stamp of what is on disk now; for a store
    // with no document that is the absent stamp. A failed ASSERT here returns from put() only, and
    // the calling test goes on.
    StoreRoot root = open();
    auto read = read_store_document(root, "machine-1", kRules);
    ASSERT_TRUE(read.has_value()) << read.error();
    auto written = write_store_document(root, "machine-1", data, read->stamp);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  // Opens the store afresh and hands any error on instead of failing the test, so callers can
  // compare refusals as well as data. The stamp is dropped, so a test that wants to write next
  // must read for itself.
  Result<Json> get() {
    auto root = open_store_root(spec(), dir_.path().string());
    if (!root) return std::unexpected(root.error());
    auto read = read_store_document(*root, "machine-1", kRules);
    if (!read) return std::unexpected(read.error());
    return read->data;
  }
  // Builds by hand the exact text a write should produce. The checksum covers the given machine,
  // so text for "machine-2" is sound in itself and is wrong only for a reader that expects
  // "machine-1".
  std::string envelope_text(const Json& data, std::string_view machine = "machine-1") const {
    Json envelope = {{"checksum", envelope_checksum(spec(), machine, data)},
                     {"data", data},
                     {"machine_id", std::string(machine)},
                     {"schema", std::string(spec().schema)}};
    return base::compact_json(envelope);
  }

  // The framework builds a new fixture for each test, so each starts with its own empty base
  // folder.
  TempDir dir_;
};

TEST_P(StoreEnvelope, FirstOpenCreatesPrivateRootAndLockAndFirstWriteCreatesTheDocument) {
  StoreRoot root = open();
  EXPECT_EQ(mode_of(root_dir()), 0700u);
  EXPECT_EQ(mode_of(lock_file()), 0600u);
  // The lock file carries no content; only its presence, mode and lock matter here.
  EXPECT_EQ(read_file(lock_file()), "");
  auto read = read_store_document(root, "machine-1", kRules);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->data, (Json{{"fresh", true}}));
  // With no document the read succeeds with the default data and a stamp marked absent, and it
  // must not create the file as a side effect.
  EXPECT_FALSE(read->stamp.present);
  EXPECT_FALSE(fs::exists(document()));

  // The absent stamp is what permits creation: it says that the writer expects no document to be
  // there.
  ASSERT_TRUE(write_store_document(root, "machine-1", Json{{"n", 1}}, read->stamp).has_value());
  EXPECT_EQ(mode_of(document()), 0600u);
  auto again = read_store_document(root, "machine-1", kRules);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->data, (Json{{"n", 1}}));
  EXPECT_TRUE(again->stamp.present);
  // Comparing the whole set of names also proves that the temporary file of the write is gone.
  EXPECT_EQ(names_in(root_dir()), (std::set<std::string>{std::string(spec().lock_name),
                                                         std::string(spec().document_name)}));
}

TEST_P(StoreEnvelope, FileIsCompactWithSortedKeysAndTheKnownChecksum) {
  // The checksum is SHA-256 of the compact text ["<domain>","machine-1",{"a":1,"b":[true,null],"z":"Zoë"}].
  const bool onboarding = &spec() == &kOnboardingStore;
  // The parameters are pointers to the two global specs, so comparing addresses tells which store
  // is running. Each has its own domain text in the hash, so the same data gives two different
  // checksums.
  const std::string want_checksum = onboarding
                                        ? "686a1a1377d8e9bc4fc63983490307fae5005f3029ddfa99211272a89ccb3789"
                                        : "1cfa935730a06a44e1fe6ce340c98165cd39099243506434b855b7d979074c07";
  // The ordered type keeps z, b, a as written, so the parse into the plain type has to do the
  // sorting. The inner list does not start with a text, so it becomes the array [true,null] and
  // not a key with its value.
  base::OrderedJson unsorted = {{"z", "Zo\u00eb"}, {"b", {true, nullptr}}, {"a", 1}};
  auto data = base::parse_strict_value(base::compact_json(unsorted));
  ASSERT_TRUE(data.has_value());
  put(*data);
  EXPECT_EQ(read_file(document()), "{\"checksum\":\"" + want_checksum +
                                       "\",\"data\":{\"a\":1,\"b\":[true,null],\"z\":\"Zo\u00eb\"},"
                                       "\"machine_id\":\"machine-1\",\"schema\":\"" +
                                       std::string(spec().schema) + "\"}");
}

TEST_P(StoreEnvelope, HandEditedLayoutIsAcceptedAndBrokenEnvelopesAreRefused) {
  // Opening once makes the root folder, so that the cases can write the document straight into it.
  // The root is dropped at the end of the statement, before get() opens its own.
  ASSERT_TRUE(open_store_root(spec(), dir_.path().string()).has_value());
  const Json data = {{"k", "v"}};
  const std::string sum = envelope_checksum(spec(), "machine-1", data);
  const std::string schema(spec().schema);
  struct Case {
    const char* name;
    std::string text;
    // A leading "!" marks a code that is compared without the store's prefix, as for an error from
    // the document check in kRules.
    std::string want;  // "" = accepted with `data`
  };
  // Each broken text is wrong in one chosen way, so the code tells which check refused it.
  // insert(1, ...) places a member right after the opening brace. A repeated "schema" counts as
  // corrupt text and not as an unknown field, so duplicates are refused before the keys are looked
  // at.
  const Case kCases[] = {
      {"pretty and reordered",
       "{\n  \"schema\": \"" + schema + "\",\n  \"machine_id\": \"machine-1\",\n  \"data\": { \"k\" : \"v\" },\n"
       "  \"checksum\": \"" + sum + "\"\n}\n",
       ""},
      {"fifth key", envelope_text(data).insert(1, "\"extra\":1,"), "UNKNOWN_OR_MISSING_FIELD"},
      {"missing key", "{\"checksum\":\"" + sum + "\",\"data\":{\"k\":\"v\"},\"schema\":\"" + schema + "\"}",
       "UNKNOWN_OR_MISSING_FIELD"},
      {"top-level array", "[1]", "OBJECT_REQUIRED"},
      {"not JSON", "{\"checksum\":", "STORE_CORRUPT"},
      {"duplicate key", envelope_text(data).insert(1, "\"schema\":\"x\","), "STORE_CORRUPT"},
      {"other machine", envelope_text(data, "machine-2"), "STORE_BINDING_INVALID"},
      {"other schema",
       "{\"checksum\":\"" + sum + "\",\"data\":{\"k\":\"v\"},\"machine_id\":\"machine-1\",\"schema\":\"x\"}",
       "STORE_BINDING_INVALID"},
      {"data edited without a new checksum",
       "{\"checksum\":\"" + sum + "\",\"data\":{\"k\":\"w\"},\"machine_id\":\"machine-1\",\"schema\":\"" + schema +
           "\"}",
       "STORE_BINDING_INVALID"},
      {"checksum not a text",
       "{\"checksum\":1,\"data\":{\"k\":\"v\"},\"machine_id\":\"machine-1\",\"schema\":\"" + schema + "\"}",
       "STORE_BINDING_INVALID"},
      {"document check fails", envelope_text(Json{{"bad", 1}}), "!TEST_DOCUMENT_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(document(), c.text);
    auto read = get();
    if (c.want.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, data);
    } else if (c.want.front() == '!') {
      // substr(1) drops the marker, so "!TEST_DOCUMENT_INVALID" is compared as the bare code from
      // kRules.
      EXPECT_EQ(error_text(read), c.want.substr(1));
    } else {
      EXPECT_EQ(error_text(read), code(c.want));
    }
  }
}

TEST_P(StoreEnvelope, StampCompareAndSwapRefusesAChangedFileAndLeavesNoTemporary) {
  put(Json{{"v", 1}});
  StoreRoot root = open();
  auto first = read_store_document(root, "machine-1", kRules);
  ASSERT_TRUE(first.has_value());
  // This write moves the file on from v 1 to v 2, which makes first->stamp stale while the root
  // stays open.
  ASSERT_TRUE(write_store_document(root, "machine-1", Json{{"v", 2}}, first->stamp).has_value());
  const std::string after_second = read_file(document());

  struct Case {
    const char* name;
    StoreStamp stamp;
  };
  // Both ways of being out of date: believing that there is no file, and knowing an older one.
  // Neither may overwrite v 2.
  const Case kCases[] = {
      {"absent stamp while the file exists", StoreStamp{}},
      {"stamp from before another write", first->stamp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(write_store_document(root, "machine-1", Json{{"v", 3}}, c.stamp)), code("FILE_CHANGED"));
    EXPECT_EQ(read_file(document()), after_second);
    // Two names are the lock and the document; a third would be a temporary file left by the
    // refused write.
    EXPECT_EQ(names_in(root_dir()).size(), 2u);
  }
  // A present stamp when the file has gone is a change too.
  auto current = read_store_document(root, "machine-1", kRules);
  ASSERT_TRUE(current.has_value());
  // The stamp is taken before the file goes, so it was right when read and only the removal makes
  // it wrong. The refused write must not bring the document back either.
  fs::remove(document());
  EXPECT_EQ(error_text(write_store_document(root, "machine-1", Json{{"v", 4}}, current->stamp)),
            code("FILE_CHANGED"));
  EXPECT_FALSE(fs::exists(document()));
}

TEST_P(StoreEnvelope, DocumentAtTheLimitIsReadAndOneByteMoreIsRefused) {
  StoreRoot root = open();
  // An envelope whose compact text is exactly `limit` bytes: pad a text member of data.
  const std::string empty = envelope_text(Json{{"pad", ""}});
  // An 'x' needs no escape and adds exactly one byte, so the missing length is the length of the
  // pad. With a limit of 1000 and an empty envelope of 250 bytes the pad would be 750.
  const std::size_t pad = spec().limit - empty.size();
  const Json at_limit = {{"pad", std::string(pad, 'x')}};
  // Guards the arithmetic itself: if the envelope text changed in some way that broke the
  // one-byte-per-letter rule, the limit would no longer be what is tested.
  ASSERT_EQ(envelope_text(at_limit).size(), spec().limit);
  auto read = read_store_document(root, "machine-1", kRules);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(write_store_document(root, "machine-1", at_limit, read->stamp).has_value());
  auto back = read_store_document(root, "machine-1", kRules);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->data, at_limit);

  const Json over = {{"pad", std::string(pad + 1, 'x')}};
  // The stamp is current, so the size is the only ground for refusal.
  EXPECT_EQ(error_text(write_store_document(root, "machine-1", over, back->stamp)), code("STORE_LIMIT"));
  // The writer refuses to make such a file, so it is written directly to reach the limit in the
  // reader.
  write_file(document(), envelope_text(over));
  EXPECT_EQ(error_text(read_store_document(root, "machine-1", kRules)), code("STORE_LIMIT"));
}

TEST_P(StoreEnvelope, UnsafeBasePathsAndStoreFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> arrange;  // answers the base path to open
    std::string want;
  };
  // The first two cases fail on the path text alone, under codes of their own; the rest name a
  // folder that is missing or has the wrong mode, owner or kind. The dot-dot path leads back to
  // the base itself and is still refused.
  const Case kCases[] = {
      {"relative base", [](const fs::path&) { return std::string("relative/base"); }, "PATH_REQUIRED"},
      {"dot-dot component", [](const fs::path& b) { return (b / ".." / b.filename()).string(); }, "PATH_INVALID"},
      {"base 0755",
       [](const fs::path& b) {
         fs::create_directory(b / "open");
         ::chmod((b / "open").c_str(), 0755);
         return (b / "open").string();
       },
       "UNSAFE_ROOT"},
      {"base of another user",
       [](const fs::path& b) {
         fs::create_directory(b / "theirs");
         ::chmod((b / "theirs").c_str(), 0700);
         // Giving a folder away needs privileges. Without them the case falls back to /proc, which
         // belongs to root, so the base is still another user's.
         if (::chown((b / "theirs").c_str(), 65534, 65534) != 0) return std::string("/proc");
         return (b / "theirs").string();
       },
       "UNSAFE_ROOT"},
      {"link in the base path",
       [](const fs::path& b) {
         // The target is private and owned by the caller, so the link in the path is the only
         // thing left to refuse.
         fs::create_directory(b / "real");
         ::chmod((b / "real").c_str(), 0700);
         fs::create_directory_symlink(b / "real", b / "link");
         return (b / "link").string();
       },
       "UNSAFE_ROOT"},
      {"missing base", [](const fs::path& b) { return (b / "absent").string(); }, "UNSAFE_ROOT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh base per case keeps the folders and links of one arrangement out of the next.
    TempDir base;
    const std::string path = c.arrange(base.path());
    EXPECT_EQ(error_text(open_store_root(spec(), path)), code(c.want));
  }

  struct FileCase {
    const char* name;
    std::function<void(const fs::path& document, const fs::path& base)> arrange;
  };
  // The arrangements run after a good open, so only the document is out of order. The expected
  // code is the same for all four: the content "{}" is no valid envelope, yet the answer is about
  // the file and not about its fields.
  const FileCase kFiles[] = {
      {"document is a link",
       [](const fs::path& d, const fs::path& b) {
         write_file(b / "elsewhere", "{}");
         fs::create_symlink(b / "elsewhere", d);
       }},
      {"document mode 0644", [](const fs::path& d, const fs::path&) { write_file(d, "{}", 0644); }},
      {"document with a second link",
       [](const fs::path& d, const fs::path& b) {
         // A private regular file that would pass by mode; only its link count of two sets it
         // apart.
         write_file(d, "{}");
         fs::create_hard_link(d, b / "second");
       }},
      {"document is a named pipe", [](const fs::path& d, const fs::path&) { ::mkfifo(d.c_str(), 0600); }},
  };
  for (const auto& c : kFiles) {
    SCOPED_TRACE(c.name);
    TempDir base;
    auto root = open_store_root(spec(), base.path().string());
    ASSERT_TRUE(root.has_value());
    c.arrange(base.path() / std::string(spec().root_name) / std::string(spec().document_name), base.path());
    // For the named pipe this also shows that the read comes back at all: a plain blocking open
    // for reading would wait for a writer that never comes.
    EXPECT_EQ(error_text(read_store_document(*root, "machine-1", kRules)), code("UNSAFE_FILE"));
  }

  // A lock file in another shape is refused at open.
  TempDir base;
  fs::create_directory(base.path() / std::string(spec().root_name));
  ::chmod((base.path() / std::string(spec().root_name)).c_str(), 0700);
  // The folder is made by hand with the right mode 0700, so the group and world bits on the lock
  // file are what the open refuses.
  write_file(base.path() / std::string(spec().root_name) / std::string(spec().lock_name), "", 0644);
  EXPECT_EQ(error_text(open_store_root(spec(), base.path().string())), code("UNSAFE_FILE"));
}

TEST_P(StoreEnvelope, SecondProcessHoldingTheLockGivesBusyAfterAboutOneSecond) {
  { StoreRoot first = open(); }
  // The holder takes the lock file that the open above created, which is why that root had to be
  // made and dropped first.
  testing::LockHolder holder(lock_file());
  ASSERT_TRUE(holder.holding());
  // The wait runs on the store's clock: a fake one counts the tries, whatever the machine's speed.
  base::FakeClock clock;
  const auto start = clock.monotonic_now();
  EXPECT_EQ(error_text(open_store_root(spec(), dir_.path().string(), clock)), code("STORE_BUSY"));
  // 200 tries of 5 ms make 1000 ms on the fake clock, so the exact comparison holds without a real
  // wait.
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::seconds(1)) << "200 tries, 5 ms apart";
  holder.release();
  // With the lock free again the same call succeeds, now on the default clock.
  EXPECT_TRUE(open_store_root(spec(), dir_.path().string()).has_value());
}

TEST_P(StoreEnvelope, ReplacedRootOrLockStopsTheNextOperation) {
  {
    StoreRoot root = open();
    // The open root still refers to the renamed folder. The new one has the same name, mode and
    // lock file name, so only the identity of the folder can give the change away.
    fs::rename(root_dir(), dir_.path() / "moved");
    fs::create_directory(root_dir());
    ::chmod(root_dir().c_str(), 0700);
    fs::copy_file(dir_.path() / "moved" / std::string(spec().lock_name), lock_file());
    EXPECT_EQ(error_text(read_store_document(root, "machine-1", kRules)), code("ROOT_CHANGED"));
    // The absent stamp would fit the new folder, which holds no document, so the refusal has to
    // come from the check of the root.
    EXPECT_EQ(error_text(write_store_document(root, "machine-1", Json(1), StoreStamp{})), code("ROOT_CHANGED"));
  }
  // Clears the replacement folder so that the second half starts from a root of its own.
  fs::remove_all(root_dir());
  StoreRoot root = open();
  fs::rename(lock_file(), root_dir() / "moved.lock");
  write_file(lock_file(), "");
  // An empty file under the right name is not enough: it must be the same file that was locked at
  // open. Removing it altogether gives another code, NOT_FOUND.
  EXPECT_EQ(error_text(read_store_document(root, "machine-1", kRules)), code("LOCK_CHANGED"));
  fs::remove(lock_file());
  EXPECT_EQ(error_text(read_store_document(root, "machine-1", kRules)), code("NOT_FOUND"));
}

// A writer killed at any point leaves the old document or the new one, never a torn file. The child
// reports each completed write through a pipe; the parent kills it right after a varying number of them,
// so the kill lands inside a later write.
TEST_P(StoreEnvelope, KillDuringWriteLeavesOldOrNewDocument) {
  // The whole document follows from n, so the parent can rebuild what it should find. Length and
  // letter both change: n = 1 gives 65,537 times 'b', n = 2 gives 65,538 times 'c', and a mix of
  // two writes matches neither.
  auto document_for = [](std::uint64_t n) {
    return Json{{"round", n}, {"pad", std::string(64 * 1024 + n, static_cast<char>('a' + n % 26))}};
  };
  put(document_for(0));
  std::uint64_t last = 0;
  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::tolva::testing::fork_single_threaded();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The child writes until it is killed. An exit code from 2 to 5 names the step that failed
      // and makes the WIFSIGNALED check below fail.
      for (;;) {
        auto root = open_store_root(spec(), dir_.path().string());
        if (!root) ::_exit(2);
        auto read = read_store_document(*root, "machine-1", kRules);
        if (!read) ::_exit(3);
        // Counts on from what is on disk, so each round carries on where the last kill left the
        // store.
        Json next = document_for(read->data["round"].get<std::uint64_t>() + 1);
        if (!write_store_document(*root, "machine-1", next, read->stamp)) ::_exit(4);
        char done = 1;
        if (::write(pipe_fds[1], &done, 1) != 1) ::_exit(5);
      }
    }
    ::close(pipe_fds[1]);
    // Blocks until the child has reported `round` finished writes. The parent has closed its own
    // write end, so if the child dies early the read returns 0 and the test fails instead of
    // hanging.
    for (int seen = 0; seen < round; ++seen) {
      char done = 0;
      ASSERT_EQ(::read(pipe_fds[0], &done, 1), 1);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Opening here also needs the lock of the killed child to be free and any leftover of its
    // write to be no obstacle.
    auto data = get();
    ASSERT_TRUE(data.has_value()) << data.error();
    std::uint64_t n = (*data)["round"].get<std::uint64_t>();
    // At least `round` more writes were reported, but the child may have finished others before
    // the signal arrived, so this is a lower bound. Over twelve rounds it adds up to 78 or more.
    EXPECT_GE(n, last + static_cast<std::uint64_t>(round));
    EXPECT_EQ(*data, document_for(n));
    last = n;
  }
}

// The same with the kill placed exactly: the child stops itself with SIGKILL at each point of a write.
TEST_P(StoreEnvelope, KillAtEachWriteStepLeavesOldOrNewDocument) {
  const Json old_document = {{"v", "old"}, {"pad", std::string(4096, 'o')}};
  const Json new_document = {{"v", "new"}, {"pad", std::string(8192, 'n')}};
  struct Case {
    WriteStep step;
    bool new_in_place;
  };
  // The rename is the dividing line: a kill at any step before it must leave the old document, and
  // from it onwards the new one is in place.
  const Case kCases[] = {
      {WriteStep::created, false}, {WriteStep::written, false}, {WriteStep::synced, false},
      {WriteStep::proved, false},  {WriteStep::renamed, true},  {WriteStep::committed, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // Removes what the previous kill left behind, such as a temporary file, so each case starts
    // with only the old document.
    fs::remove_all(root_dir());
    put(old_document);
    pid_t pid = ::tolva::testing::fork_single_threaded();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto root = open_store_root(spec(), dir_.path().string());
      if (!root) ::_exit(2);
      auto read = read_store_document(*root, "machine-1", kRules);
      if (!read) ::_exit(3);
      (void)write_store_document(*root, "machine-1", new_document, read->stamp, base::system_random(),
                                 [&](WriteStep at) {
                                   // The write reports each step to this callback, and the child
                                   // dies inside the call for the chosen one. If that step is
                                   // never reported, the child reaches _exit(4) and the parent
                                   // sees no signal.
                                   if (at == c.step) ::kill(::getpid(), SIGKILL);
                                 });
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto data = get();
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*data, c.new_in_place ? new_document : old_document);
  }
}

// Each call of the envelope that changes the disk goes through the file-system seam, so a crash sweep can
// stop there: failing the first call of each kind fails the operation with its code and leaves nothing
// half made.
TEST_P(StoreEnvelope, EveryDiskChangingCallPassesTheSeam) {
  struct Case {
    const char* name;
    base::FsCall call;
    bool root_open_first;  // the call is one of a write into an opened root
    const char* code;
  };
  const Case kCases[] = {
      {"making the root folder", base::FsCall::mkdir, false, "ROOT_CREATE_FAILED"},
      {"creating the lock file", base::FsCall::open, false, "UNSAFE_FILE"},
      {"creating the temporary file", base::FsCall::open, true, "UNSAFE_FILE"},
      {"renaming the temporary over the document", base::FsCall::rename, true, "REPLACE_FAILED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_dir());
    // Optional, because only the write cases hold a root before the failure is armed, and so that
    // it can be dropped before the final read.
    std::optional<StoreRoot> root;
    std::optional<StoreRead> read;
    if (c.root_open_first) {
      put(Json{{"v", "old"}});
      // Opening and reading come before the hook is set. Otherwise the first failing open would be
      // one of these and not the one for the temporary file.
      root.emplace(open());
      auto first = read_store_document(*root, "machine-1", kRules);
      ASSERT_TRUE(first.has_value()) << first.error();
      read.emplace(std::move(*first));
    }
    // A missing folder counts as an empty set, so the cases that start without a root can use the
    // same comparison.
    const std::set<std::string> before = fs::exists(root_dir()) ? names_in(root_dir()) : std::set<std::string>{};
    // Only the first call of the chosen kind fails, with EIO; other kinds go through.
    base::set_fs_call_hook(base::fail_nth_fs_call(1, EIO, c.call));
    Status done;
    if (c.root_open_first) {
      done = write_store_document(*root, "machine-1", Json{{"v", "new"}}, read->stamp);
    } else if (auto opened = open_store_root(spec(), dir_.path().string()); !opened) {
      done = std::unexpected(opened.error());
    }
    // The hook is process-wide as far as this test is concerned, so it is cleared before get()
    // makes calls of its own.
    base::set_fs_call_hook({});
    EXPECT_EQ(error_text(done), code(c.code));
    EXPECT_EQ(fs::exists(root_dir()) ? names_in(root_dir()) : std::set<std::string>{}, before);
    if (c.root_open_first) {
      // Lets go of the store before get() opens it a second time.
      root.reset();
      auto data = get();
      ASSERT_TRUE(data.has_value()) << data.error();
      EXPECT_EQ(*data, (Json{{"v", "old"}}));
    }
  }
}

// The test names need a plain word per store, so the parameter is turned into one; the pointers
// themselves would make poor names.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreEnvelope, ::testing::Values(&kOnboardingStore, &kProfileStore),
                         [](const auto& info) { return std::string(info.param->temp_prefix == "onboarding" ? "Onboarding" : "Profile"); });

TEST(StoreObjectKeys, ChecksShapeKeysAndPresence) {
  struct Case {
    const char* name;
    Json value;
    // When set, each listed key must be present; when not, keys may be missing but a foreign one
    // is still refused.
    bool exact;
    std::string want;
  };
  const Case kCases[] = {
      {"all keys", {{"a", 1}, {"b", 2}}, true, ""},
      {"missing key, exact", {{"a", 1}}, true, "X_UNKNOWN_OR_MISSING_FIELD"},
      {"missing key, not exact", {{"a", 1}}, false, ""},
      {"unknown key", {{"a", 1}, {"c", 2}}, false, "X_UNKNOWN_OR_MISSING_FIELD"},
      {"not an object", Json::array(), false, "X_OBJECT_REQUIRED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_object_keys(c.value, {"a", "b"}, c.exact, "X_");
    // Success becomes the empty text, so accepted and refused values share one comparison. The
    // "X_" shows that the caller's prefix is put before the code.
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error(), c.want);
  }
}

}  // namespace
}  // namespace tolva::local_stores
