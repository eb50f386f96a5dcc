// A bounded multi-producer multi-consumer channel: a queue of at most `capacity` messages
// with any number of Sender and Receiver handles on any threads. Each message is received by
// exactly one receiver, in the order sent.
//
// Handles count themselves: when the last Sender is released the channel is closed for
// receivers (a waiting receive returns nothing once the queue is empty); when the last
// Receiver is released, the queued messages are released, sends fail at once, and senders
// waiting for room wake and fail.
// Waits are bounded only by the other side: a send waits while the queue is full and a
// receiver exists; a receive waits while the queue is empty and a sender exists.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // A leaf (row 10 of tavek/tree/lock_order.h): nothing else is taken while it is held.
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const size_t capacity;
  size_t senders = 0;
  size_t receivers = 0;
};

// What both kinds of handle share: counting themselves in and out. The last sender wakes the
// waiting receivers; the last receiver wakes the waiting senders.
template <typename T, bool kSender>
class ChannelEnd {
 public:
  // Messages queued now.
  size_t len() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->queue.size();
  }

 protected:
  explicit ChannelEnd(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  ChannelEnd(const ChannelEnd& o) : core_(o.core_) { attach(); }
  ChannelEnd(ChannelEnd&& o) noexcept : core_(std::move(o.core_)) {}
  ChannelEnd& operator=(const ChannelEnd& o) {
    ChannelEnd copy(o);
    std::swap(core_, copy.core_);
    return *this;
  }
  ChannelEnd& operator=(ChannelEnd&& o) noexcept {
    ChannelEnd taken(std::move(o));
    std::swap(core_, taken.core_);
    return *this;
  }
  ~ChannelEnd() { detach(); }

  std::shared_ptr<ChannelCore<T>> core_;

 private:
  size_t& count() { return kSender ? core_->senders : core_->receivers; }
  void attach() {
    std::lock_guard<std::mutex> g(core_->mu);
    ++count();
  }
  void detach() {
    if (!core_) return;
    bool last;
    // With the last receiver gone nothing queued can ever be received: released here, so that
    // a message holding a handle to whatever holds a sender (a keyspace) does not keep it
    // alive in a cycle. Released after the lock, as that may release a handle of this channel.
    std::deque<T> undeliverable;
    {
      std::lock_guard<std::mutex> g(core_->mu);
      last = --count() == 0;
      if (last && !kSender) undeliverable.swap(core_->queue);
    }
    if (last) (kSender ? core_->not_empty : core_->not_full).notify_all();
  }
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
class Sender : public detail::ChannelEnd<T, true> {
  using Base = detail::ChannelEnd<T, true>;
  using Base::core_;

 public:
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

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  using Base::Base;
};

// A handle that receives. A moved-from handle may only be assigned to or released.
template <typename T>
class Receiver : public detail::ChannelEnd<T, false> {
  using Base = detail::ChannelEnd<T, false>;
  using Base::core_;

 public:
  // The next message, waiting while the queue is empty; nothing once the queue is empty and
  // no sender is left.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> g(core_->mu);
    core_->not_empty.wait(g, [&] { return core_->senders == 0 || !core_->queue.empty(); });
    return pop(g);
  }

  // The next message without waiting; nothing when the queue is empty.
  std::optional<T> try_recv() {
    std::unique_lock<std::mutex> g(core_->mu);
    return pop(g);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  using Base::Base;

  // GCC 12 compiling for ThreadSanitizer reports the moved message's members as maybe used
  // uninitialized where the optional is destroyed, which its flow analysis cannot follow.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> pop(std::unique_lock<std::mutex>& g) {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(core_->queue.front()));
    core_->queue.pop_front();
    g.unlock();
    core_->not_full.notify_one();
    return out;
  }
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  QV_CHECK(capacity >= 1, "channel capacity must be at least 1");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tavek
