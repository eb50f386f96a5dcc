// Reading hypervector values from `HyperBinaryProto` messages.
//
// Every reader checks the message and returns the value or an error record. No message, however
// malformed, makes a reader stop, and the content of a value it returns, and of every value
// inside it, computes without stopping.
// Composites are rebuilt lazily through their kinds' constructors: reading computes no content
// of its own (it hashes the packed bytes of a core or a learner buffer once), only what the
// powers it applies compute (a Learner part raised with a Knot, for example). `offsets` and
// `stable_hash` are read only for hint 1; the exponent is not read for hints 1 and 2.
// Every node a reader makes is a consumed part (lazy_node.h): computing a value read from a
// message holds at once its own content and at most one content per level of nesting below
// it, however many members the message lists, rather than one content per member.
//
// Each reader's records are listed with it; the InvalidArgument records of Cyclone::make are
// passed on as they are. The error of a nested member, part, value, end or deferred entry is
// returned unchanged, and nothing built so far survives. Checks run in this order: the model
// where the reader has one (Error FailedPrecondition: "unknown model" unless 1 to 5), the
// seeds, the exponent (exponent_from_proto's record), the payload checks, the construction.
#pragma once

#include <vector>

#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane::hv::types {

// Dispatches on `hint` (0 Sparkle, 1 SparseSegmented, 2 Learner, 3 Set, 4 Sequence, 5 Octopus,
// 6 Knot, 7 Parcel, 8 Cyclone, 9 Dart).
// Error FailedPrecondition: "unknown hint: <hint>" (signed) for any other value.
Result<HyperBinaryKind> from_proto(const proto::HyperBinaryProto& message);

// Model checked; Sparkle::make with the message's model, seed and exponent.
Result<Sparkle> sparkle_from_proto(const proto::HyperBinaryProto& message);

// Model checked; the core of the message's model and seed holding `offsets` (empty: the
// identity), exponent 1/1. A `stable_hash` other than 0 must equal the computed hash.
// Error FailedPrecondition: "offsets size does not match model <name>" (e.g. "Model64k8bit")
// for offsets of another length than the model's packed size; "inconsistent hash? expect
// 0x<computed>, found 0x<stored>" (16 lower-case hexadecimal digits each).
Result<SparseSegmented> sparse_segmented_from_proto(const proto::HyperBinaryProto& message);

// Model checked. Without deferred entries the result holds the generator, the working buffer
// and the age; with entries (read in order, weights summed wrapping) the generator, the age
// and the lists. Error FailedPrecondition, in this order: "missing learner payload";
// "invalid rng_state" when the generator state does not restore. Without deferred entries:
// "identity buffer in offsets mode?" for a non-empty buffer that hashes to the identity, the
// size record of sparse_segmented_from_proto, "inconsistent buffer hash?" for a `hash` other
// than 0 that differs from the working core's. With entries: "deferred_data + buffer both
// set?", "deferred_data/weights length mismatch?", the entries' records, "age !=
// sum(weights)?", "deferred_data model mismatch" for an entry of another model than the
// message's.
Result<Learner> learner_from_proto(const proto::HyperBinaryProto& message);

// No model check (the first member's model is used); the members read by members_from_proto.
// Error FailedPrecondition: "missing set payload".
Result<Set> set_from_payload(const proto::HyperBinaryProto& message);
// As Set, with `sequence.start`. Error FailedPrecondition: "missing sequence payload".
Result<Sequence> sequence_from_payload(const proto::HyperBinaryProto& message);
// Model checked and used; the keys, then the values. Error FailedPrecondition: "missing
// octopus payload"; "octopus keys and values mismatch: <k> keys, <v> values" for counts that
// differ; "member validation failed?" for values of another model than the message's.
Result<Octopus> octopus_from_payload(const proto::HyperBinaryProto& message);
// Model checked, the first part's model used; the parts, built by Knot::build and raised to
// the exponent unless it is 1/1. Error FailedPrecondition: "missing knot payload"; "exponent
// out of range" when a part cannot take the exponent.
Result<Knot> knot_from_payload(const proto::HyperBinaryProto& message);
// No model check; the parts; no weights, or as many as parts, finite, not negative, with a
// finite sum above 0 (Parcel::check_weights' records). Weights whose sum (formed in list order
// from -0.0) is 1 within n * DBL_EPSILON for n weights are kept exactly as stored, so a Parcel
// read and written again gives the same bytes; others are divided by their sum. Built by
// Parcel::build and raised as a Knot is.
// Error FailedPrecondition: "missing parcel payload".
// Error Internal: "parcel weights do not pair with parts".
Result<Parcel> parcel_from_payload(const proto::HyperBinaryProto& message);
// Model checked; Cyclone::make of `cyclone.period` (taken as an unsigned 32-bit number; its
// InvalidArgument records pass unchanged), then raised.
// Error FailedPrecondition: "missing cyclone payload".
Result<Cyclone> cyclone_from_payload(const proto::HyperBinaryProto& message);
// No model check; the tail, then the head; built by Dart::make and raised.
// Error FailedPrecondition: "missing dart payload", "missing dart tail", "missing dart head"
// (all three before anything is read); "member validation failed?" when the ends' models
// differ; "exponent out of range" when the Dart could not invert its tail.
Result<Dart> dart_from_payload(const proto::HyperBinaryProto& message);

// The entries read in order (the first error ends the call).
// Error FailedPrecondition: "member validation failed?" for an empty list, or when an entry's
// model differs from the first's.
Result<std::vector<HyperBinaryKind>> members_from_proto(const std::vector<proto::HyperBinaryProto>& list);

}  // namespace quorvane::hv::types
