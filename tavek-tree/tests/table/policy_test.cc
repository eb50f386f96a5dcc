/*
 * Checks how a per-level policy answers for a level: from its own entry while the list reaches
 * that far, and from the last entry beyond it. Filter entries are followed one step further, into
 * the bloom construction settings made from them. A policy with no entries has no last one to fall
 * back on, so asking it for a level must raise a stop.
 */
#include "tavek/tree/table/policy.h"

#include <gtest/gtest.h>

namespace tavek::tree::table {
namespace table_policy_test {

TEST(Policy, OneEntryAnswersEveryLevel) {
  const auto sizes = policy_all_u32(4096);
  const auto ratios = policy_all_f32(0.75f);
  const auto lz4 = policy_all_u8<CompressionPolicy>(1);
  const auto pins = policy_all_zero_u8<PinningPolicy>();
  for (size_t level : {size_t(0), size_t(1), size_t(6), size_t(1000)}) {
    EXPECT_EQ(sizes.get(level), 4096u);
    EXPECT_EQ(ratios.get(level), 0.75f);
    EXPECT_EQ(lz4.get(level), 1);
    EXPECT_EQ(pins.get(level), 0);
  }
}

TEST(Policy, LastEntryCarriesOn) {
  const RestartIntervalPolicy p{16, 8, 4};
  // The list ends at index 2, so levels 3, 6 and SIZE_MAX all give 4. SIZE_MAX also catches
  // arithmetic such as level + 1, which would wrap to 0 and pick 16.
  const std::vector<std::pair<size_t, uint8_t>> cases = {{0, 16}, {1, 8}, {2, 4}, {3, 4}, {6, 4}, {SIZE_MAX, 4}};
  for (auto [level, want] : cases) EXPECT_EQ(p.get(level), want) << level;
}

TEST(Policy, FilterEntriesBecomeBloomPolicies) {
  const FilterPolicy p{FilterPolicyEntry::false_positive_rate(0.0001f), FilterPolicyEntry::bits_per_key(10.0f)};
  EXPECT_EQ(p.get(0).bloom_policy(), BloomConstructionPolicy::false_positive_rate(0.0001f));
  for (size_t level : {1, 2, 6}) EXPECT_EQ(p.get(level).bloom_policy(), BloomConstructionPolicy::bits_per_key(10.0f));
  // No filter: bits per key 0, which the table writer takes as "register no keys".
  EXPECT_EQ(FilterPolicyEntry::none().bloom_policy(), BloomConstructionPolicy::bits_per_key(0.0f));
  // The kind decides, not the stored number: the 5.0 must not come through as five bits per key.
  EXPECT_EQ((FilterPolicyEntry{FilterPolicyEntry::None, 5.0f}).bloom_policy().param, 0.0f);
}

TEST(Policy, EmptyPolicyStops) {
  const BlockSizePolicy empty(std::vector<uint32_t>{});
  try {
    (void)empty.get(0);
    // Reached only if get returned a value instead of stopping.
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "policy should not be empty");
  }
}

}  // namespace table_policy_test
}  // namespace tavek::tree::table
