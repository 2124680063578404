// A module list on an open registry handle as the receipt journal grows to 1,000, 10,000 and 100,000
// receipts, against the same list over an empty journal. The journal is written directly (each line
// sealed and chained as `append` would) and verified once by opening the handle, as the application does
// at start; every list after that is what the page asks for.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"

namespace fs = std::filesystem;
using namespace tolva;
using namespace tolva::constellation;

namespace {

const fs::path kCatalogue = fs::path(TOLVA_BINARY_DIR) / "resources" / "modules";

// The next receipt of a module that cycles through install, permissions, binding, a hold and removal, so
// the lines carry what real ones do (bound permissions among them) and no module is left running.
Receipt next_receipt(const CatalogueRow& row, std::uint64_t step) {
  Receipt r;
  r.module_id = row.module_id;
  r.module_version = row.module_version;
  r.module_sha256 = row.module_sha256;
  r.instance = step / 5 + 1;
  switch (step % 5) {
    case 0: r.event = "INSTALL", r.state = "VERIFIED", r.health = "VERIFIED"; break;
    case 1: r.event = "AWAIT_PERMISSIONS", r.state = "PERMISSIONS", r.health = "AWAITING_PERMISSIONS"; break;
    case 2: r.event = "BIND", r.state = "BOUND", r.health = "BOUND"; break;
    case 3: r.event = "HEALTH_HOLD", r.state = "BOUND", r.health = "HOLD"; break;
    default: r.event = "REMOVE", r.state = "DISCONNECTED", r.health = "STOPPED", r.removed = true; break;
  }
  if (step % 5 >= 2) r.permissions = {row.module_id + ".local_store", row.module_id + ".zones"};
  return r;
}

// A registry root whose journal holds `count` receipts, alternating between the catalogue's modules.
fs::path registry_with(std::size_t count) {
  static std::map<std::size_t, fs::path> made;
  if (auto found = made.find(count); found != made.end()) return found->second;
  std::string pattern = (fs::temp_directory_path() / "tolva-receipt-growth-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fs::path root = fs::path(pattern) / "registry";
  auto registry = Registry::open(kCatalogue, root);
  if (!registry) std::abort();
  std::vector<const CatalogueRow*> rows;
  for (const auto& [id, row] : registry->catalogue) rows.push_back(&row);
  std::string journal;
  std::string previous(64, '0');
  for (std::size_t i = 0; i < count; ++i) {
    Receipt r = next_receipt(*rows[i % rows.size()], i / rows.size());
    r.schema = std::string(kReceiptSchema);
    r.sequence = i + 1;
    r.previous_sha256 = previous;
    r.timestamp_ns = std::to_string(1'800'000'000'000'000'000ULL + i);
    r.receipt_sha256 = receipt_digest(r).value();
    previous = r.receipt_sha256;
    journal += base::canonical_json(receipt_value(r)).value() + "\n";
  }
  // The head stays at the empty journal; the first load rolls it forward.
  auto file = open_private_file(root / kJournalFile, false);
  if (!file || !base::write_all(file->get(), journal)) std::abort();
  if (made.empty()) {
    std::atexit([] {
      for (const auto& [n, path] : made) fs::remove_all(path.parent_path());
    });
  }
  made.emplace(count, root);
  return root;
}

void list_at(benchmark::State& state, std::size_t count) {
  const fs::path root = registry_with(count);
  auto registry = Registry::open(kCatalogue, root);
  if (!registry) std::abort();
  if (registry->list().contains("error")) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(registry->list());
}

void ours(benchmark::State& state) { list_at(state, static_cast<std::size_t>(state.range(0))); }
void empty(benchmark::State& state) { list_at(state, 0); }

}  // namespace

BENCHMARK(ours)->Name("module list, 1k receipts/ours")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(empty)->Name("module list, 1k receipts/base")->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("module list, 10k receipts/ours")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(empty)->Name("module list, 10k receipts/base")->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("module list, 100k receipts/ours")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(empty)->Name("module list, 100k receipts/base")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
