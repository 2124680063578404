// A thread page (the newest 50 events of the House journal thread) as the journal grows to 1,000, 10,000
// and 100,000 events served by the fake House over loopback, against the 1,000-event page repeated as many
// times as the journal is larger: a ratio above 1 is growth worse than linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "src/base/executor.hpp"
#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/house_client/house_client.hpp"
#include "src/app/house_commands.hpp"
#include "src/house/journal_thread_id.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tolva;
using base::Json;

namespace {

// The journal answer of `count` committed messages, seq 1..count.
std::string journal_of(std::size_t count) {
  Json events = Json::array();
  for (std::size_t i = 1; i <= count; ++i) {
    Json event = Json::object();
    event["seq"] = static_cast<std::uint64_t>(i);
    event["type"] = "user.message.committed";
    event["text"] = "message number " + std::to_string(i) + " of the owner's conversation";
    events.push_back(std::move(event));
  }
  Json thread = Json::object();
  thread["events"] = std::move(events);
  thread["head"] = static_cast<std::uint64_t>(count);
  return base::compact_json(thread);
}

// A House client paired with a fake House whose journal holds `count` events.
struct Connected {
  explicit Connected(std::size_t count) {
    auto opened = house::Desktop::open(tmp.path() / "app");
    if (!opened) std::abort();
    handle = std::make_shared<base::Guarded<house::Desktop>>(std::move(*opened));
    auto locked = handle->lock();
    if (!locked) std::abort();
    house::Desktop& desktop = **locked;
    if (!desktop.begin_pairing(fake.url(), "bench", fake.fingerprint())) std::abort();
    fake.push_poll(testing::FakeHouse::Poll::Approved);
    if (!desktop.poll_pairing()) std::abort();
    auto id = house::house_journal_thread_id(desktop);
    if (!id) std::abort();
    thread_id = *id;
    fake.set_reply("GET", "/tolva/thread", 200, journal_of(count));
  }

  void page_once() {
    Json page = app::thread_page_job(handle, thread_id, std::nullopt, app::kThreadPageLimit);
    if (page.value("ok", false) != true) std::abort();
    benchmark::DoNotOptimize(page);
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

void ours(benchmark::State& state) {
  Connected& house = connected(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) house.page_once();
}

void linear(benchmark::State& state) {
  Connected& house = connected(1000);
  const auto repeats = state.range(0) / 1000;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < repeats; ++i) house.page_once();
  }
}

}  // namespace

BENCHMARK(ours)->Name("thread page 1k events/ours")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("thread page 1k events/base")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("thread page 10k events/ours")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("thread page 10k events/base")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("thread page 100k events/ours")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(linear)->Name("thread page 100k events/base")->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
