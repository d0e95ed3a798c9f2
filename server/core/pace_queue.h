// Paced streams waiting for their next turn, earliest first: a binary heap over
// connections that records each one's position in it, so that a connection can leave
// the queue in O(log n) when it closes.
#ifndef TARVIK_SERVER_CORE_PACE_QUEUE_H
#define TARVIK_SERVER_CORE_PACE_QUEUE_H

#include <cstddef>
#include <vector>

#include "connection.h"

namespace tarvik::server {

class pace_queue {
 public:
  bool empty() const { return heap_.empty(); }
  connection *top() const { return heap_.front(); }
  static bool contains(const connection &c) { return c.heap_index != SIZE_MAX; }

  // Queues c by c.pace_at. The heap grows only past its largest size so far.
  void push(connection &c);
  void remove(connection &c);

 private:
  void place(std::size_t index, connection *c);
  void sift_up(std::size_t index);
  void sift_down(std::size_t index);

  std::vector<connection *> heap_;
};

}  // namespace tarvik::server

#endif
