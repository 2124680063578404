// The owner's local drafts as they grow to 1,000, 10,000 and 50,000: `app_state` (its answer as the page
// receives it), one `save_draft` and a start of the House client, each against the same work at 1,000
// drafts repeated as many times as the store is larger. A ratio of 1 is linear growth; below 1 is growth
// slower than the store. scripts/bench prints each figure's growth exponent.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "src/app/house_commands.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/house_client/house_client.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tolva;
using base::Json;

namespace {

// A client whose drafts.json holds `count` drafts as the client writes them.
struct Store {
  explicit Store(std::size_t count) {
    {
      auto opened = house::Desktop::open(folder());
      if (!opened) std::abort();
    }
    std::vector<Json> list;
    for (std::size_t i = 0; i < count; ++i) {
      Json draft = Json::object();
      draft["client_msg_id"] = "00000000" + std::to_string(10000000 + i);
      draft["saved_at"] = 1800000000 + i;
      draft["state"] = "LOCAL_DRAFT_NOT_SENT";
      draft["text"] = "Draft number " + std::to_string(i) +
                      ": remind me to book the car in for its service before the trip, and ask about the tyres.";
      list.push_back(std::move(draft));
    }
    testing::write_file(folder() / "drafts.json", base::pretty_json(Json(list)), 0600);
    auto opened = house::Desktop::open(folder());
    if (!opened) std::abort();
    handle = std::make_shared<base::Guarded<house::Desktop>>(std::move(*opened));
    // The first save after a start checks that the file is in the written form (one full write-out);
    // the figures are those of the saves after it.
    save();
  }
  std::filesystem::path folder() const { return tmp.path() / "app"; }

  void app_state() {
    Json answer = app::app_state_job(handle);
    benchmark::DoNotOptimize(base::compact_json(answer));
  }
  void save() {
    Json answer = app::save_draft_job("one more draft to keep", handle);
    if (answer.value("ok", false) != true) std::abort();
    benchmark::DoNotOptimize(base::compact_json(answer));
  }
  void start() {
    auto opened = house::Desktop::open(folder());
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened);
  }

  testing::TempDir tmp;
  app::HouseHandle handle;
};

Store& store(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Store>> made;
  auto& slot = made[count];
  if (!slot) slot = std::make_unique<Store>(count);
  return *slot;
}

template <void (Store::*Work)()>
void ours(benchmark::State& state) {
  Store& s = store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) (s.*Work)();
}

template <void (Store::*Work)()>
void linear(benchmark::State& state) {
  Store& s = store(1000);
  const auto repeats = state.range(0) / 1000;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < repeats; ++i) (s.*Work)();
  }
}

// Saves grow the store by one draft each: a few per size keep it at its size.
constexpr int kSaves = 4;

}  // namespace

#define DRAFTS_FIGURE(label, work, size, arg, ...)                                                          \
  BENCHMARK(ours<&Store::work>)->Name("drafts " label " " size " drafts/ours")->Arg(arg)->Unit(benchmark::kMillisecond) \
      __VA_ARGS__;                                                                                           \
  BENCHMARK(linear<&Store::work>)->Name("drafts " label " " size " drafts/base")->Arg(arg)->Unit(benchmark::kMillisecond) \
      __VA_ARGS__

DRAFTS_FIGURE("app_state", app_state, "1k", 1000);
DRAFTS_FIGURE("app_state", app_state, "10k", 10000);
DRAFTS_FIGURE("app_state", app_state, "50k", 50000);
DRAFTS_FIGURE("save", save, "1k", 1000, ->Iterations(kSaves));
DRAFTS_FIGURE("save", save, "10k", 10000, ->Iterations(kSaves));
DRAFTS_FIGURE("save", save, "50k", 50000, ->Iterations(kSaves));
DRAFTS_FIGURE("start", start, "1k", 1000);
DRAFTS_FIGURE("start", start, "10k", 10000);
DRAFTS_FIGURE("start", start, "50k", 50000);

BENCHMARK_MAIN();
