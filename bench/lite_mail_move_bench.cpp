// The lite program's first start carries the free channel's mail into the recovered-mail store: the typed
// mail phase stages the spool, verifies it, prepares the store and imports every item through its stage
// slot, two ledger rewrites and the publication, then rebuilds the terminal result. It runs before the
// window appears. Figures at 10, 100 and 1,000 mail items (House and native reply drafts, then outgoing
// messages), against the floor: the bytes the phase leaves (the spool and the store) copied as new files,
// each synced, and their folders synced.
//
// The "io" rows carry what the phase reads and writes through system calls (/proc/self/io) as figures,
// and beside them (in the program's own output) its fsync calls and its read and write calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "src/base/fs_seam.hpp"
#include "tests/mail_transfer/lite_mail_home.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tolva;
namespace fs = std::filesystem;

namespace {

// A data home with `items` House reply drafts in the free channel, and what the driver holds.
class Home : public migration::testing::LiteMailHome {
 public:
  explicit Home(int items) {
    migration::testing::write_free_mail_items(free_root(), migration::testing::kFreeDeviceId, items);
    hold();
    if (!lease_ || !source_ || !destination_) std::abort();
  }
  void TestBody() override {}

  void move() {
    auto done = run_phase();
    if (!done || !*done) {
      std::fprintf(stderr, "mail phase failed: %s\n", done ? "not done" : done.error().c_str());
      std::abort();
    }
  }

  // The folders the phase left: the spool and the store.
  std::vector<fs::path> folders() const { return {spool(), store()}; }
};

// What one process did through system calls, from /proc/self/io, and its fsync calls (the seam counts
// every sync of the private-file layer).
struct Io {
  std::map<std::string, double> fields;

  static Io now() {
    Io io;
    std::ifstream in("/proc/self/io");
    std::string key;
    double value = 0;
    while (in >> key >> value) io.fields[key.substr(0, key.size() - 1)] = value;
    return io;
  }
  double operator[](const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? 0 : it->second;
  }
};

std::atomic<std::uint64_t> g_syncs{0};

void count_syncs() {
  base::set_fs_call_hook([](base::FsCall call, std::uint64_t) {
    if (call == base::FsCall::sync) g_syncs.fetch_add(1);
    return 0;
  });
}

void sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::abort();
  g_syncs.fetch_add(1);
  ::close(fd);
}

// The floor: every file of `folders` copied into a fresh folder and synced, then the folder synced.
void copy_synced(const std::vector<fs::path>& folders, const fs::path& into) {
  for (const auto& folder : folders) {
    const fs::path target = into / folder.filename();
    fs::create_directory(target);
    for (const auto& entry : fs::directory_iterator(folder)) {
      const fs::path to = target / entry.path().filename();
      fs::copy_file(entry.path(), to);
      sync_path(to, O_RDONLY);
    }
    sync_path(target, O_RDONLY | O_DIRECTORY);
  }
  sync_path(into, O_RDONLY | O_DIRECTORY);
}

void add_io(benchmark::State& state, const Io& before, const Io& after, std::uint64_t syncs, bool as_figures) {
  const double runs = static_cast<double>(state.iterations());
  const auto per_run = [&](const char* key) { return (after[key] - before[key]) / runs; };
  if (as_figures) {
    state.counters["read [bytes]"] = per_run("rchar");
    state.counters["written [bytes]"] = per_run("wchar");
  }
  state.counters["fsyncs"] = static_cast<double>(syncs) / runs;
  state.counters["read calls"] = per_run("syscr");
  state.counters["write calls"] = per_run("syscw");
}

// One move per iteration on a fresh home; the home's making is not timed.
void ours(benchmark::State& state, bool io) {
  count_syncs();
  Io before;
  Io after;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<Home>(static_cast<int>(state.range(0)));
    const Io start = Io::now();
    const std::uint64_t synced = g_syncs.load();
    state.ResumeTiming();
    home->move();
    state.PauseTiming();
    const Io end = Io::now();
    syncs += g_syncs.load() - synced;
    for (const auto& [key, value] : end.fields) after.fields[key] += value - start[key];
    home.reset();
    state.ResumeTiming();
  }
  add_io(state, before, after, syncs, io);
}

void floor(benchmark::State& state, bool io) {
  count_syncs();
  Home home(static_cast<int>(state.range(0)));
  home.move();
  Io before;
  Io after;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto into = std::make_unique<tolva::testing::TempDir>();
    const Io start = Io::now();
    const std::uint64_t synced = g_syncs.load();
    state.ResumeTiming();
    copy_synced(home.folders(), into->path());
    state.PauseTiming();
    const Io end = Io::now();
    syncs += g_syncs.load() - synced;
    for (const auto& [key, value] : end.fields) after.fields[key] += value - start[key];
    into.reset();
    state.ResumeTiming();
  }
  add_io(state, before, after, syncs, io);
}

void ours_time(benchmark::State& state) { ours(state, false); }
void ours_io(benchmark::State& state) { ours(state, true); }
void floor_time(benchmark::State& state) { floor(state, false); }
void floor_io(benchmark::State& state) { floor(state, true); }

}  // namespace

#define MOVE_ROWS(label, items)                                                                          \
  BENCHMARK(ours_time)->Name("lite mail move " label "/ours")->Arg(items)->Unit(benchmark::kMillisecond); \
  BENCHMARK(floor_time)->Name("lite mail move " label "/base")->Arg(items)->Unit(benchmark::kMillisecond); \
  BENCHMARK(ours_io)->Name("lite mail move " label " io/ours")->Arg(items)->Iterations(1);                \
  BENCHMARK(floor_io)->Name("lite mail move " label " io/base")->Arg(items)->Iterations(1)

MOVE_ROWS("10 items", 10);
MOVE_ROWS("100 items", 100);
MOVE_ROWS("1,000 items", 1000);

BENCHMARK_MAIN();
