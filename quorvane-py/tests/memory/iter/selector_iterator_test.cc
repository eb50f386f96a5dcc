// The selector iterator observed through an embedded interpreter: iterations abandoned in every
// state release what they hold. Built with the address sanitizer, the leak checker at exit
// reports anything an abandoned iteration kept (its stack, its selector, its share of the view).
#include <string>

#include <gtest/gtest.h>

#include "quorvane_py/frame/module.h"
#include "quorvane_py/submodules.h"
#include "quorvane_py/testing/interpreter.h"

namespace quorvane_py::memory::iter {
namespace memory_iter_selector_iterator_test {

using testing::outcome;
using testing::run;

class SelectorIteratorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Ref root = module_new("quorvane_rs");
    hv_module_init(root.get());
    memory_module_init(root.get());
    testing::set_global("hv", PyObject_GetAttrString(root.get(), "hv"));
    testing::set_global("memory", PyObject_GetAttrString(root.get(), "memory"));
    ASSERT_TRUE(run("import gc\n"
                    "store = memory.InMemory()\n"
                    "words = ['apple', 'banana', 'cherry']\n"
                    "for w in words:\n"
                    "    store.put(memory.Chunk(hv.Sparkle(1, 'fruits', w), note=w))\n"
                    "store.put(memory.Chunk(hv.Set(hv.Seed128(hv.Domain('b'), hv.Pod('b')),\n"
                    "    *[hv.Sparkle(1, 'fruits', w) for w in words])))\n"
                    "def selectors():\n"
                    "    return [memory.by_item_domain('fruits'),\n"
                    "            memory.nns(memory.set_members(memory.by_item_key('b', 'b'))),\n"
                    "            memory.joiner(memory.by_item_key('fruits', 'apple'), memory.by_item_key('x', 'y')),\n"
                    "            memory.range_sel(memory.by_item_domain('fruits'), 1, 1)]\n"
                    "def abandon(opener, steps):\n"
                    "    taken = 0\n"
                    "    v = opener()\n"
                    "    for s in selectors():\n"
                    "        it = memory.lazy_selector_iter(v, s)\n"
                    "        for _ in range(steps):\n"
                    "            try:\n"
                    "                next(it)\n"
                    "                taken += 1\n"
                    "            except StopIteration:\n"
                    "                break\n"
                    "            except Exception:\n"
                    "                pass\n"
                    "    v.discard()  # the last iteration still holds its share of the view\n"
                    "    return taken\n"));
  }
};

TEST_F(SelectorIteratorTest, AbandonedIterationsReleaseEverything) {
  // Not started, suspended at each pick, past an error, exhausted; read and mutable views.
  EXPECT_EQ(outcome("[abandon(store.new_view, n) for n in range(6)]"), "[0, 4, 6, 8, 8, 8]");
  EXPECT_EQ(outcome("[abandon(store.new_mutable_view, n) for n in range(6)]"), "[0, 4, 6, 8, 8, 8]");
  // Each view's lock went with its iterations: the store takes a mutable view again.
  EXPECT_EQ(outcome("store.new_mutable_view().discard()"), "None");
}

TEST_F(SelectorIteratorTest, AStopInsideTheSelectionLeavesNothingBehind) {
  EXPECT_EQ(outcome("[next(memory.lazy_selector_iter(memory.InMemory(4).new_view(), memory.by_item_domain('d')))"
                    " for _ in range(3)]"),
            "PanicException: ItemMemoryKey: unsupported model Model256m14bit");
}

TEST_F(SelectorIteratorTest, IterationsInACycleGoWithTheCollector) {
  ASSERT_TRUE(run("v = store.new_view()\n"
                  "it = memory.lazy_selector_iter(v, memory.by_item_domain('fruits'))\n"
                  "next(it)\n"
                  "cycle = [it]\n"
                  "cycle.append(cycle)\n"
                  "del it, cycle\n"
                  "gc.collect()\n"
                  "v.discard()\n"
                  "del v\n"));
  EXPECT_EQ(outcome("store.new_mutable_view().discard()"), "None");
}

}  // namespace memory_iter_selector_iterator_test
}  // namespace quorvane_py::memory::iter
