// Listing the module registry (open, lock, read and verify the whole receipt journal) as the journal
// grows to 100, 1,000 and 10,000 receipts, against the 100-receipt listing repeated as many times as the
// journal is larger: a ratio above 1 is growth worse than linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "src/base/json.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"

namespace fs = std::filesystem;
using namespace tolva;
using namespace tolva::constellation;

namespace {

const fs::path kCatalogue = fs::path(TOLVA_BINARY_DIR) / "resources" / "modules";

// A registry root whose journal holds `count` receipts of the clocks module: one install, then holds.
fs::path registry_with(std::size_t count) {
  static std::map<std::size_t, fs::path> made;
  if (auto found = made.find(count); found != made.end()) return found->second;
  std::string pattern = (fs::temp_directory_path() / "tolva-registry-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fs::path root = fs::path(pattern) / "registry";
  auto registry = Registry::open(kCatalogue, root);
  if (!registry) std::abort();
  const auto& row = registry->catalogue.begin()->second;
  auto lock = lock_registry(root);
  auto state = load_journal(*registry);
  if (!lock || !state) std::abort();
  for (std::size_t i = 0; i < count; ++i) {
    Receipt r;
    r.module_id = row.module_id;
    r.module_version = row.module_version;
    r.module_sha256 = row.module_sha256;
    r.instance = 1;
    r.event = i == 0 ? "INSTALL" : "HEALTH_HOLD";
    r.state = "VERIFIED";
    r.health = i == 0 ? "VERIFIED" : "HOLD";
    if (!append(*registry, *state, r)) std::abort();
  }
  if (made.empty()) {
    std::atexit([] {
      for (const auto& [n, path] : made) fs::remove_all(path.parent_path());
    });
  }
  made.emplace(count, root);
  return root;
}

void list_once(const fs::path& root) {
  auto registry = Registry::open(kCatalogue, root);
  if (!registry) std::abort();
  benchmark::DoNotOptimize(registry->list());
}

void ours(benchmark::State& state) {
  const fs::path root = registry_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) list_once(root);
}

void linear(benchmark::State& state) {
  const fs::path root = registry_with(100);
  const auto repeats = state.range(0) / 100;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < repeats; ++i) list_once(root);
  }
}

}  // namespace

BENCHMARK(ours)->Name("registry list 1k receipts/ours")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("registry list 1k receipts/base")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("registry list 10k receipts/ours")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("registry list 10k receipts/base")->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
