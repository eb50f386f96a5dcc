/*
 * Does the blob bookkeeping of a merge: it tallies the blobs whose pointers the merge drops, and
 * it picks the blob files worth rewriting. The picker narrows a list step by step, from files
 * linked by the input tables, to those stale enough, to a share with the lowest ids, to those no
 * other table links to. It reads staleness from the version's statistics, not from the running
 * tally.
 */
#include "tavek/tree/compaction/blob_gc.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/stop.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::compaction {

void FragmentationDiff::on_dropped(const InternalValue& item) {
  if (item.value_type() != ValueType::Indirection) return;
  TreeResult<vlog::BlobIndirection> vptr = vlog::BlobIndirection::decode(item.value.view());
  QV_CHECK(vptr.ok(), "should parse BlobIndirection");
  map_.add(vptr->vhandle.blob_file_id, {1, vptr->size, vptr->vhandle.on_disk_size});
}

namespace {

// Every input table of `version`, in level, run and table order.
std::vector<const table::Table*> input_tables(const version::Version& version, const version::TableIdSet& ids) {
  // The pointers refer to tables held by the version, so they must not outlive it.
  std::vector<const table::Table*> out;
  for (const version::Level& level : version.levels())
    for (const version::Run& run : level.runs())
      for (const table::Table& t : run.tables())
        if (ids.contains(t.id())) out.push_back(&t);
  return out;
}

}  // namespace

TreeResult<std::vector<vlog::BlobFile>> pick_blob_files_to_relocate(const CompactionInput& input,
                                                                    const version::Version& version,
                                                                    const KvSeparationOptions& kv) {
  const std::vector<const table::Table*> inputs = input_tables(version, input.table_ids);
  // A shorter list means some id has no table in the version; the slower search below runs only
  // then, to name the first one missing.
  if (inputs.size() != input.table_ids.size()) {
    for (uint64_t id : input.table_ids.sorted()) {
      const bool held = std::any_of(inputs.begin(), inputs.end(), [&](const table::Table* t) { return t->id() == id; });
      if (!held) base::stop(fmt::format("Table {} should exist", id));
    }
  }

  std::vector<vlog::BlobFile> candidates;
  for (const table::Table* t : inputs) {
    const auto linked = QV_TRY(t->list_blob_file_references());
    if (!linked) continue;
    for (const table::LinkedBlobFile& link : *linked) {
      auto it = version.blob_files().find(link.blob_file_id);
      if (it == version.blob_files().end()) base::stop(fmt::format("Blob file {} should exist", link.blob_file_id));
      const vlog::BlobFile& file = it->second;
      // Several input tables may link to the same file; a second copy would inflate the count that
      // the age cutoff multiplies.
      if (std::any_of(candidates.begin(), candidates.end(), [&](const vlog::BlobFile& f) { return f.id() == file.id(); }))
        continue;
      const vlog::FragmentationEntry* stale = version.gc_stats().get(file.id());
      if (!stale) continue;
      const float ratio = float(stale->bytes) / float(file.uncompressed_size());
      // With a threshold of 0.25, a file of 1000 bytes qualifies at 250 stale bytes but not at
      // 249. At 1000 it is left out, as it has no live blobs to move.
      if (kv.staleness_threshold <= ratio && stale->bytes != file.uncompressed_size()) candidates.push_back(file);
    }
  }
  // Until here the order follows the input tables; the cutoff below relies on ascending ids.
  std::sort(candidates.begin(), candidates.end(),
            [](const vlog::BlobFile& a, const vlog::BlobFile& b) { return a.id() < b.id(); });

  // Five candidates with a cutoff of 0.5 give 2.5, so two are kept; a cutoff of 0.1 gives about
  // 0.5 and keeps none.
  const float share = float(candidates.size()) * kv.age_cutoff;
  size_t keep = 0;
  // Tested first so that a huge or infinite product never reaches the cast to size_t, which is
  // undefined for values that do not fit.
  if (share >= float(candidates.size())) {
    keep = candidates.size();
  } else if (share > 0) {  // NaN and negative products keep none
    keep = size_t(std::trunc(share));
  }
  candidates.erase(candidates.begin() + ptrdiff_t(keep), candidates.end());

  // A file that a table outside the input still links to must stay where it is.
  for (const version::Level& level : version.levels()) {
    for (const version::Run& run : level.runs()) {
      for (const table::Table& t : run.tables()) {
        // Once no candidate is left, reading further link lists could change nothing.
        if (candidates.empty()) return candidates;
        // Each candidate came from a link in an input table, so counting those links here would
        // strike out the whole list.
        if (input.table_ids.contains(t.id())) continue;
        const auto linked = QV_TRY(t.list_blob_file_references());
        if (!linked) continue;
        for (const table::LinkedBlobFile& link : *linked)
          std::erase_if(candidates, [&](const vlog::BlobFile& f) { return f.id() == link.blob_file_id; });
      }
    }
  }
  return candidates;
}

}  // namespace tavek::tree::compaction
