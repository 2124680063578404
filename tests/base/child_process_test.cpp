/*
 * Runs real child processes through spawn and run_captured and checks what comes back: output,
 * exit status, errors, limits, descriptors and cleanup. Where the child is expected to finish, the
 * system clock is used with a far-off deadline; where the deadline itself is the point, a fake
 * clock lets it pass without a real wait. Tests that end a child early have the script report its
 * pids, through a file or standard output, and look those pids up afterwards. The fixture closes
 * each test by asking the kernel whether this process still has a child, so each handle must have
 * reaped its own by then.
 */
#include "src/base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "src/base/bounded_read.hpp"
#include "src/base/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

using namespace std::chrono_literals;
using tolva::testing::TempDir;

// The shell is named by its full path because spawn does not search PATH; the PATH set here is for
// the script, which needs it to find head, sleep or ls. The program's own name is not part of
// args, so "-c" is the first real argument.
ChildSpec shell(const std::string& script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.environment = {{"PATH", "/usr/bin:/bin"}};
  return spec;
}

// The 60 seconds count from this call, so tests ask for a new deadline for each run instead of
// sharing one across the cases of a loop.
std::chrono::steady_clock::time_point generous_deadline(const Clock& clock) {
  // Only reached if something hangs; no test asserts how long anything takes.
  return clock.monotonic_now() + 60s;
}

// A fake clock that stands still until `gate` holds, so a real child gets to the state the test is
// about (exited, or written its pid) before the injected deadline can pass. Then each wait advances
// fake time without waiting.
class GatedClock final : public Clock {
 public:
  explicit GatedClock(std::function<bool()> gate) : gate_(std::move(gate)) {}
  std::chrono::system_clock::time_point wall_now() const override { return fake_.wall_now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return fake_.monotonic_now(); }
  // Asks the gate anew on each call. While it is false, a real 1 ms sleep gives the child time to
  // run and keeps a polling caller from spinning, but fake time stands still, so the caller's
  // deadline cannot come closer. A gate that never holds therefore keeps such a caller waiting for
  // good, so a gate must also cover the case where its state can no longer be reached.
  void sleep_for(std::chrono::nanoseconds d) const override {
    if (gate_()) {
      fake_.sleep_for(d);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::function<bool()> gate_;
  mutable FakeClock fake_;
};

// Gives nothing when the file is missing, has no finished line yet or holds no positive number, so
// it can be polled while the script is still writing.
std::optional<pid_t> read_pid_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  // A complete line only: the writer may be mid-write.
  std::string line;
  // getline sets the end-of-file flag when it runs out of input before a newline: "123" is refused
  // because more digits may follow, while "123\n" is taken.
  if (!std::getline(in, line) || in.eof()) return std::nullopt;
  pid = std::strtol(line.c_str(), nullptr, 10);
  // strtol gives 0 for text without digits, so this also turns away a line that is not a number.
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// A result of 0 stands for "no identity could be read", which the tests take to mean that the pid
// is gone. A zombie still has an identity and shows as 'Z'.
char proc_state(pid_t pid) {
  auto id = read_process_identity(pid);
  return id ? id->state : 0;
}

// A killed process is gone, or at most a zombie waiting for its new parent (not us).
bool ends_up_dead(pid_t pid) {
  // Polled, because a kill takes effect some time after it is sent and the reaping of a process
  // that is not our child is up to somebody else.
  return tolva::testing::eventually([pid] {
    char s = proc_state(pid);
    return s == 0 || s == 'Z' || s == 'X';
  }, 5000ms);
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid when it finds a zombie; only -1
// with ECHILD means there are no children. A zombie found here is reaped by the very call, so it
// fails this check once and does not show up in the next one.
bool no_children_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// TearDown runs after the test body has returned, so local ChildProcess objects are already
// destroyed and have had their chance to kill and reap. The folder outlives that check because it
// is a member.
class ChildProcessTest : public ::testing::Test {
 protected:
  // Every test must leave no child of ours behind, reaped or not.
  void TearDown() override { EXPECT_TRUE(no_children_left()); }
  TempDir tmp;
};

TEST_F(ChildProcessTest, ArgumentsReachTheProgramVerbatim) {
  // No shell sits between us and the program: metacharacters stay plain bytes.
  ChildSpec spec = shell("printf '%s|' \"$@\"");
  // After "-c script" the shell takes the next argument as $0, so "sh" fills that place and the
  // other five become "$@". printf repeats its format for each of them and ends each with a bar;
  // the empty last argument shows up only as the second of the two closing bars.
  spec.args.insert(spec.args.end(), {"sh", "a b", "$(touch x)", ";", "*", ""});
  auto run = run_captured(spec, 4096, system_clock(), generous_deadline(system_clock()));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->output, "a b|$(touch x)|;|*||");
}

TEST_F(ChildProcessTest, EnvironmentIsExactlyWhatWasGiven) {
  ::setenv("TOLVA_TEST_LEAK", "1", 1);
  struct Case {
    const char* name;
    bool inherit;
    std::vector<std::pair<std::string, std::string>> env;
    // A function instead of an expected text, because the inherited environment differs between
    // machines and can only be searched for the one variable set above.
    std::function<void(const std::string&)> check;
  };
  const Case kCases[] = {
      {"cleared, two variables", false, {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
       [](const std::string& out) { EXPECT_EQ(out, "PATH=/usr/bin:/bin\nPYTHONDONTWRITEBYTECODE=1\n"); }},
      {"cleared, none", false, {}, [](const std::string& out) { EXPECT_EQ(out, ""); }},
      {"inherited", true, {},
       [](const std::string& out) { EXPECT_NE(out.find("TOLVA_TEST_LEAK=1\n"), std::string::npos); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec;
    // Started directly and not through the shell, which could add variables of its own and spoil
    // the exact comparison. The full path also lets it start when the environment is empty.
    spec.program = "/usr/bin/env";
    spec.environment = c.env;
    spec.inherit_environment = c.inherit;
    auto run = run_captured(spec, 1 << 20, system_clock(), generous_deadline(system_clock()));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    c.check(run->output);
  }
  ::unsetenv("TOLVA_TEST_LEAK");
}

// A child that fails or is killed is still a completed run: run_captured returns a value with the
// status in it and keeps its errors for runs it could not complete.
TEST_F(ChildProcessTest, ExitStatusesAndSignals) {
  struct Case {
    const char* name;
    std::string script;
    bool exited;
    int value;  // exit code or signal
  };
  const Case kCases[] = {
      {"success", "exit 0", true, 0},
      {"failure code", "exit 3", true, 3},
      {"killed by a signal", "kill -9 $$", false, SIGKILL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = run_captured(shell(c.script), 16, system_clock(), generous_deadline(system_clock()));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->status.exited(), c.exited);
    // The kind of ending decides which accessor is asked: "exit 3" gives 3 from exit_code(), while
    // the script that kills itself gives SIGKILL from signal().
    EXPECT_EQ(c.exited ? run->status.exit_code() : run->status.signal(), c.value);
  }
}

// The fault this catches: an off-by-one that refuses output of exactly the cap or lets one byte more in.
TEST_F(ChildProcessTest, OutputCapExactBoundary) {
  // Far more than a Linux pipe holds by default (64 KiB), so even the accepted case works only if
  // the output is drained while the child is still writing. The refused neighbour is 2097153
  // bytes.
  constexpr std::size_t kCap = 2097152;
  struct Case {
    const char* name;
    std::size_t bytes;
    bool accepted;
  };
  const Case kCases[] = {
      {"nothing", 0, true},
      {"exactly the cap", kCap, true},
      {"one byte more", kCap + 1, false},
      {"far more", kCap * 4, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec;
    spec.program = "/usr/bin/head";
    spec.args = {"-c", std::to_string(c.bytes), "/dev/zero"};
    auto run = run_captured(spec, kCap, system_clock(), generous_deadline(system_clock()));
    if (c.accepted) {
      ASSERT_TRUE(run.has_value()) << run.error().message();
      EXPECT_EQ(run->output.size(), c.bytes);
    } else {
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().kind, ChildFailure::OutputTooLarge);
    }
  }
}

// Twenty bytes against a cap of 10, followed by exit 1, give two things to report. The cap wins,
// so a caller never gets cut-off output dressed up as an ordinary result with status 1.
TEST_F(ChildProcessTest, OutputCapIsCheckedBeforeTheExitStatus) {
  auto run = run_captured(shell("head -c 20 /dev/zero; exit 1"), 10, system_clock(),
                          generous_deadline(system_clock()));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, ChildFailure::OutputTooLarge);
}

// The fault this catches: a child that prints past the cap and keeps running answered as a time-out once
// the whole deadline has passed, with its group left alive until then. The fake clock moves only once the
// bytes are in the pipe, and then the deadline passes after a few rounds of fake waiting.
TEST_F(ChildProcessTest, OverTheCapTheGroupIsKilledAtOnce) {
  const auto pid_file = tmp / "pid";
  const auto bg_file = tmp / "bg";
  const auto written = tmp / "written";
  // The order of the steps matters. Both pids are on disk before the first output byte, so they
  // can be read however early the run is stopped. The marker file comes after head has ended, when
  // all 17 bytes are in the pipe. The final exec keeps the shell's pid, so the recorded pid is
  // that of the long sleeper itself.
  ChildSpec spec = shell("sleep 60 & echo $! > " + bg_file.string() + "; echo $$ > " + pid_file.string() +
                         "; head -c 17 /dev/zero; : > " + written.string() + "; exec sleep 60");
  // Without a group of its own, a kill could reach the script but not the background sleep it
  // started.
  spec.new_process_group = true;
  GatedClock clock([&] { return std::filesystem::exists(written); });
  auto run = run_captured(spec, 16, clock, clock.monotonic_now() + 10s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, ChildFailure::OutputTooLarge);
  auto pid = read_pid_file(pid_file);
  auto bg = read_pid_file(bg_file);
  ASSERT_TRUE(pid && bg);
  // Checked once without polling: run_captured must have reaped its direct child before returning.
  // The background sleep is not our child, so the next check has to wait for its end.
  EXPECT_EQ(proc_state(*pid), 0) << "the child is reaped";
  EXPECT_TRUE(ends_up_dead(*bg)) << "the rest of its group is killed with it";
}

TEST_F(ChildProcessTest, StandardStreams) {
  struct Case {
    const char* name;
    StdioMode in;
    std::string script;
    std::string want;
  };
  // cat ends at once with no output only because the null device reports end of file on the first
  // read. The second case leaves stderr_mode at its default and shows that the noise does not get
  // mixed into the output.
  const Case kCases[] = {
      {"stdin is the null device", StdioMode::Null, "cat", ""},
      {"stderr discarded", StdioMode::Null, "echo noise >&2; echo out", "out\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec = shell(c.script);
    spec.stdin_mode = c.in;
    auto run = run_captured(spec, 1024, system_clock(), generous_deadline(system_clock()));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->output, c.want);
  }

  // The reverse set-up: standard output is discarded, so there is no descriptor for it and
  // stdout_fd() gives -1, while standard error gets the pipe.
  ChildSpec piped = shell("echo to-err >&2");
  piped.stdout_mode = StdioMode::Null;
  piped.stderr_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(piped);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->stdout_fd(), -1);
  // Ownership of the descriptor moves out of the child object into err, which closes it at the end
  // of the test.
  UniqueFd err = child->take_stderr();
  auto text = read_up_to(err.get(), 100);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "to-err\n");
  // Waiting comes after reading. The other order could hang with a child that writes more than the
  // pipe holds, since it would block on the write and never exit.
  EXPECT_TRUE(child->wait().has_value());
}

TEST_F(ChildProcessTest, OnlyTheStandardDescriptorsAreInherited) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The extra descriptor has to be open while the child is spawned, hence the close only after the
  // run. If it were passed on, ls would print its number as one more line.
  auto run = run_captured(shell("ls /proc/self/fd"), 4096, system_clock(), generous_deadline(system_clock()));
  ::close(leaky);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // ls itself holds one descriptor for the folder it lists.
  EXPECT_EQ(run->output, "0\n1\n2\n3\n");
}

// A program that cannot be started must come back from spawn itself as an error with the errno,
// not as a child that starts and then exits with some code.
TEST_F(ChildProcessTest, SpawnFailuresAreValuesAndLeaveNoZombie) {
  struct Case {
    const char* name;
    ChildSpec spec;
    int want_errno;
  };
  ChildSpec missing;
  missing.program = "/nonexistent/program";
  ChildSpec no_search;  // never searched on PATH
  // A name without a slash counts as a path relative to the current folder. The PATH set on the
  // next line holds a real sh, so a search would succeed and the case would fail.
  no_search.program = "sh";
  no_search.environment = {{"PATH", "/usr/bin:/bin"}};
  // The program itself is fine here, so the ENOENT can only come from the working folder.
  ChildSpec bad_dir = shell("true");
  bad_dir.working_directory = (tmp / "absent").string();
  ChildSpec not_executable;
  // Readable but without any execute bit, which exec answers with EACCES even for root.
  tolva::testing::write_file(tmp / "plain", "#!/bin/sh\n", 0600);
  not_executable.program = (tmp / "plain").string();
  const Case kCases[] = {
      {"missing program", missing, ENOENT},
      {"bare name", no_search, ENOENT},
      {"missing working folder", bad_dir, ENOENT},
      {"not executable", not_executable, EACCES},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(c.spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, ChildFailure::SpawnFailed);
    EXPECT_EQ(child.error().error_number, c.want_errno);
    // Asked inside the loop, so that a child left behind is blamed on the case that left it.
    EXPECT_TRUE(no_children_left());
  }
}

TEST_F(ChildProcessTest, WorkingFolderAndLimits) {
  // The first line also depends on the environment: no PWD is passed, so the shell has to work out
  // its folder from the system and cannot repeat a given value. The ulimit calls then print the
  // soft limits, 0 and 64, as set below.
  ChildSpec spec = shell("pwd; ulimit -c; ulimit -n");
  spec.working_directory = tmp.path().string();
  spec.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 64, 64}};
  auto run = run_captured(spec, 4096, system_clock(), generous_deadline(system_clock()));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->output, tmp.path().string() + "\n0\n64\n");
}

// The fault this catches: a child that never ends holding the caller forever, or being left running.
TEST_F(ChildProcessTest, DeadlineKillsASleeper) {
  auto pid_file = tmp / "pid";
  // exec replaces the shell without changing the pid, so the number in the file is that of the
  // process the deadline has to kill.
  ChildSpec spec = shell("echo $$ > " + pid_file.string() + "; exec sleep 60");
  spec.new_process_group = true;
  // Fake time starts only when the pid can be read. Otherwise the 10 fake seconds could pass
  // before the shell had written it, and there would be nothing to look up afterwards.
  GatedClock clock([&] { return read_pid_file(pid_file).has_value(); });
  auto run = run_captured(spec, 1024, clock, clock.monotonic_now() + 10s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, ChildFailure::Timeout);
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  // Reaped by us, so not even a zombie remains.
  EXPECT_EQ(proc_state(*pid), 0);
}

TEST_F(ChildProcessTest, BackgroundProcessHoldingStdoutIsKilledWithItsGroup) {
  auto pid_file = tmp / "bg";
  // The script exits at once, but leaves a member of its group holding standard output open.
  ChildSpec spec = shell("sleep 60 & echo $! > " + pid_file.string() + "; exit 0");
  spec.new_process_group = true;
  std::optional<pid_t> leader;
  GatedClock clock([&] {
    // Let the deadline pass only once the script itself has ended (and is held unreaped by us).
    auto bg = read_pid_file(pid_file);
    // The script has not recorded the background pid yet, so time stays frozen.
    if (!bg) return false;
    auto id = read_process_identity(*bg);
    // The background process is gone and can no longer lead to its group. Letting time move keeps
    // the test from hanging in that case.
    if (!id) return true;
    // The script leads the new group, so the group's number is the script's own pid: with script
    // 500 and sleep 501 in group 500, this asks for the state of 500. 'Z' means it has exited and
    // nobody has reaped it.
    return proc_state(id->process_group) == 'Z';
  });
  auto run = run_captured(spec, 1024, clock, clock.monotonic_now() + 10s);
  ASSERT_FALSE(run.has_value());
  // Told apart from Timeout: here the child had ended and only the end of its output was still
  // missing, while Timeout in the test above stands for a child that was still running.
  EXPECT_EQ(run.error().kind, ChildFailure::OutputTimeout);
  auto bg = read_pid_file(pid_file);
  ASSERT_TRUE(bg.has_value());
  // The group can be killed although its leader has exited. As long as the leader is held
  // unreaped, its number cannot be given to an unrelated process.
  EXPECT_TRUE(ends_up_dead(*bg));
}

TEST_F(ChildProcessTest, WaitUntilReportsRunningAtTheDeadline) {
  ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  // No gate is needed, because the child does not have to reach any particular state: it sleeps
  // for 60 real seconds while the 10 fake ones pass at once.
  FakeClock clock;
  auto status = child->wait_until(clock, clock.monotonic_now() + 10s);
  ASSERT_TRUE(status.has_value());
  // Two layers: the outer one says that the wait itself worked, the empty inner one that the child
  // is still running. Reaching the deadline is not an error here and does not kill the child, so
  // the test does that next.
  EXPECT_FALSE(status->has_value());
  auto killed = child->kill_and_reap();
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(killed->signaled());
  EXPECT_EQ(killed->signal(), SIGKILL);
  EXPECT_TRUE(child->reaped());
  // Signals after the reap go nowhere (the pid may already belong to someone else).
  EXPECT_TRUE(child->signal(SIGKILL).has_value());
}

TEST_F(ChildProcessTest, DestructionKillsARunningChildAndItsGroup) {
  // Prints the background pid on standard output and then stays in wait, so that both processes
  // are alive when the handle goes out of scope.
  ChildSpec spec = shell("sleep 60 & echo $!; wait");
  spec.new_process_group = true;
  pid_t child_pid = 0;
  pid_t background = 0;
  {
    // The inner block sets the lifetime of the handle: its destructor at the closing brace is what
    // the test is about. Both pids are copied out beforehand.
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child.has_value());
    child_pid = child->pid();
    EXPECT_GE(child->pidfd(), 0);
    // Receiving this line proves that the background sleep exists, so the later check cannot pass
    // merely because it was never started.
    auto line = child->read_line(64, system_clock(), generous_deadline(system_clock()));
    ASSERT_TRUE(line.has_value()) << line.error().message();
    background = static_cast<pid_t>(std::stol(*line));
  }
  // No polling here: the destructor has to wait until the child is reaped, or a zombie would show
  // as 'Z'.
  EXPECT_EQ(proc_state(child_pid), 0);
  EXPECT_TRUE(ends_up_dead(background));
}

TEST_F(ChildProcessTest, TryWaitSeesTheEndWithoutReaping) {
  auto child = ChildProcess::spawn(shell("exit 7"));
  ASSERT_TRUE(child.has_value());
  // Reports the exit code but leaves the child a zombie. Only wait() below removes it, and it must
  // give the same code 7 again.
  auto status = child->wait_until(system_clock(), generous_deadline(system_clock()));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->exit_code(), 7);
  // Still ours until reaped: the pid cannot be recycled under us.
  EXPECT_EQ(proc_state(child->pid()), 'Z');
  EXPECT_FALSE(child->reaped());
  auto final_status = child->wait();
  ASSERT_TRUE(final_status.has_value());
  EXPECT_EQ(final_status->exit_code(), 7);
  EXPECT_EQ(proc_state(child->pid()), 0);
}

TEST_F(ChildProcessTest, StdinPipeAndLineReads) {
  // The newline sent by the test ends the shell's read, so the pipe need not be closed for the
  // script to go on. The last output has no newline on purpose.
  ChildSpec spec = shell("read x; echo \"got:$x\"; printf 'tail-without-newline'");
  spec.stdin_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  // The parent's end is close-on-exec, so no later child of ours keeps it open.
  EXPECT_EQ(::fcntl(child->stdin_fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(child->write_stdin("hello\n").has_value());
  auto line = child->read_line(64, system_clock(), generous_deadline(system_clock()));
  ASSERT_TRUE(line.has_value()) << line.error().message();
  // The returned line keeps its newline, which matters for the cap as well.
  EXPECT_EQ(*line, "got:hello\n");
  auto rest = child->read_line(64, system_clock(), generous_deadline(system_clock()));
  ASSERT_FALSE(rest.has_value());
  // The unfinished tail is not handed out as a line: input that ends before a newline is an error
  // of its own.
  EXPECT_EQ(rest.error().kind, ChildFailure::EndOfStream);
  EXPECT_TRUE(child->wait().has_value());
}

// The cap counts the newline too. "abc\n" is 4 bytes, so it fails with a cap of 3 and passes with
// 4, as checked after the loop.
TEST_F(ChildProcessTest, LineReadFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t cap;
    ChildFailure want;
  };
  const Case kCases[] = {
      {"line longer than the cap", "printf 'abcdefgh\\n'", 4, ChildFailure::OutputTooLarge},
      {"line of exactly the cap passes, so one more fails", "printf 'abc\\n'", 3, ChildFailure::OutputTooLarge},
      {"end of file", "printf 'abc'", 64, ChildFailure::EndOfStream},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No explicit wait: the handle dies with each round of the loop, and its destructor leaves
    // nothing behind for TearDown to find.
    auto child = ChildProcess::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value());
    auto line = child->read_line(c.cap, system_clock(), generous_deadline(system_clock()));
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().kind, c.want);
  }
  auto exact = ChildProcess::spawn(shell("printf 'abc\\n'"));
  ASSERT_TRUE(exact.has_value());
  auto line = exact->read_line(4, system_clock(), generous_deadline(system_clock()));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "abc\n");

  ChildSpec silent;
  silent.program = "/bin/sleep";
  silent.args = {"60"};
  auto quiet = ChildProcess::spawn(silent);
  ASSERT_TRUE(quiet.has_value());
  // The child never writes, so a fake clock without a gate reaches the deadline straight away and
  // no race is possible.
  FakeClock clock;
  auto none = quiet->read_line(64, clock, clock.monotonic_now() + 10s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ChildFailure::Timeout);
}

TEST_F(ChildProcessTest, WritingToAChildThatStoppedReadingIsAValueNotASignal) {
  ChildSpec spec;
  spec.program = "/bin/true";
  spec.stdin_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  // Waiting first makes the result certain. While the child was alive and held the read end, the
  // few bytes could simply land in the pipe and the write would succeed. The wait must also leave
  // our write end open, or the error would not be EPIPE.
  ASSERT_TRUE(child->wait().has_value());
  // Writing to a pipe without a reader normally raises SIGPIPE, whose default action ends the
  // process. That the test gets past this line shows the signal does not get through.
  auto written = child->write_stdin("anyone there?\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ChildFailure::WriteFailed);
  EXPECT_EQ(written.error().error_number, EPIPE);
}

TEST_F(ChildProcessTest, IdentityNamesThisChild) {
  ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  spec.new_process_group = true;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  auto first = child->identity();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->pid, child->pid());
  EXPECT_EQ(first->parent_pid, ::getpid());
  // With a group of its own the child is the leader, so group number and pid are equal.
  EXPECT_EQ(first->process_group, child->pid());
  EXPECT_EQ(first->uid, ::getuid());
  EXPECT_EQ(first->effective_uid, ::geteuid());
  auto second = child->identity();
  ASSERT_TRUE(second.has_value());
  // The start time stays fixed for a process's whole life, so together with the pid it tells this
  // child from a later process with a recycled number.
  EXPECT_EQ(second->start_ticks, first->start_ticks);
  auto self = read_process_identity(::getpid());
  ASSERT_TRUE(self.has_value());
  // Less or equal, because the ticks are coarse and both processes may start within the same one.
  EXPECT_LE(self->start_ticks, first->start_ticks);
  child->kill_and_reap();
  // Once reaped, neither the handle nor a direct lookup may give an identity, or a stale pid could
  // be taken for the child.
  EXPECT_FALSE(child->identity().has_value());
  EXPECT_FALSE(read_process_identity(child->pid()).has_value());
}

TEST_F(ChildProcessTest, TracedChildStopsAtExecAndIsStillReaped) {
  ChildSpec spec;
  spec.program = "/bin/true";
  spec.trace_me = true;
  spec.limits = {{RLIMIT_CORE, 0, 0}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  int status = 0;
  // A traced child gets a SIGTRAP when its exec succeeds, before the program runs any code. This
  // call collects only the stop report; the child stays unreaped, so kill_and_reap still has
  // something to do.
  ASSERT_EQ(::waitpid(child->pid(), &status, WUNTRACED | __WALL), child->pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
  EXPECT_EQ(proc_state(child->pid()), 't');
  auto killed = child->kill_and_reap();
  ASSERT_TRUE(killed.has_value());
  // Ended by the signal and not by an exit code: /bin/true never got to run.
  EXPECT_TRUE(killed->signaled());
}

// The identity carries what the module services' supervision compares: every user and group id and the
// tracer, here this thread in the child's exec stop.
TEST_F(ChildProcessTest, IdentityHoldsEveryIdAndTheTracer) {
  ChildSpec spec;
  spec.program = "/bin/true";
  spec.trace_me = true;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  int status = 0;
  // Waiting for the stop holds the child in place. Without it, the short program could be over
  // before its identity is read.
  ASSERT_EQ(::waitpid(child->pid(), &status, WUNTRACED | __WALL), child->pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  auto id = child->identity();
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The child takes over this process's ids, and plain /bin/true does not change them on exec, so
  // our own six ids are the expected values.
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  ASSERT_EQ(::getresuid(&ruid, &euid, &suid), 0);
  ASSERT_EQ(::getresgid(&rgid, &egid, &sgid), 0);
  EXPECT_EQ(id->uid, ruid);
  EXPECT_EQ(id->effective_uid, euid);
  EXPECT_EQ(id->saved_uid, suid);
  EXPECT_EQ(id->gid, rgid);
  EXPECT_EQ(id->effective_gid, egid);
  EXPECT_EQ(id->saved_gid, sgid);
  // The tracer is a thread and not a whole process, hence gettid(); spawn and this check have to
  // run on the same thread.
  EXPECT_EQ(id->tracer, ::gettid());
  EXPECT_EQ(id->state, 't');
  child->kill_and_reap();
}

}  // namespace
}  // namespace tolva::base
