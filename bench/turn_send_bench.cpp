// A turn send as the turn store holds 1,000, 10,000 and 50,000 turns, answered by the fake House over
// loopback. Every send checks the whole store on disk again and writes it whole (the store keeps every turn
// and is on disk before the House hears of the turn), so its cost follows the store: linear in the turns
// is the floor, and nothing may grow faster.
//
// Time: one send against the send at 1,000 turns repeated as many times as the store is larger (a ratio
// near 1 is linear growth, above it worse than linear; below it, the fixed part of a send, its House
// round trips, weighs more at 1,000 turns).
// Memory, over a run of sends at each size (the turns they add are a few hundredths of the store):
//   "kept a send": what stays allocated per send (malloc's count), against the bytes the store's text grows
//     by per send: memory per byte of a kept turn;
//   "resident a send": the resident size's growth per send, against the kept growth: the heap grows only
//     with the turns kept when this stays near 1 (at most 2);
//   "most held": the most one send holds allocated at once on its thread above what it held before,
//     against the size of the store's text: a send that built the whole store as a value, or copied every
//     turn, held many times the text; one that reads the text and takes it entry by entry holds about once
//     the text.
// The label of each memory row says how many allocations a send makes.
// The turns of the store are frozen under the thread's consent, as the sends add them: one decision
// context shared by every turn.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "bench/held_heap.hpp"
#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/house_client/house_client.hpp"
#include "src/routing/command_runner.hpp"
#include "src/routing/routing_state.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/fakes/routing_answers.hpp"
#include "tests/routing/routing_fixtures.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/temp_dir.hpp"


using namespace tolva;
using base::Json;

namespace {

constexpr const char* kThread = "thread-main";

// The House's answers: a live state on the route the thread's consent names, and a delivered turn.
testing::FakeHouse::Answer answer(const Json& request) {
  if (request.value("schema", "") == "RC_SEND_TURN_V1") {
    testing::RoutingAnswer delivered = testing::RoutingAnswer::turn(request);
    delivered.set("status", "TERMINAL");
    delivered.set("turn_result", Json{{"turn_id", request["turn_id"]}, {"payload_sha256", request["payload_sha256"]}});
    return {200, delivered.text()};
  }
  Json plain = request;
  plain.erase("route");
  plain.erase("expected_route");
  testing::RoutingAnswer state(plain);
  Json house_state = state.json()["house_state"];
  house_state["active_route"] = routing::testing::route();
  state.set("house_state", house_state);
  return {200, state.text()};
}

// A House client paired with the fake House, and a route-receipts folder whose turn store holds `count`
// turns, loaded as the program loads it at start.
struct Store {
  explicit Store(std::size_t count) {
    auto opened = house::Desktop::open(tmp.path() / "app");
    if (!opened) std::abort();
    desktop.emplace(std::move(*opened));
    if (!desktop->begin_pairing(fake.url(), "bench", fake.fingerprint())) std::abort();
    fake.push_poll(testing::FakeHouse::Poll::Approved);
    if (!desktop->poll_pairing()) std::abort();
    fake.set_routing_handler(answer);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::string binding = routing::routing_binding(desktop->store().device_id, desktop->store().house_id);
    record = routing::Routing::load(folder, binding, true);
    record.thread_grants = {routing::testing::thread_grant(binding, kThread)};
    if (!routing::save_thread_store(record)) std::abort();
    // One real send gives the shape of a kept turn; the store is filled with turns of that shape.
    send_once();
    const routing::Frozen shape = record.turns.begin()->second;
    for (std::size_t i = record.turns.size(); i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "seed-%07zu", i);
      routing::Frozen turn = shape;
      turn.client_message_id = id;
      turn.turn_id = "turn-" + base::json_digest(Json::array({binding, turn.client_message_id}));
      turn.payload_sha256 = base::digest(turn.client_message_id);
      record.turns.emplace(turn.client_message_id, std::move(turn));
    }
    if (!routing::save_turn_store(record)) std::abort();
    record = routing::Routing::load(folder, binding, true);
    if (record.hold || record.turns.size() != count) std::abort();
  }

  void send_once() {
    const Json input{{"client_message_id", "send-" + std::to_string(sent++)},
                     {"thread_id", kThread},
                     {"payload", "Hello, House."}};
    auto reply = routing::run_routing_command("tolva_turn_send", "main", record, *desktop, input, std::nullopt);
    if (!reply || reply->status != "TERMINAL") std::abort();
    benchmark::DoNotOptimize(reply);
    // The fake House keeps a log of every request; it is the House's memory, not ours.
    fake.clear_requests();
  }

  std::uintmax_t text_size() const { return std::filesystem::file_size(folder / std::string(routing::kTurnFileName)); }

  testing::TempDir tmp;
  std::filesystem::path folder = tmp / "route-receipts";
  testing::FakeHouse fake;
  std::optional<house::Desktop> desktop;
  routing::Routing record;
  int sent = 0;
  // The figures of the last memory run, for its baseline row.
  double kept_a_send = 0;
  double text_a_send = 0;
  double text_bytes = 0;
};

Store& store(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Store>> made;
  auto& slot = made[count];
  if (!slot) slot = std::make_unique<Store>(count);
  return *slot;
}

void one_send(benchmark::State& state) {
  Store& s = store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) s.send_once();
}

void linear(benchmark::State& state) {
  Store& s = store(1000);
  const auto repeats = state.range(0) / 1000;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < repeats; ++i) s.send_once();
  }
}

// `state.range(1)` sends after a warm-up of 20 (at 50,000 turns the figures settle past a hundred sends).
void memory_run(benchmark::State& state) {
  Store& s = store(static_cast<std::size_t>(state.range(0)));
  const auto sends = state.range(1);
  for (int i = 0; i < 20; ++i) s.send_once();
  std::int64_t most = 0;
  std::int64_t calls = 0;
  double kept = 0;
  double resident = 0;
  double text = 0;
  for (auto _ : state) {
    const std::int64_t in_use_before = testing::bytes_in_use();
    const auto resident_before = static_cast<std::int64_t>(testing::resident_bytes());
    const auto text_before = static_cast<double>(s.text_size());
    for (std::int64_t i = 0; i < sends; ++i) {
      held = 0;
      most_held = 0;
      allocations = 0;
      counting = true;
      s.send_once();
      counting = false;
      most = std::max(most, most_held);
      calls += allocations;
    }
    kept = static_cast<double>(testing::bytes_in_use() - in_use_before) / static_cast<double>(sends);
    resident = static_cast<double>(static_cast<std::int64_t>(testing::resident_bytes()) - resident_before) /
               static_cast<double>(sends);
    text = (static_cast<double>(s.text_size()) - text_before) / static_cast<double>(sends);
  }
  s.kept_a_send = kept;
  s.text_a_send = text;
  s.text_bytes = static_cast<double>(s.text_size());
  state.counters["kept a send [bytes]"] = kept;
  state.counters["resident a send [bytes]"] = resident;
  state.counters["most held [bytes]"] = static_cast<double>(most);
  state.SetLabel(std::to_string(calls / sends) + " allocations a send over " + std::to_string(sends) + " sends");
}

void memory_base(benchmark::State& state) {
  Store& s = store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.kept_a_send);
  state.counters["kept a send [bytes]"] = s.text_a_send;
  state.counters["resident a send [bytes]"] = s.kept_a_send;
  state.counters["most held [bytes]"] = s.text_bytes;
}

}  // namespace

#define TURN_SEND(size, arg, sends)                                                                          \
  BENCHMARK(one_send)->Name("turn send " size " turns/ours")->Arg(arg)->Unit(benchmark::kMillisecond);        \
  BENCHMARK(linear)->Name("turn send " size " turns/base")->Arg(arg)->Unit(benchmark::kMillisecond);          \
  BENCHMARK(memory_run)->Name("turn send memory " size " turns/ours")->Args({arg, sends})->Iterations(1);     \
  BENCHMARK(memory_base)->Name("turn send memory " size " turns/base")->Arg(arg)->Iterations(1)

TURN_SEND("1,000", 1000, 200);
TURN_SEND("10,000", 10000, 100);
TURN_SEND("50,000", 50000, 100);

BENCHMARK_MAIN();
