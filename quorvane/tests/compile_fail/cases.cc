// Code that the compiler must refuse; the build selects one case.
#include <cstdint>
#include <tuple>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/proto/message.h"
#include "quorvane/proto/message_codec.h"

namespace quorvane {

#if defined(CASE_generic_kind_handler)
// One handler for every kind would pass a new kind over without a word.
int f(const hv::HyperBinaryKind& v) {
  return hv::visit_each_kind(v, [](const hv::Learner&) { return 1; }, [](const auto&) { return 0; });
}
#elif defined(CASE_kind_left_out)
// Cyclone has no handler.
int f(const hv::HyperBinaryKind& v) {
  return hv::visit_each_kind(
      v, [](const hv::SparseSegmented&) { return 0; }, [](const hv::Sparkle&) { return 1; },
      [](const hv::Knot&) { return 2; }, [](const hv::Parcel&) { return 3; }, [](const hv::Set&) { return 4; },
      [](const hv::Sequence&) { return 5; }, [](const hv::Octopus&) { return 6; }, [](const hv::Dart&) { return 7; },
      [](const hv::Learner&) { return 9; });
}
#elif defined(CASE_fields_out_of_order)
namespace proto {
struct Swapped {
  static constexpr const char* kName = "Swapped";
  int32_t a = 0;
  int32_t b = 0;
  static constexpr auto kFields = std::tuple{
      field(2, "a", &Swapped::a, kind::Int32{}),
      field(1, "b", &Swapped::b, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(Swapped);
};
QV_PROTO_DEFINE(Swapped)
}  // namespace proto
#elif defined(CASE_member_kind_mismatch)
namespace proto {
// A uint64 member declared as an int32 field.
struct Mismatched {
  static constexpr const char* kName = "Mismatched";
  uint64_t a = 0;
  static constexpr auto kFields = std::tuple{field(1, "a", &Mismatched::a, kind::Int32{})};
  QV_PROTO_MESSAGE(Mismatched);
};
QV_PROTO_DEFINE(Mismatched)
}  // namespace proto
#endif

}  // namespace quorvane
