// The class descriptions of the identity values: Domain, Pod, Seed128, Exp and
// SparseOperation. Other bodies use them to wrap, check and borrow objects.
#pragma once

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_op.h"

namespace quorvane_py {

struct DomainSpec : ClassDefaults {
  using Value = quorvane::hv::Domain;
  static constexpr const char* kName = "Domain";
  static ClassItems items();
};

struct PodSpec : ClassDefaults {
  using Value = quorvane::hv::Pod;
  static constexpr const char* kName = "Pod";
  static ClassItems items();
};

struct Seed128Spec : ClassDefaults {
  using Value = quorvane::hv::Seed128;
  static constexpr const char* kName = "Seed128";
  static ClassItems items();
};

struct ExpSpec : ClassDefaults {
  using Value = int64_t;
  static constexpr const char* kName = "Exp";
  static ClassItems items();
};

struct SparseOperationSpec : ClassDefaults {
  using Value = quorvane::hv::SparseOperation;
  static constexpr const char* kName = "SparseOperation";
  static ClassItems items();
};

using PyDomain = PyClass<DomainSpec>;
using PyPod = PyClass<PodSpec>;
using PySeed128 = PyClass<Seed128Spec>;
using PyExp = PyClass<ExpSpec>;
using PySparseOperation = PyClass<SparseOperationSpec>;

// The module functions d0() and p0().
extern PyMethodDef kD0Def;
extern PyMethodDef kP0Def;

}  // namespace quorvane_py
