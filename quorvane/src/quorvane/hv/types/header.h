// The common fields of a hypervector message: the two seed halves, the exponent and the
// header (model, seed, exponent) that every kind's message is written from.
//
// Writing is total. Reading the seed halves never fails: every message gives some `Domain`
// and `Pod`, the blank one for anything the schema does not define. Reading an exponent fails
// only for fields whose value has no 32-bit lowest-terms form.
#pragma once

#include <optional>

#include "quorvane/hv/exponent.h"
#include "quorvane/hv/error.h"
#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane::hv::types {

// ---- writing ----

// Absent for id 0; otherwise `prefix` and `name` when the prefix is not 0 (the reader
// recomputes the id), else `name` alone when it is not empty, else `id` alone.
std::optional<proto::Domain> domain_to_proto(const Domain& domain);
// Absent for seed 0; otherwise `word` alone when it is not empty, else `prewired` alone when it
// is not 0, else `seed` alone.
std::optional<proto::Pod> pod_to_proto(const Pod& pod);
// Absent for exactly 1/1. Otherwise the numerator, and the denominator as `denominator_ls`
// (its log2) when it is a power of two of at least 2, as `denominator` when it is anything
// but 1 (a denominator of 1 writes neither).
std::optional<proto::Exponent> exponent_to_proto(const Exponent& exponent);

// A message with `hint`, `model`, `domain`, `pod` and `exponent` from the given header and
// every other field empty (no offsets, stable hash 0, no payload).
proto::HyperBinaryProto header_to_proto(Model model, const Domain& domain, const Pod& pod, const Exponent& exponent,
                                        proto::Hint hint);
// The header of a bare core (or a learner's working core): its own model, seed and exponent.
proto::HyperBinaryProto header_to_proto(const SparseSegmented& header, proto::Hint hint);
// The header of a node-backed value: the node's model, seed and exponent as stored at
// construction (never the effective one, which depends on whether content was computed).
proto::HyperBinaryProto header_to_proto(const LazyNode& node, proto::Hint hint);

// ---- reading ----

// Absent: the blank `Domain`. `prefix` 1..5: the prefixed domain of (`prefix`, `name`), the
// message's id ignored. `prefix` 0 with a name: that name, id = XXH64 of it. `prefix` 0, no
// name, id not 0: that raw id. Anything else (an undeclared prefix included): blank.
Domain domain_from_proto(const std::optional<proto::Domain>& message);
Domain domain_from_proto(const proto::Domain& message);
// Absent: the blank `Pod`. `prewired` 1..11, 16, 17: that prewired pod (`word` and `seed`
// ignored). `prewired` 0 with a word: that word, seed = XXH64 of it. `prewired` 0 without a
// word: the raw `seed`. Any other `prewired` value: blank.
Pod pod_from_proto(const std::optional<proto::Pod>& message);
Pod pod_from_proto(const proto::Pod& message);
// Both halves by the two rules above.
Seed128 seed_from_proto(const std::optional<proto::Domain>& domain, const std::optional<proto::Pod>& pod);

// Absent: 1/1. Otherwise numerator `numerator` (0 reads as 1) over 2^`denominator_ls` when that
// field is above 0, else over `denominator` (0 reads as 1); a negative denominator moves its
// sign to the numerator; the result is in lowest terms, formed exactly. The reader therefore
// never meets a zero term, and reading what exponent_to_proto wrote gives the same exponent.
// Error FailedPrecondition: "exponent out of range: numerator <n>, denominator_ls <k>,
// denominator <d>" when the reduced terms do not fit in 32 bits (as 2^31 over an odd number,
// or a `denominator_ls` of 31 or more that the numerator cannot cancel).
Result<Exponent> exponent_from_proto(const std::optional<proto::Exponent>& message);

}  // namespace quorvane::hv::types
