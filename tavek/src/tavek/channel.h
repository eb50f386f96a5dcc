// A bounded multi-producer multi-consumer channel: a queue of at most `capacity` messages
// with any number of Sender and Receiver handles on any threads. Each message is received by
// exactly one receiver, in the order sent.
//
// Handles count themselves: when the last Sender is released the channel is closed for
// receivers (a waiting receive returns nothing once the queue is empty); when the last
// Receiver is released, sends fail at once, and senders waiting for room wake and fail.
// Waits are bounded only by the other side: a send waits while the queue is full and a
// receiver exists; a receive waits while the queue is empty and a sender exists.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/stop.h"

namespace tavek {

enum class TrySend : uint8_t {
  Sent,
  Full,    // dropped: the queue holds `capacity` messages
  Closed,  // dropped: no receiver is left
};

namespace detail {

template <typename T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const size_t capacity;
  size_t senders = 0;
  size_t receivers = 0;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
// A new channel and its first two handles. Stops: "channel capacity must be at least 1".
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity);

// A handle that sends. A moved-from handle may only be assigned to or released.
template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `msg`, waiting while the queue is full. False when no receiver is left: the
  // message is dropped.
  bool send(T msg) {
    {
      std::unique_lock<std::mutex> g(core_->mu);
      core_->not_full.wait(g, [&] { return core_->receivers == 0 || core_->queue.size() < core_->capacity; });
      if (core_->receivers == 0) return false;
      core_->queue.push_back(std::move(msg));
    }
    core_->not_empty.notify_one();
    return true;
  }

  // Queues `msg` without waiting; a full or closed channel drops it.
  TrySend try_send(T msg) {
    {
      std::lock_guard<std::mutex> g(core_->mu);
      if (core_->receivers == 0) return TrySend::Closed;
      if (core_->queue.size() >= core_->capacity) return TrySend::Full;
      core_->queue.push_back(std::move(msg));
    }
    core_->not_empty.notify_one();
    return TrySend::Sent;
  }

  // Messages queued now.
  size_t len() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  void attach() {
    std::lock_guard<std::mutex> g(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard<std::mutex> g(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->not_empty.notify_all();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A handle that receives. A moved-from handle may only be assigned to or released.
template <typename T>
class Receiver {
 public:
  Receiver(const Receiver& o) : core_(o.core_) { attach(); }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() { detach(); }

  // The next message, waiting while the queue is empty; nothing once the queue is empty and
  // no sender is left.
  std::optional<T> recv() {
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> g(core_->mu);
      core_->not_empty.wait(g, [&] { return core_->senders == 0 || !core_->queue.empty(); });
      if (core_->queue.empty()) return std::nullopt;
      out.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    core_->not_full.notify_one();
    return out;
  }

  // The next message without waiting; nothing when the queue is empty.
  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> g(core_->mu);
      if (core_->queue.empty()) return std::nullopt;
      out.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    core_->not_full.notify_one();
    return out;
  }

  size_t len() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  void attach() {
    std::lock_guard<std::mutex> g(core_->mu);
    ++core_->receivers;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard<std::mutex> g(core_->mu);
      last = --core_->receivers == 0;
    }
    if (last) core_->not_full.notify_all();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  QV_CHECK(capacity >= 1, "channel capacity must be at least 1");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tavek
