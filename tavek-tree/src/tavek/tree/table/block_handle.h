// Where a framed block lies in a table file: BlockHandle (absolute offset, and size = stored
// payload length + the 33-byte header) and KeyedBlockHandle, which adds the user key and
// sequence number of the block's last entry (seqno 0 for bloom filter partitions).
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "tavek/tree/slice.h"

namespace tavek::tree::table {

struct BlockOffset {
  uint64_t value = 0;
  // "BlockOffset(4096)".
  std::string debug() const;
  friend auto operator<=>(const BlockOffset&, const BlockOffset&) = default;
};

struct BlockHandle {
  BlockOffset offset;
  uint32_t size = 0;
  // "BlockHandle { offset: BlockOffset(4096), size: 1200 }".
  std::string debug() const;
  friend bool operator==(const BlockHandle&, const BlockHandle&) = default;
};

struct KeyedBlockHandle {
  Slice end_key;
  BlockHandle handle;
  uint64_t seqno = 0;

  base::ByteView key() const { return end_key.view(); }
  // "KeyedBlockHandle { end_key: \"k\", handle: BlockHandle { ... }, seqno: 3 }".
  std::string debug() const;
  friend bool operator==(const KeyedBlockHandle&, const KeyedBlockHandle&) = default;
};

}  // namespace tavek::tree::table
