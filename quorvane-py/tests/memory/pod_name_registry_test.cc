// The pod names a store's put registers, by domain.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane_py/memory/pod_name_registry.h"

namespace quorvane_py::memory {
namespace memory_pod_name_registry_test {

using Names = std::vector<std::string>;

TEST(PodNameRegistry, ListsEachDomainsNamesOnceInByteOrder) {
  PodNameRegistry r;
  uint64_t seed = 100;
  for (const char* w : {"pear", "Apple", "apple", "", "\xc3\xa9t\xc3\xa9", "pear", "~", ""}) r.insert(7, ++seed, w);
  r.insert(8, 1, "other");
  // Byte-wise: "" < "Apple" < "apple" < "pear" < "~" < the two-byte lead 0xC3.
  EXPECT_EQ(r.names(7), (Names{"", "Apple", "apple", "pear", "~", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(r.names(8), (Names{"other"}));
  EXPECT_EQ(r.names(9), Names{});
}

TEST(PodNameRegistry, EraseDropsEmptiedDomainsAndIgnoresMissingAddresses) {
  PodNameRegistry r;
  r.insert(1, 10, "a");
  r.insert(1, 11, "b");
  r.insert(2, 10, "c");
  r.erase(1, 10);
  r.erase(1, 99);
  r.erase(3, 10);
  EXPECT_EQ(r.names(1), (Names{"b"}));
  EXPECT_EQ(r.domain_count(), 2u);
  r.erase(1, 11);
  EXPECT_EQ(r.domain_count(), 1u);
  EXPECT_EQ(r.names(1), Names{});
  r.clear();
  EXPECT_EQ(r.domain_count(), 0u);
  EXPECT_EQ(r.names(2), Names{});
}

TEST(PodNameRegistry, EachAddressKeepsTheNameItWasLastPutWith) {
  PodNameRegistry r;
  // Two pods given by number share the empty name: forgetting one keeps it for the other.
  r.insert(1, 5, "");
  r.insert(1, 6, "");
  r.erase(1, 5);
  EXPECT_EQ(r.names(1), (Names{""}));
  // An address put again under another word is named by that word only.
  r.insert(1, 6, "six");
  EXPECT_EQ(r.names(1), (Names{"six"}));
  r.insert(1, 6, "six");
  r.erase(1, 6);
  EXPECT_EQ(r.names(1), Names{});
  EXPECT_EQ(r.domain_count(), 0u);
}

}  // namespace memory_pod_name_registry_test
}  // namespace quorvane_py::memory
