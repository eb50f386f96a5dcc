// Sentence builders shared by the trainer's test suites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/proto/nlp_messages.h"

namespace quorvane::nlp::testing {

inline constexpr int32_t kRoot = 36;   // DependencyLabel root
inline constexpr int32_t kNsubj = 1;   // any other label
inline constexpr int32_t kNoun = 1, kPropn = 2, kVerb = 3, kAdj = 4, kDet = 7, kAdp = 10;

// Token at position `idx` with head `head` (0 for a root word) and features of part of speech
// `upos` (no features for upos < 0).
inline proto::TokenProto token(int32_t idx, int32_t head, int32_t deprel, std::string text, std::string lemma = "",
                               int32_t upos = kNoun) {
  proto::TokenProto t;
  t.this_idx = idx;
  t.head_idx = head;
  t.deprel = deprel;
  t.text = std::move(text);
  t.lemma = std::move(lemma);
  if (upos >= 0) {
    t.feats = proto::FeatsProto{};
    t.feats->upos = upos;
    t.feats->deprel = deprel;
  }
  return t;
}

inline proto::SentenceProto sentence(int32_t lang, std::vector<proto::TokenProto> tokens,
                                     std::vector<proto::EntityProto> entities = {}) {
  proto::SentenceProto s;
  s.lang = lang;
  s.tokens = std::move(tokens);
  s.entities = std::move(entities);
  return s;
}

inline proto::EntityProto entity(int32_t ner, std::string text, std::vector<int32_t> members) {
  proto::EntityProto e;
  e.ner = ner;
  e.text = std::move(text);
  e.members = std::move(members);
  return e;
}

// "a b": b is the root word and heads a.
inline proto::SentenceProto a_b(int32_t lang = 1) {
  return sentence(lang, {token(1, 2, kNsubj, "a", "a", kDet), token(2, 0, kRoot, "b", "b", kVerb)});
}

}  // namespace quorvane::nlp::testing
