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
  for (const char* w : {"pear", "Apple", "apple", "", "\xc3\xa9t\xc3\xa9", "pear", "~"}) r.insert(7, w);
  r.insert(8, "other");
  // Byte-wise: "" < "Apple" < "apple" < "pear" < "~" < the two-byte lead 0xC3.
  EXPECT_EQ(r.names(7), (Names{"", "Apple", "apple", "pear", "~", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(r.names(8), (Names{"other"}));
  EXPECT_EQ(r.names(9), Names{});
}

TEST(PodNameRegistry, EraseDropsEmptiedDomainsAndIgnoresMissingNames) {
  PodNameRegistry r;
  r.insert(1, "a");
  r.insert(1, "b");
  r.insert(2, "c");
  r.erase(1, "a");
  r.erase(1, "never");
  r.erase(3, "never");
  EXPECT_EQ(r.names(1), (Names{"b"}));
  EXPECT_EQ(r.domain_count(), 2u);
  r.erase(1, "b");
  EXPECT_EQ(r.domain_count(), 1u);
  EXPECT_EQ(r.names(1), Names{});
  r.clear();
  EXPECT_EQ(r.domain_count(), 0u);
  EXPECT_EQ(r.names(2), Names{});
}

}  // namespace memory_pod_name_registry_test
}  // namespace quorvane_py::memory
