// IndexBlock: a list of KeyedBlockHandles in the data block layout with restart interval 1
// and no hash index. It serves as a table's index, as the partitions and top level of a
// partitioned index, and as the top level of partitioned bloom filters.
//
// Item (always a restart head): u8 marker (written 0; 0xFF ends the items), varint u64
// offset, varint u32 size, varint u64 seqno, varint u16 end key length, the end key.
//
// An IndexBlock is immutable and may be shared between threads; each IndexBlockIter belongs
// to one thread at a time and holds the payload by shared reference.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/block_codec.h"
#include "tavek/tree/table/block_handle.h"

namespace tavek::tree::table {

class IndexBlockIter;

class IndexBlock {
 public:
  // Appends the payload of `handles` to the empty `out`; never fails.
  // Stops: "chunk should not be empty"; "keys can be 65535 bytes in length".
  static void encode_into(base::Bytes& out, std::span<const KeyedBlockHandle> handles);

  // Takes the block's payload after reading its trailer; O(1). Error InvalidTrailer when the
  // trailer does not fit the payload or names another restart interval than 1.
  static TreeResult<IndexBlock> open(Block block);
  // Checks every item of a payload read from a file; a payload that passes never stops.
  static TreeResult<void> check(base::ByteView payload) { return BlockDecoder::check(payload, ItemCodec::Index); }

  const Block& block() const { return block_; }
  const BlockTrailer& trailer() const { return trailer_; }

  std::unique_ptr<IndexBlockIter> iter() const;
  // An iterator on which seek_lower(key, seqno) was applied; nothing when it reported false.
  std::unique_ptr<IndexBlockIter> iter_from(base::ByteView key, uint64_t seqno) const;

  // Random access for point reads, without an iterator: the number of handles, the position
  // of the first handle whose block can hold the newest version of `key` visible below
  // `seqno` (nothing when none qualifies; the handle IndexBlockIter::seek_lower puts the
  // front at), and handle `i`, its end key sharing the payload.
  // REQUIRES (handle_at): i < len(). Stops: "should read" for a payload that failed `check`.
  uint32_t len() const { return trailer_.binary_index_count; }
  std::optional<uint32_t> lower_bound(base::ByteView key, uint64_t seqno) const;
  KeyedBlockHandle handle_at(uint32_t i) const;

 private:
  IndexBlock(Block block, BlockTrailer trailer)
      : block_(std::move(block)), trailer_(trailer), lookup_(block_.data, trailer, ItemCodec::Index) {}
  Block block_;
  BlockTrailer trailer_;
  BlockDecoder lookup_;  // lower_bound and handle_at use only its const members
};

class IndexBlockIter {
 public:
  explicit IndexBlockIter(const IndexBlock& block);

  std::optional<ParsedItem> next() { return cur_.next(); }
  std::optional<ParsedItem> next_back() { return cur_.next_back(); }
  // The handle of a parsed item; its end key shares the payload.
  KeyedBlockHandle materialize(const ParsedItem& item) const;

  // Front at the first handle whose block can hold the newest version of `key` visible below
  // `seqno`; false (and nothing left on either side) when no handle qualifies.
  bool seek_lower(base::ByteView key, uint64_t seqno);
  // Back at the last handle whose block can hold keys at or below `key`: the first handle
  // ending above `key`, else the last. True.
  bool seek_upper(base::ByteView key);

 private:
  Block block_;  // keeps the payload alive
  BlockCursor cur_;
};

}  // namespace tavek::tree::table
