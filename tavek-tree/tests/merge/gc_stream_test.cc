/*
 * Checks which versions of a key survive garbage collection, which ones the dropped-item observer
 * hears of, and what a filter gets to see. Tables of literal entries go through a merge into a
 * GcStream, which weighs the newest version of a key against the one directly beneath it and then
 * keeps, drains or discards. Eviction, observer and filter are set before the first step, so that
 * they hold for every entry read. Results are compared as text, ending in "end" or in the error
 * that stopped the stream.
 */
#include "tavek/tree/merge/gc_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/testing/item_streams.h"

namespace tavek::tree::merge {
namespace merge_gc_stream_test {

using namespace tavek::tree::testing;
using Strings = std::vector<std::string>;

// Wraps the entries as a single source, which the merge passes through without sorting. They must
// therefore already be in InternalKey order: key ascending, then sequence number descending.
GcStream<BoxedItemStream> gc_of(std::vector<InternalValue> items, uint64_t threshold, bool evict = false) {
  std::vector<BoxedItemStream> sources;
  sources.emplace_back(VectorStream::of(std::move(items)));
  GcStream<BoxedItemStream> gc(BoxedMerge(std::move(sources)), threshold);
  gc.set_evict_tombstones(evict);
  return gc;
}

// Keeps the text rather than the entry, so nothing here depends on how long the reported entry
// lives. Order and repeats are kept too, so a double report would fail the comparison.
struct Recorder : DroppedItemObserver {
  void on_dropped(const InternalValue& v) override { seen.push_back(text(v)); }
  Strings seen;
};

struct GcCase {
  const char* name;
  std::vector<InternalValue> items;
  // Compared with the older version, not the head: under a newer version of the same key, an entry
  // with a sequence number below this is drained. One equal to it stays, and 0 drains nothing
  // because sequence numbers are unsigned.
  uint64_t threshold;
  // Lets a tombstone go once no older version of its key remains beneath it, whether it stood
  // alone or its older versions were just drained.
  bool evict;
  Strings emitted;  // "end" last
  // Tombstones that eviction removes, and a weak tombstone that vanishes together with its value,
  // are not in here; only the versions drained beneath them are.
  Strings dropped;  // what the observer was told
};

TEST(GcStream, DropsOutdatedVersionsAndTombstonesAsTheRulesSay) {
  // Example with threshold 10 and eviction: for a@12 and a@11, both tombstones, over a@3, the head
  // 12 stays because 11 is not below 10. Then 11 becomes the head, 3 is below 10 and is drained
  // and reported, and 11, with nothing left beneath it, goes unreported.
  const GcCase cases[] = {
      {"newest only when the next older is below the threshold",
       {item("a", 12), item("a", 8), item("a", 3)}, 10, false, {"a@12", "end"}, {"a@8", "a@3"}},
      {"versions at or above the threshold stay",
       {item("a", 12), item("a", 11), item("a", 3)}, 10, false, {"a@12", "a@11", "end"}, {"a@3"}},
      {"a version at exactly the threshold stays",
       {item("a", 12), item("a", 10), item("a", 3)}, 10, false, {"a@12", "a@10", "end"}, {"a@3"}},
      {"threshold 0 never drains",
       {item("a", 12), item("a", 8, T), item("a", 3), item("b", 1, W), item("b", 0)}, 0, false,
       {"a@12", "a@8:Tombstone", "a@3", "b@1:WeakTombstone", "b@0", "end"}, {}},
      {"weak tombstone over a value goes with it",
       {item("a", 9, W), item("a", 4, V, "x"), item("b", 1)}, 10, false, {"b@1", "end"}, {"a@4=x"}},
      {"weak tombstone over an indirection stays",
       {item("a", 9, W), item("a", 4, I, "p")}, 10, false, {"a@9:WeakTombstone", "end"}, {"a@4:Indirection=p"}},
      {"weak tombstone over a tombstone stays",
       {item("a", 9, W), item("a", 4, T)}, 10, false, {"a@9:WeakTombstone", "end"}, {"a@4:Tombstone"}},
      {"only the version directly beneath decides for a weak tombstone",
       {item("a", 9, W), item("a", 4, T), item("a", 2, V)}, 10, false, {"a@9:WeakTombstone", "end"},
       {"a@4:Tombstone", "a@2"}},
      {"tombstone over a value stays without eviction",
       {item("a", 9, T), item("a", 4, V)}, 10, false, {"a@9:Tombstone", "end"}, {"a@4"}},
      {"tombstone over a value goes with eviction",
       {item("a", 9, T), item("a", 4, V)}, 10, true, {"end"}, {"a@4"}},
      {"lone tombstone stays without eviction",
       {item("a", 9, T), item("b", 1)}, 10, false, {"a@9:Tombstone", "b@1", "end"}, {}},
      {"lone tombstone goes with eviction, unseen",
       {item("a", 9, T), item("b", 1)}, 10, true, {"b@1", "end"}, {}},
      {"lone weak tombstone goes with eviction, unseen",
       {item("a", 9, W)}, 0, true, {"end"}, {}},
      {"a tombstone above the threshold stays; the one whose older versions drain goes",
       {item("a", 12, T), item("a", 11, T), item("a", 3)}, 10, true, {"a@12:Tombstone", "end"}, {"a@3"}},
      {"a tombstone stays over a version at or above the threshold; a lone one goes",
       {item("a", 12, T), item("a", 11, V), item("b", 2, T)}, 10, true, {"a@12:Tombstone", "a@11", "end"}, {}},
  };
  for (const auto& c : cases) {
    auto gc = gc_of(c.items, c.threshold, c.evict);
    Recorder r;
    // The stream gets only an address, so the recorder has to live until the drain is over.
    gc.set_dropped_item_observer(&r);
    EXPECT_EQ(drain(gc), c.emitted) << c.name;
    EXPECT_EQ(r.seen, c.dropped) << c.name;
  }
}

TEST(GcStream, ErrorsEndTheStream) {
  auto make = [](std::vector<ItemStep> steps) {
    std::vector<BoxedItemStream> sources;
    sources.emplace_back(VectorStream(std::move(steps)));
    return GcStream<BoxedItemStream>(BoxedMerge(std::move(sources)), 10);
  };
  // A step is a result around an optional: a filled optional is an entry, an empty one the end,
  // and an error takes the place of both.
  auto ok = [](InternalValue v) { return ItemStep(std::optional<InternalValue>(std::move(v))); };
  // An error as the first item, behind a head (the head is lost), and inside a drain.
  auto first = make({failure(1)});
  EXPECT_EQ(drain(first), (Strings{"error InvalidTag((\"Test\", 1))"}));
  // a@12 is read as the head, but it can't be emitted before the step behind it is known. That
  // step fails, so the error comes out in its place.
  auto behind = make({ok(item("a", 12)), failure(2)});
  EXPECT_EQ(drain(behind), (Strings{"error InvalidTag((\"Test\", 2))"}));
  // 8 is below the threshold of 10, so draining under a@12 has begun when the error arrives; the
  // head is lost here as well.
  auto draining = make({ok(item("a", 12)), ok(item("a", 8)), failure(3)});
  EXPECT_EQ(drain(draining), (Strings{"error InvalidTag((\"Test\", 3))"}));
}

// A filter that decides by the item's value: "fail", "destroy", "remove", "weak", "replace";
// anything else is kept.
struct ScriptedFilter : ItemFilter {
  TreeResult<FilterOutcome> apply(const InternalValue& v) override {
    shown.push_back(text(v));
    const std::string verdict(v.value.chars());
    // Key and sequence number come from the entry shown, so the replacement keeps its place in the
    // order and the version rules can still compare it with older versions.
    auto as = [&](ValueType t, std::string_view value) {
      return FilterOutcome::replace(InternalValue::from_components(v.user_key(), Slice(value), v.seqno(), t));
    };
    if (verdict == "fail") return base::err(LsmTreeError(LsmTreeError::Unrecoverable{}));
    if (verdict == "destroy") return FilterOutcome::destroy();
    if (verdict == "remove") return as(T, "");
    if (verdict == "weak") return as(W, "");
    if (verdict == "replace") return as(V, "new");
    return FilterOutcome::keep();
  }
  Strings shown;
};

TEST(GcStream, FilterSeesValuesBeforeTheVersionRules) {
  struct Case {
    const char* name;
    std::vector<InternalValue> items;
    uint64_t threshold;
    bool evict;
    // An entry the filter replaces or destroys is reported dropped in its original form, even when
    // its replacement is emitted.
    Strings emitted, shown, dropped;
  };
  // Example "weak", threshold 10: w@9 is shown and turned into a weak tombstone, and the original
  // is reported. The rules then find the value w@4 beneath it, below 10, so both go; w@4 is
  // reported but never shown. With "destroy" the older version becomes the head instead, so a@8
  // survives the same threshold.
  const Case cases[] = {
      {"destroy shows the next older version, which the filter keeps",
       {item("a", 12, V, "destroy"), item("a", 11, V, "old")}, 0, false, {"a@11=old", "end"},
       {"a@12=destroy", "a@11=old"}, {"a@12=destroy"}},
      {"destroy leaves no newer version to drain the older one",
       {item("a", 12, V, "destroy"), item("a", 8, V, "old")}, 10, false, {"a@8=old", "end"},
       {"a@12=destroy", "a@8=old"}, {"a@12=destroy"}},
      {"remove makes a tombstone that the rules then keep",
       {item("r", 5, V, "remove")}, 0, false, {"r@5:Tombstone", "end"}, {"r@5=remove"}, {"r@5=remove"}},
      {"remove makes a tombstone that eviction drops",
       {item("r", 5, V, "remove")}, 0, true, {"end"}, {"r@5=remove"}, {"r@5=remove"}},
      {"weak removal above a value below the threshold takes both",
       {item("w", 9, V, "weak"), item("w", 4, V, "y")}, 10, false, {"end"}, {"w@9=weak"}, {"w@9=weak", "w@4=y"}},
      {"replace keeps key and seqno", {item("p", 7, I, "replace")}, 0, false, {"p@7=new", "end"},
       {"p@7:Indirection=replace"}, {"p@7:Indirection=replace"}},
      {"tombstones and drained versions are never shown",
       {item("k", 20, T), item("k", 15, V, "x"), item("k", 8, V), item("k", 3, V)}, 10, false,
       {"k@20:Tombstone", "k@15=x", "end"}, {"k@15=x"}, {"k@8", "k@3"}},
      {"kept items are not reported dropped", {item("k", 3, V, "x")}, 0, false, {"k@3=x", "end"}, {"k@3=x"}, {}},
  };
  for (const auto& c : cases) {
    auto gc = gc_of(c.items, c.threshold, c.evict);
    auto filter = std::make_unique<ScriptedFilter>();
    // Taken before the move, since the stream owns the filter afterwards. It may be read only
    // while gc is alive.
    ScriptedFilter* f = filter.get();
    gc.set_filter(std::move(filter));
    Recorder r;
    gc.set_dropped_item_observer(&r);
    EXPECT_EQ(drain(gc), c.emitted) << c.name;
    EXPECT_EQ(f->shown, c.shown) << c.name;
    EXPECT_EQ(r.seen, c.dropped) << c.name;
  }
}

TEST(GcStream, FilterErrorEndsTheStream) {
  auto gc = gc_of({item("a", 2), item("b", 1, V, "fail"), item("z", 1)}, 0);
  gc.set_filter(std::make_unique<ScriptedFilter>());
  // Unlike a source error behind a head, a filter failure on b@1 doesn't cost a@2: the filter
  // judges an entry when its own turn comes, not when it is peeked at. z@1 is never reached.
  EXPECT_EQ(drain(gc), (Strings{"a@2", "error Unrecoverable"}));
}

// The flush's form: memtables merged directly.
TEST(GcStream, OverMemtablesKeepsWhatTheWatermarkNeeds) {
  struct Case {
    const char* name;
    std::vector<std::vector<InternalValue>> memtables;
    uint64_t watermark;
    Strings written;
  };
  // Eviction is left off here, so a lone tombstone stays even under watermark 100. With watermark
  // 6, weak tombstone 9 goes although it is itself above the watermark, because the value 4
  // beneath it is below.
  const Case cases[] = {
      {"3 and 8, watermark 5", {{item("k", 3, V, "old")}, {item("k", 8, V, "new")}}, 5, {"k@8=new", "end"}},
      {"3 and 8, watermark 0", {{item("k", 3, V, "old")}, {item("k", 8, V, "new")}}, 0,
       {"k@8=new", "k@3=old", "end"}},
      {"3 and 8, watermark 3", {{item("k", 3, V, "old")}, {item("k", 8, V, "new")}}, 3,
       {"k@8=new", "k@3=old", "end"}},
      {"only a tombstone", {{item("k", 4, T)}}, 100, {"k@4:Tombstone", "end"}},
      {"weak tombstone 9 over value 4, watermark 6", {{item("k", 4, V, "v")}, {item("k", 9, W)}}, 6, {"end"}},
      {"weak tombstone 9 over tombstone 4, watermark 6", {{item("k", 4, T)}, {item("k", 9, W)}}, 6,
       {"k@9:WeakTombstone", "end"}},
  };
  for (const auto& c : cases) {
    std::vector<MemtableSource> sources;
    uint64_t id = 0;
    for (const auto& items : c.memtables) {
      auto m = std::make_shared<memtable::Memtable>(id++);
      for (const auto& v : items) m->insert(v);
      // The local pointer to the memtable ends with this pass, while its range is read only after
      // the loop; the range itself has to keep the entries alive.
      sources.emplace_back(m->iter());
    }
    GcStream<MemtableSource> gc(MemtableMerge(std::move(sources)), c.watermark);
    EXPECT_EQ(drain(gc), c.written) << c.name;
  }
}

}  // namespace merge_gc_stream_test
}  // namespace tavek::tree::merge
