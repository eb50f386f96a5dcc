// The Python class `InMemory`: an in-process store (its map of cells behind one read-write
// lock, its index) with the store-level operations: put and get of chunks, running selectors
// and producers, delete, clear, counting, the registered pod names, and opening views. Not bound
// to a thread.
//
// Every open view holds the store's lock (a read view shared, a mutable view exclusive), and the
// lock never waits: an operation that needs the lock in a mode an open view excludes raises
// HvError FailedPrecondition "store is locked by an open view". A view gives the lock back once
// it and every selector iterator over it are gone, also when some went on another thread than
// their own (quorvane_py/memory/view_classes.h). Views hold a share of the store's cells, so
// they stay valid after the store object is released.
#pragma once

#include <memory>
#include <string>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane_py/memory/pod_name_registry.h"
#include "quorvane_py/memory/store_policy.h"
#include "quorvane/hv/model.h"
#include "quorvane/memory/in_memory.h"

namespace quorvane_py::memory {

struct InMemoryContent {
  std::unique_ptr<quorvane::memory::InMemorySubstrate> store;  // never null
  std::string name;
  PodNameRegistry registry;
  quorvane::hv::Model model;
};

struct InMemorySpec : ClassDefaults {
  using Value = InMemoryContent;
  static constexpr const char* kName = "InMemory";
  static constexpr StorePolicy kStore{.record_keeps_disable_id_indexing = false,
                                      .reread_picks = true,
                                      .count_on_scan_failure = quorvane::memory::OnScanFailure::Fail,
                                      .clear_may_fail_part_way = false};
  static ClassItems items();
};

using PyInMemory = PyClass<InMemorySpec>;

}  // namespace quorvane_py::memory
