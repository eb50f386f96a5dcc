// ParseTree: one parsed sentence as a tree of phrases. Every word with dependents gets an aux
// node standing for the phrase it heads; words are leaves; the ROOT aux node sits on top.
//
// Node indices: i > 0 names tokens[i]; i <= 0 names aux[-i]; 0 is ROOT.
//
// After building:
//   - tokens[0] is a placeholder with every field at its default; tokens[1..n] are the
//     sentence's tokens (prepared below); aux has n + 1 slots, most of them empty;
//   - a word with dependents points to its own aux node (head_idx = -this_idx) and has no
//     children; another word points to the aux node of its head word (0 for a root word);
//   - aux[a], the phrase of head word a: this_idx -a, head_idx -(a's head), children a and a's
//     dependents ascending (-d for a dependent d with its own aux node), feats a copy of a's
//     (default when a has none), deprel a's, nothing else;
//   - aux[0], ROOT: the single child -r for the one phrase whose deprel is root (36);
//   - every node is reached from ROOT at most once.
// Preparation: Chinese entities that the parser split are merged; the first English word is
// lower-cased (full Unicode lower-casing) unless it is a proper noun; the head word of every
// entity holds the entity (members relative to it) and every member word with feats carries
// the entity's signature (hash_message of that entity copy) in feats.entity.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane/hv/error.h"
#include "quorvane/proto/nlp_messages.h"

namespace quorvane::nlp {

struct ParseTree {
  std::vector<proto::TokenProto> tokens;
  std::vector<std::optional<proto::TokenProto>> aux;

  // `ParseTree::from_parsed_sentence`: build_parse_tree without its entity list.
  static hv::Result<ParseTree> from_parsed_sentence(const proto::SentenceProto& sentence);

  // The node of index i (-aux.size() < i < tokens.size()): tokens[i] for i > 0, aux[-i]
  // otherwise; nullptr for an empty aux slot. Wide, so that callers can negate indices.
  // Stops: "Token index out of bounds" for an index outside.
  const proto::TokenProto* node(int64_t i) const;

  // Appends the nodes at and below `index` in post-order (children in list order before their
  // parent); a token's children are not followed. Walks iteratively.
  // Stops: "nil aux in traverse" for an empty aux slot on the way; "Token index out of bounds"
  // for an index outside the lists; "cycle in traverse" when an aux node is reached twice
  // (never for a built tree).
  void traverse(int32_t index, std::vector<const proto::TokenProto*>& out) const;

  // True when every child of `node` passes (a node without children passes): the child is
  // node(c) except that c = 0 names tokens[0]; an empty aux slot or a child without feats
  // fails; a child whose feats carry no entity passes only for key 0; otherwise it passes when
  // its entity_signature equals key.
  // Stops: "Token index out of bounds" for a child outside the lists.
  bool members_share_key(const proto::TokenProto& node, uint64_t key) const;
};

// The tree and the sentence's entities as worked on (merged, heads set and taken out).
// Error FailedPrecondition, in this order of checks:
//   "EntityProto.head_idx already set (expected raw parser output): <entity text>";
//   "Token index out of bounds: entity member <m> outside the sentence's <n> tokens" for a
//   member outside 0..n (n the sentence's token count), checked for every member of an entity
//   before its head is searched;
//   "no entity head for: <entity text>" when every member's head lies inside the entity;
//   "Token index out of bounds: head_idx <h> ..." for a head outside 0..n;
//   "cycle in heads" when following heads from a word comes back to it;
//   "unknown entity: <entity text>" for ner 0;
//   "Token index out of bounds: this_idx <a> ..." for a word with dependents whose this_idx
//   lies outside 0..n;
//   "no ROOT?" / "more than one ROOT?" for no phrase, respectively several, of deprel root;
//   "Token index out of bounds: child <c> ..." for a phrase child that names no token and no
//   filled aux slot (a leaf's this_idx outside the lists);
//   in walk order from ROOT: "cycle in heads" when a node is reached twice (tokens whose
//   this_idx is not their position can link phrases so), "Token index out of bounds: word
//   this_idx <w> ..." for a word reached whose own this_idx lies outside 1..n (a token that
//   another token's this_idx names in place of itself).
// A built tree therefore never meets the stops of node() and traverse(), nor those of the
// trainer's walk over it.
hv::Result<std::pair<ParseTree, std::vector<proto::EntityProto>>> build_parse_tree(
    const proto::SentenceProto& sentence);

}  // namespace quorvane::nlp
