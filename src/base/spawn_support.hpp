#pragma once

// What both of our fork-and-exec paths (plain child processes and supervised module services) need before
// the fork: argument vectors that the child can use without allocating, and close-on-exec pipes whose ends
// never sit on descriptors 0..2.

#include <string>
#include <vector>

#include "src/base/private_fs.hpp"

namespace tolva::base {

// Argument and environment vectors are built before the fork: the child may only make async-signal-safe
// calls, so it must not allocate.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  char* const* get();
};

// Moves a descriptor to 3 or above (close-on-exec), so the child's dup2 onto 0..2 never clobbers a source
// that happens to sit there.
bool lift_above_stdio(UniqueFd& fd);

// A close-on-exec pipe, both ends lifted above the standard descriptors.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end);

}  // namespace tolva::base
