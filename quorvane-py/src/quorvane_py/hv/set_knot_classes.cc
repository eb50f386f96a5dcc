// Set and Knot: the bundle of members marked by the domain's SET_MARKER, and the bind of parts.
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/knot.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::Knot;
using quorvane::hv::Set;

namespace {

// ---- Set

PyObject* set_new(PyTypeObject*, const Args<"Set(seed, *members)">& a) {
  // The seed is converted in its own statement ahead of the members, so the order is fixed. Nested
  // inside the from_members call, the two conversions could run in either order, because C++
  // leaves argument evaluation order unspecified.
  auto seed = extract_seed128_arg(a["seed"]);
  auto members = extract_hyper_binaries(a.rest());
  // Both locals are moved from here and must not be read afterwards.
  return into_py(Set::from_members(std::move(seed), std::move(members)));
}

PyObject* set_count(PyObject* self, const Args<"count($self)">&) {
  // The borrow is a temporary that lasts to the end of the full expression, long enough for size()
  // to be read.
  return new_uint(PySet::borrow(self)->members.size());
}

PyObject* set_member(PyObject* self, const Args<"member($self, idx)">& a) {
  // The borrow is kept in a local because member_at reads the member list through it; it has to
  // outlive that call.
  auto b = PySet::borrow(self);
  // Indexes count from zero in construction order. For Set(seed, a, b), member(0) gives a,
  // member(1) gives b, and member(2) is the documented IndexError case.
  return member_at(b->members, a.get<uint64_t>("idx"));
}

PyObject* set_unmasked(PyObject* self, const Args<"unmasked($self)">&) {
  return into_py(PySet::borrow(self)->unmasked());
}

// kMethodsEnd closes the table, so a new entry has to go above it. SetSpec::items() hands the
// table to hyper_binary_methods.
PyMethodDef kSetMethods[] = {
    PySet::def<set_count,
               "Return the number of members bundled in this Set.\n\n"
               "Returns:\n    int: member count.\n">(),
    PySet::def<set_member,
               "Return the i-th member of this Set.\n\n"
               "There is no canonical ordering for the computed code; the index follows\n"
               "simply the order in which members were supplied at construction.\n\n"
               "Args:\n    idx (int): Member index in ``[0, count())``.\n\n"
               "Returns:\n    HyperBinary: the i-th member.\n\n"
               "Raises:\n    IndexError: when ``idx >= count()``.\n">(),
    PySet::def<set_unmasked,
               "Return the Set content with the SET_MARKER stripped off.\n\n"
               "Useful for probing overlap with individual members.\n\n"
               "Returns:\n    SparseSegmented: the demasked content.\n">(),
    kMethodsEnd,
};

// ---- Knot

PyObject* knot_new(PyTypeObject*, const Args<"Knot(seed, *parts)">& a) {
  // Same fixed order as in set_new: seed first, then parts.
  auto seed = extract_seed128_arg(a["seed"]);
  auto parts = extract_hyper_binaries(a.rest());
  return into_py(Knot::make(std::move(seed), std::move(parts)));
}

PyObject* knot_expand(PyObject* self, const Args<"expand($self, *more)">& a) {
  auto b = PyKnot::borrow(self);
  auto more = extract_hyper_binaries(a.rest());
  // Only the new parts are moved. The borrowed Knot is passed as it stands, since Python code may
  // still hold it. With no arguments, `more` is an empty list.
  return into_py(Knot::expand(*b, std::move(more)));
}

PyMethodDef kKnotMethods[] = {
    PyKnot::def<knot_expand,
                "Return a new Knot with additional parts bound in; ``self`` is\n"
                "unchanged (Knot is an immutable value by design).\n\n"
                "Expanding a Knot made by ``hv.bind(a, b)`` by ``c`` equals ``hv.bind(a, b, c)``;\n"
                "``expand()`` with no arguments returns an equal Knot.\n\n"
                "Args:\n    *more (HyperBinary): Parts to bind in.\n\n"
                "Returns:\n    Knot: the expanded Knot.\n">(),
    kMethodsEnd,
};

}  // namespace

ClassItems SetSpec::items() {
  // The designated initialisers must stay in the order in which ClassItems declares its fields. In
  // the text, a \x escape swallows each hex digit that follows it, so the space before "bundle"
  // keeps its b out of the last escape.
  return {.doc = "An unordered set composite of hypervectors.\n\n"
                 "Encodes as ``SET_MARKER \xe2\x8a\x97 bundle(members)``; the marker is specific to the\n"
                 "domain, so sets of different domains are distinguishable.\n\n"
                 "Args:\n    seed (Seed128): Seed for this Set.\n    *members: Hypervectors to bundle.\n",
          .constructor = PySet::constructor<set_new>(),
          .methods = hyper_binary_methods<SetSpec>(kSetMethods),
          .slots = hyper_binary_slots<SetSpec>()};
}

// Built like SetSpec::items(), with knot_new behind the constructor and expand as the one method
// added in this table.
ClassItems KnotSpec::items() {
  return {.doc = "A bind composite: the result is nearly orthogonal to all inputs.\n\n"
                 "Use ``hv.release`` to detach a component from the binding.\n\n"
                 "Args:\n    seed (Seed128): Seed for this Knot.\n    *parts: Hypervectors to bind.\n",
          .constructor = PyKnot::constructor<knot_new>(),
          .methods = hyper_binary_methods<KnotSpec>(kKnotMethods),
          .slots = hyper_binary_slots<KnotSpec>()};
}

}  // namespace quorvane_py
