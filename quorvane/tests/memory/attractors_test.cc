/*
 * Exercises the selectors that turn each pick of an inner selector into a query chunk, usually by
 * binding the pick's code or identity with markers, keys or powers of the step code. The
 * Attractors tests feed them literal chunks and inspect the recorded query codes, errors and
 * copied fields. The Retrieval tests store parts and composites, open a view after the writes, and
 * run the same selectors inside NearNeighborSearch or Similar to see which notes come back. The
 * last test pins the display texts and the message form.
 */
#include "quorvane/memory/attractors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/stop_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/knot.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_attractors_test {

using hv::HyperBinaryKind;
using hv::Model;
using hv::Prewired;
using hv::StatusCode;
using testing::ListSelector;
using testing::PickRecorder;
using testing::read_view;
using testing::sparkle_chunk;

const Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind marker(const hv::Domain& d, Prewired v) { return hv::Sparkle::from_prewired(M1, d, v); }
// The step code lives in the default domain, unlike the set and sequence markers, which take the
// domain of their composite.
HyperBinaryKind step() { return marker(hv::Domain{}, Prewired::STEP); }
HyperBinaryKind word(const char* key) { return hv::Sparkle::from_word(M1, hv::Domain{}, key); }
HyperBinaryKind id(const Chunk& c) { return c.id(); }

std::unique_ptr<Literal> literal(std::vector<Chunk> chunks) { return std::make_unique<Literal>(std::move(chunks)); }

// The query codes an attractor hands on for the picks of `inner`, in order.
std::vector<HyperBinaryKind> query_codes(const Selector& attractor, const SubstrateView& view) {
  // A failed select is reported but does not end the helper, so callers check the size of the
  // result before they index it.
  PickRecorder rec;
  EXPECT_TRUE(attractor.select(view, rec.sink()).ok());
  std::vector<HyperBinaryKind> out;
  for (auto& p : rec.picks) out.push_back(p.chunk.code);
  return out;
}

// Compares by stable hash, so codes assembled along different routes can match without having the
// same structure.
bool same_content(const HyperBinaryKind& a, const HyperBinaryKind& b) { return a.stable_hash() == b.stable_hash(); }

class Attractors : public ::testing::Test {
 protected:
  // Declared before view, whose initializer reads it. It stays empty, because the picks in these
  // tests come from literal chunks.
  InMemorySubstrate store{M1, 0, 0};
  std::unique_ptr<SubstrateView> view = read_view(store);
};

// A query code whose message would not read back ends the walk with an error record at its
// pick: parts of different models (whose content would stop) or nesting beyond the decoder's.
TEST_F(Attractors, QueryCodesThatWouldNotReadBackEndTheWalk) {
  const HyperBinaryKind other_model = hv::Sparkle::from_word(Model::MODEL_1M_10BIT, hv::Domain{}, "x");
  HyperBinaryKind deep = word("leaf");
  // Wraps the leaf in 49 Sets. The query made from it is reported as 50 levels deep, one more than
  // the 49 that can be read back.
  for (int i = 0; i < 49; ++i) deep = hv::Set::from_members(hv::Seed128(), {deep});
  const struct {
    const char* what;
    std::unique_ptr<Selector> attractor;
    std::string error;
  } cases[] = {
      {"modifier of another model",
       std::make_unique<WithCodeModifier>(literal({sparkle_chunk(M1, "d", "a")}), other_model),
       "InvalidArgument: members of different models, MODEL_64K_8BIT and MODEL_1M_10BIT: "
       "the message of this Knot could not be read back"},
      {"a code one level too deep", std::make_unique<WithCodeModifier>(literal({Chunk(deep)}), word("m")),
       "InvalidArgument: hypervector nests 50 levels deep; at most 49 levels can be written as a message and read "
       "back (the decoder's recursion limit is 100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PickRecorder rec;
    Status s = c.attractor->select(*view, rec.sink());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), c.error);
    // The error must come before the sink is called, so not even a partial query is delivered.
    EXPECT_TRUE(rec.picks.empty());
  }
}

TEST_F(Attractors, SequenceMemberQueryParts) {
  const hv::Domain seqs = hv::Domain::from_name("seqs");
  const Chunk member = sparkle_chunk(M1, "fruits", "apple");
  // Each Sequence starts at the position asked for, so its single member is always in range and
  // only the shape of the query varies.
  for (int32_t pos : {0, 2, -7}) {
    const hv::Sequence seq = hv::Sequence::from_members(hv::Seed128(seqs, hv::Pod::from_word("s")), pos, {id(member)});
    auto codes = query_codes(SequenceMemberAttractor(literal({Chunk(seq)}), pos), *view);
    ASSERT_EQ(codes.size(), 1u);
    const hv::Knot* k = codes[0].get_if<hv::Knot>();
    ASSERT_NE(k, nullptr);
    // The query undoes the binding of a member: the sequence times the inverse marker, times
    // step^-pos. Position 2 adds step^-2 and position -7 adds step^7; position 0 needs no step, so
    // that Knot has two parts instead of three.
    std::vector<HyperBinaryKind> want = {seq, marker(seqs, Prewired::SEQUENCE_MARKER).power(-1, 1)};
    if (pos != 0) want.push_back(step().power(-int64_t(pos), 1));
    ASSERT_EQ(k->parts.size(), want.size()) << pos;
    // The Knot orders its parts by descending exponent; compare them as a set.
    for (const HyperBinaryKind& w : want)
      EXPECT_TRUE(std::any_of(k->parts.begin(), k->parts.end(), [&](auto& p) { return HyperBinaryKind::equal(p, w); }))
          << pos;
  }
  // -pos of the lowest position is formed in 64 bits; the power itself has no 32-bit exponent.
  const hv::Sequence seq =
      hv::Sequence::from_members(hv::Seed128(seqs, hv::Pod::from_word("s")), std::numeric_limits<int32_t>::min(),
                                 {id(member)});
  // The Sequence starts at the lowest position, so the range check passes and the power is what
  // stops: negating -2147483648 gives 2147483648, one above the largest 32-bit numerator.
  EXPECT_EQ(stop_message([&] {
              (void)query_codes(SequenceMemberAttractor(literal({Chunk(seq)}), std::numeric_limits<int32_t>::min()), *view);
            }),
            "hv::Exponent::new: numerator out of range");
}

// A picked Sequence answers only the positions it has, start <= pos < start + count (member i
// at start + i, wrapping in 32 bits); for any other position it gives no query chunk, and the
// walk goes on with the next pick.
TEST_F(Attractors, SequenceMemberOnlyAtPositionsTheSequenceHas) {
  std::vector<HyperBinaryKind> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(word(("m" + std::to_string(i)).c_str()));
  const hv::Seed128 seed(hv::Domain::from_name("seqs"), hv::Pod::from_word("s"));
  // Each note names the positions its chunk covers, which lets the rows below state the expected
  // answers as notes.
  const Chunk at3(hv::Sequence::from_members(seed, 3, eight), "3..10");
  const Chunk at100(hv::Sequence::from_members(seed, 100, {word("x")}), "100");
  // Three members from the highest 32-bit value onward: the second wraps to the lowest value and
  // the third to the one after it.
  const Chunk wrapping(hv::Sequence::from_members(seed, std::numeric_limits<int32_t>::max(), {eight[0], eight[1], eight[2]}),
                       "max..min+1");
  // Built with a member at position 0 and then raised to the power 0. The row for position 0
  // expects no answer from it, and no error either.
  const Chunk none(hv::Sequence::from_members(seed, 0, {eight[0]}).power(0, 1), "zero power");
  const struct {
    int32_t pos;
    std::vector<std::string> answered;
  } rows[] = {
      {3, {"3..10"}},
      {4, {"3..10"}},
      {10, {"3..10"}},
      {2, {}},
      {11, {}},
      {132, {}},  // 4 + 2^7
      {260, {}},  // 4 + 2^8: step^260 is step^4 in model 1
      {100, {"100"}},
      {std::numeric_limits<int32_t>::max(), {"max..min+1"}},
      {std::numeric_limits<int32_t>::min() + 1, {"max..min+1"}},
      {0, {}},
  };
  for (const auto& r : rows) {
    PickRecorder rec;
    // The zero power stands second, so an answer from either chunk after it also shows that the
    // walk went past it.
    Status s = SequenceMemberAttractor(literal({at3, none, at100, wrapping}), r.pos).select(*view, rec.sink());
    ASSERT_TRUE(s.ok()) << r.pos;
    EXPECT_EQ(rec.notes(), r.answered) << r.pos;
  }
}

TEST_F(Attractors, KindChecks) {
  const hv::Sequence seq = hv::Sequence::from_members(hv::Seed128{}, 0, {word("a")});
  const hv::Set set = hv::Set::from_members(hv::Seed128{}, {word("a")});
  PickRecorder rec;
  // The wrong kind in the middle ends the walk: the first Set has already been delivered and the
  // last one is not reached. A wrong kind is thus an error, while a position the Sequence lacks is
  // merely skipped.
  Status s = SetMembersAttractor(literal({Chunk(set), Chunk(seq), Chunk(set)})).select(*view, rec.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(s.error().message, "not Set instance?");
  EXPECT_EQ(rec.picks.size(), 1u);  // the pick before it reached the sink

  s = SequenceMemberAttractor(literal({Chunk(set)}), 1).select(*view, rec.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "not Sequence instance?");

  // The empty key is refused in the constructor, before any select.
  EXPECT_EQ(stop_message([] { TentacleAttractor(literal({}), ""); }), "tentacle key must not be empty");
}

TEST_F(Attractors, ModifiersMatchTheNamedKinds) {
  const hv::Domain d = hv::Domain::from_name("sets");
  const std::vector<Chunk> picks = {sparkle_chunk(M1, "f", "a"), sparkle_chunk(M1, "f", "b")};
  // Both selectors must give one code per pick and agree pick by pick. The size checks come first
  // because the loop indexes both lists.
  auto same_codes = [&](const Selector& x, const Selector& y) {
    auto a = query_codes(x, *view), b = query_codes(y, *view);
    ASSERT_EQ(a.size(), picks.size());
    ASSERT_EQ(b.size(), picks.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_content(a[i], b[i])) << display_text(x) << i;
  };
  // These pairs spell out what each named attractor binds. SetAttractor, SequenceAttractor and
  // OctopusAttractor look for a composite that holds the pick, so they use its identity;
  // TentacleAttractor and SequenceShiftAttractor work on what is inside the pick, so they use its
  // code.
  same_codes(WithIDModifier(literal(picks), marker(d, Prewired::SET_MARKER)), SetAttractor(literal(picks), d));
  same_codes(WithCodeModifier(literal(picks), word("color").power(-1, 1)), TentacleAttractor(literal(picks), "color"));
  same_codes(WithIDModifier(literal(picks), word("color")), OctopusAttractor("color", literal(picks)));
  // The modifier takes a single code, so the marker and step^3 are first bound into one Knot; the
  // hashes must agree with SequenceAttractor all the same.
  same_codes(WithIDModifier(literal(picks), HyperBinaryKind(hv::Knot::make(
                                                hv::Seed128{}, {marker(d, Prewired::SEQUENCE_MARKER), step().power(3, 1)}))),
             SequenceAttractor(literal(picks), 3, d));
  same_codes(WithCodeModifier(literal(picks), step().power(-4, 1)), SequenceShiftAttractor(-4, literal(picks)));
}

TEST_F(Attractors, QueryChunksKeepTheirPicksFields) {
  // Every optional field gets a value other than its default, so a field lost on the way to the
  // query chunk shows up below.
  Chunk pick = sparkle_chunk(M1, "f", "a", "a note");
  pick.extra = proto::Any{"/t", {7}};
  pick.enable_semantic_indexing = true;
  pick.disable_id_indexing = true;
  std::vector<std::unique_ptr<Selector>> attractors;
  attractors.push_back(std::make_unique<SetAttractor>(std::make_unique<ListSelector>(std::vector<Chunk>{pick, pick}),
                                                      hv::Domain::from_name("s")));
  attractors.push_back(std::make_unique<AnalogicalReasoner>(
      std::make_unique<ListSelector>(std::vector<Chunk>{pick, pick}), word("x"), word("y")));
  for (const auto& a : attractors) {
    PickRecorder rec;
    ASSERT_TRUE(a->select(*view, rec.sink()).ok());
    ASSERT_EQ(rec.picks.size(), 2u);
    // The two picks hold equal chunks, so only the extras, 0 and then 1, tell them apart and show
    // that their order is kept.
    EXPECT_EQ(rec.extras(), (std::vector<SelectorExtra>{{0, 0}, {1, 0}}));
    for (const auto& p : rec.picks) {
      EXPECT_EQ(p.chunk.note, "a note");
      EXPECT_EQ(p.chunk.extra, pick.extra);
      EXPECT_TRUE(p.chunk.enable_semantic_indexing && p.chunk.disable_id_indexing);
      // The code is the one field that changes: the pick's Sparkle is replaced by the Knot that
      // serves as the query.
      EXPECT_TRUE(p.chunk.code.is<hv::Knot>());
    }
    // An inner selector that picks nothing: no sink call, success.
    EXPECT_TRUE(query_codes(SetAttractor(literal({}), hv::Domain{}), *view).empty());
    // The sink's Aborted comes back unchanged.
    PickRecorder stop;
    stop.fail_at = 1;
    Status s = a->select(*view, stop.sink());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "enough");
  }
}

// The attractors inside searches over a store: from a composite down to its parts, and from a
// part up to the composites that hold it.
class Retrieval : public ::testing::Test {
 protected:
  // Stores four fruits, then a set, a sequence and an octopus built from the first three
  // identities; fig is left out to serve as the miss. The fruits are stored without flags and are
  // found through NearNeighborSearch, while the composites enable semantic indexing and are found
  // through Similar. The view is opened last, once everything is written.
  void SetUp() override {
    for (const char* w : {"apple", "pear", "plum", "fig"}) {
      // The word serves as pod and as note, so by_key can address a fruit and the results can be
      // compared by name.
      members.push_back(sparkle_chunk(M1, "fruits", w, w));
      put(members.back(), {});
    }
    const std::vector<HyperBinaryKind> ids = {id(members[0]), id(members[1]), id(members[2])};
    put(Chunk(hv::Set::from_members(seed("sets", "s1"), ids), "set"), {.enable_semantic_indexing = true});
    put(Chunk(hv::Sequence::from_members(seed("seqs", "q1"), 0, ids), "seq"), {.enable_semantic_indexing = true});
    // Keys and values pair up by index: color holds apple and shape holds pear.
    put(Chunk(hv::Octopus::from_members(seed("octs", "o1"), {hv::Pod::from_word("color"), hv::Pod::from_word("shape")},
                                        {ids[0], ids[1]}),
              "oct"),
        {.enable_semantic_indexing = true});
    view = read_view(store);
  }
  static hv::Seed128 seed(const char* d, const char* p) { return {hv::Domain::from_name(d), hv::Pod::from_word(p)}; }
  // Stores a chunk under its own identity, which is what lets by_key find it again. ASSERT in this
  // helper leaves only the helper, so SetUp carries on after a failed write.
  void put(const Chunk& c, IndexingFlags flags) { ASSERT_TRUE(put_chunk(store, c, c.id(), flags).ok()); }
  SelectorPtr by_key(const char* d, const char* p) {
    return std::make_unique<ByItemKey>(hv::Domain::from_name(d), hv::Pod::from_word(p));
  }
  // The notes a selector delivers, best first.
  std::vector<std::string> notes(const Selector& s) {
    PickRecorder rec;
    EXPECT_TRUE(s.select(*view, rec.sink()).ok()) << display_text(s);
    return rec.notes();
  }
  // For results whose order is not part of the expectation; works on a copy of the list.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  InMemorySubstrate store{M1, 0, 0};
  std::vector<Chunk> members;
  std::unique_ptr<SubstrateView> view;
};

TEST_F(Retrieval, FromCompositesToParts) {
  // Taking the marker off the set exposes all its members at once. Their order among themselves is
  // left open, but the list must be exact, so fig may not appear.
  EXPECT_EQ(sorted(notes(NearNeighborSearch(std::nullopt, std::make_unique<SetMembersAttractor>(by_key("sets", "s1"))))),
            (std::vector<std::string>{"apple", "pear", "plum"}));
  for (int pos : {0, 1, 2}) {
    auto got = notes(NearNeighborSearch(std::nullopt, std::make_unique<SequenceMemberAttractor>(by_key("seqs", "q1"), pos)));
    ASSERT_FALSE(got.empty());
    // Only the best hit is pinned; weaker ones may follow it.
    EXPECT_EQ(got[0], members[size_t(pos)].note) << pos;
  }
  auto value = notes(NearNeighborSearch(std::nullopt, std::make_unique<TentacleAttractor>(by_key("octs", "o1"), "shape")));
  ASSERT_FALSE(value.empty());
  // shape is the second key, so its value is the second identity, pear.
  EXPECT_EQ(value[0], "pear");
  // Shifting by -2 brings member 2 to position 0, where stripping the marker alone exposes it.
  auto moved = notes(NearNeighborSearch(
      std::nullopt, std::make_unique<WithCodeModifier>(std::make_unique<SequenceShiftAttractor>(-2, by_key("seqs", "q1")),
                                                       marker(hv::Domain::from_name("seqs"), Prewired::SEQUENCE_MARKER).power(-1, 1))));
  ASSERT_FALSE(moved.empty());
  // Member 2 is bound with step^2; the shift by -2 cancels that, leaving it as the member at
  // position 0 would be.
  EXPECT_EQ(moved[0], "plum");
}

// Eight members at positions 3..10: the member at 4 answers at 4 only. Positions repeat every
// 2^b, so the query built for 260 by hand finds the member at 4 as well; sequence_member does
// not ask it.
TEST(SequenceMemberRetrieval, AnAbsentOrAliasedPositionFindsNothing) {
  InMemorySubstrate store{M1, 0, 0};
  std::vector<HyperBinaryKind> ids;
  for (int i = 0; i < 8; ++i) {
    // The note records the position, not the index: w1 is "at 4" and w7 is "at 10".
    Chunk c = sparkle_chunk(M1, "words", "w" + std::to_string(i), "at " + std::to_string(3 + i));
    ASSERT_TRUE(put_chunk(store, c, c.id(), {}).ok());
    ids.push_back(id(c));
  }
  const hv::Seed128 seed(hv::Domain::from_name("seqs"), hv::Pod::from_word("s"));
  const Chunk seq(hv::Sequence::from_members(seed, 3, ids), "seq");
  ASSERT_TRUE(put_chunk(store, seq, seq.id(), {}).ok());
  auto view = read_view(store);
  // Takes ownership of the attractor, so each call needs a new one, and by_key likewise builds a
  // new inner selector each time.
  auto answers = [&](std::unique_ptr<Selector> attractor) {
    PickRecorder rec;
    EXPECT_TRUE(NearNeighborSearch(std::nullopt, std::move(attractor)).select(*view, rec.sink()).ok());
    return rec.notes();
  };
  auto by_key = [] { return std::make_unique<ByItemKey>(hv::Domain::from_name("seqs"), hv::Pod::from_word("s")); };
  // One position inside the range and the last one, 3 + 8 - 1 = 10.
  for (int32_t pos : {4, 10}) {
    auto got = answers(std::make_unique<SequenceMemberAttractor>(by_key(), pos));
    ASSERT_FALSE(got.empty()) << pos;
    EXPECT_EQ(got[0], "at " + std::to_string(pos));
  }
  // 132 and 260 are 4 + 128 and 4 + 256, 11 is just past the end and 2 just before the start. The
  // search still succeeds and returns an empty list.
  for (int32_t pos : {132, 260, 11, 2})
    EXPECT_EQ(answers(std::make_unique<SequenceMemberAttractor>(by_key(), pos)), std::vector<std::string>{}) << pos;
  // The same factors that SequenceMemberAttractor would bind, but passed through WithCodeModifier,
  // which does not look at positions. 260 - 256 = 4, so the query exposes the member at 4.
  const HyperBinaryKind aliased = hv::Knot::make(
      hv::Seed128{}, {marker(hv::Domain::from_name("seqs"), Prewired::SEQUENCE_MARKER).power(-1, 1), step().power(-260, 1)});
  auto got = answers(std::make_unique<WithCodeModifier>(by_key(), aliased));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "at 4");
}

TEST_F(Retrieval, FromPartsToComposites) {
  // Each query rebuilds the part as it is bound inside its composite: pear with the set marker,
  // plum with the sequence marker and step^2, apple with the key color. Exactly one composite may
  // answer, so the two others must be dropped and not just ranked lower.
  EXPECT_EQ(notes(Similar(std::make_unique<SetAttractor>(by_key("fruits", "pear"), hv::Domain::from_name("sets")))),
            std::vector<std::string>{"set"});
  EXPECT_EQ(notes(Similar(std::make_unique<SequenceAttractor>(by_key("fruits", "plum"), 2, hv::Domain::from_name("seqs")))),
            std::vector<std::string>{"seq"});
  EXPECT_EQ(notes(Similar(std::make_unique<OctopusAttractor>("color", by_key("fruits", "apple")))),
            std::vector<std::string>{"oct"});
  // fig is in no composite.
  EXPECT_EQ(notes(Similar(std::make_unique<SetAttractor>(by_key("fruits", "fig"), hv::Domain::from_name("sets")))),
            std::vector<std::string>{});
}

TEST_F(Retrieval, Analogy) {
  // dst's code binds the answer's identity with src and the inverse of feature, so applying
  // feature / src exposes the answer.
  const HyperBinaryKind src = word("src"), feature = word("feature");
  // dst is fig * src / feature; multiplied by feature / src it leaves fig. Only fig has to be in
  // the store, since dst is handed over as a literal.
  const Chunk dst(hv::Knot::make(hv::Seed128{}, {id(members[3]), src, feature.power(-1, 1)}));
  EXPECT_EQ(notes(NearNeighborSearch(std::nullopt, std::make_unique<AnalogicalReasoner>(literal({dst}), src, feature))),
            std::vector<std::string>{"fig"});
}

TEST(AttractorForms, DisplayTextsAndMessages) {
  auto lit = [] { return std::make_unique<Literal>(std::vector<Chunk>{}); };
  const HyperBinaryKind v = hv::SparseSegmented::identity(M1);
  // The expected text of a vector is taken from its own fmt, so this test pins where the vector
  // stands in the form and not how it is written.
  const std::string vt = [&] {
    std::string s;
    v.fmt(s);
    return s;
  }();
  const hv::Domain d = hv::Domain::from_id(0xabc);
  struct Case {
    std::unique_ptr<Selector> sel;
    std::string text;
    SelectorKind kind;
  };
  // The checks after the loop address these rows by index, so a new row belongs at the end. The
  // shift is 2^33 + 5 = 8589934597, too wide for 32 bits, to show that the display text keeps the
  // full value.
  Case cases[] = {
      {std::make_unique<SetMembersAttractor>(lit()), "SetMembersAttractor(Literal(0 chunks))", SelectorKind::SetMembersAttractor},
      {std::make_unique<SequenceMemberAttractor>(lit(), -3), "SequenceMemberAttractor(Literal(0 chunks), -3)",
       SelectorKind::SequenceMemberAttractor},
      {std::make_unique<TentacleAttractor>(lit(), "k"), "TentacleAttractor(Literal(0 chunks), k)", SelectorKind::TentacleAttractor},
      {std::make_unique<SetAttractor>(lit(), d), "SetAttractor(Literal(0 chunks), 0x0000000000000abc)", SelectorKind::SetAttractor},
      {std::make_unique<SequenceAttractor>(lit(), 4, d), "SequenceAttractor(Literal(0 chunks), 4, 0x0000000000000abc)",
       SelectorKind::SequenceAttractor},
      {std::make_unique<OctopusAttractor>("k", lit()), "OctopusAttractor(k, Literal(0 chunks))", SelectorKind::OctopusAttractor},
      {std::make_unique<SequenceShiftAttractor>(int64_t(1) << 33 | 5, lit()),
       "SequenceShiftAttractor(8589934597, Literal(0 chunks))", SelectorKind::SequenceShiftAttractor},
      {std::make_unique<AnalogicalReasoner>(lit(), v, v), "AnalogicalReasoner(Literal(0 chunks), " + vt + ", " + vt + ")",
       SelectorKind::AnalogicalReasoner},
      {std::make_unique<WithCodeModifier>(lit(), v), "WithCodeModifier(Literal(0 chunks), " + vt + ")",
       SelectorKind::WithCodeModifier},
      {std::make_unique<WithIDModifier>(lit(), v), "WithIDModifier(Literal(0 chunks), " + vt + ")", SelectorKind::WithIDModifier},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_text(*c.sel), c.text);
    auto m = c.sel->to_proto();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->kind, c.kind) << c.text;
    // The inner selector travels as a nested message of its own, not as display text.
    ASSERT_EQ(m->inner.size(), 1u) << c.text;
    EXPECT_EQ(m->inner[0].kind, SelectorKind::Literal);
  }
  EXPECT_EQ(cases[1].sel->to_proto()->pos, -3);
  EXPECT_EQ(cases[2].sel->to_proto()->key, "k");
  // A domain made from a bare id has no name to send, so the id is written instead.
  EXPECT_EQ(cases[3].sel->to_proto()->domain, (proto::Domain{0, "", 0xabc}));
  EXPECT_EQ(cases[6].sel->to_proto()->shift, 5);  // the low 32 bits
  // AnalogicalReasoner sends both src and feature, while a modifier has only its one code.
  EXPECT_EQ(cases[7].sel->to_proto()->vectors.size(), 2u);
  EXPECT_EQ(cases[9].sel->to_proto()->vectors.size(), 1u);
}

}  // namespace memory_attractors_test
}  // namespace quorvane::memory
