/*
 * Builds the Python method table and the text slots that the hypervector classes share, from one
 * set of function templates instantiated for each class description. A typical body borrows the
 * native value out of self, reads it through head() or converts it with as_kind(), and returns a
 * Python object. Powers pass from power_of to checked_power and check_steps, so an exponent that
 * does not fit becomes a ValueError before the core computes with it. hyper_binary_methods joins a
 * class's own rows to the shared ones on its first call for that class and keeps the table.
 */
#include "quorvane_py/hv/common_methods.h"

#include <climits>

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane_py/hv/identity_classes.h"
#include "quorvane/hv/svg/svg.h"
#include "quorvane/hv/types/power_fit.h"
#include "quorvane/hv/types/writable.h"
#include "quorvane/hv/types/writer.h"
#include "quorvane/hv/yaml/text.h"

namespace quorvane_py {

using quorvane::hv::Exponent;
using quorvane::hv::HvError;
using quorvane::hv::HyperBinaryKind;

namespace {

using quorvane::hv::types::PowerStep;

// ValueError "InvalidArgument: exponent out of range" unless `v` raised by `steps`, and every
// value inside the result, computes.
void check_steps(const HyperBinaryKind& v, std::span<const PowerStep> steps) {
  // Only the message of the failure is kept. Wrapping it as an invalid-argument HvError gives it
  // the same form as the other exponent errors raised here.
  auto fits = quorvane::hv::types::check_powers(v, steps);
  if (!fits.ok()) raise_value_error(HvError::invalid_argument(fits.error().message));
}

// HyperBinary::power with every exponent it forms checked first: a term beyond 32 bits is an
// InvalidArgument record (a ValueError), never a stop, and so is a result that could not be
// inverted later (a numerator of -2^31 anywhere in it, whose negation has no 32 bits), which a
// Dart, release or inverse of it would otherwise stop on. A zero denominator goes to the core
// as it is, which stops unless numerator and denominator are equal.
HyperBinaryKind checked_power(const HyperBinaryKind& v, int64_t numerator, int64_t denominator) {
  // Equal terms skip the 32-bit checks as well: with 3000000000 for both, Exponent::checked is not
  // consulted.
  if (denominator == 0 || numerator == denominator) return v.power(numerator, denominator);
  auto e = Exponent::checked(numerator, denominator);
  if (!e.ok()) raise_value_error(e.error());
  // -2147483648 is itself a valid int32_t, but its negation, 2147483648, is one past INT32_MAX.
  // -2147483647 is the lowest numerator that gets past this line.
  if (e.value().numerator == INT32_MIN) raise_value_error(HvError::invalid_argument("hv::Exponent::new: numerator out of range"));
  // The second step stands for inverting the result, so one check covers both the power and its
  // later inverse without building either. For 3/4 the steps are {3, 4} and then {-1, 1}; only the
  // first is applied to the value below.
  const PowerStep steps[] = {{e.value().numerator, e.value().denominator}, {-1, 1}};
  check_steps(v, steps);
  return v.power(steps[0].numerator, steps[0].denominator);
}

// What a value's head answers (model, seed, exponent, known or computed hash): a node-backed
// kind's node, or the held HyperBinaryKind itself. Both spell these reads alike and agree.
inline const HyperBinaryKind& head(const HyperBinaryKind& v) { return v; }
// Chosen for the types that hold a node; the plain overload above wins for a HyperBinaryKind. The
// reference points into the node, so it must not outlive the value. Callers use it inside the
// expression that made the borrow, whose temporary lasts until that expression ends.
template <typename T>
const quorvane::hv::LazyNode& head(const T& v) {
  return *v.node;
}

template <typename Spec>
PyObject* hb_model(PyObject* self, const Args<"model($self)">&) {
  return new_int(quorvane::hv::model_code(head(*PyClass<Spec>::borrow(self)).model()));
}

// The width follows from the model alone, so no bits of the vector are read.
template <typename Spec>
PyObject* hb_width(PyObject* self, const Args<"width($self)">&) {
  return new_uint(quorvane::hv::width(head(*PyClass<Spec>::borrow(self)).model()));
}

// Looked up from the model, not counted from the bits of this vector.
template <typename Spec>
PyObject* hb_cardinality(PyObject* self, const Args<"cardinality($self)">&) {
  return new_uint(quorvane::hv::cardinality(head(*PyClass<Spec>::borrow(self)).model()));
}

template <typename Spec>
PyObject* hb_stable_hash(PyObject* self, const Args<"stable_hash($self)">&) {
  return new_uint(head(*PyClass<Spec>::borrow(self)).stable_hash());
}

// The raw core is wrapped in a HyperBinaryKind because into_py is handed the general kind, as it
// is in hb_power.
template <typename Spec>
PyObject* hb_core(PyObject* self, const Args<"core($self)">&) {
  return into_py(HyperBinaryKind(head(*PyClass<Spec>::borrow(self)).core()));
}

template <typename Spec>
PyObject* hb_power(PyObject* self, const Args<"power($self, numerator, denominator=1, denominator_ls=0)">& a) {
  auto v = PyClass<Spec>::borrow(self);
  int64_t numerator = a.get<int64_t>("numerator");
  int64_t denominator = a.get<int64_t>("denominator");
  // A nonzero shift replaces the denominator, even one the caller passed: power(1, 3, 2) is
  // computed as 1/4, not 1/3.
  uint32_t shift = a.get<uint32_t>("denominator_ls");
  return into_py(power_of(as_kind(*v), numerator, denominator, shift));
}

template <typename Spec>
PyObject* hb_exponent(PyObject* self, const Args<"exponent($self)">&) {
  // The exponent is copied out, so the borrow may end before the Python integers are made.
  Exponent e = head(*PyClass<Spec>::borrow(self)).exponent();
  Ref n = Ref::steal(new_int(e.numerator));
  Ref d = Ref::steal(new_int(e.denominator));
  // PyTuple_Pack takes its own references to the items, so n and d still release theirs when they
  // go out of scope.
  return Ref::steal(PyTuple_Pack(2, n.get(), d.get())).release();
}

template <typename Spec>
PyObject* hb_seed128(PyObject* self, const Args<"seed128($self)">&) {
  return PySeed128::create(head(*PyClass<Spec>::borrow(self)).seed128());
}

template <typename Spec>
PyObject* hb_pod(PyObject* self, const Args<"pod($self)">&) {
  return PyPod::create(head(*PyClass<Spec>::borrow(self)).pod());
}

template <typename Spec>
PyObject* hb_domain(PyObject* self, const Args<"domain($self)">&) {
  return PyDomain::create(head(*PyClass<Spec>::borrow(self)).domain());
}

template <typename Spec>
PyObject* hb_proto_bytes(PyObject* self, const Args<"proto_bytes($self)">&) {
  // The borrow is held in a variable because the check and the encoding must both see the same
  // value. The check comes first, so a refused value raises before any encoding is done.
  auto v = PyClass<Spec>::borrow(self);
  // Bytes that from_proto_bytes would refuse are refused here instead.
  if (auto writable = quorvane::hv::types::check_writable(as_kind(*v)); !writable.ok()) raise_value_error(writable.error());
  base::Bytes bytes = quorvane::hv::types::to_proto(*v).encode_to_vec();
  return new_bytes(bytes);
}

// Serves as the __repr__ slot and as the body of to_yaml, going from the value to its proto
// message and from there to YAML. It does not call check_writable, so the refusal made in
// hb_proto_bytes has no counterpart here.
template <typename Spec>
PyObject* hb_repr(PyObject* self) {
  std::string text = quorvane::hv::yaml::to_yaml_text(quorvane::hv::types::to_proto(*PyClass<Spec>::borrow(self)));
  return Ref::steal(new_text(text)).release();
}

template <typename Spec>
PyObject* hb_to_yaml(PyObject* self, const Args<"to_yaml($self)">&) {
  return hb_repr<Spec>(self);
}

template <typename Spec>
PyObject* hb_render_svg(PyObject* self, const Args<"render_svg($self)">&) {
  std::string svg = quorvane::hv::svg::render_svg(as_kind(*PyClass<Spec>::borrow(self)));
  return Ref::steal(new_text(svg)).release();
}

// Serves as the __str__ slot and as the body of string(); display writes into the text passed to
// it.
template <typename Spec>
PyObject* hb_str(PyObject* self) {
  std::string text;
  quorvane::hv::display(text, *PyClass<Spec>::borrow(self));
  return Ref::steal(new_text(text)).release();
}

template <typename Spec>
PyObject* hb_string(PyObject* self, const Args<"string($self)">&) {
  return hb_str<Spec>(self);
}

template <typename Spec>
PyObject* hb_compact(PyObject* self, const Args<"compact($self)">&) {
  as_kind(*PyClass<Spec>::borrow(self)).compact();
  return none();
}

// with_hyper_binary resolves `other` to a HyperBinaryKind and runs the lambda on it, whose result
// becomes the Python bool. The lambda captures v by reference, so v has to stay a named borrow for
// the whole call.
template <typename Spec>
PyObject* hb_equal(PyObject* self, const Args<"equal($self, other)">& a) {
  auto v = PyClass<Spec>::borrow(self);
  return new_bool(
      with_hyper_binary(a["other"], [&](const HyperBinaryKind& other) { return HyperBinaryKind::equal(as_kind(*v), other); }));
}

// Takes the same path as hb_equal and differs only in the comparison it calls.
template <typename Spec>
PyObject* hb_equal_lazy(PyObject* self, const Args<"equal_lazy($self, other)">& a) {
  auto v = PyClass<Spec>::borrow(self);
  return new_bool(
      with_hyper_binary(a["other"], [&](const HyperBinaryKind& other) { return HyperBinaryKind::equal_lazy(as_kind(*v), other); }));
}

// A PyMethodDef holds bare pointers to its name and documentation, so copying rows from vector to
// vector copies no text. The documentation is given as template arguments, which have static
// storage, and so does not depend on these temporary vectors.
template <typename Spec>
std::vector<PyMethodDef> core_rows() {
  using C = PyClass<Spec>;
  return {
      C::template def<hb_model<Spec>,
                      "Return the model (sparsity configuration) for this hypervector.\n\n"
                      "Returns:\n    int: a ``hv.MODEL_*`` constant.\n">(),
      C::template def<hb_width<Spec>,
                      "Return the vector width (total number of bits).\n\n"
                      "Returns:\n    int: width of the underlying bit-vector.\n">(),
      C::template def<hb_cardinality<Spec>,
                      "Return the cardinality (count of ON bits).\n\n"
                      "Returns:\n    int: number of ON bits in this hypervector.\n">(),
      C::template def<hb_stable_hash<Spec>,
                      "Return the content-addressable stable hash.\n\n"
                      "Identical vectors always produce the same hash regardless of representation,\n"
                      "and the hash is preserved through proto serialization round-trips.\n\n"
                      "Returns:\n    int: a 64-bit content hash.\n">(),
      C::template def<hb_core<Spec>,
                      "Return the underlying raw SparseSegmented representation.\n\n"
                      "Use ``core()`` to reach the SparseSegmented-level methods ``offsets()``,\n"
                      "``on()``, ``offset()``, ``is_identity()``, ``overlap()`` and ``hamming()``.\n\n"
                      "Returns:\n    SparseSegmented: the bit-vector backing this hypervector.\n">(),
      C::template def<hb_power<Spec>,
                      "Return this hypervector permuted by exponent `p`.\n\n"
                      "A positive exponent shifts forward, a negative one backward; the operation\n"
                      "encodes position in Sequence composites.\n\n"
                      "Args:\n"
                      "    numerator (int): The permutation exponent (any signed integer).\n"
                      "    denominator (int): The exponent denominator (default 1), passed for a\n"
                      "        fractional power such as ``power(1, 2)``.\n"
                      "    denominator_ls (int): The denominator as a left shift: the denominator is\n"
                      "        ``2 ** denominator_ls`` (default 0, which defers to ``denominator``).\n"
                      "        ``power(1, denominator_ls=3)`` is ``power(1, 8)`` and takes a faster\n"
                      "        integer path; both forms hand the core the same denominator and give\n"
                      "        the same result.\n\n"
                      "Returns:\n    HyperBinary: the permuted vector (same concrete type as ``self``).\n">(),
      C::template def<hb_exponent<Spec>,
                      "Return the current exponent of this hypervector.\n\n"
                      "Returns:\n    tuple[int, int]: (numerator, denominator). An integer\n"
                      "    exponent reports denominator 1.\n">(),
      C::template def<hb_seed128<Spec>,
                      "Return the Seed128 of this hypervector.\n\n"
                      "Returns:\n    Seed128: the (Domain, Pod) seed that identifies this vector.\n">(),
      C::template def<hb_proto_bytes<Spec>,
                      "Return the serialized HyperBinaryProto bytes.\n\n"
                      "Returns:\n    bytes: protobuf-encoded representation of this vector.\n">(),
      C::template def<hb_render_svg<Spec>,
                      "Render this hypervector as an SVG visualization.\n\n"
                      "The SVG renders a nested grid showing ON-bit positions.\n\n"
                      "Returns:\n    str: SVG markup.\n">(),
      C::template def<hb_to_yaml<Spec>,
                      "Render this hypervector as a human-readable YAML string.\n\n"
                      "Returns:\n    str: YAML representation of the underlying proto.\n">(),
      C::template def<hb_string<Spec>,
                      "Return the human-readable string representation (same as ``str()``).\n\n"
                      "Returns:\n    str: the emoji Display form.\n">(),
  };
}

// The pod and domain texts are joined at compile time, which requires Spec::kNameText to be a
// constant usable as a FixedString. A name text of "Set" would give "Return the Pod of this Set."
template <typename Spec>
std::vector<PyMethodDef> node_rows() {
  using C = PyClass<Spec>;
  return {
      C::template def<hb_compact<Spec>,
                      "Drop cached lazy materializations, recursively. Content is\n"
                      "unchanged; the next observation recomputes bit-identically.\n">(),
      C::template def<hb_equal<Spec>,
                      "Accurate content equality: the lazy check first, then the\n"
                      "content hash \xe2\x80\x94 which forces lazy materialization.\n\n"
                      "Args:\n    other (HyperBinary): the value to compare against.\n\n"
                      "Returns:\n    bool: content equality.\n">(),
      C::template def<hb_equal_lazy<Spec>,
                      "Lazy equality: True only when both sides PROVABLY hold the\n"
                      "same content without forcing materialization (recipes, plus\n"
                      "already-known content hashes). False negatives possible.\n\n"
                      "Args:\n    other (HyperBinary): the value to compare against.\n\n"
                      "Returns:\n    bool: provable content equality.\n">(),
      C::template def<hb_pod<Spec>, Joined<"Return the Pod of this ", Spec::kNameText,
                                           ".\n\nReturns:\n    Pod: a copy of the pod.\n">::value>(),
      C::template def<hb_domain<Spec>, Joined<"Return the Domain of this ", Spec::kNameText,
                                              ".\n\nReturns:\n    Domain: a copy of the domain.\n">::value>(),
  };
}

}  // namespace

// Asks check_steps about the single step {-1, 1}; the inverse itself is not built. The span refers
// to a local, which is alive for the whole call.
void check_invertible(const HyperBinaryKind& v) {
  const PowerStep inverse{-1, 1};
  check_steps(v, std::span(&inverse, 1));
}

HyperBinaryKind power_of(const HyperBinaryKind& v, int64_t numerator, int64_t denominator, uint32_t denominator_ls) {
  if (denominator_ls != 0) {
    // 2^30 is 1073741824, the largest power of two an int32_t can hold; 31 would give 2147483648.
    // The shift below relies on raise_value_error not returning.
    if (denominator_ls > 30)
      raise_value_error(fmt::format("denominator_ls ({}) too large, expects (0, 30]", denominator_ls));
    // The shift is done in 64 bits and its result is never zero, so a zero denominator can reach
    // checked_power only when denominator_ls is 0. A shift of 3 gives 8.
    denominator = int64_t{1} << denominator_ls;
  }
  return checked_power(v, numerator, denominator);
}

template <typename Spec>
PyMethodDef* hyper_binary_methods(const PyMethodDef* own, CommonBlock block) {
  // Built once per Spec, so the arguments of the first call fix the table, and later calls get the
  // same pointer whatever they pass. Python's method objects keep pointing at these rows, so the
  // vector must not grow or be reassigned after this.
  static std::vector<PyMethodDef> rows = [&] {
    std::vector<PyMethodDef> all;
    // A null `own` means no rows of its own. The loop stops at the row without a name and leaves
    // that end marker out, since a marker in the middle would hide the rows after it.
    for (const PyMethodDef* r = own; r && r->ml_name; ++r) all.push_back(*r);
    for (const PyMethodDef& r : core_rows<Spec>()) all.push_back(r);
    // This is a run-time test, so node_rows<Spec> is instantiated even for a class that asks for
    // kCore. Its bodies must therefore compile for every Spec listed at the end.
    if (block == CommonBlock::kFull)
      for (const PyMethodDef& r : node_rows<Spec>()) all.push_back(r);
    // Python finds the end of the table by this marker, so it must come last. A full class with
    // one row of its own gets 1 + 12 + 5 rows and the marker, 19 in all.
    all.push_back(kMethodsEnd);
    return all;
  }();
  return rows.data();
}

// Because the slots and the methods share their bodies, repr(x) matches x.to_yaml() and str(x)
// matches x.string().
template <typename Spec>
std::vector<PyType_Slot> hyper_binary_slots() {
  return {slot<Py_tp_str, hb_str<Spec>>(), slot<Py_tp_repr, hb_repr<Spec>>()};
}

// The header only declares these templates, so other source files link against the instantiations
// made here. A new class description must be added to the list, or its use fails at link time.
#define QV_HYPER_BINARY_BLOCK(Spec)                                                    \
  template PyMethodDef* hyper_binary_methods<Spec>(const PyMethodDef*, CommonBlock); \
  template std::vector<PyType_Slot> hyper_binary_slots<Spec>();
QV_HYPER_BINARY_BLOCK(SparseSegmentedSpec)
QV_HYPER_BINARY_BLOCK(SparkleSpec)
QV_HYPER_BINARY_BLOCK(KnotSpec)
QV_HYPER_BINARY_BLOCK(ParcelSpec)
QV_HYPER_BINARY_BLOCK(SetSpec)
QV_HYPER_BINARY_BLOCK(SequenceSpec)
QV_HYPER_BINARY_BLOCK(OctopusSpec)
QV_HYPER_BINARY_BLOCK(DartSpec)
QV_HYPER_BINARY_BLOCK(CycloneSpec)
#undef QV_HYPER_BINARY_BLOCK

}  // namespace quorvane_py
