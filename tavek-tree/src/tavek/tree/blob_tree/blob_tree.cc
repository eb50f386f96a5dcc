/*
 * Opens a tree with its blob folder and turns stored entries into user values. open() opens the
 * index tree first and derives the next blob file id from its version. get() looks up the entry in
 * one SuperVersion, and resolve_value(), which resolve_item() uses for scans, follows an
 * indirection to its blob. The entry and the list of blob files have to come from the same
 * version, or a handle may name a file the list lacks.
 */
#include "tavek/tree/blob_tree/blob_tree.h"

#include <algorithm>

#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/version/version_file.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::blob_tree {

TreeResult<BlobTree> BlobTree::open(base::fs::FileSystem& fs, Config config) {
  QV_CHECK(config.kv_separation_options.has_value(), "kv separation options should exist");
  // Built before `config` is moved into Tree::open below, after which its path can no longer be
  // read.
  auto blob_folder = std::make_shared<const base::fs::Path>(config.path() / version::kBlobsFolder);
  Tree index = QV_TRY(Tree::open(fs, std::move(config)));
  QV_TRY_VOID(fs.create_dir_all(*blob_folder));

  // Files of higher ids may lie in the folder only as orphans, which the open removed.
  const version::Version current = index.current_version();
  uint64_t next_id = 0;
  // With files 0, 3 and 7 listed the next id is 8; the gaps are not filled.
  for (const auto& [id, file] : current.blob_files()) next_id = std::max(next_id, id + 1);
  // Set before the handle is returned, so a flush through it cannot draw the id of a listed file.
  index.inner().blob_file_id_counter.set(next_id);
  return BlobTree(std::move(index), std::move(blob_folder));
}

TreeResult<std::optional<Slice>> BlobTree::get(base::ByteView user_key, uint64_t seqno) const {
  // The history's read lock is released before anything is read.
  const SuperVersion sv = index_.get_version_for_snapshot(seqno);
  auto entry = QV_TRY(sv.get_internal_entry(user_key, seqno));
  if (!entry) return std::optional<Slice>();
  return std::optional<Slice>(QV_TRY(resolve_value(sv.version, *entry)));
}

TreeResult<Slice> BlobTree::resolve_value(uint64_t tree_id, const base::fs::Path& blob_folder, cache::Cache& cache,
                                          const version::Version& version, const InternalValue& item) {
  if (item.value_type() != ValueType::Indirection) return item.value;
  const vlog::BlobIndirection vptr = QV_TRY(vlog::BlobIndirection::decode(item.value));
  const vlog::BlobFileMap& files = version.blob_files();
  // The pointer refers into the map of `version`, so it holds only as long as the caller keeps
  // that version; nullptr stands for an id the version does not list.
  auto lookup = [&](uint64_t id) -> const vlog::BlobFile* {
    auto it = files.find(id);
    return it == files.end() ? nullptr : &it->second;
  };
  auto value = QV_TRY(vlog::get_or_read_blob(cache, tree_id, lookup, blob_folder, item.user_key(), vptr.vhandle));
  if (!value) {
    // Reachable from a damaged folder (a version that lost a blob file entry), so an error
    // record rather than a stop.
    QV_ERROR("tavek_tree::blob_tree", "value handle ({} => {}) did not match any blob - this is a bug; version={}",
             item.user_key().debug(), vptr.vhandle.debug(), version.id());
    return LsmTreeError(LsmTreeError::Unrecoverable{});
  }
  return std::move(*value);
}

TreeResult<Slice> BlobTree::resolve_value(const version::Version& version, const InternalValue& item) const {
  return resolve_value(index_.id(), *blob_folder_, *index_.config().block_cache(), version, item);
}

TreeResult<std::pair<Slice, Slice>> BlobTree::resolve_item(TreeResult<InternalValue> item,
                                                           const version::Version& version) const {
  if (!item.ok()) return base::err(std::move(item).error());
  Slice value = QV_TRY(resolve_value(version, *item));
  return std::make_pair(item->user_key(), std::move(value));
}

}  // namespace tavek::tree::blob_tree
