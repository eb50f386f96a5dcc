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
      global_seqno_(table_.global_seqno()),
      done_(empty_bounds(lower_, upper_)) {}

bool TableRange::init() {
  initialized_ = true;
  if (lower_.kind != Kind::Unbounded && !index_.seek_lower(lower_.value, UINT64_MAX)) return false;
  if (upper_.kind != Kind::Unbounded && !index_.seek_upper(upper_.value)) return false;
  return true;
}

ItemStep TableRange::emit(const DataBlockIter& it, const ParsedItem& item, bool back) {
  if (borrow_) {
    (back ? back_pins_ : front_pins_).hold(it.payload());
    ItemStep step(std::in_place, it.materialize_borrowed(item));
    (*step)->key.seqno += global_seqno_;
    return step;
  }
  ItemStep step(std::in_place, it.materialize(item));
  (*step)->key.seqno += global_seqno_;
  return step;
}

TreeResult<std::optional<DataBlockIter>> TableRange::next_block(bool back) {
  const auto handle = QV_TRY(back ? index_.next_back() : index_.next());
  if (!handle) return std::optional<DataBlockIter>();
  Block block = QV_TRY(
      load_block(table_.read_context(), *handle, BlockType::Data, table_.meta().data_compression));
  // The trailer at the block's end is read first, then its first items: ask for both at once.
  __builtin_prefetch(block.data.data());
  __builtin_prefetch(block.data.data() + 64);
  DataBlock data = QV_TRY(DataBlock::open(std::move(block)));
  DataBlockIter it = data.iter();
  // A lower bound cuts only a block whose first key lies below it; the others (every middle
  // block of a long scan) need no seek. The upper seek stays: the handle's end key is checked
  // only when a block enters the cache, so a damaged index naming one block twice could
  // otherwise let a scan run past its bound.
  if (lower_.kind != Kind::Unbounded) {
    const int c = compare_keys(it.first_key(), lower_.value.view());
    if (lower_.kind == Kind::Included && c < 0) it.seek(lower_.value);
    if (lower_.kind == Kind::Excluded && c <= 0) it.seek_exclusive(lower_.value);
  }
  if (upper_.kind == Kind::Included) it.seek_upper(upper_.value);
  if (upper_.kind == Kind::Excluded) it.seek_upper_exclusive(upper_.value);
  return std::optional<DataBlockIter>(std::move(it));
}

// The common step, an item of the block already read, stays small; refill does the rest.
ItemStep TableRange::next() {
  if (front_)
    while (front_->next_into(item_))
      if (keeps(item_)) return emit(*front_, item_, false);
  return refill(false);
}

ItemStep TableRange::next_back() {
  if (back_)
    while (auto item = back_->next_back())
      if (keeps(*item)) return emit(*back_, *item, true);
  return refill(true);
}

ItemStep TableRange::refill(bool back) {
  std::optional<DataBlockIter>& mine = back ? back_ : front_;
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
    if (!back)
      while (mine->next_into(item_))
        if (keeps(item_)) return emit(*mine, item_, false);
    if (back)
      while (auto item = mine->next_back())
        if (keeps(*item)) return emit(*mine, *item, true);
  }
  // The index is used up from this end: what is left lies in the other end's block.
  std::optional<DataBlockIter>& theirs = back ? front_ : back_;
  if (theirs)
    while (auto item = back ? theirs->next_back() : theirs->next())
      if (keeps(*item)) return emit(*theirs, *item, back);
  return std::optional<InternalValue>();
}

}  // namespace tavek::tree::table
