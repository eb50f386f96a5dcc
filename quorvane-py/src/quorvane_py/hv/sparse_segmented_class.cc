// SparseSegmented: the materialised hypervector, read bit by bit and built from offsets.
#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane/hv/similarity.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::SparseSegmented;

namespace {

using Self = PySparseSegmented;

// Returns a reference and not a copy, so the borrow passed in must stay alive for as long as the
// result is used. That is why the methods below keep it in a local or finish within one
// expression.
const SparseSegmented& core_of(const Self::Shared& b) { return SparseSegmentedSpec::core(*b); }

PyObject* ss_on(PyObject* self, const Args<"on($self, idx)">& a) {
  auto b = Self::borrow(self);
  // `idx` counts bits over the whole vector, whereas offset() and offsets() speak of positions
  // inside a segment.
  return new_bool(core_of(b).on(a.get<uint64_t>("idx")));
}

PyObject* ss_offset(PyObject* self, const Args<"offset($self, seg)">& a) {
  auto b = Self::borrow(self);
  uint64_t seg = a.get<uint64_t>("seg");
  const SparseSegmented& c = core_of(b);
  // The core takes 32-bit segments; a larger one must fail its bounds check, not wrap into range.
  if (!c.is_identity() && seg >= quorvane::hv::segment_size(c.model()))
    base::stopf("segment index out of range: segment {} of model {} with a buffer of {} bytes", seg,
                quorvane::hv::model_code(c.model()), c.packed().size());
  return new_uint(c.offset(uint32_t(seg)));
}

PyObject* ss_offsets(PyObject* self, const Args<"offsets($self)">&) {
  auto b = Self::borrow(self);
  // The offsets are fetched once into a local vector, so the list size and the loop below work
  // from the same data.
  std::vector<uint32_t> offsets = core_of(b).offsets();
  // PyList_New returns a list with empty slots, so each one must be filled before the list reaches
  // Python code. Holding it in a Ref drops the list if an exception leaves the loop early.
  Ref list = Ref::steal(PyList_New(Py_ssize_t(offsets.size())));
  // PyList_SetItem takes over the reference it is given, hence the release(). Without it the Ref
  // would drop the same reference a second time.
  for (size_t i = 0; i < offsets.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), Ref::steal(new_uint(offsets[i])).release());
  // Passes ownership of the finished list to the caller; returning get() would hand out a list
  // that the Ref is about to drop.
  return list.release();
}

// The other value is read in place; a lazy one computes its content here when not cached.
PyObject* ss_hamming(PyObject* self, const Args<"hamming($self, other)">& a) {
  auto b = Self::borrow(self);
  // The borrow of self stays open while `other` is read, since the lambda goes back to it for the
  // core. Each differing segment adds two bits, one from either vector: 3 differing segments out
  // of 16 give 6.
  return new_uint(with_hyper_binary(a["other"], [&](const HyperBinaryKind& other) {
    return quorvane::hv::hamming(core_of(b), other);
  }));
}

PyObject* ss_overlap(PyObject* self, const Args<"overlap($self, other)">& a) {
  auto b = Self::borrow(self);
  // Counts agreeing segments. With 16 segments of which 3 differ the result is 13, and 2 * 13 + 6
  // = 32 matches twice the number of ON bits.
  return new_uint(with_hyper_binary(a["other"], [&](const HyperBinaryKind& other) {
    return quorvane::hv::overlap(core_of(b), other);
  }));
}

PyObject* ss_identity(PyObject*, const Args<"identity(model)">& a) {
  // The check turns the integer into a model and must come first, because identity() takes the
  // checked value.
  auto model = check_model_arg(a.get<int32_t>("model"));
  return into_py(SparseSegmented::identity(model));
}

PyObject* ss_is_identity(PyObject* self, const Args<"is_identity($self)">&) {
  // The temporary borrow lives until the whole expression has been evaluated, so the reference
  // from core_of is still good when is_identity() runs.
  return new_bool(core_of(Self::borrow(self)).is_identity());
}

PyObject* ss_from_offsets(PyObject*, const Args<"from_offsets(model, offsets)">& a) {
  int32_t code = a.get<int32_t>("model");
  // The list is converted before the model is checked, so a bad element is reported ahead of an
  // unknown model. Each element passes through to_u32, and param ties the conversion to the
  // argument name.
  std::vector<uint32_t> offsets = param("offsets", [&] { return to_sequence<uint32_t>(a["offsets"], to_u32); });
  auto model = check_model_arg(code);
  // The offsets are passed on as converted; their number is not compared with the model at this
  // point.
  return into_py(SparseSegmented::from_offsets(model, offsets));
}

// identity and from_offsets ignore their first argument and build new values, while the other
// entries borrow self.
PyMethodDef kSparseSegmentedMethods[] = {
    Self::def<ss_on,
              "Return whether the bit at absolute position `idx` is ON.\n\n"
              "Args:\n    idx (int): Absolute bit position.\n\n"
              "Returns:\n    bool: True iff the bit is ON.\n">(),
    Self::def<ss_offset,
              "Return the in-segment offset for segment `seg`.\n\n"
              "Args:\n    seg (int): Segment index.\n\n"
              "Returns:\n    int: the in-segment offset.\n">(),
    Self::def<ss_offsets,
              "Return all in-segment offsets as a Python list.\n\n"
              "Returns:\n    list[int]: one offset per segment.\n">(),
    Self::def<ss_hamming,
              "Return the Hamming distance to `other`.\n\n"
              "Args:\n    other (HyperBinary): The vector to compare against.\n\n"
              "Returns:\n    int: number of bits ON in exactly one of the two vectors (twice the\n"
              "    number of segments where they differ).\n">(),
    Self::def<ss_overlap,
              "Return the overlap with `other` (count of shared ON bits).\n\n"
              "Args:\n    other (HyperBinary): The vector to compare against.\n\n"
              "Returns:\n    int: number of segments where ``self`` and ``other`` agree.\n">(),
    Self::def<ss_identity,
              "Construct the identity vector for `model` (all segments at offset 0).\n\n"
              "Args:\n    model (int): Model constant.\n\n"
              "Returns:\n    SparseSegmented: the identity vector for this model.\n\n"
              "Raises:\n    ValueError: when ``model`` is invalid.\n">(),
    Self::def<ss_is_identity,
              "Return whether this is the identity vector.\n\n"
              "Returns:\n    bool: True iff all offsets are zero.\n">(),
    Self::def<ss_from_offsets,
              "Construct a SparseSegmented from per-segment offsets.\n\n"
              "Args:\n    model (int): Model constant (e.g. ``MODEL_1M_10BIT``).\n"
              "    offsets (list[int]): One offset per segment.\n\n"
              "Returns:\n    SparseSegmented: the bit-vector with these offsets.\n\n"
              "Raises:\n    ValueError: when ``model`` is invalid.\n">(),
    kMethodsEnd,
};

}  // namespace

// No constructor is set, unlike for Set, Knot and Sparkle. Python code gets these objects from
// identity(), from_offsets() or another value's core(). The method block is also chosen explicitly
// with CommonBlock::kCore, where the other classes pass just their table.
ClassItems SparseSegmentedSpec::items() {
  return {.doc = "A raw sparse binary hypervector without semantic annotation.\n\n"
                 "Objects are typically obtained through ``core()`` on any annotated type, or\n"
                 "through ``SparseSegmented.identity(model)``.\n",
          .methods = hyper_binary_methods<SparseSegmentedSpec>(kSparseSegmentedMethods, CommonBlock::kCore),
          .slots = hyper_binary_slots<SparseSegmentedSpec>()};
}

}  // namespace quorvane_py
