#pragma once

// A file mapped shared and writable, its first page already dirtied by writing its first byte back
// unchanged. A later write into that page reaches the file without a page fault, so it moves neither the
// modification nor the status-change time: a change that a file's identity does not show.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>

namespace tolva::testing {

class DirtySharedMapping {
 public:
  explicit DirtySharedMapping(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    if (fd < 0) return;
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    size_ = static_cast<std::size_t>(st.st_size);
    EXPECT_GT(size_, 0u) << file;
    if (size_ > 0) {
      void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      EXPECT_NE(mapped, MAP_FAILED);
      if (mapped != MAP_FAILED) bytes_ = static_cast<volatile char*>(mapped);
    }
    ::close(fd);
    if (bytes_ != nullptr) bytes_[0] = bytes_[0];
  }
  ~DirtySharedMapping() {
    if (bytes_ != nullptr) ::munmap(const_cast<char*>(bytes_), size_);
  }
  DirtySharedMapping(const DirtySharedMapping&) = delete;
  DirtySharedMapping& operator=(const DirtySharedMapping&) = delete;

  // Writes `byte` at `offset` (within the first page) through the mapping.
  void write(std::size_t offset, char byte) {
    ASSERT_NE(bytes_, nullptr);
    ASSERT_LT(offset, size_);
    bytes_[offset] = byte;
  }

 private:
  volatile char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tolva::testing
