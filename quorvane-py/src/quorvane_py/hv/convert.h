// Converters shared by every Python-facing body: identity values (Domain, Pod, Seed128) from
// their several accepted forms, and the model check. Failures raise (PyErrorSet) with the
// fixed texts callers rely on; converters add no parameter note.
#pragma once

#include <cstdint>

#include "quorvane_py/frame/py.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/seed.h"

namespace quorvane_py {

quorvane::hv::Pod extract_pod_arg(PyObject* o);
quorvane::hv::Domain extract_domain_arg(PyObject* o);
quorvane::hv::Seed128 extract_seed128_arg(PyObject* o);
// The model for 1..5; ValueError "invalid model: <n>" otherwise.
quorvane::hv::Model check_model_arg(int32_t model);

// Whether the object's type has the qualified name `qualname` exactly (enum recognition).
bool type_qualname_is(PyObject* o, const char* qualname);

}  // namespace quorvane_py
