// The `hv` submodule: constants, classes and functions, added in their fixed order.
#include <iterator>

#include "quorvane_py/frame/module.h"
#include "quorvane_py/hv/hv_classes.h"
#include "quorvane_py/submodules.h"

namespace quorvane_py {

namespace {

struct IntConstant {
  const char* name;
  int64_t value;
};

// The values are the integer codes that Python callers pass back in, for example to
// Pod.from_prewired or Domain.from_prefix_and_name. The prewired codes have a gap, going from 11
// straight to 16, so they cannot be treated as one contiguous range.
constexpr IntConstant kConstants[] = {
    {"MODEL_64K_8BIT", 1},       {"MODEL_1M_10BIT", 2},       {"MODEL_16M_12BIT", 3},
    {"MODEL_256M_14BIT", 4},     {"MODEL_4G_16BIT", 5},       {"RNG_XOSHIRO_256PP", 1},
    {"RNG_PCG_DXSM", 2},         {"RNG_PHILOX_4X64", 3},      {"RNG_XOROSHIRO_128PP", 4},
    {"PREWIRED_UNKNOWN", 0},     {"PREWIRED_NIL", 1},         {"PREWIRED_FALSE", 2},
    {"PREWIRED_TRUE", 3},        {"PREWIRED_BEGIN", 4},       {"PREWIRED_END", 5},
    {"PREWIRED_LEFT", 6},        {"PREWIRED_RIGHT", 7},       {"PREWIRED_UP", 8},
    {"PREWIRED_DOWN", 9},        {"PREWIRED_MIDDLE", 10},     {"PREWIRED_STEP", 11},
    {"PREWIRED_SET_MARKER", 16}, {"PREWIRED_SEQUENCE_MARKER", 17},
    {"DOMAIN_PREFIX_UNKNOWN", 0}, {"DOMAIN_PREFIX_INTERNAL", 1}, {"DOMAIN_PREFIX_USER", 2},
    {"DOMAIN_PREFIX_NLP", 3},    {"DOMAIN_PREFIX_LISP", 4},   {"HINT_SPARKLE", 0},
    {"HINT_SPARSE_SEGMENTED", 1}, {"HINT_LEARNER", 2},        {"HINT_SET", 3},
    {"HINT_SEQUENCE", 4},        {"HINT_OCTOPUS", 5},         {"HINT_KNOT", 6},
    {"HINT_PARCEL", 7},          {"HINT_CYCLONE", 8},         {"HINT_DART", 9},
};
// Stops the build when a row is added or dropped without this count being changed as well.
static_assert(std::size(kConstants) == 38);

}  // namespace

// Fills the module completely before it is attached to root and registered. The Ref holds the
// module for the length of the call, and the helpers are given its plain pointer.
void hv_module_init(PyObject* root) {
  Ref m = module_new("quorvane_rs.hv");
  for (const auto& c : kConstants) module_add_int(m.get(), c.name, c.value);
  add_hv_classes(m.get());
  add_hv_functions(m.get());
  module_add_object(root, "hv", m.get());
  // Uses the same dotted name that module_new was given, so the two strings have to change
  // together.
  register_submodule("quorvane_rs.hv", m.get());
}

}  // namespace quorvane_py
