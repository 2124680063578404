// The built weather service program as the supervision runs it: a child with only XDG_DATA_HOME in its
// environment, one request line in and one reply line out. No request here reaches the network.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/child_process.hpp"
#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::constellation::weather {
namespace {

using base::ChildFailure;
using base::ChildProcess;
using base::ChildSpec;
using base::StdioMode;

// The service's replies are compared with these byte for byte, so a changed word or an added space
// in the program's text fails the tests.
constexpr const char* kTooLarge = R"({"error":"Weather request is too large."})";
constexpr const char* kNotUnderstood = R"({"error":"Weather request not understood."})";

// The pairs given are the child's whole environment, so an empty list also leaves it without HOME.
// Stderr goes to null, so a failing run shows itself only through its replies and exit status.
ChildSpec service_spec(const std::vector<std::pair<std::string, std::string>>& environment) {
  ChildSpec spec;
  spec.program = TOLVA_WEATHER_SERVICE;
  spec.environment = environment;
  spec.stdin_mode = StdioMode::Pipe;
  spec.stdout_mode = StdioMode::Pipe;
  spec.stderr_mode = StdioMode::Null;
  return spec;
}

// Sends `input` (a write may fail once the program has ended), closes its input and collects every
// reply line until end of output, then the exit status.
struct ServiceRun {
  std::vector<std::string> replies;
  base::ExitStatus status;
};

// Failures are recorded with EXPECT because a function that returns a value cannot use ASSERT.
// After a failed spawn the caller gets an empty run, which its own reply count check then reports.
ServiceRun run_service(const std::string& input, const std::vector<std::pair<std::string, std::string>>& environment) {
  ServiceRun run;
  auto child = ChildProcess::spawn(service_spec(environment));
  EXPECT_TRUE(child.has_value());
  if (!child) return run;
  (void)child->write_stdin(input);
  // End of input is what lets the service leave its line loop. Without this the reads below would
  // wait until the deadline.
  child->close_stdin();
  // One deadline covers the whole run, not each line, so a service that stalls after some replies
  // still ends the test within about 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto line = child->read_line(70'000, base::system_clock(), deadline);
    if (!line) {
      EXPECT_EQ(line.error().kind, ChildFailure::EndOfStream);
      break;
    }
    // The line arrives with its newline, which is cut off here so that replies compare equal to
    // the plain JSON text.
    run.replies.push_back(line->substr(0, line->size() - 1));
  }
  // The status is collected after end of output, when no unread reply can hold the child up.
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  if (status) run.status = *status;
  return run;
}

// A reply without a status comes back in parentheses. It can then never equal a bare word such as
// "off", and the failure message shows the full reply.
std::string state_status(const std::string& reply) {
  auto value = base::parse_json(reply);
  if (!value || !value->is_object() || !value->contains("status")) return "(" + reply + ")";
  return (*value)["status"].get<std::string>();
}

TEST(WeatherServiceProcess, LineLoop) {
  tolva::testing::TempDir temp;
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", temp.path().string()}};
  // This text is 18 bytes long, so padded(65'536) adds 65,517 spaces and a newline. JSON ignores
  // the spaces, which leaves the length as the one thing under test.
  const std::string state = R"({"action":"state"})";
  // A valid request padded with white space to exactly `size` bytes, newline included.
  auto padded = [&](std::size_t size) { return state + std::string(size - state.size() - 1, ' ') + "\n"; };

  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;  // "off" stands for a weather state with that status
  };
  // An over-long line and a last line without its newline both get the "too large" reply, and
  // nothing after them is answered. A line that is merely not understood costs one reply and the
  // loop goes on.
  const Case kCases[] = {
      {"two requests", state + "\n" + state + "\n", {"off", "off"}},
      {"no input at all", "", {}},
      {"a line of 65,536 bytes is answered and the loop goes on", padded(65'536) + state + "\n", {"off", "off"}},
      {"a line of 65,537 bytes ends the program", padded(65'537) + state + "\n", {kTooLarge}},
      {"a long line without newline ends the program", std::string(70'000, 'x'), {kTooLarge}},
      {"input that ends inside a line", state + "\n" + state, {"off", kTooLarge}},
      {"not JSON", "hello\n" + state + "\n", {kNotUnderstood, "off"}},
      {"two values on one line", state + state + "\n", {kNotUnderstood}},
      {"duplicate member", R"({"action":"state","action":"off"})" "\n", {kNotUnderstood}},
      {"unknown action", R"({"action":"STATE"})" "\n", {kNotUnderstood}},
      {"set without consent", R"({"action":"set","latitude":1,"longitude":2,"units":"celsius","consent":false})" "\n",
       {R"({"error":"Weather stays off until you turn it on."})"}},
      {"set with a bad place", R"({"action":"set","latitude":91,"longitude":2,"units":"celsius","consent":true})" "\n",
       {R"({"error":"That place is not valid."})"}},
  };
  // The cases share one data folder. That works because no request in the table stores a place, so
  // the state stays "off"; a case with a successful set would change the cases after it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServiceRun run = run_service(c.input, env);
    // Stopping at an over-long line also counts as a normal exit.
    EXPECT_TRUE(run.status.success()) << "status " << run.status.raw;
    ASSERT_EQ(run.replies.size(), c.replies.size());
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      // The first character selects the comparison: a brace means the exact reply, anything else a
      // status word. An expected reply must therefore not be empty.
      if (c.replies[i].front() == '{') {
        EXPECT_EQ(run.replies[i], c.replies[i]);
      } else {
        EXPECT_EQ(state_status(run.replies[i]), c.replies[i]);
      }
    }
  }
}

TEST(WeatherServiceProcess, KeepsItsFilesInTheDataFolder) {
  tolva::testing::TempDir temp;
  const std::string set = R"({"action":"set","label":"Home","latitude":52.5249,"longitude":13.41,"units":"celsius","consent":true})";
  // Both requests go to one process, so the second one must see the profile that the first one
  // stored.
  ServiceRun run = run_service(set + "\n" + R"({"action":"off"})" "\n", {{"XDG_DATA_HOME", temp.path().string()}});
  ASSERT_EQ(run.replies.size(), 2u);
  EXPECT_EQ(state_status(run.replies[0]), "loading");
  EXPECT_EQ(state_status(run.replies[1]), "off");
  auto profile = base::parse_json(tolva::testing::read_file(temp / "tolva/weather-profile.json"));
  ASSERT_TRUE(profile.has_value());
  // 52.5249 was rounded before it was stored, and "off" kept the place while it cleared the
  // enabled flag.
  EXPECT_EQ((*profile)["latitude"].get<double>(), 52.52);
  EXPECT_EQ((*profile)["enabled"], false);
}

TEST(WeatherServiceProcess, NoDataFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // A relative path is not accepted as a data folder, and with no HOME in the environment there is
  // nothing to fall back on.
  const Case kCases[] = {
      {"empty environment", {}},
      {"relative XDG_DATA_HOME only", {{"XDG_DATA_HOME", "relative/data"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServiceRun run = run_service(R"({"action":"state"})" "\n", c.env);
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0], R"({"error":"No local data directory."})");
  }
}

// A reader that went away must end the program quietly: a broken-pipe signal would stop a traced service.
TEST(WeatherServiceProcess, GoneReaderEndsTheProgramWithoutASignal) {
  tolva::testing::TempDir temp;
  auto child = ChildProcess::spawn(service_spec({{"XDG_DATA_HOME", temp.path().string()}}));
  ASSERT_TRUE(child.has_value());
  // The reading end is closed before the request is sent, so the reply is certain to meet a pipe
  // without a reader.
  child->close_stdout();
  ASSERT_TRUE(child->write_stdin(R"({"action":"state"})" "\n").has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->signaled()) << "signal " << status->signal();
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace tolva::constellation::weather
