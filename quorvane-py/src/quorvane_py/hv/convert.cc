/*
 * Turns the Python forms accepted for a pod, domain or seed into native values by trying each form
 * in a fixed order, with a ValueError when none matches. The seed converter hands the halves of a
 * pair to the other two. The try_ helpers clear the Python error they cause, so the next form
 * starts with none pending.
 */
#include "quorvane_py/hv/convert.h"

#include <cstring>

#include <fmt/format.h>

#include "quorvane_py/frame/args.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane_py/hv/identity_classes.h"

namespace quorvane_py {

using quorvane::hv::Domain;
using quorvane::hv::Model;
using quorvane::hv::Pod;
using quorvane::hv::Seed128;

namespace {

// An unsigned 64-bit integer, or nothing (the failure is swallowed: callers move on). An
// object with no integer form (a str, the usual name) is refused before any error is raised.
std::optional<uint64_t> try_u64(PyObject* o) {
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return std::nullopt;
  try {
    return to_u64(o);
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// The view points into UTF-8 text cached by the str object, so it is valid only while `o` is
// alive.
std::optional<std::string_view> try_text(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(s, size_t(n));
}

}  // namespace

bool type_qualname_is(PyObject* o, const char* qualname) {
  PyObject* q = PyType_GetQualName(Py_TYPE(o));
  if (!q) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(q, &n);
  bool same = s && size_t(n) == std::strlen(qualname) && std::memcmp(s, qualname, size_t(n)) == 0;
  if (!s) PyErr_Clear();
  // Released only after the comparison, because s points into q's own buffer.
  Py_DECREF(q);
  return same;
}

Pod extract_pod_arg(PyObject* o) {
  if (auto pod = PyPod::try_borrow(o)) return **pod;
  // Tested before plain integers, since a member with an integer form would otherwise be taken as
  // a seed.
  if (type_qualname_is(o, "Prewired")) {
    int32_t v = to_i32(o);
    auto p = quorvane::hv::prewired_from_i32(v);
    if (!p) invalid_prewired_value_error(v);
    return Pod::from_prewired(*p);
  }
  // An integer that does not fit 64 unsigned bits, such as -1, falls through to the final
  // ValueError.
  if (auto seed = try_u64(o)) return Pod::from_seed(*seed);
  if (auto word = try_text(o)) return Pod::from_word(*word);
  raise_value_error("expected a Pod, Prewired enum, int, or str for pod argument");
}

Domain extract_domain_arg(PyObject* o) {
  if (auto domain = PyDomain::try_borrow(o)) return **domain;
  // The size is tested before item 0 is read, so an empty tuple gets no further.
  if (PyTuple_Check(o) && PyTuple_Size(o) == 2 && type_qualname_is(PyTuple_GetItem(o, 0), "DomainPrefix")) {
    int32_t prefix = to_i32(PyTuple_GetItem(o, 0));
    std::string_view name = to_text(PyTuple_GetItem(o, 1));
    auto p = quorvane::hv::domain_prefix_from_i32(prefix);
    if (!p) invalid_domain_prefix_error(prefix);
    return Domain::from_prefix_and_name(*p, name);
  }
  if (auto id = try_u64(o)) return Domain::from_id(*id);
  if (auto name = try_text(o)) return Domain::from_name(*name);
  raise_value_error("expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument");
}

Seed128 extract_seed128_arg(PyObject* o) {
  if (auto seed = PySeed128::try_borrow(o)) return **seed;
  // The domain is converted first, so its error is the one raised when both halves are bad.
  if (PyTuple_Check(o) && PyTuple_Size(o) == 2) {
    Domain d = extract_domain_arg(PyTuple_GetItem(o, 0));
    Pod p = extract_pod_arg(PyTuple_GetItem(o, 1));
    return Seed128(std::move(d), std::move(p));
  }
  raise_value_error("expected a Seed128 or (domain, pod) tuple");
}

Model check_model_arg(int32_t model) {
  auto m = quorvane::hv::model_from_i32(model);
  if (!m) raise_value_error(fmt::format("invalid model: {}", model));
  return *m;
}

}  // namespace quorvane_py
