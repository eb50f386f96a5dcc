// LearnerPool: a fixed roster of member Learners reached through access circles.
#include <algorithm>

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane_py/hv/identity_classes.h"
#include "quorvane_py/hv/learner_pool_class.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/types/learner_pool.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::Learner;
using quorvane::hv::LearnerPool;

namespace {

// Creates a pool with a roster size fixed by `total`. This does not create the members' Learners:
// the pool starts without them until init or hydrate is called.
PyObject* pool_new(PyTypeObject* t, const Args<"LearnerPool(model, member_domain, total)">& a) {
  int32_t model_code = a.get<int32_t>("model");
  uint32_t total = a.get<uint32_t>("total");
  quorvane::hv::Model model = check_model_arg(model_code);
  quorvane::hv::Domain domain = extract_domain_arg(a["member_domain"]);
  // The default RNG hint is looked up now and passed on as a concrete code. The Learner
  // constructor differs: it passes -1 and leaves the default to Learner::make.
  int32_t hint = quorvane::hv::rng_hint_code(quorvane::hv::global_env().default_rng_hint);
  return PyLearnerPool::create_of_type(t, LearnerPool::make(model, std::move(domain), hint, total));
}

// Restores in two stages with separate errors: bytes that are not a valid message fail with the
// "proto decode: " prefix, while a message that decodes but does not describe a usable pool fails
// with the converter's own text. The resulting pool carries metadata only, so hydrate is the next
// call if trained members are to come back.
PyObject* pool_from_proto_bytes(PyObject*, const Args<"from_proto_bytes(data)">& a) {
  auto message = quorvane::proto::LearnerPoolProto::decode(a.get<base::ByteView>("data"));
  if (!message) raise_value_error("proto decode: " + message.error().message);
  auto pool = quorvane::hv::types::learner_pool_from_proto(*message);
  if (!pool) raise_value_error(pool.error());
  return PyLearnerPool::create(std::move(*pool));
}

PyObject* pool_init(PyObject* self, const Args<"init($self)">&) {
  // Needs the exclusive borrow because it fills in members. The temporary guard ends with this
  // statement.
  PyLearnerPool::borrow_mut(self)->init();
  return none();
}
PyObject* pool_initialized(PyObject* self, const Args<"initialized($self)">&) {
  return new_bool(PyLearnerPool::borrow(self)->initialized());
}
PyObject* pool_load(PyObject* self, const Args<"load($self)">&) { return new_uint(PyLearnerPool::borrow(self)->load()); }

PyObject* pool_count(PyObject* self, const Args<"count($self, addr, probe)">& a) {
  // The pool is held exclusively even for this query, and likewise in support and read_members;
  // the Learner queries make do with a shared borrow. Both arguments are also extracted into owned
  // local values instead of being read in place.
  auto pool = PyLearnerPool::borrow_mut(self);
  HyperBinaryKind addr = extract_hyper_binary(a["addr"]);
  HyperBinaryKind probe = extract_hyper_binary(a["probe"]);
  return new_uint(pool->count(addr, probe));
}
PyObject* pool_support(PyObject* self, const Args<"support($self, addr, probe)">& a) {
  auto pool = PyLearnerPool::borrow_mut(self);
  HyperBinaryKind addr = extract_hyper_binary(a["addr"]);
  HyperBinaryKind probe = extract_hyper_binary(a["probe"]);
  return new_int(int32_t(pool->support(addr, probe)));
}
PyObject* pool_read_members(PyObject* self, const Args<"read_members($self, addr)">& a) {
  auto pool = PyLearnerPool::borrow_mut(self);
  HyperBinaryKind addr = extract_hyper_binary(a["addr"]);
  // The members come back by value, so the list below can move them into Python objects.
  // learner_deferred_data has to clone because it only sees a reference to the Learner's own
  // entries.
  std::vector<HyperBinaryKind> members = pool->read_members(addr);
  Ref list = Ref::steal(PyList_New(Py_ssize_t(members.size())));
  for (size_t i = 0; i < members.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), into_py(std::move(members[i])));
  return list.release();
}
PyObject* pool_bundle(PyObject* self, const Args<"bundle($self, data, addr, multiple=1)">& a) {
  auto pool = PyLearnerPool::borrow_mut(self);
  uint64_t multiple = a.get<uint64_t>("multiple");
  // Both values are extracted before the depth check, which needs the deeper of the two. With data
  // of nesting 1 and addr of nesting 3 it checks 3 + 2 = 5. Unlike bundle_into, the check does not
  // depend on any member's mode.
  HyperBinaryKind data = extract_hyper_binary(a["data"]);
  HyperBinaryKind addr = extract_hyper_binary(a["addr"]);
  // A member keeps the Dart from addr to data as an entry, two levels above the deeper of them.
  check_nesting_depth(std::max(data.nesting(), addr.nesting()) + 2);
  // By now the arguments have been converted and the depth accepted, so earlier refusals leave the
  // pool unwritten. What can still fail here is reported through the Status.
  quorvane::hv::Status status = pool->bundle(data, addr, multiple);
  if (!status) raise_value_error(status.error());
  return none();
}

// The member a loader returned: nothing for None, else a copy of the Learner it holds.
std::optional<Learner> loaded_member(PyObject* result) {
  // None is a valid answer and means an untrained member, so it must be told apart before the
  // downcast, which accepts a Learner.
  if (result == Py_None) return std::nullopt;
  PyLearner::Object* obj = PyLearner::downcast(result);
  // Returning an optional<Learner> copies the Learner while the temporary borrow is still held.
  // The copy matters: the pool gets a member of its own, and later changes to the loader's object
  // do not reach it. LearnerSpec::core is called directly because the short `learner` helper is
  // local to another source file.
  return LearnerSpec::core(*PyLearner::borrow(reinterpret_cast<PyObject*>(obj)));
}

PyObject* pool_hydrate(PyObject* self, const Args<"hydrate($self, loader)">& a) {
  // Held exclusively while Python code runs in the loader. Every method of the pool borrows it, so
  // a loader that calls back into the same pool is refused; it should work from the domain and pod
  // it is given.
  auto pool = PyLearnerPool::borrow_mut(self);
  PyObject* loader = a["loader"];
  // Python errors leave the loader as exceptions; the pool is left uninitialised by them.
  quorvane::hv::Status status =
      pool->hydrate([loader](const quorvane::hv::Domain& domain,
                             const quorvane::hv::Pod& pod) -> quorvane::hv::Result<std::optional<Learner>> {
        // Domain and pod are wrapped in fresh Python objects for each member. The Refs drop them
        // when the callback ends, unless the loader has kept its own references.
        Ref d = Ref::steal(PyDomain::create(domain));
        Ref p = Ref::steal(PyPod::create(pod));
        // The trailing nullptr ends the argument list. A loader that raises makes this call return
        // null, which leaves here as an exception, so loaded_member does not have to deal with a
        // null result.
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(loader, d.get(), p.get(), nullptr));
        // `result` keeps the returned object alive until the Learner has been copied out of it.
        return loaded_member(result.get());
      });
  // Covers failures that the pool reports itself, as ValueError. An exception raised by the loader
  // does not pass through here and keeps its own type.
  if (!status) raise_value_error(status.error());
  return none();
}

PyObject* pool_base_tau(PyObject* self, const Args<"base_tau($self)">&) {
  return new_uint(PyLearnerPool::borrow(self)->base_tau());
}
PyObject* pool_model(PyObject* self, const Args<"model($self)">&) {
  return new_int(quorvane::hv::model_code(PyLearnerPool::borrow(self)->model()));
}
PyObject* pool_total(PyObject* self, const Args<"total($self)">&) { return new_uint(PyLearnerPool::borrow(self)->total()); }
PyObject* pool_member_domain(PyObject* self, const Args<"member_domain($self)">&) {
  return PyDomain::create(PyLearnerPool::borrow(self)->member_domain());
}
PyObject* pool_member_iter(PyObject* self, const Args<"member_iter($self)">&) {
  // The vector is a local copy and the borrow ends with this statement, so the conversions below
  // run without holding the pool and may move the Learners out. Before init or hydrate it is empty
  // and the result is [].
  auto members = PyLearnerPool::borrow(self)->member_iter();
  Ref list = Ref::steal(PyList_New(Py_ssize_t(members.size())));
  for (size_t i = 0; i < members.size(); ++i) {
    // The index is taken from the pair, not from the loop counter, so callers should read it from
    // the tuple instead of relying on list position.
    Ref id = Ref::steal(new_uint(members[i].first));
    Ref learner = Ref::steal(into_py(HyperBinaryKind(std::move(members[i].second))));
    // PyTuple_Pack adds its own references, so `id` and `learner` still release theirs at the end
    // of each pass. PyList_SetItem instead takes over the tuple's reference, hence the release().
    PyList_SetItem(list.get(), Py_ssize_t(i), Ref::steal(PyTuple_Pack(2, id.get(), learner.get())).release());
  }
  return list.release();
}
// Writes the pool's metadata without the members' contents. To save a trained pool, store the
// Learners from member_iter as well, then restore with from_proto_bytes followed by hydrate with a
// loader that finds them again.
PyObject* pool_to_proto_bytes(PyObject* self, const Args<"to_proto_bytes($self)">&) {
  return new_bytes(quorvane::hv::types::learner_pool_to_proto(*PyLearnerPool::borrow(self)).encode_to_vec());
}
PyObject* pool_repr_slot(PyObject* self) { return new_text(quorvane::hv::to_display(*PyLearnerPool::borrow(self))); }

// The table shows two ways to a usable roster: init for fresh members, or hydrate for stored ones.
// As in the Learner table, kMethodsEnd must stay last.
PyMethodDef kPoolMethods[] = {
    PyLearnerPool::def<pool_from_proto_bytes,
                       "Reconstruct a pool from serialized metadata; members restore\n"
                       "separately through ``hydrate``.\n\n"
                       "Args:\n    data (bytes): A serialized ``quorvane.api.v1.LearnerPoolProto``.\n\n"
                       "Returns:\n    LearnerPool: an uninitialised pool.\n">(),
    PyLearnerPool::def<pool_init, "Initialize every still-empty member with fresh Learners (idempotent).\n">(),
    PyLearnerPool::def<pool_initialized, "Whether ``init()`` (or hydration) has materialized the roster.\n">(),
    PyLearnerPool::def<pool_load,
                       "Total weighted write mass: the sum of the member ages.\n\n"
                       "Returns:\n    int: the load.\n">(),
    PyLearnerPool::def<pool_count,
                       "Raw bundled count for ``probe`` summed over addr's access circle \xe2\x80\x94 the\n"
                       "per-datum count, isolated by address and, unlike ``support``, not diluted by\n"
                       "other data in the circle: a datum written once reads 1 whatever the load.\n">(),
    PyLearnerPool::def<pool_support, "Support for ``probe`` summed over addr's access circle.\n">(),
    PyLearnerPool::def<pool_read_members,
                       "The RELEASED content of addr's circle members (addr\xe2\x81\xbb\xc2\xb9 \xe2\x8a\x97 member),\n"
                       "one hypervector per trained circle member; generative reads use them as\n"
                       "attractors.\n">(),
    PyLearnerPool::def<pool_bundle,
                       "Bundle ``data`` under ``addr``.\n\n"
                       "Args:\n"
                       "    data (HyperBinary): The pattern to store; bound with the address's signature\n"
                       "        internally.\n"
                       "    addr (HyperBinary): The address; required (the form without an address\n"
                       "        released to identity and carried no differentiation; pass ``data`` twice\n"
                       "        for the old behaviour).\n"
                       "    multiple (int): The write weight, default 1.\n">(),
    PyLearnerPool::def<pool_hydrate,
                       "Restore trained members via ``loader(domain, pod) -> Learner | None``\n"
                       "(called once per member, in member order).\n\n"
                       "A loader result of ``None`` means an untrained member, hydrated blank. The call\n"
                       "is idempotent after success.\n">(),
    PyLearnerPool::def<pool_base_tau, "Base overlap threshold for access circles.\n">(),
    PyLearnerPool::def<pool_model, "Model constant.\n">(),
    PyLearnerPool::def<pool_total, "Fixed member count.\n">(),
    PyLearnerPool::def<pool_member_domain, "Domain of the member roster.\n">(),
    PyLearnerPool::def<pool_member_iter,
                       "Resident members as ``[(index, Learner), ...]`` (clones; empty\n"
                       "before ``init`` or ``hydrate``).\n">(),
    PyLearnerPool::def<pool_to_proto_bytes,
                       "Serialize the pool's metadata (``quorvane.api.v1.LearnerPoolProto``).\n\n"
                       "Member contents persist separately, on the memory side.\n">(),
    kMethodsEnd,
};

}  // namespace

// repr and str share one function here, so both give the display text; Learner has a separate form
// for each.
ClassItems LearnerPoolSpec::items() {
  return {.doc = "An aggregate over member Learners for improved scalability.\n",
          .constructor = PyLearnerPool::constructor<pool_new>(),
          .methods = kPoolMethods,
          .slots = {slot<Py_tp_repr, pool_repr_slot>(), slot<Py_tp_str, pool_repr_slot>()}};
}

}  // namespace quorvane_py
