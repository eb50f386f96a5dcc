// What a compaction strategy asks the worker to do: nothing, move tables to another level as
// they are, merge tables into new ones, or drop whole tables. Plain values; a Choice refers to
// tables by id only, so it holds no table open.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tavek/tree/version/table_id_set.h"

namespace tavek::tree::compaction {

// The tables a Move or Merge takes and where the result goes.
struct CompactionInput {
  version::TableIdSet table_ids;  // may span several levels
  uint8_t dest_level = 0;         // physical level that receives the result
  // The same level counted from the dynamic base level (the first non-empty level below L0);
  // a Merge writes with this level's table settings.
  uint8_t canonical_level = 0;
  uint64_t target_size = 0;  // a Merge closes an output table at this size

  // "Input { table_ids: {1, 2}, dest_level: 6, canonical_level: 1, target_size: 67108864 }",
  // ids ascending.
  std::string debug() const;
  friend bool operator==(const CompactionInput&, const CompactionInput&) = default;
};

class Choice {
 public:
  // The variants, in tag order 0 to 3.
  struct DoNothing {
    friend bool operator==(const DoNothing&, const DoNothing&) = default;
  };
  struct Move {
    CompactionInput input;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Merge {
    CompactionInput input;
    friend bool operator==(const Merge&, const Merge&) = default;
  };
  struct Drop {
    version::TableIdSet table_ids;
    friend bool operator==(const Drop&, const Drop&) = default;
  };
  using Variant = std::variant<DoNothing, Move, Merge, Drop>;

  Choice() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V>
  Choice(V v) : v_(std::move(v)) {}

  // The tag, 0 to 3.
  size_t tag() const noexcept { return v_.index(); }
  template <typename V>
  const V* get() const noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // "DoNothing", "Move(Input { ... })", "Merge(Input { ... })", "Drop({1, 2})"; ids ascending.
  std::string debug() const;

  friend bool operator==(const Choice&, const Choice&) = default;

 private:
  Variant v_;
};

}  // namespace tavek::tree::compaction
