// Selector, Producer and SelectorExtra, and the memory functions that run them (first_picked,
// InMemory.mem_get and mem_set, Producer.produce), observed through an embedded interpreter.
// Python code cannot make selectors or producers itself, so the tests wrap core ones here.
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane_py/frame/module.h"
#include "quorvane_py/memory/iter/selector_extra_class.h"
#include "quorvane_py/memory/selector_classes.h"
#include "quorvane_py/submodules.h"
#include "quorvane_py/testing/interpreter.h"
#include "quorvane/memory/producers.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane_py::memory {
namespace memory_selector_classes_test {

namespace core = quorvane::memory;
using quorvane::hv::Domain;
using quorvane::hv::Pod;
using testing::eval;
using testing::outcome;
using testing::run;

// Wraps core selectors and producers in their Python classes, publishes them as globals, and then
// checks what Python expressions using them return or raise. The helpers selector and producer do
// the wrapping; by_item_key and terminal make the usual contents. Given the same domain and pod,
// the selector finds what the producer stores. Stores and views are made by each test, while the
// interpreter and its globals are shared, so a test binds s, p or store again before using it.
class MemoryClassesTest : public ::testing::Test {
 protected:
  // Defines three Python helpers that turn a call into a comparable value. on_other_thread gives
  // the error text from a worker thread, or None if nothing was raised; notes gives the type name
  // and the notes; hv_error gives the type name, code and message, with None for a missing code.
  static void SetUpTestSuite() {
    Ref root = module_new("quorvane_rs");
    memory_module_init(root.get());
    testing::set_global("memory", PyObject_GetAttrString(root.get(), "memory"));
    ASSERT_TRUE(run("import threading\n"
                    "def on_other_thread(call):\n"
                    "    out = []\n"
                    "    def use():\n"
                    "        try:\n"
                    "            call()\n"
                    "            out.append(None)\n"
                    "        except BaseException as e:\n"
                    "            out.append(f'{type(e).__name__}: {e}')\n"
                    "    t = threading.Thread(target=use)\n"
                    "    t.start()\n"
                    "    t.join()\n"
                    "    return out[0]\n"
                    "def notes(call):\n"
                    "    try:\n"
                    "        call()\n"
                    "    except BaseException as e:\n"
                    "        return (type(e).__name__, e.__notes__)\n"
                    "def hv_error(call):\n"
                    "    try:\n"
                    "        call()\n"
                    "    except BaseException as e:\n"
                    "        return (type(e).__name__, getattr(e, 'code', None), getattr(e, 'message', str(e)))\n"));
  }

  // Binds a new Selector named `name` holding `inner` to the global `global`.
  static void selector(const char* global, std::string name, std::unique_ptr<core::Selector> inner) {
    // create returns a new reference, which Ref takes over and drops at the end; the global keeps
    // the object alive.
    Ref o = Ref::steal(PySelector::create({std::move(name), std::move(inner)}));
    testing::set_global(global, o.get());
  }
  // The same for a Producer.
  static void producer(const char* global, std::string name, std::unique_ptr<core::Producer> inner) {
    Ref o = Ref::steal(PyProducer::create({std::move(name), std::move(inner)}));
    testing::set_global(global, o.get());
  }
  static std::unique_ptr<core::Selector> by_item_key(const char* domain, const char* pod) {
    return std::make_unique<core::ByItemKey>(Domain::from_name(domain), Pod::from_word(pod));
  }
  // The note marks the chunk, so a test can recognise it after it was stored and read back.
  static std::unique_ptr<core::Producer> terminal(const char* domain, const char* pod) {
    return std::make_unique<core::Terminal>(Domain::from_name(domain), Pod::from_word(pod),
                                            core::ProducerOptions{.note = "made"});
  }
};

// A SelectorExtra is created directly in C++, then its repr and fields are read from Python.
TEST_F(MemoryClassesTest, SelectorExtraTextAndFields) {
  struct Case {
    // idx is signed and weight unsigned. The last case uses the lowest idx and the highest weight,
    // which would print differently if either went through a type of the wrong sign or width.
    int32_t idx;
    uint32_t weight;
    const char* text;
  };
  const Case cases[] = {{-1, 12, "SelectorExtra(idx=-1, weight=12)"},
                        {0, 0, "SelectorExtra(idx=0, weight=0)"},
                        {INT32_MIN, UINT32_MAX, "SelectorExtra(idx=-2147483648, weight=4294967295)"}};
  for (const Case& c : cases) {
    Ref o = Ref::steal(iter::PySelectorExtra::create({c.idx, c.weight}));
    testing::set_global("e", o.get());
    EXPECT_EQ(outcome("repr(e)"), c.text);
    EXPECT_EQ(outcome("(e.idx, e.weight)"), fmt::format("({}, {})", c.idx, c.weight));
  }
  // e is still the object of the last case, created on this thread, so reading even a plain field
  // from a worker is refused.
  EXPECT_EQ(outcome("on_other_thread(lambda: e.idx).startswith('PanicException: "
                    "quorvane_rs::memory::iter::PySelectorExtra is unsendable, but sent to another thread')"),
            "True");
}

// Taking the inner selector out leaves the name behind: repr still works, while each use that has
// to run the selector raises ValueError.
TEST_F(MemoryClassesTest, ConsumedSelectorKeepsItsNameAndRefusesToRun) {
  selector("s", "ByItemKey(d, p)", by_item_key("d", "p"));
  ASSERT_TRUE(run("store = memory.InMemory()\nview = store.new_view()\n"));
  EXPECT_EQ(outcome("repr(s)"), "ByItemKey(d, p)");
  {
    // The block ends the mutable borrow before the Python expressions below use s again.
    Ref o = Ref::steal(eval("s"));
    auto s = PySelector::borrow_mut(o.get());
    EXPECT_NE(take_selector(*s), nullptr);
  }
  EXPECT_EQ(outcome("repr(s)"), "ByItemKey(d, p)");
  EXPECT_EQ(outcome("memory.first_picked(view, s)"), "ValueError: Selector already consumed");
  // The selector is checked before the view.
  EXPECT_EQ(outcome("memory.first_picked(42, s)"), "ValueError: Selector already consumed");
  EXPECT_EQ(outcome("store.mem_get(s)"), "ValueError: Selector already consumed");
  ASSERT_TRUE(run("view.discard()\n"));
}

// A second take has its own, longer message than running a consumed selector has.
TEST_F(MemoryClassesTest, TakingATakenSelectorGivesTheLongText) {
  selector("s", "sel", by_item_key("d", "p"));
  Ref o = Ref::steal(eval("s"));
  auto s = PySelector::borrow_mut(o.get());
  take_selector(*s);
  // PyErrorSet is the C++ side of the failure; the type and text are in the interpreter's error
  // indicator.
  EXPECT_THROW(take_selector(*s), PyErrorSet);
  PyObject *type, *value, *tb;
  // Fetching also clears the indicator, so no pending error leaks into later calls. It hands over
  // three references, of which some may be null, hence the Py_XDECREF calls.
  PyErr_Fetch(&type, &value, &tb);
  EXPECT_EQ(testing::str(value), "Selector already consumed (passed to nns or similar)");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// Goes through what can be wrong with the view: another type, missing, already discarded. Between
// these, a live view on an empty store shows that the selector runs and picks nothing.
TEST_F(MemoryClassesTest, FirstPickedChecksItsView) {
  selector("s", "sel", by_item_key("d", "p"));
  ASSERT_TRUE(run("store = memory.InMemory()\n"));
  EXPECT_EQ(outcome("memory.first_picked(42, s)"), "ValueError: expected SubstrateView or MutableSubstrateView");
  EXPECT_EQ(outcome("memory.first_picked(memory, s)"), "ValueError: expected SubstrateView or MutableSubstrateView");
  EXPECT_EQ(outcome("memory.first_picked(selector=s)"),
            "TypeError: first_picked() missing 1 required positional argument: 'view'");
  // Both kinds of view must behave alike, and the one selector s serves both passes without being
  // consumed.
  for (const char* opener : {"new_view", "new_mutable_view"}) {
    SCOPED_TRACE(opener);
    ASSERT_TRUE(run(fmt::format("v = store.{}()\n", opener)));
    // Nothing stored: nothing picked, on every run of the same selector.
    EXPECT_EQ(outcome("hv_error(lambda: memory.first_picked(v, s))"), "('PyHvError', 5, 'nothing picked')");
    EXPECT_EQ(outcome("hv_error(lambda: memory.first_picked(view=v, selector=s))"),
              "('PyHvError', 5, 'nothing picked')");
    // v stays bound to the discarded view, so the next call is refused because of its state and
    // not its type.
    ASSERT_TRUE(run("v.discard()\n"));
    EXPECT_EQ(outcome("memory.first_picked(v, s)"), "ValueError: view already discarded");
  }
  // With a valid view, the second argument is checked for its type.
  EXPECT_EQ(outcome("memory.first_picked(store.new_view(), 42)"),
            "TypeError: 'int' object is not an instance of 'Selector'");
}

// An empty result is not an error here: mem_get returns an empty list where first_picked raises
// 'nothing picked'. Running s twice shows that mem_get doesn't consume it.
TEST_F(MemoryClassesTest, MemGetRunsTheSameSelectorAgain) {
  selector("s", "sel", by_item_key("d", "p"));
  ASSERT_TRUE(run("store = memory.InMemory()\n"));
  EXPECT_EQ(outcome("(store.mem_get(s), store.mem_get(selector=s))"), "([], [])");
  // A pick that is not stored in this store: its re-read fails.
  std::vector<core::Chunk> chunks;
  // This chunk lives only in the Literal and is never put in the store. The selector picks it, but
  // mem_get reads each pick again from the store and fails with 'item not found'.
  chunks.emplace_back(quorvane::hv::HyperBinaryKind(
      quorvane::hv::Sparkle::from_domain_pod(quorvane::hv::Model(1), Domain::from_name("d"), Pod::from_word("p"))));
  selector("lit", "Literal(1 chunks)", std::make_unique<core::Literal>(std::move(chunks)));
  EXPECT_EQ(outcome("hv_error(lambda: store.mem_get(lit))"), "('PyHvError', 5, 'item not found')");
  EXPECT_EQ(outcome("store.mem_get(42)"), "TypeError: 'int' object is not an instance of 'Selector'");
}

// Makes the view and the producer invalid together, then repairs only the view, so that the errors
// show which one is checked first.
TEST_F(MemoryClassesTest, ProduceChecksTheViewBeforeTheProducer) {
  producer("p", "Terminal(d, p)", terminal("d", "p"));
  ASSERT_TRUE(run("store = memory.InMemory()\n"));
  ASSERT_TRUE(run("r = store.new_view()\n"));
  // produce writes, so it accepts only a mutable view; a read view fails at conversion, and the
  // note names the parameter.
  EXPECT_EQ(outcome("p.produce(r)"), "TypeError: 'SubstrateView' object is not an instance of 'MutableSubstrateView'");
  EXPECT_EQ(outcome("notes(lambda: p.produce(r))"), "('TypeError', [\"while processing 'view'\"])");
  // w has the right type but is already discarded, which gets it past conversion and on to the
  // check of its state.
  ASSERT_TRUE(run("r.discard()\nw = store.new_mutable_view()\nw.discard()\n"));
  {
    Ref o = Ref::steal(eval("p"));
    auto p = PyProducer::borrow_mut(o.get());
    // The returned producer is dropped at once, which leaves p with a name and nothing to run.
    take_producer(*p);
  }
  EXPECT_EQ(outcome("repr(p)"), "Terminal(d, p)");
  // Both w and p are unusable here, and the error is about the view. With the live view opened
  // next, the same call reports the producer.
  EXPECT_EQ(outcome("p.produce(w)"), "ValueError: view already discarded");
  ASSERT_TRUE(run("w = store.new_mutable_view()\n"));
  EXPECT_EQ(outcome("p.produce(w)"), "ValueError: Producer already consumed");
  ASSERT_TRUE(run("w.discard()\n"));
  EXPECT_EQ(outcome("store.mem_set(p)"), "ValueError: Producer already consumed");
  EXPECT_EQ(outcome("store.mem_set(42)"), "TypeError: 'int' object is not an instance of 'Producer'");
}

// s and p belong to the thread running the test, and on_other_thread uses them from a worker.
TEST_F(MemoryClassesTest, UseOnAnotherThreadIsStopped) {
  selector("s", "sel", by_item_key("d", "p"));
  producer("p", "prod", terminal("d", "p"));
  ASSERT_TRUE(run("store = memory.InMemory()\n"));
  // In the last call the view is also made on the worker, so the refusal concerns s and not the
  // view.
  for (const char* call : {"repr(s)", "store.mem_get(s)", "memory.first_picked(store.new_view(), s)"}) {
    SCOPED_TRACE(call);
    // The braces take the call under test, giving for example on_other_thread(lambda: repr(s)).
    // Only the start of the message is compared.
    EXPECT_EQ(outcome(fmt::format("on_other_thread(lambda: {}).startswith('PanicException: "
                                  "quorvane_rs::memory::PySelector is unsendable, but sent to another thread')",
                                  call)),
              "True");
  }
  for (const char* call : {"repr(p)", "store.mem_set(p)"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(outcome(fmt::format("on_other_thread(lambda: {}).startswith('PanicException: "
                                  "quorvane_rs::memory::PyProducer is unsendable, but sent to another thread')",
                                  call)),
              "True");
  }
  // The refused calls did no harm to the objects, which still work on their own thread.
  EXPECT_EQ(outcome("repr(s), repr(p)"), "('sel', 'prod')");
}

// Follows one chunk through both ways of writing: mem_set, which commits by itself, and produce,
// which leaves the commit to the owner of the view.
TEST_F(MemoryClassesTest, ProducedChunksAreStoredAndPicked) {
  producer("p", "Terminal(d, p)", terminal("d", "p"));
  selector("s", "ByItemKey(d, p)", by_item_key("d", "p"));
  ASSERT_TRUE(run("store = memory.InMemory()\n"));
  // mem_set commits; the producer runs again.
  ASSERT_TRUE(run("c = store.mem_set(p)\n"));
  EXPECT_EQ(outcome("(type(c).__name__, c.note, store.item_count())"), "('Chunk', 'made', 1)");
  EXPECT_EQ(outcome("store.mem_set(producer=p).note"), "made");
  EXPECT_EQ(outcome("store.names('d')"), "[]");  // only put registers names
  // mem_set ran twice, but both chunks have the key d, p, so the store holds and returns one.
  EXPECT_EQ(outcome("[c.note for c in store.mem_get(s)]"), "['made']");
  ASSERT_TRUE(run("v = store.new_view()\n"));
  // Compares the code of the picked chunk with that of the chunk mem_set returned, so the pick is
  // known to be the same item and not just one with an equal note.
  EXPECT_EQ(outcome("memory.first_picked(v, s).code.equal(c.code)"), "True");
  EXPECT_EQ(outcome("memory.first_picked(v, s).note"), "made");
  // Empties the store, so that whatever is found next can only come from produce.
  ASSERT_TRUE(run("v.discard()\nstore.clear()\n"));
  // produce stages in the caller's view, twice with the same producer and view.
  ASSERT_TRUE(run("w = store.new_mutable_view()\na = p.produce(w)\nb = p.produce(view=w)\n"));
  EXPECT_EQ(outcome("(a.note, b.note, w.chunk_exists('d', 'p'))"), "('made', 'made', True)");
  // The view sees its own staged chunk before anything is committed.
  EXPECT_EQ(outcome("memory.first_picked(w, s).note"), "made");
  ASSERT_TRUE(run("w.discard()\n"));
  EXPECT_EQ(outcome("store.item_count()"), "0");  // never committed
  // Leaving the with block normally commits the view, unlike the discard above, so the store has
  // the chunk afterwards.
  ASSERT_TRUE(run("with store.new_mutable_view() as w:\n    p.produce(w)\n"));
  EXPECT_EQ(outcome("store.get('d', 'p').note"), "made");
  // A chunk picked twice comes back twice.
  std::vector<core::Chunk> chunks;
  // These two chunks are built without a note, yet the result shows 'made' twice: mem_get returns
  // the stored chunk for each pick, not the selector's own copy, and doesn't merge repeated picks.
  for (int i = 0; i < 2; ++i)
    chunks.emplace_back(quorvane::hv::HyperBinaryKind(
        quorvane::hv::Sparkle::from_domain_pod(quorvane::hv::Model(1), Domain::from_name("d"), Pod::from_word("p"))));
  selector("twice", "Literal(2 chunks)", std::make_unique<core::Literal>(std::move(chunks)));
  EXPECT_EQ(outcome("[c.note for c in store.mem_get(twice)]"), "['made', 'made']");
}

}  // namespace memory_selector_classes_test
}  // namespace quorvane_py::memory
