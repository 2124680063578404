#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tolva::base {

// Source of random bytes. Production uses the system's random source; tests inject a fixed sequence.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::string bytes(std::size_t count) {
    std::string out(count, '\0');
    fill(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return out;
  }
};

// The operating system's random source (libsodium's randombytes).
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The process-wide system random source.
RandomSource& system_random();

}  // namespace tolva::base
