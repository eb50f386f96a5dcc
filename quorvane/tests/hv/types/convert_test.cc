/*
 * Checks the conversion between values and their messages in both directions. Values built in
 * process go through to_proto(), bytes, decode() and from_proto(), and are compared by identity,
 * content hash and re-encoded bytes; messages built by hand test the known encodings, the defaults
 * of absent fields and the error text of refused input. Contents are computed lazily and cached in
 * nodes that copies can share, so several tests depend on checking a cache before anything asks
 * for a hash. The last part feeds random nested messages with extreme exponents to the reader, to
 * show that what it accepts can also be computed.
 */
#include "quorvane/hv/types/convert.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/stop.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/cyclone.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/power_fit.h"

namespace quorvane::hv::types {
namespace hv_types_convert_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;
constexpr Model M2 = Model::MODEL_1M_10BIT;

using proto::HyperBinaryProto;

std::string hex(base::ByteView b) { return base::to_hex(b); }

HyperBinaryKind word(Model m, const std::string& w, const char* domain = "animals") {
  return Sparkle::from_word(m, Domain::from_name(domain), w);
}
Seed128 seed_of(const char* domain, const char* pod) { return Seed128(Domain::from_name(domain), Pod::from_word(pod)); }

// Gives a message with no payload, seeds or exponent, ready to be filled or refused. The hint
// picks the reader: 0 Sparkle, 1 bare core, 2 Learner, 3 Set, 4 Sequence, 5 Octopus, 6 Knot, 7
// Parcel, 8 Cyclone, 9 Dart.
HyperBinaryProto message(int32_t hint, int32_t model) {
  HyperBinaryProto m;
  m.hint = hint;
  m.model = model;
  return m;
}
HyperBinaryProto word_message(Model m, const std::string& w) { return to_proto(word(m, w)); }

Learner blank_learner(Model m = M1, int32_t hint = -1) {
  return Learner::make(m, seed_of("L", "p"), hint);
}
// Stays below the capacity, so the three entries are kept as a list with weights 1, 3 and 1, and
// the age is their sum, 5. One entry is a Set, so that reading the list has to go through a nested
// payload.
Learner list_learner(Model m = M1) {
  Learner l = blank_learner(m);
  EXPECT_TRUE(l.bundle(word(m, "a")).ok());
  EXPECT_TRUE(l.bundle_multiple(word(m, "b"), 3).ok());
  EXPECT_TRUE(l.bundle(HyperBinaryKind(Set::from_members(seed_of("s", "t"), {word(m, "c"), word(m, "d")}))).ok());
  return l;
}
// Bundles capacity + 4 distinct words, since the loop runs from 0 to capacity + 3 inclusive. That
// is past what the list can hold, so the Learner has moved to its working buffer; the check on
// offsets_mode() makes sure that callers really get that state.
Learner spilled_learner(Model m = M1) {
  Learner l = blank_learner(m);
  for (uint32_t i = 0; i <= learner_capacity(m) + 3; ++i) EXPECT_TRUE(l.bundle(word(m, "w" + std::to_string(i))).ok());
  EXPECT_TRUE(l.offsets_mode());
  return l;
}

// ---- round trips: value -> message -> bytes -> message -> value ----

struct RoundTrip {
  const char* what;
  std::function<HyperBinaryKind()> make;
  Kind kind_back;  // the kind read back (an identity node comes back as a bare core)
};

// The cases cover both sides of the identity rule: a value whose node is the identity without a
// recipe is written as a bare core, so its kind_back differs from the kind that was made. The
// other cases must come back as the kind they were.
std::vector<RoundTrip> round_trips() {
  auto W = [](const char* w) { return word(M1, w); };
  return {
      {"bare core", [&] { return HyperBinaryKind(W("cat").core()); }, Kind::SparseSegmented},
      {"bare core of model 5", [] { return HyperBinaryKind(word(Model::MODEL_4G_16BIT, "cat").core()); },
       Kind::SparseSegmented},
      {"identity core", [] { return HyperBinaryKind(SparseSegmented::identity(M2)); }, Kind::SparseSegmented},
      {"sparkle from word", [&] { return W("cat"); }, Kind::Sparkle},
      {"sparkle from raw seed and id",
       [] { return HyperBinaryKind(Sparkle::from_seed(M2, Domain::from_id(77), 0x1234)); }, Kind::Sparkle},
      {"sparkle of a prefixed domain and a prewired pod",
       [] {
         return HyperBinaryKind(
             Sparkle::from_prewired(M1, Domain::from_prefix_and_name(DomainPrefix::LISP, "x"), Prewired::TRUE));
       },
       Kind::Sparkle},
      {"sparkle 3/4", [&] { return W("cat").power(3, 4); }, Kind::Sparkle},
      {"sparkle 2/3", [&] { return W("cat").power(2, 3); }, Kind::Sparkle},
      {"sparkle -1", [&] { return W("cat").power(-1, 1); }, Kind::Sparkle},
      {"sparkle to the zero power", [&] { return W("cat").power(0, 1); }, Kind::SparseSegmented},
      {"identity sparkle", [] { return HyperBinaryKind(Sparkle::identity(M1)); }, Kind::SparseSegmented},
      {"set", [&] { return HyperBinaryKind(Set::from_members(seed_of("s", "1"), {W("a"), W("b"), W("c")})); },
       Kind::Set},
      {"set raised to 5",
       [&] { return HyperBinaryKind(Set::from_members(seed_of("s", "1"), {W("a"), W("b")})).power(5, 1); }, Kind::Set},
      {"sequence starting at -2",
       [&] { return HyperBinaryKind(Sequence::from_members(seed_of("q", "1"), -2, {W("a"), W("b"), W("a")})); },
       Kind::Sequence},
      {"octopus with a key of seed 0",
       [&] {
         // The middle key has seed 0. As a value's own pod it would be left out of the message,
         // but a key must keep its place beside its value.
         return HyperBinaryKind(Octopus::from_members(seed_of("o", "1"), {Pod::from_word("k"), Pod(), Pod::from_seed(9)},
                                                      {W("a"), W("b"), W("c")}));
       },
       Kind::Octopus},
      {"knot with powered parts",
       [&] { return HyperBinaryKind(Knot::make(seed_of("k", "1"), {W("a").power(-1, 1), W("b"), W("c").power(2, 1)})); },
       Kind::Knot},
      {"knot raised to -3",
       [&] { return HyperBinaryKind(Knot::make(Seed128(), {W("a"), W("b")})).power(-3, 1); }, Kind::Knot},
      {"parcel without weights",
       [&] { return HyperBinaryKind(Parcel::from_members(seed_of("p", "1"), {W("a"), W("b"), W("c")})); },
       Kind::Parcel},
      {"parcel with weights",
       [&] { return HyperBinaryKind(Parcel::make(seed_of("p", "1"), {W("a"), W("b")}, {1.0, 3.0})); }, Kind::Parcel},
      {"seeded cyclone", [] { return HyperBinaryKind(*Cyclone::make(M1, seed_of("c", "1"), 16)); }, Kind::Cyclone},
      {"sawtooth cyclone raised to 3",
       [] { return HyperBinaryKind(*Cyclone::make(M2, Seed128(), 4)).power(3, 1); }, Kind::Cyclone},
      {"dart", [&] { return HyperBinaryKind(Dart::make(seed_of("d", "1"), W("a"), W("b"))); }, Kind::Dart},
      {"dart raised to -2",
       [&] { return HyperBinaryKind(Dart::make(seed_of("d", "1"), W("a"), W("b"))).power(-2, 1); }, Kind::Dart},
      {"nested composites",
       [&] {
         // Mixes four composites, a bare core and different seeds, so a reader that loses a level,
         // the start position 3 or an inner exponent changes the hash of the outer Knot.
         HyperBinaryKind dart = Dart::make(Seed128(), W("a"), HyperBinaryKind(Set::from_members(Seed128(), {W("b")})));
         HyperBinaryKind seq = Sequence::from_members(seed_of("q", "2"), 3, {dart, W("c").core()});
         return HyperBinaryKind(Knot::make(seed_of("k", "2"), {seq, HyperBinaryKind(*Cyclone::make(M1, Seed128(), 2))}));
       },
       Kind::Knot},
      {"blank learner", [] { return HyperBinaryKind(blank_learner()); }, Kind::Learner},
      {"blank learner on xoshiro", [] { return HyperBinaryKind(blank_learner(M2, 1)); }, Kind::Learner},
      {"learner in list mode", [] { return HyperBinaryKind(list_learner()); }, Kind::Learner},
      {"learner in offsets mode", [] { return HyperBinaryKind(spilled_learner()); }, Kind::Learner},
      {"learner with an all-zero working buffer",
       [] {
         // An empty buffer with age 17 means that the updates cancelled out to the identity. This
         // differs from a blank Learner, whose age is 0, and the message can tell them apart by
         // the age alone.
         return HyperBinaryKind(
             Learner::from_parts(M1, seed_of("L", "z"), Rng(RngHint::PcgDxsm, 1, 2), 17, base::Bytes()));
       },
       Kind::Learner},
      {"set of learners", [] { return HyperBinaryKind(Set::from_members(Seed128(), {list_learner(), spilled_learner()})); },
       Kind::Set},
  };
}

// Compares at two levels: the decoded message must equal the one written, field by field, and the
// value built from it must equal the first value. A failure at the first level points to the
// encoding, one at the second to the readers.
TEST(Convert, RoundTripsEveryKind) {
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.what);
    HyperBinaryKind v = c.make();
    HyperBinaryProto written = to_proto(v);
    base::Bytes bytes = written.encode_to_vec();
    Result<HyperBinaryProto> decoded = HyperBinaryProto::decode(bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, written);
    Result<HyperBinaryKind> back = from_proto(*decoded);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->kind(), c.kind_back);
    EXPECT_EQ(back->model(), v.model());
    EXPECT_EQ(back->domain(), v.domain());
    EXPECT_EQ(back->pod(), v.pod());
    EXPECT_EQ(back->stable_hash(), v.stable_hash());
    // The first bytes were taken before any content was asked for, this second set after
    // stable_hash() computed it. Equal bytes therefore show both that nothing was lost in reading
    // and that a computed content does not leak into the message.
    EXPECT_EQ(hex(to_proto(*back).encode_to_vec()), hex(bytes));
    EXPECT_TRUE(HyperBinaryKind::equal(*back, v));
  }
}

// Whether `v` keeps a computed content of its own (a node's cell, a Learner's cached vector).
bool keeps_content(const HyperBinaryKind& v) {
  // A Learner is judged by its own cached hash, and just when its list has more than one entry. A
  // Learner that is blank, holds one entry or works on its buffer has no deferred list to sum up,
  // so it counts as keeping nothing.
  if (const Learner* l = v.get_if<Learner>()) return l->deferred_entries().size() > 1 && l->known_hash() != 0;
  // A bare core has no node, and a node without a recipe holds content it was given instead of
  // content it computed. Neither counts as kept content, so the recipe is tested before the cache.
  return v.node() && v.node()->has_recipe() && v.node()->is_cached();
}
// The value passed in is not checked itself, since the root may keep what it computed. From its
// children down, every value is checked.
void expect_no_part_keeps_content(const HyperBinaryKind& v) {
  for_each_child(v, [](const HyperBinaryKind& child) {
    EXPECT_FALSE(keeps_content(child)) << kind_name(child.kind());
    expect_no_part_keeps_content(child);
  });
}

// A value read from a message computes to what the value written computes to, and its parts,
// consumed by it, do not keep their contents; a part read directly still keeps its own.
TEST(Convert, ComputingAReadValueKeepsNoContentOfItsParts) {
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.what);
    HyperBinaryKind v = c.make();
    Result<HyperBinaryKind> back = from_proto(to_proto(v));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // core() makes the read value compute, which consumes its parts. It has to come before the
    // walk below, because in a tree that was never computed no part would hold content and the
    // walk would prove nothing.
    EXPECT_EQ(hex(back->core().packed()), hex(v.core().packed()));
    EXPECT_EQ(back->stable_hash(), v.stable_hash());
    expect_no_part_keeps_content(*back);
    // Runs after the walk, since asking a child directly makes it keep its content and would break
    // the check above. The hash taken from the core must match the one the child reports
    // afterwards.
    for_each_child(*back, [](const HyperBinaryKind& child) {
      const uint64_t hash = child.core().stable_hash();
      if (child.node() && child.node()->has_recipe()) {
        EXPECT_TRUE(child.node()->is_cached());
      }
      EXPECT_EQ(child.stable_hash(), hash);
    });
  }
}

// A reader outside the composite (a member accessor) reads a detached copy of a consumed part:
// what it computes stays with the copy, so reading every member of a read value one by one
// keeps none of their contents in the value.
TEST(Convert, MembersReadThroughTheAccessorsAreNotKeptByTheValue) {
  auto W = [](const char* w) { return word(M1, w); };
  // One member carries an exponent, so the detached copy has to take over a powered recipe and not
  // just a plain word.
  const HyperBinaryKind written = Set::from_members(seed_of("s", "1"), {W("a"), W("b").power(3, 1), W("c")});
  Result<HyperBinaryKind> back = from_proto(to_proto(written));
  ASSERT_TRUE(back.ok());
  const Set& set = *back->get_if<Set>();
  for (uint64_t i = 0; i < set.members.size(); ++i) {
    HyperBinaryKind m = set.member(i);
    // The expected hash comes from the members of the value built in process, never from the read
    // value's own members. Asking set.members[i] here would fill the very cache that is checked to
    // be empty two lines later.
    EXPECT_EQ(m.stable_hash(), written.get_if<Set>()->members[i].stable_hash());
    EXPECT_TRUE(m.node()->is_cached());                   // the copy keeps what it read ...
    EXPECT_FALSE(set.members[i].node()->is_cached()) << i;  // ... the value does not
    // A known hash of 0 means that none has been computed. It is checked beside the content
    // because a node could keep the hash alone.
    EXPECT_EQ(set.members[i].node()->known_hash(), 0u);
  }
  // A value built in process shares its members' nodes with its accessors, as before.
  const Set& own = *written.get_if<Set>();
  (void)own.member(0).stable_hash();
  EXPECT_TRUE(own.members[0].node()->is_cached());
  // A detached copy of a part already read carries its content and hash along.
  (void)set.members[1].stable_hash();
  HyperBinaryKind again = set.member(1);
  EXPECT_TRUE(again.node()->is_cached());
  EXPECT_NE(again.node()->known_hash(), 0u);
}

// The local handles share their nodes with the copies inside the composites, so the checks after
// to_proto() would see a computation at any of the three depths. Writing a Knot must describe its
// recipe and not its content, otherwise saving a large tree would cost as much as computing it.
TEST(Convert, WritingComputesNothing) {
  HyperBinaryKind inner = word(M1, "a");
  HyperBinaryKind set = Set::from_members(seed_of("s", "1"), {inner, word(M1, "b")});
  HyperBinaryKind knot = Knot::make(Seed128(), {set, word(M1, "c")});
  (void)to_proto(knot);
  EXPECT_FALSE(knot.node()->is_cached());
  EXPECT_FALSE(set.node()->is_cached());
  EXPECT_FALSE(inner.node()->is_cached());
  EXPECT_EQ(knot.known_hash(), 0u);
}

// Reading builds the tree of recipes and stops there. The check goes from the Knot through the Set
// down to a member, because a reader that compared contents while validating members would fill
// the inner nodes first.
TEST(Convert, ReadingComputesNothing) {
  HyperBinaryKind set = Set::from_members(seed_of("s", "1"), {word(M1, "a"), word(M1, "b")});
  Result<HyperBinaryKind> back = from_proto(to_proto(HyperBinaryKind(Knot::make(Seed128(), {set}))));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->node()->is_cached());
  const HyperBinaryKind& part = back->get_if<Knot>()->parts[0];
  EXPECT_FALSE(part.node()->is_cached());
  EXPECT_FALSE(part.get_if<Set>()->members[0].node()->is_cached());
}

// ---- known messages ----

TEST(Convert, SparkleFromWordKnownBytes) {
  HyperBinaryProto m = to_proto(word(M1, "cat"));
  EXPECT_EQ(m.hint, 0);
  EXPECT_EQ(m.model, 1);
  ASSERT_TRUE(m.domain && m.pod);
  EXPECT_EQ(*m.domain, (proto::Domain{0, "animals", 0}));
  EXPECT_EQ(*m.pod, (proto::Pod{"cat", 0, 0}));
  EXPECT_FALSE(m.exponent);
  EXPECT_TRUE(m.offsets.empty());
  // A Sparkle's hash is left at 0, as its content follows from the seeds. Zero fields take no
  // bytes, so neither the hint 0 nor the hash appears below. 1001 is field 2 with value 1, 1a09
  // opens the 9 byte domain with 1207 and the 7 letters of "animals", and 2205 opens the pod with
  // 0a03 and "cat".
  EXPECT_EQ(m.stable_hash, 0u);
  // model 1; domain {name "animals"}; pod {word "cat"}.
  EXPECT_EQ(hex(m.encode_to_vec()), "10011a091207616e696d616c7322050a03636174");
}

// A denominator that is a power of two is written as a shift, another one in the denominator
// field, and 1 as neither. The exponent 1/1 is left out. For 3/4 the field is 2a04 0806 1002: the
// numerator is zigzag coded, so 3 becomes 6 and -1 becomes 1, while the shift 2 is a plain varint.
TEST(Convert, ExponentsWritten) {
  struct Case {
    int64_t n, d;
    std::optional<proto::Exponent> want;
    const char* bytes;  // the exponent field inside the Sparkle's message
  };
  const Case cases[] = {
      {1, 1, std::nullopt, ""},
      {3, 4, proto::Exponent{3, 2, 0}, "2a0408061002"},
      {2, 3, proto::Exponent{2, 0, 3}, "2a0408041803"},
      {-1, 1, proto::Exponent{-1, 0, 0}, "2a020801"},
      {5, 1, proto::Exponent{5, 0, 0}, "2a02080a"},
      {1, 1024, proto::Exponent{1, 10, 0}, "2a040802100a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << "/" << c.d);
    HyperBinaryProto m = to_proto(word(M1, "cat").power(c.n, c.d));
    EXPECT_EQ(m.exponent, c.want);
    std::string all = hex(m.encode_to_vec());
    // The exponent has the highest field number of those present, so its bytes come last and the
    // prefix is the same as for the plain Sparkle.
    EXPECT_EQ(all, "10011a091207616e696d616c7322050a03636174" + std::string(c.bytes));
    Result<Exponent> e = exponent_from_proto(m.exponent);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, Exponent::make(c.n, c.d));
  }
  // Denominators a reduced exponent never has are still written (and read back).
  EXPECT_EQ(exponent_to_proto(Exponent{3, -4}), (proto::Exponent{3, 0, -4}));
  // The shift is used for positive powers of two above 1. Thus 2^30 becomes shift 30, whereas -4
  // and INT32_MAX stay in the denominator field, and a denominator of 1 leaves both fields at 0.
  EXPECT_EQ(exponent_to_proto(Exponent{0, 1}), (proto::Exponent{0, 0, 0}));
  EXPECT_EQ(exponent_to_proto(Exponent{1, INT32_MAX}), (proto::Exponent{1, 0, INT32_MAX}));
  EXPECT_EQ(exponent_to_proto(Exponent{1, 1 << 30}), (proto::Exponent{1, 30, 0}));
}

// A positive shift decides the denominator, otherwise the denominator field does, with 0 read as
// 1; a numerator of 0 also reads as 1. The range is applied to the reduced fraction with the sign
// moved to the numerator. So 2 / 2^31 is accepted as 1 / 2^30, and -2^31 / 2^32 as -1/2, although
// neither denominator fits 32 bits before the reduction.
TEST(Convert, ExponentsRead) {
  struct Case {
    const char* what;
    std::optional<proto::Exponent> m;
    int32_t n, d;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 1, 1},
      {"every field 0", proto::Exponent{0, 0, 0}, 1, 1},
      {"denominator -4, numerator 2", proto::Exponent{2, 0, -4}, -1, 2},
      {"3 over 2^2", proto::Exponent{3, 2, 0}, 3, 4},
      {"shift wins over denominator", proto::Exponent{3, 2, 9}, 3, 4},
      {"negative shift reads denominator", proto::Exponent{3, -2, 9}, 1, 3},
      {"reduced", proto::Exponent{6, 0, 4}, 3, 2},
      {"numerator 0 reads as 1", proto::Exponent{0, 3, 0}, 1, 8},
      {"shift 30", proto::Exponent{1, 30, 0}, 1, 1 << 30},
      {"shift 31 cancelled by the numerator", proto::Exponent{2, 31, 0}, 1, 1 << 30},
      {"shift 32 cancelled", proto::Exponent{INT32_MIN, 32, 0}, -1, 2},
      {"both most negative", proto::Exponent{INT32_MIN, 0, INT32_MIN}, 1, 1},
      {"most negative numerator over 2", proto::Exponent{INT32_MIN, 1, 0}, -(1 << 30), 1},
      {"most negative over -2", proto::Exponent{INT32_MIN, 0, -2}, 1 << 30, 1},
      {"most negative over 3", proto::Exponent{INT32_MIN, 0, 3}, INT32_MIN, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Exponent> e = exponent_from_proto(c.m);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(*e, (Exponent{c.n, c.d}));
  }
}

// Here the reduced fraction still does not fit. 1 / 2^31 has a denominator one above INT32_MAX,
// and -2^31 / -1 gives the numerator 2^31. Dividing -2^31 by -3 fails for the same reason, while
// -2 would reduce it to 2^30. The text repeats the fields as they came in the message, not the
// reduced values.
TEST(Convert, ExponentsOutOfRangeAreRefused) {
  struct Case {
    proto::Exponent m;
    const char* text;
  };
  const Case cases[] = {
      {{1, 31, 0}, "exponent out of range: numerator 1, denominator_ls 31, denominator 0"},
      {{1, 63, 0}, "exponent out of range: numerator 1, denominator_ls 63, denominator 0"},
      {{1, INT32_MAX, 0}, "exponent out of range: numerator 1, denominator_ls 2147483647, denominator 0"},
      {{1, 0, INT32_MIN}, "exponent out of range: numerator 1, denominator_ls 0, denominator -2147483648"},
      {{INT32_MIN, 0, -1}, "exponent out of range: numerator -2147483648, denominator_ls 0, denominator -1"},
      {{INT32_MIN, 0, -3}, "exponent out of range: numerator -2147483648, denominator_ls 0, denominator -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Exponent> e = exponent_from_proto(c.m);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().code, StatusCode::FailedPrecondition);
    EXPECT_EQ(e.error().message, c.text);
  }
  // Through a reader: the exponent is checked after the model and the seeds, before the payload.
  HyperBinaryProto m = message(3, 0);
  // This Set message also lacks its payload. Getting the exponent text and not the one for a
  // missing set payload is what shows the order of the checks.
  m.exponent = proto::Exponent{1, 40, 0};
  Result<HyperBinaryKind> r = from_proto(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "exponent out of range: numerator 1, denominator_ls 40, denominator 0");
}

// An id of 0 writes no domain at all, whatever prefix and name say. Otherwise the message carries
// the source of the id: prefix with name, or name alone. The raw id is written when there is
// neither, since a reader can compute the other two again.
TEST(Convert, DomainsWritten) {
  EXPECT_EQ(domain_to_proto(Domain()), std::nullopt);
  EXPECT_EQ(domain_to_proto(Domain{0, DomainPrefix::USER, "ignored"}), std::nullopt);
  EXPECT_EQ(domain_to_proto(Domain::from_prefix_and_name(DomainPrefix::LISP, "x")), (proto::Domain{4, "x", 0}));
  EXPECT_EQ(domain_to_proto(Domain::from_prefix_and_name(DomainPrefix::NLP, "")), (proto::Domain{3, "", 0}));
  EXPECT_EQ(domain_to_proto(Domain::from_name("animals")), (proto::Domain{0, "animals", 0}));
  EXPECT_EQ(domain_to_proto(Domain::from_id(42)), (proto::Domain{0, "", 42}));
}

// The reader looks at the prefix first, then the name, then the id. An id sent along with a prefix
// or name is ignored and computed again, so 123 and 99 have no effect. A prefix it does not know
// gives the default Domain; it does not fall back to the name or id.
TEST(Convert, DomainsRead) {
  struct Case {
    const char* what;
    std::optional<proto::Domain> m;
    Domain want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, Domain()},
      {"prefix recomputes the id", proto::Domain{4, "x", 123}, Domain::from_prefix_and_name(DomainPrefix::LISP, "x")},
      {"prefix with no name", proto::Domain{5, "", 0}, Domain::from_prefix_and_name(DomainPrefix::STAGE, "")},
      {"name", proto::Domain{0, "animals", 99}, Domain::from_name("animals")},
      {"raw id", proto::Domain{0, "", 7}, Domain::from_id(7)},
      {"nothing", proto::Domain{0, "", 0}, Domain()},
      {"prefix 7", proto::Domain{7, "x", 7}, Domain()},
      {"negative prefix", proto::Domain{-1, "x", 7}, Domain()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(domain_from_proto(c.m), c.want);
  }
  // Pins the id of a plain name to the XXH64 of its characters, so that the derived seeds stay the
  // same across programs that share messages.
  EXPECT_EQ(domain_from_proto(proto::Domain{0, "animals", 0}).id, base::xxh64(std::string_view("animals")));
}

TEST(Convert, PodsWrittenAndRead) {
  EXPECT_EQ(pod_to_proto(Pod()), std::nullopt);
  EXPECT_EQ(pod_to_proto(Pod::from_word("cat")), (proto::Pod{"cat", 0, 0}));
  EXPECT_EQ(pod_to_proto(Pod::from_prewired(Prewired::SET_MARKER)), (proto::Pod{"", 16, 0}));
  EXPECT_EQ(pod_to_proto(Pod::from_seed(5)), (proto::Pod{"", 0, 5}));

  // The prewired number goes before the word and the word before the raw seed. Numbers without a
  // prewired value, such as 12, 18 and -1, give the default Pod even when a word and a seed are
  // present.
  struct Case {
    const char* what;
    std::optional<proto::Pod> m;
    Pod want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, Pod()},
      {"word", proto::Pod{"cat", 0, 3}, Pod::from_word("cat")},
      {"raw seed", proto::Pod{"", 0, 9}, Pod::from_seed(9)},
      {"prewired 16 whatever word and seed say", proto::Pod{"x", 16, 5}, Pod::from_prewired(Prewired::SET_MARKER)},
      {"prewired 11", proto::Pod{"", 11, 0}, Pod::from_prewired(Prewired::STEP)},
      {"prewired 12", proto::Pod{"x", 12, 5}, Pod()},
      {"prewired 18", proto::Pod{"x", 18, 5}, Pod()},
      {"negative prewired", proto::Pod{"x", -1, 5}, Pod()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pod_from_proto(c.m), c.want);
  }
  // The pair holds the domain's id first and the pod's seed second, both taken from raw fields
  // here.
  Seed128 s = seed_from_proto(proto::Domain{0, "", 7}, proto::Pod{"", 0, 9});
  EXPECT_EQ(s, Seed128::from_raw(7, 9));
}

// The same empty Pod is treated in two ways. As the value's own pod it is absent, but in the key
// list it is written as a present, empty message, because keys and values pair by position and
// their counts are compared on reading.
TEST(Convert, OctopusKeyOfSeedZeroIsAnEmptyPresentPod) {
  HyperBinaryKind o = Octopus::from_members(Seed128(), {Pod::from_word("k"), Pod()}, {word(M1, "a"), word(M1, "b")});
  HyperBinaryProto m = to_proto(o);
  ASSERT_TRUE(m.octopus);
  ASSERT_EQ(m.octopus->keys.size(), 2u);
  EXPECT_EQ(m.octopus->keys[0], (proto::Pod{"k", 0, 0}));
  EXPECT_EQ(m.octopus->keys[1], proto::Pod());
  EXPECT_EQ(m.domain, std::nullopt);
  EXPECT_EQ(m.pod, std::nullopt);
  // The empty key is written as its key and length 0.
  EXPECT_NE(hex(m.octopus->encode_to_vec()).find("0a00"), std::string::npos);
}

TEST(Convert, IdentityRule) {
  // A Sparkle raised to 0 holds the identity without recipe: written as a bare identity core.
  HyperBinaryKind zero = word(M2, "cat").power(0, 1);
  // An exponent of 0 cannot travel as such, since a numerator of 0 reads back as 1 and would give
  // the plain word again. The zero power is therefore written as a core with no offsets and the
  // identity's hash. The domain and pod are kept, so the value still has its name after reading.
  HyperBinaryProto m = to_proto(zero);
  EXPECT_EQ(m.hint, 1);
  EXPECT_EQ(m.model, 2);
  EXPECT_EQ(*m.domain, (proto::Domain{0, "animals", 0}));
  EXPECT_EQ(*m.pod, (proto::Pod{"cat", 0, 0}));
  EXPECT_FALSE(m.exponent);
  EXPECT_TRUE(m.offsets.empty());
  EXPECT_EQ(m.stable_hash, identity_hash(M2));
  Result<HyperBinaryKind> back = from_proto(m);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->is<SparseSegmented>());
  EXPECT_TRUE(back->get_if<SparseSegmented>()->is_identity());
  EXPECT_EQ(back->domain(), Domain::from_name("animals"));

  // The same for every node-backed kind raised to 0 (their identity nodes have no recipe).
  const HyperBinaryKind zeros[] = {
      HyperBinaryKind(Set::from_members(seed_of("s", "1"), {word(M1, "a")})).power(0, 1),
      HyperBinaryKind(Sequence::from_members(seed_of("s", "1"), 0, {word(M1, "a")})).power(0, 1),
      HyperBinaryKind(Octopus::from_members(seed_of("s", "1"), {Pod()}, {word(M1, "a")})).power(0, 1),
      HyperBinaryKind(Knot::make(seed_of("s", "1"), {word(M1, "a")})).power(0, 1),
      HyperBinaryKind(Parcel::from_members(seed_of("s", "1"), {word(M1, "a")})).power(0, 1),
      HyperBinaryKind(*Cyclone::make(M1, seed_of("s", "1"), 2)).power(0, 1),
      HyperBinaryKind(Dart::make(seed_of("s", "1"), word(M1, "a"), word(M1, "b"))).power(0, 1),
  };
  // No payload may be set beside the hint 1: the members that led to the identity are not written,
  // and the value comes back without them.
  for (const HyperBinaryKind& z : zeros) {
    SCOPED_TRACE(kind_name(z.kind()));
    HyperBinaryProto w = to_proto(z);
    EXPECT_EQ(w.hint, 1);
    EXPECT_EQ(w.stable_hash, identity_hash(M1));
    EXPECT_FALSE(w.set || w.sequence || w.octopus || w.knot || w.parcel || w.cyclone || w.dart);
  }

  // A node without recipe holding a buffer is written like one with a recipe.
  HyperBinaryKind fixed = Sparkle{LazyNode::from_core(word(M1, "cat").core())};
  // A node without a recipe is not enough for the identity rule; its buffer must be the identity
  // too. This Sparkle holds a real buffer, so it is written by its domain and pod, and the reader
  // computes the same content from them.
  HyperBinaryProto f = to_proto(fixed);
  EXPECT_EQ(f.hint, 0);
  EXPECT_EQ(f.stable_hash, 0u);
  Result<HyperBinaryKind> rebuilt = from_proto(f);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt->stable_hash(), fixed.stable_hash());
}

TEST(Convert, BareCores) {
  SparseSegmented identity = SparseSegmented::identity(M1);
  HyperBinaryProto m = to_proto(identity);
  EXPECT_EQ(m.hint, 1);
  EXPECT_TRUE(m.offsets.empty());
  EXPECT_EQ(m.stable_hash, identity_hash(M1));
  // The identity core takes no offsets bytes: 0801 is the hint, 1001 the model, and 39 opens field
  // 7 as a fixed 64-bit number, followed by the hash in little-endian order.
  EXPECT_EQ(hex(m.encode_to_vec()), fmt::format("08011001{}", hex([&] {
                                                  base::Bytes b;
                                                  b.push_back(0x39);
                                                  base::append_le64(b, identity_hash(M1));
                                                  return b;
                                                }())));

  SparseSegmented core = word(M1, "cat").core();
  HyperBinaryProto c = to_proto(core);
  EXPECT_EQ(hex(c.offsets.view()), hex(core.packed()));
  EXPECT_EQ(c.stable_hash, core.stable_hash());

  // A zero stable_hash is not checked.
  c.stable_hash = 0;
  Result<SparseSegmented> back = sparse_segmented_from_proto(c);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->stable_hash(), core.stable_hash());
  EXPECT_EQ(back->exponent(), Exponent());

  // An all-zero buffer of the right size reads as the identity.
  HyperBinaryProto zeros = message(1, 1);
  // The identity has two accepted spellings, no bytes at all or a full buffer of zeros. Both have
  // the same hash, so the hash check passes for either.
  zeros.offsets = proto::SharedBytes(base::Bytes(offsets_total_byte(M1)));
  zeros.stable_hash = identity_hash(M1);
  Result<SparseSegmented> z = sparse_segmented_from_proto(zeros);
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->is_identity());

  // The message's exponent is not read.
  HyperBinaryProto powered = to_proto(core);
  // A core is finished content, so there is nothing left to raise: the field is ignored and the
  // core reports the default exponent.
  powered.exponent = proto::Exponent{3, 0, 0};
  Result<SparseSegmented> p = sparse_segmented_from_proto(powered);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->exponent(), Exponent());
}

// A Set may leave its model at 0 and take it from its members. The hash is compared with a Set
// built directly from members of that model, so the deduced model has to reach the content and not
// just the accessor.
TEST(Convert, SetOfModelZeroTakesItsMembersModel) {
  HyperBinaryProto m = message(3, 0);
  m.set.emplace().members = {word_message(M2, "a"), word_message(M2, "b")};
  Result<HyperBinaryKind> v = from_proto(m);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->model(), M2);
  EXPECT_EQ(v->stable_hash(), HyperBinaryKind(Set::from_members(Seed128(), {word(M2, "a"), word(M2, "b")})).stable_hash());
}

TEST(Convert, ParcelWeightsAreNormalised) {
  HyperBinaryProto m = message(7, 0);
  m.parcel.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
  // The weights are divided by their sum: 1 and 3 over 4 give 0.25 and 0.75, both exact in binary,
  // so comparing doubles for equality is fine. Parcel::make() gets the raw pair and must reach the
  // same content.
  m.parcel->weights = {1.0, 3.0};
  Result<Parcel> p = parcel_from_payload(m);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->weights);
  EXPECT_EQ(*p->weights, (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(HyperBinaryKind(*p).stable_hash(),
            HyperBinaryKind(Parcel::make(Seed128(), {word(M1, "a"), word(M1, "b")}, {1.0, 3.0})).stable_hash());
  // No weights: a Parcel without weights.
  m.parcel->weights.clear();
  Result<Parcel> q = parcel_from_payload(m);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->weights);
}

TEST(Convert, ExponentsOfKnotsParcelsCyclonesAndDartsAreApplied) {
  // Knot, Parcel and Dart hold no exponent of their own: reading passes it to the parts.
  HyperBinaryProto knot = message(6, 1);
  // The reader raises the finished Knot to 2, as power() would. The exponent then sits on the
  // parts, so writing the value again gives a Knot message without an exponent of its own, equal
  // to that of the Knot raised in process.
  knot.exponent = proto::Exponent{2, 0, 0};
  knot.knot.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
  Result<HyperBinaryKind> k = from_proto(knot);
  ASSERT_TRUE(k.ok());
  HyperBinaryKind want_knot = HyperBinaryKind(Knot::make(Seed128(), {word(M1, "a"), word(M1, "b")})).power(2, 1);
  EXPECT_EQ(k->stable_hash(), want_knot.stable_hash());
  EXPECT_EQ(k->get_if<Knot>()->parts[0].exponent(), (Exponent{2, 1}));
  EXPECT_EQ(hex(to_proto(*k).encode_to_vec()), hex(to_proto(want_knot).encode_to_vec()));

  HyperBinaryProto parcel = message(7, 1);
  parcel.exponent = proto::Exponent{-1, 0, 0};
  parcel.parcel.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
  Result<HyperBinaryKind> p = from_proto(parcel);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->stable_hash(),
            HyperBinaryKind(Parcel::from_members(Seed128(), {word(M1, "a"), word(M1, "b")})).power(-1, 1).stable_hash());

  HyperBinaryProto cyclone = message(8, 1);
  cyclone.exponent = proto::Exponent{3, 0, 0};
  cyclone.cyclone.emplace().period = 8;
  Result<HyperBinaryKind> c = from_proto(cyclone);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->stable_hash(), HyperBinaryKind(*Cyclone::make(M1, Seed128(), 8)).power(3, 1).stable_hash());
  // The exponent changes the content but not the stored period, which stays 8 after raising to 3.
  EXPECT_EQ(c->get_if<Cyclone>()->period, 8u);

  HyperBinaryProto dart = message(9, 0);
  // The model is 0 here, so the Dart takes it from its two ends, and a negative exponent has to
  // turn the Dart around as power() does.
  dart.exponent = proto::Exponent{-2, 0, 0};
  dart.dart.emplace().tail.emplace(word_message(M1, "a"));
  dart.dart->head.emplace(word_message(M1, "b"));
  Result<HyperBinaryKind> d = from_proto(dart);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->stable_hash(),
            HyperBinaryKind(Dart::make(Seed128(), word(M1, "a"), word(M1, "b"))).power(-2, 1).stable_hash());
}

// ---- learners ----

TEST(Convert, BlankLearnerMessage) {
  // Generator hint 3 is chosen so that the size of the saved state can be checked, 24 bytes. Even
  // a blank Learner saves its generator, since later updates depend on where it stands.
  Learner l = blank_learner(M1, 3);
  HyperBinaryProto m = to_proto(l);
  EXPECT_EQ(m.hint, 2);
  EXPECT_EQ(m.model, 1);
  EXPECT_EQ(*m.domain, (proto::Domain{0, "L", 0}));
  EXPECT_EQ(*m.pod, (proto::Pod{"p", 0, 0}));
  EXPECT_FALSE(m.exponent);
  EXPECT_TRUE(m.offsets.empty());
  EXPECT_EQ(m.stable_hash, 0u);
  ASSERT_TRUE(m.learner);
  EXPECT_EQ(m.learner->rng_hint, 3);
  EXPECT_EQ(hex(m.learner->rng_state.view()), hex(l.rng().state_bytes()));
  EXPECT_EQ(m.learner->rng_state.size(), 24u);
  EXPECT_EQ(m.learner->age, 0u);
  EXPECT_TRUE(m.learner->buffer.empty());
  EXPECT_EQ(m.learner->hash, 0u);
  EXPECT_TRUE(m.learner->deferred_data.empty());
  EXPECT_TRUE(m.learner->deferred_weights.empty());

  Result<Learner> back = learner_from_proto(m);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->blank());
  EXPECT_FALSE(back->offsets_mode());
  EXPECT_TRUE(back->rng() == l.rng());
}

// A Learner is written in one of two forms. The list form fills the entries and weights and leaves
// buffer and hash empty; the buffer form does the reverse. The age is present in both, and the
// reader uses what is filled to choose the mode.
TEST(Convert, LearnerModes) {
  Learner list = list_learner();
  HyperBinaryProto m = to_proto(list);
  ASSERT_TRUE(m.learner);
  EXPECT_EQ(m.learner->age, 5u);
  EXPECT_TRUE(m.learner->buffer.empty());
  EXPECT_EQ(m.learner->hash, 0u);
  ASSERT_EQ(m.learner->deferred_data.size(), 3u);
  EXPECT_EQ(m.learner->deferred_data[2].hint, 3);
  EXPECT_EQ(m.learner->deferred_weights, (std::vector<uint64_t>{1, 3, 1}));
  Result<Learner> back = learner_from_proto(m);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->age(), 5u);
  EXPECT_EQ(back->deferred_weights(), list.deferred_weights());
  EXPECT_FALSE(back->offsets_mode());

  Learner spilled = spilled_learner();
  HyperBinaryProto s = to_proto(spilled);
  // The hash in this form belongs to the working buffer, not to the Learner as a whole, and the
  // reader compares it with the buffer's bytes.
  EXPECT_EQ(hex(s.learner->buffer.view()), hex(spilled.working().packed()));
  EXPECT_EQ(s.learner->hash, spilled.working().stable_hash());
  EXPECT_TRUE(s.learner->deferred_data.empty());
  Result<Learner> sb = learner_from_proto(s);
  ASSERT_TRUE(sb.ok());
  EXPECT_TRUE(sb->offsets_mode());
  EXPECT_EQ(sb->age(), spilled.age());
  // The restored generator continues where the saved one stood: the same update follows.
  ASSERT_TRUE(spilled.bundle(word(M1, "next")).ok());
  // Both Learners get the same word after the restore. Equal buffers alone would not give equal
  // hashes here: the update draws from the generator, so its saved state must match as well.
  ASSERT_TRUE(sb->bundle(word(M1, "next")).ok());
  EXPECT_EQ(sb->stable_hash(), spilled.stable_hash());

  // A working buffer that became the identity while the age is above 0: age only.
  Learner zero = Learner::from_parts(M1, seed_of("L", "z"), Rng(RngHint::Philox4x64, 1, 2), 9);
  // The buffer is the identity, which is written as no bytes, so buffer and hash look like those
  // of a blank Learner. The age of 9 is what tells the reader to restore offsets mode; losing it
  // would turn the Learner back into an empty one.
  HyperBinaryProto z = to_proto(zero);
  EXPECT_EQ(z.learner->age, 9u);
  EXPECT_TRUE(z.learner->buffer.empty());
  EXPECT_EQ(z.learner->hash, 0u);
  EXPECT_TRUE(z.learner->deferred_data.empty());
  Result<Learner> zb = learner_from_proto(z);
  ASSERT_TRUE(zb.ok());
  EXPECT_EQ(zb->age(), 9u);
  EXPECT_TRUE(zb->working().is_identity());
  EXPECT_FALSE(zb->has_deferred_data());
  EXPECT_TRUE(zb->offsets_mode());
}

// ---- reader errors ----

struct Refusal {
  // One message that has to be refused, with the exact code and text. Several messages contain two
  // mistakes on purpose: the expected text then records which check comes first.
  const char* what;
  std::function<HyperBinaryProto()> make;
  StatusCode code;
  std::string text;
};

HyperBinaryProto learner_message() { return to_proto(blank_learner(M1, 3)); }
HyperBinaryProto list_learner_message() { return to_proto(list_learner()); }

std::vector<Refusal> refusals() {
  const StatusCode FP = StatusCode::FailedPrecondition;
  const std::string kM1Size = "offsets size does not match model Model64k8bit";
  // Computed once and copied into the cases that need a valid core to spoil. The expected texts
  // below also use its true hash.
  SparseSegmented cat = word(M1, "cat").core();
  return {
      {"hint 10", [] { return message(10, 1); }, FP, "unknown hint: 10"},
      {"hint -1", [] { return message(-1, 1); }, FP, "unknown hint: -1"},
      {"hint INT32_MIN", [] { return message(INT32_MIN, 1); }, FP, "unknown hint: -2147483648"},
      {"sparkle model 0", [] { return message(0, 0); }, FP, "unknown model"},
      {"sparkle model 6", [] { return message(0, 6); }, FP, "unknown model"},
      {"core model -1", [] { return message(1, -1); }, FP, "unknown model"},
      {"learner model 0", [] { return message(2, 0); }, FP, "unknown model"},
      {"octopus model 0", [] { return message(5, 0); }, FP, "unknown model"},
      {"knot model 0 even with parts",
       [] {
         // Unlike a Set, a Knot does not take its model from its parts, so a valid part does not
         // help when the message says 0.
         HyperBinaryProto m = message(6, 0);
         m.knot.emplace().parts = {word_message(M1, "a")};
         return m;
       },
       FP, "unknown model"},
      {"cyclone model 0", [] { return message(8, 0); }, FP, "unknown model"},
      {"missing set payload", [] { return message(3, 1); }, FP, "missing set payload"},
      {"missing sequence payload", [] { return message(4, 1); }, FP, "missing sequence payload"},
      {"missing octopus payload", [] { return message(5, 1); }, FP, "missing octopus payload"},
      {"missing knot payload", [] { return message(6, 1); }, FP, "missing knot payload"},
      {"missing parcel payload", [] { return message(7, 1); }, FP, "missing parcel payload"},
      {"missing cyclone payload", [] { return message(8, 1); }, FP, "missing cyclone payload"},
      {"missing dart payload", [] { return message(9, 1); }, FP, "missing dart payload"},
      {"missing learner payload", [] { return message(2, 1); }, FP, "missing learner payload"},
      {"another kind's payload does not count",
       [] {
         HyperBinaryProto m = message(3, 1);
         // The hint alone decides which payload is looked for. A filled sequence field does not
         // stand in for the set.
         m.sequence.emplace().members = {word_message(M1, "a")};
         return m;
       },
       FP, "missing set payload"},
      {"dart lacking tail and head",
       [] {
         HyperBinaryProto m = message(9, 1);
         m.dart.emplace();
         return m;
       },
       FP, "missing dart tail"},
      {"dart lacking head, tail broken",
       [] {
         HyperBinaryProto m = message(9, 1);
         // Both ends are checked for presence before either is read. The tail has an unknown hint,
         // yet the missing head is what gets reported.
         m.dart.emplace().tail.emplace(message(42, 1));
         return m;
       },
       FP, "missing dart head"},
      {"dart tail error passes unchanged",
       [] {
         HyperBinaryProto m = message(9, 1);
         m.dart.emplace().tail.emplace(message(42, 1));
         // Both ends are broken in the same way with different hints, so the text shows that the
         // tail is read first and that its error ends the reading.
         m.dart->head.emplace(message(43, 1));
         return m;
       },
       FP, "unknown hint: 42"},
      {"dart ends of two models",
       [] {
         HyperBinaryProto m = message(9, 1);
         m.dart.emplace().tail.emplace(word_message(M1, "a"));
         m.dart->head.emplace(word_message(M2, "b"));
         return m;
       },
       FP, "member validation failed?"},
      {"set with no members",
       [] {
         HyperBinaryProto m = message(3, 1);
         m.set.emplace();
         return m;
       },
       FP, "member validation failed?"},
      {"set members of two models",
       [] {
         HyperBinaryProto m = message(3, 1);
         m.set.emplace().members = {word_message(M1, "a"), word_message(M2, "b")};
         return m;
       },
       FP, "member validation failed?"},
      {"the first failing member wins over mixed models",
       [] {
         HyperBinaryProto m = message(4, 1);
         // The models of the first two members differ, but the third cannot be read at all. All
         // members are read before their models are compared, so the third one's error is the one
         // returned.
         m.sequence.emplace().members = {word_message(M1, "a"), word_message(M2, "b"), message(0, 9)};
         return m;
       },
       FP, "unknown model"},
      {"nested member error passes unchanged",
       [] {
         HyperBinaryProto inner = message(7, 1);
         HyperBinaryProto m = message(3, 1);
         m.set.emplace().members = {word_message(M1, "a"), inner};
         return m;
       },
       FP, "missing parcel payload"},
      {"parcel two parts three weights",
       [] {
         HyperBinaryProto m = message(7, 1);
         m.parcel.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
         m.parcel->weights = {1, 1, 1};
         return m;
       },
       StatusCode::Internal, "parcel weights do not pair with parts"},
      {"parcel parts are read before the weights are counted",
       [] {
         HyperBinaryProto m = message(7, 1);
         // There are no parts but one weight, so the counts differ too. The parts are validated
         // first, which gives the member text and not the pairing error.
         m.parcel.emplace().weights = {1};
         return m;
       },
       FP, "member validation failed?"},
      {"parcel negative weight",
       [] {
         HyperBinaryProto m = message(7, 1);
         m.parcel.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
         m.parcel->weights = {1, -1};
         return m;
       },
       FP, "parcel weights must be finite and not negative"},
      {"parcel NaN weight",
       [] {
         HyperBinaryProto m = message(7, 1);
         m.parcel.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
         m.parcel->weights = {std::nan(""), 1};
         return m;
       },
       FP, "parcel weights must be finite and not negative"},
      {"parcel weights summing to 0",
       [] {
         HyperBinaryProto m = message(7, 1);
         m.parcel.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
         // Negative zero is not less than zero, so both weights pass the sign check. The sum is
         // then 0, which cannot be divided by, and the second check refuses it.
         m.parcel->weights = {0, -0.0};
         return m;
       },
       FP, "parcel weights must have a finite sum above zero"},
      {"parcel weights with an infinite sum",
       [] {
         HyperBinaryProto m = message(7, 1);
         m.parcel.emplace().parts = {word_message(M1, "a"), word_message(M1, "b")};
         // Each weight is finite and passes on its own, but the sum overflows to infinity and
         // would turn every normalised weight into 0.
         m.parcel->weights = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
         return m;
       },
       FP, "parcel weights must have a finite sum above zero"},
      {"octopus with more keys than values",
       [] {
         HyperBinaryProto m = message(5, 1);
         m.octopus.emplace().keys = {proto::Pod{"a", 0, 0}, proto::Pod{"b", 0, 0}, proto::Pod()};
         m.octopus->values = {word_message(M1, "a"), word_message(M1, "b")};
         return m;
       },
       FP, "octopus keys and values mismatch: 3 keys, 2 values"},
      {"octopus with no keys",
       [] {
         HyperBinaryProto m = message(5, 1);
         m.octopus.emplace().values = {word_message(M1, "a")};
         return m;
       },
       FP, "octopus keys and values mismatch: 0 keys, 1 values"},
      {"octopus with no values",
       [] {
         HyperBinaryProto m = message(5, 1);
         // One key against no values is a count mismatch as well. The text shows that the values
         // are validated before the counts are compared.
         m.octopus.emplace().keys = {proto::Pod()};
         return m;
       },
       FP, "member validation failed?"},
      {"octopus values of another model than the message",
       [] {
         HyperBinaryProto m = message(5, 2);
         m.octopus.emplace().keys = {proto::Pod()};
         m.octopus->values = {word_message(M1, "a")};
         return m;
       },
       FP, "member validation failed?"},
      {"cyclone period 0",
       [] {
         HyperBinaryProto m = message(8, 1);
         m.cyclone.emplace();
         return m;
       },
       StatusCode::InvalidArgument, "period==0"},
      {"cyclone period 3",
       [] {
         HyperBinaryProto m = message(8, 1);
         m.cyclone.emplace().period = 3;
         return m;
       },
       StatusCode::InvalidArgument, "impossible periodic vector"},
      {"cyclone period 2^b + 1",
       [] {
         HyperBinaryProto m = message(8, 1);
         m.cyclone.emplace().period = 257;
         return m;
       },
       StatusCode::InvalidArgument, "impossible periodic vector"},
      {"cyclone period above 2^b",
       [] {
         HyperBinaryProto m = message(8, 1);
         // 512 is a power of two, so this case tests the upper bound alone: an 8-bit model has 256
         // offsets per segment, and no longer period fits. The cases for 3 and 257 fail because
         // they are not powers of two.
         m.cyclone.emplace().period = 512;
         return m;
       },
       StatusCode::InvalidArgument, "impossible periodic vector"},
      {"cyclone negative period",
       [] {
         HyperBinaryProto m = message(8, 1);
         m.cyclone.emplace().period = -256;
         return m;
       },
       StatusCode::InvalidArgument, "impossible periodic vector"},
      {"wrong stable hash",
       [cat] {
         HyperBinaryProto m = to_proto(cat);
         // In the text, "expect" is the hash computed from the bytes and "found" is the one the
         // message carried. The latter must not be 0, since 0 means that no hash was given and
         // nothing would be compared.
         m.stable_hash = 0x0123456789abcdefull;
         return m;
       },
       FP, fmt::format("inconsistent hash? expect 0x{:016x}, found 0x0123456789abcdef", cat.stable_hash())},
      {"wrong identity hash",
       [] {
         HyperBinaryProto m = message(1, 2);
         m.stable_hash = 1;
         return m;
       },
       FP, fmt::format("inconsistent hash? expect 0x{:016x}, found 0x0000000000000001", identity_hash(M2))},
      {"offsets one byte short",
       [cat] {
         HyperBinaryProto m = to_proto(cat);
         m.offsets = proto::SharedBytes::copy_of(cat.packed().first(cat.packed().size() - 1));
         return m;
       },
       FP, kM1Size},
      {"offsets of another model",
       [] {
         HyperBinaryProto m = message(1, 3);
         m.offsets = to_proto(word(M1, "a").core()).offsets;
         return m;
       },
       FP, "offsets size does not match model Model16m12bit"},
      {"learner invalid rng_state",
       [] {
         HyperBinaryProto m = learner_message();
         m.learner->rng_state = proto::SharedBytes(base::Bytes(5));
         return m;
       },
       FP, "invalid rng_state"},
      {"learner rng_state of another generator",
       [] {
         HyperBinaryProto m = learner_message();
         m.learner->rng_hint = 1;  // xoshiro wants 32 bytes; the state is Philox's 24
         return m;
       },
       FP, "invalid rng_state"},
      {"learner identity buffer",
       [] {
         HyperBinaryProto m = learner_message();
         // A bare core accepts a buffer of zeros as the identity, but a Learner does not. Its
         // writer leaves the buffer empty in that state and relies on the age, so a full buffer of
         // zeros is a form that to_proto() never produces.
         m.learner->buffer = proto::SharedBytes(base::Bytes(offsets_total_byte(M1)));
         m.learner->age = 3;
         return m;
       },
       FP, "identity buffer in offsets mode?"},
      {"learner buffer of the wrong size",
       [] {
         HyperBinaryProto m = learner_message();
         m.learner->buffer = proto::SharedBytes(base::Bytes(7, 1));
         return m;
       },
       FP, kM1Size},
      {"learner inconsistent buffer hash",
       [] {
         HyperBinaryProto m = to_proto(spilled_learner());
         m.learner->hash ^= 1;
         return m;
       },
       FP, "inconsistent buffer hash?"},
      {"learner hash without buffer",
       [] {
         HyperBinaryProto m = learner_message();
         m.learner->hash = 5;
         return m;
       },
       FP, "inconsistent buffer hash?"},
      {"learner deferred data and buffer",
       [] {
         HyperBinaryProto m = list_learner_message();
         // The added buffer comes without its hash. The text shows that having both forms at once
         // is refused before the hash is looked at.
         m.learner->buffer = to_proto(word(M1, "a").core()).offsets;
         return m;
       },
       FP, "deferred_data + buffer both set?"},
      {"learner weights count",
       [] {
         HyperBinaryProto m = list_learner_message();
         m.learner->deferred_weights.pop_back();
         return m;
       },
       FP, "deferred_data/weights length mismatch?"},
      {"learner entry error passes unchanged",
       [] {
         HyperBinaryProto m = list_learner_message();
         m.learner->deferred_data[1] = message(3, 1);
         return m;
       },
       FP, "missing set payload"},
      {"learner weights sum one above age",
       [] {
         HyperBinaryProto m = list_learner_message();
         // The weights still add up to 5 while the age now says 4. The age must equal the sum as
         // long as the entries are kept in a list.
         m.learner->age -= 1;
         return m;
       },
       FP, "age != sum(weights)?"},
      {"learner entry of another model",
       [] {
         HyperBinaryProto m = list_learner_message();
         m.learner->deferred_data[1] = word_message(M2, "x");
         return m;
       },
       FP, "deferred_data model mismatch"},
      {"knot part cannot take the exponent",
       [] {
         HyperBinaryProto m = message(6, 1);
         // Exponents multiply when the Knot passes its own to the parts. The first part can take
         // 2^30, but the second becomes 4 * 2^30 = 2^32, which does not fit. One such part is
         // enough to refuse the whole message.
         m.exponent = proto::Exponent{1 << 30, 0, 0};
         HyperBinaryProto part = word_message(M1, "a");
         part.exponent = proto::Exponent{4, 0, 0};
         m.knot.emplace().parts = {word_message(M1, "b"), part};
         return m;
       },
       FP, "exponent out of range"},
      {"parcel part cannot take the exponent",
       [] {
         HyperBinaryProto m = message(7, 1);
         m.exponent = proto::Exponent{1, 0, 3};
         HyperBinaryProto part = to_proto(Set::from_members(Seed128(), {word(M1, "a")}));
         // The overflow is in the denominator this time: 1/3 of 1/(2^31 - 1) has the denominator
         // 6442450941, and with a numerator of 1 nothing cancels.
         part.exponent = proto::Exponent{1, 0, INT32_MAX};
         m.parcel.emplace().parts = {part};
         return m;
       },
       FP, "exponent out of range"},
      {"dart that cannot invert its tail",
       [] {
         HyperBinaryProto m = message(9, 1);
         HyperBinaryProto tail = word_message(M1, "a");
         // The exponent itself fits and a Sparkle alone could carry it. A Dart's content needs the
         // inverse of its tail, and the inverse of -2^31 is 2^31, one above the largest numerator.
         // The reader refuses it here, because computing the content later has no way to return an
         // error.
         tail.exponent = proto::Exponent{INT32_MIN, 0, 0};
         m.dart.emplace().tail.emplace(tail);
         m.dart->head.emplace(word_message(M1, "b"));
         return m;
       },
       FP, "exponent out of range"},
      {"dart whose powered tail cannot be inverted",
       [] {
         HyperBinaryProto m = message(9, 1);
         // A negative exponent swaps the ends and raises them by its magnitude. The head at -2
         // times 2^30 gives -2^31, which still fits, but it is now the tail and has to be
         // inverted. Checking the product alone would let this message through.
         m.exponent = proto::Exponent{-(1 << 30), 0, 0};
         HyperBinaryProto head = word_message(M1, "b");
         head.exponent = proto::Exponent{-2, 0, 0};  // becomes the tail at -2^31, whose inverse is 2^31
         m.dart.emplace().tail.emplace(word_message(M1, "a"));
         m.dart->head.emplace(head);
         return m;
       },
       FP, "exponent out of range"},
      {"dart made by the power whose own tail cannot be inverted",
       [] {
         // The power makes the inner Dart's tail the Set at -2^31. The outer Dart's recipe only
         // inverts the inner Dart, which never inverts that tail; the inner Dart's own would.
         HyperBinaryProto set = to_proto(Set::from_members(Seed128(), {word(M1, "s")}));
         // Raising by 2^30 takes this -2 to -2^31, again a number that fits until it is inverted.
         // The Set sits two levels down, so the check has to follow the power into the inner Dart.
         set.exponent = proto::Exponent{-2, 0, 0};
         HyperBinaryProto inner = message(9, 1);
         inner.dart.emplace().tail.emplace(set);
         inner.dart->head.emplace(word_message(M1, "h"));
         HyperBinaryProto m = message(9, 1);
         m.exponent = proto::Exponent{-(1 << 30), 0, 0};
         m.dart.emplace().tail.emplace(word_message(M1, "a"));
         m.dart->head.emplace(inner);
         return m;
       },
       FP, "exponent out of range"},
  };
}

TEST(Convert, ReaderRefusals) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.what);
    HyperBinaryProto m = c.make();
    // Through bytes too: what reaches the reader is always a decoded message.
    Result<HyperBinaryProto> decoded = HyperBinaryProto::decode(m.encode_to_vec());
    ASSERT_TRUE(decoded.ok());
    // The whole decoding path is used, so a case whose mistake did not survive encoding would be
    // noticed here as an accepted message.
    Result<HyperBinaryKind> r = from_proto(*decoded);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.text);
    // Inside a Set the error comes out unchanged.
    HyperBinaryProto outer = message(3, 0);
    // The good member comes first, so the reader is already inside the list when it meets the bad
    // one. The outer Set has model 0 and no exponent, which leaves the inner message as the only
    // source of an error.
    outer.set.emplace().members = {word_message(M1, "x"), *decoded};
    Result<HyperBinaryKind> nested = from_proto(outer);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().code, c.code);
    EXPECT_EQ(nested.error().message, c.text);
  }
}

TEST(Convert, ExponentChecksAcceptWhatFits) {
  // A Knot exponent that the parts can take, and a powered Dart that can invert its new tail.
  HyperBinaryProto knot = message(6, 1);
  // 2^29 * -4 is exactly -2^31, the lowest numerator allowed. The Knot does not invert its parts
  // here, so this limit value is accepted.
  knot.exponent = proto::Exponent{1 << 29, 0, 0};
  HyperBinaryProto part = word_message(M1, "a");
  part.exponent = proto::Exponent{-4, 0, 0};
  knot.knot.emplace().parts = {part};
  Result<HyperBinaryKind> k = from_proto(knot);
  ASSERT_TRUE(k.ok()) << k.error().to_string();
  EXPECT_EQ(k->get_if<Knot>()->parts[0].exponent(), (Exponent{INT32_MIN, 1}));

  HyperBinaryProto dart = message(9, 1);
  // The exponent is 1/2. It is applied to the tail before the inversion, so the tail needs the
  // inverse of -2^30, which fits. Checking the tail as it stands in the message would refuse a
  // valid value.
  dart.exponent = proto::Exponent{1, 1, 0};
  HyperBinaryProto tail = word_message(M1, "a");
  tail.exponent = proto::Exponent{INT32_MIN, 0, 0};  // halved to -2^30 before the inversion
  dart.dart.emplace().tail.emplace(tail);
  dart.dart->head.emplace(word_message(M1, "b"));
  Result<HyperBinaryKind> d = from_proto(dart);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_NE(d->stable_hash(), 0u);

  // Direct checks of the walk: a Dart whose tail is a Dart inverts the inner head too.
  HyperBinaryKind bad_head = word(M1, "h").power(INT32_MIN, 1);
  HyperBinaryKind inner = Dart::make(Seed128(), word(M1, "t"), bad_head);
  PowerStep inverse{-1, 1};
  // Inverting a Dart swaps its ends and so asks for the inverse of what was the head, here at
  // -2^31. The Dart itself is valid as long as nobody inverts it, which is why the step is passed
  // in separately from the value.
  EXPECT_FALSE(check_powers(inner, std::span<const PowerStep>(&inverse, 1)).ok());
  EXPECT_TRUE(check_powers(HyperBinaryKind(Dart::make(Seed128(), word(M1, "t"), word(M1, "h"))),
                           std::span<const PowerStep>(&inverse, 1))
                  .ok());
  HyperBinaryProto outer = message(9, 1);
  // The outer Dart inverts its tail, and that tail is the inner Dart. The same failure as in the
  // direct check must therefore come out of the reader, although the inner message can be read by
  // itself.
  outer.dart.emplace().tail.emplace(to_proto(inner));
  outer.dart->head.emplace(word_message(M1, "x"));
  Result<HyperBinaryKind> o = from_proto(outer);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message, "exponent out of range");
}

// Computes the content of the value and of every value inside it.
void hash_everything(const HyperBinaryKind& v) {
  (void)v.stable_hash();
  // Going into the children matters because a recipe may use a part in another power than the
  // part's own. The part's own content would then never have been computed.
  for_each_child(v, hash_everything);
}

// Random nested messages with extreme exponents: whatever the readers accept computes its
// content without stopping and reads back from its own message to the same content; what they
// refuse for its exponents is refused with the exponent text.
class MessageMaker {
 public:
  explicit MessageMaker(uint32_t seed) : rng_(seed) {}

  HyperBinaryProto make(int depth) {
    static const int32_t kHints[] = {0, 1, 3, 4, 6, 7, 8, 9};
    // At depth 0 only a Sparkle or a bare core is made, which ends the recursion. Learner and
    // Octopus are not among the hints. The model is 1 throughout, so mixed models cannot occur and
    // the exponents are left as the one reason for a refusal.
    int32_t hint = depth == 0 ? (pick(2) ? 0 : 1) : kHints[pick(8)];
    HyperBinaryProto m = message(hint, 1);
    // A core's exponent would be ignored by its reader. The cores made here have no offsets and
    // are therefore the identity, with a hash of 0 that is not compared.
    if (hint != 1) m.exponent = exponent();
    m.pod = proto::Pod{"w" + std::to_string(pick(4)), 0, 0};
    auto list = [&] {
      std::vector<HyperBinaryProto> out;
      // Makes one to three members. An empty list would be refused as a failed member validation
      // and spoil the count of exponent refusals. The bound is drawn once, before the first member
      // takes its own numbers from the generator.
      for (uint32_t i = 0, n = 1 + pick(3); i < n; ++i) out.push_back(make(depth - 1));
      return out;
    };
    switch (hint) {
      case 3: m.set.emplace().members = list(); break;
      case 4: m.sequence.emplace().members = list(); break;
      case 6: m.knot.emplace().parts = list(); break;
      case 7: m.parcel.emplace().parts = list(); break;
      // The period is one of 1, 2, 4 up to 256, the powers of two that fit the 8-bit model, so the
      // period is never a reason for refusal.
      case 8: m.cyclone.emplace().period = 1 << pick(9); break;
      case 9:
        m.dart.emplace().tail.emplace(make(depth - 1));
        m.dart->head.emplace(make(depth - 1));
        break;
      default: break;
    }
    return m;
  }

 private:
  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }
  std::optional<proto::Exponent> exponent() {
    // Each of these fits by itself. Nesting multiplies them, and the results fall close to the
    // limits on both sides: 2^30 * -2 = -2^31 still fits, while 2^30 * 2 = 2^31 does not. A third
    // of the messages get no exponent, so that some deep trees stay valid.
    static const proto::Exponent kExponents[] = {
        {2, 0, 0},          {-1, 0, 0},        {-2, 0, 0},      {1, 1, 0},      {1 << 30, 0, 0},
        {-(1 << 30), 0, 0}, {INT32_MIN, 0, 0}, {INT32_MAX, 0, 0}, {1, 30, 0},   {3, 0, INT32_MAX},
        {INT32_MIN, 1, 0},  {-3, 0, 2},
    };
    if (pick(3) == 0) return std::nullopt;
    return kExponents[pick(std::size(kExponents))];
  }
  // The standard fixes the output of this engine for a given seed, and pick() uses a plain
  // remainder, so the same messages are made on each run and a failing index can be repeated.
  std::mt19937 rng_;
};

TEST(Convert, ExtremeExponentsNeverReachAStop) {
  MessageMaker maker(20240607);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    HyperBinaryProto m = maker.make(4);
    Result<HyperBinaryKind> v = from_proto(m);
    if (!v.ok()) {
      ++refused;
      // The generator makes messages that are valid apart from their exponents. Another text here
      // would mean that a reader refuses something it should take, or that it reports an exponent
      // problem under a wrong name.
      EXPECT_EQ(v.error().message, "exponent out of range") << v.error().to_string();
      continue;
    }
    ++accepted;
    uint64_t hash = 0;
    try {
      // The root's hash alone would not do. A Dart inside a Dart may be used only in inverted
      // form, so its own content is asked for separately by hash_everything(). A stop in either
      // call means that the reader let through an exponent that cannot be computed.
      hash = v->stable_hash();
      hash_everything(*v);
    } catch (const base::Stop& s) {
      ADD_FAILURE() << "content stopped: " << s.message();
      continue;
    }
    // The value is written after its whole tree was computed, and what comes back must still give
    // the same hash. This also shows that powers moved into the parts by the first reading are not
    // applied a second time.
    Result<HyperBinaryKind> again = from_proto(to_proto(*v));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->stable_hash(), hash);
  }
  // Without these limits the test could pass by refusing nearly everything or by never meeting a
  // bad exponent. They have to be looked at again when the seed, the depth or the table of
  // exponents changes.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 100);
}

TEST(Convert, MembersFromProto) {
  // An empty list is an error and not an empty result, so the composites that use this function
  // cannot end up without a member to take a model from.
  Result<std::vector<HyperBinaryKind>> none = members_from_proto({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "member validation failed?");
  Result<std::vector<HyperBinaryKind>> two = members_from_proto({word_message(M1, "a"), word_message(M1, "b")});
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].pod(), Pod::from_word("b"));
}

TEST(Convert, DeeplyNestedSetsReadBack) {
  // The decoder allows 100 levels below the top: 49 Sets around one Sparkle.
  HyperBinaryKind v = word(M1, "core");
  // Each Set adds two levels, its payload and the member message inside it. 49 Sets put the
  // Sparkle at level 98 and its domain and pod at 99. One more Set would push those two to 101,
  // past what the decoder allows.
  for (int i = 0; i < 49; ++i) v = HyperBinaryKind(Set::from_members(Seed128(), {v}));
  base::Bytes bytes = to_proto(v).encode_to_vec();
  Result<HyperBinaryProto> decoded = HyperBinaryProto::decode(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  Result<HyperBinaryKind> back = from_proto(*decoded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->stable_hash(), v.stable_hash());
}

}  // namespace hv_types_convert_test
}  // namespace quorvane::hv::types
