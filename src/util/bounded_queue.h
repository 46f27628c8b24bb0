#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

// A first-in, first-out queue of at most `capacity` items between producers and consumers,
// with an end for each side: the producers `close` it when no more items will come (the
// consumers still drain what is queued), a consumer `cancel`s it when the consuming side
// stops (queued items are dropped and every push fails from then on, waking a producer
// that waits for room). Memory stays bounded by the capacity whatever the speeds of the
// two sides. Every member may be called from any thread.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item` at the back, waiting while the queue is full. False, with the item dropped,
  // once the consumer cancelled; pushing after `close` is a caller's mistake and also fails.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    return put(lock, item);
  }

  // Like `push`, but first offers `item` to `merge` together with the last queued item, which
  // it may take in (`merge(back, item)` returns true): then nothing is added, nobody is woken
  // and nobody waits for room. Lets a producer gather small items into larger ones while
  // the consumer is busy, and hand them over one by one while it waits.
  template <class Merge>
  bool push_or_merge(T item, Merge&& merge) {
    std::unique_lock lock(mutex_);
    if (cancelled_ || closed_) {
      return false;
    }
    if (!items_.empty() && merge(items_.back(), item)) {
      return true;
    }
    return put(lock, item);
  }

  // No item will come any more: the consumer gets what is queued, then the end.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // The front item, waiting for one; nothing once the queue is closed and empty, or cancelled.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_ || cancelled_; });
    return take(lock);
  }

  // What `pop_for` found.
  struct Popped {
    std::optional<T> item;  // the front item, when one came in time
    bool ended = false;     // no item will ever come: closed and drained, or cancelled
  };

  // The front item when one is there or comes within `timeout`.
  Popped pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_ || cancelled_; });
    std::optional<T> item = take(lock);
    const bool ended = !item && (closed_ || cancelled_);
    return Popped{std::move(item), ended};
  }

  // The consumer stops listening: queued items are dropped and producers are told.
  void cancel() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      cancelled_flag_.store(true, std::memory_order_release);
      dropped.swap(items_);
      not_empty_.notify_all();
      not_full_.notify_all();
    }
  }

  // True once `cancel` ran. Takes no lock: cheap enough to poll from a progress callback.
  bool cancelled() const noexcept { return cancelled_flag_.load(std::memory_order_acquire); }

 private:
  // Waits for room, then moves `item` to the back; false, with `item` left to the caller,
  // once the queue was cancelled or closed.
  bool put(std::unique_lock<std::mutex>& lock, T& item) {
    not_full_.wait(lock, [&] { return cancelled_ || closed_ || items_.size() < capacity_; });
    if (cancelled_ || closed_) {
      return false;
    }
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (cancelled_ || items_.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::atomic<bool> cancelled_flag_{false};
};

}  // namespace util
