// Test and benchmark helper (never used by the engine): a stand-in for the flush that writes
// the sealed memtables of a tree into one level-0 table and registers it the way a flush
// does, so that reads through tables can be exercised and measured.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "tavek/tree/table/table.h"
#include "tavek/tree/table/writer.h"
#include "tavek/tree/tree.h"

namespace tavek::tree::testing {

// Every entry of the memtables, in table order.
inline std::vector<InternalValue> entries_of(std::span<const SealedMemtables::Handle> memtables) {
  std::vector<InternalValue> out;
  for (const auto& m : memtables) {
    auto range = m->iter();
    while (auto e = range.next()) out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes the table `id` of `entries` (in table order) into the tree's "tables" folder with the
// level-0 options and opens it as a flush would.
inline TreeResult<table::Table> write_table(const Tree& tree, uint64_t id, const std::vector<InternalValue>& entries) {
  TreeInner& inner = tree.inner();
  const base::fs::Path path = tree.config().path() / "tables" / std::to_string(id);
  auto writer = QV_TRY(table::TableWriter::create(inner.fs, path, id, 0, tree.config().table_options(0)));
  for (const InternalValue& e : entries) QV_TRY_VOID(writer.write(e));
  auto finished = QV_TRY(std::move(writer).finish());
  table::TableOpenOptions options;
  options.checksum = finished->checksum;
  options.tree_id = tree.id();
  options.cache = tree.config().block_cache();
  options.descriptor_table = tree.config().descriptor_table();
  options.pin_filter = tree.config().filter_block_pinning_policy().get(0) != 0;
  options.pin_index = tree.config().index_block_pinning_policy().get(0) != 0;
  return table::Table::recover(inner.fs, path, options);
}

// Stands in for the flush: every sealed memtable of the newest SuperVersion, every version of
// every key kept, becomes one level-0 table (none when they hold nothing), registered as a new
// run of level 0 with those memtables removed, then the manifest GC at `gc_watermark`.
// Result the flushed memtable ids. Error: writing the table, or the version upgrade.
inline TreeResult<std::vector<uint64_t>> flush_sealed(const Tree& tree, uint64_t gc_watermark = 0) {
  TreeInner& inner = tree.inner();
  auto flush_lock = tree.get_flush_lock();
  const SuperVersion captured = inner.version_history->read()->latest();
  std::vector<uint64_t> ids;
  for (const auto& m : captured.sealed_memtables.memtables()) ids.push_back(m->id());
  const std::vector<InternalValue> entries = entries_of(captured.sealed_memtables.memtables());
  std::vector<table::Table> tables;
  if (!entries.empty()) tables.push_back(QV_TRY(write_table(tree, inner.table_id_counter.next(), entries)));

  auto compaction_state = inner.compaction_state->lock();
  auto history = inner.version_history->write();
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.version = next.version.with_new_l0_run(tables);
    for (uint64_t id : ids) next.sealed_memtables = next.sealed_memtables.remove_flushed(id);
    return {};
  };
  const Config& config = tree.config();
  QV_TRY_VOID(history->upgrade_version(inner.fs, config.path(), edit, config.seqno(), config.visible_seqno()));
  QV_TRY_VOID(history->maintenance(inner.fs, config.path(), gc_watermark));
  return ids;
}

}  // namespace tavek::tree::testing
