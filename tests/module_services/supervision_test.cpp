// Supervised service children: what the child runs with, and how it is refused, stopped and killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "src/base/digest.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/service_supervision.hpp"
#include "tests/module_services/service_fixture.hpp"
#include "tests/support/test_child.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::has_children;
using testing::kProbe;
using testing::process_gone;

class Supervision : public testing::ServiceFixture {};

std::string text_of(const fs::path& path) {
  std::string out = testing::read_file(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Supervision, ChildRunsWithThreeVariablesInItsCatalogueFolderWithoutCoreOrProcesses) {
  Registry registry = open_registry();
  bring_to(registry, "READY");
  auto described = ask(registry, "env");
  ASSERT_TRUE(described) << described.error();

  const fs::path data_folder = root() / "modules" / kProbe;
  const std::set<std::string> env((*described)["env"].begin(), (*described)["env"].end());
  EXPECT_EQ(env, (std::set<std::string>{"XDG_DATA_HOME=" + data_folder.string(), "TOLVA_MODULE_ID=tolva.probe",
                                        "TOLVA_MODULE_AUTHORITY=NONE"}));
  EXPECT_EQ((*described)["cwd"], (catalogue() / kProbe).string());
  EXPECT_EQ((*described)["core"], 0);
  EXPECT_EQ((*described)["nproc"], 0);
  struct stat st{};
  ASSERT_EQ(::stat(data_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto forked = ask(registry, "fork");
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_EQ((*forked)["fork"], "refused");

  // Traced by its worker thread, which carries a name that fits the kernel's 15 characters.
  const pid_t pid = service_pid(registry);
  std::string tracer;
  std::istringstream status(testing::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) tracer = line.substr(10);
  }
  tracer.erase(0, tracer.find_first_not_of(" \t"));
  ASSERT_FALSE(tracer.empty());
  EXPECT_NE(tracer, "0");
  EXPECT_EQ(text_of("/proc/self/task/" + tracer + "/comm"), kWorkerThreadName);
}

TEST_F(Supervision, CrashingOrSelfStoppingChildIsKilledAtOnceWithoutACoreFile) {
  Registry registry = open_registry();
  bring_to(registry, "READY");
  for (const char* word : {"crash", "stop"}) {
    SCOPED_TRACE(word);
    const pid_t pid = service_pid(registry);
    ASSERT_GT(pid, 0);
    // A child left stopped would answer nothing until the 2 s deadline: a time-out, not a crash.
    auto answer = ask(registry, word);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "MODULE_SERVICE_CRASHED");
    EXPECT_TRUE(process_gone(pid));
    ASSERT_TRUE(registry.recover(kProbe));
  }
  EXPECT_EQ(testing::names_in(catalogue() / kProbe), (std::set<std::string>{"module.json", "payload", "service"}));
}

TEST_F(Supervision, ChildIgnoringSigtermIsStillStopped) {
  Registry registry = open_registry();
  bring_to(registry, "ACTIVE");
  ASSERT_TRUE(ask(registry, "ignore-term"));
  const pid_t pid = service_pid(registry);
  auto removed = registry.remove(kProbe);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(has_children());
}

// A started command of the probe folder: the open executable and its recorded digest.
struct Prepared {
  ServiceCommand command;
  base::UniqueFd file;
  std::string digest;
};

class DirectStart : public testing::ServiceFixture {
 public:
  Prepared prepare() {
    const fs::path program = catalogue() / kProbe / "service/probe";
    Prepared out;
    out.command = ServiceCommand{program.string(), {{"TOLVA_MODULE_ID", kProbe}}, (catalogue() / kProbe).string()};
    auto file = open_module_file(program);
    EXPECT_TRUE(file);
    out.file = std::move(*file);
    out.digest = base::module_file_digest(out.file.get()).value();
    return out;
  }
};

TEST_F(DirectStart, RefusedStartsLeaveNoProcess) {
  struct Case {
    const char* name;
    std::function<void(Prepared&)> spoil;
    SupervisionHooks hooks;
  };
  const Case kCases[] = {
      {"digest differs from the manifest's", [](Prepared& p) { p.digest = std::string(64, 'a'); }, {}},
      {"fork fails", [](Prepared&) {}, SupervisionHooks{.fork_error = EAGAIN}},
      {"file at the path replaced by another program after it was opened",
       [this](Prepared&) {
         const fs::path program = catalogue() / kProbe / "service/probe";
         const fs::path other = catalogue() / kProbe / "service/other";
         testing::write_file(other, testing::read_file(TOLVA_WEATHER_SERVICE), 0755);
         fs::rename(other, program);
       },
       {}},
      {"working folder missing", [](Prepared& p) { p.command.working_folder = "/nonexistent-tolva"; }, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    build({testing::probe_spec()});
    Prepared prepared = prepare();
    c.spoil(prepared);
    auto control = spawn_supervised_with(prepared.command, prepared.file.get(), prepared.digest, c.hooks);
    EXPECT_FALSE(control);
    EXPECT_FALSE(has_children());
  }
}

TEST_F(DirectStart, AcceptedChildIsStoppedAndReapedWhenItsControlGoes) {
  Prepared prepared = prepare();
  auto control = spawn_supervised(prepared.command, prepared.file.get(), prepared.digest);
  ASSERT_TRUE(control) << control.error();
  const pid_t pid = (*control)->pid();
  EXPECT_FALSE(service_alive(**control));
  auto identity = process_identity(pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->process_group, pid);
  EXPECT_EQ(identity->parent_pid, ::getpid());
  EXPECT_EQ(identity->uid, ::getuid());
  stop_control(*control);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(has_children());
}

constexpr const char* kProgramVariable = "TOLVA_SUPERVISOR_CHILD_PROGRAM";
constexpr const char* kFolderVariable = "TOLVA_SUPERVISOR_CHILD_FOLDER";
constexpr const char* kDigestVariable = "TOLVA_SUPERVISOR_CHILD_DIGEST";
constexpr int kChildSocketFd = 3;

// What a child of the tests below starts, as its parent named it: the probe's service command and the
// digest its program must have.
struct ChildStart {
  ServiceCommand command;
  std::string digest;
};
std::optional<ChildStart> child_start() {
  const auto program = testing::test_child_parameter(kProgramVariable);
  const auto folder = testing::test_child_parameter(kFolderVariable);
  const auto digest = testing::test_child_parameter(kDigestVariable);
  if (!program || !folder || !digest) return std::nullopt;
  return ChildStart{ServiceCommand{*program, {{"TOLVA_MODULE_ID", kProbe}}, *folder}, *digest};
}

// The supervisor of the next test, in another process: starts the probe's service, sends its pid and the
// service's input over its descriptor 3, and ends without stopping it. A fresh exec of this test program
// rather than a fork: the test process may run threads (the shared pool, other supervisors' workers), and
// the start runs our own code.
TEST(SupervisorChild, DISABLED_StartAndEnd) {
  const auto start = child_start();
  ASSERT_TRUE(start);
  const ServiceCommand& command = start->command;
  auto file = open_module_file(command.program);
  // Held to the end: its going would stop the service.
  std::unique_ptr<Control> control;
  if (file) {
    auto started = spawn_supervised(command, file->get(), start->digest);
    if (started) control = std::move(*started);
  }
  pid_t service = control ? control->pid() : -1;
  base::UniqueFd input = control ? control->take_stdin() : base::UniqueFd();
  struct iovec part {&service, sizeof service};
  alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (input) {
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = input.get();
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  [[maybe_unused]] auto sent = ::sendmsg(kChildSocketFd, &message, 0);
  std::_Exit(0);
}

// A program that ends without stopping its service (a crash, or an exit that skips its destructors) takes
// the service with it: the kernel kills it. The test adopts the orphan so that it can see how it ended, and
// holds the service's input open itself: the service ends on its own when its input closes, and the
// supervisor's exit closing it would race the kill.
TEST_F(DirectStart, AServiceDoesNotOutliveItsSupervisor) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unadopt {
    ~Unadopt() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unadopt;
  Prepared prepared = prepare();
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  base::UniqueFd child_end(sockets[1]);
  auto supervisor = testing::spawn_test_child("SupervisorChild.DISABLED_StartAndEnd",
                                              {{kProgramVariable, prepared.command.program},
                                               {kFolderVariable, prepared.command.working_folder},
                                               {kDigestVariable, prepared.digest}},
                                              child_end.get());
  child_end.reset();
  if (!supervisor) ::close(sockets[0]);
  ASSERT_TRUE(supervisor) << supervisor.error().message();
  pid_t service = 0;
  struct iovec part {&service, sizeof service};
  alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  const auto got = ::recvmsg(sockets[0], &message, MSG_CMSG_CLOEXEC);
  ::close(sockets[0]);
  base::UniqueFd held_input;
  if (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && header->cmsg_type == SCM_RIGHTS) {
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    held_input.reset(fd);
  }
  const auto ended = supervisor->wait();
  ASSERT_TRUE(ended) << ended.error().message();
  int status = 0;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof service));
  ASSERT_GT(service, 0) << "the service did not start";
  ASSERT_TRUE(held_input);
  ASSERT_TRUE(eventually([&] { return ::waitpid(service, &status, WNOHANG | __WALL) == service; }))
      << "the service outlived its supervisor";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// The start of the next test, in another process, with a worker that never answers: the start ends the
// process itself. A fresh exec of this test program that runs no fixture: a folder of its own would be left
// behind by that end, which skips every destructor.
TEST(SilentWorkerChild, DISABLED_Start) {
  const auto start = child_start();
  ASSERT_TRUE(start);
  auto file = open_module_file(start->command.program);
  ASSERT_TRUE(file);
  (void)spawn_supervised_with(start->command, file->get(), start->digest, SupervisionHooks{.silent_worker = true});
  ADD_FAILURE() << "the start returned";
}

TEST_F(DirectStart, SilentWorkerEndsTheProcessWithStatus78) {
  Prepared prepared = prepare();
  auto child = testing::spawn_test_child("SilentWorkerChild.DISABLED_Start",
                                         {{kProgramVariable, prepared.command.program},
                                          {kFolderVariable, prepared.command.working_folder},
                                          {kDigestVariable, prepared.digest}});
  ASSERT_TRUE(child) << child.error().message();
  const auto ended = child->wait();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(ended->exited() && ended->exit_code() == kCustodyExitStatus) << "wait status " << ended->raw;
}

}  // namespace
}  // namespace tolva::constellation
