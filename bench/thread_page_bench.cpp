// A thread page (the newest 50 events of the House journal thread) and a workspace snapshot as the journal
// grows to 1,000, 10,000 and 100,000 events served by the fake House over loopback, against the same work
// at 1,000 events repeated as many times as the journal is larger: a ratio above 1 is growth worse than
// linear, well below 1 a cost that does not follow the journal's length.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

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
    fake.set_journal(static_cast<std::uint64_t>(count), journal_of(count));
    snapshot_once();
  }

  void page_once() {
    Json page = app::thread_page_job(handle, thread_id, std::nullopt, app::kThreadPageLimit);
    if (page.value("ok", false) != true) std::abort();
    benchmark::DoNotOptimize(page);
  }

  // A snapshot after the first: its counts kept from the snapshot made when the journal was set.
  void snapshot_later() { snapshot_once(); }
  // The first snapshot of a start, which reads the journal whole.
  void snapshot_first() {
    {
      auto locked = handle->lock();
      if (!locked) std::abort();
      (**locked).journal_tally().reset();
    }
    snapshot_once();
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

}  // namespace

#define JOURNAL_FIGURE(label, work, size, arg)                                                              \
  BENCHMARK(ours<&Connected::work>)->Name(label " " size " events/ours")->Arg(arg)->Unit(benchmark::kMillisecond); \
  BENCHMARK(linear<&Connected::work>)->Name(label " " size " events/base")->Arg(arg)->Unit(benchmark::kMillisecond)

JOURNAL_FIGURE("thread page", page_once, "1k", 1000);
JOURNAL_FIGURE("thread page", page_once, "10k", 10000);
JOURNAL_FIGURE("thread page", page_once, "100k", 100000);
JOURNAL_FIGURE("workspace snapshot", snapshot_later, "1k", 1000);
JOURNAL_FIGURE("workspace snapshot", snapshot_later, "10k", 10000);
JOURNAL_FIGURE("workspace snapshot", snapshot_later, "100k", 100000);
JOURNAL_FIGURE("first workspace snapshot", snapshot_first, "1k", 1000);
JOURNAL_FIGURE("first workspace snapshot", snapshot_first, "10k", 10000);
JOURNAL_FIGURE("first workspace snapshot", snapshot_first, "100k", 100000);

BENCHMARK_MAIN();
