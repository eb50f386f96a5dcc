// The ten hypervector classes of the hv submodule (SparseSegmented, Sparkle, Knot, Parcel, Set,
// Sequence, Octopus, Dart, Cyclone, Learner): their class descriptions, the wrapping of a core
// value into an object of the class of its kind, and the converters that read such objects.
//
// A body reads an object's value through PyClass<Spec>::borrow(self), as its kind's own type
// through Spec::core(), and as a HyperBinaryKind through as_kind().
#pragma once

#include <type_traits>
#include <variant>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/parcel.h"

namespace quorvane_py {

// What the ten class descriptions share; each adds its own items(). An object of a node-backed
// class holds that kind's own value (a handle on its node, and its shared lists); a
// SparseSegmented or Learner object holds the whole HyperBinaryKind, so that reading it as one
// never copies its offsets.
template <typename V, quorvane::hv::Kind K, FixedString N>
struct HyperBinaryClass : ClassDefaults {
  using Value = V;
  // The kind's own type (quorvane::hv::Sparkle for Sparkle, ...).
  using CoreType = std::variant_alternative_t<size_t(K), quorvane::hv::HyperBinaryKind::Variant>;
  static constexpr quorvane::hv::Kind kKind = K;
  static constexpr FixedString kNameText = N;
  static constexpr const char* kName = N.chars;

  // The held value as its kind's own type; the class guarantees the kind.
  static const CoreType& core(const Value& v) {
    if constexpr (std::is_same_v<Value, CoreType>) return v;
    else return *v.template get_if<CoreType>();
  }
  static CoreType& core(Value& v) {
    if constexpr (std::is_same_v<Value, CoreType>) return v;
    else return *v.template get_if<CoreType>();
  }
};

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::Kind;
struct SparseSegmentedSpec : HyperBinaryClass<HyperBinaryKind, Kind::SparseSegmented, "SparseSegmented"> {
  static ClassItems items();
};
struct SparkleSpec : HyperBinaryClass<quorvane::hv::Sparkle, Kind::Sparkle, "Sparkle"> {
  static ClassItems items();
};
struct KnotSpec : HyperBinaryClass<quorvane::hv::Knot, Kind::Knot, "Knot"> {
  static ClassItems items();
};
struct ParcelSpec : HyperBinaryClass<quorvane::hv::Parcel, Kind::Parcel, "Parcel"> {
  static ClassItems items();
};
struct SetSpec : HyperBinaryClass<quorvane::hv::Set, Kind::Set, "Set"> {
  static ClassItems items();
};
struct SequenceSpec : HyperBinaryClass<quorvane::hv::Sequence, Kind::Sequence, "Sequence"> {
  static ClassItems items();
};
struct OctopusSpec : HyperBinaryClass<quorvane::hv::Octopus, Kind::Octopus, "Octopus"> {
  static ClassItems items();
};
struct DartSpec : HyperBinaryClass<quorvane::hv::Dart, Kind::Dart, "Dart"> {
  static ClassItems items();
};
struct CycloneSpec : HyperBinaryClass<quorvane::hv::Cyclone, Kind::Cyclone, "Cyclone"> {
  static ClassItems items();
};
struct LearnerSpec : HyperBinaryClass<HyperBinaryKind, Kind::Learner, "Learner"> {
  static ClassItems items();
};

using PySparseSegmented = PyClass<SparseSegmentedSpec>;
using PySparkle = PyClass<SparkleSpec>;
using PyKnot = PyClass<KnotSpec>;
using PyParcel = PyClass<ParcelSpec>;
using PySet = PyClass<SetSpec>;
using PySequence = PyClass<SequenceSpec>;
using PyOctopus = PyClass<OctopusSpec>;
using PyDart = PyClass<DartSpec>;
using PyCyclone = PyClass<CycloneSpec>;
using PyLearner = PyClass<LearnerSpec>;

// An object's value as a HyperBinaryKind: the held one itself (SparseSegmented, Learner), or a
// copy sharing the node and lists (the node-backed kinds: a few reference counts).
inline const HyperBinaryKind& as_kind(const HyperBinaryKind& v) { return v; }
template <typename T>
HyperBinaryKind as_kind(const T& v) {
  return HyperBinaryKind(v);
}

// `HyperBinaryKind::into_py`: a new object of the class of the value's kind, owning it.
// ValueError "hypervector nests <n> levels deep; ..." when the value nests deeper than its
// message can be read back (quorvane/hv/types/nesting.h): no value that Python holds is ever
// refused by the decoder or too deep for the recursions that display, compare and release it.
PyObject* into_py(quorvane::hv::HyperBinaryKind v);
// The same check alone, for a value changed in place (a Learner that takes in more entries).
void check_nesting(const quorvane::hv::HyperBinaryKind& v);
// The same check of a value that would nest `nesting` levels deep.
void check_nesting_depth(uint32_t nesting);

// `HyperBinaryKind::extract`: a copy of the value of an object of any of the ten classes, tried
// in their fixed order (an exclusively borrowed object counts as none of them); ValueError
// "expected a HyperBinary type" for anything else.
quorvane::hv::HyperBinaryKind extract_hyper_binary(PyObject* o);
// Calls `read` with the value of such an object in place, under a shared borrow, without copying
// it; the same failure as extract_hyper_binary for anything else.
template <typename F>
decltype(auto) with_hyper_binary(PyObject* o, F&& read);

// Calls `read` with the node of an object of exactly a node-backed class (all but
// SparseSegmented and Learner), in place under a shared borrow, and returns true; false, having
// called nothing, for any other object or one exclusively borrowed. Costs a few pointer
// comparisons when it returns false.
template <typename F>
bool with_node(PyObject* o, F&& read);

// Each of `objects` by extract_hyper_binary, in order; the first failure ends it.
std::vector<quorvane::hv::HyperBinaryKind> extract_hyper_binaries(std::span<PyObject* const> objects);
// A copy of a Parcel object's value; ValueError "expected a Parcel" for anything else.
quorvane::hv::Parcel extract_parcel_arg(PyObject* o);

// A copy of member `idx` of a composite's list, wrapped by into_py; IndexError
// "idx (<idx>) out of range" at or beyond its size.
PyObject* member_at(const quorvane::hv::PartList& members, uint64_t idx);

// Decodes a HyperBinaryProto and wraps its value: ValueError "proto decode: <decode error>"
// for bytes that do not decode, ValueError "<Code>: <message>" for a message that makes no
// value.
PyObject* hyper_binary_from_proto_bytes(base::ByteView data);

namespace hyper_binary_detail {
[[noreturn]] void raise_not_hyper_binary();
template <typename C, typename... Rest, typename F>
decltype(auto) with_first(PyObject* o, F&& read) {
  if (C::check(o))
    if (auto b = C::try_borrow(o)) return read(as_kind(**b));
  if constexpr (sizeof...(Rest) == 0) raise_not_hyper_binary();
  else return with_first<Rest...>(o, std::forward<F>(read));
}
template <typename C, typename... Rest, typename F>
bool with_first_node(PyObject* o, F&& read) {
  if (C::is_exact(o)) {
    auto b = C::try_borrow(o);
    if (!b) return false;
    read(*(*b)->node);
    return true;
  }
  if constexpr (sizeof...(Rest) == 0) return false;
  else return with_first_node<Rest...>(o, std::forward<F>(read));
}
}  // namespace hyper_binary_detail

template <typename F>
decltype(auto) with_hyper_binary(PyObject* o, F&& read) {
  return hyper_binary_detail::with_first<PySparseSegmented, PySparkle, PyKnot, PyParcel, PySet, PySequence, PyOctopus,
                                         PyDart, PyCyclone, PyLearner>(o, std::forward<F>(read));
}

template <typename F>
bool with_node(PyObject* o, F&& read) {
  return hyper_binary_detail::with_first_node<PySparkle, PyKnot, PyParcel, PySet, PySequence, PyOctopus, PyDart,
                                              PyCyclone>(o, std::forward<F>(read));
}

}  // namespace quorvane_py
