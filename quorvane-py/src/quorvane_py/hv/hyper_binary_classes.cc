/*
 * Carries hypervector values between the core library and their Python objects. On the way out,
 * into_py checks the nesting and picks the class from the value's kind; member_at and
 * hyper_binary_from_proto_bytes both end in it and so get the same check. On the way in,
 * extract_hyper_binary copies a value out under a shared borrow, and the list form calls it for
 * each object in turn.
 */
#include "quorvane_py/hv/hyper_binary_classes.h"

#include <fmt/format.h>

#include "quorvane_py/hv/errors.h"
#include "quorvane/hv/types/nesting.h"
#include "quorvane/hv/types/reader.h"
#include "quorvane/hv/types/writable.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;

namespace hyper_binary_detail {
void raise_not_hyper_binary() { raise_value_error("expected a HyperBinary type"); }
}  // namespace hyper_binary_detail

void check_nesting_depth(uint32_t nesting) {
  if (nesting > quorvane::hv::types::kMaxNesting) raise_value_error(quorvane::hv::types::nesting_refusal(nesting));
}

// The depth is looked at only when fits_message says no. A value that does not fit but nests no
// deeper than kMaxNesting still passes, because check_nesting_depth raises only above that limit.
void check_nesting(const HyperBinaryKind& v) {
  if (!quorvane::hv::types::fits_message(v)) check_nesting_depth(v.nesting());
}

PyObject* into_py(HyperBinaryKind v) {
  check_nesting(v);
  // SparseSegmented and Learner objects hold the whole HyperBinaryKind, so v is moved as it is;
  // the other kinds are first unwrapped to their own type. Dereferencing get_if relies on kind()
  // naming the alternative held.
  switch (v.kind()) {
    case Kind::SparseSegmented: return PySparseSegmented::create(std::move(v));
    case Kind::Sparkle: return PySparkle::create(std::move(*v.get_if<quorvane::hv::Sparkle>()));
    case Kind::Knot: return PyKnot::create(std::move(*v.get_if<quorvane::hv::Knot>()));
    case Kind::Parcel: return PyParcel::create(std::move(*v.get_if<quorvane::hv::Parcel>()));
    case Kind::Set: return PySet::create(std::move(*v.get_if<quorvane::hv::Set>()));
    case Kind::Sequence: return PySequence::create(std::move(*v.get_if<quorvane::hv::Sequence>()));
    case Kind::Octopus: return PyOctopus::create(std::move(*v.get_if<quorvane::hv::Octopus>()));
    case Kind::Dart: return PyDart::create(std::move(*v.get_if<quorvane::hv::Dart>()));
    case Kind::Cyclone: return PyCyclone::create(std::move(*v.get_if<quorvane::hv::Cyclone>()));
    case Kind::Learner: return PyLearner::create(std::move(v));
  }
  base::stop("unknown hypervector kind");
}

// The lambda returns by value, so the result is a copy that outlives the borrow.
HyperBinaryKind extract_hyper_binary(PyObject* o) {
  return with_hyper_binary(o, [](const HyperBinaryKind& v) { return v; });
}

std::vector<HyperBinaryKind> extract_hyper_binaries(std::span<PyObject* const> objects) {
  std::vector<HyperBinaryKind> out;
  out.reserve(objects.size());
  for (PyObject* o : objects) out.push_back(extract_hyper_binary(o));
  return out;
}

quorvane::hv::Parcel extract_parcel_arg(PyObject* o) {
  if (PyParcel::check(o))
    if (auto b = PyParcel::try_borrow(o)) return **b;
  raise_value_error("expected a Parcel");
}

// With three members, idx 2 gives the last one and idx 3 raises IndexError.
PyObject* member_at(const quorvane::hv::PartList& members, uint64_t idx) {
  if (idx >= members.size()) raise(PyExc_IndexError, fmt::format("idx ({}) out of range", idx));
  return into_py(members[idx].detached());
}

PyObject* hyper_binary_from_proto_bytes(base::ByteView data) {
  auto message = quorvane::proto::HyperBinaryProto::decode(data);
  if (!message.ok()) raise_value_error("proto decode: " + message.error().message);
  auto value = quorvane::hv::types::from_proto(message.value());
  if (!value.ok()) raise_value_error(value.error());
  return into_py(std::move(value).value());
}

}  // namespace quorvane_py
