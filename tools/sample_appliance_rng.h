// tools/sample_appliance_rng.h: the generator's one source of randomness,
// a fixed algorithm so that a seed gives the same tree on every platform.
#pragma once

#include <cstdint>

namespace audit::tools {

// splitmix64: tiny, fast and defined to the bit (unlike the distributions of
// <random>, whose output differs between standard libraries).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // A value in [0, bound); 0 when bound is 0. The multiply-shift keeps the
  // bias far below anything a sample tree could show.
  std::uint32_t below(std::uint32_t bound) {
    return static_cast<std::uint32_t>(((next() >> 32) * bound) >> 32);
  }

  // A value in [low, high].
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + below(high - low + 1);
  }

  // True with probability percent / 100.
  bool chance(std::uint32_t percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// A seed for one part of the tree (a day, a section), derived from the main
// seed so that parts do not depend on how much randomness the others used.
inline std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t part) {
  Rng mix(seed ^ (part * 0xD1B54A32D192ED03ULL));
  return mix.next();
}

}  // namespace audit::tools
