#pragma once

// Runs a shell command line (the independent readers our tests check formats against: python3 scripts)
// and keeps what it printed on standard output.

#include <string>

namespace tolva::testing {

struct CommandRun {
  int status = -1;  // pclose's status; -1 when the command could not be started
  std::string out;
};

CommandRun run_command(const std::string& command);

}  // namespace tolva::testing
