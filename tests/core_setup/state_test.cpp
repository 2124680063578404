// The state file on disk: custody of the folder and file, the size limit, reading and writing by rename,
// the advisory lock, and the setup-complete gate.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "src/base/child_process.hpp"
#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_child.hpp"

namespace tolva {

using core_setup::Core;
using core_setup::CoreSetup;
using core_setup::StateRead;
using core_setup::check_core_folder;
using core_setup::core_state_equal;
using core_setup::default_core_state;
using core_setup::lock_state;
using core_setup::read_state;
using core_setup::require_setup_complete;
using core_setup::save_core;
using core_setup::setup_complete;
using core_setup::write_state;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::json_of;
using testing::TempDir;

// Names the needs_root column of the custody table. Those cases hand a file or folder to another
// user, which takes root, so they run only when the effective user is root.
constexpr bool kRoot = true;

// Also asked by the write refusals, because root passes permission checks that would stop an
// ordinary user.
bool running_as_root() { return ::geteuid() == 0; }

// A core folder with mode 0700 inside a fresh temp folder.
struct CoreFolder {
  // Must stay declared before `folder`: members are initialised in declaration order, and the
  // initialiser of `folder` reads `temp`.
  TempDir temp;
  fs::path folder = temp / "core";
  CoreFolder() { ::mkdir(folder.c_str(), 0700); }
  fs::path state() const { return folder / "state.json"; }
  CoreSetup setup(bool strict = true) const { return CoreSetup{folder, strict}; }
  // Writes straight to the file instead of through write_state, so a test can plant text and modes
  // that the writer itself would refuse or not produce.
  void write(const std::string& text, unsigned mode = 0600) const { testing::write_file(state(), text, mode); }
};

// Flattens the nested result to one word a table can compare: the error code when the read failed,
// "none" when it succeeded but there was no state, "read" when there was one.
std::string outcome(const Result<std::optional<StateRead>>& read) {
  if (!read) return read.error();
  return *read ? "read" : "none";
}

std::string outcome(const Result<bool>& gate) {
  if (!gate) return gate.error();
  return *gate ? "complete" : "not complete";
}

// Builds a sound state whose deepest nesting is exactly `depth`. With 127, three levels come from
// the document and 124 from the arrays. `depth` must be at least 4: at 3 the extra member would
// have no value, and below 3 the bracket count would be negative and wrap to a huge length.
std::string text_of_depth(int depth) {
  // Top object (1), bundled (2), the entry (3), then arrays in its extra member.
  Json doc = testing::complete_state();
  doc["phase"] = "WELCOME";
  doc["machine"] = nullptr;
  std::string text = base::compact_json(doc);
  std::string nested = std::string(static_cast<std::size_t>(depth - 3), '[') + std::string(depth - 3, ']');
  // The marker is matched byte for byte, so it needs the compact form with no space after the
  // colon. The new member goes in with a leading comma, right after the first match, which keeps
  // the object valid whether or not "verified" is its last member.
  std::string marker = R"("verified":true)";
  text.insert(text.find(marker) + marker.size(), R"(,"zz":)" + nested);
  return text;
}

// Both sides of the limit use the same document and differ by one byte of padding, so length alone
// decides. An oversized file is reported as a custody fault, not as corrupt text, while the writer
// answers CORE_STATE_STORAGE for the same size.
TEST(CoreStateRead, SizeLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::string want;
  };
  const Case kCases[] = {
      {"exactly 131,072 bytes", 131'072, "read"},
      {"131,073 bytes", 131'073, "CORE_STATE_CUSTODY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    std::string text = base::compact_json(testing::complete_state());
    text.resize(c.size, ' ');  // white space after the value is allowed
    core.write(text);
    EXPECT_EQ(outcome(read_state(core.setup())), c.want);
  }
}

// Folder and file custody is sound in every case here, so the answers come from the text alone:
// first whether it parses, then whether the parsed state holds together.
TEST(CoreStateRead, Texts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  Json duplicate_last = testing::complete_state();
  std::string duplicated = base::compact_json(duplicate_last);
  // Position 1 is just behind the opening brace, so the bad value comes first and the sound
  // "phase" follows it. A parser that kept the first value would see "NOPE" instead.
  duplicated.insert(1, R"("phase":"NOPE",)");  // the later "phase" wins
  const Case kCases[] = {
      {"sound", base::compact_json(testing::complete_state()), "read"},
      {"pretty printed", base::pretty_json(testing::complete_state()), "read"},
      {"not JSON", "{\"array\":", "CORE_STATE_CORRUPT"},
      {"trailing text", base::compact_json(testing::complete_state()) + " x", "CORE_STATE_CORRUPT"},
      {"empty file", "", "CORE_STATE_CORRUPT"},
      {"repeated key keeps the last value", duplicated, "read"},
      {"depth 127", text_of_depth(127), "read"},
      {"depth 128", text_of_depth(128), "CORE_STATE_CORRUPT"},
      {"an extra member in selection", [] {
         // Strictness differs by object: an unknown member in "selection" is refused, while the
         // depth cases add an unknown "zz" to a bundled entry and the 127-level one is still read.
         Json doc = testing::complete_state();
         doc["selection"]["note"] = "x";
         return base::compact_json(doc);
       }(),
       "CORE_STATE_CORRUPT"},
      {"DISCLOSURES_ACCEPTED with nothing bundled", [] {
         // The phase is a known one and an empty list is a well-formed value; it is the
         // combination that is refused. The check therefore spans members and does not look at
         // each one alone.
         Json doc = testing::complete_state();
         doc["phase"] = "DISCLOSURES_ACCEPTED";
         doc["bundled"] = Json::array();
         return base::compact_json(doc);
       }(),
       "CORE_STATE_CORRUPT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    core.write(c.text);
    EXPECT_EQ(outcome(read_state(core.setup())), c.want);
  }
}

// Each case builds a layout in its own temp folder and states what the reader must answer. The
// line to keep is between "none", a plain absence that counts as not set up yet, and
// CORE_STATE_CUSTODY, a path or file that exists in a form the reader will not accept.
TEST(CoreStateRead, Custody) {
  struct Case {
    const char* name;
    bool needs_root;
    // Prepares the temp folder and answers the core folder to read.
    std::function<fs::path(const fs::path& temp)> prepare;
    std::string want;
  };
  const std::string sound = base::compact_json(testing::complete_state());
  // Starts from a layout that passes every check except, where asked, the file mode. The cases
  // then spoil one thing, so a refusal can be traced to that one change.
  auto folder_with = [sound](const fs::path& temp, unsigned mode) {
    fs::path folder = temp / "core";
    ::mkdir(folder.c_str(), 0700);
    testing::write_file(folder / "state.json", sound, mode);
    return folder;
  };
  const Case kCases[] = {
      {"sound file", false, [&](const fs::path& t) { return folder_with(t, 0600); }, "read"},
      {"missing folder", false, [](const fs::path& t) { return t / "core"; }, "none"},
      {"missing parent folders", false, [](const fs::path& t) { return t / "a" / "b" / "core"; }, "none"},
      {"missing file", false,
       [](const fs::path& t) {
         ::mkdir((t / "core").c_str(), 0700);
         return t / "core";
       },
       "none"},
      {"file mode 0644", false, [&](const fs::path& t) { return folder_with(t, 0644); }, "CORE_STATE_CUSTODY"},
      {"file mode 0400", false, [&](const fs::path& t) { return folder_with(t, 0400); }, "CORE_STATE_CUSTODY"},
      {"file is a symbolic link", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         // The link target is relative to the folder holding the link, so it leads to a sound 0600
         // file. Only the link itself can cause the refusal.
         fs::rename(folder / "state.json", folder / "real.json");
         fs::create_symlink("real.json", folder / "state.json");
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"file with two links", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         // The second name lies outside the core folder, and owner and mode stay right. Only the
         // link count of 2 gives it away.
         fs::create_hard_link(folder / "state.json", t / "other.json");
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"file is a folder", false,
       [](const fs::path& t) {
         ::mkdir((t / "core").c_str(), 0700);
         ::mkdir((t / "core" / "state.json").c_str(), 0600);
         return t / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"file owned by another user", kRoot,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         // Has to be an id other than the reader's own. The mode remains 0600, so ownership alone
         // is at fault.
         EXPECT_EQ(::chown((folder / "state.json").c_str(), 65534, 65534), 0);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"folder mode 0755", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         ::chmod(folder.c_str(), 0755);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      // Only the nine permission bits are the rule: a set-group-id bit handed down by a parent is not a
      // custody fault.
      {"folder mode 02700", false,
       [&](const fs::path& t) {
         // The folder is made and filled at 0700 first and changed afterwards with chmod, which,
         // unlike mkdir, is not reduced by the umask. 02700 & 0777 is 0700, so this one passes.
         fs::path folder = folder_with(t, 0600);
         ::chmod(folder.c_str(), 02700);
         return folder;
       },
       "read"},
      {"folder mode 02750", false,
       [&](const fs::path& t) {
         // 02750 & 0777 is 0750: the group bits break the rule, not the set-group-id bit.
         fs::path folder = folder_with(t, 0600);
         ::chmod(folder.c_str(), 02750);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"folder owned by another user", kRoot,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         // Done after the file is written, so the file still belongs to the running user and only
         // the folder's owner is wrong.
         EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"folder is a symbolic link", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         // The real folder keeps its contents and mode under another name, and the link takes over
         // the expected path. Following the link would find a sound state.
         fs::rename(folder, t / "real");
         fs::create_symlink(t / "real", folder);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"an ancestor is a symbolic link", false,
       [&](const fs::path& t) {
         ::mkdir((t / "real").c_str(), 0700);
         folder_with(t / "real", 0600);
         fs::create_symlink(t / "real", t / "link");
         return t / "link" / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"a missing folder below a symbolic link", false,
       [](const fs::path& t) {
         ::mkdir((t / "real").c_str(), 0700);
         // There is no "core" behind the link, and a plain missing folder would answer "none". The
         // link in the path must win over the absence.
         fs::create_symlink(t / "real", t / "link");
         return t / "link" / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"an ancestor is a file", false,
       [](const fs::path& t) {
         // A lookup below a regular file fails with ENOTDIR, not ENOENT. It must not be taken for
         // a folder that is merely missing.
         testing::write_file(t / "file", "x");
         return t / "file" / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"relative path", false, [](const fs::path&) { return fs::path("core"); }, "CORE_STATE_CUSTODY"},
      {"a .. component", false,
       [&](const fs::path& t) {
         // A sound state exists at the place this path would normalise to, and "x" is never made.
         // The refusal is therefore about the spelling of the path; joining with `/` does not
         // remove the "..".
         folder_with(t, 0600);
         return t / "x" / ".." / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"a . component", false,
       [&](const fs::path& t) {
         // The system resolves this path to the sound folder just made, yet the spelling alone is
         // enough to refuse it.
         folder_with(t, 0600);
         return t / "." / "core";
       },
       "CORE_STATE_CUSTODY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Skips this one case; GTEST_SKIP would leave the whole test and drop the remaining cases.
    if (c.needs_root && !running_as_root()) continue;
    TempDir temp;
    fs::path folder = c.prepare(temp.path());
    EXPECT_EQ(outcome(read_state(CoreSetup{folder, true})), c.want);
    // The gate reports the same and, like the reader, creates nothing.
    std::string gate = outcome(setup_complete(CoreSetup{folder, true}));
    // The planted state is complete and has the standard selection, so a readable file means
    // "complete" and an absent one "not complete". Custody codes pass through the gate unchanged.
    EXPECT_EQ(gate, c.want == "read" ? "complete" : c.want == "none" ? "not complete" : c.want);
  }
  // Two missing levels are read, and the upper one must still be absent afterwards: a read that
  // made folders on its way would show here.
  TempDir temp;
  EXPECT_EQ(outcome(read_state(CoreSetup{temp / "a" / "core", true})), "none");
  EXPECT_FALSE(fs::exists(temp / "a"));
}

// Carries the core folder to the child processes, which start from a fresh exec and share no
// memory with the test.
constexpr const char* kChildFolderVariable = "TOLVA_STATE_CHILD_FOLDER";
// Both child tests use this number without being told, so it must match the place where
// spawn_test_child puts the descriptor it is given.
constexpr int kChildChannelFd = 3;

// The two states the racing writer alternates between.
Json first_of_race() { return testing::complete_state(); }
// Differs from the other state in its phase, among other members, so each turn of the writer
// really changes the file.
Json second_of_race() { return core_to_json(default_core_state()); }

// The racing writer of the next test, in another process: reports on its descriptor 3 that it started, then
// writes the two states in turn until that channel ends. A fresh exec of this test program rather than a
// fork: the test process may run threads, and the writer runs our own code.
TEST(StateWriterChild, DISABLED_Alternate) {
  const auto folder = tolva::testing::test_child_parameter(kChildFolderVariable);
  ASSERT_TRUE(folder);
  const Json first = first_of_race();
  const Json second = second_of_race();
  // MSG_NOSIGNAL turns a vanished parent into a failed send, which gives a non-zero exit status
  // instead of death by SIGPIPE.
  bool ok = ::send(kChildChannelFd, "r", 1, MSG_NOSIGNAL) == 1;
  char byte = 0;
  // A non-blocking recv fails while the channel is open and silent, which keeps the loop going at
  // full speed. Once the parent closes its end, recv returns 0 and the loop stops.
  for (long n = 0; ok && ::recv(kChildChannelFd, &byte, 1, MSG_DONTWAIT) < 0; ++n) {
    // Turn 0 writes the second state because the parent has already written the first; after that,
    // even turns write the second and odd turns the first.
    ok = write_state(*folder, n % 2 == 0 ? second : first).has_value();
  }
  ::_exit(ok ? 0 : 1);
}

// A reader holding state.json while a writer in another process renames the next state over it sees a
// file with no name left. That is the ordinary race between the two, never a custody fault: every read
// answers the one state or the other.
TEST(CoreStateRead, ReadsRacingAWriterInAnotherProcessNeverReportCustody) {
  CoreFolder core;
  // The file must exist before the writer starts. From then on a state is always in place, so
  // "none" would be as wrong an answer as a custody fault.
  ASSERT_TRUE(write_state(core.folder, first_of_race()).has_value());

  int ends[2];
  // A socket pair carries both directions over one descriptor: the start byte to the parent and
  // end of file to the child. SOCK_CLOEXEC keeps the parent's end out of the child, which would
  // otherwise hold its own channel open and never see the end.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  base::UniqueFd channel(ends[0]);
  base::UniqueFd child_end(ends[1]);
  auto writer = tolva::testing::spawn_test_child("StateWriterChild.DISABLED_Alternate",
                                                 {{kChildFolderVariable, core.folder.string()}}, child_end.get());
  ASSERT_TRUE(writer) << writer.error().message();
  // The parent drops its copy so that a writer dying before its first byte gives end of file
  // below. With the copy open, that read would block for ever.
  child_end.reset();
  // The race starts once the writer runs: a fresh start of the sanitizer build takes a while.
  char started = 0;
  ASSERT_EQ(::read(channel.get(), &started, 1), 1) << "the writer did not start";

  int reads = 0;
  std::map<std::string, int> outcomes;
  // Real time, not the fake clock: the two processes only collide if both actually run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    auto read = read_state(core.setup());
    ++reads;
    ++outcomes[read ? (*read ? "read" : "none") : read.error()];
  }
  // Must come before wait(), since the writer loops until the channel ends and the parent would
  // otherwise wait for ever.
  channel.reset();  // the writer stops at end of file
  auto status = writer->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->success()) << "the writer failed";
  // Every read has to land in "read", so one stray answer in three seconds fails the test; the
  // message then shows which kind it was.
  EXPECT_EQ(outcomes["read"], reads) << "custody " << outcomes["CORE_STATE_CUSTODY"] << ", none "
                                     << outcomes["none"] << " of " << reads;
}

// The name a writer of process `pid` gives its temporary state file.
std::string temporary_name_for(pid_t pid) { return ".state-" + std::to_string(pid) + "-1700000000000000000"; }

// The other process of TempMakingChild: makes its temporary file, reports on its descriptor 3 and waits to
// be stopped.
TEST(TempMakingChild, DISABLED_MakeAndWait) {
  const auto folder = tolva::testing::test_child_parameter(kChildFolderVariable);
  ASSERT_TRUE(folder);
  const std::string path = (fs::path(*folder) / temporary_name_for(::getpid())).string();
  // O_EXCL makes the open fail if the name is already taken, so "y" means that this child created
  // the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  (void)!::write(kChildChannelFd, fd >= 0 ? "y" : "n", 1);
  // Staying alive keeps the pid in use, which is what marks the file as belonging to a running
  // writer. Only a signal ends the child.
  for (;;) ::pause();
}

// A child that made its temporary state file, as a writer does, and then waits to be stopped. A fresh exec
// of this test program, as the racing writer above.
class TempMakingChild {
 public:
  explicit TempMakingChild(const fs::path& folder) { start(folder); }
  // The child pauses for ever, so without this a test that returns early would leave it running.
  ~TempMakingChild() { stop(SIGKILL); }
  TempMakingChild(const TempMakingChild&) = delete;
  TempMakingChild& operator=(const TempMakingChild&) = delete;

  // The temporary name the child made.
  std::string name() const { return temporary_name_for(child_ ? child_->pid() : -1); }
  // Sends `signal` and reaps the child.
  void stop(int signal) {
    // Makes stop() harmless to repeat: the test stops one child itself and the destructor calls
    // again. Once a child is reaped, its pid may belong to another process and must not be
    // signalled.
    if (!child_ || child_->reaped()) return;
    (void)child_->signal(signal);
    (void)child_->wait();
  }

 private:
  // Kept apart from the constructor because ASSERT macros return from the enclosing function,
  // which must be void. A failure here ends only start(), so the caller has to ask HasFatalFailure
  // afterwards.
  void start(const fs::path& folder) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    base::UniqueFd read_end(ready[0]);
    base::UniqueFd write_end(ready[1]);
    auto child = tolva::testing::spawn_test_child("TempMakingChild.DISABLED_MakeAndWait",
                                                  {{kChildFolderVariable, folder.string()}}, write_end.get());
    ASSERT_TRUE(child) << child.error().message();
    // Stored before the wait for the ready byte, so the destructor can stop the child even when
    // the expectations below fail.
    child_.emplace(std::move(*child));
    // With the parent's copy closed, a child that dies early makes the read return 0 instead of
    // hanging.
    write_end.reset();
    char byte = 0;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
  }

  std::optional<base::ChildProcess> child_;
};

// A writer killed by SIGKILL between making its temporary file and the rename leaves the file behind; the
// next write under the lock removes it. A running writer's file, this process's own names and names
// outside the pattern stay.
TEST(CoreStateWrite, SweepsTemporariesOfWritersKilledMidWrite) {
  CoreFolder core;
  TempMakingChild killed(core.folder);
  TempMakingChild running(core.folder);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // stop() also reaps the child. A killed but unreaped child would still hold its pid and could
  // look like a running process.
  killed.stop(SIGKILL);
  ASSERT_TRUE(fs::exists(core.folder / killed.name()));
  const std::string own = ".state-" + std::to_string(::getpid()) + "-5";
  // Cutting at the last hyphen turns ".state-4321-1700000000000000000" into ".state-4321". The
  // first three variants below use this dead pid, so their shape alone must save them, not a
  // living owner.
  const std::string dead_pid = killed.name().substr(0, killed.name().rfind('-'));  // ".state-<pid>"
  const std::string kept[] = {
      running.name(), own,
      dead_pid + "-",             // no time part
      dead_pid + "-12x",          // not decimal
      dead_pid + "-1.tmp",        // a suffix
      "x" + killed.name(),        // another prefix
      ".state--1",                // no pid
      ".state-0-1",               // pid 0
  };
  for (const auto& name : kept) testing::write_file(core.folder / name, "x", 0600);

  base::FakeClock clock;
  // The lock object has to outlive the write below, because its lifetime is what holds the lock.
  auto lock = lock_state(core.folder, clock);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  ASSERT_TRUE(write_state(core.folder, testing::complete_state(), clock).has_value());

  EXPECT_FALSE(fs::exists(core.folder / killed.name()));
  for (const auto& name : kept) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(core.folder / name));
  }
  EXPECT_EQ(outcome(read_state(core.setup())), "read");
}

TEST(CoreStateWrite, KeysInByteOrderAndPrivateFile) {
  CoreFolder core;
  base::FakeClock clock;
  Core record = default_core_state();
  ASSERT_TRUE(save_core(core.folder, record, clock).has_value());
  std::string text = testing::read_file(core.state());
  // Compares the whole text, so member order, the absence of white space and of a final newline,
  // and the explicit null for "machine" are all fixed. Any change in the written form fails here.
  EXPECT_EQ(text,
            R"({"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],)"
            R"("commerce":{"reason":"ENTITLEMENT_ADAPTER_UNAVAILABLE","state":"HOLD"},"machine":null,)"
            R"("phase":"WELCOME","schema":"TOLVA_CORE_ONBOARDING_V1",)"
            R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})");
  struct stat st {};
  ASSERT_EQ(::stat(core.state().c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  // Only state.json is left in the folder: the temporary file was renamed.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(core.folder)) {
    (void)entry;
    ++entries;
  }
  // The count also shows that save_core leaves no state.lock behind.
  EXPECT_EQ(entries, 1);

  auto read = read_state(core.setup());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_TRUE(core_state_equal((*read)->core, record));
  // Reprinting the parsed document gives the same bytes, so nothing is lost or reordered between
  // writing and reading.
  EXPECT_EQ(base::compact_json((*read)->document), text);
}

TEST(CoreStateWrite, Refusals) {
  struct Case {
    const char* name;
    Json document;
    std::string want;
  };
  // A sound document whose compact text is exactly `size` bytes long, padded with permission texts.
  auto of_size = [](std::size_t size) {
    Json doc = testing::complete_state();
    Json& permissions = doc["bundled"][0]["permissions"];
    // Each item adds its length and three bytes (two quotation marks and a comma).
    std::size_t length = base::compact_json(doc).size();
    // Pads in steps of 253 bytes until at most 512 remain. Having passed 512 before the last step,
    // the rest is then at least 260, enough for two more items. The sums hold only if the list
    // already has an item, as otherwise the first one would add no comma.
    while (size - length > 512) {
      permissions.push_back(std::string(250, 'p'));
      length += 253;
    }
    // Takes off the six bytes of quotation marks and commas of the last two items. With 260
    // remaining, left is 254 and the items are 127 each: 127 + 127 + 6 = 260. For an odd rest the
    // second item takes the extra byte.
    std::size_t left = size - length - 6;
    permissions.push_back(std::string(left / 2, 'q'));
    permissions.push_back(std::string(left - left / 2, 'r'));
    return doc;
  };
  Json over = of_size(131'073);
  Json exact = of_size(131'072);
  // Checks the padding arithmetic itself, so a changed fixture cannot quietly move the boundary
  // cases off the limit.
  EXPECT_EQ(base::compact_json(exact).size(), 131'072u);
  Json unsound = testing::complete_state();
  unsound["phase"] = "WELCOME";
  const Case kCases[] = {
      {"exactly 131,072 bytes", exact, ""},
      {"131,073 bytes", over, "CORE_STATE_STORAGE"},
      {"not a Core", json_of(R"({"schema":"x"})"), "CORE_STATE_CORRUPT"},
      {"fails the state check", unsound, "CORE_STATE_CORRUPT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    // The old content is not even JSON, so it can only survive a refusal by being left alone; any
    // rewrite would show in the comparison.
    core.write("previous");
    auto written = write_state(core.folder, c.document);
    EXPECT_EQ(written ? "" : written.error(), c.want);
    // A refused write leaves the previous file as it was.
    if (!c.want.empty()) {
      EXPECT_EQ(testing::read_file(core.state()), "previous");
    } else {
      // Reading back a state of the largest size shows that the writer's limit does not exceed the
      // reader's.
      EXPECT_EQ(outcome(read_state(core.setup())), "read");
    }
  }
  CoreFolder core;
  ::chmod(core.folder.c_str(), 0500);
  // Mode 0500 denies creating the temporary file, but root is not bound by it and the write would
  // go through.
  if (!running_as_root()) {
    EXPECT_EQ(write_state(core.folder, testing::complete_state()).error(), "CORE_STATE_STORAGE");
  }
  // write_state does not create its folder; that is left to check_core_folder with true as its
  // second argument.
  EXPECT_EQ(write_state(core.temp / "missing", testing::complete_state()).error(), "CORE_STATE_STORAGE");
}

TEST(CoreFolderCheck, CreatesPrivateFolders) {
  TempDir temp;
  fs::path folder = temp / "a" / "b" / "core";
  // With false the check only looks and answers whether the folder is there; with true it makes
  // what is missing.
  EXPECT_EQ(check_core_folder(folder, false), false);
  EXPECT_FALSE(fs::exists(temp / "a"));
  EXPECT_EQ(check_core_folder(folder, true), true);
  // The intermediate folders count as well: each level made on the way must be private, not just
  // the last.
  for (const fs::path& made : {temp / "a", temp / "a" / "b", folder}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // A trailing slash is accepted, unlike the "." and ".." components that the reader refuses.
  EXPECT_EQ(check_core_folder(fs::path(folder.native() + "/"), false), true);
}

// Under a set-group-id parent the folders made for the core state are still exactly 0700, and the state
// can be written and read there.
TEST(CoreFolderCheck, CreatesExactly0700UnderASetgidParent) {
  TempDir temp;
  // On Linux a new folder inherits the set-group-id bit from such a parent, so asking mkdir for
  // 0700 alone would give 02700.
  ASSERT_EQ(::chmod(temp.path().c_str(), 02755), 0);
  fs::path folder = temp / "a" / "core";
  EXPECT_EQ(check_core_folder(folder, true), true);
  for (const fs::path& made : {temp / "a", folder}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    // The mask is 07777 here, so an inherited 02000 bit fails the test. Creation is stricter than
    // reading, which tolerates 02700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  ASSERT_TRUE(write_state(folder, testing::complete_state()).has_value());
  EXPECT_EQ(outcome(setup_complete(CoreSetup{folder, true})), "complete");
}

TEST(CoreStateLock, BusyAfterTwoHundredTries) {
  CoreFolder core;
  base::FakeClock clock;
  auto first = lock_state(core.folder, clock);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto start = clock.monotonic_now();
  // The holder is this same process, so the lock has to conflict between two holders within one
  // process as well as between processes.
  auto second = lock_state(core.folder, clock);
  EXPECT_EQ(second ? "locked" : second.error(), "CORE_BUSY");
  // The waiting moves only the fake clock, so the two seconds are counted without being spent.
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::milliseconds(2000));  // 200 pauses of 10 ms
  // Assigning an error destroys the held lock object, and that releases the lock. The lock taken
  // on the next line is a temporary and is gone at the end of its statement.
  first = fail("released");
  EXPECT_TRUE(lock_state(core.folder, clock).has_value());

  struct stat st {};
  // Both locks are released by now and the file is still there: releasing does not delete
  // state.lock.
  ASSERT_EQ(::lstat((core.folder / "state.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CoreStateLock, HeldByAnotherProcess) {
  CoreFolder core;
  testing::StateLockHolder holder(core.folder);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(holder.ready(), 'y');
  base::FakeClock clock;
  auto busy = lock_state(core.folder, clock);
  EXPECT_EQ(busy ? "locked" : busy.error(), "CORE_BUSY");
  holder.release();
  EXPECT_TRUE(lock_state(core.folder, clock).has_value());
}

TEST(CoreStateLock, Custody) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
    std::string want;
  };
  // The lock file follows the same custody rules as the state file, except that a missing one is
  // created.
  const Case kCases[] = {
      {"created when missing", [](const fs::path&) {}, "locked"},
      {"mode 0644", [](const fs::path& f) { testing::write_file(f / "state.lock", "", 0644); }, "CORE_STATE_CUSTODY"},
      {"symbolic link",
       [](const fs::path& f) {
         // The target is itself a sound lock file, so the refusal can only come from the link.
         testing::write_file(f / "real.lock", "", 0600);
         fs::create_symlink("real.lock", f / "state.lock");
       },
       "CORE_STATE_CUSTODY"},
      {"two links",
       [](const fs::path& f) {
         testing::write_file(f / "state.lock", "", 0600);
         fs::create_hard_link(f / "state.lock", f / "other.lock");
       },
       "CORE_STATE_CUSTODY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    c.prepare(core.folder);
    base::FakeClock clock;
    auto lock = lock_state(core.folder, clock);
    EXPECT_EQ(lock ? "locked" : lock.error(), c.want);
  }
}

TEST(SetupCompleteGate, StrictSelection) {
  struct Case {
    const char* name;
    const char* phase;
    const char* selection;
    const char* offer;  // JSON text or nullptr
    bool strict;
    std::string want;
  };
  const char* standard = R"({"product":"APP","segment":"PERSONAL","tier":"starter"})";
  const char* os = R"({"product":"OS","segment":"PERSONAL","tier":"starter"})";
  const char* plus = R"({"product":"APP","segment":"PERSONAL","tier":"plus"})";
  const char* business = R"({"product":"APP","segment":"SMALL_BUSINESS","tier":"starter"})";
  const char* application = R"({"id":"APPLICATION","diagnostic_consent":null})";
  // Strict asks for phase COMPLETE together with APP, PERSONAL and starter, and each "not
  // complete" row departs from that in the phase or in one selection member. An offer does not
  // make up for a wrong product. Without strict the selection is ignored, but the phase still has
  // to be COMPLETE.
  const Case kCases[] = {
      {"strict, COMPLETE, standard selection", "COMPLETE", standard, nullptr, true, "complete"},
      {"strict, COMPLETE, standard selection and offer", "COMPLETE", standard, application, true, "complete"},
      {"strict, DISCLOSURES_ACCEPTED", "DISCLOSURES_ACCEPTED", standard, nullptr, true, "not complete"},
      {"strict, ARRAY_REVIEWED", "ARRAY_REVIEWED", standard, nullptr, true, "not complete"},
      {"strict, COMPLETE, product OS", "COMPLETE", os, nullptr, true, "not complete"},
      {"strict, COMPLETE, OS with an APP offer", "COMPLETE", os, application, true, "not complete"},
      {"strict, COMPLETE, tier plus", "COMPLETE", plus, nullptr, true, "not complete"},
      {"strict, COMPLETE, segment SMALL_BUSINESS", "COMPLETE", business, nullptr, true, "not complete"},
      {"not strict, COMPLETE, product OS", "COMPLETE", os, nullptr, false, "complete"},
      {"not strict, DEVICE_CHECKED", "DEVICE_CHECKED", standard, nullptr, false, "not complete"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    Json doc = testing::complete_state();
    doc["phase"] = c.phase;
    doc["selection"] = json_of(c.selection);
    if (c.offer) doc["offer"] = json_of(c.offer);
    core.write(base::compact_json(doc));
    EXPECT_EQ(outcome(setup_complete(core.setup(c.strict))), c.want);
    // require_setup_complete turns a plain "not complete" into the error CORE_SETUP_INCOMPLETE, so
    // a caller has just success or failure to handle.
    auto required = require_setup_complete(core.setup(c.strict));
    EXPECT_EQ(required ? "complete" : required.error(),
              c.want == "complete" ? "complete" : std::string("CORE_SETUP_INCOMPLETE"));
    // Every row is a readable state, so "not complete" is the gate's own judgement and not a
    // hidden read failure.
    EXPECT_EQ(outcome(read_state(core.setup(c.strict))), "read");
  }
}

TEST(SetupCompleteGate, MissingAndUnreadable) {
  CoreFolder core;
  EXPECT_EQ(outcome(setup_complete(core.setup())), "not complete");
  EXPECT_EQ(require_setup_complete(core.setup()).error(), "CORE_SETUP_INCOMPLETE");
  // The content is complete and only the mode is wrong. Both gates must hand on the custody code
  // and not blur it into an unfinished setup.
  core.write(base::compact_json(testing::complete_state()), 0644);
  EXPECT_EQ(outcome(setup_complete(core.setup())), "CORE_STATE_CUSTODY");
  EXPECT_EQ(require_setup_complete(core.setup()).error(), "CORE_STATE_CUSTODY");
  // Back to mode 0600, so custody passes and the broken text is what gets reported.
  core.write("{", 0600);
  EXPECT_EQ(require_setup_complete(core.setup()).error(), "CORE_STATE_CORRUPT");
  // The gate takes no lock: a held lock does not keep it from answering.
  core.write(base::compact_json(testing::complete_state()), 0600);
  base::FakeClock clock;
  auto lock = lock_state(core.folder, clock);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(require_setup_complete(core.setup()).has_value());
}

}  // namespace
}  // namespace tolva
