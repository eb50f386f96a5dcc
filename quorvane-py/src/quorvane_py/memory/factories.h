// The module functions that build selectors, attractors and producers. Each returns a new
// `Selector` or `Producer` whose repr is the display name its factory gives it, and touches no
// store. Arguments are processed in a fixed order per function: a selector or producer taken
// before a failing conversion stays consumed, one not yet taken stays usable.
#pragma once

#include "quorvane_py/frame/py.h"

namespace quorvane_py::memory {

// The rows of by_item_key, by_item_domain, with_sparkle, with_code, range_sel, only_domain,
// set_members, sequence_member, with_code_modifier, with_id_modifier, tentacle, set_attractor,
// sequence_attractor, octopus_attractor, sequence_shift_attractor, analogical_reasoner, nns,
// similar, joiner and with_chunks, in that order, closed by the end row.
PyMethodDef* selector_factory_methods();

// The rows of new_terminal, new_learner, from_set_members, from_sequence_members,
// from_key_values, new_dart, cluster_updater, semantic_updater and composite_producers, in that
// order, closed by the end row.
PyMethodDef* producer_factory_methods();

}  // namespace quorvane_py::memory
