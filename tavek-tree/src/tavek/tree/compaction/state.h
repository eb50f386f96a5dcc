// CompactionState: what one tree's compactions share, behind the tree's compaction_state mutex
// (see tavek/tree/lock_order.h): the hidden set, the ids of the tables that running merges are
// rewriting. Strategies read it and never choose a hidden table for a Move or Merge; the
// worker hides a merge's inputs before merging and shows them again afterwards.
#pragma once

#include "tavek/tree/version/table_id_set.h"

namespace tavek::tree::compaction {

struct CompactionState {
  version::TableIdSet hidden_set;
};

}  // namespace tavek::tree::compaction
