#include "tavek/tree/tree_iter.h"

#include <utility>
#include <vector>

#include "tavek/tree/read/run_reader.h"
#include "tavek/tree/table/table_range.h"

namespace tavek::tree {

namespace {

// `source` as one merge input; at a snapshot, only the versions it may see. Table sources
// filter inside their blocks instead (visible_at), so that their items may borrow: a filter
// stage above them would skip items, which would outrun a borrowed item's lifetime.
template <typename S>
BoxedItemStream boxed(S source, std::optional<uint64_t> snapshot) {
  if (!snapshot) return BoxedItemStream(std::move(source));
  return BoxedItemStream(read::FilterStream<S, read::VisibleAt>(std::move(source), read::VisibleAt{*snapshot}));
}

// Whether a read at `snapshot` can see anything of `table` (its items carry its global seqno).
bool holds_visible(const table::Table& table, std::optional<uint64_t> snapshot) {
  if (!snapshot) return true;
  const uint64_t global = table.global_seqno();
  return *snapshot > global && seqno_visible(table.meta().seqno_min, *snapshot - global);
}

}  // namespace

TreeIter TreeIter::create_range(SuperVersion super_version, const read::KeyBounds& range,
                                std::optional<uint64_t> snapshot) {
  const Bound<InternalKey> lower = read::internal_lower_bound(range.lower);
  const Bound<InternalKey> upper = read::internal_upper_bound(range.upper);

  std::vector<BoxedItemStream> sources;
  sources.reserve(5);
  for (const version::Level& level : super_version.version.levels()) {
    for (const version::Run& run : level.runs()) {
      if (run.size() == 1) {
        const table::Table& t = run[0];
        if (t.overlaps_bounds(range.lower, range.upper) && holds_visible(t, snapshot)) {
          table::TableRange r = t.range(range.lower, range.upper);
          if (snapshot) r.visible_at(*snapshot);
          r.borrow_items();
          sources.push_back(BoxedItemStream(std::move(r)));
        }
      } else if (auto reader = read::RunReader::create(run, range.lower, range.upper)) {
        if (snapshot) reader->visible_at(*snapshot);
        reader->borrow_items();
        sources.push_back(BoxedItemStream(std::move(*reader)));
      }
    }
  }
  // Memtable items may borrow at any snapshot: the read holds its memtables to the end.
  const auto memtable_range = [&](const memtable::Memtable& m) {
    memtable::MemtableRange r = m.range(lower, upper);
    r.borrow_items();
    return infallible(std::move(r));
  };
  for (const auto& m : super_version.sealed_memtables.memtables()) sources.push_back(boxed(memtable_range(*m), snapshot));
  sources.push_back(boxed(memtable_range(*super_version.active_memtable), snapshot));

  Stream stream(merge::MvccStream(merge::BoxedMerge(std::move(sources))));
  return TreeIter(std::move(super_version), std::move(stream));
}

}  // namespace tavek::tree
