/*
 * Checks bind, which adds the offsets of its operands segment by segment modulo the model's range,
 * and bundle, in which each segment of the result comes from one of the members. The expected
 * values come from hand-worked constants, from algebraic laws such as x bound with its inverse
 * being the identity, or from driving the kernel's BundleWriter directly. Random cores cover every
 * model, while cores with one repeated value show which member a segment was taken from. Operands
 * of mixed models, an empty bind and a wrong weight count must stop with a fixed message.
 */
#include "quorvane/hv/bind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/testing/stop_testing.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/kernels/bind.h"
#include "quorvane/hv/testing/offsets_testing.h"

namespace quorvane::hv {
namespace hv_bind_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

using testing::random_core;

// Gives every segment the same offset, so a bind can be worked out by hand and a bundled segment
// names the member it came from.
SparseSegmented constant_core(Model m, uint32_t value) {
  return SparseSegmented::from_offsets(m, std::vector<uint32_t>(segment_size(m), value));
}

// ---- bind

TEST(Bind, KnownAnswers) {
  // 200 + 100 = 300, which wraps modulo 256 to 44. All segments are alike, so checking segment 7
  // stands for the rest.
  auto a = constant_core(M1, 200), b = constant_core(M1, 100);
  SparseSegmented ab[] = {a, b};
  EXPECT_EQ(bind_direct(Domain(), Pod(), ab).offset(7), 44u);
  // 65535 + 1 wraps to 0 in 16 bits in every segment, and a result of zeros must be recognised as
  // the identity.
  auto c = constant_core(Model::MODEL_4G_16BIT, 65535), d = constant_core(Model::MODEL_4G_16BIT, 1);
  SparseSegmented cd[] = {c, d};
  EXPECT_TRUE(bind_direct(Domain(), Pod(), cd).is_identity());
}

TEST(Bind, IdentityCommutativityAndInverse) {
  for (Model m : kAllModels) {
    auto x = random_core(m, 1), y = random_core(m, 2);
    SparseSegmented xi[] = {x, SparseSegmented::identity(m)};
    EXPECT_EQ(bind_direct(Domain(), Pod(), xi).stable_hash(), x.stable_hash());
    SparseSegmented xy[] = {x, y}, yx[] = {y, x};
    EXPECT_EQ(bind_direct(Domain(), Pod(), xy).stable_hash(), bind_direct(Domain(), Pod(), yx).stable_hash());
    // The exponent -1/1 negates each offset modulo the range, so the sum is 0 everywhere.
    SparseSegmented inv[] = {x, x.apply_exponent(-1, 1)};
    auto r = bind_direct(Domain(), Pod(), inv);
    EXPECT_TRUE(r.is_identity());
    // The identity is held as an empty packed buffer, not as a buffer of zeros, so callers reading
    // packed() must expect no bytes.
    EXPECT_TRUE(r.packed().empty());
    // Binding x with itself k times adds each offset k times, which has to agree with raising x to
    // k/1.
    SparseSegmented xx[] = {x, x}, xxx[] = {x, x, x};
    EXPECT_EQ(bind_direct(Domain(), Pod(), xx).stable_hash(), x.apply_exponent(2, 1).stable_hash());
    EXPECT_EQ(bind_direct(Domain(), Pod(), xxx).stable_hash(), x.apply_exponent(3, 1).stable_hash());
  }
}

TEST(BindDirect, OneCoreNoCoreAndMixedModels) {
  auto x = random_core(M1, 3);
  // An exponent other than the default shows that a single operand passes its exponent on, while
  // two operands yield the default one. The domain and pod come from the arguments in both cases.
  x.set_exponent({3, 2});
  Domain d = Domain::from_name("d");
  Pod p = Pod::from_word("p");
  SparseSegmented one[] = {x};
  auto r = bind_direct(d, p, one);
  EXPECT_EQ(base::to_hex(r.packed()), base::to_hex(x.packed()));
  EXPECT_EQ(r.stable_hash(), x.stable_hash());
  EXPECT_EQ(r.exponent(), (Exponent{3, 2}));
  EXPECT_EQ(r.domain(), d);
  EXPECT_EQ(r.pod(), p);
  SparseSegmented two[] = {x, x};
  auto r2 = bind_direct(d, p, two);
  EXPECT_EQ(r2.exponent(), Exponent());
  // M1 offsets have 8 bits, so doubling wraps under the mask 255: 200 becomes 400 & 255 = 144.
  EXPECT_EQ(r2.offsets()[0], (x.offsets()[0] * 2) & 255);
  EXPECT_EQ(stop_message([] { (void)bind_direct(Domain(), Pod(), {}); }), "bind: no operands");
  SparseSegmented mixed[] = {x, random_core(Model::MODEL_1M_10BIT, 1)};
  EXPECT_EQ(stop_message([&] { (void)bind_direct(Domain(), Pod(), mixed); }), "model mismatch");
  // The larger model comes first here, so the check must hold whichever operand sets the model to
  // compare with.
  SparseSegmented bigger_first[] = {random_core(Model::MODEL_1M_10BIT, 1), x};
  EXPECT_EQ(stop_message([&] { (void)bind_direct(Domain(), Pod(), bigger_first); }), "model mismatch");
}

TEST(BindContents, StreamsValuesAndChecksModels) {
  auto x = random_core(M1, 5), y = random_core(M1, 6);
  // The identity adds nothing, so the three values must give the same bytes as binding x and y
  // alone.
  std::vector<HyperBinaryKind> values = {x, y, SparseSegmented::identity(M1)};
  SparseSegmented xy[] = {x, y};
  EXPECT_EQ(base::to_hex(bind_contents(M1, values)), base::to_hex(bind_direct(Domain(), Pod(), xy).packed()));
  values.push_back(random_core(Model::MODEL_16M_12BIT, 1));
  EXPECT_EQ(stop_message([&] { (void)bind_contents(M1, values); }), "model mismatch");
}

// ---- bundle

std::vector<HyperBinaryKind> labelled_members(Model m, size_t k) {
  // Member i holds the value i + 1 in all its segments, so no member looks like the identity's 0.
  std::vector<HyperBinaryKind> v;
  for (size_t i = 0; i < k; ++i) v.push_back(constant_core(m, uint32_t(i + 1)));
  return v;
}

// The kernel's bundle of the members' buffers.
base::Bytes kernel_bundle(Model m, const Seed128& seed, const std::vector<HyperBinaryKind>& members,
                          std::span<const double> weights = {}) {
  base::Bytes out(offsets_total_byte(m));
  BundleWriter writer(m, seed.high(), seed.low(), members.size(), weights, out);
  // next_takes() is asked for each member in list order before core() is read, so a member it
  // declines is not computed here. finish() comes after the last member.
  for (const HyperBinaryKind& v : members)
    if (writer.next_takes()) writer.take(v.core().packed());
  writer.finish();
  return out;
}

TEST(Bundle, IsTheKernelsBundleOfTheContents) {
  for (Model m : kAllModels) {
    std::vector<HyperBinaryKind> members = {random_core(m, 1), random_core(m, 2), random_core(m, 3)};
    // The two raw halves are told apart in the core's labels below: the high half 77 comes back as
    // the domain id and the low half 88 as the pod seed.
    Seed128 seed = Seed128::from_raw(77, 88);
    base::Bytes a = bundle_offsets(m, seed, members, std::nullopt);
    EXPECT_EQ(base::to_hex(a), base::to_hex(kernel_bundle(m, seed, members)));
    std::vector<double> w = {0.5, 0.25, 0.25};
    EXPECT_EQ(base::to_hex(bundle_offsets(m, seed, members, w)), base::to_hex(kernel_bundle(m, seed, members, w)));
    auto core = bundle_core(m, seed, members);
    EXPECT_EQ(base::to_hex(core.packed()), base::to_hex(a));
    EXPECT_EQ(core.domain().id, 77u);
    EXPECT_EQ(core.pod().seed, 88u);
    EXPECT_EQ(core.exponent(), Exponent());
  }
}

TEST(Bundle, SingleMemberIsCopiedWhateverTheSeed) {
  for (Model m : kAllModels) {
    auto x = random_core(m, 8);
    std::vector<HyperBinaryKind> one = {x};
    // With one member there is nothing to choose between, so the seed must not influence the
    // bytes.
    EXPECT_EQ(bundle_offsets(m, Seed128::from_raw(1, 2), one, std::nullopt), base::Bytes(x.packed().begin(), x.packed().end()));
    EXPECT_EQ(base::to_hex(bundle_core(m, Seed128::from_raw(1, 2), one).packed()), base::to_hex(x.packed()));
    // A lone identity is copied as it is stored, so the result is an empty buffer. A bundle of no
    // members instead returns a full buffer of zeros.
    std::vector<HyperBinaryKind> id = {SparseSegmented::identity(m)};
    EXPECT_TRUE(bundle_offsets(m, Seed128::from_raw(9, 9), id, std::nullopt).empty());
  }
}

TEST(Bundle, NoMembersIsTheIdentity) {
  // M1 has 256 segments of one byte each, hence 256 zero bytes.
  EXPECT_EQ(bundle_offsets(M1, Seed128::from_raw(1, 2), {}, std::nullopt), base::Bytes(256, 0));
  EXPECT_TRUE(bundle_core(M1, Seed128::from_raw(1, 2), {}).is_identity());
}

TEST(Bundle, ZeroWeightMemberIsNeverComputed) {
  std::atomic<int> runs{0};
  // The recipe counts its own runs, so reading this member's content anywhere in the bundle would
  // show up in runs. It captures runs by reference, so the counter has to outlive the node.
  Sparkle counted{LazyNode::with_recipe(M1, Domain(), Pod(), Exponent(), [&](const LazyNode&) {
    ++runs;
    return constant_core(M1, 9);
  })};
  std::vector<HyperBinaryKind> members = {constant_core(M1, 1), counted, constant_core(M1, 2)};
  base::Bytes b = bundle_offsets(M1, Seed128::from_raw(1, 1), members, std::vector<double>{0.5, 0.0, 0.5});
  // Unpacking the bytes shows how the segments were shared: weights 0.5, 0 and 0.5 give 128
  // segments each to the members valued 1 and 2. That fills all 256, leaving none for the value 9.
  std::vector<uint32_t> offsets(256);
  for (uint32_t s = 0; s < 256; ++s) offsets[s] = get_offset(M1, b, s);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 1u), 128);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 2u), 128);
  EXPECT_EQ(runs.load(), 0);
}

TEST(Bundle, ChecksMembersAgainstItsModelAndWeightCount) {
  std::vector<HyperBinaryKind> mixed = {random_core(M1, 1), random_core(Model::MODEL_4G_16BIT, 1)};
  EXPECT_EQ(stop_message([&] { (void)bundle_offsets(M1, Seed128(), mixed, std::nullopt); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { (void)bundle_core(M1, Seed128(), mixed); }), "model mismatch");
  std::vector<HyperBinaryKind> small = {random_core(M1, 1)};
  // The model argument is what members are checked against, so even a lone member, which would
  // otherwise just be copied, is refused when it differs.
  EXPECT_EQ(stop_message([&] { (void)bundle_offsets(Model::MODEL_4G_16BIT, Seed128(), small, std::nullopt); }),
            "model mismatch");
  EXPECT_EQ(stop_message([&] {
              (void)bundle_offsets(M1, Seed128(), labelled_members(M1, 2), std::vector<double>{1.0});
            }),
            "members and weights mismatch");
}

}  // namespace hv_bind_test
}  // namespace quorvane::hv
