/*
 * Drives the step that turns a compaction filter's verdict into an outcome (keep, destroy, or a
 * replacement item), with in-memory doubles instead of a real tree. A filter double reads the
 * item's value through the accessor and gives a fixed verdict; the step then carries that verdict
 * out, sending long replacement values to a blob double that hands back a pointer. Outcomes and
 * items are compared as text, so a case states key, sequence number, type and value in one string.
 * The tests go from single steps, through the accessor alone and errors from either side, to a
 * step installed in a GC stream.
 */
#include "tavek/tree/compaction/filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/merge/gc_stream.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/vlog/testing/blob_fixture.h"

namespace tavek::tree::compaction {
namespace compaction_filter_test {

using merge::FilterOutcome;
using namespace tavek::tree::testing;
using Strings = std::vector<std::string>;

// Answers every item with one verdict and records what it saw.
class FixedFilter : public CompactionFilter {
 public:
  // `seen` is borrowed and may be null, in which case nothing is recorded; otherwise it must
  // outlive the filter.
  explicit FixedFilter(Verdict v, Strings* seen = nullptr) : verdict_(std::move(v)), seen_(seen) {}
  TreeResult<Verdict> filter_item(const ItemAccessor& item, const CompactionFilterContext& context) override {
    // Reading comes before recording and answering, so a value that cannot be resolved ends the
    // call with its error, leaving `seen` untouched and the verdict unused.
    auto value = QV_TRY(item.value());
    if (seen_) {
      // Item k at seqno 5 with value x, in a last-level compaction, is recorded as "k@5:Value=x
      // last".
      seen_->push_back(std::string(item.key().chars()) + "@" + std::to_string(item.seqno()) + ":" +
                       std::string(debug_name(item.value_type())) + "=" + std::string(value.chars()) +
                       (context.is_last_level ? " last" : ""));
    }
    return verdict_;
  }

 private:
  Verdict verdict_;
  Strings* seen_;
};

// Blob files in memory: blob n holds the n-th stored value; an Indirection's value names it.
class MemoryBlobs : public FilterBlobs {
 public:
  // nullopt stands for a tree without key-value separation, where the step must keep replacements
  // inline.
  explicit MemoryBlobs(std::optional<uint32_t> threshold) : threshold_(threshold) {}
  std::optional<uint32_t> separation_threshold() const override { return threshold_; }
  TreeResult<Slice> read(const InternalValue& v) override {
    const std::string name(v.value.chars());
    for (size_t i = 0; i < stored.size(); ++i)
      if (name == "blob" + std::to_string(i)) return Slice(stored[i]);
    // A name with no matching index, such as "blob7" when one value is stored, is the dangling
    // pointer the error tests rely on.
    return base::err(LsmTreeError(LsmTreeError::Unrecoverable{}));
  }
  TreeResult<Slice> store(const InternalValue& v, base::ByteView value) override {
    // Failing before the push leaves `stored` and `keys` as they were.
    if (fail_store) return base::err(LsmTreeError(LsmTreeError::InvalidTrailer{}));
    stored.emplace_back(base::as_chars(value));
    keys.push_back(text(v));
    // The name is the index just filled: with "held" already in place, the next value becomes
    // "blob1".
    return Slice("blob" + std::to_string(stored.size() - 1));
  }
  // Tests may fill this directly to set up readable blobs. Such entries have no counterpart in
  // `keys`, so the two lists need not line up.
  Strings stored;
  Strings keys;  // the item each blob was stored for
  bool fail_store = false;

 private:
  std::optional<uint32_t> threshold_;
};

std::string outcome_text(const TreeResult<FilterOutcome>& r) {
  if (!r.ok()) return "error " + r.error().debug();
  switch (r->kind) {
    case FilterOutcome::Kind::Keep: return "keep";
    case FilterOutcome::Kind::Destroy: return "destroy";
    case FilterOutcome::Kind::Replace: return "replace " + text(r->replacement);
  }
  return "?";
}

// No blob files are given, so replacement values stay inline. The expected texts show that a
// removal or replacement keeps the item's key and seqno: k@5 becomes a tombstone still at 5.
TEST(CompactionFilterStep, CarriesOutEachVerdict) {
  struct Case {
    const char* name;
    Verdict verdict;
    InternalValue input;
    std::string outcome;
  };
  const Case cases[] = {
      {"keep", Verdict::keep(), item("k", 5, V, "x"), "keep"},
      {"remove", Verdict::remove(), item("k", 5, V, "x"), "replace k@5:Tombstone"},
      {"remove weak", Verdict::remove_weak(), item("k", 5, V, "x"), "replace k@5:WeakTombstone"},
      {"replace value", Verdict::replace_value(Slice("new")), item("k", 5, V, "x"), "replace k@5=new"},
      {"replace by an empty value", Verdict::replace_value(Slice("")), item("k", 5, V, "x"), "replace k@5"},
      {"destroy", Verdict::destroy(), item("k", 5, V, "x"), "destroy"},
  };
  for (const auto& c : cases) {
    Strings seen;
    CompactionFilterStep step(std::make_unique<FixedFilter>(c.verdict, &seen), CompactionFilterContext{true},
                              nullptr);
    EXPECT_EQ(outcome_text(step.apply(c.input)), c.outcome) << c.name;
    // Exactly one entry means the filter ran once per item; " last" shows that the context given
    // to the step reached it.
    EXPECT_EQ(seen, (Strings{"k@5:Value=x last"})) << c.name;
  }
}

TEST(CompactionFilterStep, ReplacementsGoToBlobFilesFromTheThreshold) {
  struct Case {
    const char* name;
    std::string replacement;
    ValueType input_type;
    std::string outcome;
    Strings stored;
  };
  // Threshold 4; blob0 holds the value an input indirection points at.
  const Case cases[] = {
      {"one byte short stays inline", "abc", V, "replace k@5=abc", {"held"}},
      {"exactly the threshold goes to a blob", "abcd", V, "replace k@5:Indirection=blob1", {"held", "abcd"}},
      {"an indirection replaced by a short value becomes inline", "ab", I, "replace k@5=ab", {"held"}},
      {"an indirection replaced by a long value points at the new blob", "abcdef", I,
       "replace k@5:Indirection=blob1", {"held", "abcdef"}},
  };
  for (const auto& c : cases) {
    MemoryBlobs blobs(4);
    // Occupying blob0 makes the input indirection readable, which FixedFilter needs before it
    // answers, and makes the first blob the step stores blob1.
    blobs.stored = {"held"};
    CompactionFilterStep step(std::make_unique<FixedFilter>(Verdict::replace_value(Slice(c.replacement))),
                              CompactionFilterContext{}, &blobs);
    const InternalValue input = c.input_type == I ? item("k", 5, I, "blob0") : item("k", 5, V, "x");
    EXPECT_EQ(outcome_text(step.apply(input)), c.outcome) << c.name;
    EXPECT_EQ(blobs.stored, c.stored) << c.name;
    // More than the preset entry means the step stored a blob. It must pass the original input
    // item along with the new value, so the recorded key text is the input's, type included.
    if (c.stored.size() > 1) {
      EXPECT_EQ(blobs.keys, (Strings{text(input)})) << c.name;
    }
  }
  // Without key-value separation every replacement is inline, however long.
  MemoryBlobs inline_only(std::nullopt);
  // A null pointer and blob files without a threshold must behave alike.
  for (FilterBlobs* blobs : {static_cast<FilterBlobs*>(nullptr), static_cast<FilterBlobs*>(&inline_only)}) {
    CompactionFilterStep step(std::make_unique<FixedFilter>(Verdict::replace_value(Slice(std::string(5000, 'v')))),
                              CompactionFilterContext{}, blobs);
    EXPECT_EQ(outcome_text(step.apply(item("k", 5))), "replace k@5=" + std::string(5000, 'v'));
  }
  EXPECT_TRUE(inline_only.stored.empty());
}

TEST(CompactionFilterStep, BlobStoreFailureIsTheStepsError) {
  // With a threshold of 1 the four-byte replacement has to go through store, so the injected
  // failure is reached.
  MemoryBlobs blobs(1);
  blobs.fail_store = true;
  CompactionFilterStep step(std::make_unique<FixedFilter>(Verdict::replace_value(Slice("long"))),
                            CompactionFilterContext{}, &blobs);
  EXPECT_EQ(outcome_text(step.apply(item("k", 5))), "error InvalidTrailer");
}

TEST(ItemAccessor, ValueOfEachType) {
  MemoryBlobs blobs(100);
  blobs.stored = {"resolved"};
  const InternalValue value = item("k", 1, V, "inline");
  const InternalValue indirection = item("k", 1, I, "blob0");
  const InternalValue dangling = item("k", 1, I, "blob7");
  EXPECT_EQ(ItemAccessor(value, &blobs).value()->chars(), "inline");
  // An inline value needs no blob files, so null is accepted here.
  EXPECT_EQ(ItemAccessor(value, nullptr).value()->chars(), "inline");
  EXPECT_EQ(ItemAccessor(indirection, &blobs).value()->chars(), "resolved");
  EXPECT_EQ(ItemAccessor(dangling, &blobs).value().error().debug(), "Unrecoverable");
  {
    // Without blob files an indirection cannot be resolved: the event names key and pointer.
    CaptureEvents events;
    const base::Bytes vptr = vlog::BlobIndirection{{7, 40, 12}, 30}.encode();
    const InternalValue pointer =
        InternalValue::from_components(Slice("k"), Slice(base::ByteView(vptr)), 4, ValueType::Indirection);
    // The pointer decodes, so the failure comes from having nothing to read it with; the event
    // then prints the decoded fields.
    EXPECT_EQ(ItemAccessor(pointer, nullptr).value().error().debug(), "Unrecoverable");
    EXPECT_EQ(events.of("tavek_tree::compaction::filter"),
              (Strings{"ERROR failed to read referenced blob file during execution of compaction filter. key: "
                       "Slice([107]):4:Vb, vptr: BlobIndirection { vhandle: ValueHandle { blob_file_id: 7, offset: 40, "
                       "on_disk_size: 12 }, size: 30 }"}));
    // A pointer that does not decode is refused as such.
    const InternalValue garbage = item("k", 4, I, "\xff");
    // Matches just the start of the text, which tells a decoding error from the Unrecoverable
    // above.
    EXPECT_EQ(ItemAccessor(garbage, nullptr).value().error().debug().rfind("Io(", 0), 0u);
  }
  for (ValueType t : {ValueType::Tombstone, ValueType::WeakTombstone}) {
    const InternalValue tomb = item("k", 1, t);
    // Asking for a tombstone's value breaks a precondition and stops the program instead of
    // returning an error, so callers have to keep tombstones away from filters.
    EXPECT_EQ(stop_message([&] { (void)ItemAccessor(tomb, &blobs).value(); }),
              "internal error: entered unreachable code: tombstones are filtered out before calling filter");
  }
}

TEST(CompactionFilterStep, FilterErrorIsTheStepsError) {
  // Reading a dangling indirection fails inside filter_item; the step returns that error.
  MemoryBlobs blobs(100);
  // A keep verdict cannot fail by itself, and no blob is stored, so the error can come only from
  // reading blob3.
  CompactionFilterStep step(std::make_unique<FixedFilter>(Verdict::keep()), CompactionFilterContext{}, &blobs);
  EXPECT_EQ(outcome_text(step.apply(item("k", 5, I, "blob3"))), "error Unrecoverable");
}

// A factory as a compaction uses it: one filter per compaction, installed in the GC stream.
class CountingFactory : public CompactionFilterFactory {
 public:
  std::string name() const override { return "counting"; }
  std::unique_ptr<CompactionFilter> make_filter(const CompactionFilterContext& context) override {
    ++made;
    last_level = context.is_last_level;
    // The filter writes into the factory's own list, so the factory must outlive the filters it
    // makes.
    return std::make_unique<FixedFilter>(Verdict::destroy(), &seen);
  }
  int made = 0;
  bool last_level = false;
  Strings seen;
};

TEST(CompactionFilterStep, InstalledInAGcStreamDestroysWhatTheFilterSays) {
  CountingFactory factory;
  const CompactionFilterContext context{true};
  std::vector<BoxedItemStream> sources;
  sources.emplace_back(VectorStream::of(
      {item("a", 3, V, "x"), item("b", 2, ValueType::Tombstone), item("c", 1, V, "y")}));
  merge::GcStream<BoxedItemStream> gc(merge::BoxedMerge(std::move(sources)), 0);
  // The context goes in twice: the factory sees it when making the filter, and the step passes it
  // on with each item.
  gc.set_filter(std::make_unique<CompactionFilterStep>(factory.make_filter(context), context, nullptr));
  // a and c are destroyed and leave no tombstone behind, while b comes through unchanged although
  // the filter would destroy anything it is shown.
  EXPECT_EQ(drain(gc), (Strings{"b@2:Tombstone", "end"}));
  EXPECT_EQ(factory.made, 1);
  EXPECT_TRUE(factory.last_level);
  // b is absent: the stream does not offer tombstones to the filter, which keeps the accessor's
  // precondition.
  EXPECT_EQ(factory.seen, (Strings{"a@3:Value=x last", "c@1:Value=y last"}));
}

}  // namespace compaction_filter_test
}  // namespace tavek::tree::compaction
