#include "quorvane/hv/posting_index.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/similarity.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_posting_index_test {

HyperBinaryKind identity(Model m, uint64_t seed) { return Sparkle::from_seed(m, Domain::from_name("members"), seed); }
HyperBinaryKind address(Model m, const std::string& w) { return Sparkle::from_word(m, Domain::from_name("addr"), w); }

// A core that agrees with `base` in exactly `agree` segments (the first ones) and differs in
// every other segment.
SparseSegmented agreeing(const HyperBinary& base, uint32_t agree) {
  std::vector<uint32_t> offsets = base.core().offsets();
  const uint32_t mask = segment_mask(base.model());
  for (size_t s = agree; s < offsets.size(); ++s) offsets[s] = (offsets[s] + 1) & mask;
  return SparseSegmented::from_offsets(base.model(), offsets);
}

// Every count, the maximum and the touched list checked against the overlap kernel, member by
// member: an independent count of agreeing segments.
void expect_matches_brute_force(PostingIndex& index, const std::vector<HyperBinaryKind>& members,
                                const HyperBinary& addr) {
  const uint32_t max = index.max_overlap(addr);
  uint32_t want_max = 0;
  std::vector<std::pair<uint32_t, uint32_t>> want_touched;
  for (uint32_t id = 0; id < members.size(); ++id) {
    const uint32_t want = overlap(members[id], addr);
    EXPECT_EQ(index.count(id), want) << "member " << id;
    want_max = std::max(want_max, want);
    if (want != 0) want_touched.emplace_back(id, want);
  }
  EXPECT_EQ(max, want_max);
  EXPECT_EQ(index.touched(), want_touched);
  // The levels a descent reads: the members at the largest count, and every lower count's
  // members grouped by count, ascending.
  std::vector<uint32_t> want_top;
  for (uint32_t id = 0; id < members.size(); ++id)
    if (index.count(id) == max) want_top.push_back(id);
  EXPECT_EQ(index.members_at(max), want_top);
  const PostingIndex::Levels below = index.members_below(max);
  ASSERT_EQ(below.first.size(), size_t(max) + 1);
  EXPECT_EQ(below.first.front(), 0u);
  EXPECT_EQ(below.ids.size(), members.size() - want_top.size());
  EXPECT_EQ(below.first.back(), below.ids.size());
  for (uint32_t t = 0; t < max; ++t) {
    for (uint32_t i = below.first[t]; i < below.first[t + 1]; ++i) {
      EXPECT_EQ(index.count(below.ids[i]), t) << "member " << below.ids[i];
      if (i > below.first[t]) {
        EXPECT_LT(below.ids[i - 1], below.ids[i]);
      }
    }
  }
}

TEST(PostingIndex, CountsMatchTheOverlapOfEveryMember) {
  struct Row {
    Model model;
    uint32_t members;
  };
  // Model 1 with many members puts several ids on most positions; the others cover both
  // layouts (dense for 1 and 2, sorted runs for 3 to 5).
  for (const Row& r : {Row{Model::MODEL_64K_8BIT, 600}, Row{Model::MODEL_1M_10BIT, 120},
                       Row{Model::MODEL_16M_12BIT, 60},
                       Row{Model::MODEL_256M_14BIT, 20}, Row{Model::MODEL_4G_16BIT, 6}}) {
    SCOPED_TRACE(model_code(r.model));
    PostingIndex index(r.model, r.members);
    std::vector<HyperBinaryKind> members;
    for (uint32_t i = 0; i < r.members; ++i) {
      members.push_back(identity(r.model, 1000 + i));
      EXPECT_EQ(index.insert(members.back()), i);
    }
    EXPECT_EQ(index.size(), r.members);
    for (const char* w : {"a", "b", "c"}) expect_matches_brute_force(index, members, address(r.model, w));
    // A member's own identity, and cores sharing a known number of segments with one.
    expect_matches_brute_force(index, members, members[r.members / 2]);
    expect_matches_brute_force(index, members, agreeing(members[1], 17));
    expect_matches_brute_force(index, members, SparseSegmented::identity(r.model));
    EXPECT_EQ(index.epoch(), 6u);
  }
}

// Identities drawn from their seeds count exactly as their cores inserted one by one: laid out
// at once (an empty dense index, Philox4x64), or through the pending identities (another
// generator, a sparse model, an index that holds members already).
TEST(PostingIndex, DrawnIdentitiesCountAsTheirCores) {
  struct Row {
    Model model;
    RngHint hint;
    uint32_t before;  // members inserted one by one first
    uint32_t drawn;
  };
  const Domain domain = Domain::from_name("members");
  for (const Row& r : {Row{Model::MODEL_64K_8BIT, RngHint::Philox4x64, 0, 301}, Row{Model::MODEL_1M_10BIT, RngHint::Philox4x64, 0, 37},
                       Row{Model::MODEL_64K_8BIT, RngHint::Xoshiro256pp, 0, 50}, Row{Model::MODEL_16M_12BIT, RngHint::Philox4x64, 0, 20},
                       Row{Model::MODEL_64K_8BIT, RngHint::Philox4x64, 3, 40}}) {
    SCOPED_TRACE(testing::Message() << model_code(r.model) << " " << rng_hint_code(r.hint) << " " << r.before);
    PostingIndex index(r.model, r.before + r.drawn);
    std::vector<HyperBinaryKind> members;
    std::vector<std::pair<uint64_t, uint64_t>> seeds;
    for (uint32_t i = 0; i < r.before + r.drawn; ++i) {
      const uint64_t pod = 1000 + i;
      members.push_back(SparseSegmented::from_packed(r.model, domain, Pod::from_seed(pod),
                                                     random_offsets(r.model, r.hint, domain.id, pod)));
      if (i < r.before) {
        index.insert(members.back());
      } else {
        seeds.emplace_back(domain.id, pod);
      }
    }
    index.insert_drawn(r.hint, seeds);
    EXPECT_EQ(index.size(), r.before + r.drawn);
    for (const char* w : {"a", "b"}) expect_matches_brute_force(index, members, address(r.model, w));
    expect_matches_brute_force(index, members, members[r.before + r.drawn / 2]);
    expect_matches_brute_force(index, members, agreeing(members.back(), 33));
  }
  // With the process's generator the drawn identities are the members' Sparkles.
  PostingIndex index(Model::MODEL_64K_8BIT, 20);
  std::vector<HyperBinaryKind> members;
  std::vector<std::pair<uint64_t, uint64_t>> seeds;
  for (uint64_t pod = 1; pod <= 20; ++pod) {
    members.push_back(Sparkle::from_seed(Model::MODEL_64K_8BIT, domain, pod));
    seeds.emplace_back(domain.id, pod);
  }
  index.insert_drawn(default_rng_hint(), seeds);
  expect_matches_brute_force(index, members, members[4]);
  expect_matches_brute_force(index, members, address(Model::MODEL_64K_8BIT, "c"));
}

// Sorted runs where many members share an offset: stretches of equal entries inside the
// window a lookup compares, at its ends, longer than it or wholly outside it, offsets above
// 2^15 and at the top, and offsets no member has.
TEST(PostingIndex, RunsWithLongStretchesOfOneOffset) {
  for (Model m : {Model::MODEL_16M_12BIT, Model::MODEL_4G_16BIT}) {
    SCOPED_TRACE(model_code(m));
    const uint32_t mask = segment_mask(m), n = segment_size(m);
    // Member groups by id % 4; the last two groups' offsets come in two flavours by member.
    auto offset = [&](uint32_t member, uint32_t s) -> uint32_t {
      switch (member % 4) {
        case 0: return (mask / 2 + 1 + (s & 3)) & mask;
        case 1: return mask;
        case 2: return member < 48 ? s & 0xFF : (mask / 2 + 0x100) & mask;
        default: return member < 48 ? mask / 2 : s & 0xFF;
      }
    };
    for (uint32_t count : {48u, 96u}) {
      PostingIndex index(m, count);
      std::vector<HyperBinaryKind> members;
      for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint32_t> o(n);
        for (uint32_t s = 0; s < n; ++s) o[s] = offset(i, s);
        members.push_back(SparseSegmented::from_offsets(m, o));
        index.insert(members.back());
      }
      // Addresses taking each group's offset in turn, the ones between, and none of them.
      for (uint32_t shift : {0u, 1u, 2u, 3u}) {
        std::vector<uint32_t> a(n);
        for (uint32_t s = 0; s < n; ++s) a[s] = offset((s + shift) % 4 + (s % 8 < 4 ? 0 : 48), s);
        expect_matches_brute_force(index, members, SparseSegmented::from_offsets(m, a));
        for (uint32_t s = 0; s < n; ++s) a[s] = (a[s] + 1 + shift) & mask;
        expect_matches_brute_force(index, members, SparseSegmented::from_offsets(m, a));
      }
      expect_matches_brute_force(index, members, members[count - 1]);
    }
    // Skewed runs, where the equal entries lie wholly before or after the window around the
    // place a uniform offset would sit, the window's entries on both sides of 2^15 at model 5.
    struct Group {
      uint32_t offset;  // scaled from 16 bits to the model's
      uint32_t members;
    };
    const std::vector<std::vector<Group>> skewed = {
        {{0x7000, 12}, {0x7800, 30}, {0x9000, 54}},
        {{0x1000, 40}, {0x8800, 40}, {0x9000, 16}},
    };
    const uint32_t scale = 16 - sparsity_bits(m);
    for (const auto& groups : skewed) {
      std::vector<HyperBinaryKind> members;
      for (const Group& g : groups)
        for (uint32_t i = 0; i < g.members; ++i)
          members.push_back(SparseSegmented::from_offsets(m, std::vector<uint32_t>(n, g.offset >> scale)));
      PostingIndex index(m, uint32_t(members.size()));
      for (const HyperBinaryKind& v : members) index.insert(v);
      for (const Group& g : groups)
        for (uint32_t o : {g.offset >> scale, (g.offset >> scale) + 1})
          expect_matches_brute_force(index, members, SparseSegmented::from_offsets(m, std::vector<uint32_t>(n, o)));
    }
  }
}

TEST(PostingIndex, FullAgreementOfAModelFiveIdentityIsCounted) {
  // 65,536 agreeing segments: one more than a 16-bit count could hold.
  PostingIndex index(Model::MODEL_4G_16BIT, 3);
  std::vector<HyperBinaryKind> members;
  for (uint64_t seed : {7, 8, 9}) {
    members.push_back(identity(Model::MODEL_4G_16BIT, seed));
    index.insert(members.back());
  }
  EXPECT_EQ(index.max_overlap(members[2]), 65536u);
  EXPECT_EQ(index.count(2), 65536u);
  EXPECT_LE(index.count(0), 16u);
}

TEST(PostingIndex, InsertsAfterQueriesJoinTheIndex) {
  for (Model m : {Model::MODEL_64K_8BIT, Model::MODEL_16M_12BIT}) {
    SCOPED_TRACE(model_code(m));
    PostingIndex index(m, 2);
    std::vector<HyperBinaryKind> members;
    auto add = [&](uint64_t seed) {
      members.push_back(identity(m, seed));
      return index.insert(members.back());
    };
    EXPECT_EQ(add(1), 0u);
    EXPECT_EQ(add(2), 1u);
    expect_matches_brute_force(index, members, members[0]);
    // Beyond the reserved count, several at once, after a query: all merged in id order.
    EXPECT_EQ(add(3), 2u);
    EXPECT_EQ(add(4), 3u);
    EXPECT_EQ(add(1), 4u);  // the same identity twice: both ids count
    expect_matches_brute_force(index, members, members[0]);
    EXPECT_EQ(index.count(4), segment_size(m));
    expect_matches_brute_force(index, members, agreeing(members[3], 40));
    // Identities far from uniform: all offsets 0, and all offsets 2^b - 1.
    members.push_back(SparseSegmented::identity(m));
    index.insert(members.back());
    members.push_back(SparseSegmented::from_offsets(m, std::vector<uint32_t>(segment_size(m), segment_mask(m))));
    index.insert(members.back());
    expect_matches_brute_force(index, members, members[5]);
    expect_matches_brute_force(index, members, members[6]);
    expect_matches_brute_force(index, members, agreeing(members[6], 9));
  }
}

TEST(PostingIndex, IdsPastSixteenBitsJoinLaidOutLists) {
  // 65,536 members fit 16-bit ids; the 65,537th, inserted after a query, widens the lists.
  const Model m = Model::MODEL_64K_8BIT;
  PostingIndex index(m, 65536);
  std::vector<HyperBinaryKind> members;
  for (uint32_t i = 0; i < 65536; ++i) {
    members.push_back(identity(m, i));
    index.insert(members.back());
  }
  expect_matches_brute_force(index, members, members[65535]);
  EXPECT_EQ(index.count(65535), 256u);
  members.push_back(identity(m, 7));  // the same identity as member 7
  EXPECT_EQ(index.insert(members.back()), 65536u);
  expect_matches_brute_force(index, members, members[7]);
  EXPECT_EQ(index.count(7), 256u);
  EXPECT_EQ(index.count(65536), 256u);
  expect_matches_brute_force(index, members, address(m, "a"));
}

TEST(PostingIndex, NewIndexAndUnknownIdsReadZero) {
  PostingIndex index(Model::MODEL_64K_8BIT, 4);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.epoch(), 0u);
  EXPECT_EQ(index.count(0), 0u);
  EXPECT_EQ(index.max_overlap(address(Model::MODEL_64K_8BIT, "a")), 0u);
  EXPECT_TRUE(index.touched().empty());
  index.insert(identity(Model::MODEL_64K_8BIT, 1));
  EXPECT_EQ(index.count(0), 0u);  // not touched by any query yet
  EXPECT_EQ(index.count(99), 0u);
}

TEST(PostingIndex, EpochWrapClearsStampsAndKeepsCountsRight) {
  const Model m = Model::MODEL_64K_8BIT;
  PostingIndex index(m, 3);
  std::vector<HyperBinaryKind> members;
  for (uint64_t seed : {1, 2, 3}) {
    members.push_back(identity(m, seed));
    index.insert(members.back());
  }
  // Epoch 1: member 0 counts all 256 segments.
  expect_matches_brute_force(index, members, members[0]);
  EXPECT_EQ(index.count(0), 256u);
  index.set_epoch_for_testing(UINT32_MAX - 1);
  expect_matches_brute_force(index, members, members[2]);
  EXPECT_EQ(index.epoch(), UINT32_MAX);
  // The query after 2^32 - 1 starts again at epoch 1 with every stamp cleared: member 0's
  // stamp from the first epoch 1 no longer passes for a current one.
  expect_matches_brute_force(index, members, agreeing(members[1], 100));
  EXPECT_EQ(index.epoch(), 1u);
  EXPECT_EQ(index.count(1), 100u);
  EXPECT_LT(index.count(0), 256u);
  expect_matches_brute_force(index, members, members[2]);
  EXPECT_EQ(index.epoch(), 2u);
}

TEST(PostingIndex, Stops) {
  PostingIndex index(Model::MODEL_64K_8BIT, 1);
  EXPECT_EQ(stop_message([&] { index.insert(identity(Model::MODEL_1M_10BIT, 1)); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { index.max_overlap(address(Model::MODEL_1M_10BIT, "a")); }), "model mismatch");
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.epoch(), 0u);
  // Postings are numbered in 32 bits: 65,536 model-5 members would need 2^32 of them.
  EXPECT_EQ(stop_message([] { PostingIndex(Model::MODEL_4G_16BIT, 65536); }),
            "posting index too large: 65536 members of model 5");
  EXPECT_EQ(stop_message([] { PostingIndex(Model::MODEL_64K_8BIT, 1u << 24); }),
            "posting index too large: 16777216 members of model 1");
  EXPECT_EQ(stop_message([] { PostingIndex(Model::MODEL_UNKNOWN, 1); }), "invalid model");
}

TEST(PostingIndex, DenseModelTwoStaysCompact) {
  // The starts of 2^20 position lists (4 MiB) plus one 32-bit id per posting.
  PostingIndex index(Model::MODEL_1M_10BIT, 300);
  for (uint64_t i = 0; i < 300; ++i) index.insert(identity(Model::MODEL_1M_10BIT, i));
  index.max_overlap(address(Model::MODEL_1M_10BIT, "a"));
  const size_t want = (size_t(1) << 20) * 4 + 300 * 1024 * 4 + 300 * 12;
  EXPECT_LE(index.memory_bytes(), want);
  EXPECT_GE(index.memory_bytes(), (size_t(1) << 20) * 4);
}

}  // namespace hv_posting_index_test
}  // namespace quorvane::hv
