// The `memory` submodule: its classes and functions in their fixed order, and the module
// functions that run memory operations over views and stores.
#include "base/interrupt.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/module.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/learner_pool_class.h"
#include "quorvane_py/memory/chunk_class.h"
#include "quorvane_py/memory/embedded_class.h"
#include "quorvane_py/memory/factories.h"
#include "quorvane_py/memory/in_memory_class.h"
#include "quorvane_py/memory/iter/selector_extra_class.h"
#include "quorvane_py/memory/iter/selector_iterator.h"
#include "quorvane_py/memory/selector_classes.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane_py/memory/view_classes.h"
#include "quorvane_py/submodules.h"
#include "quorvane/memory/learner_pool_store.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/store_export.h"

namespace quorvane_py {

namespace {

namespace core = quorvane::memory;
using memory::PyChunk;
using memory::PyEmbedded;
using memory::PyInMemory;
using memory::PyMutableSubstrateView;
using memory::PyProducer;
using memory::PySelector;
using memory::PySubstrateView;
using memory::iter::PySelectorExtra;
using memory::iter::PySelectorIterator;

// Adds every row of a table closed by the end row.
void add_functions(PyObject* m, PyMethodDef* rows) {
  // The end row is told by its null ml_name; a table without one would be read past its end. Rows
  // are handed on by address, not copied here.
  for (; rows->ml_name; ++rows) module_add_function(m, rows);
}

// Runs the selector through core::pick_first and returns the chunk alone. The selector is only
// borrowed, where lazy_selector_iter takes it out of its Python object, so it stays usable for
// another run.
PyObject* first_picked(PyObject*, const Args<"first_picked(view, selector)">& a) {
  auto selector = PySelector::borrow_arg(a.arg("selector"));
  // This is a reference obtained through the borrow above, so `selector` has to stay in scope
  // until pick_first has returned.
  const core::Selector& inner = memory::running_selector(*selector);
  // Either view class is accepted. The borrow lasts until the function returns, so it covers the
  // whole selection and any signal handler that runs during it.
  memory::AnyViewBorrow view = memory::borrow_any_view(a["view"]);
  // Between the chunks the selection reads, the interpreter's signal handlers run.
  base::InterruptScope interrupts(interrupt_poll);
  auto picked = core::pick_first(view.view(), inner);
  // A selection that picks nothing arrives here as an error as well, not as an empty result. The
  // line below reads the value without another check, so it relies on raise_store_error not
  // returning.
  if (!picked.ok()) memory::raise_store_error(picked.error());
  // Only the chunk goes back to Python; a caller who wants the metadata passed with a pick gets it
  // from lazy_selector_iter.
  return memory::chunk_option_to_py(picked->first.to_proto());
}

PyObject* load_learner_pool(PyObject*, const Args<"load_learner_pool(view, member_domain)">& a) {
  // The domain is converted first, so an argument that is no domain raises before the view is
  // borrowed.
  quorvane::hv::Domain domain = extract_domain_arg(a["member_domain"]);
  memory::AnyViewBorrow view = memory::borrow_any_view(a["view"]);
  // Between the members read, the interpreter's signal handlers run; an interrupt leaves no pool.
  base::InterruptScope interrupts(interrupt_poll);
  auto pool = core::load_from_view(view.view(), domain);
  if (!pool.ok()) memory::raise_store_error(pool.error());
  // The pool is moved out of the result into the new Python object, so `pool` must not be read
  // after this.
  return PyLearnerPool::create(std::move(*pool));
}

// Hands export_cells the two core stores and nothing else. The pod name registry sits beside the
// store in the InMemory object and is not passed on, so no registered name travels with the cells.
PyObject* memory_export(PyObject*, const Args<"export(source, dest)">& a) {
  auto source = PyInMemory::borrow_arg(a.arg("source"));
  auto dest = PyEmbedded::borrow_arg(a.arg("dest"));
  // Between the batches of cells read and written, the interpreter's signal handlers run.
  base::InterruptScope interrupts(interrupt_poll);
  auto copied = core::export_cells(*source->store, *dest->store);
  // On a failure the count is not returned: the caller learns of it from the exception alone, and
  // not how many cells were written before it.
  if (!copied.ok()) memory::raise_store_error(copied.error());
  return new_uint(*copied);
}

// def is given the function and its doc but no name, so the Python name comes from the signature
// text in the function's Args type. That text can say `export`, which C++ reserves and no C++
// function can be called. CPython function objects point at their method row, which is why the
// rows have static storage.
PyMethodDef kExportDef = def<memory_export,
                             "Copy every live cell of an InMemory store into an Embedded store.\n\n"
                             "Items and index cells are copied in key order without their expiry.\n"
                             "Each item is written by its domain and pod, as ``put`` would write it:\n"
                             "it replaces the destination's chunk of the same address and never\n"
                             "takes the cell of another one.\n"
                             "The destination's registered pod names are not changed.\n\n"
                             "The cells are written in batches of about a thousand. Ctrl-C ends the call with\n"
                             "KeyboardInterrupt after the batch under way: while the source is still being\n"
                             "read nothing is written; later the batches written stay, the cells up to some\n"
                             "key. A store's index cells come before its items in that order, so each item\n"
                             "written is whole, in one cell, with all its index cells; index cells whose item\n"
                             "was not written yet are passed over by searches. Both stores take writes after,\n"
                             "and exporting again completes the copy.\n\n"
                             "Args:\n"
                             "    source (InMemory): The store to copy from.\n"
                             "    dest (Embedded): The store to copy into.\n\n"
                             "Returns:\n    int: the number of cells copied: every index cell and\n"
                             "    other cell, and each item once.\n\n"
                             "Raises:\n"
                             "    KeyboardInterrupt: On Ctrl-C, as above.\n"
                             "    HvError: If reading the source or writing the destination fails; nothing\n"
                             "        is written when the source cannot be read, and the batches written\n"
                             "        before a failed write stay.\n">();

// The arguments described here repeat the signature text in first_picked's Args type and the names
// it looks up in `a`; a renamed argument has to change in all three places.
PyMethodDef kFirstPickedDef = def<first_picked,
                                  "Return the first chunk ``selector`` picks against ``view``.\n\n"
                                  "The selector is not consumed and can be run again.\n\n"
                                  "Args:\n"
                                  "    view (SubstrateView | MutableSubstrateView): The view to read.\n"
                                  "    selector (Selector): The query.\n\n"
                                  "Returns:\n    Chunk: the first pick.\n\n"
                                  "Raises:\n    HvError: NOT_FOUND \"nothing picked\" when it picks nothing.\n">();

// The pod is not an argument: the binding passes only the view and the domain, and which pod holds
// the sentinel is settled inside load_from_view.
PyMethodDef kLoadLearnerPoolDef =
    def<load_learner_pool,
        "Load the learner pool whose sentinel lives at (``member_domain``, pod 0).\n\n"
        "The pool is rebuilt from the metadata stored with its sentinel, and its trained\n"
        "members are read from the view.\n\n"
        "Args:\n"
        "    view (SubstrateView | MutableSubstrateView): The view to read.\n"
        "    member_domain (Domain | tuple | int | str): The pool's member domain.\n\n"
        "Returns:\n    hv.LearnerPool: the loaded pool.\n\n"
        "Raises:\n"
        "    HvError: NOT_FOUND when no pool sentinel lives there; FAILED_PRECONDITION when its\n"
        "        metadata is missing, corrupt or does not match.\n">();

}  // namespace

// Creates the submodule, fills it, and only then attaches it to `root`. The sequence of the adds
// is the fixed order of the module's entries, so a new class or function needs a deliberate place;
// the two iterator classes, for instance, stand between the functions and the producer factories,
// not with the other classes.
void memory_module_init(PyObject* root) {
  Ref m = module_new("quorvane_rs.memory");
  PyInMemory::add_to_module(m.get());
  PyEmbedded::add_to_module(m.get());
  PySubstrateView::add_to_module(m.get());
  PyMutableSubstrateView::add_to_module(m.get());
  PySelector::add_to_module(m.get());
  PyProducer::add_to_module(m.get());
  PyChunk::add_to_module(m.get());
  module_add_function(m.get(), &kExportDef);
  add_functions(m.get(), memory::selector_factory_methods());
  module_add_function(m.get(), &kFirstPickedDef);
  module_add_function(m.get(), &kLoadLearnerPoolDef);
  // This accessor returns the address of a single row with no end row behind it, so it goes to
  // module_add_function. Given to add_functions, the loop would run on past that row.
  module_add_function(m.get(), memory::iter::lazy_selector_iter_method());
  PySelectorExtra::add_to_module(m.get());
  PySelectorIterator::add_to_module(m.get());
  add_functions(m.get(), memory::producer_factory_methods());
  // The attribute makes `memory` reachable from the root module, but Python's import system finds
  // a dotted name through sys.modules, not through attributes, hence the separate registration
  // below. The name given there has to match the one given to module_new.
  module_add_object(root, "memory", m.get());
  register_submodule("quorvane_rs.memory", m.get());
}

}  // namespace quorvane_py
