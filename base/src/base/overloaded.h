// Overloaded: one callable made of several lambdas, for std::visit over a variant.
#pragma once

namespace base {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace base
