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

ItemStep TableRange::next() {
  if (front_) {
    if (auto item = front_->next()) return std::optional(with_global_seqno(*front_, *item));
  }
  if (done_) return std::optional<InternalValue>();
  if (!initialized_ && !init()) {
    done_ = true;
    front_.reset();
    return std::optional<InternalValue>();
  }
  for (;;) {
    auto block = QV_TRY(next_block(false));
    if (!block) break;
    front_ = std::move(block);
    if (auto item = front_->next()) return std::optional(with_global_seqno(*front_, *item));
  }
  // The index is used up from the front: what is left lies in the back end's block.
  if (back_) {
    if (auto item = back_->next()) return std::optional(with_global_seqno(*back_, *item));
  }
  return std::optional<InternalValue>();
}

ItemStep TableRange::next_back() {
  if (back_) {
    if (auto item = back_->next_back()) return std::optional(with_global_seqno(*back_, *item));
  }
  if (done_) return std::optional<InternalValue>();
  if (!initialized_ && !init()) {
    done_ = true;
    back_.reset();
    return std::optional<InternalValue>();
  }
  for (;;) {
    auto block = QV_TRY(next_block(true));
    if (!block) break;
    back_ = std::move(block);
    if (auto item = back_->next_back()) return std::optional(with_global_seqno(*back_, *item));
  }
  if (front_) {
    if (auto item = front_->next_back()) return std::optional(with_global_seqno(*front_, *item));
  }
  return std::optional<InternalValue>();
}

}  // namespace tavek::tree::table
