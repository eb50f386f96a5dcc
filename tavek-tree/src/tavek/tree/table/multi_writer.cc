/*
 * Splits one sorted entry stream over successive TableWriters. Each write first asks whether the
 * open table is full and may be left; if so, rotate puts a writer with a fresh id in its place and
 * finishes the old one. Blob references gather in a map beside the writer and are handed over just
 * before a table is finished, so an indirection must be registered after the write of its entry
 * and before the next write. open_finished_tables turns the collected ids and checksums into
 * readable tables.
 */
#include "tavek/tree/table/multi_writer.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace tavek::tree::table {

namespace {
constexpr const char* kMultiWriterTarget = "tavek_tree::table::multi_writer";
}  // namespace

TreeResult<MultiWriter> MultiWriter::create(base::fs::FileSystem& fs, base::fs::Path folder,
                                            SequenceNumberCounter table_ids, uint64_t target_size,
                                            uint8_t initial_level, const TableWriteOptions& options) {
  QV_TRY_VOID(check_write_options(options));
  TableWriter first = QV_TRY(start_table(fs, folder, table_ids, initial_level, options));
  return MultiWriter(fs, std::move(folder), std::move(table_ids), target_size, initial_level, std::move(first));
}

MultiWriter::MultiWriter(base::fs::FileSystem& fs, base::fs::Path folder, SequenceNumberCounter table_ids,
                         uint64_t target_size, uint8_t initial_level, TableWriter first)
    : fs_(&fs),
      folder_(std::move(folder)),
      table_ids_(std::move(table_ids)),
      target_size_(target_size),
      initial_level_(initial_level),
      current_(std::move(first)) {}

TreeResult<TableWriter> MultiWriter::start_table(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                 SequenceNumberCounter& table_ids, uint8_t initial_level,
                                                 const TableWriteOptions& options) {
  const uint64_t id = table_ids.next();
  return TableWriter::create(fs, folder / std::to_string(id), id, initial_level, options);
}

// With a target of 100 and 120 bytes already spilled, another version of the last key still joins
// the current table, while the next new key opens another one.
TreeResult<void> MultiWriter::write(InternalValue entry) {
  // Only a new user key may start a new table: all versions of one key stay together. The
  // size is asked first: the key is compared only once a table is full.
  if (current_.data_bytes_written() >= target_size_ && !current_.continues_key(entry.user_key()))
    QV_TRY_VOID(rotate());
  return current_.write(std::move(entry));
}

TreeResult<void> MultiWriter::rotate() {
  QV_DEBUG(kMultiWriterTarget, "Rotating table writer");
  // Created before anything is swapped: if this fails, current_ is still the old, unfinished
  // table. The options also have to be read from current_ before the exchange.
  TableWriter next = QV_TRY(start_table(*fs_, folder_, table_ids_, initial_level_, current_.options()));
  TableWriter old = std::exchange(current_, std::move(next));
  hand_over_blob_files(old);
  auto done = QV_TRY(std::move(old).finish());
  if (done) finished_.push_back(*done);
  return {};
}

void MultiWriter::register_blob_indirection(const vlog::BlobIndirection& indirection) {
  // The first use of an id creates a zeroed entry, so the counts just add up: values of 100 and 50
  // bytes stored as 80 and 40 give 2 items, 150 and 120.
  LinkedBlobFile& f = blob_files_[indirection.vhandle.blob_file_id];
  f.blob_file_id = indirection.vhandle.blob_file_id;
  f.item_count += 1;
  f.bytes += indirection.size;
  f.on_disk_bytes += indirection.vhandle.on_disk_size;
}

void MultiWriter::hand_over_blob_files(TableWriter& writer) {
  std::vector<LinkedBlobFile> files;
  files.reserve(blob_files_.size());
  for (auto& [id, f] : blob_files_) files.push_back(f);
  // Without this the next table would also list the references of this one.
  blob_files_.clear();
  // Ascending ids: the same input gives the same table bytes and checksum on every run.
  std::sort(files.begin(), files.end(),
            [](const LinkedBlobFile& a, const LinkedBlobFile& b) { return a.blob_file_id < b.blob_file_id; });
  writer.add_linked_blob_files(std::move(files));
}

TreeResult<std::vector<FinishedTable>> MultiWriter::finish() && {
  // The last table does not pass through rotate, so its references are handed over here.
  hand_over_blob_files(current_);
  auto done = QV_TRY(std::move(current_).finish());
  if (done) finished_.push_back(*done);
  return std::move(finished_);
}

TreeResult<std::vector<Table>> open_finished_tables(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                   std::span<const FinishedTable> finished,
                                                   TableOpenOptions options) {
  std::vector<Table> tables;
  tables.reserve(finished.size());
  for (const FinishedTable& f : finished) {
    // options is this function's own copy, so it can be overwritten for each table.
    options.checksum = f.checksum;
    tables.push_back(QV_TRY(Table::recover(fs, folder / std::to_string(f.table_id), options)));
  }
  return tables;
}

}  // namespace tavek::tree::table
