// CompactionState: what a tree's compaction mutex guards. Its hidden set holds the ids of the
// tables that running merges are rewriting, so that no other compaction chooses them; it
// starts empty when a tree is created or opened.
#pragma once

#include "tavek/tree/version/table_id_set.h"

namespace tavek::tree::compaction {

struct CompactionState {
  version::TableIdSet hidden_set;
};

}  // namespace tavek::tree::compaction
