// The strict JSON reader against nlohmann's parser, and our writers against nlohmann's dump, on three
// documents: a 10 MB array of small objects, a string-heavy document and a document nested 100 deep.
#include <benchmark/benchmark.h>

#include <string>

#include "src/base/json.hpp"

using tolva::base::Json;

namespace {

std::string small_objects() {
  std::string text = "[";
  for (int i = 0; text.size() < 10'000'000; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
            R"(","ok":true,"ratio":)" + std::to_string(i % 1000) + ".25" + R"(,"tags":["a","b"],"parent":null})";
  }
  return text + "]";
}

std::string string_heavy() {
  std::string text = "[";
  for (int i = 0; text.size() < 4'000'000; ++i) {
    if (i) text += ',';
    text += "\"";
    for (int j = 0; j < 20; ++j) text += "Some words of a message, with \\\"quotes\\\", \\u00e9 and \\n lines. ";
    text += "\"";
  }
  return text + "]";
}

std::string deep() {
  // 50 objects each holding an array: 100 containers open at the innermost value.
  std::string text;
  for (int i = 0; i < 50; ++i) text += R"({"level":[1,2.5,"x",)";
  text += "null";
  for (int i = 0; i < 50; ++i) text += "]}";
  // Two thousand of them side by side in one object, so one iteration is long enough to time.
  std::string many = "{";
  for (int i = 0; i < 2000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + text;
  return many + "}";
}

const std::string& document(int which) {
  static const std::string docs[] = {small_objects(), string_heavy(), deep()};
  return docs[which];
}

const char* kNames[] = {"small objects 10MB", "string heavy 4MB", "depth 100"};

// Both readers build the same nlohmann value, whose destruction (the same code for both) is not timed.
// One untimed read comes first: the first read of a process pays the page faults of its whole heap
// (hundreds of MiB for the large document), which would go to whichever reader happens to run first.
template <class Read>
void read(benchmark::State& state, int which, Read reader) {
  const auto& text = document(which);
  { [[maybe_unused]] auto warm = reader(text); }
  for (auto _ : state) {
    auto value = reader(text);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    { [[maybe_unused]] auto gone = std::move(value); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_ours(benchmark::State& state, int which) {
  read(state, which, [](const std::string& text) { return tolva::base::parse_strict_value(text); });
}

void read_base(benchmark::State& state, int which) {
  read(state, which, [](const std::string& text) { return Json::parse(text, nullptr, false); });
}

template <class Write>
void write(benchmark::State& state, int which, Write writer) {
  const Json value = Json::parse(document(which), nullptr, false);
  for (auto _ : state) benchmark::DoNotOptimize(writer(value));
}

int register_all() {
  for (int which = 0; which < 3; ++which) {
    std::string row = kNames[which];
    benchmark::RegisterBenchmark(("json read " + row + "/ours").c_str(), read_ours, which);
    benchmark::RegisterBenchmark(("json read " + row + "/base").c_str(), read_base, which);
    benchmark::RegisterBenchmark(("json canonical write " + row + "/ours").c_str(), [which](benchmark::State& s) {
      write(s, which, [](const Json& v) { return tolva::base::canonical_json(v); });
    });
    benchmark::RegisterBenchmark(("json canonical write " + row + "/base").c_str(), [which](benchmark::State& s) {
      write(s, which, [](const Json& v) { return v.dump(); });
    });
    benchmark::RegisterBenchmark(("json compact write " + row + "/ours").c_str(), [which](benchmark::State& s) {
      write(s, which, [](const Json& v) { return tolva::base::compact_json(v); });
    });
    benchmark::RegisterBenchmark(("json compact write " + row + "/base").c_str(), [which](benchmark::State& s) {
      write(s, which, [](const Json& v) { return v.dump(); });
    });
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
