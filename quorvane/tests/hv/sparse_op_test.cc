/*
 * Checks the small object that joins a model with a seeded random generator. The seed is kept as
 * two raw numbers and stays fixed, while each draw moves the generator on. Draws through the
 * object and through its exposed generator come from one stream. Size queries depend on the model
 * alone and are where an unknown model is refused.
 */
#include "quorvane/hv/sparse_op.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include "base/stop.h"

namespace quorvane::hv {
namespace hv_sparse_op_test {

TEST(SparseOperation, KeepsItsConstructionSeed) {
  SparseOperation so(Model::MODEL_64K_8BIT, 0, 0, RngHint::Philox4x64);
  EXPECT_EQ(so.seed(), Seed128::zero());
  EXPECT_EQ(so.model(), Model::MODEL_64K_8BIT);
  EXPECT_EQ(so.rng_hint(), RngHint::Philox4x64);

  const uint64_t hi = Domain::from_name("x").id, lo = Pod::from_word("y").seed;
  SparseOperation named(Model::MODEL_1M_10BIT, hi, lo, RngHint::PcgDxsm);
  EXPECT_EQ(named.seed().high(), hi);
  EXPECT_EQ(named.seed().low(), lo);
  // Only the numbers were passed in, so the seed cannot know the name, word, prefix or prewired
  // value they came from.
  EXPECT_TRUE(named.seed().domain.name.empty());
  EXPECT_TRUE(named.seed().pod.word.empty());
  EXPECT_EQ(named.seed().domain.prefix, DomainPrefix::UNKNOWN);
  EXPECT_EQ(named.seed().pod.prewired, Prewired::UNKNOWN);
  (void)named.uint64();
  (void)named.uint64();
  // The two draws above advance the generator but must not alter the reported seed.
  EXPECT_EQ(named.seed(), Seed128::from_raw(hi, lo));
}

TEST(SparseOperation, DrawsFollowTheGenerator) {
  for (RngHint h : {RngHint::Xoshiro256pp, RngHint::PcgDxsm, RngHint::Philox4x64, RngHint::Xoroshiro128pp}) {
    SparseOperation a(Model::MODEL_4G_16BIT, 1, 2, h), b(Model::MODEL_4G_16BIT, 1, 2, h);
    Rng ref(h, 1, 2);
    for (int i = 0; i < 9; ++i) {
      const uint64_t v = a.uint64();
      EXPECT_EQ(v, ref.next_u64());
      EXPECT_EQ(v, b.uint64());
    }
  }
  // The known answers of the generators come through unchanged.
  SparseOperation so(Model::MODEL_64K_8BIT, 1, 2, RngHint::Philox4x64);
  EXPECT_EQ(so.uint64(), 0x46FDF329C224985Eu);
  // This draw goes straight to the generator and takes the second word, so uint64() continues with
  // the third. A copy of the generator would repeat words instead.
  EXPECT_EQ(so.generator().next_u64(), 0x49EBD8A28E9EC134u);
  EXPECT_EQ(so.uint64(), 0x528E3EF07E630D40u);
}

TEST(SparseOperation, ReportsModelSizes) {
  struct Row {
    Model m;
    uint64_t card, width;
    double sparsity;
  };
  // With b bits per offset, cardinality is 2^b, width is its square and sparsity its inverse: 256,
  // 65536 and 1/256 = 0.00390625. Powers of two are exact in a double, so plain equality is right.
  // The last width, 2^32, needs 64 bits.
  const Row rows[] = {
      {Model::MODEL_64K_8BIT, 256, 65536, 0.00390625},
      {Model::MODEL_1M_10BIT, 1024, 1048576, 0.0009765625},
      {Model::MODEL_16M_12BIT, 4096, 16777216, 0.000244140625},
      {Model::MODEL_256M_14BIT, 16384, 268435456, 0.00006103515625},
      {Model::MODEL_4G_16BIT, 65536, 4294967296ull, 0.0000152587890625},
  };
  for (const auto& r : rows) {
    SparseOperation so(r.m, 1, 2, RngHint::Philox4x64);
    EXPECT_EQ(so.cardinality(), r.card);
    EXPECT_EQ(so.width(), r.width);
    EXPECT_EQ(so.sparsity(), r.sparsity);
  }
}

TEST(SparseOperation, Failures) {
  EXPECT_EQ(stop_message([] { SparseOperation so(Model::MODEL_64K_8BIT, 1, 2, RngHint::Unknown); }),
            "unknown RNG hint");
  // An unknown generator stops construction, but an unknown model is accepted and stops only when
  // a size is asked for.
  SparseOperation so(Model::MODEL_UNKNOWN, 1, 2, RngHint::Philox4x64);
  EXPECT_EQ(stop_message([&] { (void)so.width(); }), "invalid model");
  EXPECT_EQ(stop_message([&] { (void)so.cardinality(); }), "invalid model");
  EXPECT_EQ(stop_message([&] { (void)so.sparsity(); }), "invalid model");
}

}  // namespace hv_sparse_op_test
}  // namespace quorvane::hv
