#include "src/base/random.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tolva::base {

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
