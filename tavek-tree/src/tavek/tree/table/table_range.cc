#include "tavek/tree/table/table_range.h"

#include <cstdint>

#include "tavek/tree/table/block_loader.h"

namespace tavek::tree::table {

namespace {

using Kind = Bound<Slice>::Kind;

// Bounds that no key can satisfy at once: the lower above the upper, or equal with either
// end excluded.
bool empty_bounds(const Bound<Slice>& lower, const Bound<Slice>& upper) {
  if (lower.kind == Kind::Unbounded || upper.kind == Kind::Unbounded) return false;
  const auto c = Slice::compare(lower.value, upper.value);
  if (c > 0) return true;
  return c == 0 && (lower.kind == Kind::Excluded || upper.kind == Kind::Excluded);
}

}  // namespace

TableRange Table::range(Bound<Slice> lower, Bound<Slice> upper) const {
  return TableRange(*this, std::move(lower), std::move(upper));
}

TableRange::TableRange(Table table, Bound<Slice> lower, Bound<Slice> upper)
    : table_(std::move(table)),
      index_(table_.block_index().iter()),
      lower_(std::move(lower)),
      upper_(std::move(upper)),
      done_(empty_bounds(lower_, upper_)) {}

bool TableRange::init() {
  initialized_ = true;
  if (lower_.kind != Kind::Unbounded && !index_.seek_lower(lower_.value, UINT64_MAX)) return false;
  if (upper_.kind != Kind::Unbounded && !index_.seek_upper(upper_.value)) return false;
  return true;
}

InternalValue TableRange::with_global_seqno(const DataBlockIter& it, const ParsedItem& item) const {
  InternalValue v = it.materialize(item);
  v.key.seqno += table_.global_seqno();
  return v;
}

TreeResult<std::optional<DataBlockIter>> TableRange::next_block(bool back) {
  const auto handle = QV_TRY(back ? index_.next_back() : index_.next());
  if (!handle) return std::optional<DataBlockIter>();
  Block block = QV_TRY(
      load_block(table_.read_context(), handle->handle, BlockType::Data, table_.meta().data_compression));
  DataBlock data = QV_TRY(DataBlock::open(std::move(block)));
  DataBlockIter it = data.iter();
  if (lower_.kind == Kind::Included) it.seek(lower_.value);
  if (lower_.kind == Kind::Excluded) it.seek_exclusive(lower_.value);
  if (upper_.kind == Kind::Included) it.seek_upper(upper_.value);
  if (upper_.kind == Kind::Excluded) it.seek_upper_exclusive(upper_.value);
  return std::optional<DataBlockIter>(std::move(it));
}

ItemStep TableRange::next() { return step(false); }
ItemStep TableRange::next_back() { return step(true); }

std::optional<InternalValue> TableRange::take(std::optional<DataBlockIter>& block, bool back) const {
  if (!block) return std::nullopt;
  auto item = back ? block->next_back() : block->next();
  if (!item) return std::nullopt;
  return with_global_seqno(*block, *item);
}

ItemStep TableRange::step(bool back) {
  std::optional<DataBlockIter>& mine = back ? back_ : front_;
  if (auto item = take(mine, back)) return item;
  if (done_) return std::optional<InternalValue>();
  if (!initialized_ && !init()) {
    done_ = true;
    mine.reset();
    return std::optional<InternalValue>();
  }
  for (;;) {
    auto block = QV_TRY(next_block(back));
    if (!block) break;
    mine = std::move(block);
    if (auto item = take(mine, back)) return item;
  }
  // The index is used up from this end: what is left lies in the other end's block.
  return take(back ? front_ : back_, back);
}

}  // namespace tavek::tree::table
