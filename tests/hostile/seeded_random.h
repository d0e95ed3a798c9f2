// A small deterministic random source (splitmix64), so that one seed always replays
// the same hostile run on every machine and compiler.
#ifndef TARVIK_TESTS_HOSTILE_SEEDED_RANDOM_H
#define TARVIK_TESTS_HOSTILE_SEEDED_RANDOM_H

#include <cstdint>

namespace tarvik_hostile {

class seeded_random {
 public:
  explicit seeded_random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // A whole number from lo to hi, both included.
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<std::int64_t>(next() % span);
  }

  // True with the given chance, 0.0 to 1.0.
  bool chance(double share) {
    return static_cast<double>(next() >> 11) / 9007199254740992.0 < share;
  }

 private:
  std::uint64_t state_;
};

}  // namespace tarvik_hostile

#endif
