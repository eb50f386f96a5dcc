// Test helpers (tests only): item streams over fixed lists, with errors where a test puts them,
// and the text form of items and whole streams, so that stream stages can be tested without
// memtables or tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavek/tree/item_stream.h"
#include "tavek/tree/value.h"

namespace tavek::tree::testing {

inline constexpr ValueType V = ValueType::Value;
inline constexpr ValueType T = ValueType::Tombstone;
inline constexpr ValueType W = ValueType::WeakTombstone;
inline constexpr ValueType I = ValueType::Indirection;

// An entry by key, seqno, type and value.
inline InternalValue item(std::string_view key, uint64_t seqno, ValueType type = ValueType::Value,
                          std::string_view value = "") {
  return InternalValue::from_components(base::as_bytes(key), base::as_bytes(value), seqno, type);
}

// An error step.
inline ItemStep failure(uint8_t tag_value = 7) {
  return base::err(LsmTreeError(LsmTreeError::InvalidTag{"Test", tag_value}));
}

// "a@5" for a Value; "a@5:Tombstone" etc. for the other types; "=v" appended for a value.
inline std::string text(const InternalValue& v) {
  std::string s = std::string(v.user_key().chars()) + "@" + std::to_string(v.seqno());
  if (v.value_type() != ValueType::Value) s += ":" + std::string(debug_name(v.value_type()));
  if (!v.value.empty()) s += "=" + std::string(v.value.chars());
  return s;
}
// An item's text, "end", or "error <debug form>".
inline std::string text(const ItemStep& step) {
  if (!step.ok()) return "error " + step.error().debug();
  return *step ? text(**step) : "end";
}

// Counts the steps a VectorStream was asked for from each end (shared, so that a test can read
// it after the stream moved into a stage).
struct StepCounts {
  int front = 0;
  int back = 0;
};

// A double-ended stream over a fixed list of steps: `next` yields them from the front, `next_back`
// from the back; the end once the two ends meet.
class VectorStream {
 public:
  explicit VectorStream(std::vector<ItemStep> steps, std::shared_ptr<StepCounts> counts = nullptr)
      : steps_(std::move(steps)), hi_(steps_.size()), counts_(std::move(counts)) {}
  static VectorStream of(std::vector<InternalValue> items, std::shared_ptr<StepCounts> counts = nullptr) {
    std::vector<ItemStep> steps;
    for (auto& v : items) steps.emplace_back(std::optional<InternalValue>(std::move(v)));
    return VectorStream(std::move(steps), std::move(counts));
  }

  ItemStep next() {
    if (counts_) ++counts_->front;
    if (lo_ == hi_) return std::optional<InternalValue>();
    return steps_[lo_++];
  }
  ItemStep next_back() {
    if (counts_) ++counts_->back;
    if (lo_ == hi_) return std::optional<InternalValue>();
    return steps_[--hi_];
  }

 private:
  std::vector<ItemStep> steps_;
  size_t lo_ = 0;
  size_t hi_;
  std::shared_ptr<StepCounts> counts_;
};

// Steps `s` from one end (a forward-only stream from its front) until the end or an error; the texts of every step, the last included
// ("end" or the error).
template <typename S>
std::vector<std::string> drain(S& s, bool back = false) {
  std::vector<std::string> out;
  for (;;) {
    ItemStep step = [&] {
      if constexpr (requires { s.next_back(); }) {
        if (back) return s.next_back();
      }
      return s.next();
    }();
    out.push_back(text(step));
    if (!step.ok() || !*step) return out;
  }
}

// Steps a double-ended stream from the ends that `pattern` names in turn ('f' front, 'b' back,
// repeated), switching to the other end once one reports the end, until both have; the texts
// of the items in ascending order, or of the first error as "error ...". Checks that both ends
// keep reporting the end afterwards.
template <typename S>
std::vector<std::string> drain_mixed(S& s, std::string_view pattern) {
  std::vector<std::string> front, back;
  bool front_done = false, back_done = false;
  for (size_t i = 0; !front_done || !back_done; ++i) {
    bool from_back = pattern[i % pattern.size()] == 'b';
    if (front_done) from_back = true;
    if (back_done) from_back = false;
    ItemStep step = from_back ? s.next_back() : s.next();
    if (!step.ok()) return {text(step)};
    if (!*step) {
      (from_back ? back_done : front_done) = true;
      continue;
    }
    (from_back ? back : front).push_back(text(**step));
  }
  if (text(s.next()) != "end" || text(s.next_back()) != "end") return {"error: an end yielded again"};
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

}  // namespace tavek::tree::testing
