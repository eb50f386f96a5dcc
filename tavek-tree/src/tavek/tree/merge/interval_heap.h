// IntervalHeap: a double-ended priority queue. push, pop_min and pop_max each take
// logarithmic time; among items that compare equal, which one a pop returns is not fixed.
//
// Layout: node k holds the slots 2k (the smallest item of its subtree) and 2k + 1 (the
// largest); the last node may hold one item, which is then both. Every node's pair lies within
// its parent's pair. Items are moved, never copied.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tavek::tree::merge {

template <typename T, typename Less>
class IntervalHeap {
 public:
  explicit IntervalHeap(Less less = Less()) : less_(std::move(less)) {}

  void reserve(size_t n) { a_.reserve(n); }
  size_t size() const { return a_.size(); }
  // REQUIRES: size() == 1. The only item, which the caller may replace in place.
  T& only() { return a_[0]; }
  bool empty() const { return a_.empty(); }

  void push(T item) {
    a_.push_back(std::move(item));
    const size_t pos = a_.size() - 1;
    if (pos % 2 == 1) {
      // The item completes its node's pair: it becomes the node's larger or smaller end.
      if (less_(a_[pos], a_[pos - 1])) {
        std::swap(a_[pos], a_[pos - 1]);
        sift_up_min(pos - 1);
      } else {
        sift_up_max(pos);
      }
      return;
    }
    // A node of one item: it may belong above its parent's pair on either side.
    const size_t node = pos / 2;
    if (node == 0) return;
    const size_t parent = (node - 1) / 2;
    if (less_(a_[pos], a_[2 * parent])) {
      sift_up_min(pos);
    } else if (less_(a_[2 * parent + 1], a_[pos])) {
      sift_up_max(pos);
    }
  }

  std::optional<T> pop_min() {
    if (a_.empty()) return std::nullopt;
    T result = std::move(a_[0]);
    if (a_.size() == 1) {
      a_.pop_back();
      return result;
    }
    T x = std::move(a_.back());
    a_.pop_back();
    const size_t n = a_.size();
    size_t node = 0;  // slot 2 * node is the hole
    for (;;) {
      // x is about to take the smaller end of `node`: it may not pass the larger end.
      if (2 * node + 1 < n && less_(a_[2 * node + 1], x)) std::swap(x, a_[2 * node + 1]);
      size_t child = 2 * node + 1;
      if (2 * child >= n) break;
      if (2 * (child + 1) < n && less_(a_[2 * (child + 1)], a_[2 * child])) ++child;
      if (!less_(a_[2 * child], x)) break;
      a_[2 * node] = std::move(a_[2 * child]);
      node = child;
    }
    a_[2 * node] = std::move(x);
    return result;
  }

  std::optional<T> pop_max() {
    if (a_.size() <= 2) {
      if (a_.empty()) return std::nullopt;
      T result = std::move(a_.back());
      a_.pop_back();
      return result;
    }
    T result = std::move(a_[1]);
    T x = std::move(a_.back());
    a_.pop_back();
    const size_t n = a_.size();
    size_t node = 0;
    size_t hole = 1;  // the larger end of `node`
    for (;;) {
      // x is about to take the larger end of `node`: it may not fall below the smaller end.
      if (less_(x, a_[2 * node])) std::swap(x, a_[2 * node]);
      size_t child = 2 * node + 1;
      if (2 * child >= n) break;
      size_t best = max_slot(child, n);
      if (2 * (child + 1) < n) {
        const size_t other = max_slot(child + 1, n);
        if (less_(a_[best], a_[other])) {
          ++child;
          best = other;
        }
      }
      if (!less_(x, a_[best])) break;
      a_[hole] = std::move(a_[best]);
      hole = best;
      node = child;
      if (best == 2 * child) break;  // a node of one item: x simply takes its place
    }
    a_[hole] = std::move(x);
    return result;
  }

 private:
  // The slot of a node's larger end: its second slot, or its only one.
  static size_t max_slot(size_t node, size_t n) { return 2 * node + 1 < n ? 2 * node + 1 : 2 * node; }

  void sift_up_min(size_t pos) {
    for (size_t node = pos / 2; node > 0;) {
      const size_t parent = (node - 1) / 2;
      if (!less_(a_[pos], a_[2 * parent])) break;
      std::swap(a_[pos], a_[2 * parent]);
      pos = 2 * parent;
      node = parent;
    }
  }

  void sift_up_max(size_t pos) {
    for (size_t node = pos / 2; node > 0;) {
      const size_t parent = (node - 1) / 2;
      if (!less_(a_[2 * parent + 1], a_[pos])) break;
      std::swap(a_[pos], a_[2 * parent + 1]);
      pos = 2 * parent + 1;
      node = parent;
    }
  }

  std::vector<T> a_;
  Less less_;
};

}  // namespace tavek::tree::merge
