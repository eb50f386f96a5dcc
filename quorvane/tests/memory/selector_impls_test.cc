/*
 * Checks the selectors, which pass chunks to a sink from a list of their own, from the items of a
 * store, or from other selectors they wrap. A test runs select on a read view with a recorder as
 * the sink, then compares the notes of the picks, their extras and the status of the walk. Notes
 * serve as the names of chunks, so the helpers give each one its own. A failed status from the
 * sink ends a walk early, and an interrupt poll can end a walk over stored items. The last tests
 * cover display texts and message forms.
 */
#include "quorvane/memory/selector_impls.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/interrupt.h"
#include "base/testing/stop_testing.h"
#include "quorvane/hv/types/writer.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_selector_impls_test {

using hv::Model;
using hv::StatusCode;
using testing::ListSelector;
using testing::PickRecorder;
using testing::read_view;
using testing::sparkle_chunk;
using testing::write_view;

const Model M1 = Model::MODEL_64K_8BIT;
const Model M2 = Model::MODEL_1M_10BIT;

// n chunks of model 1 whose notes are "0", "1", ...
std::vector<Chunk> numbered(int n) {
  std::vector<Chunk> out;
  // The number is both the pod word and the note, so the chunks have different item addresses and
  // can be stored side by side.
  for (int i = 0; i < n; ++i) out.push_back(sparkle_chunk(M1, "d", std::to_string(i), std::to_string(i)));
  return out;
}

// The range is half open: notes(2, 5) gives "2", "3", "4", the notes of picks 2 to 4 from
// numbered.
std::vector<std::string> notes(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

// A chunk whose code is the Sparkle of raw ids, so its item key is known byte by byte.
Chunk raw_chunk(uint64_t domain_id, uint64_t pod_seed, std::string note) {
  return Chunk{hv::Sparkle::from_domain_pod(M1, hv::Domain::from_id(domain_id), hv::Pod::from_seed(pod_seed)),
               std::move(note)};
}

// Returns void because ASSERT_TRUE leaves by a plain return; a failure here ends this helper, not
// the test that called it. The write view is gone on return, so the caller can open a read view.
void store_chunks(Substrate& store, const std::vector<Chunk>& chunks) {
  auto v = write_view(store);
  for (const Chunk& c : chunks) ASSERT_TRUE(write_chunk(*v, c).ok());
  ASSERT_TRUE(v->commit().ok());
}

TEST(Literal, PicksInOrderWithoutTouchingTheView) {
  InMemorySubstrate store(M1, 0, 0);
  auto v = read_view(store);
  Literal three(numbered(3));
  PickRecorder rec;
  ASSERT_TRUE(three.select(*v, rec.sink()).ok());
  EXPECT_EQ(rec.notes(), notes(0, 3));
  // The first number is the position of the pick in the list.
  EXPECT_EQ(rec.extras(), (std::vector<SelectorExtra>{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(display_text(three), "Literal(3 chunks)");

  PickRecorder none;
  ASSERT_TRUE(Literal({}).select(*v, none.sink()).ok());
  EXPECT_TRUE(none.picks.empty());

  // with_code: an empty note, no extra, both flags false.
  const hv::Sparkle code = hv::Sparkle::from_word(M1, hv::Domain::from_name("d"), "w");
  PickRecorder one;
  ASSERT_TRUE(Literal::with_code(code)->select(*v, one.sink()).ok());
  ASSERT_EQ(one.picks.size(), 1u);
  EXPECT_TRUE(hv::HyperBinaryKind::equal(one.picks[0].chunk.code, code));
  EXPECT_EQ(one.picks[0].chunk.note, "");
  EXPECT_FALSE(one.picks[0].chunk.extra.has_value());
  EXPECT_FALSE(one.picks[0].chunk.enable_semantic_indexing || one.picks[0].chunk.disable_id_indexing);
}

TEST(WithSparkle, SynthesisesTheViewModelsSparkle) {
  // The selector is given no model. With a store of the second model, a sparkle built for a fixed
  // model 1 would be noticed.
  InMemorySubstrate store(M2, 0, 0);  // nothing stored
  auto v = read_view(store);
  const hv::Domain d = hv::Domain::from_name("fruits");
  const hv::Pod p = hv::Pod::from_word("apple");
  WithSparkle sel(d, p);
  PickRecorder rec;
  ASSERT_TRUE(sel.select(*v, rec.sink()).ok());
  ASSERT_EQ(rec.picks.size(), 1u);
  EXPECT_EQ(rec.picks[0].chunk.code.model(), M2);
  EXPECT_TRUE(hv::HyperBinaryKind::equal(rec.picks[0].chunk.code, hv::Sparkle::from_domain_pod(M2, d, p)));
  EXPECT_EQ(rec.extras(), (std::vector<SelectorExtra>{{0, 0}}));
  // Ids print as 16 hex digits, filled up with zeros on the left.
  EXPECT_EQ(display_text(WithSparkle(hv::Domain::from_id(0xAB), hv::Pod::from_seed(0x0123456789ABCDEF))),
            "WithSparkle(0x00000000000000ab, 0x0123456789abcdef)");
}

TEST(ByItemKey, ByAddressDomainOrEverything) {
  InMemorySubstrate store(M1, 0, 0);
  // In key order: A (18-byte key), B of a domain with the same top 16 bits, C (10-byte key) of a
  // domain with A's high half, after B, and D of another domain entirely.
  const Chunk a = raw_chunk(0x0123456700000001, 0xFEDCBA9800000001, "A");
  const Chunk b = raw_chunk(0x0123999900000000, 0xFF00000100000000, "B");
  const Chunk c = raw_chunk(0x0123456700000000, 0xFF01000200000000, "C");
  const Chunk d = raw_chunk(0x7700000000000000, 0x0100000000000000, "D");
  // Stored in the reverse of key order, so the expected A, B, C, D has to come from the scan and
  // not from the order of writing.
  store_chunks(store, {d, c, b, a});
  auto v = read_view(store);
  // Has the same upper 32 bits as the domains of A and C but another lower half, so a comparison
  // that stopped halfway would pick them by mistake.
  const hv::Domain wanted = hv::Domain::from_id(0x0123456789ABCDEF);

  struct Case {
    const char* what;
    std::optional<hv::Domain> domain;
    std::optional<hv::Pod> pod;
    std::vector<std::string> notes;
  };
  // A pod without a domain narrows nothing: the first case gives seed 1, which no stored chunk
  // has, and still expects all four. A domain that matches nothing ends in success without picks,
  // not in NotFound.
  const Case cases[] = {
      {"neither: every item in key order", std::nullopt, hv::Pod::from_seed(1), {"A", "B", "C", "D"}},
      // The whole domain id is compared; B, of another domain, is skipped, never the end.
      {"domain only, 18-byte key", hv::Domain::from_id(0x0123456700000001), std::nullopt, {"A"}},
      {"domain only, 10-byte key after another domain's", hv::Domain::from_id(0x0123456700000000), std::nullopt, {"C"}},
      {"domain only, nothing of it", wanted, std::nullopt, {}},
      {"domain only, another top byte", hv::Domain::from_id(0x7700000000000000), std::nullopt, {"D"}},
      {"domain and pod", hv::Domain::from_id(0x0123456700000001), hv::Pod::from_seed(0xFEDCBA9800000001), {"A"}},
      {"domain and pod of nothing", wanted, hv::Pod::from_seed(5), {}},
  };
  for (const Case& k : cases) {
    PickRecorder rec;
    ASSERT_TRUE(ByItemKey(k.domain, k.pod).select(*v, rec.sink()).ok()) << k.what;
    EXPECT_EQ(rec.notes(), k.notes) << k.what;
    // The extra stays {0, 0} even with several picks, so it does not number them as a Literal's
    // does.
    for (const SelectorExtra& e : rec.extras()) EXPECT_EQ(e, (SelectorExtra{0, 0})) << k.what;
  }
}

TEST(ByItemKey, UndecodableItemsAndModelsWithoutKeys) {
  InMemorySubstrate store(M1, 0, 0);
  {
    auto v = write_view(store);
    ASSERT_TRUE(v->set(ItemMemoryKey{M1, 5, 5}.to_vec(), base::Bytes{0x12, 0x05, 0x08}, 0).ok());
    // An empty message decodes well but has no code, so it fails one step later than the broken
    // bytes do.
    ASSERT_TRUE(v->set(ItemMemoryKey{M1, 6, 6}.to_vec(), proto::Chunk{}.encode_to_vec(), 0).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  auto v = read_view(store);
  PickRecorder rec;
  Status s = ByItemKey(hv::Domain::from_id(5), hv::Pod::from_seed(5)).select(*v, rec.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, StatusCode::FailedPrecondition);
  // rfind from position 0 tests how the message starts; the rest of the decoder's text is left
  // open.
  EXPECT_EQ(s.error().message.rfind("proto decode: ", 0), 0u) << s.error().message;
  s = ByItemKey(hv::Domain::from_id(6), hv::Pod::from_seed(6)).select(*v, rec.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "chunk missing code");
  EXPECT_TRUE(rec.picks.empty());

  InMemorySubstrate m4(Model::MODEL_256M_14BIT, 0, 0);
  auto v4 = read_view(m4);
  // Both the scan over everything and the scan over one domain have to build a key prefix, so both
  // must stop for this model.
  for (auto sel : {ByItemKey(std::nullopt, std::nullopt), ByItemKey(hv::Domain::from_id(1), std::nullopt)})
    EXPECT_EQ(stop_message([&] { (void)sel.select(*v4, rec.sink()); }),
              "ItemMemoryKey: unsupported model Model256m14bit");
}

TEST(Range, WindowOfPicks) {
  InMemorySubstrate store(M1, 0, 0);
  auto v = read_view(store);
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int inner_picks;
    // Picks pass while their number is at least start and below start + limit. A limit of zero or
    // less means no end.
    int64_t start, limit;
    std::vector<std::string> passed;
    bool done;  // the walk ends with Aborted "range done"
  };
  // With start 2 and limit 3, picks 2, 3 and 4 pass and the walk ends as done. If the inner
  // selector has just four picks it runs out first, and the status is success. Start -5 and limit
  // 2 put the end at -3, before the first pick, so nothing passes and the walk is still done.
  const Case cases[] = {
      {10, 2, 3, notes(2, 5), true},
      {10, 0, 0, notes(0, 10), false},
      {4, 2, 3, notes(2, 4), false},
      // A negative start skips nothing, but the window still ends at start + limit.
      {10, -1, 3, notes(0, 2), true},
      {10, -5, 2, {}, true},
      {10, 3, -1, notes(3, 10), false},
      // start + limit overflows 64 bits: the window has no end in reach.
      {10, 1, kMax, notes(1, 10), false},
      {10, kMax, kMax, {}, false},
  };
  for (const Case& c : cases) {
    Range range(std::make_unique<ListSelector>(numbered(c.inner_picks)), c.start, c.limit);
    PickRecorder rec;
    Status s = range.select(*v, rec.sink());
    EXPECT_EQ(rec.notes(), c.passed) << c.start << " " << c.limit;
    // The recorder accepts everything here, so a failed status comes from the range closing its
    // window. It is a normal end, which a caller must not take for a failure.
    EXPECT_EQ(!s.ok(), c.done) << c.start << " " << c.limit;
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, StatusCode::Aborted);
      EXPECT_EQ(s.error().message, "range done");
    }
    // The counter starts afresh in each select.
    PickRecorder again;
    (void)range.select(*v, again.sink());
    EXPECT_EQ(again.notes(), c.passed);
  }
  // Extras pass as they came.
  Range r(std::make_unique<ListSelector>(numbered(4)), 1, 2);
  PickRecorder rec;
  (void)r.select(*v, rec.sink());
  EXPECT_EQ(rec.extras(), (std::vector<SelectorExtra>{{1, 0}, {2, 0}}));
  EXPECT_EQ(display_text(r), "Range(ListSelector, 1, 2)");
}

TEST(OnlyDomain, ComparesIdPrefixAndName) {
  InMemorySubstrate store(M1, 0, 0);
  auto v = read_view(store);
  std::vector<Chunk> chunks = {sparkle_chunk(M1, "fruits", "apple", "a"), sparkle_chunk(M1, "veg", "leek", "b"),
                               sparkle_chunk(M1, "fruits", "pear", "c")};
  const hv::Domain fruits = hv::Domain::from_name("fruits");
  struct Case {
    hv::Domain wanted;
    std::vector<std::string> notes;
  };
  // The same id is not enough: the two empty cases have the id of fruits but lack the name or
  // carry another prefix. The domain has to be given in the form the chunks were built with.
  const Case cases[] = {
      {fruits, {"a", "c"}},
      {hv::Domain::from_id(fruits.id), {}},  // the same id without the name
      {hv::Domain{fruits.id, hv::DomainPrefix::NLP, "fruits"}, {}},
  };
  for (const Case& c : cases) {
    OnlyDomain sel(c.wanted, std::make_unique<ListSelector>(chunks));
    PickRecorder rec;
    ASSERT_TRUE(sel.select(*v, rec.sink()).ok());
    EXPECT_EQ(rec.notes(), c.notes);
  }
  PickRecorder rec;
  ASSERT_TRUE(OnlyDomain(fruits, std::make_unique<ListSelector>(chunks)).select(*v, rec.sink()).ok());
  // The extras still hold the positions from the inner list, so the skipped chunk leaves a gap
  // between 0 and 2.
  EXPECT_EQ(rec.extras(), (std::vector<SelectorExtra>{{0, 0}, {2, 0}}));
  EXPECT_EQ(display_text(OnlyDomain(hv::Domain::from_id(0x10), std::make_unique<ListSelector>(chunks))),
            "OnlyDomain(ListSelector, 0x0000000000000010)");
}

TEST(Joiner, FirstPickOfEach) {
  InMemorySubstrate store(M1, 0, 0);
  store_chunks(store, {sparkle_chunk(M1, "fruits", "apple", "apple"), sparkle_chunk(M1, "fruits", "pear", "pear")});
  auto v = read_view(store);
  auto by_key = [](const char* pod) {
    return std::make_unique<ByItemKey>(hv::Domain::from_name("fruits"), hv::Pod::from_word(pod));
  };
  std::vector<SelectorPtr> two;
  // Pear goes in before apple, so the expected order is that of the joiner's list, whatever order
  // the store would give.
  two.push_back(by_key("pear"));
  two.push_back(by_key("apple"));
  Joiner joiner(std::move(two));
  PickRecorder rec;
  ASSERT_TRUE(joiner.select(*v, rec.sink()).ok());
  EXPECT_EQ(rec.notes(), (std::vector<std::string>{"pear", "apple"}));
  // The first number is the position of the selector in the joiner. It replaces the inner extra,
  // which for an item key is {0, 0}.
  EXPECT_EQ(rec.extras(), (std::vector<SelectorExtra>{{0, 0}, {1, 0}}));
  EXPECT_EQ(display_text(joiner), "Joiner(2)");

  std::vector<SelectorPtr> missing;
  missing.push_back(by_key("apple"));
  missing.push_back(by_key("plum"));
  PickRecorder rec2;
  Status s = Joiner(std::move(missing)).select(*v, rec2.sink());
  ASSERT_FALSE(s.ok());
  // The key selector for the plum ends in success without a pick; it is the joiner that turns this
  // into an error.
  EXPECT_EQ(s.error().code, StatusCode::NotFound);
  EXPECT_EQ(s.error().message, "nothing picked");
  // Picks go to the sink as they are found, so the apple is already out when the plum turns out to
  // be missing. A caller can have received picks from a joiner that fails.
  EXPECT_EQ(rec2.notes(), (std::vector<std::string>{"apple"}));

  PickRecorder none;
  ASSERT_TRUE(Joiner({}).select(*v, none.sink()).ok());
  EXPECT_TRUE(none.picks.empty());
}

TEST(PlainSelectors, SinkAbortEndsEveryWalk) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk stored = sparkle_chunk(M1, "fruits", "apple", "apple");
  store_chunks(store, {stored, sparkle_chunk(M1, "fruits", "pear", "pear")});
  auto v = read_view(store);
  const hv::Domain fruits = hv::Domain::from_name("fruits");
  std::vector<std::unique_ptr<Selector>> selectors;
  selectors.push_back(std::make_unique<Literal>(numbered(3)));
  selectors.push_back(std::make_unique<ByItemKey>(std::nullopt, std::nullopt));
  // A limit of 0 leaves the window open, so an Aborted from this selector can only be the sink's.
  selectors.push_back(std::make_unique<Range>(std::make_unique<Literal>(numbered(3)), 0, 0));
  selectors.push_back(std::make_unique<OnlyDomain>(fruits, std::make_unique<ByItemKey>(fruits, std::nullopt)));
  std::vector<SelectorPtr> inner;
  inner.push_back(std::make_unique<Literal>(numbered(1)));
  inner.push_back(std::make_unique<Literal>(numbered(1)));
  // With two inner selectors, a total of one pick shows that the sink's stop also keeps the second
  // one's pick away.
  selectors.push_back(std::make_unique<Joiner>(std::move(inner)));
  for (const auto& sel : selectors) {
    PickRecorder rec;
    // Makes the recorder answer its first pick with Aborted and "enough". The selectors must
    // return that very status and pass nothing more.
    rec.fail_at = 1;
    Status s = sel->select(*v, rec.sink());
    ASSERT_FALSE(s.ok()) << display_text(*sel);
    EXPECT_EQ(s.error().code, StatusCode::Aborted);
    EXPECT_EQ(s.error().message, "enough");
    EXPECT_EQ(rec.picks.size(), 1u) << display_text(*sel);
  }
}

// A poll that asks to stop once it has been asked `g_stop_at` times; counts its calls.
int g_polls = 0;
int g_stop_at = 0;
// With a limit of 2 the first two polls answer false and the third true, and it stays true from
// then on. Counter and limit are globals that outlast a walk, so the test sets both before each
// one.
bool stop_at_some_poll() { return ++g_polls > g_stop_at; }

// An interrupt ends a walk over stored items before the cell it comes at: the picks before it
// stay picked, and the walk ends with its own record.
TEST(PlainSelectors, AnInterruptEndsAWalkOverStoredItems) {
  InMemorySubstrate store(M1, 0, 0);
  store_chunks(store, numbered(5));
  auto v = read_view(store);
  const hv::Domain d = hv::Domain::from_name("d");
  // There is one poll before each cell. Stopping at 0 gives no pick and at 2 gives two, while 5 is
  // just enough for the five stored items; a sixth poll would interrupt that walk and fail the
  // case.
  for (int at : {0, 2, 5}) {
    SCOPED_TRACE(at);
    std::vector<std::unique_ptr<Selector>> selectors;
    selectors.push_back(std::make_unique<ByItemKey>(std::nullopt, std::nullopt));
    selectors.push_back(std::make_unique<ByItemKey>(d, std::nullopt));
    selectors.push_back(std::make_unique<OnlyDomain>(d, std::make_unique<ByItemKey>(d, std::nullopt)));
    for (const auto& sel : selectors) {
      PickRecorder rec;
      g_polls = 0;
      g_stop_at = at;
      Status s;
      {
        // The poll is installed for this one walk and removed at the end of the block, before the
        // results are checked.
        base::InterruptScope scope(stop_at_some_poll);
        s = sel->select(*v, rec.sink());
      }
      if (at == 5) {
        EXPECT_TRUE(s.ok()) << display_text(*sel);
      } else {
        ASSERT_FALSE(s.ok()) << display_text(*sel);
        // Aborted is how a walk is ended on purpose, by a range or a sink. The different code
        // keeps an interrupted walk from being taken for a finished one.
        EXPECT_EQ(s.error().code, StatusCode::Cancelled);
        EXPECT_EQ(s.error().message, "selection interrupted");
      }
      EXPECT_EQ(rec.picks.size(), size_t(at)) << display_text(*sel);
    }
  }
  // With no poll installed nothing is interrupted.
  PickRecorder rec;
  EXPECT_TRUE(ByItemKey(std::nullopt, std::nullopt).select(*v, rec.sink()).ok());
  EXPECT_EQ(rec.picks.size(), 5u);
}

TEST(PlainSelectors, DisplayTextsOfByItemKey) {
  EXPECT_EQ(display_text(ByItemKey(std::nullopt, std::nullopt)), "ByItemKey(None, None)");
  // from_name and from_word derive the id and the seed with hash_name, so the expected text is
  // built from it and not from fixed numbers.
  EXPECT_EQ(display_text(ByItemKey(hv::Domain::from_name("d"), hv::Pod::from_word("p"))),
            "ByItemKey(Some(Domain { id: " + std::to_string(hv::hash_name("d")) +
                ", prefix: Unknown, name: \"d\" }), Some(Pod { seed: " + std::to_string(hv::hash_name("p")) +
                ", prewired: Unknown, word: \"p\" }))");
}

TEST(PlainSelectors, MessageForms) {
  const Chunk c = sparkle_chunk(M1, "d", "w", "note");
  const hv::Domain dom = hv::Domain::from_prefix_and_name(hv::DomainPrefix::NLP, "en/x");
  auto literal = std::make_unique<Literal>(std::vector<Chunk>{c});
  // The shift binds tighter than the bar, so the limit is 2 to the power 40, plus 7. It needs more
  // than 32 bits, and only the 7 gets into the message.
  auto range = std::make_unique<Range>(std::move(literal), -1, int64_t(1) << 40 | 7);
  // The selectors are built from the inside out, because each one takes ownership of the one it
  // wraps.
  auto only = std::make_unique<OnlyDomain>(dom, std::move(range));
  std::vector<SelectorPtr> list;
  list.push_back(std::move(only));
  list.push_back(std::make_unique<ByItemKey>(hv::Domain::from_id(9), std::nullopt));
  list.push_back(std::make_unique<WithSparkle>(hv::Domain{}, hv::Pod::from_prewired(hv::Prewired::STEP)));
  Joiner joiner(std::move(list));

  auto m = joiner.to_proto();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->kind, SelectorKind::Joiner);
  ASSERT_EQ(m->inner.size(), 3u);
  const SelectorMessage& o = m->inner[0];
  EXPECT_EQ(o.kind, SelectorKind::OnlyDomain);
  EXPECT_EQ(o.domain, (proto::Domain{3, "en/x", 0}));  // prefix and name, no id
  ASSERT_EQ(o.inner.size(), 1u);
  EXPECT_EQ(o.inner[0].kind, SelectorKind::Range);
  EXPECT_EQ(o.inner[0].start, -1);
  EXPECT_EQ(o.inner[0].limit, 7);  // the low 32 bits
  ASSERT_EQ(o.inner[0].inner.size(), 1u);
  EXPECT_EQ(o.inner[0].inner[0].kind, SelectorKind::Literal);
  EXPECT_EQ(o.inner[0].inner[0].chunks, std::vector<proto::Chunk>{c.to_proto()});
  EXPECT_EQ(m->inner[1].kind, SelectorKind::ByItemKey);
  // A domain known by its id alone is sent as that id, whereas the one with a name above is sent
  // without it.
  EXPECT_EQ(m->inner[1].domain, (proto::Domain{0, "", 9}));
  EXPECT_EQ(m->inner[1].pod, std::nullopt);
  EXPECT_EQ(m->inner[2].kind, SelectorKind::WithSparkle);
  EXPECT_EQ(m->inner[2].domain, std::nullopt);  // id 0 is left out
  EXPECT_EQ(m->inner[2].pod, (proto::Pod{"", 11, 0}));

  // A nested failure is the result.
  std::vector<SelectorPtr> failing;
  failing.push_back(std::make_unique<ListSelector>(numbered(1)));
  auto f = Joiner(std::move(failing)).to_proto();
  // ListSelector has no message form and fails with its own name as the message. The joiner
  // returns that error and does not leave the selector out of its list.
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "ListSelector");
}

}  // namespace memory_selector_impls_test
}  // namespace quorvane::memory
