// Octopus, Dart, Cyclone and Learner as far as the rest of the submodule needs them: objects
// that values of these kinds come back to Python as (decoded messages, members of composites),
// with the common block for the node-backed three. Their constructors and methods of their own
// live in their own files, which replace these descriptions.
#include "quorvane_py/hv/common_methods.h"

namespace quorvane_py {

ClassItems OctopusSpec::items() {
  return {.doc = "A key-value composite: each value bound with its key's Sparkle, bundled.\n",
          .methods = hyper_binary_methods<OctopusSpec>(nullptr),
          .slots = hyper_binary_slots<OctopusSpec>()};
}

ClassItems DartSpec::items() {
  return {.doc = "A directed link from a tail to a head: the tail bound with it gives the head.\n",
          .methods = hyper_binary_methods<DartSpec>(nullptr),
          .slots = hyper_binary_slots<DartSpec>()};
}

ClassItems CycloneSpec::items() {
  return {.doc = "A periodic hypervector.\n",
          .methods = hyper_binary_methods<CycloneSpec>(nullptr),
          .slots = hyper_binary_slots<CycloneSpec>()};
}

ClassItems LearnerSpec::items() { return {.doc = "An accumulator of observations.\n"}; }

}  // namespace quorvane_py
