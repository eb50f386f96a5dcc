// The class descriptions of the identity values: Domain, Pod, Seed128, Exp and
// SparseOperation. Other bodies use them to wrap, check and borrow objects.
#pragma once

#include <vector>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_op.h"

namespace quorvane_py {

struct DomainSpec {
  using Value = quorvane::hv::Domain;
  static constexpr const char* kName = "Domain";
  static const char* const kDoc;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kInternalName = "";
  static std::vector<PyType_Slot> slots();
};

struct PodSpec {
  using Value = quorvane::hv::Pod;
  static constexpr const char* kName = "Pod";
  static const char* const kDoc;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kInternalName = "";
  static std::vector<PyType_Slot> slots();
};

struct Seed128Spec {
  using Value = quorvane::hv::Seed128;
  static constexpr const char* kName = "Seed128";
  static const char* const kDoc;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kInternalName = "";
  static std::vector<PyType_Slot> slots();
};

struct ExpSpec {
  using Value = int64_t;
  static constexpr const char* kName = "Exp";
  static const char* const kDoc;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kInternalName = "";
  static std::vector<PyType_Slot> slots();
};

struct SparseOperationSpec {
  using Value = quorvane::hv::SparseOperation;
  static constexpr const char* kName = "SparseOperation";
  static const char* const kDoc;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kInternalName = "";
  static std::vector<PyType_Slot> slots();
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
