#include "base/boxed.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace base {
namespace boxed_test {

// A type that holds a box of itself, as a Dart holds its ends.
struct Node {
  std::string label;
  Boxed<Node> next;
  bool operator==(const Node&) const = default;
};

TEST(Boxed, ReadsLikeAnOptional) {
  Boxed<std::string> b;
  EXPECT_FALSE(b.has_value());
  EXPECT_FALSE(b);
  EXPECT_EQ(b.get_or_emplace(), "");
  EXPECT_TRUE(b);
  b.emplace("x");
  EXPECT_EQ(*b, "x");
  EXPECT_EQ(b->size(), 1u);
  b.get_or_emplace() += "y";  // keeps the held value
  EXPECT_EQ(*b, "xy");
  b = std::nullopt;
  EXPECT_FALSE(b);
  b = std::string("z");
  EXPECT_EQ(*b, "z");
  b.reset();
  EXPECT_FALSE(b);
}

TEST(Boxed, CopiesAreDeepMovesTakeTheValue) {
  Node chain{"a", Node{"b", Node{"c", {}}}};
  Node copy = chain;
  EXPECT_EQ(copy, chain);
  copy.next->next->label = "changed";
  EXPECT_EQ(chain.next->next->label, "c");
  EXPECT_NE(copy, chain);
  const Node* inner = &*chain.next;
  Node moved = std::move(chain);
  EXPECT_EQ(&*moved.next, inner);  // the same heap value, not a copy
  EXPECT_FALSE(chain.next);        // NOLINT(bugprone-use-after-move): a moved-from box is empty
  copy = moved;
  EXPECT_EQ(copy, moved);
  copy = copy;  // self-assignment keeps the value
  EXPECT_EQ(copy, moved);
}

TEST(Boxed, EqualityComparesPresenceThenValue) {
  struct Case {
    Boxed<int> a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true}, {{1}, {}, false}, {{}, {1}, false}, {{1}, {1}, true}, {{1}, {2}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

}  // namespace boxed_test
}  // namespace base
