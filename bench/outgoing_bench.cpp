// One outgoing journal record written by the private record writer (lock checks, compare-and-swap,
// read-back, rename, folder sync) against a bare write + fsync + rename + folder fsync of the same bytes,
// on the disk (a folder under the build tree). The goal is a ratio of at most 1.3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "src/base/digest.hpp"
#include "src/outgoing/record_writer.hpp"

namespace fs = std::filesystem;

namespace {

// Times repeated replacement of one record, with a pair of rows for each of two sizes.
// Registration runs during static initialisation, so the rows exist before the benchmark main
// starts. Both bodies make their own temporary folder and build the payload outside the timed
// loop, then publish under the same name on each pass. The measured writer needs its steps in
// order: open the root, lock the journal, then write through that lock.
const std::string kName = std::string(32, 'a') + ".json";

fs::path fresh_folder() {
  const fs::path parent = fs::canonical(fs::path(TOLVA_BINARY_DIR)) / "bench-files";
  fs::create_directories(parent);
  std::string pattern = (parent / "tolva-bench-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so `pattern` holds the real path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  ::chmod(pattern.c_str(), 0700);
  return pattern;
}

void write_ours(benchmark::State& state, std::size_t size) {
  const fs::path folder = fresh_folder();
  auto root = tolva::outgoing::PrivateRoot::open(folder.string());
  if (!root) {
    state.SkipWithError(root.error().c_str());
    return;
  }
  auto lock = tolva::outgoing::lock_journal(*root);
  if (!lock) {
    state.SkipWithError(lock.error().c_str());
    return;
  }
  const std::string bytes(size, 'r');
  const std::string digest = tolva::base::sha256_hex(bytes);
  // Left at its default for the first write, because the new folder holds no record yet.
  tolva::outgoing::Expectation expected;
  for (auto _ : state) {
    auto written = tolva::outgoing::write_private_record(*lock, kName, expected, bytes,
                                                         tolva::outgoing::CustodyGuard::none());
    if (!written) state.SkipWithError(written.error().c_str());
    // The payload never changes, so one digest computed before the loop describes the record that
    // each later write replaces.
    expected = digest;
  }
  fs::remove_all(folder);
}

void write_base(benchmark::State& state, std::size_t size) {
  const fs::path folder = fresh_folder();
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string bytes(size, 'r');
  for (auto _ : state) {
    int fd = ::openat(dir_fd, "record.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as failure, and fsync runs only after a full write.
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // The data is synced before the rename, so the final name does not point at unsynced bytes;
    // syncing the folder then makes the rename itself durable.
    ok = ok && ::renameat(dir_fd, "record.tmp", dir_fd, kName.c_str()) == 0 && ::fsync(dir_fd) == 0;
    if (!ok) state.SkipWithError("bare write failed");
  }
  ::close(dir_fd);
  fs::remove_all(folder);
}

int register_all() {
  for (std::size_t size : {std::size_t{4096}, std::size_t{262144}}) {
    // 262144 / 1024 = 256 gives "outgoing record 256 KiB disk".
    std::string row = std::string("outgoing record ") + std::to_string(size / 1024) + " KiB disk";
    benchmark::RegisterBenchmark((row + "/ours").c_str(), write_ours, size);
    benchmark::RegisterBenchmark((row + "/base").c_str(), write_base, size);
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
