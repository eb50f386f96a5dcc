// Training a store from a parser's answer: every sentence becomes a ParseTree whose nodes are
// trained into the store, one committed mutable view per sentence, with one NlpTrainer per
// language met; the languages' pools are flushed at the end.
#pragma once

#include <cstdint>
#include <utility>

#include "quorvane/memory/substrate.h"
#include "quorvane/nlp/decoder_config.h"
#include "quorvane/proto/nlp_messages.h"

namespace quorvane::nlp {

struct TrainCounts {
  uint64_t trained = 0;
  // Sentences skipped as untrainable: a tree that cannot be built, a language without an
  // entry in the configuration, a walked node without feats (NlpTrainer::check_trainable).
  uint64_t failed = 0;
  friend bool operator==(const TrainCounts&, const TrainCounts&) = default;
};

// `train_parse_response`: for each sentence in order, the trainer of its raw `lang` (made on
// first use: the language's stored pool continued, its sentinels written and committed in a
// view of their own; NlpTrainer::init_sentinels), the sentence's tree, its training in a fresh
// mutable view, and the commit; finally each trainer's pool flushed and committed. Every view is
// released before the next one opens. A sentence of a language without an entry in `langs`
// (raw values outside 0..5 are Unknown), or whose tree cannot be built or is not trainable
// (NlpTrainer::check_trainable), counts in `failed` and is skipped with nothing of the
// sentence written: the other sentences and the flush go on.
// The first error of opening a view, a trainer's set-up (the sentinels; a stored pool that does
// not fit: "continue stored pool <name>: pool metadata mismatch: ..."), a sentence's training
// (a full pool: ResourceExhausted "LearnerPool saturated: all <total> members full", see
// trainer.h) or its commit ends the loop there, and so does an interrupt requested before a
// sentence (base/interrupt.h; Error Cancelled: "training interrupted"). The sentence that met
// the error leaves nothing: its view goes uncommitted (an embedded store's commit that fails
// part way keeps the cells written before the failing write) and the pool takes back what it
// bundled. The sentences before it keep their chunks and what they taught the pools: every
// pool is then flushed as at the end, as far as the store still takes writes, and the first
// error is returned. So a later call over a full pool trains its sentences up to the first the
// pool cannot take, and ends there with the same error.
// Nothing inside a sentence, a trainer's set-up or the flush polls (their reads run with no
// poll installed): a sentence is trained whole or not at all.
// Training in several calls leaves the pools that one call over the same sentences leaves.
// Errors: the first of those above, else the first error of a flush (each pool's flush is
// tried).
// The tree stops ("Token index out of bounds", "nil aux in traverse") are never met: a sentence
// whose indices the walk cannot take is a tree that cannot be built (build_parse_tree).
hv::Result<TrainCounts> train_parse_response(memory::Substrate& substrate, const proto::ParseResponse& response);
// The same with `config` in place of the built-in configuration (for tests and the fuzzer,
// which want small pools).
hv::Result<TrainCounts> train_parse_response(memory::Substrate& substrate, const proto::ParseResponse& response,
                                             const TrainConfig& config);

}  // namespace quorvane::nlp
