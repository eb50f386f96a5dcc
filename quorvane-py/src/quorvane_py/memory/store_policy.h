// Where the contracts of the two store classes, InMemory and Embedded, differ: each class's
// Spec states its policy, and the members they share (quorvane_py/memory/store_methods.h)
// follow it.
#pragma once

#include "quorvane/memory/operations.h"

namespace quorvane_py::memory {

struct StorePolicy {
  // put: the stored record keeps `disable_id_indexing` as given; otherwise both of its
  // indexing flags are false.
  bool record_keeps_disable_id_indexing;
  // get and mem_get: each pick is read again from the view under its identity, so a pick the
  // store does not hold fails with NotFound; otherwise the picks are returned as yielded.
  bool reread_picks;
  // item_count: a scan that fails part way gives the count reached; otherwise its HvError.
  quorvane::memory::OnScanFailure count_on_scan_failure;
  // clear: the store's close may fail or be interrupted part way, so such a clear forgets every
  // registered name too (which of them still have a chunk is not known without reading each);
  // otherwise a failed close changed nothing and the names stay.
  bool clear_may_fail_part_way;
};

}  // namespace quorvane_py::memory
