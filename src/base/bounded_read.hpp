#pragma once

// Reads of open files that stay within a limit and notice a file changing underneath.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/private_fs.hpp"

namespace tolva::base {

// Reads from the current position until end of file or `max_bytes`, retrying on EINTR. `expected_bytes`
// (the size a status call showed) sizes the buffer once, so a large file is not read through repeated
// growth; more or fewer bytes are still read as they come.
FsResult<std::string> read_up_to(int fd, std::size_t max_bytes, std::size_t expected_bytes = 0);
// Reads like read_up_to but compares the bytes with `expected` as they come, through one small buffer,
// instead of keeping them: a large file checked again costs no fresh buffer whose pages fault in.
struct ReadComparison {
  bool equal = false;          // the bytes read were exactly `expected`
  std::size_t bytes_read = 0;  // all of them, up to `max_bytes`, also after a difference
};
FsResult<ReadComparison> read_compare(int fd, std::string_view expected, std::size_t max_bytes);

struct BoundedRead {
  std::string bytes;
  FileIdentity identity;  // taken before the read and found unchanged after it
};
// Reads a whole open file of at most `limit` bytes from offset 0. The status before must show at most
// `limit` bytes (else TooLarge); more than `limit` bytes arriving, or any identity field differing after
// the read, is Changed.
FsResult<BoundedRead> read_bounded(int fd, std::size_t limit);

}  // namespace tolva::base
