// Item streams: the one cursor shape of every ordered source of a tree and of every stage
// stacked on one (memtable ranges, table ranges, run readers, the merge, the MVCC and GC
// streams, blob resolution, flush and compaction inputs).
//
// Contract of a stream S over items T (InternalValue for entries, KeyedBlockHandle for the
// block index):
//  - `s.next()` yields the next item from the front in ascending order, `s.next_back()` the
//    next from the back in descending order; each returns a StreamStep<T>: an item, the end
//    (an empty optional), or the LsmTreeError of the read the step needed.
//  - Bounds are given when the stream is made and never change; a stream reads nothing before
//    its first step and reads lazily afterwards.
//  - Both ends may be mixed freely: every item within the bounds is yielded exactly once,
//    and once the two ends meet both report the end.
//  - After an error the consumer stops stepping: a stream may lose the item of the failed
//    step and need not be resumable.
//  - Ownership: items hold their keys and values as shared Slices, which stay valid after the
//    item, the stream and the block or memtable they came from are released. Only a source
//    asked to lend its items (borrow_items of table ranges, run readers and memtable ranges,
//    which the range read and the flush ask for) hands out borrowed Slices instead, valid for
//    the time its own header states. A stream holds
//    shared handles on what it reads (memtable, table), so it may outlive the handle it was
//    made from; it is used by one thread at a time and may be moved between threads.
//
// Stages are plain classes satisfying ItemStream, and a stage over a known source type holds
// it by value (no virtual call per item). Where sources of different types meet (the merge
// of memtables and tables), each is held as a BoxedItemStream (or BoxedForwardStream): one
// virtual call per step.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavek/tree/error.h"
#include "tavek/tree/value.h"

namespace tavek::tree {

// One step of a stream: an item, the end (nothing), or an error.
template <typename T>
using StreamStep = TreeResult<std::optional<T>>;
using ItemStep = StreamStep<InternalValue>;

template <typename S, typename T = InternalValue>
concept ForwardItemStream = std::movable<S> && requires(S& s) {
  { s.next() } -> std::same_as<StreamStep<T>>;
};

template <typename S, typename T = InternalValue>
concept ItemStream = ForwardItemStream<S, T> && requires(S& s) {
  { s.next_back() } -> std::same_as<StreamStep<T>>;
};

// An owned stream of any type behind one interface; move-only. An empty box (default-made
// or moved from) must not be stepped. BoxedItemStream holds streams read from both ends;
// BoxedForwardStream also holds streams read from their front only (the compaction's
// sequential table scanners) and offers no next_back.
template <bool kBothEnds>
class BasicBoxedStream {
 public:
  BasicBoxedStream() = default;
  template <typename S>
    // The box itself is refused first, so that checking the box's own movability never asks
    // whether the box is a stream.
    requires(!std::same_as<std::remove_cvref_t<S>, BasicBoxedStream> && ForwardItemStream<S> &&
             (!kBothEnds || ItemStream<S>))
  explicit BasicBoxedStream(S stream) : impl_(std::make_unique<Impl<S>>(std::move(stream))) {}

  ItemStep next() { return impl_->next(); }
  ItemStep next_back()
    requires kBothEnds
  {
    return impl_->next_back();
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Forward {
    virtual ~Forward() = default;
    virtual ItemStep next() = 0;
  };
  struct BothEnds : Forward {
    virtual ItemStep next_back() = 0;
  };
  using Base = std::conditional_t<kBothEnds, BothEnds, Forward>;
  template <typename S>
  struct ForwardImpl final : Forward {
    explicit ForwardImpl(S s) : stream(std::move(s)) {}
    ItemStep next() override { return stream.next(); }
    S stream;
  };
  template <typename S>
  struct BothEndsImpl final : BothEnds {
    explicit BothEndsImpl(S s) : stream(std::move(s)) {}
    ItemStep next() override { return stream.next(); }
    ItemStep next_back() override { return stream.next_back(); }
    S stream;
  };
  template <typename S>
  using Impl = std::conditional_t<kBothEnds, BothEndsImpl<S>, ForwardImpl<S>>;
  std::unique_ptr<Base> impl_;
};

using BoxedItemStream = BasicBoxedStream<true>;
using BoxedForwardStream = BasicBoxedStream<false>;

// Lifts a source that cannot fail (steps return std::optional<T>, such as MemtableRange)
// into the stream shape.
template <typename S, typename T = InternalValue>
class Infallible {
 public:
  explicit Infallible(S source) : source_(std::move(source)) {}
  StreamStep<T> next() { return source_.next(); }
  StreamStep<T> next_back() { return source_.next_back(); }

 private:
  S source_;
};

template <typename T = InternalValue, typename S>
Infallible<S, T> infallible(S source) {
  return Infallible<S, T>(std::move(source));
}

}  // namespace tavek::tree
