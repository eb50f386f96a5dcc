// Writing hypervector values as `HyperBinaryProto` messages.
//
// A message carries a value's recipe, not its content: model, seed, exponent and members in
// message form. Only a bare core (including the identity that a node without recipe holds)
// and a Learner's working buffer carry packed offsets. Writing never fails, computes no
// content and runs no recipe; it reads a node's cell only for a node without recipe, whose
// cell is always filled, under the node's read lock.
#pragma once

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane::hv::types {

// Dispatches on the value's kind to the writers below.
proto::HyperBinaryProto to_proto(const HyperBinaryKind& value);

// Hint 1: the core's header (its own exponent included), a copy of its packed offsets (empty
// for the identity) and its stable hash.
proto::HyperBinaryProto to_proto(const SparseSegmented& core);

// The node-backed kinds. Each first applies the identity rule: a node without recipe whose
// content is the identity is written as a bare identity (hint 1, the content's model and seed,
// no exponent, no offsets, stable hash = the model's identity hash, no payload). Otherwise the
// message is the node's header (model, seed, stored exponent) with the kind's hint and payload;
// offsets stay empty and the stable hash 0. Members, parts, values and ends are written
// recursively, in the value's order (a Dart's tail before its head).
proto::HyperBinaryProto to_proto(const Sparkle& value);   // hint 0, no payload
proto::HyperBinaryProto to_proto(const Set& value);       // hint 3, `set.members`
proto::HyperBinaryProto to_proto(const Sequence& value);  // hint 4, `sequence.members`, `sequence.start`
// Hint 5: `octopus.keys`, one `Pod` message per key (a key of seed 0 as an empty, present Pod
// message, keeping its place), and `octopus.values`.
proto::HyperBinaryProto to_proto(const Octopus& value);
proto::HyperBinaryProto to_proto(const Knot& value);     // hint 6, `knot.parts`
proto::HyperBinaryProto to_proto(const Parcel& value);   // hint 7, `parcel.parts`, `parcel.weights` (empty: none)
proto::HyperBinaryProto to_proto(const Cyclone& value);  // hint 8, `cyclone.period`
proto::HyperBinaryProto to_proto(const Dart& value);     // hint 9, `dart.tail`, `dart.head`

// Hint 2: the working core's header; `learner.rng_hint` and `learner.rng_state` of its
// generator and `learner.age`. With a working buffer: `learner.buffer` (a copy) and
// `learner.hash` (the learner's known hash). Otherwise no buffer, hash 0, and the deferred
// entries (written recursively) with their weights, both empty for a learner without entries.
proto::HyperBinaryProto to_proto(const Learner& value);

}  // namespace quorvane::hv::types
