/*
 * Loads sorted keys straight into tables and adds them to the tree as one new level 0 run. Writes
 * go to a table writer and stay out of the tree until finish, which flushes the memtables,
 * completes the writer and installs the tables in a new version. Items are written with sequence
 * number 0; the number they count under is drawn at install and given to each table as it is
 * opened. The first write error is kept and returned by later calls.
 */
#include "tavek/tree/ingestion.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/version/version_file.h"

namespace tavek::tree {

namespace {

constexpr const char* kIngestionTarget = "tavek_tree::tree::ingest";

}  // namespace

// Keys must rise strictly in byte order, so a repeated key stops as well: "a" then "ab" passes,
// "ab" then "ab" does not. The first key has nothing to be compared with and passes.
void check_ingestion_order(const std::optional<base::Bytes>& last_key, base::ByteView key) {
  if (last_key && !std::lexicographical_compare(last_key->begin(), last_key->end(), key.begin(), key.end()))
    base::stop("next key in ingestion must be greater than last key");
}

TreeResult<Ingestion> Ingestion::create(const Tree& tree) {
  const Config& config = tree.config();
  const base::fs::Path folder = config.path() / version::kTablesFolder;
  QV_DEBUG(kIngestionTarget, "Ingesting into tables in {}", folder.string());
  table::TableWriteOptions options = config.table_options(kSettingsLevel);
  if (config.expect_point_read_hits) options.bloom_policy = table::BloomConstructionPolicy::bits_per_key(0.0f);
  table::MultiWriter writer = QV_TRY(table::MultiWriter::create(tree.inner().fs, folder, tree.inner().table_id_counter,
                                                                kTargetTableSize, kRecordedLevel, options));
  return Ingestion(tree, std::move(writer));
}

TreeResult<void> Ingestion::write(base::ByteView key, base::ByteView value) {
  check_ingestion_order(last_key_, key);
  return append(key, InternalValue::from_components(key, value, 0, ValueType::Value), nullptr);
}

// The stored value is the encoded indirection, not the user's value. The decoded form goes along
// so that append can register it with the writer.
TreeResult<void> Ingestion::write_indirection(base::ByteView key, const vlog::BlobIndirection& indirection) {
  check_ingestion_order(last_key_, key);
  const base::Bytes encoded = indirection.encode();
  return append(key, InternalValue::from_components(key, encoded, 0, ValueType::Indirection), &indirection);
}

TreeResult<void> Ingestion::append(base::ByteView key, InternalValue item, const vlog::BlobIndirection* indirection) {
  // After a failed write the writer's state is not relied on again: the stored error is returned
  // and no further item reaches it.
  if (failed_) return *failed_;
  if (auto written = writer_.write(std::move(item)); !written.ok()) {
    failed_ = written.error();
    return written;
  }
  // Runs only once the item is written, so the writer's blob accounting covers no item that
  // failed. The last key likewise advances only on success.
  if (indirection) writer_.register_blob_indirection(*indirection);
  last_key_.emplace(key.begin(), key.end());
  return {};
}

// Puts what the tree holds in memory into tables ahead of the ingested run. Taking the flush lock
// as a parameter makes the caller hold it already.
TreeResult<void> Ingestion::flush_memtables(const Tree& tree, const Tree::FlushLock& held) {
  tree.rotate_memtable();
  // Watermark 0: every version is kept, whatever snapshots are open.
  QV_TRY_VOID(tree.flush(held, 0));
  return {};
}

TreeResult<std::vector<table::FinishedTable>> Ingestion::finish_writer() && {
  if (failed_) return *failed_;
  return std::move(writer_).finish();
}

TreeResult<void> Ingestion::finish() && {
  if (failed_) return *failed_;
  // Nothing was written, so this returns before the lock, the flush and the sequence number; an
  // empty ingestion leaves the tree as it was.
  if (!last_key_) {
    QV_TRACE(kIngestionTarget, "No data written to Ingestion, returning early");
    return {};
  }
  // A separate handle, because finishing the writer below consumes this object while the tree is
  // still needed for the install.
  const Tree tree = tree_;
  // Held to the end: no flush or other ingestion between ours and the install (lock order:
  // tavek/tree/lock_order.h, row 7).
  const Tree::FlushLock flush_lock = tree.get_flush_lock();
  QV_TRY_VOID(flush_memtables(tree, flush_lock));
  const std::vector<table::FinishedTable> tables = QV_TRY(std::move(*this).finish_writer());
  QV_INFO(kIngestionTarget, "Finished ingestion writer");
  return install(tree, tables, std::nullopt, kIngestionTarget);
}

// Opens the finished tables and publishes them together in a single version change. If any table
// fails to open, the function returns before the upgrade and the current version stays in place,
// though the drawn sequence number is used up. A plain ingestion passes no blob files.
TreeResult<void> Ingestion::install(const Tree& tree, std::span<const table::FinishedTable> tables,
                                    std::optional<std::span<const vlog::BlobFile>> blob_files,
                                    const char* log_target) {
  TreeInner& inner = tree.inner();
  const Config& config = tree.config();
  // Lock order: flush_lock (held by the caller), compaction_state, version history; see
  // tavek/tree/lock_order.h.
  auto compaction_state = inner.compaction_state->lock();
  auto history = inner.version_history->write();
  // Drawn while both locks are held, so no other holder of the version history lock can install a
  // version between the draw and the upgrade below. All tables of the ingestion share this one
  // number.
  const uint64_t seqno = config.seqno().next();

  const base::fs::Path folder = config.path() / version::kTablesFolder;
  std::vector<table::Table> opened;
  opened.reserve(tables.size());
  for (const table::FinishedTable& t : tables) {
    table::TableOpenOptions options;
    options.checksum = t.checksum;
    options.global_seqno = seqno;
    options.tree_id = tree.id();
    options.cache = config.block_cache();
    options.descriptor_table = config.descriptor_table();
    opened.push_back(QV_TRY(table::Table::recover(inner.fs, folder / std::to_string(t.table_id), options)));
  }
  // Moves the opened tables out, so the edit is good for a single call.
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.version = next.version.with_new_l0_run(std::move(opened), blob_files);
    return {};
  };
  QV_TRY_VOID(history->upgrade_version_at(inner.fs, config.path(), edit, seqno, config.visible_seqno()));
  // The new version is already installed here, so a cleanup failure is only logged; returning it
  // would report a completed ingestion as failed.
  if (auto gc = history->maintenance(inner.fs, config.path(), 0); !gc.ok())
    QV_WARN(log_target, "Version GC failed: {}", gc.error().debug());
  return {};
}

}  // namespace tavek::tree
