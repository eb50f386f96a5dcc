/*
 * Checks the compaction filter that drops expired cells, from a single verdict up to the way a
 * keyspace obtains its filter. A filter is given one moment when it is made and compares the
 * expiry in each value's envelope with it, fetching the value through the blob reader when the
 * item is an indirection. The compaction step turns its Remove verdict into a tombstone. The
 * factory makes filters at the current time, and the provider hands the same factory to each
 * keyspace name.
 */
#include "quorvane/memory/tavek/ttl_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/memory/expiry.h"
#include "quorvane/memory/tavek/envelope.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_ttl_filter_test {

namespace compaction = ::tavek::tree::compaction;
using ::tavek::tree::InternalValue;
using ::tavek::tree::LsmTreeError;
using ::tavek::tree::Slice;
using ::tavek::tree::TreeResult;
using ::tavek::tree::ValueType;
using Tag = compaction::Verdict::Tag;

// In microseconds, the unit of now_micros(). Being fixed, it lets the cases sit exactly one
// microsecond to either side.
constexpr int64_t kNow = 1'700'000'000'000'000;

base::Bytes b(std::initializer_list<uint8_t> v) { return base::Bytes(v); }
// Builds the envelope by hand: two header bytes, eight bytes of big-endian expiry, then the
// payload. The shortest is therefore 10 bytes, and an expiry of -1 is stored as eight 0xFF bytes.
base::Bytes enveloped(int64_t expiry, std::string_view payload = "") {
  base::Bytes out{0x00, 'Q'};
  base::append_be64(out, uint64_t(expiry));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Tag verdict_of(TtlFilter& filter, const base::Bytes& value) {
  const InternalValue item = InternalValue::from_components(base::as_bytes("k"), value, 5, ValueType::Value);
  auto verdict = filter.filter_item(compaction::ItemAccessor(item, nullptr), {});
  EXPECT_TRUE(verdict.ok());
  // A failed filter call gives Destroy, which no case expects, so it cannot pass for a Keep or a
  // Remove.
  return verdict.ok() ? verdict->tag() : Tag::Destroy;
}

TEST(TtlFilter, RemovesOnlyWellFormedEnvelopesThatExpiredBeforeItsNow) {
  struct Case {
    const char* name;
    base::Bytes value;
    Tag verdict;
  };
  // A cell goes when 0 < expiry < now, so kNow - 1 is removed while kNow, 0 and the negative
  // values stay. The two ten-byte values with a wrong header end in an expiry of 1, long past, so
  // it is the header alone that keeps them.
  const Case cases[] = {
      {"expired a microsecond ago", enveloped(kNow - 1), Tag::Remove},
      {"expired with payload", enveloped(1, "payload"), Tag::Remove},
      {"expires at now", enveloped(kNow), Tag::Keep},
      {"expires later", enveloped(kNow + 1), Tag::Keep},
      {"expiry 0", enveloped(0), Tag::Keep},
      {"never expires", enveloped(-1), Tag::Keep},
      {"most negative", enveloped(INT64_MIN), Tag::Keep},
      {"raw value", b({'a', 'b', 'c'}), Tag::Keep},
      {"empty value", {}, Tag::Keep},
      {"0x01 Q header", b({0x01, 'Q', 0, 0, 0, 0, 0, 0, 0, 1}), Tag::Keep},
      {"single marker byte", b({0x00}), Tag::Keep},
      {"other version", b({0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 1}), Tag::Keep},
      {"short envelope", b({0x00, 'Q', 0, 0, 1}), Tag::Keep},
  };
  TtlFilter filter(kNow);
  for (const Case& c : cases) EXPECT_EQ(verdict_of(filter, c.value), c.verdict) << c.name;
}

TEST(TtlFilter, EachFilterJudgesAgainstItsOwnNow) {
  const base::Bytes cell = enveloped(kNow);
  // One cell, two filters a microsecond apart: its expiry equals the first one's now and is kept,
  // but lies before the second one's and is removed.
  TtlFilter earlier(kNow), later(kNow + 1);
  EXPECT_EQ(verdict_of(earlier, cell), Tag::Keep);
  EXPECT_EQ(verdict_of(later, cell), Tag::Remove);
}

// Reads blob values: answers with `value`, or fails.
class FakeBlobs final : public compaction::FilterBlobs {
 public:
  explicit FakeBlobs(TreeResult<Slice> value) : value_(std::move(value)) {}
  std::optional<uint32_t> separation_threshold() const override { return std::nullopt; }
  TreeResult<Slice> read(const InternalValue&) override {
    ++reads;
    return value_;
  }
  // Fails if called, so a filter that tried to write a blob would turn its verdict into an error.
  TreeResult<Slice> store(const InternalValue&, base::ByteView) override { return base::err(LsmTreeError()); }
  int reads = 0;

 private:
  TreeResult<Slice> value_;
};

TEST(TtlFilter, JudgesTheBlobOfAnIndirectionAndPassesItsReadErrorOn) {
  // The item's own bytes, "pointer", form no envelope and would be kept if judged directly. A
  // Remove below can come from the blob's content alone.
  const InternalValue item =
      InternalValue::from_components(base::as_bytes("k"), base::as_bytes("pointer"), 9, ValueType::Indirection);
  TtlFilter filter(kNow);

  FakeBlobs expired{Slice(enveloped(kNow - 1))};
  auto verdict = filter.filter_item(compaction::ItemAccessor(item, &expired), {});
  ASSERT_TRUE(verdict.ok());
  EXPECT_EQ(verdict->tag(), Tag::Remove);
  EXPECT_EQ(expired.reads, 1);

  // The error must reach the caller unchanged; a Keep or Remove given in its place would hide the
  // failed read from the compaction.
  FakeBlobs failing{base::err(LsmTreeError(LsmTreeError::InvalidTrailer{}))};
  auto failed = filter.filter_item(compaction::ItemAccessor(item, &failing), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "LsmTreeError: InvalidTrailer");
}

TEST(TtlFilter, RemovedCellsBecomeTombstonesOfTheirKeyAndSeqno) {
  compaction::CompactionFilterStep step(std::make_unique<TtlFilter>(kNow), {}, nullptr);
  const InternalValue expired =
      InternalValue::from_components(base::as_bytes("gone"), enveloped(kNow - 5, "v"), 42, ValueType::Value);
  auto outcome = step.apply(expired);
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome->kind, ::tavek::tree::merge::FilterOutcome::Kind::Replace);
  EXPECT_EQ(outcome->replacement.user_key().chars(), "gone");
  // With the key and sequence number unchanged, the tombstone still hides older versions of the
  // key that lie in tables outside this compaction.
  EXPECT_EQ(outcome->replacement.seqno(), 42u);
  EXPECT_EQ(outcome->replacement.value_type(), ValueType::Tombstone);
  EXPECT_EQ(outcome->replacement.value.size(), 0u);

  const InternalValue live =
      InternalValue::from_components(base::as_bytes("kept"), enveloped(-1, "v"), 43, ValueType::Value);
  // The same step judges a second item, so a removal leaves nothing behind that affects the next
  // verdict.
  auto kept = step.apply(live);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->kind, ::tavek::tree::merge::FilterOutcome::Kind::Keep);
}

TEST(TtlFilterFactory, NamesItselfAndMakesFiltersAtTheCurrentTime) {
  TtlFilterFactory factory;
  EXPECT_EQ(factory.name(), "quorvane.ttl");
  // The clock is read on both sides of make_filter, which bounds the filter's now without a fake
  // clock.
  const int64_t before = now_micros();
  auto filter = factory.make_filter({});
  const int64_t after = now_micros();
  auto* ttl = dynamic_cast<TtlFilter*>(filter.get());
  ASSERT_NE(ttl, nullptr);
  EXPECT_GE(ttl->now(), before);
  EXPECT_LE(ttl->now(), after);
}

TEST(TtlFilterProvider, HandsOutTheOneFactoryForEveryKeyspace) {
  auto factory = std::make_shared<TtlFilterFactory>();
  auto provider = ttl_filter_provider(factory);
  // The empty and the unknown name show that the provider does not look at the name.
  for (std::string_view name : {"items", "index", "", "anything"}) {
    auto given = (*provider)(name);
    EXPECT_EQ(given.get(), factory.get()) << name;
    EXPECT_EQ(given->name(), "quorvane.ttl");
  }
  // Each `given` is gone at the end of its loop round, so the pointers handed out no longer count.
  EXPECT_EQ(factory.use_count(), 2);  // ours and the provider's
}

}  // namespace memory_tavek_ttl_filter_test
}  // namespace quorvane::memory::tavek
