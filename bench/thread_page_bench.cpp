// A thread page (the newest 50 events of the House journal thread) and a workspace snapshot as the journal
// grows to 1,000, 10,000 and 100,000 events served by the fake House over loopback. Each one asks for the
// whole journal and cuts or counts it here, so its cost follows the journal's length: the time figures set
// it against the same work at 1,000 events repeated as many times as the journal is larger (a ratio near 1
// is linear growth, above it worse than linear), and the memory figures set the most heap one page or
// snapshot holds at once against the size of the House's answer (the ratio is that multiple).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "bench/held_heap.hpp"
#include "src/app/house_commands.hpp"
#include "src/base/executor.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/house/journal_thread_id.hpp"
#include "src/house_client/house_client.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/support/temp_dir.hpp"


using namespace tolva;
using base::Json;

namespace {

// The journal of `count` committed messages, seq 1..count.
std::vector<Json> journal_of(std::size_t count) {
  std::vector<Json> events;
  for (std::size_t i = 1; i <= count; ++i) {
    Json event = Json::object();
    event["seq"] = static_cast<std::uint64_t>(i);
    event["type"] = "user.message.committed";
    event["text"] = "message number " + std::to_string(i) + " of the owner's conversation";
    events.push_back(std::move(event));
  }
  return events;
}

// A House client paired with a fake House whose journal holds `count` events.
struct Connected {
  explicit Connected(std::size_t count) {
    auto opened = house::Desktop::open(tmp.path() / "app");
    if (!opened) std::abort();
    handle = std::make_shared<base::Guarded<house::Desktop>>(std::move(*opened));
    {
      // Released before the first snapshot, which takes the lock itself.
      auto locked = handle->lock();
      if (!locked) std::abort();
      house::Desktop& desktop = **locked;
      if (!desktop.begin_pairing(fake.url(), "bench", fake.fingerprint())) std::abort();
      fake.push_poll(testing::FakeHouse::Poll::Approved);
      if (!desktop.poll_pairing()) std::abort();
      auto id = house::house_journal_thread_id(desktop);
      if (!id) std::abort();
      thread_id = *id;
    }
    fake.set_reply("GET", "/house/status", 200, R"({"mirell_detail":{"open_proposals":1}})");
    std::vector<Json> events = journal_of(count);
    Json whole = Json::object();
    whole["events"] = events;
    whole["head"] = static_cast<std::uint64_t>(count);
    answer_bytes = base::compact_json(whole).size();
    fake.set_journal(static_cast<std::uint64_t>(count), std::move(events));
    snapshot_once();
  }

  void page_once() {
    Json page = app::thread_page_job(handle, thread_id, std::nullopt, app::kThreadPageLimit);
    if (page.value("ok", false) != true) std::abort();
    benchmark::DoNotOptimize(page);
  }

  void snapshot_once() {
    Json snapshot = app::workspace_snapshot_job(handle);
    if (snapshot.value("ok", false) != true) std::abort();
    benchmark::DoNotOptimize(snapshot);
  }

  testing::TempDir tmp;
  testing::FakeHouse fake;
  app::HouseHandle handle;
  std::string thread_id;
  std::size_t answer_bytes = 0;  // the House's answer to a read of the whole journal
};

Connected& connected(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Connected>> made;
  auto& slot = made[count];
  if (!slot) slot = std::make_unique<Connected>(count);
  return *slot;
}

template <void (Connected::*Work)()>
void ours(benchmark::State& state) {
  Connected& house = connected(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) (house.*Work)();
}

template <void (Connected::*Work)()>
void linear(benchmark::State& state) {
  Connected& house = connected(1000);
  const auto repeats = state.range(0) / 1000;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < repeats; ++i) (house.*Work)();
  }
}

// The most heap one call holds at once, above what was held before it.
template <void (Connected::*Work)()>
void peak_heap(benchmark::State& state) {
  Connected& house = connected(static_cast<std::size_t>(state.range(0)));
  std::int64_t most = 0;
  for (auto _ : state) {
    held = 0;
    most_held = 0;
    counting = true;
    (house.*Work)();
    counting = false;
    most = std::max(most, most_held);
  }
  state.counters["most held [bytes]"] = static_cast<double>(most);
}

void answer_size(benchmark::State& state) {
  Connected& house = connected(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(house.answer_bytes);
  state.counters["most held [bytes]"] = static_cast<double>(house.answer_bytes);
}

}  // namespace

#define JOURNAL_FIGURE(label, work, size, arg)                                                              \
  BENCHMARK(ours<&Connected::work>)->Name(label " " size " events/ours")->Arg(arg)->Unit(benchmark::kMillisecond); \
  BENCHMARK(linear<&Connected::work>)->Name(label " " size " events/base")->Arg(arg)->Unit(benchmark::kMillisecond)

#define JOURNAL_MEMORY(label, work, size, arg)                                                                  \
  BENCHMARK(peak_heap<&Connected::work>)->Name(label " memory " size " events/ours")->Arg(arg)->Iterations(3); \
  BENCHMARK(answer_size)->Name(label " memory " size " events/base")->Arg(arg)->Iterations(1)

JOURNAL_FIGURE("thread page", page_once, "1k", 1000);
JOURNAL_FIGURE("thread page", page_once, "10k", 10000);
JOURNAL_FIGURE("thread page", page_once, "100k", 100000);
JOURNAL_FIGURE("workspace snapshot", snapshot_once, "1k", 1000);
JOURNAL_FIGURE("workspace snapshot", snapshot_once, "10k", 10000);
JOURNAL_FIGURE("workspace snapshot", snapshot_once, "100k", 100000);
JOURNAL_MEMORY("thread page", page_once, "1k", 1000);
JOURNAL_MEMORY("thread page", page_once, "10k", 10000);
JOURNAL_MEMORY("thread page", page_once, "100k", 100000);
JOURNAL_MEMORY("workspace snapshot", snapshot_once, "1k", 1000);
JOURNAL_MEMORY("workspace snapshot", snapshot_once, "10k", 10000);
JOURNAL_MEMORY("workspace snapshot", snapshot_once, "100k", 100000);

BENCHMARK_MAIN();
