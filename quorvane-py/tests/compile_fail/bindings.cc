// Bindings that the compiler must refuse; the build selects one case.
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/pyclass.h"

namespace quorvane_py {

#if defined(CASE_too_many_params)
// The signature names thirteen parameters, a to m, and def reads it while compiling.
PyObject* f(PyObject*, const Args<"f(a, b, c, d, e, f, g, h, i, j, k, l, m)">&) { return nullptr; }
PyMethodDef kRow = def<f, "">();
#elif defined(CASE_unknown_name)
// The signature declares only a, so the lookup of b has no slot to resolve to.
PyObject* f(PyObject*, const Args<"f(a)">& a) { return a["b"]; }
#elif defined(CASE_absent_read_as_value)
// A None default means a may be absent, which a plain int64_t can't express; get_opt is the
// reading for that.
int64_t f(const Args<"f(a=None)">& a) { return a.get<int64_t>("a"); }
#elif defined(CASE_required_after_optional)
// b has no default but follows a, which has one.
PyObject* f(PyObject*, const Args<"f(a=1, b)">&) { return nullptr; }
PyMethodDef kRow = def<f, "">();
#elif defined(CASE_self_in_function)
// $self belongs to methods; this def makes a module function.
PyObject* f(PyObject*, const Args<"f($self)">&) { return nullptr; }
PyMethodDef kRow = def<f, "">();
#elif defined(CASE_constructor_misnamed)
struct ThingSpec : ClassDefaults {
  using Value = int;
  static constexpr const char* kName = "Thing";
};
// The signature's name, Other, differs from the class's kName, Thing.
PyObject* thing_new(PyTypeObject*, const Args<"Other(a)">&) { return nullptr; }
Constructor kNew = PyClass<ThingSpec>::constructor<thing_new>();
#endif

}  // namespace quorvane_py
