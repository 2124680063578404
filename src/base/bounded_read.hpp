#pragma once

// Reads of open files that stay within a limit and notice a file changing underneath.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/private_fs.hpp"

namespace tolva::base {

// The bounded read every store uses: reads from the current position to the end of the file, at most
// `limit` bytes. More than `limit` bytes left is TooLarge, the bytes read wiped before they are dropped
// (a store of secrets reads through it too); each caller maps TooLarge to its own code, a file too large
// for its store or one that grew since its size was looked at. `expected_bytes` (the size a status call
// showed) sizes the buffer once, so a large file is not read through repeated growth.
FsResult<std::string> read_within(int fd, std::size_t limit, std::size_t expected_bytes = 0);
// Whether a read_within (or read_bounded) failure is its TooLarge, for a caller that answers it apart.
inline bool is_too_large(const FsError& error) { return error.kind == FsFailure::TooLarge; }

// Reads from the current position until end of file or `max_bytes`, retrying on EINTR, and says nothing
// of what is left: for a reader that wants a file's beginning (a /proc text, a prefix it compares). A
// reader with a limit uses read_within. `expected_bytes` sizes the buffer as for read_within.
FsResult<std::string> read_up_to(int fd, std::size_t max_bytes, std::size_t expected_bytes = 0);
// Reads like read_up_to but compares the bytes with `expected` as they come, through one small buffer,
// instead of keeping them: a large file checked again costs no fresh buffer whose pages fault in.
struct ReadComparison {
  bool equal = false;          // the bytes read were exactly `expected`
  std::size_t bytes_read = 0;  // all of them, up to `max_bytes`, also after a difference
};
FsResult<ReadComparison> read_compare(int fd, std::string_view expected, std::size_t max_bytes);
// Whether the rest of the file is exactly `expected`, compared as read_compare does; more than `limit`
// bytes left is TooLarge, as read_within answers.
FsResult<bool> compare_within(int fd, std::string_view expected, std::size_t limit);

struct BoundedRead {
  std::string bytes;
  FileIdentity identity;  // taken before the read and found unchanged after it
};
// Reads a whole open file of at most `limit` bytes from offset 0. The status before must show at most
// `limit` bytes (else TooLarge); more than `limit` bytes arriving, or any identity field differing after
// the read, is Changed.
FsResult<BoundedRead> read_bounded(int fd, std::size_t limit);

}  // namespace tolva::base
