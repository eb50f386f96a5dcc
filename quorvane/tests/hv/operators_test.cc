/*
 * Checks bind, inverse, bundle, release, replace and template_ by reading the segment offsets of
 * their results and comparing them with sums worked out here. `word` makes the operands,
 * `offsets_of` reads their offsets, and `combine` gives the expected sum modulo 2^b. Offsets are
 * compared instead of objects because a Knot, a Dart, a Parcel and a bare core can hold the same
 * content in different kinds. The last test lists the messages with which unusable operands stop.
 */
#include "quorvane/hv/operators.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <string>
#include <vector>

#include "base/stop.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_operators_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;
using Offsets = std::vector<uint32_t>;

HyperBinaryKind word(Model m, const char* w) { return Sparkle::from_word(m, Domain::from_name("ops"), w); }
Offsets offsets_of(const HyperBinary& v) { return v.core().offsets(); }

// Per segment sum of k_i * x_i modulo 2^b: the reference bind.
Offsets combine(Model m, std::initializer_list<std::pair<int64_t, const HyperBinary*>> terms) {
  Offsets r(segment_size(m), 0);
  for (auto [k, v] : terms) {
    Offsets o = offsets_of(*v);
    // The sum is signed and 64 bits wide, so a negative factor works too: at 8 bits, -1 * 3 gives
    // -3, and masking with 255 leaves 253. Masking after each term keeps the running value in
    // range.
    for (size_t i = 0; i < r.size(); ++i) r[i] = uint32_t((int64_t(r[i]) + k * int64_t(o[i])) & segment_mask(m));
  }
  return r;
}

TEST(Bind, SumsOffsetsOnEveryModel) {
  for (Model m : kAllModels) {
    HyperBinaryKind a = word(m, "a"), b = word(m, "b");
    Knot ab = bind({a, b});
    EXPECT_EQ(offsets_of(HyperBinaryKind(ab)), combine(m, {{1, &a}, {1, &b}})) << model_debug_name(m);
    EXPECT_EQ(offsets_of(HyperBinaryKind(ab)), offsets_of(HyperBinaryKind(bind({b, a}))));
    // Binding a value with itself doubles each offset and wraps: at 8 bits, 200 becomes 400 & 255
    // = 144. A template role is the same doubling.
    EXPECT_EQ(offsets_of(bind_pair(a, a)), combine(m, {{2, &a}}));
    EXPECT_EQ(offsets_of(template_role(a)), combine(m, {{2, &a}}));
    HyperBinaryKind id = SparseSegmented::identity(m);
    EXPECT_EQ(offsets_of(HyperBinaryKind(bind({a, id}))), offsets_of(a));
    // Each offset plus its negation is 0 modulo 2^b, which is the identity.
    EXPECT_TRUE(HyperBinaryKind(bind({a, inverse(a)})).core().is_identity());
    // This form of bind is given no seed, so the Knot carries domain id 0 and pod seed 0.
    EXPECT_EQ(ab.node->domain().id, 0u);
    EXPECT_EQ(ab.node->pod().seed, 0u);
  }
}

TEST(Inverse, KeepsTheKind) {
  HyperBinaryKind a = word(M1, "a");
  HyperBinaryKind s = Set::from_members(Seed128::zero(), {a});
  HyperBinaryKind core = a.core();
  // A Sparkle, a Set and a bare core each keep their kind when inverted, and every offset o
  // becomes 2^b - o, with 0 staying 0.
  for (const HyperBinaryKind* v : {&a, &s, &core}) {
    HyperBinaryKind inv = inverse(*v);
    EXPECT_EQ(inv.kind(), v->kind());
    EXPECT_EQ(offsets_of(inv), combine(M1, {{-1, v}}));
  }
  Learner l = Learner::make(M1, Seed128::zero(), -1, &a);
  HyperBinaryKind li = inverse(HyperBinaryKind(l));
  // A Learner is the exception to the kept kind: its inverse comes back as a plain core.
  EXPECT_TRUE(li.is<SparseSegmented>());
  EXPECT_EQ(offsets_of(li), combine(M1, {{-1, &a}}));
}

TEST(Bundle, EqualShares) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Parcel p = bundle(Seed128(Domain::from_name("d"), Pod::from_word("p")), {a, b});
  EXPECT_FALSE(p.weights.has_value());
  EXPECT_EQ(p.node->domain(), Domain::from_name("d"));
  Offsets o = offsets_of(HyperBinaryKind(p)), oa = offsets_of(a), ob = offsets_of(b);
  int from_a = 0, from_b = 0;
  for (size_t i = 0; i < o.size(); ++i) {
    // Each segment is copied whole from one member, so no offset may appear that neither member
    // has there.
    ASSERT_TRUE(o[i] == oa[i] || o[i] == ob[i]);
    // A segment where a and b agree counts for both, so the two totals can add up to more than
    // 256.
    from_a += o[i] == oa[i];
    from_b += o[i] == ob[i];
  }
  // Two equal shares of 256 segments are 128 each. Agreeing segments can only raise a count, hence
  // a lower bound and not equality.
  EXPECT_GE(from_a, 128);
  EXPECT_GE(from_b, 128);
  std::vector<HyperBinaryKind> members{a, b};
  // The choice of segments follows from the seed and the members alone, so computing the core
  // directly with the same seed must repeat it.
  EXPECT_EQ(o, bundle_core(M1, Seed128(Domain::from_name("d"), Pod::from_word("p")), members).offsets());
}

TEST(Release, BindingTheRoleGivesTheComposite) {
  for (Model m : kAllModels) {
    HyperBinaryKind role = word(m, "role"), filler = word(m, "filler");
    HyperBinaryKind composite = bind_pair(role, filler);
    Dart d = release(composite, role);
    // The role is the tail and the composite the head. The Dart's content is head minus tail, so
    // binding the role again restores the composite.
    EXPECT_TRUE(HyperBinaryKind::equal(d.tail(), role));
    EXPECT_TRUE(HyperBinaryKind::equal(d.head(), composite));
    EXPECT_EQ(d.node->domain().id, 0u);
    EXPECT_EQ(offsets_of(HyperBinaryKind(bind({HyperBinaryKind(d), role}))), offsets_of(composite));
    // Released with the filler's role, a Knot of two gives back the filler.
    EXPECT_EQ(offsets_of(HyperBinaryKind(d)), offsets_of(filler));
  }
}

TEST(Replace, SingleAndMany) {
  HyperBinaryKind x = word(M1, "x"), old_v = word(M1, "old"), new_v = word(M1, "new");
  // The old value is subtracted and the new one added: x + old - old + new leaves x + new.
  Knot r = replace_single(HyperBinaryKind(bind({x, old_v})), old_v, new_v);
  EXPECT_EQ(offsets_of(HyperBinaryKind(r)), offsets_of(HyperBinaryKind(bind({x, new_v}))));

  std::vector<Replacement> reps;
  reps.push_back({old_v, new_v});
  std::vector<HyperBinaryKind> darts = replacement_darts(reps);
  ASSERT_EQ(darts.size(), 1u);
  ASSERT_TRUE(darts[0].is<Dart>());
  // Each replacement becomes a Dart from the old value to the new one, so its content is new minus
  // old.
  EXPECT_EQ(offsets_of(darts[0]), combine(M1, {{1, &new_v}, {-1, &old_v}}));

  // One replacement: the Parcel of one Dart is that Dart.
  HyperBinaryKind tmpl = bind_pair(x, old_v);
  Knot one = replace(tmpl, Seed128(Domain::from_name("r"), Pod()), reps);
  ASSERT_EQ(one.parts.size(), 2u);
  // The second part stays a Parcel even for a single Dart, and it, not the Knot, carries the seed
  // passed to replace.
  EXPECT_TRUE(one.parts[1].is<Parcel>());
  EXPECT_EQ(one.parts[1].domain(), Domain::from_name("r"));
  EXPECT_EQ(offsets_of(HyperBinaryKind(one)), offsets_of(HyperBinaryKind(bind({x, new_v}))));

  // Two replacements: the template bound with the bundle of both Darts.
  HyperBinaryKind old2 = word(M1, "old2"), new2 = word(M1, "new2");
  std::vector<Replacement> two{{old_v, new_v}, {old2, new2}};
  Knot both = replace(tmpl, Seed128::zero(), two);
  // The reference points into `both`, which has to outlive it.
  const Parcel& p = *both.parts[1].get_if<Parcel>();
  ASSERT_EQ(p.parts.size(), 2u);
  // With two Darts each segment takes its shift from just one of them, so the result is no plain
  // substitution: where the second Dart is chosen, the segment holds x + old + new2 - old2. The
  // expected value is therefore rebuilt from the Parcel itself.
  EXPECT_EQ(offsets_of(HyperBinaryKind(both)), offsets_of(HyperBinaryKind(bind({tmpl, both.parts[1]}))));
}

TEST(Template, ParcelOfDoubledRoles) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b");
  Parcel t = template_(Seed128(Domain::from_name("t"), Pod()), {a, b});
  ASSERT_EQ(t.parts.size(), 2u);
  EXPECT_TRUE(t.parts[0].is<Knot>());
  EXPECT_EQ(offsets_of(t.parts[0]), combine(M1, {{2, &a}}));
  EXPECT_EQ(offsets_of(t.parts[1]), combine(M1, {{2, &b}}));
  EXPECT_EQ(t.node->domain(), Domain::from_name("t"));
  // A bare core taken as a role is bound with its own copy.
  HyperBinaryKind core = a.core();
  Parcel c = template_(Seed128::zero(), {core});
  ASSERT_EQ(c.parts.size(), 1u);
  // A Parcel of one member has that member's content, so all its offsets can be compared with the
  // doubled role.
  EXPECT_EQ(offsets_of(HyperBinaryKind(c)), combine(M1, {{2, &a}}));
}

TEST(Operators, Stops) {
  HyperBinaryKind a = word(M1, "a"), b10 = word(Model::MODEL_1M_10BIT, "b");
  struct Row {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // The capturing rows hold references to `a` and `b10`, so they must run while both are alive. In
  // the last row each replacement is consistent in itself; only the two together mix models.
  const Row rows[] = {
      {"bind of nothing", [] { bind({}); }, "Knot: no parts"},
      {"bundle of nothing", [] { bundle(Seed128::zero(), {}); }, "no members?"},
      {"bundle of mixed models", [&] { bundle(Seed128::zero(), {a, b10}); }, "inconsistent model"},
      {"template of nothing", [] { template_(Seed128::zero(), {}); }, "no members?"},
      {"template of mixed models", [&] { template_(Seed128::zero(), {a, b10}); }, "inconsistent model"},
      {"replace with nothing", [&] { replace(a, Seed128::zero(), {}); }, "no members?"},
      {"replace with mixed models", [&] { replace(a, Seed128::zero(), {{a, a}, {b10, b10}}); }, "inconsistent model"},
  };
  for (const Row& r : rows) EXPECT_EQ(stop_message(r.call), r.message) << r.what;
}

}  // namespace hv_operators_test
}  // namespace quorvane::hv
