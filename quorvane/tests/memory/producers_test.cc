/*
 * Checks how producers turn selections into a chunk staged in a write view. Nothing is committed:
 * the tests read the item back from the same view and count its cells by band to see what indexing
 * added. Composite producers build their code from the identities of the picked chunks, while the
 * updaters pick a stored learner, bundle an observed chunk into it and write it back to its place.
 * The fixture shares one store and one view within a test, and the one for updaters first stages a
 * blank learner for them to find. The closing test needs no store and compares display texts and
 * message forms.
 */
#include "quorvane/memory/producers.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/learner.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/learner_producers.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_producers_test {

using hv::HyperBinaryKind;
using hv::Model;
using hv::StatusCode;
using testing::count_cells;
using testing::ListSelector;
using testing::sparkle_chunk;
using testing::write_view;

const Model M1 = Model::MODEL_64K_8BIT;

base::Bytes prefix(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Staged cells of a model-1 view: Id band, Semantic band, items.
struct Counts {
  size_t id, semantic, items;
  friend bool operator==(const Counts&, const Counts&) = default;
};
// Lets a failed EXPECT_EQ print the three numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.id << ", " << c.semantic << ", " << c.items << "}";
}
// Cells are told apart by the first two bytes of their key, and the two index bands differ only in
// the case of the second letter. The view is asked, not the store, so cells not yet committed
// count too.
Counts counts(const SubstrateView& v) {
  return {count_cells(v, prefix("8i")), count_cells(v, prefix("8I")), count_cells(v, prefix("8m"))};
}

const hv::Domain kFruits = hv::Domain::from_name("fruits");

// The tail is the status the walk ends with after its last chunk, success by default. It lets a
// test fail or abort a selection after some picks.
SelectorPtr list(std::vector<Chunk> chunks, Status tail = {}) {
  return std::make_unique<ListSelector>(std::move(chunks), std::move(tail));
}

// Reads through the write view and so sees what the test has staged without a commit.
Chunk stored(const MutableSubstrateView& v, const hv::Domain& d, const hv::Pod& p) {
  auto c = read_chunk_at(v, d.id, p.seed);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

class Producing : public ::testing::Test {
 protected:
  // The view and the index pointer are both obtained from the store, and members are built in the
  // order they are declared, so the store has to stay first.
  InMemorySubstrate store{M1, 0, 0};
  std::unique_ptr<MutableSubstrateView> view = write_view(store);
  const SubstrateIndex* index = store.index();
  const Chunk a = sparkle_chunk(M1, "fruits", "apple", "a");
  const Chunk b = sparkle_chunk(M1, "fruits", "pear", "b");
};

TEST_F(Producing, TerminalWritesItsSparkle) {
  Terminal t(kFruits, hv::Pod::from_word("apple"), {});
  auto c = t.produce(*view, index);
  ASSERT_TRUE(c.ok());
  // A model-1 code takes 256 cells in an index band, and the item itself adds one.
  EXPECT_EQ(counts(*view), (Counts{256, 0, 1}));
  const HyperBinaryKind want = hv::Sparkle::from_domain_pod(M1, kFruits, hv::Pod::from_word("apple"));
  EXPECT_TRUE(HyperBinaryKind::equal(c->code, want));
  EXPECT_EQ(c->note, "");
  EXPECT_FALSE(c->extra.has_value());
  EXPECT_TRUE(HyperBinaryKind::equal(stored(*view, kFruits, hv::Pod::from_word("apple")).code, want));

  // Semantic indexing asked for: no Semantic cell, but the flag is kept.
  InMemorySubstrate other(M1, 0, 0);
  // The fixture's view already holds cells, so a second store is used to have the counts start
  // from zero.
  auto w = write_view(other);
  auto s = Terminal(kFruits, hv::Pod::from_word("apple"), {.note = "n", .enable_semantic_indexing = true})
               .produce(*w, other.index());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(counts(*w), (Counts{256, 0, 1}));
  EXPECT_TRUE(s->enable_semantic_indexing);
  EXPECT_TRUE(stored(*w, kFruits, hv::Pod::from_word("apple")).enable_semantic_indexing);
  EXPECT_EQ(s->note, "n");
}

TEST_F(Producing, IndexingFlags) {
  struct Case {
    bool semantic, no_id;
    Counts want;
  };
  // The two flags work independently: the first adds the 256 Semantic cells, the second leaves out
  // the 256 Id cells, and the item cell is written in all four cases. With both set the result is
  // {0, 256, 1}.
  const Case cases[] = {{false, false, {256, 0, 1}}, {true, false, {256, 256, 1}}, {false, true, {0, 0, 1}},
                        {true, true, {0, 256, 1}}};
  for (const Case& c : cases) {
    InMemorySubstrate s(M1, 0, 0);
    auto w = write_view(s);
    // A set is used because a Terminal stages no Semantic cell even when asked to.
    SetProducer p(hv::Domain::from_name("sets"), hv::Pod::from_word("s"), list({a, b}),
                  {.enable_semantic_indexing = c.semantic, .disable_id_indexing = c.no_id});
    ASSERT_TRUE(p.produce(*w, s.index()).ok());
    EXPECT_EQ(counts(*w), c.want) << c.semantic << c.no_id;
    // Without an index only the item cell is staged.
    InMemorySubstrate s2(M1, 0, 0);
    auto w2 = write_view(s2);
    // The same producer runs again with the case's flags still set, so a null index has to
    // override both of them.
    ASSERT_TRUE(p.produce(*w2, nullptr).ok());
    EXPECT_EQ(counts(*w2), (Counts{0, 0, 1}));
  }
}

TEST_F(Producing, CompositesOfPickedIdentities) {
  const hv::Seed128 seed(hv::Domain::from_name("sets"), hv::Pod::from_word("s1"));
  // Duplicates stay, in pick order.
  auto set = SetProducer(seed.domain, seed.pod, list({a, b, a}), {.note = "three"}).produce(*view, index);
  ASSERT_TRUE(set.ok());
  // get_if gives null for a code of another kind, so the pointer is checked before the members are
  // read.
  const hv::Set* s = set->code.get_if<hv::Set>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->members.size(), 3u);
  // Members are the ids of the picked chunks, not their codes.
  EXPECT_TRUE(HyperBinaryKind::equal(s->members[0], HyperBinaryKind(a.id())));
  EXPECT_TRUE(HyperBinaryKind::equal(s->members[1], HyperBinaryKind(b.id())));
  EXPECT_TRUE(HyperBinaryKind::equal(s->members[2], HyperBinaryKind(a.id())));
  EXPECT_TRUE(HyperBinaryKind::equal(set->code, hv::Set::from_members(seed, {a.id(), b.id(), a.id()})));
  // The producers further down write to this same address without a note, so the stored note has
  // to be checked before they run.
  EXPECT_EQ(stored(*view, seed.domain, seed.pod).note, "three");

  // A selection that ends itself with Aborted after two picks gives two members.
  auto two = SetProducer(seed.domain, seed.pod, list({a, b}, hv::HvError(StatusCode::Aborted, "enough")), {})
                 .produce(*view, index);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->code.get_if<hv::Set>()->members.size(), 2u);

  // The 5 is the sequence's start. The picks come as b, a, the reverse of the set above, so a
  // producer that sorted its members would be noticed.
  auto seq = SequenceProducer(seed.domain, seed.pod, list({b, a}), 5, {}).produce(*view, index);
  ASSERT_TRUE(seq.ok());
  EXPECT_TRUE(HyperBinaryKind::equal(seq->code, hv::Sequence::from_members(seed, 5, {b.id(), a.id()})));

  // Keys and values pair by position: k1 goes with a, k2 with b.
  const std::vector<hv::Pod> keys = {hv::Pod::from_word("k1"), hv::Pod::from_word("k2")};
  auto oct = OctopusProducer(seed.domain, seed.pod, keys, list({a, b}), {}).produce(*view, index);
  ASSERT_TRUE(oct.ok());
  EXPECT_TRUE(HyperBinaryKind::equal(oct->code, hv::Octopus::from_members(seed, keys, {a.id(), b.id()})));

  // The tail selector offers a and b, but a dart uses just the first pick of each side, so a
  // becomes the tail and b the head.
  auto dart = DartProducer(seed.domain, seed.pod, list({a, b}), list({b}), {}).produce(*view, index);
  ASSERT_TRUE(dart.ok());
  EXPECT_TRUE(HyperBinaryKind::equal(dart->code, hv::Dart::make(seed, a.id(), b.id())));
}

TEST_F(Producing, Failures) {
  const hv::Domain d = hv::Domain::from_name("x");
  const hv::Pod p = hv::Pod::from_word("y");
  // Two keys meet three picked values. The mismatch is returned as an error, and the counts below
  // show that it is found before anything is staged.
  auto oct = OctopusProducer(d, p, {hv::Pod::from_word("k1"), hv::Pod::from_word("k2")}, list({a, b, a}), {})
                 .produce(*view, index);
  ASSERT_FALSE(oct.ok());
  EXPECT_EQ(oct.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(oct.error().message, "keys/values not matched");
  EXPECT_EQ(counts(*view), (Counts{0, 0, 0}));

  auto head_runs = std::make_unique<ListSelector>(std::vector<Chunk>{b});
  // The producer takes over the selector, so a raw pointer is kept to read its visits later. For
  // that read to be valid the producer must still be alive, which is why it is a named variable
  // and not a temporary.
  const ListSelector* head = head_runs.get();
  DartProducer dart_producer(d, p, list({}), std::move(head_runs), {});
  auto dart = dart_producer.produce(*view, index);
  ASSERT_FALSE(dart.ok());
  EXPECT_EQ(dart.error().code, StatusCode::NotFound);
  EXPECT_EQ(dart.error().message, "nothing picked");
  EXPECT_EQ(head->visits, 0);  // the head is not run after the tail failed

  // Unlike Aborted, which ends a selection normally, an internal error fails the producer even
  // though one member was already picked.
  auto failing = SetProducer(d, p, list({a}, hv::HvError::internal("walk")), {}).produce(*view, index);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message, "walk");

  // An empty composite stops the program instead of returning an error. The octopus gets this far
  // because no keys and no values do match in number.
  EXPECT_EQ(stop_message([&] { (void)SetProducer(d, p, list({}), {}).produce(*view, index); }), "Set: no members");
  EXPECT_EQ(stop_message([&] { (void)SequenceProducer(d, p, list({}), 0, {}).produce(*view, index); }),
            "Sequence: no members");
  EXPECT_EQ(stop_message([&] { (void)OctopusProducer(d, p, {}, list({}), {}).produce(*view, index); }),
            "Octopus: no values");
  // None of the failures in this test, returned or stopped, leaves a cell in the shared view.
  EXPECT_EQ(counts(*view), (Counts{0, 0, 0}));
}

TEST_F(Producing, CompositeProducerRunsAllAndReturnsThePrimary) {
  std::vector<ProducerPtr> others;
  others.push_back(std::make_unique<Terminal>(kFruits, hv::Pod::from_word("b"), ProducerOptions{.note = "other"}));
  // The empty selection ends with an error, which is returned before the producer gets to the stop
  // for a set without members.
  others.push_back(std::make_unique<SetProducer>(kFruits, hv::Pod::from_word("c"), list({}, hv::HvError::internal("no")),
                                                 ProducerOptions{}));
  others.push_back(std::make_unique<Terminal>(kFruits, hv::Pod::from_word("d"), ProducerOptions{}));
  // The primary runs first, then the others in list order up to the first failure.
  Producers all(std::make_unique<Terminal>(kFruits, hv::Pod::from_word("a"), ProducerOptions{.note = "primary"}),
                std::move(others));
  auto got = all.produce(*view, index);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "no");
  // The primary's and the first other's cells stay staged; the last never ran.
  EXPECT_EQ(counts(*view), (Counts{512, 0, 2}));
  EXPECT_FALSE(chunk_exists_at(*view, kFruits.id, hv::Pod::from_word("d").seed));

  std::vector<ProducerPtr> fine;
  fine.push_back(std::make_unique<Terminal>(kFruits, hv::Pod::from_word("e"), ProducerOptions{.note = "other"}));
  auto ok = Producers(std::make_unique<Terminal>(kFruits, hv::Pod::from_word("f"), ProducerOptions{.note = "primary"}),
                      std::move(fine))
                .produce(*view, index);
  ASSERT_TRUE(ok.ok());
  // The result is the primary's chunk, although the other producer ran after it.
  EXPECT_EQ(ok->note, "primary");
  EXPECT_TRUE(chunk_exists_at(*view, kFruits.id, hv::Pod::from_word("e").seed));
}

TEST_F(Producing, RunsAgainAndTargetsByName) {
  // A producer can run twice; its target comes back from the one-name forms.
  Terminal t(hv::Domain::from_prefix_and_name(hv::DomainPrefix::NLP, "en/x"), hv::Pod::from_prewired(hv::Prewired::BEGIN),
             {});
  auto first = t.produce(*view, index);
  auto second = t.produce(*view, index);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(HyperBinaryKind::equal(first->code, second->code));
  // The full domain and pod are rebuilt from the short forms in the head, which are checked below.
  EXPECT_EQ(first->code.domain(), hv::Domain::from_prefix_and_name(hv::DomainPrefix::NLP, "en/x"));
  EXPECT_EQ(first->code.pod(), hv::Pod::from_prewired(hv::Prewired::BEGIN));
  // The head keeps its target in message form. A prefix goes in as its number, here 3, and the id
  // stays 0 because prefix and name are enough to derive it; for a prewired pod the number 4 alone
  // will do.
  EXPECT_EQ(t.head().domain, (proto::Domain{3, "en/x", 0}));
  EXPECT_EQ(t.head().pod, (proto::Pod{"", 4, 0}));
}

// ---- learners ----

TEST_F(Producing, LearnerProducerWritesABlankLearner) {
  const hv::Domain learners = hv::Domain::from_name("learners");
  const hv::Pod mine = hv::Pod::from_word("my_learner");
  LearnerProducer lp(learners, mine, {.note = "L", .enable_semantic_indexing = true});
  auto c = lp.produce(*view, index);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(counts(*view), (Counts{256, 0, 1}));
  const hv::Learner* l = c->code.get_if<hv::Learner>();
  ASSERT_NE(l, nullptr);
  // The producer is given no model, so the learner takes that of the store it is written to.
  EXPECT_EQ(l->model(), M1);
  EXPECT_TRUE(l->blank());
  EXPECT_EQ(l->domain(), learners);
  EXPECT_EQ(l->pod(), mine);
  // A Terminal keeps the semantic flag it was asked for, but a learner clears it, in the returned
  // chunk and in the stored one.
  EXPECT_FALSE(c->enable_semantic_indexing);
  EXPECT_EQ(c->note, "L");
  const Chunk back = stored(*view, learners, mine);
  EXPECT_TRUE(back.code.is<hv::Learner>());
  EXPECT_FALSE(back.enable_semantic_indexing);
}

// Puts a blank learner with a note and an extra into the view before each test, so that a test can
// see an update change the code and leave the other fields alone.
class Updating : public Producing {
 protected:
  // A test may call this again to get a blank learner back: it writes to the same address, so
  // there is still one item.
  void SetUp() override {
    ProducerOptions o{.note = "the learner", .extra = proto::Any{"/t", {1}}};
    ASSERT_TRUE(LearnerProducer(learners, mine, std::move(o)).produce(*view, index).ok());
  }
  // Makes a new selector on every call, because an updater takes ownership of the one it gets.
  SelectorPtr learner_sel() { return std::make_unique<ByItemKey>(learners, mine); }
  // The head names no target domain or pod, since an updater writes to wherever the learner
  // selector found the learner.
  ProducerHead with_multiple(std::optional<uint32_t> m) {
    ProducerHead h;
    h.multiple = m;
    return h;
  }
  // Copies the learner out of a temporary chunk before that chunk goes away. The copy does not
  // follow later updates, so call this again after each one.
  hv::Learner learner() { return *stored(*view, learners, mine).code.get_if<hv::Learner>(); }

  const hv::Domain learners = hv::Domain::from_name("learners");
  const hv::Pod mine = hv::Pod::from_word("my_learner");
};

TEST_F(Updating, ClusterUpdaterBundlesTheIdentity) {
  struct Case {
    std::optional<uint32_t> multiple;
    uint64_t weight;
    std::string text;
  };
  // The multiple is how often the pick is bundled: 3 gives an age and a count of 3. Zero and no
  // value both fall back to 1, in the display text as well.
  const Case cases[] = {{3, 3, "multiple=3"}, {0, 1, "multiple=1"}, {std::nullopt, 1, "multiple=1"}};
  for (const Case& c : cases) {
    // Updates add up, so without this the second case would find an age of 3 + 1 = 4 where 1 is
    // expected.
    SetUp();  // a fresh learner (the same item cell)
    ClusterUpdater u(with_multiple(c.multiple), learner_sel(), list({a}));
    // The item key prints the resolved domain and pod, id and seed first. The head texts in
    // ProducerForms put them last and show 0.
    EXPECT_EQ(display_text(u), "ClusterUpdater(ByItemKey(Some(Domain { id: " + std::to_string(learners.id) +
                                   ", prefix: Unknown, name: \"learners\" }), Some(Pod { seed: " +
                                   std::to_string(mine.seed) + ", prewired: Unknown, word: \"my_learner\" })), ListSelector, " +
                                   c.text + ")");
    auto got = u.produce(*view, index);
    ASSERT_TRUE(got.ok());
    const hv::Learner l = learner();
    EXPECT_EQ(l.age(), c.weight);
    EXPECT_EQ(l.count(HyperBinaryKind(a.id())), c.weight);
    const Chunk back = stored(*view, learners, mine);
    EXPECT_EQ(back.note, "the learner");
    EXPECT_EQ(back.extra, (proto::Any{"/t", {1}}));
  }
  // No index cell is added or removed by an update.
  EXPECT_EQ(counts(*view), (Counts{256, 0, 1}));
}

TEST_F(Updating, SemanticUpdaterBundlesTheCode) {
  // A composite shows how the two updaters differ, because its code is not the same vector as its
  // id. The learner counts the code once and the id not at all, where ClusterUpdater would have
  // bundled the id.
  const Chunk composite(hv::Set::from_members(hv::Seed128(hv::Domain::from_name("s"), hv::Pod::from_word("1")),
                                              {a.id(), b.id()}));
  ASSERT_TRUE(SemanticUpdater(with_multiple(std::nullopt), learner_sel(), list({composite})).produce(*view, index).ok());
  const hv::Learner l = learner();
  EXPECT_EQ(l.count(composite.code), 1u);
  EXPECT_EQ(l.count(HyperBinaryKind(composite.id())), 0u);
}

TEST_F(Updating, TwoUpdatesInOneViewAccumulate) {
  // Nothing is committed between the two updates, so the second has to read the learner as the
  // first one staged it. Each adds a weight of 1, which makes the age 2.
  ASSERT_TRUE(ClusterUpdater(with_multiple(std::nullopt), learner_sel(), list({a})).produce(*view, index).ok());
  ASSERT_TRUE(ClusterUpdater(with_multiple(std::nullopt), learner_sel(), list({b})).produce(*view, index).ok());
  const hv::Learner l = learner();
  EXPECT_EQ(l.age(), 2u);
  EXPECT_EQ(l.count(HyperBinaryKind(a.id())), 1u);
  EXPECT_EQ(l.count(HyperBinaryKind(b.id())), 1u);
}

TEST_F(Updating, Failures) {
  // The observed selector runs first; a learner selector picking a Terminal fails after it.
  auto observed = std::make_unique<ListSelector>(std::vector<Chunk>{a});
  const ListSelector* obs = observed.get();
  // The learner selector itself succeeds here, as b is a valid pick. It is the kind of the picked
  // code that ends the update.
  ClusterUpdater wrong(with_multiple(std::nullopt), list({b}), std::move(observed));
  auto not_learner = wrong.produce(*view, index);
  ASSERT_FALSE(not_learner.ok());
  EXPECT_EQ(not_learner.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(not_learner.error().message, "not learner?");
  EXPECT_EQ(obs->visits, 1);

  auto learner_runs = std::make_unique<ListSelector>(std::vector<Chunk>{});
  const ListSelector* lr = learner_runs.get();
  ClusterUpdater empty(with_multiple(std::nullopt), std::move(learner_runs), list({}));
  auto nothing = empty.produce(*view, index);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message, "nothing picked");
  EXPECT_EQ(lr->visits, 0);

  // A bundle of another model: the bundle's error; nothing staged.
  const Chunk m2 = sparkle_chunk(Model::MODEL_1M_10BIT, "f", "x");
  // This updater bundles the code itself, so a vector of the 1M model meets a learner of the 64K
  // model.
  auto mismatch = SemanticUpdater(with_multiple(std::nullopt), learner_sel(), list({m2})).produce(*view, index);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "mismatched model");
  EXPECT_TRUE(learner().blank());
}

TEST(ProducerForms, DisplayTextsAndMessages) {
  // A Literal has a message form, which ListSelector lacks, so to_proto can succeed for the
  // producers in the table. Each call makes a new one, because a producer owns its selectors.
  auto lit = [] { return std::make_unique<Literal>(std::vector<Chunk>{}); };
  const hv::Domain d = hv::Domain::from_name("d");
  const hv::Pod p = hv::Pod::from_word("p");
  const std::string dm = "Some(Domain { prefix: Unknown, name: \"d\", id: 0 })";
  const std::string pm = "Some(Pod { word: \"p\", prewired: Unknown, seed: 0 })";
  struct Case {
    ProducerPtr producer;
    std::string text;
    ProducerKind kind;
    // How many selectors the message should carry: a dart has its tail and head, an updater its
    // learner and observed selectors.
    size_t selectors;
  };
  std::vector<ProducerPtr> others;
  others.push_back(std::make_unique<Terminal>(d, p, ProducerOptions{}));
  // Entries 4, 5 and 8 are looked up by position after the loop, so a case added in between means
  // changing those indexes.
  Case cases[] = {
      {std::make_unique<Terminal>(d, p, ProducerOptions{}), "Terminal(" + dm + ", " + pm + ")", ProducerKind::Terminal, 0},
      {std::make_unique<Terminal>(hv::Domain{}, hv::Pod{}, ProducerOptions{}), "Terminal(None, None)",
       ProducerKind::Terminal, 0},
      {std::make_unique<LearnerProducer>(d, p, ProducerOptions{}), "LearnerProducer(" + dm + ", " + pm + ")",
       ProducerKind::LearnerProducer, 0},
      {std::make_unique<SetProducer>(d, p, lit(), ProducerOptions{}), "SetProducer(Literal(0 chunks))",
       ProducerKind::SetProducer, 1},
      {std::make_unique<SequenceProducer>(d, p, lit(), -2, ProducerOptions{}),
       "SequenceProducer(Literal(0 chunks), start=-2)", ProducerKind::SequenceProducer, 1},
      {std::make_unique<OctopusProducer>(d, p, std::vector<hv::Pod>{hv::Pod::from_seed(5), hv::Pod{}}, lit(),
                                         ProducerOptions{}),
       "OctopusProducer([Pod { seed: 5, prewired: Unknown, word: \"\" }, Pod { seed: 0, prewired: Unknown, word: \"\" }], "
       "Literal(0 chunks))",
       ProducerKind::OctopusProducer, 1},
      {std::make_unique<DartProducer>(d, p, lit(), lit(), ProducerOptions{}),
       "DartProducer(Literal(0 chunks) \xE2\x86\x92 Literal(0 chunks))", ProducerKind::DartProducer, 2},
      {std::make_unique<SemanticUpdater>(ProducerHead{}, lit(), lit()),
       "SemanticUpdater(Literal(0 chunks), Literal(0 chunks), multiple=1)", ProducerKind::SemanticUpdater, 2},
      {std::make_unique<Producers>(std::make_unique<Terminal>(hv::Domain{}, hv::Pod{}, ProducerOptions{}), std::move(others)),
       "Producers(Terminal(None, None), 1 others)", ProducerKind::Producers, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_text(*c.producer), c.text);
    auto m = c.producer->to_proto();
    ASSERT_TRUE(m.ok()) << c.text;
    EXPECT_EQ(m->kind, c.kind) << c.text;
    EXPECT_EQ(m->selectors.size(), c.selectors) << c.text;
    // The composite has no target of its own; its nested producers bring their own heads.
    EXPECT_EQ(m->head.has_value(), c.kind != ProducerKind::Producers) << c.text;
  }
  auto seq = cases[4].producer->to_proto();
  EXPECT_EQ(seq->start, -2);
  EXPECT_EQ(seq->head->domain, (proto::Domain{0, "d", 0}));
  EXPECT_EQ(seq->head->pod, (proto::Pod{"p", 0, 0}));
  // Keys match values by position, so leaving out an empty key would shift the ones after it.
  auto oct = cases[5].producer->to_proto();
  EXPECT_EQ(oct->keys, (std::vector<proto::Pod>{{"", 0, 5}, {}}));  // a seed-0 key keeps its place
  auto composite = cases[8].producer->to_proto();
  // The message lists the primary first and the one other after it, which makes two, while the
  // display text counts the others alone.
  ASSERT_EQ(composite->producers.size(), 2u);
  EXPECT_EQ(composite->producers[1].head->domain, (proto::Domain{0, "d", 0}));
  // A nested failure is the result.
  EXPECT_FALSE(SetProducer(d, p, std::make_unique<ListSelector>(std::vector<Chunk>{}), {}).to_proto().ok());
}

}  // namespace memory_producers_test
}  // namespace quorvane::memory
