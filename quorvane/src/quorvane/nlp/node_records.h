// The records, keys, pods and notes of tree nodes, and the chunk writes that happen only when
// no chunk exists yet at their place.
//
// Keys are 64-bit hashes of small records (hash_message: XXH64, seed 0, of the encoding):
//   feats key   the node's FeatsProto;       edge key   the edge record of (upper, lower);
//   token key   the word's TokenKey record;  entity key the entity copy its head word holds;
//   pair key    31 * hash(upper's feats) + lower's feats key (mod 2^64);
//   begin key   the edge key of (node, first child) + the node's deprel (mod 2^64).
// A chunk's every input (code, note, extra, flags) follows from its Domain and Pod, so a second
// write at the same place would store the same cells: the write-once operations skip it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/hv/seed.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/producer.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/proto/nlp_messages.h"

namespace quorvane::nlp {

// "<UPOS label>" (empty for a value without one), then "(<entity text>, 0x..<low 16 bits of
// the entity signature, 4 hex digits>)" when the feats carry an entity, then " (0x..<low 16
// bits of the feats key, hex without leading zeros>)". Example: "PROPN(Paris, 0x..0a1f) (0x..3bc)".
std::string feats_label(const proto::FeatsProto& feats);
// "<feats_label of field 1> -> <feats_label of field 3>", "<NIL>" for an absent side.
std::string edge_label(const proto::EdgeProto& edge);
// "<lemma>/<text> (0x..<low 16 bits of the token key, hex without leading zeros>)".
std::string token_note(const proto::TokenKey& token, uint64_t token_key);

// The edge record from upper node `upper` (nullptr when absent) to lower node `lower` (nullptr
// when absent): upper's feats, lower's deprel, feats and entity, and `lower_is_head_word`.
proto::EdgeProto edge_record(const proto::TokenProto* upper, const proto::TokenProto* lower, bool lower_is_head_word);
// 31 * hash_message(upper_feats) + lower_feats_key, wrapping.
uint64_t pair_key(const proto::FeatsProto& upper_feats, uint64_t lower_feats_key);

// The Pod {empty word, seed key, prewired 0}.
hv::Pod key_pod(uint64_t key);

// `write_terminal_once`: the chunk at (domain, pod) when the view has one (nothing is
// written); otherwise the Terminal producer of (domain, pod, options) run into the view with
// the index, returning its chunk. A chunk staged earlier in the same view counts as present.
// The errors of pick_first other than NotFound and those of the producer are returned.
hv::Result<memory::Chunk> write_terminal_once(memory::MutableSubstrateView& view, const memory::SubstrateIndex* index,
                                              const hv::Domain& domain, const hv::Pod& pod,
                                              memory::ProducerOptions options = {});
// `write_octopus_once`: the same with the OctopusProducer binding `keys` to the chunks of
// `values`.
hv::Result<memory::Chunk> write_octopus_once(memory::MutableSubstrateView& view, const memory::SubstrateIndex* index,
                                             const hv::Domain& domain, const hv::Pod& pod, std::vector<hv::Pod> keys,
                                             memory::SelectorPtr values, memory::ProducerOptions options);
// `write_terminal_by_name`: write_terminal_once at (Domain::from_name(name), Pod::from_word(word))
// with default options.
hv::Result<memory::Chunk> write_terminal_by_name(memory::MutableSubstrateView& view,
                                                 const memory::SubstrateIndex* index, std::string_view name,
                                                 std::string_view word);

}  // namespace quorvane::nlp
