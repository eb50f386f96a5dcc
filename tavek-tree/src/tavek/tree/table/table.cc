/*
 * Opens a table file and answers point lookups on it. recover works from the table of contents to
 * the regions, the meta block and then the index and filter, each step using what earlier ones
 * found. get narrows a lookup by sequence number, filter and index before it reads a data block.
 * The state sits in one shared TableInner, which after recover changes only through its atomics:
 * the deletion mark and the cached blob byte sum.
 */
#include "tavek/tree/table/table.h"

#include <atomic>

#include "base/fs/buffered_reader.h"
#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/file.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"
#include "vxa/reader.h"

namespace tavek::tree::table {

namespace {

constexpr const char* kTableTarget = "tavek_tree::table";

// A filter block kept in memory with its reader (which views the block's payload).
struct PinnedFilter {
  Block block;
  BloomFilterReader reader;
};

// The reader is opened on the payload before the block moves into the result, so moving a Block
// has to leave its payload bytes where they are.
TreeResult<PinnedFilter> pin_filter(base::fs::File& file, const BlockHandle& region) {
  Block block = QV_TRY(read_checked_block(file, region, BlockType::Filter, CompressionType::None));
  BloomFilterReader reader = QV_TRY(BloomFilterReader::open(block.data.view()));
  return PinnedFilter{std::move(block), reader};
}

TreeResult<bool> probe(const Block& filter, uint64_t key_hash) {
  BloomFilterReader reader = QV_TRY(BloomFilterReader::open(filter.data.view()));
  return reader.may_contain(key_hash);
}

bool lt(const Slice& a, const Slice& b) { return Slice::compare(a, b) < 0; }

}  // namespace

// The shared state behind Table handles. It cannot be copied, because its destructor may delete
// the file and that must happen once.
class TableInner {
 public:
  ReadContext ctx;
  base::fs::FileSystem* fs = nullptr;
  Checksum checksum;
  // Offset between the sequence numbers stored in the file and those callers use: get subtracts it
  // from the requested number and adds it to the one found.
  uint64_t global_seqno = 0;
  TableMeta meta;
  TableRegions regions;
  std::optional<BlockIndex> index;
  std::optional<PinnedFilter> filter;          // the pinned "filter" block
  std::optional<IndexBlock> filter_tli;        // the pinned "filter_tli" block
  std::atomic<bool> deleted{false};
  // Set after blob_bytes is stored. While it is false, the 0 in blob_bytes is not a result.
  std::atomic<bool> blob_bytes_known{false};
  std::atomic<uint64_t> blob_bytes{0};

  TableInner() = default;
  TableInner(const TableInner&) = delete;
  TableInner& operator=(const TableInner&) = delete;
  ~TableInner() { drop(); }

 private:
  void drop() noexcept;
};

// Runs when the last owner lets go. An unmarked table keeps its file, which also covers a recover
// that fails halfway. A failed removal is only logged, since a destructor has no caller to report
// to, and the table's entries in the descriptor table are dropped either way.
void TableInner::drop() noexcept {
  if (!deleted.load(std::memory_order_acquire)) return;
  const std::string id = ctx.id.debug();
  const std::string path = base::fs::quoted(ctx.path->string());
  QV_TRACE("tavek_tree::table::inner", "Cleanup deleted table {} at {}", id, path);
  auto removed = fs->remove_file(*ctx.path);
  if (!removed.ok())
    QV_WARN("tavek_tree::table::inner", "Failed to cleanup deleted table {} at {}: {}", id, path,
            removed.error().debug());
  if (ctx.access.uses_descriptor_table())
    ctx.access.descriptor_table()->remove_for_table(ctx.id.tree_id, ctx.id.table_id);
}

TreeResult<Table> Table::recover(base::fs::FileSystem& fs, const std::filesystem::path& path,
                                 const TableOpenOptions& options) {
  QV_DEBUG(kTableTarget, "Recovering table from file {}", path.string());
  std::shared_ptr<base::fs::File> file = QV_TRY(fs.open(path, base::fs::OpenMode::Read));
  // Done before any parsing, so changed bytes show up as ChecksumMismatch and not as some later
  // parse error.
  if (options.verify_checksum) {
    const uint64_t size = QV_TRY(file->size());
    const Checksum got = QV_TRY(file_checksum(*file, size));
    if (got != options.checksum) return LsmTreeError(LsmTreeError::ChecksumMismatch{got, options.checksum});
  }
  vxa::ArchiveToc toc;
  {
    base::fs::BufferedReader reader(file, vxa::ArchiveReader::kTocBufferSize);
    auto read = vxa::ArchiveReader::read_toc(reader);
    if (!read.ok()) return LsmTreeError(read.error());
    toc = std::move(*read);
  }
  const uint64_t file_size = QV_TRY(file->size());

  auto inner = std::make_shared<TableInner>();
  // Only the address is kept, and drop uses it, so the file system must outlive the table.
  inner->fs = &fs;
  // Taken from the options even when verification is off, so checksum() reports the expected
  // value, not one computed here.
  inner->checksum = options.checksum;
  inner->global_seqno = options.global_seqno;
  inner->regions = QV_TRY(TableRegions::from_toc(toc, file_size));
  const TableRegions& r = inner->regions;

  QV_TRACE(kTableTarget, "Reading meta block, with meta_ptr={}", r.meta.offset.value);
  // Must precede the index and filter steps: it supplies the index compression, and the table id
  // that goes into ctx.
  inner->meta = QV_TRY(TableMeta::load(*file, r.meta));
  const CompressionType index_compression = inner->meta.index_compression;

  // The table id comes from the meta block, not from the file name. ctx has to be complete before
  // the index is built, because the partitioned and volatile forms are handed it.
  inner->ctx = ReadContext{GlobalTableId{options.tree_id, inner->meta.table_id},
                           std::make_shared<const std::filesystem::path>(path),
                           options.descriptor_table ? FileAccess::shared(fs, options.descriptor_table)
                                                    : FileAccess::own(file),
                           options.cache};

  auto read_tli = [&]() -> TreeResult<IndexBlock> {
    QV_TRACE(kTableTarget, "Reading TLI block, with tli_ptr={}", r.tli.offset.value);
    Block block = QV_TRY(read_checked_block(*file, r.tli, BlockType::Index, index_compression));
    return IndexBlock::open(std::move(block));
  };
  // An index section means a partitioned index, whose top level is loaded now whatever pin_index
  // says. Otherwise pin_index chooses between holding the whole index and holding just its
  // location.
  if (r.index) {
    QV_TRACE(kTableTarget, "Creating partitioned block index, with tli_ptr={}", r.tli.offset.value);
    IndexBlock tli = QV_TRY(read_tli());
    inner->index.emplace(BlockIndex::Partitioned{std::move(tli), inner->ctx, index_compression});
  } else if (options.pin_index) {
    QV_TRACE(kTableTarget, "Creating pinned, full block index, with tli_ptr={}", r.tli.offset.value);
    IndexBlock tli = QV_TRY(read_tli());
    inner->index.emplace(BlockIndex::Full{std::move(tli)});
  } else {
    QV_TRACE(kTableTarget, "Creating volatile, full block index");
    inner->index.emplace(BlockIndex::VolatileFull{inner->ctx, r.tli, index_compression});
  }

  // The top level of a partitioned filter is read with the index compression and kept whatever
  // pin_filter says. pin_filter matters for a single filter block; when that is not pinned, get
  // asks load_block for it on each lookup.
  if (r.filter_tli) {
    Block block = QV_TRY(read_checked_block(*file, *r.filter_tli, BlockType::Index, index_compression));
    inner->filter_tli = QV_TRY(IndexBlock::open(std::move(block)));
  } else if (options.pin_filter && r.filter) {
    QV_DEBUG(kTableTarget, "Loading and pinning filter block, with filter_ptr={}", r.filter->offset.value);
    inner->filter = QV_TRY(pin_filter(*file, *r.filter));
  }

  QV_DEBUG(kTableTarget, "Recovered table #{} from {}", inner->meta.table_id, path.string());
  return Table(std::move(inner));
}

TreeResult<std::optional<InternalValue>> Table::get(base::ByteView user_key, uint64_t seqno,
                                                     uint64_t key_hash) const {
  using Found = std::optional<InternalValue>;
  const TableInner& t = *inner_;
  // Moves the request into the file's own numbering, where entries below c are visible. With an
  // offset of 100, a read at 105 gives c = 5 and can see a stored 4, which is returned as 104. A
  // read at 100 or lower gives c = 0, and the next test then ends the lookup.
  const uint64_t c = seqno > t.global_seqno ? seqno - t.global_seqno : 0;
  if (t.meta.seqno_min >= c) return Found();

  // A negative answer ends the lookup before the index or a data block is read; a positive one
  // proves nothing, as bloom filters give false positives. key_hash must be the hash of user_key
  // made as for the filter, or existing keys would be missed.
  if (t.filter) {
    if (!t.filter->reader.may_contain(key_hash)) return Found();
  } else if (t.regions.filter_tli && !t.filter_tli) {
    base::stop("not implemented: unpinned filter TLI not supported");
  } else if (t.filter_tli) {
    // When no partition is found, the filter has settled nothing and the lookup goes on to the
    // index.
    if (auto it = t.filter_tli->iter_from(user_key, c)) {
      if (auto partition = next_handle(*it)) {
        Block block = QV_TRY(load_block(t.ctx, partition->handle, BlockType::Filter, CompressionType::None));
        if (!QV_TRY(probe(block, key_hash))) return Found();
      }
    }
  } else if (t.regions.filter) {
    Block block = QV_TRY(load_block(t.ctx, *t.regions.filter, BlockType::Filter, CompressionType::None));
    if (!QV_TRY(probe(block, key_hash))) return Found();
  }

  // Versions of one key may run on across blocks: the next block is read only while the
  // handle's end key is the key itself.
  auto read_block = [&](const KeyedBlockHandle& h, bool& go_on) -> TreeResult<Found> {
    Block block = QV_TRY(load_block(t.ctx, h, BlockType::Data, t.meta.data_compression));
    DataBlock data = QV_TRY(DataBlock::open(std::move(block)));
    if (auto entry = data.point_read(user_key, c)) {
      entry->key.seqno += t.global_seqno;
      return Found(std::move(*entry));
    }
    // For key k and blocks ending at k, k and p, a miss in either of the first two reads on. A
    // miss in the one ending at p stops, because later blocks hold only greater keys.
    go_on = compare_keys(h.key(), user_key) == 0;
    return Found();
  };

  // The pinned full index is searched in place, without an iterator.
  if (const auto* full = std::get_if<BlockIndex::Full>(&t.index->form())) {
    const IndexBlock& index = full->block;
    const auto first = index.lower_bound(user_key, c);
    if (!first) return Found();
    bool go_on = true;
    for (uint32_t i = *first; go_on && i < index.len(); ++i) {
      Found found = QV_TRY(read_block(index.handle_at(i), go_on));
      if (found) return found;
    }
    return Found();
  }

  // The same walk as above for the other index forms, through an iterator whose steps can
  // themselves fail.
  auto it = t.index->iter_from(user_key, c);
  if (!it) return Found();
  for (bool go_on = true; go_on;) {
    auto handle = QV_TRY(it->next());
    if (!handle) return Found();
    Found found = QV_TRY(read_block(*handle, go_on));
    if (found) return found;
  }
  return Found();
}

GlobalTableId Table::global_id() const { return inner_->ctx.id; }
uint64_t Table::id() const { return inner_->ctx.id.table_id; }
const TableMeta& Table::meta() const { return inner_->meta; }
const TableRegions& Table::regions() const { return inner_->regions; }
const BlockIndex& Table::block_index() const { return *inner_->index; }
const std::filesystem::path& Table::path() const { return *inner_->ctx.path; }
Checksum Table::checksum() const { return inner_->checksum; }
uint64_t Table::global_seqno() const { return inner_->global_seqno; }
const ReadContext& Table::read_context() const { return inner_->ctx; }

// Only sets the mark. The file goes when the last owner of the TableInner does, so handles still
// in use can keep reading.
void Table::mark_deleted() const { inner_->deleted.store(true, std::memory_order_release); }
bool Table::is_deleted() const { return inner_->deleted.load(std::memory_order_acquire); }

// An absent section gives an empty optional, while a section with count 0 gives an empty list.
TreeResult<std::optional<std::vector<LinkedBlobFile>>> Table::list_blob_file_references() const {
  using Listed = std::optional<std::vector<LinkedBlobFile>>;
  const TableInner& t = *inner_;
  if (!t.regions.linked_blob_files) return Listed();
  const BlockHandle region = *t.regions.linked_blob_files;
  Slice bytes = QV_TRY(t.ctx.access.with_file(t.ctx.id, *t.ctx.path, [&](base::fs::File& file) -> TreeResult<Slice> {
    return Slice(QV_TRY(read_exact_at(file, region.offset.value, region.size)));
  }));
  const LsmTreeError truncated(base::fs::IoError::unexpected_eof("failed to fill whole buffer"));
  if (bytes.size() < 4) return truncated;
  const uint32_t count = base::load_le32(bytes.data());
  // Computed in 64 bits so that the product cannot wrap. A count of 2 needs 64 bytes, so the
  // section must be exactly 68 long; both a shorter and a longer one are errors. Checking before
  // the reserve keeps a wrong count from causing a huge allocation.
  const uint64_t needed = uint64_t(count) * LinkedBlobFile::kEncodedSize;
  if (needed > bytes.size() - 4) return truncated;
  if (needed < bytes.size() - 4)
    return LsmTreeError(base::fs::IoError::invalid_input("list linked blob files", t.ctx.path->string(),
                                                         "linked_blob_files is longer than its count says"));
  std::vector<LinkedBlobFile> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes.data() + 4 + size_t(i) * LinkedBlobFile::kEncodedSize;
    out.push_back({base::load_le64(e), base::load_le64(e + 8), base::load_le64(e + 16), base::load_le64(e + 24)});
  }
  return Listed(std::move(out));
}

TreeResult<uint64_t> Table::linked_blob_bytes() const {
  TableInner& t = *inner_;
  // The acquire pairs with the release store below, so a caller that sees the flag also sees the
  // sum. A failed listing returns before either store, and the next call tries again.
  if (t.blob_bytes_known.load(std::memory_order_acquire)) return t.blob_bytes.load(std::memory_order_relaxed);
  auto listed = QV_TRY(list_blob_file_references());
  uint64_t sum = 0;
  if (listed)
    for (const LinkedBlobFile& f : *listed) sum += f.on_disk_bytes;
  // Concurrent first callers compute the same sum, so whichever store lands is the value.
  t.blob_bytes.store(sum, std::memory_order_relaxed);
  // Has to follow the store of the sum, or another thread could take the initial 0 for the result.
  t.blob_bytes_known.store(true, std::memory_order_release);
  return sum;
}

// Both table keys are inclusive, so touching counts only for an included bound. For a table
// spanning c to m, a start of m overlaps if included but not if excluded, and the same holds for
// an end of c. Each bound is tested against the table alone, not against the other bound.
bool Table::overlaps_bounds(const Bound<Slice>& start, const Bound<Slice>& end) const {
  const Slice& min = inner_->meta.key_min;
  const Slice& max = inner_->meta.key_max;
  using K = Bound<Slice>::Kind;
  const bool start_ok = start.kind == K::Unbounded || (start.kind == K::Included ? !lt(max, start.value)
                                                                                 : lt(start.value, max));
  const bool end_ok = end.kind == K::Unbounded || (end.kind == K::Included ? !lt(end.value, min)
                                                                           : lt(min, end.value));
  return start_ok && end_ok;
}

}  // namespace tavek::tree::table
