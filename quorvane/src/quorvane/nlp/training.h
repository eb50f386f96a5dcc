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
// sentence written: the other sentences and the flush go on. Nothing is rolled back on an
// error: what was committed stays, unflushed pools are lost.
// An interrupt requested before a sentence (base/interrupt.h) ends the loop there: the pools
// are flushed as at the end, so every sentence trained so far stays whole, and then
// Error Cancelled: "training interrupted" is returned. Nothing inside a sentence, a trainer's
// set-up or the flush polls (their reads run with no poll installed): a sentence is trained
// whole or not at all.
// Training in several calls leaves the pools that one call over the same sentences leaves.
// Errors: the first error of opening a view, the sentinels (a stored pool that does not fit:
// "continue stored pool <name>: pool metadata mismatch: ..."), a training, a flush or a commit.
// The tree stops ("Token index out of bounds", "nil aux in traverse") are never met: a sentence
// whose indices the walk cannot take is a tree that cannot be built (build_parse_tree).
hv::Result<TrainCounts> train_parse_response(memory::Substrate& substrate, const proto::ParseResponse& response);
// The same with `config` in place of the built-in configuration (for tests and the fuzzer,
// which want small pools).
hv::Result<TrainCounts> train_parse_response(memory::Substrate& substrate, const proto::ParseResponse& response,
                                             const TrainConfig& config);

}  // namespace quorvane::nlp
