/*
 * Checks how a LearnerPool travels as a message: learner_pool_to_proto writes its settings, the
 * bytes are compared with hand-written ones, and learner_pool_from_proto builds a pool from them
 * again. A pool read back holds settings only, so init must run on it before its members can be
 * compared with those of the source pool. The last test feeds in bad settings, which end in one of
 * three ways: a default value, an error Result or a stop.
 */
#include "quorvane/hv/types/learner_pool.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"

#include <string>

#include "quorvane/hv/sparkle.h"

namespace quorvane::hv::types {
namespace hv_types_learner_pool_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

// Takes the model and hint as raw integers so that tests can pass values outside the declared
// ones. The member domain stays unset.
proto::LearnerPoolProto message(int32_t model, int32_t hint, uint32_t total) {
  proto::LearnerPoolProto m;
  m.model = model;
  m.rng_hint = hint;
  m.total = total;
  return m;
}

TEST(LearnerPoolMessage, WritesTheMetadata) {
  // Bytes written out by hand: model (08), rng_hint (10), member_domain (1a, a Domain message:
  // prefix 08, name 12, id 19 + fixed64), total (20).
  struct Row {
    Model model;
    Domain domain;
    int32_t hint;
    uint32_t total;
    const char* bytes;
  };
  // Total 65536 is 4 << 14, hence the varint 80 80 04. A default Domain writes no 1a field at all,
  // while a prefix with an empty name still does (1a 02 08 03).
  const Row rows[] = {
      {Model::MODEL_1M_10BIT, Domain::from_name("pool"), 3, 65536, "08 02 10 03 1a 06 12 04 70 6f 6f 6c 20 80 80 04"},
      {M1, Domain(), 1, 1, "08 01 10 01 20 01"},
      {M1, Domain::from_id(0x1234ABCD), 4, 7, "08 01 10 04 1a 09 19 cd ab 34 12 00 00 00 00 20 07"},
      {Model::MODEL_4G_16BIT, Domain::from_prefix_and_name(DomainPrefix::LISP, "sym"), 2, UINT32_MAX,
       "08 05 10 02 1a 07 08 04 12 03 73 79 6d 20 ff ff ff ff 0f"},
      {M1, Domain::from_prefix_and_name(DomainPrefix::NLP, ""), 3, 2, "08 01 10 03 1a 02 08 03 20 02"},
  };
  for (const Row& r : rows) {
    LearnerPool pool = LearnerPool::make(r.model, r.domain, r.hint, r.total);
    proto::LearnerPoolProto m = learner_pool_to_proto(pool);
    EXPECT_EQ(m.encode_to_vec(), hex(r.bytes)) << r.bytes;
    // Read back: the same metadata, not initialised.
    Result<LearnerPool> back = learner_pool_from_proto(m);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->model(), r.model);
    EXPECT_EQ(back->rng_hint(), r.hint);
    EXPECT_EQ(back->total(), r.total);
    EXPECT_EQ(back->member_domain(), r.domain);
    EXPECT_FALSE(back->initialized());
    // Writing the pool read back must give the same message, so reading dropped no field.
    EXPECT_EQ(learner_pool_to_proto(*back), m);
  }
}

TEST(LearnerPoolMessage, ReadPoolBuildsTheSameRoster) {
  LearnerPool pool = LearnerPool::make(M1, Domain::from_name("pool"), 3, 5);
  Result<proto::LearnerPoolProto> decoded =
      proto::LearnerPoolProto::decode(learner_pool_to_proto(pool).encode_to_vec());
  ASSERT_TRUE(decoded.ok());
  Result<LearnerPool> back = learner_pool_from_proto(*decoded);
  ASSERT_TRUE(back.ok());
  // The message carries no members, so each pool builds its own from the same model, domain, hint
  // and total.
  pool.init();
  back->init();
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(back->member(i)->pod(), pool.member(i)->pod());
    EXPECT_EQ(back->member(i)->domain(), pool.member(i)->domain());
  }
}

TEST(LearnerPoolMessage, ReadRefusals) {
  // The domain rules of the hypervector messages: an undeclared prefix reads as the default.
  proto::LearnerPoolProto odd = message(1, 1, 3);
  // The name "x" and id 5 are dropped together with the undeclared prefix 9.
  odd.member_domain = proto::Domain{9, "x", 5};
  EXPECT_EQ(learner_pool_from_proto(odd)->member_domain(), Domain());
  odd.member_domain = proto::Domain{};
  EXPECT_EQ(learner_pool_from_proto(odd)->member_domain(), Domain());

  // Hint 0 names no generator: refused here instead of at the first init.
  Result<LearnerPool> zero_hint = learner_pool_from_proto(message(1, 0, 3));
  ASSERT_FALSE(zero_hint.ok());
  EXPECT_EQ(zero_hint.error().to_string(), "FailedPrecondition: unknown RNG hint: 0");

  struct Row {
    int32_t model, hint;
    uint32_t total;
    const char* stop;
  };
  // The model is checked first, then the hint, then the total: {0, 9, 0} is wrong in all three and
  // stops on the model. {1, 0, 0} does not stop, because hint 0 returns its error before the total
  // is looked at.
  for (const Row& r : {Row{0, 1, 3, "unknown model"}, Row{6, 1, 3, "unknown model"}, Row{-1, 1, 3, "unknown model"},
                       Row{1, 5, 3, "unknown RNG hint"}, Row{1, -1, 3, "unknown RNG hint"},
                       Row{1, 1, 0, "zero-member pool?"}, Row{0, 9, 0, "unknown model"},
                       Row{1, 9, 0, "unknown RNG hint"},
                       Row{1, 0, 0, "<no stop>"}})
    EXPECT_EQ(stop_message([&] { (void)learner_pool_from_proto(message(r.model, r.hint, r.total)); }), r.stop)
        << r.model << " " << r.hint << " " << r.total;
}

}  // namespace hv_types_learner_pool_test
}  // namespace quorvane::hv::types
