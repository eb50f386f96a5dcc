// The Python class `Embedded`: the persistent store, kept in a database folder that later
// processes reopen, with the same store-level members as `InMemory` (put and get of chunks,
// selectors and producers, delete, counting, registered pod names, views). It owns its store:
// releasing the object stops the store's background compaction and closes its database.
//
// Bound to the thread that created it. Its pod-name registry lives only in the object: every
// construction starts it empty, even over a store that holds chunks. `clear` empties the store
// (TavekSubstrate::close) and the registry. A clear that fails part way leaves some cells
// deleted and the registry empty; when the failure was a refused journal write, the store
// refuses every write (another clear included) until it is reopened, and a clear after the
// reopen finishes the job. While a clear runs, the object is borrowed exclusively and its
// store refuses the commits of every view but the clear's own.
#pragma once

#include <memory>
#include <string>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane_py/memory/pod_name_registry.h"
#include "quorvane_py/memory/store_policy.h"
#include "quorvane/hv/model.h"
#include "quorvane/memory/substrate.h"

namespace quorvane_py::memory {

struct EmbeddedContent {
  std::string name;
  std::unique_ptr<quorvane::memory::Substrate> store;  // the embedded store; never null
  PodNameRegistry registry;
  quorvane::hv::Model model;
};

struct EmbeddedSpec : ClassDefaults {
  using Value = EmbeddedContent;
  static constexpr const char* kName = "Embedded";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "quorvane_rs::memory::embedded::PyTavek";
  static constexpr StorePolicy kStore{.record_keeps_disable_id_indexing = true,
                                      .reread_picks = false,
                                      .count_on_scan_failure = quorvane::memory::OnScanFailure::KeepCount,
                                      .clear_may_fail_part_way = true};
  static ClassItems items();
};

using PyEmbedded = PyClass<EmbeddedSpec>;

// The line the constructor writes to standard error when background compaction is off.
inline constexpr const char* kGcDisabledWarning =
    "WARNING: Embedded: gc_interval_secs is 0, background compaction disabled\n";

}  // namespace quorvane_py::memory
