// Bound: one end of a key range: included, excluded, or open (no bound on that side).
#pragma once

#include <cstdint>
#include <utility>

namespace tavek::tree {

template <typename T>
struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };

  Kind kind = Kind::Unbounded;
  T value{};  // meaningful unless kind is Unbounded

  static Bound included(T v) { return {Kind::Included, std::move(v)}; }
  static Bound excluded(T v) { return {Kind::Excluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
};

}  // namespace tavek::tree
