// Open connections per client address, in a table whose size is fixed at start, so
// that counting a connection never allocates. Not thread-safe: the caller locks.
#ifndef TARVIK_SERVER_CORE_ADDRESS_TABLE_H
#define TARVIK_SERVER_CORE_ADDRESS_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client_address.h"

namespace tarvik::server {

class address_table {
 public:
  // Room for `max_entries` different addresses at once (the table keeps at least half
  // of its slots free, so that probes stay short).
  explicit address_table(std::size_t max_entries);

  // Counts one more connection for `key`, unless it has `limit` already (limit <= 0:
  // no limit) or the table is full. Returns whether it was counted.
  bool try_increment(const address_key &key, int limit);

  // Counts one connection less; the address leaves the table at zero.
  void decrement(const address_key &key);

  int count(const address_key &key) const;
  std::size_t size() const { return used_; }

 private:
  struct slot {
    address_key key;
    int count = 0;  // 0: the slot is free
  };

  std::size_t home_of(const address_key &key) const;
  std::size_t find(const address_key &key) const;  // index, or slots_.size() if absent

  std::vector<slot> slots_;
  std::size_t mask_ = 0;
  std::size_t max_entries_ = 0;
  std::size_t used_ = 0;
  // Random per table, so that nobody can pick addresses that collide on purpose.
  std::uint64_t seed_ = 0;
};

}  // namespace tarvik::server

#endif
