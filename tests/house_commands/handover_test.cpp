// The hand-over to the House approval program, with real stub programs placed beside a stand-in
// executable: what they are handed, what counts as ready, and that every program is reaped.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "src/base/clock.hpp"
#include "tests/house_commands/house_commands_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/task_limit.hpp"

namespace tolva::testing {

using app::HouseCommandEnv;
using app::approval_app_ready;
using app::approval_program_path;
using app::open_ulmar_approval_command;

namespace {

namespace fs = std::filesystem;

// The answers are compared as whole compact text, so an added, missing or renamed member fails a
// test as surely as a wrong value.
const std::string kOk = R"({"ok":true})";
const std::string kNotPending =
    R"({"error":"This approval window opens only for a pending pairing with the local ULMAR House.","ok":false})";
const std::string kNotInstalled = R"({"error":"ULMAR's local approval app is not installed on this device.","ok":false})";
const std::string kDidNotOpen =
    R"({"error":"ULMAR approval did not open. Check that the House approval app is available on this desktop.",)"
    R"("ok":false})";
const std::string kDidNotAccept = R"({"error":"ULMAR approval did not accept the pending code.","ok":false})";

// Children of this process; with `ended_only`, those that have ended and not been reaped.
std::set<pid_t> child_processes(bool ended_only) {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also holds entries such as "self" and "meminfo"; an all-digit name marks a process.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process can end between the listing and this read. It is then skipped, not treated as a
    // failure.
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one. In "1234 (sh) Z 77" it is at index 8, the state at 10 and the
    // parent at 12.
    const auto close = stat.rfind(')');
    // With at least close + 4 characters the state can be read, and the parent's text starts at
    // worst on the terminator, which atol turns into 0.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if ((state == 'Z' || !ended_only) && parent == ::getpid()) found.insert(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::set<pid_t> zombie_children() { return child_processes(true); }

// Signal 0 delivers nothing and just looks the pid up. A zombie still has its pid, so this turns
// true after the parent has reaped the child, not when the child ends. Failure with another errno,
// such as EPERM, means the process exists.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Fixture for the hand-over: a test calls pending() to get a pairing that waits for approval,
// stub() to place a program, then open() to run the command. The stub leaves its pid in a file,
// which is how a test learns whether it started and which process to watch.
class HandoverTest : public HouseCommandsTest {
 protected:
  HandoverTest() {
    fs::create_directories(bin());
    // The path serves to name the folder; no file is created there.
    env_.executable = bin() / "brask-tolva-free";
    // Several stubs sleep 30 seconds, far longer than this wait, so a refusal cannot come from
    // such a stub having ended by itself.
    env_.approval_wait = std::chrono::milliseconds(4000);
  }

  fs::path bin() const { return tmp_ / "bin"; }
  fs::path program() const { return bin() / "house-approval"; }

  // A stub program: records its pid, arguments and input beside itself, then runs `body`.
  void stub(const std::string& body, unsigned mode = 0700) {
    // `$$` is the shell's own pid, and a body that ends in `exec` keeps it, so the recorded pid is
    // also that of the final sleep. The arguments are written one to a line, which lets a test see
    // how many there were.
    const std::string dir = bin().string();
    write_file(program(),
               "#!/bin/sh\n"
               "echo $$ > '" + dir + "/pid'\n"
               "printf '%s\\n' \"$@\" > '" + dir + "/args'\n" + body + "\n",
               mode);
  }

  // Empty when the file is missing or holds no number yet: the program did not start, or was
  // stopped before its first line had run.
  std::optional<pid_t> stub_pid() const {
    std::ifstream in(bin() / "pid");
    long pid = 0;
    if (!(in >> pid)) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  Json open(const base::Clock& clock = base::system_clock()) {
    // The clock is set in a copy, so a fake clock lasts for one call and env_ keeps its own. The
    // copy borrows the clock by pointer.
    HouseCommandEnv env = env_;
    env.clock = &clock;
    return open_ulmar_approval_command(handle_, executor_, env).value;
  }

  void pending() {
    begin_pairing();
    // stub_pid() must report a program of this test's hand-over, so no earlier record may remain.
    fs::remove(bin() / "pid");
  }
};

// The cases each spoil one thing in a valid pending pairing and expect the same refusal. The stub
// would answer READY, so a condition that was not checked would show as an ok answer.
TEST_F(HandoverTest, OnlyAPendingLocalPairingWithAValidCodeOpens) {
  pending();
  stub("cat > /dev/null\nprintf 'READY\\n'\nexec sleep 30");
  struct Case {
    const char* name;
    std::function<void(house::Store&)> change;
  };
  const std::string local = fake_.url();
  const Case kCases[] = {
      {"revoked", [](house::Store& s) { s.revoked = true; }},
      {"credential stored", [](house::Store& s) { s.credential = Json::object(); }},
      {"no pairing id", [](house::Store& s) { s.pairing_id.reset(); }},
      {"no House address", [](house::Store& s) { s.house_url.reset(); }},
      {"trailing slash", [local](house::Store& s) { s.house_url = local + "/"; }},
      {"localhost", [local](house::Store& s) { s.house_url = "http://localhost" + local.substr(local.rfind(':')); }},
      {"another port", [](house::Store& s) { s.house_url = "http://127.0.0.1:7434"; }},
      {"remote House", [](house::Store& s) { s.house_url = "https://house.example.net"; }},
      {"no code", [](house::Store& s) { s.approval_code.reset(); }},
      {"five digits", [](house::Store& s) { s.approval_code = "48291"; }},
      {"seven digits", [](house::Store& s) { s.approval_code = "4829130"; }},
      {"a letter", [](house::Store& s) { s.approval_code = "48a913"; }},
      {"non-ASCII digits", [](house::Store& s) { s.approval_code = "\xd9\xa1\xd9\xa2\xd9\xa3"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy taken under the lock. The lock is released again before open() runs, since the
    // command needs it too.
    const house::Store saved = with_desktop([](house::Desktop& d) { return d.store(); });
    with_desktop([&](house::Desktop& d) {
      c.change(d.store_for_test());
      return 0;
    });
    EXPECT_EQ(compact(open()), kNotPending);
    // Without the restore the changes would pile up, and a later case could be refused for an
    // earlier case's reason.
    with_desktop([&](house::Desktop& d) {
      d.store_for_test() = saved;
      return 0;
    });
  }
  // One check covers the whole loop, because a pid file written in any case would still be there.
  EXPECT_FALSE(stub_pid()) << "nothing was started";
}

TEST_F(HandoverTest, ProgramMustBeAFileBesideTheExecutable) {
  pending();
  EXPECT_EQ(compact(open()), kNotInstalled) << "no program";
  // A bare existence check would accept this folder, so it must count as no program at all.
  fs::create_directory(program());
  EXPECT_EQ(compact(open()), kNotInstalled) << "a folder of that name";
  fs::remove(program());

  // The file is there but has no execute permission. This is a failed start, not a missing
  // program, and the answer carries the system's text for it.
  stub("exit 0", 0600);
  Json refused = open();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "ULMAR approval could not open: Permission denied");

  // The stub still lies in bin(), but a bare name gives no folder to look beside, and the search
  // must not fall back to another place.
  env_.executable = fs::path("brask-tolva-free");
  EXPECT_EQ(compact(open()), kNotInstalled) << "an executable path without a folder";
  EXPECT_TRUE(zombie_children().empty());
}

TEST_F(HandoverTest, ReadyProgramIsLeftRunningAndReapedWhenItEnds) {
  pending();
  // `cat` ends at end of input, so READY comes after the writer has closed its end. If that end
  // stayed open, the stub would never get to READY. It also means the input file is complete once
  // the answer is ok.
  stub("cat > '" + (bin() / "input").string() + "'\nprintf 'READY\\n'\nexec sleep 1");
  EXPECT_EQ(compact(open()), kOk);
  EXPECT_EQ(read_file(bin() / "input"), "{\"code\":\"482913\"}\n");
  // Exactly one argument: a second would add a line.
  EXPECT_EQ(read_file(bin() / "args"), "--handoff\n");

  auto pid = stub_pid();
  ASSERT_TRUE(pid);
  EXPECT_FALSE(process_gone(*pid)) << "the approval app keeps running after the hand-over";
  // process_gone() is false for a zombie, so waiting for it proves the reaping and not just the
  // end of the sleep.
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }))
      << "an approval app that ended must not stay a zombie";
}

TEST_F(HandoverTest, AnythingButAnExactReadyLineIsKilledAndReaped) {
  pending();
  base::FakeClock fake_clock;
  struct Case {
    const char* name;
    std::string body;
    bool fake_clock;  // for programs that would make the job wait out the whole deadline
    // A set, because two cases depend on timing and may rightly end in either of two answers.
    std::set<std::string> answers;
  };
  // With "exits before reading", the code may fit in the pipe before the program ends, or the
  // write may fail. With "ready, then gone at once", the end may be noticed before or after the
  // ready line is accepted. "Endless first line" sends zero bytes with no line feed, so the reader
  // has to give up by length.
  const Case kCases[] = {
      {"lower case", "cat > /dev/null\nprintf 'ready\\n'\nexec sleep 30", false, {kDidNotOpen}},
      {"carriage return", "cat > /dev/null\nprintf 'READY\\r\\n'\nexec sleep 30", false, {kDidNotOpen}},
      {"more on the line", "cat > /dev/null\nprintf 'READY now\\n'\nexec sleep 30", false, {kDidNotOpen}},
      {"no line feed", "cat > /dev/null\nprintf 'READY'\nexec sleep 30", true, {kDidNotOpen}},
      {"silence", "cat > /dev/null\nexec sleep 30", true, {kDidNotOpen}},
      {"output closed", "exec >&-\ncat > /dev/null\nexec sleep 30", false, {kDidNotOpen}},
      {"exits without a word", "cat > /dev/null\nexit 0", false, {kDidNotOpen}},
      {"endless first line", "cat > /dev/null\nexec tr -d '\\n' < /dev/zero", false, {kDidNotOpen}},
      {"exits before reading", "exit 3", false, {kDidNotOpen, kDidNotAccept}},
      {"ready, then gone at once", "cat > /dev/null\nprintf 'READY\\n'\nexit 0", false, {kOk, kDidNotOpen}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Otherwise a program stopped before it wrote its pid would be judged by the pid of the case
    // before.
    fs::remove(bin() / "pid");
    stub(c.body);
    const std::string answer =
        compact(c.fake_clock ? open(fake_clock) : open(base::system_clock()));
    EXPECT_TRUE(c.answers.contains(answer)) << answer;
    const auto pid = stub_pid();
    // After a refusal the program must be gone already, so there is no waiting here. After an ok
    // it was left to end by itself, and its reaping may come a little later.
    if (pid && answer != kOk) {
      EXPECT_TRUE(process_gone(*pid)) << "killed and reaped before the answer";
    } else if (pid) {
      EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
    }
    EXPECT_TRUE(zombie_children().empty());
  }
}

TEST_F(HandoverTest, ReadyVerdictReadsOnlyTheReadyLine) {
  struct Case {
    const char* name;
    std::string output;
    bool ready;
  };
  const Case kCases[] = {
      {"exact", "READY\n", true},
      {"exact, more lines after", "READY\nand then some\n", true},
      {"lower case", "ready\n", false},
      {"crlf", "READY\r\n", false},
      {"no line feed", "READY", false},
      {"empty", "", false},
      {"long line", std::string(100000, 'x') + "\n", false},
      {"leading blank", " READY\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The long line is 100001 bytes, more than a Linux pipe holds by default. Written from the
    // test's own thread before the read, it would block for good.
    std::thread writer([&] {
      // The reader may close early; the write then fails with EPIPE instead of raising SIGPIPE here.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      // The mask belongs to this thread alone, so the rest of the test process keeps its handling
      // of SIGPIPE.
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::size_t done = 0;
      while (done < c.output.size()) {
        const ssize_t n = ::write(fds[1], c.output.data() + done, c.output.size() - done);
        if (n <= 0) break;  // the reader closed its end: it has all it needs
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    // The read end is handed over and closed by the end of this statement, which frees a writer
    // still blocked on the long line, so the join below returns. The cases without a line feed end
    // when the writer closes its side.
    EXPECT_EQ(approval_app_ready(base::UniqueFd(fds[0])), c.ready);
    writer.join();
  }
}

TEST_F(HandoverTest, RefusalsBeforeAnythingStarts) {
  pending();
  stub("cat > /dev/null\nprintf 'READY\\n'\nexec sleep 30");
  // Poisoned after pending(), because pairing itself needs the lock.
  poison_house_lock();
  EXPECT_EQ(compact(open()),
            R"({"code":"LOCAL_STATE_POISONED","error":"Native routing state is held. Your draft stays here.","ok":false})");
  EXPECT_FALSE(stub_pid());
}

// At the task limit the program starts but the thread that reads its ready line does not: the hand-over
// fails as a program that did not open, and the program is stopped and reaped before the answer.
TEST_F(HandoverTest, AHandOverRefusedItsReaderThreadLeavesNoProgram) {
  // The first run starts this same test again by name in a limited copy and stops here; the body
  // below runs in that copy. The string repeats the suite and test name, so a rename must change
  // both.
  if (!in_task_limited_copy()) {
    run_in_task_limited_copy("HandoverTest.AHandOverRefusedItsReaderThreadLeavesNoProgram");
    return;
  }
  pending();
  // Only builtins before the exec: a fork refused at the limit would end the shell before it is handed
  // the code.
  stub("read -r code\nprintf 'READY\\n'\nexec sleep 30");
  // The limit comes after the pairing and the stub, so that the setup can still start what it
  // needs.
  TaskLimit limit;
  limit.hold(1);  // room for the program alone
  // The job is called directly, not through open(), so no executor work comes between the limit
  // and the hand-over.
  EXPECT_EQ(compact(app::ulmar_approval_job(handle_, env_)), kDidNotOpen);
  // Running children count here as well as zombies, so a program left alive would fail this too.
  EXPECT_TRUE(child_processes(false).empty());
}

TEST(ApprovalProgramPath, BesideTheExecutable) {
  EXPECT_EQ(approval_program_path(fs::path("/opt/tolva/bin/brask-tolva-free")),
            fs::path("/opt/tolva/bin/house-approval"));
  EXPECT_EQ(approval_program_path(fs::path("brask-tolva-free")), std::nullopt);
  // Without a given path the folder is that of the running executable, which the last line checks
  // against the kernel's own link.
  auto shipped = approval_program_path(std::nullopt);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->filename(), "house-approval");
  EXPECT_EQ(shipped->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace tolva::testing
