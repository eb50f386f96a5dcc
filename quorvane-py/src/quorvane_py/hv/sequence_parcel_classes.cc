// Sequence and Parcel: the ordered composite with its start position, and the weighted bundle.
#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/operators.h"
#include "quorvane/hv/parcel.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::Parcel;
using quorvane::hv::Sequence;

namespace {

// ---- Sequence

PyObject* sequence_new(PyTypeObject*, const Args<"Sequence(seed, *members, start=0)">& a) {
  // The start is read first, then the seed, then the members, so a start that doesn't fit in 32
  // bits is reported before errors in the others. The type is signed, so positions may lie below
  // zero.
  int32_t start = a.get<int32_t>("start");
  auto seed = extract_seed128_arg(a["seed"]);
  auto members = extract_hyper_binaries(a.rest());
  return into_py(Sequence::from_members(std::move(seed), start, std::move(members)));
}

// The reference is good only while the borrow `b` exists. A temporary borrow lasts to the end of
// its full expression, which is enough for the one-line readers; methods that use the Sequence in
// a later statement keep a named borrow.
const Sequence& sequence_of(const PySequence::Shared& b) { return *b; }

PyObject* sequence_count(PyObject* self, const Args<"count($self)">&) {
  return new_uint(sequence_of(PySequence::borrow(self)).members.size());
}

PyObject* sequence_member(PyObject* self, const Args<"member($self, idx)">& a) {
  auto b = PySequence::borrow(self);
  // The index is read as unsigned, so -1 does not mean the last member as it would with a Python
  // list. The range is dealt with in member_at, which receives the member list along with the
  // index.
  return member_at(sequence_of(b).members, a.get<uint64_t>("idx"));
}

PyObject* sequence_start(PyObject* self, const Args<"start($self)">&) {
  // Returned as a signed number because the start can be negative: prepending two members to a
  // Sequence that starts at 0 gives -2.
  return new_int(sequence_of(PySequence::borrow(self)).start);
}

PyObject* sequence_append(PyObject* self, const Args<"append($self, *more)">& a) {
  // The borrow is taken before the new members are converted and lasts through the call below, so
  // the Sequence being read stays available throughout.
  auto b = PySequence::borrow(self);
  auto more = extract_hyper_binaries(a.rest());
  // The old Sequence goes in as a const reference and the result is a separate value, which is how
  // `self` stays unchanged.
  return into_py(Sequence::append(sequence_of(b), std::move(more)));
}

PyObject* sequence_prepend(PyObject* self, const Args<"prepend($self, *more)">& a) {
  auto b = PySequence::borrow(self);
  auto more = extract_hyper_binaries(a.rest());
  // Lowering the start keeps the old members where they were. With start 5 and two members
  // prepended the new start is 3, so the new members take positions 3 and 4 and the former first
  // member is still at 5.
  return into_py(Sequence::prepend(sequence_of(b), std::move(more)));
}

PyObject* sequence_reset(PyObject* self, const Args<"reset($self, start)">& a) {
  auto b = PySequence::borrow(self);
  // The new start replaces the old one; it is not an offset added to it. Resetting three members
  // from start 0 to 10 moves their positions from 0, 1, 2 to 10, 11, 12.
  return into_py(Sequence::reset(sequence_of(b), a.get<int32_t>("start")));
}

PyObject* sequence_unmasked(PyObject* self, const Args<"unmasked($self)">&) {
  return into_py(sequence_of(PySequence::borrow(self)).unmasked());
}

// Python stops reading at kMethodsEnd, so new entries go above it. The signature of each function
// starts with $self, which marks it as a method of an instance.
PyMethodDef kSequenceMethods[] = {
    PySequence::def<sequence_count,
                    "Return the number of members in this Sequence.\n\n"
                    "Returns:\n    int: member count.\n">(),
    PySequence::def<sequence_member,
                    "Return the i-th member of this Sequence.\n\n"
                    "Args:\n    idx (int): Member index in ``[0, count())``.\n\n"
                    "Returns:\n    HyperBinary: the i-th member.\n\n"
                    "Raises:\n    IndexError: when ``idx >= count()``.\n">(),
    PySequence::def<sequence_start,
                    "Return the starting exponent index of this Sequence.\n\n"
                    "Returns:\n    int: the starting index.\n">(),
    PySequence::def<sequence_append,
                    "Return a new Sequence with the members appended; ``self`` is\n"
                    "unchanged (Sequence is an immutable value by design).\n\n"
                    "Args:\n    *more (HyperBinary): New members to append.\n\n"
                    "Returns:\n    Sequence: the extended Sequence.\n">(),
    PySequence::def<sequence_prepend,
                    "Return a new Sequence with the members prepended; ``self`` is\n"
                    "unchanged (Sequence is an immutable value by design).\n\n"
                    "The starting index decrements by ``len(more)`` so existing members\n"
                    "keep their positional binding.\n\n"
                    "Args:\n    *more (HyperBinary): New members to prepend.\n\n"
                    "Returns:\n    Sequence: the extended Sequence.\n">(),
    PySequence::def<sequence_reset,
                    "Return a Sequence rebased to a new start; ``self`` is unchanged\n"
                    "(Sequence is an immutable value by design). Returns an equal\n"
                    "Sequence when ``start`` equals the current start.\n\n"
                    "A Sequence raised to a power and then rebased holds content that its\n"
                    "message cannot describe: ``proto_bytes()`` and a store's ``put`` refuse it.\n"
                    "Rebasing a Sequence of exponent 1 (or rebasing the result once more) does not.\n\n"
                    "Args:\n    start (int): New starting position index.\n\n"
                    "Returns:\n    Sequence: the rebased Sequence.\n">(),
    PySequence::def<sequence_unmasked,
                    "Return the Sequence content with the SEQUENCE_MARKER stripped off.\n\n"
                    "Useful for probing overlap with position-bound members.\n\n"
                    "Returns:\n    SparseSegmented: the demasked content.\n">(),
    kMethodsEnd,
};

// ---- Parcel

PyObject* parcel_new(PyTypeObject*, const Args<"Parcel(seed, *pearls, weights=None)">& a) {
  std::optional<std::vector<double>> weights;
  // Weights are converted before the seed and pearls, so their errors come first. An empty list
  // still counts as given: it goes on to the length check below, whereas leaving the argument out
  // selects the unweighted path.
  if (PyObject* w = a.opt("weights")) weights = param("weights", [&] { return to_sequence<double>(w, to_f64); });
  auto seed = extract_seed128_arg(a["seed"]);
  auto pearls = extract_hyper_binaries(a.rest());
  // Without weights the constructor ends here, and the checks below apply only to the weighted
  // path.
  if (!weights) return into_py(Parcel::from_members(std::move(seed), std::move(pearls)));
  // Each pearl needs its own weight. Three pearls with two weights fail with "weights length (2)
  // must equal pearls length (3)".
  if (weights->size() != pearls.size())
    raise_value_error(
        fmt::format("Parcel: weights length ({}) must equal pearls length ({})", weights->size(), pearls.size()));
  // The vector is moved in and the returned one takes its place, so `pearls` can be used again
  // afterwards. Members are checked after the lengths but before the weight values, which fixes
  // the error a caller sees when several things are wrong.
  pearls = Parcel::check_members(std::move(pearls));
  // Weights the bundle cannot share segments by are refused as a record, not a stop.
  if (auto fit = Parcel::check_weights(*weights); !fit.ok()) raise_value_error(fit.error());
  // Parcel::make is reached only when the lengths match and both members and weights have passed
  // their checks. Another caller of make should keep that order and move the weights only after
  // check_weights has read them.
  return into_py(Parcel::make(std::move(seed), std::move(pearls), std::move(*weights)));
}

// The signature has no $self and the first parameter is unnamed: the new Parcel comes from the
// arguments alone and not from an existing one. The engine function is called template_ because
// `template` is a C++ keyword.
PyObject* parcel_template(PyObject*, const Args<"template(seed, *roles)">& a) {
  auto seed = extract_seed128_arg(a["seed"]);
  auto roles = extract_hyper_binaries(a.rest());
  return into_py(quorvane::hv::template_(std::move(seed), std::move(roles)));
}

PyObject* parcel_count(PyObject* self, const Args<"count($self)">&) {
  return new_uint(PyParcel::borrow(self)->parts.size());
}

PyObject* parcel_members(PyObject* self, const Args<"members($self)">&) {
  // `parts` refers into the borrowed Parcel, so the borrow is named and kept until the list is
  // complete.
  auto b = PyParcel::borrow(self);
  const auto& parts = b->parts;
  Ref list = Ref::steal(PyList_New(Py_ssize_t(parts.size())));
  // PyList_SetItem takes over the new reference from into_py, so it must not be released here as
  // well. Using the same index on both sides keeps the bundling order.
  for (size_t i = 0; i < parts.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), into_py(parts[i].detached()));
  return list.release();
}

PyMethodDef kParcelMethods[] = {
    PyParcel::def<parcel_template,
                  "Construct a template Parcel from a seed and role vectors.\n\n"
                  "Args:\n    seed (Seed128): Seed for the resulting Parcel.\n"
                  "    *roles (HyperBinary): Role hypervectors.\n\n"
                  "Returns:\n    Parcel: the templated parcel.\n">(),
    PyParcel::def<parcel_count,
                  "Return the number of members bundled into this Parcel.\n\n"
                  "A Parcel is both the bundled vector and the frame it was bundled from,\n"
                  "so it answers member queries.\n\n"
                  "Returns:\n    int: member count.\n">(),
    PyParcel::def<parcel_members,
                  "Return the list of member hypervectors, in bundling order.\n\n"
                  "Returns:\n    list[HyperBinary]: the members this Parcel was built from.\n">(),
    kMethodsEnd,
};

}  // namespace

// With start=3 and two members, the exponents of the step vector are 3 and 4: the power follows
// the position and not the place in the argument list.
ClassItems SequenceSpec::items() {
  return {.doc = "An ordered sequence composite of hypervectors.\n\n"
                 "Encodes order as: ``Seq = seq_marker \xe2\x8a\x97 majority(m_i \xe2\x8a\x97 step^i)``.\n"
                 "Position ``i`` is encoded by permuting each member with the step vector\n"
                 "raised to power ``i``.\n\n"
                 "::\n\n"
                 "    Sequence(seed, *members, start=0)   # seed: Seed128, members: HyperBinary...\n\n"
                 "Args:\n"
                 "    seed (Seed128): Seed for this Sequence.\n"
                 "    *members: Hypervectors in order (position start, start+1, \xe2\x80\xa6).\n"
                 "    start (int): Starting position index (default 0).\n",
          .constructor = PySequence::constructor<sequence_new>(),
          .methods = hyper_binary_methods<SequenceSpec>(kSequenceMethods),
          .slots = hyper_binary_slots<SequenceSpec>()};
}

// Only Parcel(...) called from Python passes through parcel_new and its weight checks. Parcels
// made by template() or hv.bundle are wrapped directly by into_py.
ClassItems ParcelSpec::items() {
  return {.doc = "A bundled composite: the result is similar to all inputs.\n\n"
                 "Different seeds produce different\n"
                 "but equally valid bundles.\n\n"
                 "::\n\n"
                 "    Parcel(seed, *pearls)   # seed: Seed128, pearls: HyperBinary...\n\n"
                 "Args:\n"
                 "    seed (Seed128): Seed for this Parcel.\n"
                 "    *pearls: Hypervectors to bundle together.\n",
          .constructor = PyParcel::constructor<parcel_new>(),
          .methods = hyper_binary_methods<ParcelSpec>(kParcelMethods),
          .slots = hyper_binary_slots<ParcelSpec>()};
}

}  // namespace quorvane_py
