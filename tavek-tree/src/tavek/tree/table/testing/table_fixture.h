// Test helper of the table suites: writes tables with the table writer, and assembles table
// files from the block encoders, so that tests can build tables the writer never produces
// (missing sections, bad META values, wrong block types, edited tables of contents, index
// partitions of a chosen size).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fs/buffered_writer.h"
#include "base/fs/file_system.h"
#include "base/stop.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/index_block.h"
#include "tavek/tree/table/meta_names.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/writer.h"
#include "tavek/tree/value.h"
#include "vxa/toc.h"
#include "vxa/trailer.h"
#include "vxa/writer.h"

namespace tavek::tree::table::testing {

// None leaves the filter out of the file altogether; the other two differ only in the partitioning
// flag handed to FilterWriter.
enum class FilterForm { None, Full, Partitioned };

// The layout that write_fixture_table produces. The defaults are small so that a few entries
// already span several blocks: 10 entries at 4 per block give blocks of 4, 4 and 2, and a
// partitioned index then has partitions of 2 handles and 1.
struct FixtureOptions {
  uint64_t table_id = 1;
  // Must be above 0, since it is the step of the loop that cuts the entries into blocks.
  size_t entries_per_block = 4;
  bool partitioned_index = false;
  // Read only with partitioned_index, and must then be above 0 for the same reason.
  size_t handles_per_partition = 2;
  FilterForm filter = FilterForm::Full;
  uint32_t filter_partition_bytes = 8;  // small: a partition every few keys
  CompressionType data_compression = CompressionType::None;
  // Also handed to the filter writer; the META block stays uncompressed whatever is set here.
  CompressionType index_compression = CompressionType::None;
  std::vector<LinkedBlobFile> linked_blob_files;
  // META values replaced by name; nothing removes the property.
  std::map<std::string, std::optional<std::string>> meta_overrides;
  // Edits the table of contents before it is written.
  std::function<void(std::vector<vxa::TocEntry>&)> edit_toc;
};

// Low byte first, the order in which table_meta.cc decodes numbers: 258 becomes 02 01 and six zero
// bytes.
inline std::string le64(uint64_t v) {
  std::string s(8, '\0');
  base::store_le64(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// Throws instead of returning an error, so a failed setup step cannot pass for the behaviour under
// test.
inline void must(bool ok, const char* what) {
  if (!ok) throw base::Stop(std::string("fixture: ") + what);
}

// The data block handles of the written table, in order.
inline std::vector<KeyedBlockHandle> write_fixture_table(base::fs::FileSystem& fs, const base::fs::Path& path,
                                                         const std::vector<InternalValue>& entries,
                                                         const FixtureOptions& o = {}) {
  auto file = fs.open(path, base::fs::OpenMode::CreateNew);
  must(file.ok(), "create");
  auto sink = base::fs::BufferedWriter::create(std::move(file).value());
  must(sink.ok(), "writer");
  vxa::ArchiveWriter archive(*sink);
  // The data section goes first because TableScanner starts reading blocks at the beginning of the
  // file.
  must(archive.start(section::kData).ok(), "data");

  std::vector<KeyedBlockHandle> handles;
  uint64_t seqno_min = UINT64_MAX, seqno_max = 0, tombstones = 0;
  base::Bytes buf;
  // Blocks are cut by entry count alone, so the versions of one key may fall into two neighbouring
  // blocks.
  for (size_t i = 0; i < entries.size(); i += o.entries_per_block) {
    std::span<const InternalValue> chunk(entries.data() + i, std::min(o.entries_per_block, entries.size() - i));
    buf.clear();
    must(DataBlock::encode_into(buf, chunk, 16, 0.0f).ok(), "encode");
    // Taken before the write, because the handle needs the offset where the block's header begins.
    uint64_t at = sink->position();
    auto h = Block::write_into(*sink, buf, BlockType::Data, o.data_compression);
    must(h.ok(), "block");
    // The handle's size covers header and payload: a stored payload of 100 bytes gives 100 plus
    // BlockHeader::kSize. The key and sequence number are those of the block's last entry.
    handles.push_back({chunk.back().user_key(), {{at}, h->data_length + uint32_t(BlockHeader::kSize)}, chunk.back().seqno()});
  }
  for (const auto& e : entries) {
    seqno_min = std::min(seqno_min, e.seqno());
    seqno_max = std::max(seqno_max, e.seqno());
    tombstones += e.is_tombstone();
  }
  // Must be read before the next section starts, as it is stored as the META file size, which
  // means the end of the data blocks.
  const uint64_t data_end = sink->position();

  // A full index is a single block. With partitions the count becomes the number of partitions,
  // and the top-level block is not included.
  uint64_t index_blocks = 1;
  if (o.partitioned_index) {
    must(archive.start(section::kIndex).ok(), "index");
    std::vector<KeyedBlockHandle> top;
    for (size_t i = 0; i < handles.size(); i += o.handles_per_partition) {
      std::span<const KeyedBlockHandle> part(handles.data() + i, std::min(o.handles_per_partition, handles.size() - i));
      buf.clear();
      IndexBlock::encode_into(buf, part);
      uint64_t at = sink->position();
      auto h = Block::write_into(*sink, buf, BlockType::Index, o.index_compression);
      must(h.ok(), "partition");
      // Each top-level entry repeats the end key and sequence number of the last handle in its
      // partition, so both levels are ordered by the same keys.
      top.push_back({part.back().end_key, {{at}, h->data_length + uint32_t(BlockHeader::kSize)}, part.back().seqno});
    }
    index_blocks = top.size();
    must(archive.start(section::kTopLevelIndex).ok(), "tli");
    buf.clear();
    IndexBlock::encode_into(buf, top);
    must(Block::write_into(*sink, buf, BlockType::Index, o.index_compression).ok(), "tli block");
  } else {
    // Both forms use the top-level section. What tells Table::recover them apart is whether an
    // "index" section exists, so none is started here.
    must(archive.start(section::kTopLevelIndex).ok(), "tli");
    buf.clear();
    IndexBlock::encode_into(buf, handles);
    must(Block::write_into(*sink, buf, BlockType::Index, o.index_compression).ok(), "tli block");
  }

  uint64_t filter_blocks = 0;
  if (o.filter != FilterForm::None) {
    TableWriteOptions filter_options;
    filter_options.partitioned_filter = o.filter == FilterForm::Partitioned;
    filter_options.filter_partition_size = o.filter_partition_bytes;
    filter_options.index_compression = o.index_compression;
    std::unique_ptr<FilterWriter> fw = FilterWriter::create(filter_options);
    std::optional<Slice> last;
    for (const auto& e : entries) {
      // Registers a key once however many versions it has: a, a, b registers a and b. This relies
      // on versions of one key being adjacent.
      if (last && *last == e.user_key()) continue;
      must(fw->register_key(e.user_key()).ok(), "filter key");
      last = e.user_key();
    }
    auto n = fw->finish(archive);
    must(n.ok(), "filter");
    filter_blocks = *n;
  }

  // An empty list writes no section at all, which list_blob_file_references reports as nothing and
  // not as an empty list.
  if (!o.linked_blob_files.empty()) {
    must(archive.start(section::kLinkedBlobFiles).ok(), "linked");
    base::Bytes linked;
    encode_linked_blob_files(linked, o.linked_blob_files);
    must(archive.write(linked).ok(), "linked bytes");
  }
  must(archive.start(section::kTableVersion).ok(), "version");
  // This byte is separate from the META property of the same meaning: overriding that property
  // leaves this section at 3, and TableMeta::load looks only at the property.
  must(archive.write(base::as_bytes(std::string_view("\x03", 1))).ok(), "version byte");

  // An ordered map, so the properties reach the block encoder sorted by name, as lookups by key
  // need. The smallest and largest keys are simply the first and last entry, so entries must be
  // sorted and must not be empty.
  std::map<std::string, std::string> props = {
      {std::string(meta::kBlockCountData), le64(handles.size())},
      {std::string(meta::kBlockCountFilter), le64(filter_blocks)},
      {std::string(meta::kBlockCountIndex), le64(index_blocks)},
      {std::string(meta::kChecksumType), std::string(1, '\0')},
      {std::string(meta::kCompressionData), std::string(1, char(o.data_compression))},
      {std::string(meta::kCompressionIndex), std::string(1, char(o.index_compression))},
      {std::string(meta::kCrateVersion), std::string(kCrateVersion)},
      {std::string(meta::kCreatedAt), le64(1'700'000'000'000'000'000ull) + le64(0)},
      {std::string(meta::kDataBlockHashRatio), std::string(4, '\0')},
      {std::string(meta::kFileSize), le64(data_end)},
      {std::string(meta::kFilterHashType), std::string(1, '\0')},
      {std::string(meta::kIndexKeysHaveSeqno), "\x01"},
      {std::string(meta::kInitialLevel), std::string(1, '\0')},
      {std::string(meta::kItemCount), le64(entries.size())},
      {std::string(meta::kKeyMax), std::string(entries.back().user_key().chars())},
      {std::string(meta::kKeyMin), std::string(entries.front().user_key().chars())},
      {std::string(meta::kKeyCount), le64(0)},
      {std::string(meta::kPrefixTruncationData), "\x01"},
      {std::string(meta::kPrefixTruncationIndex), "\x01"},
      {std::string(meta::kRestartIntervalData), "\x10"},
      {std::string(meta::kRestartIntervalIndex), "\x01"},
      {std::string(meta::kSeqnoMax), le64(seqno_max)},
      {std::string(meta::kSeqnoMin), le64(seqno_min)},
      {std::string(meta::kTableId), le64(o.table_id)},
      {std::string(meta::kTableVersion), "\x03"},
      {std::string(meta::kTombstoneCount), le64(tombstones)},
      {std::string(meta::kUserDataSize), le64(0)},
      {std::string(meta::kWeakTombstoneCount), le64(0)},
      {std::string(meta::kWeakTombstoneReclaimable), le64(0)},
  };
  // Applied after the computed values, so an override wins. A name not in the map is added, and
  // removing an absent one does nothing.
  for (const auto& [name, value] : o.meta_overrides) {
    if (value)
      props[name] = *value;
    else
      props.erase(name);
  }
  // Each property becomes an ordinary entry with its name as the user key, which is how the META
  // reader finds it.
  std::vector<InternalValue> items;
  for (const auto& [name, value] : props)
    items.push_back(InternalValue::from_components(base::as_bytes(std::string_view(name)),
                                                   base::as_bytes(std::string_view(value)), 0, ValueType::Value));
  must(archive.start(section::kMeta).ok(), "meta");
  buf.clear();
  must(DataBlock::encode_into(buf, items, 1, 0.0f).ok(), "meta encode");
  must(Block::write_into(*sink, buf, BlockType::Meta, CompressionType::None).ok(), "meta block");

  // Without an edit the archive writer closes the file itself. Otherwise the table of contents and
  // trailer are written by hand, so that the edited list is what lands in the file.
  if (!o.edit_toc) {
    must(archive.finish().ok(), "finish");
  } else {
    must(archive.start("").ok(), "close");  // lists "meta"
    std::vector<vxa::TocEntry> toc = archive.entries();
    o.edit_toc(toc);
    // Taken after the last section is closed; the length given to the trailer is the distance from
    // here to the position after the write.
    uint64_t toc_at = sink->position();
    auto sum = vxa::ArchiveToc::write(*sink, toc);
    must(sum.ok(), "toc");
    // The trailer gets the sum of the edited list, so a reader gets past it to the checks on the
    // entries themselves.
    must(vxa::ArchiveTrailer::write(*sink, *sum, toc_at, sink->position() - toc_at).ok(), "trailer");
    must(sink->flush().ok(), "flush");
  }
  // These describe the blocks as written, whatever the overrides or the edited table of contents
  // claim.
  return handles;
}

// Settings for write_table, which goes through the real TableWriter; blocks are therefore cut by
// byte size and not by entry count.
struct WriterSetup {
  uint64_t table_id = 1;
  uint32_t block_size = 4096;
  bool partitioned_index = false;
  bool partitioned_filter = false;
  bool filter = true;
  CompressionType compression = CompressionType::None;  // data and index blocks
  std::vector<LinkedBlobFile> linked_blob_files;
};

// Writes `entries` with the table writer; the table's checksum.
inline Checksum write_table(base::fs::FileSystem& fs, const base::fs::Path& path,
                            const std::vector<InternalValue>& entries, const WriterSetup& s = {}) {
  TableWriteOptions options;
  options.data_block_size = s.block_size;
  options.data_compression = options.index_compression = s.compression;
  if (!s.filter) options.bloom_policy = BloomConstructionPolicy::bits_per_key(0.0f);
  options.partitioned_index = s.partitioned_index;
  options.partitioned_filter = s.partitioned_filter;
  auto w = TableWriter::create(fs, path, s.table_id, 0, options);
  must(w.ok(), "create");
  w->add_linked_blob_files(s.linked_blob_files);
  for (const auto& e : entries) must(w->write(e).ok(), "write");
  auto done = std::move(*w).finish();
  // Finishing can succeed without yielding a table; that counts as a failure here, since there
  // would be no checksum to return.
  must(done.ok() && done->has_value(), "finish");
  return (*done)->checksum;
}

// Entries "k000".."k{n-1}" with value "v{i}", one version each at seqno i + 1.
inline std::vector<InternalValue> numbered_entries(int n, int value_len = 8) {
  std::vector<InternalValue> out;
  for (int i = 0; i < n; ++i) {
    // Large enough for any int: the letter, up to 11 characters and the terminating zero.
    char key[16];
    // Zero padding keeps byte order equal to number order only up to k999; k1000 would sort before
    // k101, so n should not exceed 1000.
    std::snprintf(key, sizeof key, "k%03d", i);
    // The value is the key followed by value_len copies of a letter that repeats every 26 entries:
    // entry 1 with length 8 holds "k001bbbbbbbb".
    std::string value = std::string(key) + std::string(size_t(value_len), char('a' + i % 26));
    out.push_back(InternalValue::from_components(base::as_bytes(std::string_view(key)), base::as_bytes(value),
                                                 uint64_t(i + 1), ValueType::Value));
  }
  return out;
}

// Builds a single version. Callers must pass a list of these already in table order, as neither
// write function sorts.
inline InternalValue entry(std::string_view key, std::string_view value, uint64_t seqno,
                           ValueType type = ValueType::Value) {
  return InternalValue::from_components(base::as_bytes(key), base::as_bytes(value), seqno, type);
}

}  // namespace tavek::tree::table::testing
