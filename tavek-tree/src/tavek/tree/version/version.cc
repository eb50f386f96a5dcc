/*
 * Holds one immutable state of a tree (levels, blob files and garbage statistics) and derives the
 * next state from it. Each edit copies Inner, raises the id by one, replaces what changes and
 * freezes the copy as const, so holders of the old version see no change. Tables leaving a level
 * are taken out by without(), arriving ones enter as the front run, and optimize_runs() packs the
 * result. recover_levels() instead rebuilds a version from stored table ids.
 */
#include "tavek/tree/version/version.h"

#include <algorithm>

#include "base/stop.h"

namespace tavek::tree::version {

// Copying this is cheap: levels are shared handles and both maps sit behind shared pointers. An
// edit must therefore put a new map in place and never change the one it shares with the older
// version.
struct Version::Inner {
  uint64_t id = 0;
  TreeType tree_type = TreeType::Standard;
  std::vector<Level> levels;
  std::shared_ptr<const vlog::BlobFileMap> blob_files;
  std::shared_ptr<const vlog::FragmentationMap> gc_stats;
};

namespace {

using table::Table;

bool listed(std::span<const uint64_t> ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Packs a level's runs (see version.h); fewer than two runs are returned as they are.
std::vector<Run> optimize_runs(std::vector<Run> runs) {
  if (runs.size() < 2) return runs;
  // Every output run stays key-disjoint and sorted (a table joins only a run it does not
  // overlap), so overlap tests are binary searches.
  std::vector<std::vector<Table>> out;
  // Runs are taken newest first, and that order decides which version of a key is found in front,
  // so a table may move forward only past runs it does not overlap.
  for (const Run& run : runs) {
    for (const Table& t : run.tables()) {
      const KeyRange range = KeyRange::of(t);
      size_t dest = 0;
      // Scanning from the back finds the deepest run that overlaps the table, and the table goes
      // right behind it. Runs {a-c} and {b-d, x-z} become {a-c, x-z} and {b-d}: b-d must stay
      // behind a-c, while x-z overlaps nothing and joins the front run.
      for (size_t k = out.size(); k-- > 0;) {
        if (!Run::range_overlap_indexes(out[k], range).empty()) {
          dest = k + 1;
          break;
        }
      }
      if (dest == out.size()) {
        out.push_back({t});
        continue;
      }
      // The scan has already passed this run without finding an overlap, so inserting here keeps
      // it disjoint.
      std::vector<Table>& r = out[dest];
      // Stable: after every table of an equal minimum key.
      auto at = std::upper_bound(r.begin(), r.end(), range.min,
                                 [](const Slice& min, const Table& u) { return min < u.meta().key_min; });
      r.insert(at, t);
    }
  }
  std::vector<Run> packed;
  packed.reserve(out.size());
  for (auto& tables : out) packed.emplace_back(std::move(tables));
  return packed;
}

// The level's runs without the tables of `ids`; a run that loses none is shared, one that
// loses all is dropped. Removed tables are appended to `removed` when given.
std::vector<Run> without(const Level& level, std::span<const uint64_t> ids, std::vector<Table>* removed = nullptr) {
  std::vector<Run> runs;
  runs.reserve(level.run_count());
  for (const Run& run : level.runs()) {
    const auto tables = run.tables();
    // Pushing the same handle keeps the table list shared with the old version instead of copying
    // it.
    if (std::none_of(tables.begin(), tables.end(), [&](const Table& t) { return listed(ids, t.id()); })) {
      runs.push_back(run);
      continue;
    }
    std::vector<Table> kept;
    for (const Table& t : tables) {
      if (!listed(ids, t.id())) {
        kept.push_back(t);
      } else if (removed) {
        removed->push_back(t);
      }
    }
    // Dropping the run here keeps the rule that a level holds no empty run; aggregate_key_range()
    // would stop on one.
    if (!kept.empty()) runs.emplace_back(std::move(kept));
  }
  return runs;
}

void check_level_index(size_t dest_level, size_t count) { QV_CHECK(dest_level < count, "level index out of range"); }

}  // namespace

Version::Version(uint64_t id, TreeType tree_type) {
  auto inner = std::make_shared<Inner>();
  inner->id = id;
  inner->tree_type = tree_type;
  // All levels exist from the start, empty, so that edits can index them without growing the
  // vector.
  inner->levels.resize(kLevelCount);
  inner->blob_files = std::make_shared<const vlog::BlobFileMap>();
  inner->gc_stats = std::make_shared<const vlog::FragmentationMap>();
  inner_ = std::move(inner);
}

Version Version::from_levels(uint64_t id, TreeType tree_type, std::vector<Level> levels, vlog::BlobFileMap blob_files,
                             vlog::FragmentationMap gc_stats) {
  // A wrong count stops here, so a caller working from stored data has to test it first, as
  // recover_levels() does.
  QV_CHECK(levels.size() == kLevelCount, "version should have 7 levels");
  auto inner = std::make_shared<Inner>();
  inner->id = id;
  inner->tree_type = tree_type;
  inner->levels = std::move(levels);
  inner->blob_files = std::make_shared<const vlog::BlobFileMap>(std::move(blob_files));
  inner->gc_stats = std::make_shared<const vlog::FragmentationMap>(std::move(gc_stats));
  return Version(std::shared_ptr<const Inner>(std::move(inner)));
}

uint64_t Version::id() const { return inner_->id; }
TreeType Version::tree_type() const { return inner_->tree_type; }
std::span<const Level> Version::levels() const { return inner_->levels; }
const vlog::BlobFileMap& Version::blob_files() const { return *inner_->blob_files; }
const vlog::FragmentationMap& Version::gc_stats() const { return *inner_->gc_stats; }

size_t Version::table_count() const {
  size_t n = 0;
  for (const Level& level : inner_->levels) n += level.table_count();
  return n;
}

Version Version::with_new_l0_run(std::vector<Table> tables, std::optional<std::span<const vlog::BlobFile>> blob_files,
                                 const vlog::FragmentationMap* diff) const {
  QV_CHECK(!inner_->levels.empty(), "L0 should always exist");
  auto next = std::make_shared<Inner>(*inner_);
  next->id = inner_->id + 1;

  std::vector<Run> runs;
  runs.reserve(inner_->levels[0].run_count() + 1);
  // The new run goes in first because the front run is the newest. An empty table list adds no
  // run, yet the version still gets a new id.
  if (!tables.empty()) runs.emplace_back(std::move(tables));
  for (const Run& run : inner_->levels[0].runs()) runs.push_back(run);
  next->levels[0] = Level(optimize_runs(std::move(runs)));

  if (blob_files) {
    // The map is copied before it is changed, as the old version still reads its own. A file whose
    // id is already present replaces the earlier handle.
    auto map = std::make_shared<vlog::BlobFileMap>(*inner_->blob_files);
    for (const vlog::BlobFile& f : *blob_files) map->insert_or_assign(f.id(), f);
    next->blob_files = std::move(map);
  }
  if (diff) {
    auto stats = std::make_shared<vlog::FragmentationMap>(*inner_->gc_stats);
    stats->merge(*diff);
    // Runs after the blob file map is updated, so that statistics for files added by this same
    // edit are kept.
    stats->retain_blob_files(*next->blob_files);
    next->gc_stats = std::move(stats);
  }
  return Version(std::shared_ptr<const Inner>(std::move(next)));
}

Version Version::with_merge(std::span<const uint64_t> input_ids, std::vector<Table> output, size_t dest_level,
                            const vlog::FragmentationMap* diff, std::span<const vlog::BlobFile> new_blob_files,
                            std::span<const uint64_t> dropped_blob_file_ids) const {
  // Checked up front, since with an index past the end the loop would remove the inputs and place
  // the output nowhere.
  check_level_index(dest_level, inner_->levels.size());
  auto next = std::make_shared<Inner>(*inner_);
  next->id = inner_->id + 1;
  for (size_t i = 0; i < next->levels.size(); ++i) {
    // Inputs are removed from every level, not only the source, because a merge also consumes
    // tables of the destination.
    std::vector<Run> runs = without(inner_->levels[i], input_ids);
    // The output may be moved from because just one level matches. It goes in front of whatever
    // the destination keeps; an empty output only removes the inputs.
    if (i == dest_level && !output.empty()) runs.insert(runs.begin(), Run(std::move(output)));
    next->levels[i] = Level(optimize_runs(std::move(runs)));
  }

  if (diff || !dropped_blob_file_ids.empty() || !new_blob_files.empty()) {
    auto map = std::make_shared<vlog::BlobFileMap>(*inner_->blob_files);
    for (const vlog::BlobFile& f : new_blob_files) map->insert_or_assign(f.id(), f);
    // Erasing comes after inserting, so an id in both lists ends up dropped.
    for (uint64_t id : dropped_blob_file_ids) map->erase(id);
    next->blob_files = std::move(map);
  }
  // New blob files alone leave the statistics shared with the old version; only a diff or a
  // dropped file calls for a changed copy.
  if (diff || !dropped_blob_file_ids.empty()) {
    auto stats = std::make_shared<vlog::FragmentationMap>(*inner_->gc_stats);
    if (diff) stats->merge(*diff);
    stats->retain_blob_files(*next->blob_files);
    next->gc_stats = std::move(stats);
  }
  return Version(std::shared_ptr<const Inner>(std::move(next)));
}

Version Version::with_moved(std::span<const uint64_t> ids, size_t dest_level) const {
  check_level_index(dest_level, inner_->levels.size());
  // Tables are gathered in level, run and table order, whatever the order of ids. They enter the
  // destination as one Run, so in that order they must be key-disjoint and ascending.
  std::vector<Table> moved;
  for (const Level& level : inner_->levels)
    for (const Run& run : level.runs())
      for (const Table& t : run.tables())
        if (listed(ids, t.id())) moved.push_back(t);
  // An id found in no level makes the counts differ, for example 2 tables for 3 ids, and stops
  // before anything is built.
  QV_CHECK_EQ(moved.size(), ids.size(), "invalid table IDs");

  auto next = std::make_shared<Inner>(*inner_);
  next->id = inner_->id + 1;
  for (size_t i = 0; i < next->levels.size(); ++i) {
    // Taken out of the destination as well, so a table already there is not listed twice. The move
    // touches no blob file or statistic, since the same tables stay live.
    std::vector<Run> runs = without(inner_->levels[i], ids);
    if (i == dest_level) runs.insert(runs.begin(), Run(moved));
    next->levels[i] = Level(optimize_runs(std::move(runs)));
  }
  return Version(std::shared_ptr<const Inner>(std::move(next)));
}

TreeResult<Version> Version::with_dropped(std::span<const uint64_t> ids,
                                          std::vector<vlog::BlobFile>& unreferenced) const {
  auto next = std::make_shared<Inner>(*inner_);
  next->id = inner_->id + 1;
  std::vector<Table> removed;
  // Collects the removed tables across all levels, because their blob file links are needed below.
  for (size_t i = 0; i < next->levels.size(); ++i)
    next->levels[i] = Level(optimize_runs(without(inner_->levels[i], ids, &removed)));
  // Without a removed table the links and blob files cannot change; the caller still gets a
  // version with the next id.
  if (removed.empty()) return Version(std::shared_ptr<const Inner>(std::move(next)));

  auto stats = std::make_shared<vlog::FragmentationMap>(*inner_->gc_stats);
  for (const Table& t : removed) {
    // May fail. The edit has then touched only its own copies, and unreferenced is still as the
    // caller passed it.
    auto linked = QV_TRY(t.list_blob_file_references());
    if (!linked) continue;
    // What a dropped table pointed to becomes garbage in its blob files.
    for (const table::LinkedBlobFile& l : *linked) stats->add(l.blob_file_id, {l.item_count, l.bytes, l.on_disk_bytes});
  }
  auto map = std::make_shared<vlog::BlobFileMap>(*inner_->blob_files);
  std::vector<vlog::BlobFile> stale;
  for (const auto& [id, file] : *map) {
    const vlog::FragmentationEntry* e = stats->get(id);
    // A file is stale once its garbage equals its whole uncompressed size. For a file of 100 bytes
    // with 60 already counted, dropping a table that links the other 40 takes it out.
    if (e && e->bytes == file.uncompressed_size()) stale.push_back(file);
  }
  // Erased in a second pass, since erasing inside the loop above would invalidate its iterator.
  for (const vlog::BlobFile& f : stale) map->erase(f.id());
  // The statistics of the files taken out stay until a later edit prunes them.
  next->blob_files = std::move(map);
  next->gc_stats = std::move(stats);
  // Appended, not assigned, so the caller can gather files over several calls.
  unreferenced.insert(unreferenced.end(), stale.begin(), stale.end());
  return Version(std::shared_ptr<const Inner>(std::move(next)));
}

// Joins the stored layout with the opened tables by id. A mismatch is returned as an error rather
// than a stop, because the layout comes from storage. Runs keep their stored order and are not
// packed again, so the shape matches what was recorded.
TreeResult<Version> recover_levels(const VersionRecovery& recovery, std::span<const Table> tables,
                                   std::span<const vlog::BlobFile> blob_files) {
  if (recovery.levels.size() != Version::kLevelCount) return LsmTreeError(LsmTreeError::Unrecoverable{});
  // The first table of each id, as a linear search would find it.
  absl::flat_hash_map<uint64_t, const Table*, IdHash> by_id;
  by_id.reserve(tables.size());
  // The map points into tables, which stays in place for the whole call. try_emplace() keeps the
  // first table of a repeated id.
  for (const Table& t : tables) by_id.try_emplace(t.id(), &t);

  std::vector<Level> levels;
  levels.reserve(recovery.levels.size());
  for (const auto& stored_level : recovery.levels) {
    std::vector<Run> runs;
    runs.reserve(stored_level.size());
    for (const auto& stored_run : stored_level) {
      // A level without runs is valid, but a run without tables is not.
      if (stored_run.empty()) return LsmTreeError(LsmTreeError::Unrecoverable{});
      std::vector<Table> run;
      run.reserve(stored_run.size());
      for (const RecoveredTable& entry : stored_run) {
        auto it = by_id.find(entry.id);
        if (it == by_id.end()) return LsmTreeError(LsmTreeError::Unrecoverable{});
        run.push_back(*it->second);
      }
      runs.emplace_back(std::move(run));
    }
    levels.emplace_back(std::move(runs));
  }
  vlog::BlobFileMap map;
  map.reserve(blob_files.size());
  // Unlike the tables, a repeated blob file id keeps the last file given.
  for (const vlog::BlobFile& f : blob_files) map.insert_or_assign(f.id(), f);
  return Version::from_levels(recovery.id, recovery.tree_type, std::move(levels), std::move(map), recovery.gc_stats);
}

}  // namespace tavek::tree::version
