#include "src/base/bounded_read.hpp"

#include "src/base/private_fs_internal.hpp"
#include "src/base/result.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tolva::base {

using fs_internal::fail_errno;
using fs_internal::fail_kind;

FsResult<std::string> read_up_to(int fd, std::size_t max_bytes, std::size_t expected_bytes) {
  std::string out;
  // One byte past the expected size lets the read that finds the end fit without growing.
  if (expected_bytes > 0) out.reserve(std::min(max_bytes, expected_bytes + 1));
  int error_number = 0;
  while (out.size() < max_bytes) {
    // Fill the room already there (after a sized reserve: the whole file, then one byte to see its end);
    // otherwise read in 64 KiB steps.
    const std::size_t room = out.capacity() - out.size();
    const bool use_room = room >= 4096 || (expected_bytes > 0 && room > 0);
    const std::size_t want = std::min(use_room ? room : std::size_t{65536}, max_bytes - out.size());
    const std::size_t at = out.size();
    ssize_t n = 0;
    // The new room is read into directly, never zero-filled first.
    out.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
      n = ::read(fd, data + at, want);
      if (n < 0) error_number = errno;
      return at + static_cast<std::size_t>(n < 0 ? 0 : n);
    });
    if (n < 0) {
      if (error_number == EINTR) continue;
      return fail_errno(error_number);
    }
    if (n == 0) break;
  }
  return out;
}

FsResult<std::string> read_within(int fd, std::size_t limit, std::size_t expected_bytes) {
  // One byte past the limit tells a file that holds more from one that ends exactly at it.
  auto bytes = read_up_to(fd, limit == SIZE_MAX ? limit : limit + 1, expected_bytes);
  if (!bytes) return propagate(bytes);
  if (bytes->size() > limit) {
    ::explicit_bzero(bytes->data(), bytes->size());
    return fail_kind(FsFailure::TooLarge);
  }
  return bytes;
}

FsResult<ReadComparison> read_compare(int fd, std::string_view expected, std::size_t max_bytes) {
  // Below malloc's mapping threshold, so the buffer comes from the heap and stays warm.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer;
  buffer.resize_and_overwrite(std::min(kChunk, std::max(expected.size() + 1, std::size_t{4096})),
                              [](char*, std::size_t n) { return n; });
  ReadComparison seen{true, 0};
  while (seen.bytes_read < max_bytes) {
    const std::size_t want = std::min(buffer.size(), max_bytes - seen.bytes_read);
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (seen.equal) {
      seen.equal = seen.bytes_read + got <= expected.size() &&
                   std::memcmp(buffer.data(), expected.data() + seen.bytes_read, got) == 0;
    }
    seen.bytes_read += got;
  }
  seen.equal = seen.equal && seen.bytes_read == expected.size();
  return seen;
}

FsResult<bool> compare_within(int fd, std::string_view expected, std::size_t limit) {
  // One byte past the limit, as for read_within.
  auto seen = read_compare(fd, expected, limit == SIZE_MAX ? limit : limit + 1);
  if (!seen) return propagate(seen);
  if (seen->bytes_read > limit) return fail_kind(FsFailure::TooLarge);
  return seen->equal;
}

FsResult<BoundedRead> read_bounded(int fd, std::size_t limit) {
  auto before = identity_of(fd);
  if (!before) return propagate(before);
  if (before->bytes > limit) return fail_kind(FsFailure::TooLarge);
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_errno(errno);
  // Past a size the status showed within the limit, more bytes can only have arrived since. The size
  // shown is taken as the size to expect, so a large file is read into one buffer of its size.
  auto bytes = read_within(fd, limit, before->bytes);
  if (!bytes) return is_too_large(bytes.error()) ? fail_kind(FsFailure::Changed) : propagate(bytes);
  auto after = identity_of(fd);
  if (!after) return propagate(after);
  if (*after != *before || bytes->size() != before->bytes) return fail_kind(FsFailure::Changed);
  return BoundedRead{std::move(*bytes), *before};
}

}  // namespace tolva::base
