// A private record write (the House client's atomic publish into a private folder) against a bare
// write + fsync + rename + folder fsync of the same bytes, at 1 KiB and 64 KiB, on the disk (a folder
// under the build tree) and on tmpfs (/dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/house_client/unix_private.hpp"

namespace fs = std::filesystem;

namespace {

// Registers paired rows for each combination of two places and two sizes, before the benchmark
// main runs. Both bodies receive the place's parent path and the size, create a temporary folder
// there, and keep that setup out of the timed loop. From the second pass on, each publish replaces
// the record left by the one before, so the loop mostly measures replacement rather than first
// creation.
struct Place {
  const char* name;
  fs::path parent;
};

fs::path fresh_folder(const fs::path& parent) {
  fs::create_directories(parent);
  std::string pattern = (parent / "tolva-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void publish_ours(benchmark::State& state, fs::path parent, std::size_t size) {
  const fs::path folder = fresh_folder(parent);
  // The subfolder cannot exist yet, since its parent was just made by mkdtemp.
  auto dir = tolva::house::open_private_dir(folder / "private", true);
  if (!dir) {
    state.SkipWithError(dir.error().c_str());
    return;
  }
  const std::string bytes(size, 'r');
  for (auto _ : state) {
    // The first dereference unwraps the result, the second reaches the folder object it holds.
    auto written = tolva::house::publish_private_record(**dir, "record.json", bytes);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  fs::remove_all(folder);
}

void publish_base(benchmark::State& state, fs::path parent, std::size_t size) {
  const fs::path folder = fresh_folder(parent);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string bytes(size, 'r');
  for (auto _ : state) {
    // The previous pass renamed this file away, so each pass creates it anew; O_TRUNC matters only
    // if a failed pass left one behind.
    int fd = ::openat(dir_fd, "record.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    // Closes on failure too, so failed passes do not leak descriptors; the rename below works on
    // names and needs no open file.
    if (fd >= 0) ::close(fd);
    ok = ok && ::renameat(dir_fd, "record.tmp", dir_fd, "record.json") == 0 && ::fsync(dir_fd) == 0;
    if (!ok) state.SkipWithError("bare write failed");
  }
  ::close(dir_fd);
  fs::remove_all(folder);
}

int register_all() {
  const Place places[] = {{"disk", fs::path(TOLVA_BINARY_DIR) / "bench-files"}, {"tmpfs", "/dev/shm"}};
  for (const auto& place : places) {
    for (std::size_t size : {std::size_t{1024}, std::size_t{65536}}) {
      std::string row = std::string("private write ") + std::to_string(size / 1024) + " KiB " + place.name;
      // The path and size are copied into the registered benchmark, which runs after `places` is
      // gone. With 65536 bytes on tmpfs the row is "private write 64 KiB tmpfs/ours".
      benchmark::RegisterBenchmark((row + "/ours").c_str(), publish_ours, place.parent, size);
      benchmark::RegisterBenchmark((row + "/base").c_str(), publish_base, place.parent, size);
    }
  }
  return 0;
}

// The constant exists only so that its initialiser calls register_all; its value is never read.
[[maybe_unused]] const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
