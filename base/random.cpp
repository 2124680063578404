#include "base/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstdio>

namespace tolva::base {

std::string RandomSource::bytes(std::size_t count) {
  std::string out(count, '\0');
  fill(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  // sodium_init is idempotent and thread-safe; without it randombytes may not be seeded.
  if (sodium_init() < 0) {
    std::fputs("libsodium could not be initialised\n", stderr);
    std::abort();
  }
  randombytes_buf(out.data(), out.size());
}

RandomSource& system_random() {
  // Never destroyed, for the same reason as the system clock.
  static SystemRandom* source = new SystemRandom;
  return *source;
}

}  // namespace tolva::base
