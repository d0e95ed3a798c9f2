/*
 * Keeps a binary min-heap on pace_at in which slot and heap_index change together. A queued
 * connection's pace_at must stay fixed, since nothing here re-sorts it.
 */
#include "pace_queue.h"

namespace tarvik::server {

void pace_queue::place(std::size_t index, connection *c) {
  heap_[index] = c;
  c->heap_index = index;
}

void pace_queue::sift_up(std::size_t index) {
  connection *c = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (heap_[parent]->pace_at <= c->pace_at) {
      break;
    }
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, c);
}

void pace_queue::sift_down(std::size_t index) {
  connection *c = heap_[index];
  const std::size_t n = heap_.size();
  while (true) {
    std::size_t child = 2 * index + 1;
    if (child >= n) {
      break;
    }
    if (child + 1 < n && heap_[child + 1]->pace_at < heap_[child]->pace_at) {
      ++child;
    }
    if (c->pace_at <= heap_[child]->pace_at) {
      break;
    }
    place(index, heap_[child]);
    index = child;
  }
  place(index, c);
}

void pace_queue::push(connection &c) {
  heap_.push_back(&c);
  c.heap_index = heap_.size() - 1;
  sift_up(c.heap_index);
}

void pace_queue::remove(connection &c) {
  if (!contains(c)) {
    return;
  }
  const std::size_t index = c.heap_index;
  c.heap_index = SIZE_MAX;
  connection *last = heap_.back();
  heap_.pop_back();
  // c held the last slot, so it is gone already; placing it again would write past the end.
  if (last == &c) {
    return;
  }
  place(index, last);
  // The moved element may come from another branch, earlier than its new parent or later than its
  // new children. At most one of the two sifts moves it.
  sift_up(index);
  sift_down(last->heap_index);
}

}  // namespace tarvik::server
