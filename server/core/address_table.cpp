/*
 * Counts are kept in a hash table with linear probing: a search starts at a key's home slot and
 * steps forward, wrapping at the end, until it meets the key or a free slot. A free slot therefore
 * proves that the key is absent, and decrement() keeps this true by closing the gap that an
 * emptied slot would leave.
 */
#include "address_table.h"

#include <sys/random.h>

#include <cstring>

namespace tarvik::server {

namespace {

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // Without kernel randomness the table still works; only the seed is weaker.
    seed = reinterpret_cast<std::uintptr_t>(&seed) ^ 0x5DEECE66DULL;
  }
  return seed;
}

}  // namespace

address_table::address_table(std::size_t max_entries)
    : max_entries_(max_entries), seed_(random_seed()) {
  // A power of two lets a mask replace the modulo: 20 entries need 40 slots and get 64, with mask
  // 63.
  std::size_t capacity = 16;
  while (capacity < 2 * max_entries) {
    capacity *= 2;
  }
  slots_.resize(capacity);
  mask_ = capacity - 1;
}

std::size_t address_table::home_of(const address_key &key) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  // The halves are mixed in turn because either may be constant: IPv4 keys share their first 8
  // bytes, and IPv6 keys have zeros in the last 8.
  return static_cast<std::size_t>(mix(mix(high ^ seed_) ^ low)) & mask_;
}

std::size_t address_table::find(const address_key &key) const {
  for (std::size_t i = home_of(key), n = 0; n < slots_.size(); i = (i + 1) & mask_, ++n) {
    if (slots_[i].count == 0) {
      return slots_.size();
    }
    if (slots_[i].key == key) {
      return i;
    }
  }
  return slots_.size();
}

bool address_table::try_increment(const address_key &key, int limit) {
  for (std::size_t i = home_of(key), n = 0; n < slots_.size(); i = (i + 1) & mask_, ++n) {
    slot &s = slots_[i];
    if (s.count == 0) {
      // Only a new key needs room; a full table still counts further connections for keys it
      // holds.
      if (used_ >= max_entries_) {
        return false;
      }
      s.key = key;
      s.count = 1;
      ++used_;
      return true;
    }
    if (s.key == key) {
      if (limit > 0 && s.count >= limit) {
        return false;
      }
      ++s.count;
      return true;
    }
  }
  return false;
}

void address_table::decrement(const address_key &key) {
  std::size_t hole = find(key);
  if (hole == slots_.size()) {
    return;
  }
  if (--slots_[hole].count > 0) {
    return;
  }
  --used_;
  // Linear probing without tombstones: pull later entries of the same run back into
  // the hole when their home slot allows it, so that every lookup still finds them.
  for (std::size_t j = (hole + 1) & mask_; slots_[j].count != 0; j = (j + 1) & mask_) {
    const std::size_t home = home_of(slots_[j].key);
    // An entry stays if its home lies after the hole and no later than j, going round the end.
    // With 16 slots, hole 15 and j 0, home 15 moves and home 0 stays.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      slots_[j].count = 0;
      hole = j;
    }
  }
  slots_[hole].count = 0;
}

int address_table::count(const address_key &key) const {
  const std::size_t i = find(key);
  return i == slots_.size() ? 0 : slots_[i].count;
}

}  // namespace tarvik::server
