// Bindings declared once: signatures read when compiling, arguments bound by name, table rows
// and documentation made from the signature, and the class machinery's defaults, garbage
// collection and thread binding, all observed through an embedded interpreter.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/stop.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/module.h"
#include "quorvane_py/frame/pyclass.h"
#include "quorvane_py/testing/interpreter.h"

namespace quorvane_py {
namespace frame_binding_test {

using testing::eval;
using testing::outcome;
using testing::run;

// ---- Signatures

struct ParsedCase {
  // The parser's result; the fields after it are the values expected of it.
  SignatureInfo sig;
  std::string_view name;
  bool self;
  // None of the three counts $self or the *varargs parameter, and positional also leaves out
  // keyword-only ones. Parcel(seed, *pearls, weights=None) therefore gives positional 1, required
  // 1 and count 2.
  size_t positional, required, count;
  bool varargs;
  std::vector<std::string_view> names;
};

// Compares each parsed signature with hand-written counts and names. The render case has commas
// inside a bracketed default and a quoted one; its count of 3 shows that those commas don't split
// parameters.
TEST(SignatureTest, ParsesEveryFormTheClassesUse) {
  const ParsedCase cases[] = {
      {parse_signature("d0()"), "d0", false, 0, 0, 0, false, {}},
      {parse_signature("id($self)"), "id", true, 0, 0, 0, false, {}},
      {parse_signature("from_prefix_and_name(prefix, name)"), "from_prefix_and_name", false, 2, 2, 2, false,
       {"prefix", "name"}},
      {parse_signature("power($self, numerator, denominator=1, denominator_ls=0)"), "power", true, 3, 1, 3, false,
       {"numerator", "denominator", "denominator_ls"}},
      {parse_signature("SparseOperation(model, seed_high, seed_low, *, rng_hint=None)"), "SparseOperation", false,
       3, 3, 4, false, {"model", "seed_high", "seed_low", "rng_hint"}},
      {parse_signature("Knot(seed, *parts)"), "Knot", false, 1, 1, 1, true, {"seed"}},
      {parse_signature("Parcel(seed, *pearls, weights=None)"), "Parcel", false, 1, 1, 2, true, {"seed", "weights"}},
      {parse_signature("Learner(model, seed, initial=None, *, rng_hint=None)"), "Learner", false, 3, 2, 4, false,
       {"model", "seed", "initial", "rng_hint"}},
      {parse_signature("expand($self, *more)"), "expand", true, 0, 0, 0, true, {}},
      {parse_signature("__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)"), "__exit__", true, 3, 0, 3,
       false, {"_exc_type", "_exc_val", "_exc_tb"}},
      {parse_signature("LispEnv(model=1, path=None, namespace=None)"), "LispEnv", false, 3, 0, 3, false,
       {"model", "path", "namespace"}},
      {parse_signature("render(vectors, *, palette=(1, 2), title='a, b')"), "render", false, 1, 1, 3, false,
       {"vectors", "palette", "title"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig.text);
    EXPECT_EQ(c.sig.name, c.name);
    EXPECT_EQ(c.sig.self, c.self);
    EXPECT_EQ(c.sig.positional, c.positional);
    EXPECT_EQ(c.sig.required, c.required);
    EXPECT_EQ(c.sig.count, c.count);
    EXPECT_EQ(c.sig.varargs, c.varargs);
    std::vector<std::string_view> names;
    // The loop bound is the parsed count itself, so a wrong count also shows up as a wrong list of
    // names.
    for (size_t i = 0; i < c.sig.count; ++i) names.push_back(c.sig.params[i].name);
    EXPECT_EQ(names, c.names);
  }
}

// One signature mixes the default kinds with *rest in the middle. The slots run a 0, b 1, c 2, d
// 3, e 4, because *rest takes none.
TEST(SignatureTest, DefaultsAndKeywordOnlyParameters) {
  // constexpr makes the parse run in the compiler, which the static_assert on the result needs.
  constexpr SignatureInfo s = parse_signature("f(a, b=-3, *rest, c, d=None, e='x')");
  // c stands after *rest without a default, so a caller has to give it, and only by keyword.
  static_assert(s.keyword_required());
  EXPECT_EQ(s.varargs_name, "rest");
  EXPECT_EQ(s.params[0].default_kind, DefaultKind::kRequired);
  EXPECT_EQ(s.params[1].default_kind, DefaultKind::kInteger);
  EXPECT_EQ(s.params[1].default_integer, -3);
  EXPECT_TRUE(s.params[2].keyword_only);
  EXPECT_EQ(s.params[2].default_kind, DefaultKind::kRequired);
  EXPECT_EQ(s.params[3].default_kind, DefaultKind::kNone);
  EXPECT_EQ(s.params[4].default_kind, DefaultKind::kOther);
  // d is the fifth name in the text but has slot 3, since *rest is skipped; asking for rest itself
  // gives kNoParam.
  EXPECT_EQ(s.slot_of("d"), 3u);
  EXPECT_EQ(s.slot_of("rest"), kNoParam);
  static_assert(parse_signature("m($self)").takes_nothing());
  // A method with only *more has no named parameters, yet it still accepts arguments and must not
  // be treated as one that takes nothing.
  static_assert(!parse_signature("m($self, *more)").takes_nothing());
}

// ---- Binding, through module functions called from Python

std::string repr_or_absent(PyObject* o) { return o ? testing::str(Ref::steal(PyObject_Repr(o)).get()) : "-"; }

// Returns everything it was bound to as one line of text, so that a test can check all five
// parameters with a single string comparison.
PyObject* probe(PyObject*, const Args<"probe(a, b=2, *rest, flag=None, count=7)">& a) {
  std::string rest;
  // Each extra positional argument ends in a semicolon: probe(1, 2, 3, 'four') gives
  // rest=3;'four'; and no extras give an empty text.
  for (PyObject* o : a.rest()) rest += repr_or_absent(o) + ";";
  // Leaving flag out and passing None both give an empty optional, printed as a dash.
  std::optional<int64_t> flag = a.get_opt<int64_t>("flag");
  // The type asked for sets the accepted range: count is read as uint32_t, so 4294967295 passes
  // while 2**32 and -1 raise OverflowError.
  std::string text = fmt::format("a={} b={} rest={} flag={} count={}", repr_or_absent(a["a"]), a.get<int64_t>("b"),
                                 rest, flag ? std::to_string(*flag) : "-", a.get<uint32_t>("count"));
  return Ref::steal(new_text(text)).release();
}

// The bare * makes key and other keyword-only. key has no default and must be given, while an
// absent other reads as null and prints as a dash.
PyObject* needs_key(PyObject*, const Args<"needs_key(x, *, key, other=None)">& a) {
  return Ref::steal(new_text(fmt::format("{} {} {}", a.get<std::string_view>("x"), a.get<std::string_view>("key"),
                                         repr_or_absent(a["other"]))))
      .release();
}

// A module function receives its module as self. The interpreter takes ownership of what a
// function returns, so the borrowed self is turned into a reference of its own first.
PyObject* nothing(PyObject* self, const Args<"nothing()">&) { return Ref::borrow(self).release(); }

// These rows have static storage because a CPython function object keeps a pointer to its
// PyMethodDef and doesn't copy it.
PyMethodDef kProbeDef = def<probe, "Shows what it was given.\n">();
PyMethodDef kNeedsKeyDef = def<needs_key, "Needs a keyword.\n">();
PyMethodDef kNothingDef = def<nothing, "Takes nothing.\n">();

// Makes the module once for the suite and publishes it as the Python global m, through which the
// tests call the functions above.
class BindingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Ref m = module_new("bindings");
    // The order here is visible from Python: __all__ lists the functions as they were added.
    for (PyMethodDef* d : {&kProbeDef, &kNeedsKeyDef, &kNothingDef}) module_add_function(m.get(), d);
    testing::set_global("m", m.get());
  }
};

// Checks the rows both as C fields and as the interpreter presents them, since Python derives its
// attributes from the text in ml_doc.
TEST_F(BindingTest, RowsComeFromTheSignature) {
  EXPECT_STREQ(kProbeDef.ml_name, "probe");
  // CPython splits this form at the line with two dashes: the part before it becomes
  // __text_signature__, without the function name, and the part after it becomes __doc__.
  EXPECT_STREQ(kProbeDef.ml_doc, "probe(a, b=2, *rest, flag=None, count=7)\n--\n\nShows what it was given.\n");
  EXPECT_EQ(kProbeDef.ml_flags, METH_FASTCALL | METH_KEYWORDS);
  // An empty signature selects the calling convention without arguments, so the interpreter itself
  // refuses extras. That is why the error for m.nothing(1) is worded differently and names the
  // module.
  EXPECT_EQ(kNothingDef.ml_flags, METH_NOARGS);
  EXPECT_EQ(outcome("m.probe.__text_signature__"), "(a, b=2, *rest, flag=None, count=7)");
  EXPECT_EQ(outcome("m.probe.__doc__"), "Shows what it was given.\n");
  EXPECT_EQ(outcome("m.nothing() is m"), "True");
  EXPECT_EQ(outcome("m.__all__"), "['probe', 'needs_key', 'nothing']");
}

// Covers arguments by position, by keyword in any order, past the named positionals, and left out.
// An explicit flag=None must read the same as no flag, and 4294967295 is the largest value count
// accepts.
TEST_F(BindingTest, BindsByPositionKeywordAndDefault) {
  const std::pair<std::string, std::string> cases[] = {
      {"m.probe(1)", "a=1 b=2 rest= flag=- count=7"},
      {"m.probe('x', 5)", "a='x' b=5 rest= flag=- count=7"},
      {"m.probe(1, 2, 3, 'four')", "a=1 b=2 rest=3;'four'; flag=- count=7"},
      {"m.probe(b=9, a=0)", "a=0 b=9 rest= flag=- count=7"},
      {"m.probe(1, flag=None, count=4294967295)", "a=1 b=2 rest= flag=- count=4294967295"},
      {"m.probe(1, 2, 3, flag=-1)", "a=1 b=2 rest=3; flag=-1 count=7"},
      {"m.needs_key('x', key='k')", "x k -"},
      {"m.needs_key(key='k', x='x', other=5)", "x k 5"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(outcome(call), want) << call;
}

// A *rest parameter can't be filled by its name, so rest=2 counts as an unexpected keyword. When
// both x and key are missing, the positional one is reported.
TEST_F(BindingTest, BindingErrorsUseTheInterpretersTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"m.probe()", "TypeError: probe() missing 1 required positional argument: 'a'"},
      {"m.probe(1, zz=2)", "TypeError: probe() got an unexpected keyword argument 'zz'"},
      {"m.probe(1, a=2)", "TypeError: probe() got multiple values for argument 'a'"},
      {"m.probe(1, rest=2)", "TypeError: probe() got an unexpected keyword argument 'rest'"},
      {"m.needs_key('x')", "TypeError: needs_key() missing 1 required keyword argument: 'key'"},
      {"m.needs_key()", "TypeError: needs_key() missing 1 required positional argument: 'x'"},
      {"m.needs_key(1, 2)", "TypeError: needs_key() takes 1 positional arguments but 2 were given"},
      {"m.nothing(1)", "TypeError: bindings.nothing() takes no arguments (1 given)"},
      // Conversions note the parameter; an integer default is converted like a given value.
      {"m.probe(1, 'b')", "TypeError: 'str' object cannot be interpreted as an integer"},
      {"m.probe(1, count=2**32)", "OverflowError: out of range integral type conversion attempted"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(outcome(call), want) << call;
  // outcome gives only the exception's type and text, so the notes are caught in Python and read
  // separately. The value -1 lies outside uint32_t and makes the conversion of count fail.
  ASSERT_TRUE(run("try:\n    m.probe(1, count=-1)\nexcept OverflowError as e:\n    notes = e.__notes__\n"));
  EXPECT_EQ(outcome("notes"), "[\"while processing 'count'\"]");
}

// ---- Classes: defaults, constructors, static methods, garbage collection, thread binding

struct Tally {
  // Counts Holders destroyed while still live. It is shared by the whole process, so a test that
  // checks it sets it to zero first.
  static inline int released = 0;
  static inline bool stop_in_clear = false;  // makes the collector's clear step stop
};

// Holds a Python reference, so the class takes part in garbage collection.
struct Holder {
  explicit Holder(Ref r) : held(std::move(r)) {}
  // The live flag moves along with the reference. A value that is moved several times on its way
  // into a Python object therefore counts as one release, not one for each temporary.
  Holder(Holder&& o) noexcept : held(std::move(o.held)), live(std::exchange(o.live, false)) {}
  // Adds 1 for a live value and 0 for one that was moved from.
  ~Holder() { Tally::released += live; }

  Ref held;
  bool live = true;
};

// Besides the name and items, this supplies the two hooks the collector needs: traverse reports
// the held reference and clear drops it. Without them a cycle through a Holder could not be found
// and broken.
struct HolderSpec : ClassDefaults {
  using Value = Holder;
  static constexpr const char* kName = "Holder";
  // The class name again, in a form that Joined accepts as a template argument when it builds a
  // docstring while compiling.
  static constexpr FixedString kNameText = "Holder";
  // Only declared here: the tables it returns are built with PyHolder, which in turn needs this
  // struct to be complete.
  static ClassItems items();
  static int traverse(const Holder& h, visitproc visit, void* arg) {
    // Py_VISIT relies on the parameter names visit and arg, returns early when the visitor gives a
    // nonzero result, and skips null, so a Holder that was already cleared can be traversed.
    Py_VISIT(h.held.get());
    return 0;
  }
  static void clear(Holder& h) {
    // Stops before held is touched, so the object keeps its reference and can still be used
    // afterwards.
    if (Tally::stop_in_clear) base::stop("clear failed on purpose");
    // Dropping the reference breaks the cycle. The Holder itself lives on with an empty held and
    // is counted only when it is destroyed.
    h.held = Ref();
  }
};
using PyHolder = PyClass<HolderSpec>;

// Accepts just held. One extra positional argument or tag=1 makes the sum 1 and raises ValueError,
// which lets a test see an error leave a constructor after binding succeeded.
PyObject* holder_new(PyTypeObject* t, const Args<"Holder(held, *more, tag=0)">& a) {
  if (a.rest().size() + size_t(a.get<int64_t>("tag")) > 0) raise_value_error("extra arguments refused");
  // Creates the object as the type the interpreter passed in. The argument is only lent for the
  // call, so Holder takes a reference of its own.
  return PyHolder::create_of_type(t, Holder(Ref::borrow(a["held"])));
}
// Hands out a new reference to the held object; the Holder keeps its own.
PyObject* holder_held(PyObject* self, const Args<"held($self)">&) {
  return Ref::borrow(PyHolder::borrow(self)->held.get()).release();
}
// There is no $self in the signature, and PyHolder::def makes such a row a static method.
PyObject* holder_make(PyObject*, const Args<"make(held)">& a) {
  return PyHolder::create(Holder(Ref::borrow(a["held"])));
}
// A getter receives no arguments. The empty Args is enough because held declares only $self and
// reads nothing from it.
PyObject* holder_held_property(PyObject* self) { return holder_held(self, {}); }
// Uses the held object's own repr, so Holder('x') shows the quotes; an emptied Holder would show a
// dash.
PyObject* holder_repr(PyObject* self) {
  return Ref::steal(new_text(fmt::format("Holder({})", repr_or_absent(PyHolder::borrow(self)->held.get()))))
      .release();
}

// Joined puts the class name into the docstring while compiling, which gives "Returns the object
// this Holder holds." The table must end with kMethodsEnd, as it carries no length.
PyMethodDef kHolderMethods[] = {
    PyHolder::def<holder_held, Joined<"Returns the object this ", HolderSpec::kNameText, " holds.\n">::value>(),
    PyHolder::def<holder_make, "Makes a Holder.\n">(),
    kMethodsEnd,
};
// Only a getter is given, so assigning to value from Python raises AttributeError.
PyGetSetDef kHolderProperties[] = {property<holder_held_property>("value", "The held object."), kPropertiesEnd};

// Defined after the tables because it points into them; they are static, so the pointers stay
// valid for the life of the type.
ClassItems HolderSpec::items() {
  return {.doc = "Holds one object.\n",
          .constructor = PyHolder::constructor<holder_new>(),
          .methods = kHolderMethods,
          .properties = kHolderProperties,
          .slots = {slot<Py_tp_repr, holder_repr>()}};
}

// A class with no constructor, bound to its creating thread.
struct BoundSpec : ClassDefaults {
  using Value = int64_t;
  static constexpr const char* kName = "Bound";
  // Makes an object refuse use on any thread but the one that created it.
  static constexpr bool kThreadBound = true;
  // The name used in the thread errors; Python code still sees the class as Bound.
  static constexpr const char* kInternalName = "tests::PyBound";
  static ClassItems items();
};
using PyBound = PyClass<BoundSpec>;

PyObject* bound_value(PyObject* self, const Args<"value($self)">&) { return new_int(*PyBound::borrow(self)); }
PyMethodDef kBoundMethods[] = {PyBound::def<bound_value, "The value.\n">(), kMethodsEnd};
// With no constructor given, calling the class from Python raises TypeError and its
// __text_signature__ is None. Objects come from PyBound::create in C++.
ClassItems BoundSpec::items() { return {.doc = "Bound to a thread.\n", .methods = kBoundMethods}; }

// Bound to its creating thread, with something to give back wherever it is released.
struct Hold {
  // Counts calls of release_off_thread, while released counts live values destroyed normally.
  // Comparing the two shows which way an object went.
  static inline int given_back = 0;
  static inline int released = 0;
  Hold() = default;
  // As with Holder, only the value that ends up live is counted when destroyed.
  Hold(Hold&& o) noexcept : live(std::exchange(o.live, false)) {}
  ~Hold() { released += live; }
  bool live = true;
};

struct BoundHoldSpec : ClassDefaults {
  using Value = Hold;
  static constexpr const char* kName = "BoundHold";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "tests::PyBoundHold";
  static ClassItems items() { return {.doc = "Bound to a thread, holding something.\n"}; }
  // Runs instead of the value's destructor when the last reference goes on another thread. It is
  // noexcept, and here it only counts, leaving the Hold live.
  static void release_off_thread(Hold&) noexcept { ++Hold::given_back; }
};
using PyBoundHold = PyClass<BoundHoldSpec>;

// Lets Python make a BoundHold, which then belongs to the calling thread.
PyObject* bound_hold_make(PyObject*, const Args<"make_hold()">&) { return PyBoundHold::create(Hold()); }
PyMethodDef kMakeHoldDef = def<bound_hold_make, "Makes a BoundHold.\n">();

// Puts the three classes and make_hold into a module published as c. The tests share one
// interpreter and its globals, so names such as h and box carry over between them.
class ClassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Ref m = module_new("classes");
    PyHolder::add_to_module(m.get());
    PyBound::add_to_module(m.get());
    PyBoundHold::add_to_module(m.get());
    module_add_function(m.get(), &kMakeHoldDef);
    testing::set_global("c", m.get());
    // Created on the thread that runs the tests, which therefore owns it; the thread test relies
    // on this when it uses bound elsewhere. The global keeps the object alive after this Ref ends.
    Ref bound = Ref::steal(PyBound::create(42));
    testing::set_global("bound", bound.get());
    ASSERT_TRUE(run("import gc, threading"));
  }
};

// Reads the declarations back through Python: signature, documentation, kind of method, property,
// and the refusals for wrong arguments, subclassing and a class without a constructor.
TEST_F(ClassTest, DeclarationsGiveTypePropertiesAndRows) {
  const std::pair<std::string, std::string> cases[] = {
      {"c.Holder.__text_signature__", "(held, *more, tag=0)"},
      {"c.Holder.__doc__", "Holds one object.\n"},
      {"c.Holder.__module__, c.Holder.__name__", "('builtins', 'Holder')"},
      {"type(vars(c.Holder)['make']).__name__", "staticmethod"},
      {"c.Holder.make.__text_signature__", "(held)"},
      {"c.Holder.held.__text_signature__", "($self)"},
      {"c.Holder.held.__doc__", "Returns the object this Holder holds.\n"},
      {"c.Holder.make(5).held()", "5"},
      {"c.Holder(held=[1]).value", "[1]"},
      {"repr(c.Holder('x'))", "Holder('x')"},
      {"c.Holder()", "TypeError: Holder.__new__() missing 1 required positional argument: 'held'"},
      {"c.Holder(1, 2)", "ValueError: extra arguments refused"},
      {"c.Holder(1, tag=1)", "ValueError: extra arguments refused"},
      {"c.Holder.make()", "TypeError: Holder.make() missing 1 required positional argument: 'held'"},
      {"type('Sub', (c.Holder,), {})", "TypeError: type 'builtins.Holder' is not an acceptable base type"},
      {"c.Bound()", "TypeError: cannot create 'builtins.Bound' instances"},
      {"c.Bound.__text_signature__", "None"},
      {"bound.value()", "42"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(outcome(expr), want) << expr;
  // An assignment is a statement, not an expression, so it needs run, with the result left in ok.
  ASSERT_TRUE(run("h = c.Holder(0)\ntry:\n    h.value = 1\nexcept AttributeError:\n    ok = True\n"));
  EXPECT_EQ(outcome("ok"), "True");
}

TEST_F(ClassTest, AReferenceCycleThroughAnObjectIsCollected) {
  // Lets go of any Holder an earlier test left in h and collects leftover cycles, so that they
  // can't add to the count reset below.
  ASSERT_TRUE(run("h = None\ngc.collect()"));
  Tally::released = 0;
  // box holds h and h holds box. get_referents returns what traverse visits, and the comparison
  // uses identity. The list keeps only booleans, so it doesn't hold box alive.
  ASSERT_TRUE(run("box = []\nh = c.Holder(box)\nbox.append(h)\n"
                  "tracked = gc.is_tracked(h)\nreferents = [r is box for r in gc.get_referents(h)]\n"));
  EXPECT_EQ(outcome("tracked"), "True");
  EXPECT_EQ(outcome("any(referents)"), "True");
  ASSERT_TRUE(run("del box, h\n"));
  EXPECT_EQ(Tally::released, 0);  // the cycle keeps both alive until the collector runs
  ASSERT_TRUE(run("found = gc.collect()"));
  EXPECT_EQ(Tally::released, 1);
  // An object outside any cycle goes with its last reference.
  ASSERT_TRUE(run("h = c.Holder(1)\ndel h\n"));
  // The counter isn't reset in between, so this is the collected Holder plus the one just deleted.
  EXPECT_EQ(Tally::released, 2);
}

// Calls the clear slot directly, so the stop happens at a known moment and its return value can be
// checked.
TEST_F(ClassTest, AStopWhileReleasingIsReportedAndTheProcessGoesOn) {
  // The collector's clear step, as it runs on an object of a garbage cycle.
  Ref h = Ref::steal(PyHolder::create(Holder(Ref::borrow(Py_None))));
  auto clear = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(h.get()), Py_tp_clear));
  ASSERT_NE(clear, nullptr);
  // Set only around the one call, because the flag affects the clear step of every Holder.
  Tally::stop_in_clear = true;
  ::testing::internal::CaptureStderr();
  const int rc = clear(h.get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  Tally::stop_in_clear = false;
  // The stop is written to stderr rather than raised: clear still returns 0 and leaves no Python
  // error pending.
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_NE(err.find("quorvane_rs: stopped during release: clear failed on purpose"), std::string::npos) << err;
  // The object, the interpreter and the class keep working.
  testing::set_global("kept", h.get());
  // Still None, because the stop came before clear emptied held.
  EXPECT_EQ(outcome("kept.held()"), "None");
  EXPECT_EQ(outcome("c.Holder.make(7).held()"), "7");
}

TEST_F(ClassTest, ThreadBoundObjectsRefuseOtherThreads) {
  // The worker catches its own exception and stores it as text, since an exception that ends a
  // Python thread isn't raised by join.
  ASSERT_TRUE(run("out = []\n"
                  "def use():\n"
                  "    try:\n"
                  "        bound.value()\n"
                  "    except BaseException as e:\n"
                  "        out.append((type(e).__name__, str(e)))\n"
                  "t = threading.Thread(target=use)\nt.start()\nt.join()\n"));
  EXPECT_EQ(outcome("out[0][0]"), "PanicException");
  EXPECT_EQ(outcome("out[0][1].startswith('tests::PyBound is unsendable, but sent to another thread')"), "True");
}

TEST_F(ClassTest, ReleasedOnAnotherThreadGivesBackWhatItDeclaresAndIsReported) {
  // Both counters may hold values from earlier objects, and the checks below are exact.
  Hold::given_back = Hold::released = 0;
  // An error during deallocation has no caller to reach, so Python passes it to
  // sys.unraisablehook, replaced here to record it as text. The list holds the only reference, so
  // running box.clear on the worker makes the last release happen there. The previous hook is put
  // back after the join.
  ASSERT_TRUE(run("import sys\nreports = []\n"
                  "previous = sys.unraisablehook\n"
                  "sys.unraisablehook = lambda u: reports.append(f'{type(u.exc_value).__name__}: {u.exc_value}')\n"
                  "box = [c.make_hold()]\n"
                  "t = threading.Thread(target=box.clear)\nt.start()\nt.join()\n"
                  "sys.unraisablehook = previous\n"));
  EXPECT_EQ(outcome("reports"), "['RuntimeError: tests::PyBoundHold is unsendable, but is being dropped on another thread']");
  EXPECT_EQ(Hold::given_back, 1);
  EXPECT_EQ(Hold::released, 0);  // the value itself stays unreleased
  // On its own thread the value is released and nothing else runs.
  ASSERT_TRUE(run("h = c.make_hold()\ndel h\n"));
  // Still 1 from the first object: a release on the owning thread runs the destructor and not
  // release_off_thread.
  EXPECT_EQ(Hold::given_back, 1);
  EXPECT_EQ(Hold::released, 1);
}

}  // namespace frame_binding_test
}  // namespace quorvane_py
