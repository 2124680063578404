// base's SHA-256 against libsodium's on a module-sized file's bytes (6 MiB) and on a small record.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "src/base/digest.hpp"

namespace {

void ours(benchmark::State& state) {
  // The input is built before the loop, so only hashing is timed.
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(tolva::base::sha256_hex(bytes));
  // Total bytes hashed, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void sodium(benchmark::State& state) {
  // A repeated call returns 1, not an error, so later runs of this function pass the check.
  if (sodium_init() < 0) state.SkipWithError("libsodium unavailable");
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'm');
  unsigned char out[crypto_hash_sha256_BYTES];
  // The digest goes into one reused stack buffer, so this loop allocates nothing itself.
  for (auto _ : state) {
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// 6 << 20 is 6,291,456 bytes and 1 << 10 is 1,024; each size is given to both functions.
BENCHMARK(ours)->Name("sha256 6 MiB/ours")->Arg(6 << 20);
BENCHMARK(sodium)->Name("sha256 6 MiB/base")->Arg(6 << 20);
BENCHMARK(ours)->Name("sha256 1 KiB/ours")->Arg(1 << 10);
BENCHMARK(sodium)->Name("sha256 1 KiB/base")->Arg(1 << 10);

BENCHMARK_MAIN();
