#include "tavek/tree/table/multi_writer.h"

#include <string>

#include "base/log.h"

namespace tavek::tree::table {

namespace {
constexpr const char* kTarget = "tavek_tree::table::multi_writer";
}  // namespace

TreeResult<MultiWriter> MultiWriter::create(base::fs::FileSystem& fs, base::fs::Path folder,
                                            SequenceNumberCounter table_ids, uint64_t target_size,
                                            uint8_t initial_level) {
  Settings settings;
  settings.initial_level = initial_level;
  TableWriter first = QV_TRY(start_table(fs, folder, table_ids, settings));
  return MultiWriter(fs, std::move(folder), std::move(table_ids), target_size, settings, std::move(first));
}

MultiWriter::MultiWriter(base::fs::FileSystem& fs, base::fs::Path folder, SequenceNumberCounter table_ids,
                         uint64_t target_size, Settings settings, TableWriter first)
    : fs_(&fs),
      folder_(std::move(folder)),
      table_ids_(std::move(table_ids)),
      target_size_(target_size),
      settings_(settings),
      current_(std::move(first)) {}

TreeResult<TableWriter> MultiWriter::start_table(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                 SequenceNumberCounter& table_ids, const Settings& s) {
  const uint64_t id = table_ids.next();
  TableWriter w = QV_TRY(TableWriter::create(fs, folder / std::to_string(id), id, s.initial_level));
  w.use_data_block_compression(s.data_compression)
      .use_index_block_compression(s.index_compression)
      .use_data_block_size(s.data_block_size)
      .use_data_block_restart_interval(s.data_restart_interval)
      .use_index_block_restart_interval(s.index_restart_interval)
      .use_bloom_policy(s.bloom_policy)
      .use_data_block_hash_ratio(s.hash_ratio);
  if (s.partitioned_index) w.use_partitioned_index();
  if (s.partitioned_filter) w.use_partitioned_filter();
  return TreeResult<TableWriter>(std::move(w));
}

MultiWriter& MultiWriter::use_bloom_policy(BloomConstructionPolicy policy) {
  settings_.bloom_policy = policy;
  current_.use_bloom_policy(policy);
  return *this;
}

MultiWriter& MultiWriter::use_data_block_size(uint32_t bytes) {
  current_.use_data_block_size(bytes);  // stops above the limit before anything is kept
  settings_.data_block_size = bytes;
  return *this;
}

MultiWriter& MultiWriter::use_partitioned_index() {
  settings_.partitioned_index = true;
  current_.use_partitioned_index();
  return *this;
}

MultiWriter& MultiWriter::use_partitioned_filter() {
  settings_.partitioned_filter = true;
  current_.use_partitioned_filter();
  return *this;
}

MultiWriter& MultiWriter::use_index_block_compression(CompressionType compression) {
  settings_.index_compression = compression;
  current_.use_index_block_compression(compression);
  return *this;
}

MultiWriter& MultiWriter::use_data_block_compression(CompressionType compression) {
  settings_.data_compression = compression;
  current_.use_data_block_compression(compression);
  return *this;
}

MultiWriter& MultiWriter::use_data_block_restart_interval(uint8_t interval) {
  settings_.data_restart_interval = interval;
  current_.use_data_block_restart_interval(interval);
  return *this;
}

MultiWriter& MultiWriter::use_index_block_restart_interval(uint8_t interval) {
  settings_.index_restart_interval = interval;
  current_.use_index_block_restart_interval(interval);
  return *this;
}

MultiWriter& MultiWriter::use_data_block_hash_ratio(float ratio) {
  settings_.hash_ratio = ratio;
  current_.use_data_block_hash_ratio(ratio);
  return *this;
}

TreeResult<void> MultiWriter::write(InternalValue entry) {
  // Only a new user key may start a new table: all versions of one key stay together.
  if (!current_key_ || *current_key_ < entry.user_key()) {
    current_key_ = entry.user_key();
    if (current_.data_bytes_written() >= target_size_) QV_TRY_VOID(rotate());
  }
  return current_.write(std::move(entry));
}

TreeResult<void> MultiWriter::rotate() {
  QV_DEBUG(kTarget, "Rotating table writer");
  TableWriter next = QV_TRY(start_table(*fs_, folder_, table_ids_, settings_));
  TableWriter old = std::exchange(current_, std::move(next));
  hand_over_blob_files(old);
  auto done = QV_TRY(std::move(old).finish());
  if (done) finished_.push_back(*done);
  return {};
}

void MultiWriter::register_blob_indirection(const vlog::BlobIndirection& indirection) {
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
  blob_files_.clear();
  writer.add_linked_blob_files(std::move(files));
}

TreeResult<std::vector<FinishedTable>> MultiWriter::finish() && {
  hand_over_blob_files(current_);
  auto done = QV_TRY(std::move(current_).finish());
  if (done) finished_.push_back(*done);
  return std::move(finished_);
}

}  // namespace tavek::tree::table
