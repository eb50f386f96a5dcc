// NlpTrainer: the per-language training state of one call, its role domains (Corpus) and its
// learner pool, and the training of one sentence's tree into a store.
//
// Calling order: make once per language; init_sentinels on a fresh mutable view, committed by
// the caller; train once per sentence, each on a fresh mutable view committed by the caller
// on success, between begin_sentence and (on a failure of the training or of its commit)
// undo_sentence; flush_pool on a fresh mutable view, committed by the caller. Single-threaded.
//
// The pool's capacity: the total of the language's pair in `TrainConfig.langs` (65,536 members
// in the built-in configuration), each member taking new patterns while 16 * (age + 1) <= 2^b,
// that is 16 patterns in model 1, 64 in model 2 and 256 in model 3: the built-in pool of a
// model-1 store holds about 65,536 * 16 = 1,048,576 distinct patterns (a pattern a member holds
// already may go on to that member). Once no member takes a bundle, the pool is full for it:
// train returns ResourceExhausted "LearnerPool saturated: all <total> members full" and the
// call ends there (training.h), the sentences before it kept.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvane/hv/learner_pool.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/nlp/corpus.h"
#include "quorvane/nlp/decoder_config.h"
#include "quorvane/nlp/parse_tree.h"

namespace quorvane::nlp {

// The pool of the first pair of `config.langs` whose language is the corpus's:
// LearnerPool::make(corpus model, corpus pool domain, the process default generator, total);
// not initialised.
// Stops: "TrainConfig.langs has no entry for language <display name>"; LearnerPool::make's.
hv::LearnerPool pool_for_language(const Corpus& corpus, const TrainConfig& config);

class NlpTrainer {
 public:
  // `NlpTrainer::new`: the corpus of (model, config's domain prefix, language) and its pool.
  // Stops: those of build_role_domains and pool_for_language.
  static NlpTrainer make(hv::Model model, Language language, const TrainConfig& config);

  // Continues the pool stored under the corpus pool domain when its sentinel is in the view
  // (hydrate_from_view: its members become this trainer's), then writes the BEGIN and END
  // sentinel chunks (always, whether present or not) into the edge domain, then initialises a
  // pool that was not continued.
  // Error <the load's code>: "continue stored pool <pool domain name>: <the load's message>",
  // among them FailedPrecondition "...: pool metadata mismatch: <field>: stored <s> vs resident
  // <r>" for a stored pool of another model, generator choice, total or member domain; nothing
  // is staged then and the pool stays uninitialised.
  // The producers' errors are returned unchanged.
  hv::Status init_sentinels(memory::MutableSubstrateView& view, const memory::SubstrateIndex* index);

  // Stages the pool (flush_to_view) unless an earlier flush succeeded; then nothing is written.
  // flush_to_view's errors are returned and a later call tries again.
  hv::Status flush_pool(memory::MutableSubstrateView& view);

  // Whether train takes every node of `tree`: each node it walks carries feats, ROOT (a node of
  // this_idx 0 with children) excepted. The feats come from the parser, so a tree can lack them.
  // Error FailedPrecondition, for the first such node in walk order: "non-root token
  // <this_idx> missing feats"; "TokenProto.feats is None" for a childless node of this_idx 0.
  // Stops: those of train's walk.
  static hv::Status check_trainable(const ParseTree& tree);

  // Trains every node of `tree` reached from ROOT, in post-order: chunks into the view,
  // observations into the pool. A tree without ROOT writes nothing.
  // Errors: first check_trainable's, with nothing staged and the pool untouched. Then the
  // errors of the chunk writes, picks and bundles (ResourceExhausted "LearnerPool saturated:
  // all <total> members full" for a full pool), returned unchanged, what was staged and
  // bundled before them left in the view and the pool (undo_sentence takes the bundles back).
  // Stops: "Token index out of bounds", "nil aux in traverse" for a broken tree.
  hv::Status train(memory::MutableSubstrateView& view, const memory::SubstrateIndex* index, const ParseTree& tree);
  // One node of `tree` (the feats errors of check_trainable for this node; the others as train).
  hv::Status train_node(memory::MutableSubstrateView& view, const memory::SubstrateIndex* index,
                        const proto::TokenProto& node, const ParseTree& tree);

  // A sentence as one unit in the pool: begin_sentence marks the pool as it is, keeping for
  // good what earlier sentences taught it; undo_sentence puts it back to that mark, taking back
  // every bundle since (the sentence's view, holding its chunks, is the caller's to drop). The
  // mark costs one copy of each member a bundle changes.
  // Stops: "LearnerPool not initialized?" (begin_sentence before init_sentinels).
  void begin_sentence() { pool_.savepoint(); }
  void undo_sentence() { pool_.rollback(); }

  // `NlpTrainer::sparkle`: the Sparkle of (corpus model, edge domain, pod, 1/1).
  hv::Sparkle sparkle(const hv::Pod& pod) const;

  const Corpus& corpus() const { return corpus_; }
  const hv::LearnerPool& pool() const { return pool_; }
  bool flushed() const { return flushed_; }

 private:
  NlpTrainer(Corpus corpus, hv::LearnerPool pool) : corpus_(std::move(corpus)), pool_(std::move(pool)) {}

  // Files data (role, pod) under address (role, pod) in the pool, multiple 1.
  hv::Status bundle(Role address_role, const hv::Pod& address_pod, Role data_role, const hv::Pod& data_pod);

  Corpus corpus_;
  hv::LearnerPool pool_;
  bool flushed_ = false;
};

}  // namespace quorvane::nlp
