/*
 * Builds the records, keys and readable notes of tree nodes, and stages their chunks in a mutable
 * view. Both write-once functions look the place up first and run a producer only when the lookup
 * finds nothing, so repeated nodes cost a read instead of a second write.
 */
#include "quorvane/nlp/node_records.h"

#include <fmt/format.h>

#include "quorvane/memory/operations.h"
#include "quorvane/memory/producers.h"
#include "quorvane/proto/enum_labels.h"

namespace quorvane::nlp {

using memory::Chunk;
using memory::MutableSubstrateView;
using memory::SubstrateIndex;

std::string feats_label(const proto::FeatsProto& feats) {
  std::string out;
  if (auto upos = proto::enum_label("quorvane.nlp.UniversalPartOfSpeech.E", feats.upos)) out += upos->second;
  if (feats.entity)
    fmt::format_to(std::back_inserter(out), "({}, 0x..{:04x})", feats.entity->text,
                   feats.entity->entity_signature & 0xFFFF);
  // The hash covers the whole record, entity included, so equal part-of-speech labels can end in
  // different suffixes. Only 16 bits are shown, so the suffix can't serve as a key.
  fmt::format_to(std::back_inserter(out), " (0x..{:x})", proto::hash_message(feats) & 0xFFFF);
  return out;
}

std::string edge_label(const proto::EdgeProto& edge) {
  return fmt::format("{} -> {}", edge.head_feats ? feats_label(*edge.head_feats) : "<NIL>",
                     edge.feats ? feats_label(*edge.feats) : "<NIL>");
}

std::string token_note(const proto::TokenKey& token, uint64_t token_key) {
  return fmt::format("{}/{} (0x..{:x})", token.lemma, token.text, token_key & 0xFFFF);
}

proto::EdgeProto edge_record(const proto::TokenProto* upper, const proto::TokenProto* lower, bool lower_is_head_word) {
  proto::EdgeProto e;
  // An upper node without feats gives the same record as an absent one, and edge_label prints
  // "<NIL>" for both.
  if (upper != nullptr) e.head_feats = upper->feats;
  if (lower != nullptr) {
    e.deprel = lower->deprel;
    e.feats = lower->feats;
    e.entity = lower->entity;
  }
  e.entity_head = lower_is_head_word;
  return e;
}

uint64_t pair_key(const proto::FeatsProto& upper_feats, uint64_t lower_feats_key) {
  // The factor makes the order count: hashes 2 and 3 give 31 * 2 + 3 = 65, swapped 31 * 3 + 2 =
  // 95. The upper side is hashed here, while the lower side must arrive already hashed.
  return 31 * proto::hash_message(upper_feats) + lower_feats_key;
}

hv::Pod key_pod(uint64_t key) { return hv::Pod::from_seed(key); }

namespace {

// The chunk already at (domain, pod), nothing when the pick finds none, or the pick's error.
hv::Result<std::optional<Chunk>> find_at(const MutableSubstrateView& view, const hv::Domain& domain,
                                         const hv::Pod& pod) {
  auto picked = memory::pick_first(view, memory::ByItemKey(domain, pod));
  if (picked.ok()) return std::optional<Chunk>(std::move(picked).value().first);
  // Only NotFound means the place is free. Any other error goes to the caller, so a failed read
  // never leads to a write.
  if (picked.error().code == hv::StatusCode::NotFound) return std::optional<Chunk>();
  return base::err(std::move(picked).error());
}

}  // namespace

hv::Result<Chunk> write_terminal_once(MutableSubstrateView& view, const SubstrateIndex* index,
                                      const hv::Domain& domain, const hv::Pod& pod, memory::ProducerOptions options) {
  // When a chunk is found, `options` is dropped without being compared with it.
  if (auto found = QV_TRY(find_at(view, domain, pod))) return std::move(*found);
  return memory::Terminal(domain, pod, std::move(options)).produce(view, index);
}

hv::Result<Chunk> write_octopus_once(MutableSubstrateView& view, const SubstrateIndex* index,
                                     const hv::Domain& domain, const hv::Pod& pod, std::vector<hv::Pod> keys,
                                     memory::SelectorPtr values, memory::ProducerOptions options) {
  if (auto found = QV_TRY(find_at(view, domain, pod))) return std::move(*found);
  return memory::OctopusProducer(domain, pod, std::move(keys), std::move(values), std::move(options))
      .produce(view, index);
}

hv::Result<Chunk> write_terminal_by_name(MutableSubstrateView& view, const SubstrateIndex* index,
                                         std::string_view name, std::string_view word) {
  return write_terminal_once(view, index, hv::Domain::from_name(name), hv::Pod::from_word(word));
}

}  // namespace quorvane::nlp
