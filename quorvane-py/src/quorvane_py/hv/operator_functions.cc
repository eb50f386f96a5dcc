// The operator functions: bind, bind_direct, bundle, release, replace, replace_single,
// inverse, equal and is_identity.
#include <deque>
#include <vector>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/functions.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane_py/hv/replacement_class.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/operators.h"
#include "quorvane/hv/similarity.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::SparseSegmented;

namespace {

PyObject* bind(PyObject*, const Args<"bind(*operands)">& a) {
  // The qualified name matters: this wrapper is also called bind, and an unqualified call could
  // pick the wrapper. The same holds for the other wrappers here that share a name with the
  // function they call. The number of operands is not checked at this point.
  return into_py(quorvane::hv::bind(extract_hyper_binaries(a.rest())));
}

PyObject* bind_direct(PyObject*, const Args<"bind_direct(*operands, domain=None, pod=None)">& a) {
  std::vector<HyperBinaryKind> operands = extract_hyper_binaries(a.rest());
  // Two or more operands are read in place (only their offsets count); a single one is copied
  // as its core, exponent 1/1.
  struct InPlace {
    // The view is made from v.content(), so the operand it was built from has to outlive it.
    // `operands` is therefore left untouched until the end of bind_direct.
    explicit InPlace(const HyperBinaryKind& v) : view(v.content()) {}
    quorvane::hv::ContentView view;
  };
  // A deque leaves its elements where they are when emplace_back adds another. `contents` holds
  // pointers obtained through these elements, and a vector that moved them while growing could
  // leave those pointers dangling.
  std::deque<InPlace> views;
  // A plain vector is enough here because it receives at most one element, so it never has to move
  // one that is already pointed to.
  std::vector<SparseSegmented> single;
  std::vector<const SparseSegmented*> contents;
  contents.reserve(operands.size());
  for (const HyperBinaryKind& v : operands) {
    // The choice depends on the total count and not on the loop position. Three operands give
    // three entries in `views` and none in `single`; one operand gives the reverse, a single entry
    // in `single`. With no operands the loop doesn't run and `contents` stays empty.
    if (operands.size() == 1) {
      contents.push_back(&single.emplace_back(v.core()));
    } else {
      // The expression appends a view, dereferences it to reach the SparseSegmented, and stores
      // that address without copying the vector.
      contents.push_back(&*views.emplace_back(v).view);
    }
  }
  // Both start as default values and are replaced only when the argument was given. They are
  // converted after the operands, domain first, so a bad operand is reported before a bad domain,
  // and a bad domain before a bad pod.
  quorvane::hv::Domain domain;
  quorvane::hv::Pod pod;
  if (PyObject* d = a.opt("domain")) domain = extract_domain_arg(d);
  if (PyObject* p = a.opt("pod")) pod = extract_pod_arg(p);
  // `contents` owns nothing: its pointers lead into `views` or `single`, which have to exist until
  // this call returns.
  return into_py(quorvane::hv::bind_direct_in_place(std::move(domain), std::move(pod), contents));
}

PyObject* bundle(PyObject*, const Args<"bundle(seed, *operands)">& a) {
  // The seed is converted in a statement of its own so that its errors come before those of the
  // operands. C++ doesn't fix the order in which the arguments of one call are evaluated.
  quorvane::hv::Seed128 seed = extract_seed128_arg(a["seed"]);
  return into_py(quorvane::hv::bundle(std::move(seed), extract_hyper_binaries(a.rest())));
}

PyObject* release(PyObject*, const Args<"release(composite, role)">& a) {
  HyperBinaryKind composite = extract_hyper_binary(a["composite"]);
  HyperBinaryKind role = extract_hyper_binary(a["role"]);
  // Releasing binds with the inverse of the role, so only the role has to be invertible; the
  // composite is not tested. If the composite is a bound with the role, the role cancels and a is
  // left.
  check_invertible(role);
  return into_py(quorvane::hv::release(composite, role));
}

PyObject* replace_single(PyObject*, const Args<"replace_single(tmpl, old, new)">& a) {
  HyperBinaryKind tmpl = extract_hyper_binary(a["tmpl"]);
  HyperBinaryKind old_value = extract_hyper_binary(a["old"]);
  HyperBinaryKind new_value = extract_hyper_binary(a["new"]);
  // Only the old vector is tested for an inverse. The new one is passed on without that test.
  check_invertible(old_value);
  return into_py(quorvane::hv::replace_single(tmpl, old_value, new_value));
}

PyObject* replace(PyObject*, const Args<"replace(tmpl, seed, reps)">& a) {
  // The items are collected first as owned references, so they stay alive even if the caller's
  // list changes during the later conversions. A `reps` that isn't a sequence is thus reported
  // before a bad seed or template.
  std::vector<Ref> reps = param("reps", [&] {
    return to_sequence<Ref>(a["reps"], [](PyObject* item) { return Ref::borrow(item); });
  });
  quorvane::hv::Seed128 seed = extract_seed128_arg(a["seed"]);
  HyperBinaryKind tmpl = extract_hyper_binary(a["tmpl"]);
  std::vector<quorvane::hv::Replacement> pairs;
  pairs.reserve(reps.size());
  for (const Ref& r : reps) {
    // Each item goes through downcast before it is borrowed, and borrow expects a PyObject*, hence
    // the cast back. This happens after the seed and template are converted, so an item of the
    // wrong class is reported after errors in those.
    auto pair = PyReplacement::borrow(reinterpret_cast<PyObject*>(PyReplacement::downcast(r.get())));
    // Pairs are tested one by one, but nothing is applied until the loop has ended. If the second
    // of three pairs has no inverse, the copy of the first is simply dropped.
    check_invertible(pair->old_value);
    // The pair still belongs to a Python object that may be used again, so its vectors are cloned.
    // Moving them out would leave that object without its values.
    pairs.push_back({pair->old_value.clone(), pair->new_value.clone()});
  }
  return into_py(quorvane::hv::replace(tmpl, std::move(seed), std::move(pairs)));
}

PyObject* is_identity(PyObject*, const Args<"is_identity(x)">& a) {
  // with_hyper_binary passes the vector to the callback by reference. The callback returns a plain
  // result and keeps no reference to the vector.
  return new_bool(with_hyper_binary(a["x"], [](const HyperBinaryKind& x) { return quorvane::hv::is_identity(x); }));
}

PyObject* equal(PyObject*, const Args<"equal(x, y)">& a) {
  // The calls are nested so that both vectors are available at once; x is converted before y. The
  // answer comes from comparing their stable hashes, and their classes are not compared here.
  return new_bool(with_hyper_binary(a["x"], [&](const HyperBinaryKind& x) {
    return with_hyper_binary(a["y"], [&](const HyperBinaryKind& y) { return quorvane::hv::same_stable_hash(x, y); });
  }));
}

PyObject* inverse(PyObject*, const Args<"inverse(x)">& a) {
  // Both the test and the inversion run inside the callback, while `x` is available. Only the
  // finished inverse leaves it, to be turned into a Python object. The test comes first so that
  // inverse() isn't reached for a vector that fails it.
  return into_py(with_hyper_binary(a["x"], [](const HyperBinaryKind& x) {
    check_invertible(x);
    return quorvane::hv::inverse(x);
  }));
}

}  // namespace

PyMethodDef kBindDef = def<bind,
                           "Bind hypervectors together into a Knot.\n\n"
                           "The result is nearly orthogonal to all inputs.\n\n"
                           "Args:\n    *operands (HyperBinary): Hypervectors to bind together.\n\n"
                           "Returns:\n    Knot: the bound composite.\n">();
PyMethodDef kBindDirectDef =
    def<bind_direct,
        "Bind hypervectors directly on raw offsets.\n\n"
        "Works like ``hv.bind`` but keeps no record of the operands: it returns a raw\n"
        "SparseSegmented instead of a Knot, for intermediate computations where the operand\n"
        "list need not be kept.\n\n"
        "Args:\n"
        "    *operands (HyperBinary): Hypervectors to bind together.\n"
        "    domain (Domain | str | int | tuple[DomainPrefix, str], optional): Domain attached to\n"
        "        the result; the default Domain when omitted.\n"
        "    pod (Pod | Prewired | str | int, optional): Pod attached to the result; the default\n"
        "        Pod when omitted.\n\n"
        "Returns:\n    SparseSegmented: the raw bound vector.\n">();
PyMethodDef kBundleDef = def<bundle,
                             "Bundle hypervectors via majority vote, producing a Parcel.\n\n"
                             "The result is similar to all inputs. The seed decides the tie-breaking:\n"
                             "different seeds give different but valid results.\n\n"
                             "Args:\n"
                             "    seed (Seed128): Seed for tiebreaking.\n"
                             "    *operands (HyperBinary): Hypervectors to bundle.\n\n"
                             "Returns:\n    Parcel: the bundled composite.\n">();
PyMethodDef kReleaseDef = def<release,
                              "Release a role from a composite by binding with the inverse role vector.\n\n"
                              "Equivalent to ``bind(composite, inverse(role))``.\n\n"
                              "Args:\n"
                              "    composite (HyperBinary): A bound composite.\n"
                              "    role (HyperBinary): The role to release.\n\n"
                              "Returns:\n    Dart: the released composite.\n">();
PyMethodDef kReplaceSingleDef = def<replace_single,
                                    "Replace a single `(old, new)` pair in a template Parcel.\n\n"
                                    "Args:\n"
                                    "    tmpl (HyperBinary): The template Parcel.\n"
                                    "    old (HyperBinary): Vector to remove.\n"
                                    "    new (HyperBinary): Vector to insert.\n\n"
                                    "Returns:\n    Knot: the replaced composite.\n">();
PyMethodDef kReplaceDef = def<replace,
                              "Apply a list of `Replacement` pairs to a template Parcel.\n\n"
                              "Args:\n"
                              "    tmpl (HyperBinary): The template Parcel.\n"
                              "    seed (Seed128): Seed for the bundle of the replacements.\n"
                              "    reps (list[Replacement]): ``(old, new)`` pairs to apply.\n\n"
                              "Returns:\n    Knot: the replaced composite.\n">();
PyMethodDef kIsIdentityDef = def<is_identity,
                                 "Return whether `x` is the identity vector (all segments at offset 0).\n\n"
                                 "Args:\n    x (HyperBinary): The vector to test.\n\n"
                                 "Returns:\n    bool: True iff ``x`` is the identity.\n">();
PyMethodDef kEqualDef = def<equal,
                            "Return whether two hypervectors have identical ON bits.\n\n"
                            "Args:\n    x (HyperBinary): Left operand.\n    y (HyperBinary): Right operand.\n\n"
                            "Returns:\n    bool: True iff the bit-vectors are equal.\n">();
PyMethodDef kInverseDef = def<inverse,
                              "Return the inverse of `x` under bind.\n\n"
                              "``bind(x, inverse(x))`` produces the identity vector.\n\n"
                              "Args:\n    x (HyperBinary): The vector to invert.\n\n"
                              "Returns:\n    HyperBinary: the inverse, of the class of ``x`` (a Learner gives a\n"
                              "    SparseSegmented).\n">();

}  // namespace quorvane_py
