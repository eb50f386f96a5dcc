// The language-analysis messages of package quorvane.nlp.
//
// The input side is `ParseResponse`, the output of an outside dependency parser (sentences of
// tokens with parts of speech, morphological features, syntactic heads, dependency labels and
// named entities), which the NLP trainer receives as bytes and decodes. The output side is the
// four records the trainer builds from the decoded tokens and attaches to stored chunks:
// `FeatsProto`, `EntityProto`, `TokenKey` and `EdgeProto`. Their encodings are packed into
// `google.protobuf.Any` and hashed (hash_message), so the encoders' bytes decide the identities
// of stored chunks; encodings are canonical (quorvane/proto/wire.h).
//
// Messages are plain records in the form of quorvane/proto/message.h, like the hypervector
// messages. Enum fields are int32 numbers of the `quorvane.nlp.X.E` enums named beside them
// (labels: quorvane/proto/enum_labels.h), kept whether the enum defines them or not. Decoding a
// `ParseResponse` starts with a nesting budget of 100; the package nests at most five deep
// (ParseResponse, SentenceProto, TokenProto, FeatsProto, EntityFeats).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/message.h"

namespace quorvane::proto {

// What a token or an entity's members say about a named entity.
struct EntityFeats {
  static constexpr const char* kName = "EntityFeats";
  std::string text;
  std::string lemma;
  uint64_t entity_signature = 0;  // hash_message of the entity's EntityProto

  static constexpr auto kFields = std::tuple{
      field(1, "text", &EntityFeats::text, kind::String{}),
      field(2, "lemma", &EntityFeats::lemma, kind::String{}),
      field(3, "entity_signature", &EntityFeats::entity_signature, kind::Fixed64{}),
  };
  QV_PROTO_MESSAGE(EntityFeats);
};

// The part of speech, dependency label and morphological features of a token or a node.
struct FeatsProto {
  static constexpr const char* kName = "FeatsProto";
  static constexpr std::string_view kTypeUrl = "/quorvane.nlp.FeatsProto";
  int32_t upos = 0;  // `UniversalPartOfSpeech.E`
  std::optional<EntityFeats> entity;
  int32_t deprel = 0;  // `DependencyLabel.E`
  bool is_head = false;
  int32_t gender = 0;  // `Gender.E`
  int32_t animacy = 0;  // `Animacy.E`
  int32_t noun_class = 0;  // a noun-class number; its enum has no labels
  int32_t noun_type = 0;  // `NounType.E`
  int32_t number = 0;  // `Number.E`
  int32_t case_ = 0;  // `Case.E` (field name "case")
  int32_t definite = 0;  // `Definite.E`
  int32_t degree = 0;  // `Degree.E`
  int32_t verb_form = 0;  // `VerbForm.E`
  int32_t mood = 0;  // `Mood.E`
  int32_t tense = 0;  // `Tense.E`
  int32_t aspect = 0;  // `Aspect.E`
  int32_t voice = 0;  // `Voice.E`
  int32_t evident = 0;  // `Evident.E`
  int32_t polarity = 0;  // `Polarity.E`
  int32_t person = 0;  // `Person.E`
  int32_t polite = 0;  // `Polite.E`
  int32_t clusivity = 0;  // `Clusivity.E`
  int32_t pron_type = 0;  // `PronType.E`
  int32_t num_type = 0;  // `NumType.E`
  int32_t num_form = 0;  // `NumForm.E`
  int32_t possessive = 0;  // `Possessive.E`
  int32_t reflexive = 0;  // `Reflexive.E`
  int32_t foreign = 0;  // `Foreign.E`
  int32_t abbreviation = 0;  // `Abbreviation.E`
  int32_t typo = 0;  // `Typo.E`
  int32_t punct_type = 0;  // `PunctType.E`
  int32_t punct_side = 0;  // `PunctSide.E`
  int32_t adp_type = 0;  // `AdpType.E`
  int32_t conj_type = 0;  // `ConjType.E`
  int32_t part_type = 0;  // `PartType.E`
  int32_t num_value = 0;  // `NumValue.E`

  static constexpr auto kFields = std::tuple{
      field(1, "upos", &FeatsProto::upos, kind::Int32{}),
      field(2, "entity", &FeatsProto::entity, kind::Message{}),
      field(4, "deprel", &FeatsProto::deprel, kind::Int32{}),
      field(5, "is_head", &FeatsProto::is_head, kind::Bool{}),
      field(16, "gender", &FeatsProto::gender, kind::Int32{}),
      field(17, "animacy", &FeatsProto::animacy, kind::Int32{}),
      field(18, "noun_class", &FeatsProto::noun_class, kind::Int32{}),
      field(19, "noun_type", &FeatsProto::noun_type, kind::Int32{}),
      field(20, "number", &FeatsProto::number, kind::Int32{}),
      field(21, "case", &FeatsProto::case_, kind::Int32{}),
      field(22, "definite", &FeatsProto::definite, kind::Int32{}),
      field(23, "degree", &FeatsProto::degree, kind::Int32{}),
      field(24, "verb_form", &FeatsProto::verb_form, kind::Int32{}),
      field(25, "mood", &FeatsProto::mood, kind::Int32{}),
      field(26, "tense", &FeatsProto::tense, kind::Int32{}),
      field(27, "aspect", &FeatsProto::aspect, kind::Int32{}),
      field(28, "voice", &FeatsProto::voice, kind::Int32{}),
      field(29, "evident", &FeatsProto::evident, kind::Int32{}),
      field(30, "polarity", &FeatsProto::polarity, kind::Int32{}),
      field(31, "person", &FeatsProto::person, kind::Int32{}),
      field(32, "polite", &FeatsProto::polite, kind::Int32{}),
      field(33, "clusivity", &FeatsProto::clusivity, kind::Int32{}),
      field(34, "pron_type", &FeatsProto::pron_type, kind::Int32{}),
      field(35, "num_type", &FeatsProto::num_type, kind::Int32{}),
      field(36, "num_form", &FeatsProto::num_form, kind::Int32{}),
      field(37, "possessive", &FeatsProto::possessive, kind::Int32{}),
      field(38, "reflexive", &FeatsProto::reflexive, kind::Int32{}),
      field(39, "foreign", &FeatsProto::foreign, kind::Int32{}),
      field(40, "abbreviation", &FeatsProto::abbreviation, kind::Int32{}),
      field(41, "typo", &FeatsProto::typo, kind::Int32{}),
      field(48, "punct_type", &FeatsProto::punct_type, kind::Int32{}),
      field(49, "punct_side", &FeatsProto::punct_side, kind::Int32{}),
      field(50, "adp_type", &FeatsProto::adp_type, kind::Int32{}),
      field(51, "conj_type", &FeatsProto::conj_type, kind::Int32{}),
      field(52, "part_type", &FeatsProto::part_type, kind::Int32{}),
      field(53, "num_value", &FeatsProto::num_value, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(FeatsProto);

  // An Any with kTypeUrl and this message's encoding.
  Any to_any() const { return pack_any(*this, kTypeUrl); }
};

// A named entity: its label, text, member token indices and head token index.
struct EntityProto {
  static constexpr const char* kName = "EntityProto";
  static constexpr std::string_view kTypeUrl = "/quorvane.nlp.EntityProto";
  int32_t ner = 0;  // `NamedEntityLabel.E`
  std::string text;
  std::vector<int32_t> members;  // packed
  int32_t head_idx = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "ner", &EntityProto::ner, kind::Int32{}),
      field(2, "text", &EntityProto::text, kind::String{}),
      field(3, "members", &EntityProto::members, kind::Int32{}),
      field(4, "head_idx", &EntityProto::head_idx, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(EntityProto);

  // An Any with kTypeUrl and this message's encoding.
  Any to_any() const { return pack_any(*this, kTypeUrl); }
};

// One token of a sentence.
struct TokenProto {
  static constexpr const char* kName = "TokenProto";
  int32_t this_idx = 0;
  int32_t start_char = 0;
  int32_t end_char = 0;
  int32_t head_idx = 0;  // the token's syntactic head
  std::string lemma;
  std::string text;
  std::optional<FeatsProto> feats;
  int32_t deprel = 0;  // `DependencyLabel.E`
  bool mwt = false;
  std::optional<EntityProto> entity;
  std::vector<int32_t> children;  // the token's dependents; packed

  static constexpr auto kFields = std::tuple{
      field(1, "this_idx", &TokenProto::this_idx, kind::Int32{}),
      field(2, "start_char", &TokenProto::start_char, kind::Int32{}),
      field(3, "end_char", &TokenProto::end_char, kind::Int32{}),
      field(4, "head_idx", &TokenProto::head_idx, kind::Int32{}),
      field(5, "lemma", &TokenProto::lemma, kind::String{}),
      field(6, "text", &TokenProto::text, kind::String{}),
      field(7, "feats", &TokenProto::feats, kind::Message{}),
      field(8, "deprel", &TokenProto::deprel, kind::Int32{}),
      field(9, "mwt", &TokenProto::mwt, kind::Bool{}),
      field(16, "entity", &TokenProto::entity, kind::Message{}),
      field(17, "children", &TokenProto::children, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(TokenProto);
};

// One sentence with its tokens and entities.
struct SentenceProto {
  static constexpr const char* kName = "SentenceProto";
  int32_t lang = 0;  // `Language.E`
  std::string sentence;
  int32_t start_char = 0;
  int32_t end_char = 0;
  std::vector<TokenProto> tokens;
  std::vector<EntityProto> entities;
  std::vector<std::string> notes;

  static constexpr auto kFields = std::tuple{
      field(1, "lang", &SentenceProto::lang, kind::Int32{}),
      field(2, "sentence", &SentenceProto::sentence, kind::String{}),
      field(3, "start_char", &SentenceProto::start_char, kind::Int32{}),
      field(4, "end_char", &SentenceProto::end_char, kind::Int32{}),
      field(5, "tokens", &SentenceProto::tokens, kind::Message{}),
      field(6, "entities", &SentenceProto::entities, kind::Message{}),
      field(7, "notes", &SentenceProto::notes, kind::String{}),
  };
  QV_PROTO_MESSAGE(SentenceProto);
};

// The parser's answer. The empty input decodes to no sentences and both counts 0.
struct ParseResponse {
  static constexpr const char* kName = "ParseResponse";
  std::vector<SentenceProto> sentences;
  int32_t token_count = 0;
  int32_t word_count = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "sentences", &ParseResponse::sentences, kind::Message{}),
      field(2, "token_count", &ParseResponse::token_count, kind::Int32{}),
      field(3, "word_count", &ParseResponse::word_count, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(ParseResponse);
};

// The key of a token chunk: copies of a token's lemma, text and features.
struct TokenKey {
  static constexpr const char* kName = "TokenKey";
  static constexpr std::string_view kTypeUrl = "/quorvane.nlp.TokenKey";
  std::string lemma;
  std::string text;
  std::optional<FeatsProto> feats;

  static constexpr auto kFields = std::tuple{
      field(1, "lemma", &TokenKey::lemma, kind::String{}),
      field(2, "text", &TokenKey::text, kind::String{}),
      field(3, "feats", &TokenKey::feats, kind::Message{}),
  };
  QV_PROTO_MESSAGE(TokenKey);

  // An Any with kTypeUrl and this message's encoding.
  Any to_any() const { return pack_any(*this, kTypeUrl); }
};

// One dependency edge from a governing node (`head_feats`) to a dependent (`feats`).
struct EdgeProto {
  static constexpr const char* kName = "EdgeProto";
  static constexpr std::string_view kTypeUrl = "/quorvane.nlp.EdgeProto";
  std::optional<FeatsProto> head_feats;
  int32_t deprel = 0;  // `DependencyLabel.E` of the dependent
  std::optional<FeatsProto> feats;
  bool entity_head = false;  // the edge from an entity's node to the entity's head token
  std::optional<EntityProto> entity;
  bool spare_flag = false;  // set by no writer of the system

  static constexpr auto kFields = std::tuple{
      field(1, "head_feats", &EdgeProto::head_feats, kind::Message{}),
      field(2, "deprel", &EdgeProto::deprel, kind::Int32{}),
      field(3, "feats", &EdgeProto::feats, kind::Message{}),
      field(4, "entity_head", &EdgeProto::entity_head, kind::Bool{}),
      field(5, "entity", &EdgeProto::entity, kind::Message{}),
      field(6, "spare_flag", &EdgeProto::spare_flag, kind::Bool{}),
  };
  QV_PROTO_MESSAGE(EdgeProto);

  // An Any with kTypeUrl and this message's encoding.
  Any to_any() const { return pack_any(*this, kTypeUrl); }
};

// XXH64 (seed 0) of the message's encoding: a 64-bit identity of its field values. Equal
// messages hash equally; a message with every field at its default hashes the empty input.
uint64_t hash_message(const FeatsProto& m);
uint64_t hash_message(const EntityProto& m);
uint64_t hash_message(const TokenKey& m);
uint64_t hash_message(const EdgeProto& m);

}  // namespace quorvane::proto
