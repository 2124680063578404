/*
 * Starts the running test binary again so that one named test runs in a new process, and lets that
 * test read its inputs. The parent's name and value pairs travel as environment variables:
 * spawn_test_child adds them to a filtered copy of its own environment, and test_child_parameter
 * looks them up by name on the child's side.
 */
#include "tests/support/test_child.hpp"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tolva::testing {

base::ChildResult<base::ChildProcess> spawn_test_child(const std::string& test, const ChildEnvironment& environment,
                                                       int passed_fd) {
  base::ChildSpec spec;
  spec.program = "/proc/self/exe";
  spec.args = {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  // The parent may run as one shard of the program: the child's one test is in no shard of its own.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    // An entry without '=' has no name to compare with the caller's, so it is left out.
    if (equals == std::string_view::npos) continue;
    const std::string name(text.substr(0, equals));
    bool given = false;
    // A name the caller gives drops the inherited entry, so the child can't find the parent's
    // older value under it.
    for (const auto& entry_given : environment) given = given || entry_given.first == name;
    if (given || name == "GTEST_TOTAL_SHARDS" || name == "GTEST_SHARD_INDEX" || name == "GTEST_SHARD_STATUS_FILE" ||
        name == "GTEST_OUTPUT" || name == "XML_OUTPUT_FILE") {
      continue;
    }
    spec.environment.emplace_back(name, std::string(text.substr(equals + 1)));
  }
  for (const auto& entry : environment) spec.environment.push_back(entry);
  spec.passed_fd = passed_fd;
  spec.stdout_mode = base::StdioMode::Null;
  spec.stderr_mode = base::StdioMode::Inherit;
  return base::ChildProcess::spawn(spec);
}

std::optional<std::string> test_child_parameter(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nullopt, while one set to nothing gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tolva::testing
