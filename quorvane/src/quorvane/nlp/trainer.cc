/*
 * Turns the parsed tree of one sentence into stored chunks and learner pool observations for a
 * single language. Training visits children before parents; each node stages chunks keyed by
 * content hashes and bundles associations between those keys into the pool. init_sentinels has to
 * come first, since it loads the stored pool or initialises a new one, and flush_pool last, since
 * bundles reach the store through it. Chunks go to the caller's view but bundles go straight to
 * the pool, so a failed sentence must be dropped from both.
 */
#include "quorvane/nlp/trainer.h"

#include <fmt/format.h>

#include "base/stop.h"
#include "quorvane/memory/learner_pool_store.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/producers.h"
#include "quorvane/nlp/node_records.h"

namespace quorvane::nlp {

using memory::MutableSubstrateView;
using memory::ProducerOptions;
using memory::SubstrateIndex;
using proto::TokenProto;

namespace {

// The nodes train walks, in its order; none for a tree without ROOT.
std::vector<const TokenProto*> training_walk(const ParseTree& tree) {
  std::vector<const TokenProto*> nodes;
  if (!tree.aux.empty() && tree.aux[0]) tree.traverse(0, nodes);
  return nodes;
}

// A node train_node cannot train for want of feats.
hv::Status feats_present(const TokenProto& node) {
  if (node.feats) return {};
  if (node.this_idx != 0)
    return base::err(hv::HvError::failed_precondition(fmt::format("non-root token {} missing feats", node.this_idx)));
  // ROOT with children may lack feats because train_node skips phase A for index 0 and the child
  // loop does not dereference them. A childless node would reach the leaf branch, which does.
  if (node.children.empty()) return base::err(hv::HvError::failed_precondition("TokenProto.feats is None"));
  return {};
}

hv::Status all_feats_present(const std::vector<const TokenProto*>& nodes) {
  for (const TokenProto* node : nodes) QV_TRY_VOID(feats_present(*node));
  return {};
}

}  // namespace

hv::LearnerPool pool_for_language(const Corpus& corpus, const TrainConfig& config) {
  if (const std::optional<uint32_t> total = config.pool_total(corpus.language))
    return hv::LearnerPool::make(corpus.model, corpus[Role::Pool], -1, *total);
  // A stop, since the return type carries no error; train_parse_response tests pool_total
  // beforehand and counts such a sentence as failed instead.
  base::stopf("TrainConfig.langs has no entry for language {}", language_display_name(corpus.language));
}

NlpTrainer NlpTrainer::make(hv::Model model, Language language, const TrainConfig& config) {
  const auto prefix = hv::domain_prefix_from_i32(config.domain_prefix).value_or(hv::DomainPrefix::UNKNOWN);
  Corpus corpus = build_role_domains(model, prefix, language);
  hv::LearnerPool pool = pool_for_language(corpus, config);
  return NlpTrainer(std::move(corpus), std::move(pool));
}

hv::Status NlpTrainer::init_sentinels(MutableSubstrateView& view, const SubstrateIndex* index) {
  // A pool an earlier call flushed is continued, so that training in several calls learns what
  // one call over the same sentences learns. Checked before anything is staged.
  const hv::Domain& pool_domain = corpus_[Role::Pool];
  if (memory::chunk_exists_at(view, pool_domain.id, 0)) {
    hv::Status loaded = memory::hydrate_from_view(pool_, view);
    if (!loaded.ok())
      return hv::HvError(loaded.error().code,
                         fmt::format("continue stored pool {}: {}", pool_domain.name, loaded.error().message));
  }
  // Both sentinels carry the same edge with empty features and differ only in their prewired pod;
  // phase B closes its chains with END.
  for (hv::Prewired value : {hv::Prewired::BEGIN, hv::Prewired::END}) {
    proto::EdgeProto sentinel;
    sentinel.head_feats = proto::FeatsProto{};
    sentinel.feats = proto::FeatsProto{};
    ProducerOptions options{.note = edge_label(sentinel), .extra = sentinel.to_any()};
    QV_TRY(memory::Terminal(corpus_[Role::Edge], hv::Pod::from_prewired(value), std::move(options)).produce(view, index));
  }
  pool_.init();  // nothing for a continued pool
  return {};
}

hv::Status NlpTrainer::flush_pool(MutableSubstrateView& view) {
  if (flushed_) return {};
  QV_TRY(memory::flush_to_view(pool_, view));
  flushed_ = true;
  return {};
}

hv::Sparkle NlpTrainer::sparkle(const hv::Pod& pod) const {
  return hv::Sparkle::make(corpus_.model, corpus_[Role::Edge], pod, 1, 1);
}

hv::Status NlpTrainer::bundle(Role address_role, const hv::Pod& address_pod, Role data_role, const hv::Pod& data_pod) {
  const auto address = hv::Sparkle::make(corpus_.model, corpus_[address_role], address_pod, 1, 1).node->core();
  const auto data = hv::Sparkle::make(corpus_.model, corpus_[data_role], data_pod, 1, 1).node->core();
  // The pool takes data first and address second, the reverse of this method's parameters. Both
  // are cores built alike, so a swap would still compile.
  return pool_.bundle(data, address, 1);
}

hv::Status NlpTrainer::check_trainable(const ParseTree& tree) { return all_feats_present(training_walk(tree)); }

hv::Status NlpTrainer::train(MutableSubstrateView& view, const SubstrateIndex* index, const ParseTree& tree) {
  const std::vector<const TokenProto*> nodes = training_walk(tree);
  // Checked before the first node, so that a sentence the parser left without feats somewhere
  // adds nothing to the pool, whose bundles no discarded view takes back.
  QV_TRY_VOID(all_feats_present(nodes));
  for (const TokenProto* node : nodes) QV_TRY_VOID(train_node(view, index, *node, tree));
  return {};
}

hv::Status NlpTrainer::train_node(MutableSubstrateView& view, const SubstrateIndex* index, const TokenProto& node,
                                  const ParseTree& tree) {
  const Corpus& c = corpus_;
  std::optional<uint64_t> up_key;  // the edge key of (parent, node); none for ROOT

  // Repeated after train's check of the whole tree because train_node is public and dereferences
  // feats below.
  QV_TRY_VOID(feats_present(node));

  // Phase A: the node as a member of its parent.
  if (node.this_idx != 0) {
    const proto::FeatsProto& feats = *node.feats;
    const uint64_t feats_key = proto::hash_message(feats);
    QV_TRY(write_terminal_once(view, index, c[Role::Feats], key_pod(feats_key),
                               {.note = feats_label(feats), .extra = feats.to_any()}));

    const TokenProto* parent = tree.node(node.head_idx);
    // True for a word under the phrase it heads, whose index is the word's negated: word 2 under
    // node -2.
    const bool head_word = parent != nullptr && node.this_idx > 0 && parent->this_idx == -node.this_idx;
    const proto::EdgeProto edge = edge_record(parent, &node, head_word);
    const uint64_t edge_key = proto::hash_message(edge);
    up_key = edge_key;
    QV_TRY(write_terminal_once(view, index, c[Role::Edge], key_pod(edge_key),
                               {.note = edge_label(edge), .extra = edge.to_any()}));

    if (!node.text.empty()) QV_TRY_VOID(bundle(Role::Obs, hv::Pod::from_word(node.text), Role::Feats, key_pod(feats_key)));
    QV_TRY_VOID(bundle(Role::Feats, key_pod(feats_key), Role::Edge, key_pod(edge_key)));
    // In is addressed by the parent's features paired with this node's, and the data is the edge
    // joining them. Without head_feats there is no pair to file or mark.
    if (edge.head_feats) {
      const uint64_t pk = pair_key(*edge.head_feats, feats_key);
      QV_TRY_VOID(bundle(Role::In, key_pod(pk), Role::Edge, key_pod(edge_key)));
      QV_TRY(write_terminal_once(view, index, c[Role::InMark], key_pod(pk), {.disable_id_indexing = true}));
    }

    // A known entity: its members' phrases are stored already. A member word still runs its
    // word phase, whose write-once chunks add only what a differently tagged word needs.
    if (!node.children.empty() && feats.entity) {
      const uint64_t s = feats.entity->entity_signature;
      // Returning only after phase A lets this occurrence still teach how the phrase relates to
      // its parent; phases B and C are skipped. A signature of 0 counts as unknown.
      if (s != 0 && tree.members_share_key(node, s) && memory::chunk_exists_at(view, c[Role::Entity].id, s)) return {};
    }
  }

  // Phase B: the node as a whole.
  if (!node.children.empty()) {
    // The children's edge keys form a chain in Out, each edge addressing the next. Edges e1, e2
    // and e3 give e1 to e2, e2 to e3 and e3 to END, while e1 alone gets a Begin chunk.
    uint64_t previous = 0;
    for (size_t i = 0; i < node.children.size(); ++i) {
      const int32_t ci = node.children[i];
      const TokenProto* child = tree.node(ci);
      const bool head_word = int64_t{ci} == -int64_t{node.this_idx};
      // When the child's head_idx names this node, these are the inputs of the child's own phase
      // A, so the key matches the edge chunk staged there.
      const proto::EdgeProto edge = edge_record(&node, child, head_word);
      const uint64_t edge_key = proto::hash_message(edge);
      if (i == 0) {
        // Mixes this node's own label into the first edge's key, wrapping modulo 2^64. A deprel of
        // 36 adds 36; a negative one is sign-extended, so -1 subtracts 1.
        const uint64_t begin_key = edge_key + static_cast<uint64_t>(int64_t{node.deprel});
        QV_TRY(write_terminal_once(view, index, c[Role::Begin], key_pod(begin_key), {.disable_id_indexing = true}));
      } else {
        QV_TRY_VOID(bundle(Role::Out, key_pod(previous), Role::Edge, key_pod(edge_key)));
      }
      // Ties the head word's edge inside the phrase to the phrase's edge one level up. Index 0 has
      // no up_key and adds nothing.
      if (up_key && head_word) QV_TRY_VOID(bundle(Role::Up, key_pod(edge_key), Role::Edge, key_pod(*up_key)));
      previous = edge_key;
    }
    QV_TRY_VOID(bundle(Role::Out, key_pod(previous), Role::Edge, hv::Pod::from_prewired(hv::Prewired::END)));
  } else {
    proto::TokenKey token{.lemma = node.lemma, .text = node.text, .feats = node.feats};
    const uint64_t feats_key = proto::hash_message(*node.feats);
    // For a non-zero index, phase A has staged this chunk in the same view under the same hash, so
    // the pick depends on that order.
    auto feats_chunk = QV_TRY(memory::pick_first(view, memory::ByItemKey(c[Role::Feats], key_pod(feats_key)))).first;
    // keys and values are parallel lists, so an empty lemma or text is left out of both. Text
    // without a lemma yields feats, then text.
    std::vector<hv::Pod> keys = {hv::Pod::from_word("feats")};
    std::vector<memory::Chunk> values = {std::move(feats_chunk)};
    if (!node.lemma.empty()) {
      values.push_back(QV_TRY(write_terminal_by_name(view, index, "", node.lemma)));
      keys.push_back(hv::Pod::from_word("lemma"));
    }
    if (!node.text.empty()) {
      values.push_back(QV_TRY(write_terminal_by_name(view, index, "", node.text)));
      keys.push_back(hv::Pod::from_word("text"));
    }
    const uint64_t token_key = proto::hash_message(token);
    std::string note = token_note(token, token_key);
    QV_TRY(write_octopus_once(view, index, c[Role::Token], key_pod(token_key), std::move(keys),
                              std::make_unique<memory::Literal>(std::move(values)),
                              {.note = std::move(note), .extra = token.to_any(), .enable_semantic_indexing = true}));
  }

  // Phase C: the entity, at its head word or at the phrase that word heads.
  const proto::EntityProto* entity = nullptr;
  // A word under its own phrase leaves the entity to that phrase: word 2 with head -2 writes
  // nothing here, and node -2 reads the entity from word 2. Other words write their own, and index
  // 0 writes none.
  if (node.this_idx > 0) {
    if (int64_t{node.head_idx} != -int64_t{node.this_idx} && node.entity) entity = &*node.entity;
  } else if (node.this_idx < 0) {
    const TokenProto* word = tree.node(-int64_t{node.this_idx});
    if (word->entity) entity = &*word->entity;
  }
  if (entity != nullptr)
    QV_TRY(write_terminal_once(view, index, c[Role::Entity], key_pod(proto::hash_message(*entity)),
                               {.extra = entity->to_any()}));
  return {};
}

}  // namespace quorvane::nlp
