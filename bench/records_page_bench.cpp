// A records list page (50 conversations after a cursor in the middle of the archive) as the archive grows
// to 1,000, 10,000 and 100,000 conversations, read through the real records reader and its child, against
// the 1,000-conversation page repeated as many times as the archive is larger: a ratio above 1 is growth
// worse than linear, and a page that costs the same at every size shows as 1/10 and 1/100. The archives
// are made with the schema the records upgrade creates.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "src/base/child_process.hpp"
#include "src/records/records_archive.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tolva;

namespace {

constexpr std::uint64_t kPage = 50;

const char* kMake = R"(import importlib.util, sqlite3, sys
spec = importlib.util.spec_from_file_location('upgrade', sys.argv[1])
upgrade = importlib.util.module_from_spec(spec)
spec.loader.exec_module(upgrade)
count = int(sys.argv[3])
db = sqlite3.connect(sys.argv[2])
db.executescript(upgrade.SCHEMA)
db.executemany('INSERT INTO archive_meta VALUES (?, ?)',
               [('snapshot_id', 'snap-bench'), ('captured_at_utc', '2024-03-01T12:00:00Z')])
db.executemany('INSERT INTO conversations VALUES (?, ?, ?, ?, ?, ?, ?)',
               (('recc1-%064x' % (i * 7919 % count), '2024-%02d-%02dT%02d:00:00Z' % (1 + i % 12, 1 + i % 28, i % 24),
                 'Conversation %d' % i, 'OWNER_VISIBLE', 'OWNER', 0, 'text of conversation %d ' % i * 8)
                for i in range(count)))
db.commit()
)";

// An archive of `count` conversations and the cursor of the conversation in its middle.
struct Archive {
  explicit Archive(std::size_t count) {
    const auto resources = std::filesystem::path(TOLVA_BINARY_DIR) / "resources";
    const auto store = tmp.path() / "store";
    std::filesystem::create_directories(store);
    base::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    // -B: importing the upgrade script must leave no bytecode folder in the checked records folder.
    spec.args = {"-I", "-B", "-c", kMake, (resources / "local-records/records_upgrade.py").native(),
                 (store / "records.sqlite3").native(), std::to_string(count)};
    auto child = base::ChildProcess::spawn(spec);
    if (!child) std::abort();
    auto status = child->wait();
    if (!status || !status->success()) std::abort();
    archive = records::make_records_archive(resources, store);
    archive.store = store;
    // Walk to the middle once, a page at a time from a first page of half the archive's size.
    auto first = records::list_records(archive, 1, std::nullopt);
    if (!first) std::abort();
    std::string cursor = (*first)["conversations"][0]["conversation_id"].get<std::string>();
    for (std::size_t walked = 1; walked < count / 2;) {
      const std::uint64_t step = std::min<std::uint64_t>(records::kRecordsMaxPageLimit, count / 2 - walked);
      auto page = records::list_records(archive, step, cursor);
      if (!page) std::abort();
      cursor = (*page)["conversations"].back()["conversation_id"].get<std::string>();
      walked += step;
    }
    middle = cursor;
  }

  void page_once() {
    auto page = records::list_records(archive, kPage, middle);
    if (!page || (*page)["conversations"].size() != kPage) std::abort();
    benchmark::DoNotOptimize(page);
  }

  testing::TempDir tmp;
  records::RecordsArchive archive;
  std::string middle;
};

Archive& archive_of(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Archive>> made;
  auto& slot = made[count];
  if (!slot) slot = std::make_unique<Archive>(count);
  return *slot;
}

void ours(benchmark::State& state) {
  Archive& archive = archive_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) archive.page_once();
}

void linear(benchmark::State& state) {
  Archive& archive = archive_of(1000);
  const auto repeats = state.range(0) / 1000;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < repeats; ++i) archive.page_once();
  }
}

}  // namespace

BENCHMARK(ours)->Name("records page 1k rows/ours")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("records page 1k rows/base")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("records page 10k rows/ours")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("records page 10k rows/base")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("records page 100k rows/ours")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("records page 100k rows/base")->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
