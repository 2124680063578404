/*
 * Reads a shell command's output to its end, then reaps it.
 */
#include "tests/support/run_command.hpp"

#include <cstdio>

namespace tolva::testing {

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  // The status is in waitpid's form: exit code 1 arrives as 256.
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace tolva::testing
