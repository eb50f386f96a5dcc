// GlobalTableId: a table's identity across the trees of one database (tree id, table id). It
// keys the descriptor table and, with a block's offset, the block cache.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tavek::tree::table {

struct GlobalTableId {
  uint64_t tree_id = 0;
  uint64_t table_id = 0;

  // "GlobalTableId(0, 7)".
  std::string debug() const { return fmt::format("GlobalTableId({}, {})", tree_id, table_id); }
  friend auto operator<=>(const GlobalTableId&, const GlobalTableId&) = default;
};

}  // namespace tavek::tree::table
