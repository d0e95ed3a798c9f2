// A doubly linked list threaded through its elements, so that putting a connection on
// a timer list or the ready list never allocates. An element may sit on several lists
// at once, one per link member.
#ifndef TARVIK_SERVER_CORE_INTRUSIVE_LIST_H
#define TARVIK_SERVER_CORE_INTRUSIVE_LIST_H

#include <cstddef>

namespace tarvik::server {

template <typename T>
struct list_link {
  T *prev = nullptr;
  T *next = nullptr;
  bool linked = false;
};

template <typename T, list_link<T> T::*Link>
class intrusive_list {
 public:
  intrusive_list() = default;
  intrusive_list(const intrusive_list &) = delete;
  intrusive_list &operator=(const intrusive_list &) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  T *front() const { return head_; }
  static bool contains(const T &item) { return (item.*Link).linked; }
  T *back() const { return tail_; }
  // The item after `item` in its list, or nullptr at the end.
  static T *next(const T &item) { return (item.*Link).next; }
  // The item before `item` in its list, or nullptr at the start.
  static T *prev(const T &item) { return (item.*Link).prev; }

  void push_back(T &item) {
    list_link<T> &link = item.*Link;
    link.prev = tail_;
    link.next = nullptr;
    link.linked = true;
    if (tail_ != nullptr) {
      (tail_->*Link).next = &item;
    } else {
      head_ = &item;
    }
    tail_ = &item;
    ++size_;
  }

  // Does nothing for an item that is not on a list of this link.
  void remove(T &item) {
    list_link<T> &link = item.*Link;
    if (!link.linked) {
      return;
    }
    if (link.prev != nullptr) {
      (link.prev->*Link).next = link.next;
    } else {
      head_ = link.next;
    }
    if (link.next != nullptr) {
      (link.next->*Link).prev = link.prev;
    } else {
      tail_ = link.prev;
    }
    link = list_link<T>{};
    --size_;
  }

  T *pop_front() {
    T *item = head_;
    if (item != nullptr) {
      remove(*item);
    }
    return item;
  }

 private:
  T *head_ = nullptr;
  T *tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarvik::server

#endif
