#include "quorvane/nlp/training.h"

#include <map>
#include <memory>
#include <optional>

#include "base/interrupt.h"
#include "quorvane/nlp/trainer.h"

namespace quorvane::nlp {

namespace {

// Opens a mutable view without time to live, runs `step` with it and the store's index, and
// commits when the step succeeds; the view is released on every path.
template <typename Step>
hv::Status in_committed_view(memory::Substrate& substrate, Step&& step) {
  std::unique_ptr<memory::MutableSubstrateView> view = QV_TRY(substrate.new_mutable_view(0));
  QV_TRY_VOID(step(*view, substrate.index()));
  return view->commit();
}

// Trains `tree` in a committed view of its own. On an error of the training or of the commit
// the view goes uncommitted and the pool is put back as before the sentence: nothing of the
// sentence stays in either.
hv::Status train_sentence(memory::Substrate& substrate, NlpTrainer& trainer, const ParseTree& tree) {
  trainer.begin_sentence();
  hv::Status trained =
      in_committed_view(substrate, [&](memory::MutableSubstrateView& view, const memory::SubstrateIndex* index) {
        return trainer.train(view, index, tree);
      });
  if (!trained.ok()) trainer.undo_sentence();
  return trained;
}

}  // namespace

hv::Result<TrainCounts> train_parse_response(memory::Substrate& substrate, const proto::ParseResponse& response) {
  return train_parse_response(substrate, response, TrainConfig::built_in());
}

hv::Result<TrainCounts> train_parse_response(memory::Substrate& substrate, const proto::ParseResponse& response,
                                             const TrainConfig& config) {
  const hv::Model model = substrate.sparse_op()->model();
  std::map<int32_t, NlpTrainer> trainers;  // by raw `lang`
  TrainCounts counts;
  // The first error ends the loop; the pools are flushed before it is returned, so what the
  // sentences before it taught them is kept with their chunks.
  std::optional<hv::HvError> failure;
  for (const proto::SentenceProto& sentence : response.sentences) {
    if (base::interrupt_requested()) {
      failure = hv::HvError(hv::StatusCode::Cancelled, "training interrupted");
      break;
    }
    // The sentence is one unit: the selections and loads inside it are never interrupted, so
    // no half-trained sentence reaches the pool and no poll's exception is left pending.
    base::InterruptScope whole_sentence(nullptr);
    // The language and the feats come from the parser: a sentence they leave untrainable
    // fails alone, like one whose tree cannot be built, before anything of it is written.
    auto it = trainers.find(sentence.lang);
    if (it == trainers.end()) {
      const Language language = language_from_raw(sentence.lang);
      if (!config.pool_total(language)) {
        ++counts.failed;
        continue;
      }
      NlpTrainer trainer = NlpTrainer::make(model, language, config);
      hv::Status ready =
          in_committed_view(substrate, [&](memory::MutableSubstrateView& view, const memory::SubstrateIndex* index) {
            return trainer.init_sentinels(view, index);
          });
      if (!ready.ok()) {
        failure = std::move(ready).error();
        break;
      }
      it = trainers.emplace(sentence.lang, std::move(trainer)).first;
    }
    auto tree = ParseTree::from_parsed_sentence(sentence);
    if (!tree.ok() || !NlpTrainer::check_trainable(tree.value()).ok()) {
      ++counts.failed;
      continue;
    }
    hv::Status trained = train_sentence(substrate, it->second, tree.value());
    if (!trained.ok()) {
      failure = std::move(trained).error();
      break;
    }
    ++counts.trained;
  }
  // Every pool is flushed, one failing flush not keeping the others from the store, and after
  // a failure as far as the store still takes writes.
  base::InterruptScope whole_flush(nullptr);
  for (auto& entry : trainers) {
    NlpTrainer& trainer = entry.second;
    hv::Status flushed =
        in_committed_view(substrate, [&](memory::MutableSubstrateView& view, const memory::SubstrateIndex*) {
          return trainer.flush_pool(view);
        });
    if (!flushed.ok() && !failure) failure = std::move(flushed).error();
  }
  if (failure) return *std::move(failure);
  return counts;
}

}  // namespace quorvane::nlp
