// BlockIndex: a table's ordered list of data block handles, in one of three forms: the single
// index block kept in memory (Full), the same block read through the block cache whenever it
// is needed (VolatileFull), or a kept top-level index over index partitions read on demand
// (Partitioned). BlockIndexIter walks it from both ends within optional key bounds, reading
// index blocks only when a step needs them.
//
// A BlockIndex is immutable and may be shared between threads; a BlockIndexIter belongs to one
// thread and holds its index blocks by shared reference, so a block evicted from the cache
// stays valid while iterated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "tavek/tree/error.h"
#include "tavek/tree/item_stream.h"
#include "tavek/tree/table/block_handle.h"
#include "tavek/tree/table/block_loader.h"
#include "tavek/tree/table/index_block.h"

namespace tavek::tree::table {

class BlockIndexIter;

class BlockIndex {
 public:
  struct Full {
    IndexBlock block;
  };
  struct VolatileFull {
    ReadContext ctx;
    BlockHandle handle;
    CompressionType compression;
  };
  struct Partitioned {
    IndexBlock top_level;
    ReadContext ctx;
    CompressionType compression;
  };
  using Form = std::variant<Full, VolatileFull, Partitioned>;

  explicit BlockIndex(Form form) : form_(std::move(form)) {}
  const Form& form() const { return form_; }

  // An iterator without bounds. REQUIRES (for iter and iter_from): the index outlives the
  // iterator.
  BlockIndexIter iter() const;
  // An iterator whose lower bound is (key, seqno): it starts at the first handle whose block
  // can hold the newest version of `key` visible below `seqno`. For the full form nothing
  // when no handle qualifies; the other forms always give one and apply the bound as they
  // read (a first step then returns the end).
  std::optional<BlockIndexIter> iter_from(base::ByteView key, uint64_t seqno) const;

 private:
  Form form_;
};

class BlockIndexIter {
 public:
  // A step: a handle, the end (nothing), or the error of reading an index block. The
  // iterator is an item stream of handles (see tavek/tree/item_stream.h) once its bounds are
  // set.
  using Step = StreamStep<KeyedBlockHandle>;

  BlockIndexIter(BlockIndexIter&&) noexcept = default;
  BlockIndexIter& operator=(BlockIndexIter&&) noexcept = default;
  ~BlockIndexIter();

  // Bounds, set before the first step. For the full form they seek at once and return the
  // seek's result (false: nothing is left); the other forms store them (replacing an earlier
  // one) and return true. The upper bound compares keys only: the block holding the first
  // end key above it is the last one returned.
  bool seek_lower(base::ByteView key, uint64_t seqno);
  bool seek_upper(base::ByteView key);

  // The next handle from the front / from the back; every handle within the bounds is
  // returned once whichever ends are stepped. An index block that fails to read is reported
  // by the step that needed it: the volatile form reads it again on the next step, the
  // partitioned form goes on with the next partition.
  Step next();
  Step next_back();

 private:
  friend class BlockIndex;
  struct Lower {
    base::Bytes key;
    uint64_t seqno;
  };
  using IterPtr = std::unique_ptr<IndexBlockIter>;

  explicit BlockIndexIter(const BlockIndex* index) : index_(index) {}
  Step volatile_step(bool back);
  Step partitioned_step(bool back);
  // An iterator over `block` with the stored bounds applied, or nothing when they leave none.
  IterPtr bounded(const IndexBlock& block) const;

  const BlockIndex* index_;  // the index outlives its iterators (the table holds both)
  std::optional<Lower> lower_;
  std::optional<base::Bytes> upper_;
  IterPtr top_;    // the full block, or the partitioned form's top level
  IterPtr front_;  // the volatile form's only block, or the front partition
  IterPtr back_;   // the back partition
};

static_assert(ItemStream<BlockIndexIter, KeyedBlockHandle>);

// The next handle of `it` from the front or the back.
std::optional<KeyedBlockHandle> next_handle(IndexBlockIter& it);
std::optional<KeyedBlockHandle> next_back_handle(IndexBlockIter& it);

}  // namespace tavek::tree::table
