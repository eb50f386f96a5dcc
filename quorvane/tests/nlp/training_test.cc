#include "quorvane/nlp/training.h"

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "base/testing/stop_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/learner_pool_store.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/memory/testing/refusing_store.h"
#include "quorvane/nlp/corpus.h"
#include "quorvane/nlp/node_records.h"
#include "quorvane/nlp/testing/nlp_testing.h"
#include "quorvane/nlp/trainer.h"

namespace quorvane::nlp {
namespace nlp_training_test {

using namespace testing;
using memory::InMemorySubstrate;
using memory::ScanEntry;
using memory::testing::read_view;
using memory::testing::RecordingSink;

const hv::Model M1 = hv::Model::MODEL_64K_8BIT;
constexpr int32_t kEnglish = 1, kChinese = 2, kFrench = 3, kSpanish = 4;

// Pools of 256 members: room for every test's bundles, quick to initialise in sanitizer builds.
const TrainConfig kSmall{.langs = {{Language::English, 256}, {Language::Chinese, 256}}, .domain_prefix = 3};

hv::Result<TrainCounts> train(memory::Substrate& store, const proto::ParseResponse& r) {
  return train_parse_response(store, r, kSmall);
}

proto::ParseResponse response(std::vector<proto::SentenceProto> sentences) {
  proto::ParseResponse r;
  r.sentences = std::move(sentences);
  return r;
}

// Every live cell of the store: key, value and expiry.
std::vector<std::tuple<base::Bytes, base::Bytes, int64_t>> cells(InMemorySubstrate& store) {
  auto view = read_view(store);
  RecordingSink sink;
  EXPECT_TRUE(view->scan_prefix(memory::KeyPrefix({}), sink).ok());
  std::vector<std::tuple<base::Bytes, base::Bytes, int64_t>> out;
  for (ScanEntry& e : sink.entries) out.emplace_back(std::move(e.key), std::move(e.value), e.expires_at);
  return out;
}

// The number of item cells under `domain`.
size_t items_in(InMemorySubstrate& store, const hv::Domain& domain) {
  auto view = read_view(store);
  size_t n = 0;
  EXPECT_TRUE(memory::ByItemKey(domain, std::nullopt)
                  .select(*view, [&](const memory::Chunk& c, const auto&) {
                    if (c.domain_id() == domain.id) ++n;
                    return hv::Status{};
                  })
                  .ok());
  return n;
}

Corpus corpus(int32_t lang) { return build_role_domains(M1, hv::DomainPrefix::NLP, language_from_raw(lang)); }

TEST(Corpus, RoleDomainNames) {
  const Corpus en = corpus(kEnglish);
  const Corpus zh = corpus(kChinese);
  const char* roles[] = {"feats", "edge",      "entity",      "token",      "out",       "begin",
                         "obs",   "in",        "in-mark",     "up",         "pool",      "down",
                         "down-mark", "down-coarse", "out-coarse", "up-coarse", "obs-coarse", "edge-coarse"};
  for (size_t i = 0; i < kRoleCount; ++i) {
    EXPECT_EQ(en.domains[i], hv::Domain::from_prefix_and_name(hv::DomainPrefix::NLP, std::string("en/") + roles[i]));
    EXPECT_EQ(zh.domains[i].name, std::string("zh/") + roles[i]);
    EXPECT_NE(zh.domains[i].id, en.domains[i].id);
  }
  EXPECT_EQ(en[Role::InMark].name, "en/in-mark");
  EXPECT_EQ(en[Role::Feats].prefix, hv::DomainPrefix::NLP);
  EXPECT_EQ(corpus(0)[Role::Edge].name, "/edge");
  EXPECT_EQ(stop_message([] { build_role_domains(M1, hv::DomainPrefix::UNKNOWN, Language::English); }),
            "corpus: config carries no domain prefix");
}

TEST(Trainer, PoolsOnlyForConfiguredLanguages) {
  const TrainConfig config = TrainConfig::built_in();
  hv::LearnerPool pool = pool_for_language(corpus(kChinese), config);
  EXPECT_EQ(pool.total(), 65536u);
  EXPECT_EQ(pool.member_domain(), corpus(kChinese)[Role::Pool]);
  EXPECT_FALSE(pool.initialized());
  EXPECT_EQ(config.pool_total(Language::English), 65536u);
  EXPECT_EQ(kSmall.pool_total(Language::Chinese), 256u);
  const TrainConfig first_pair_decides{.langs = {{Language::French, 8}, {static_cast<Language>(7), 16}, {Language::French, 32}}};
  EXPECT_EQ(first_pair_decides.pool_total(Language::French), 8u);
  EXPECT_EQ(first_pair_decides.pool_total(Language::Unknown), 16u);  // a value outside 0..5
  EXPECT_EQ(config.pool_total(Language::French), std::nullopt);
  const std::pair<int32_t, const char*> refused[] = {{0, "Unknown"}, {kFrench, "French"}, {kSpanish, "Spanish"},
                                                     {5, "Japanese"}, {9, "Unknown"}, {-1, "Unknown"}};
  for (auto [lang, name] : refused)
    EXPECT_EQ(stop_message([&] { NlpTrainer::make(M1, language_from_raw(lang), config); }),
              std::string("TrainConfig.langs has no entry for language ") + name);
}

TEST(Trainer, SentinelsAndFlushOnce) {
  InMemorySubstrate store(M1, 3, 4);
  NlpTrainer trainer = NlpTrainer::make(M1, Language::English, kSmall);
  const Corpus& c = trainer.corpus();
  {
    // A flush that fails (the pool is not initialised yet) leaves the trainer unflushed.
    auto view = memory::testing::write_view(store);
    auto failed = trainer.flush_pool(*view);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "flush of uninitialized pool");
    EXPECT_FALSE(trainer.flushed());
  }
  {
    auto view = memory::testing::write_view(store);
    ASSERT_TRUE(trainer.init_sentinels(*view, store.index()).ok());
    ASSERT_TRUE(view->commit().ok());
  }
  EXPECT_TRUE(trainer.pool().initialized());
  auto view = read_view(store);
  const std::string note = " (0x..e999) ->  (0x..e999)";
  for (hv::Prewired p : {hv::Prewired::BEGIN, hv::Prewired::END}) {
    auto chunk = memory::read_chunk_at(*view, c[Role::Edge].id, hv::Pod::from_prewired(p).seed);
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk.value().note, note);
    ASSERT_TRUE(chunk.value().extra);
    EXPECT_EQ(chunk.value().extra->type_url, "/quorvane.nlp.EdgeProto");
    proto::EdgeProto sentinel;
    sentinel.head_feats = proto::FeatsProto{};
    sentinel.feats = proto::FeatsProto{};
    EXPECT_EQ(chunk.value().extra->value, sentinel.encode_to_vec());
    EXPECT_FALSE(chunk.value().enable_semantic_indexing);
    EXPECT_FALSE(chunk.value().disable_id_indexing);
    EXPECT_TRUE(hv::HyperBinaryKind::equal(chunk.value().code, trainer.sparkle(hv::Pod::from_prewired(p))));
  }
  view.reset();

  // The second flush writes the pool, the third nothing.
  for (int round = 0; round < 2; ++round) {
    auto w = memory::testing::write_view(store);
    const size_t before = memory::testing::count_cells(*w, {});
    ASSERT_TRUE(trainer.flush_pool(*w).ok());
    EXPECT_EQ(memory::testing::count_cells(*w, {}) > before, round == 0);
    ASSERT_TRUE(w->commit().ok());
    EXPECT_TRUE(trainer.flushed());
  }
  auto loaded = memory::load_from_view(*read_view(store), c[Role::Pool]);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().total(), 256u);
}

TEST(Training, EmptyResponseWritesNothing) {
  InMemorySubstrate store(M1, 1, 1);
  auto counts = train_parse_response(store, response({}));
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.value(), (TrainCounts{0, 0}));
  EXPECT_TRUE(cells(store).empty());
}

TEST(Training, FailedSentencesStillWriteSentinelsAndPool) {
  InMemorySubstrate store(M1, 1, 1);
  auto counts = train_parse_response(
      store, response({sentence(kEnglish, {}), sentence(kEnglish, {token(1, 0, kRoot, "go")})}));
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.value(), (TrainCounts{0, 2}));
  const Corpus en = corpus(kEnglish);
  EXPECT_EQ(items_in(store, en[Role::Edge]), 2u);  // the sentinels
  EXPECT_EQ(items_in(store, en[Role::Pool]), 1u);  // the pool's sentinel; no member trained
  EXPECT_EQ(items_in(store, en[Role::Token]), 0u);
}

// Sentences whose indices name no token are counted as failed, never a stop, and the sentences
// around them train as usual. The response goes through its encoding, as from Python.
TEST(Training, SentencesWithIndicesOutsideAreCountedAsFailed) {
  const auto dogs_bark = [](std::vector<int32_t> members) {
    return sentence(kEnglish, {token(1, 2, kNsubj, "Dogs", "dog"), token(2, 0, kRoot, "bark", "bark", kVerb)},
                    {entity(1, "Dogs", std::move(members))});
  };
  std::vector<proto::SentenceProto> sentences = {a_b()};
  for (int32_t m : {3, 4, 5, 100, INT32_MAX, INT32_MIN}) sentences.push_back(dogs_bark({1, m}));
  sentences.push_back(sentence(kEnglish, {token(1, 0, kRoot, "a"), token(2, 7, 1, "b")}));  // head outside
  sentences.push_back(sentence(kEnglish, {token(1, 0, kRoot, "a"), token(50, 1, 1, "b")}));  // leaf this_idx outside
  sentences.push_back(dogs_bark({1}));
  auto decoded = proto::ParseResponse::decode(response(std::move(sentences)).encode_to_vec());
  ASSERT_TRUE(decoded.ok());
  InMemorySubstrate store(M1, 1, 1);
  auto counts = train(store, decoded.value());
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts.value(), (TrainCounts{2, 8}));
  EXPECT_EQ(items_in(store, corpus(kEnglish)[Role::Entity]), 1u);  // the one well-formed entity
}

// "the <noun>": the noun is the root word and heads "the".
proto::SentenceProto the(std::string noun) {
  return sentence(kEnglish, {token(1, 2, kNsubj, "the", "the", kDet), token(2, 0, kRoot, noun, noun)});
}

// The English pool as stored: its load and every trained member's (id, age).
std::pair<uint64_t, std::vector<std::pair<uint32_t, uint64_t>>> stored_pool(InMemorySubstrate& store) {
  auto pool = memory::load_from_view(*read_view(store), corpus(kEnglish)[Role::Pool]);
  EXPECT_TRUE(pool.ok()) << pool.error().message;
  if (!pool.ok()) return {};
  std::vector<std::pair<uint32_t, uint64_t>> ages;
  for (const auto& [id, member] : pool.value().member_iter())
    if (member.age() != 0) ages.emplace_back(id, member.age());
  return {pool.value().load(), std::move(ages)};
}

TEST(Training, UnconfiguredLanguagesFailTheirSentences) {
  for (int32_t lang : {0, kFrench, kSpanish, 5, 9, -1}) {
    SCOPED_TRACE(lang);
    InMemorySubstrate store(M1, 1, 1);
    auto counts = train_parse_response(store, response({a_b(lang), a_b(lang)}));
    ASSERT_TRUE(counts.ok()) << counts.error().message;
    EXPECT_EQ(counts.value(), (TrainCounts{0, 2}));
    EXPECT_TRUE(cells(store).empty());
  }
}

// A sentence the parser sent that cannot be trained: a language without a pool, a word of the
// walk whose this_idx names no token, or a node of the walk without feats.
struct Untrainable {
  const char* what;
  proto::SentenceProto sentence;
  const char* message;  // of check_trainable; none for a sentence refused before it
};

// Token 1 names position 3 as its own; there a word of this_idx `own` is walked in its place.
proto::SentenceProto walked_in_place(int32_t own, int32_t upos = kAdj) {
  return sentence(kEnglish, {token(3, 2, kNsubj, "a", "a"), token(2, 0, kRoot, "b"), token(own, 0, kNsubj, "c", "c", upos)});
}

std::vector<Untrainable> untrainable_sentences() {
  return {
      {"French", a_b(kFrench), nullptr},
      {"Japanese", a_b(5), nullptr},
      {"Unknown", a_b(0), nullptr},
      {"raw 9", a_b(9), nullptr},
      {"dependent without feats", sentence(kEnglish, {token(1, 2, kNsubj, "a", "a", -1), token(2, 0, kRoot, "b")}),
       "non-root token 1 missing feats"},
      // Walked after its dependent: that one's training must not reach the pool.
      {"root word without feats", sentence(kEnglish, {token(1, 2, kNsubj, "a", "a"), token(2, 0, kRoot, "b", "b", -1)}),
       "non-root token 2 missing feats"},
      // Training would take a word of this_idx 0 for ROOT, skipping the word's own phase, and a
      // word of a negative one for a phrase, whose head word it reads at the negated index.
      {"walked word of this_idx 0", walked_in_place(0), nullptr},
      {"walked word of this_idx 0 without feats", walked_in_place(0, -1), nullptr},
      {"walked word of this_idx -1", walked_in_place(-1), nullptr},
      {"walked word of this_idx -99", walked_in_place(-99), nullptr},
      {"walked word of this_idx INT32_MIN", walked_in_place(INT32_MIN), nullptr},
  };
}

// A sentence the parser left untrainable fails alone: the call goes on, trains the sentences
// after it and flushes the pools, leaving the store of a call without that sentence.
TEST(Training, UntrainableSentencesFailAlone) {
  auto longer = sentence(kEnglish, {token(1, 2, kNsubj, "The", "the", kDet), token(2, 3, kNsubj, "dog", "dog"),
                                    token(3, 0, kRoot, "barks", "bark", kVerb)});
  const std::vector<proto::SentenceProto> good = {a_b(), longer, a_b(kChinese), the("cat")};
  InMemorySubstrate good_only(M1, 1, 1);
  auto expected = train(good_only, response(good));
  ASSERT_TRUE(expected.ok());
  ASSERT_EQ(expected.value(), (TrainCounts{4, 0}));
  for (const Untrainable& u : untrainable_sentences()) {
    SCOPED_TRACE(u.what);
    if (u.message != nullptr) {
      auto tree = ParseTree::from_parsed_sentence(u.sentence);
      ASSERT_TRUE(tree.ok()) << tree.error().message;
      auto checked = NlpTrainer::check_trainable(tree.value());
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().code, hv::StatusCode::FailedPrecondition);
      EXPECT_EQ(checked.error().message, u.message);
    }
    // Between the English sentences, and once more as the last sentence.
    std::vector<proto::SentenceProto> sentences = good;
    sentences.insert(sentences.begin() + 1, u.sentence);
    sentences.push_back(u.sentence);
    InMemorySubstrate store(M1, 1, 1);
    auto counts = train(store, response(sentences));
    ASSERT_TRUE(counts.ok()) << counts.error().message;
    EXPECT_EQ(counts.value(), (TrainCounts{4, 2}));
    EXPECT_TRUE(cells(store) == cells(good_only));
    EXPECT_EQ(stored_pool(store), stored_pool(good_only));
    EXPECT_GT(stored_pool(store).first, 0u);
  }
}

TEST(Training, MissingFeatsStageNothing) {
  struct Case {
    std::string what;
    ParseTree tree;
    std::string message;
  };
  std::vector<Case> cases;
  for (const Untrainable& u : untrainable_sentences())
    if (u.message != nullptr) cases.push_back({u.what, ParseTree::from_parsed_sentence(u.sentence).value(), u.message});
  // A childless node of this_idx 0 but ROOT: no built tree walks one (such a word fails the
  // sentence when its tree is built), so the tree is edited.
  ParseTree edited = ParseTree::from_parsed_sentence(a_b()).value();
  edited.tokens[1].this_idx = 0;
  edited.tokens[1].feats.reset();
  cases.push_back({"edited word of this_idx 0 without feats", std::move(edited), "TokenProto.feats is None"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParseTree& tree = c.tree;
    InMemorySubstrate store(M1, 1, 1);
    NlpTrainer trainer = NlpTrainer::make(M1, Language::English, kSmall);
    auto view = memory::testing::write_view(store);
    ASSERT_TRUE(trainer.init_sentinels(*view, store.index()).ok());
    const size_t before = memory::testing::count_cells(*view, {});
    const hv::Status trained = trainer.train(*view, store.index(), tree);
    ASSERT_FALSE(trained.ok());
    EXPECT_EQ(trained.error().code, hv::StatusCode::FailedPrecondition);
    EXPECT_EQ(trained.error().message, c.message);
    auto checked = NlpTrainer::check_trainable(tree);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_EQ(memory::testing::count_cells(*view, {}), before);
    EXPECT_EQ(trainer.pool().load(), 0u);
  }
}

TEST(Training, TwoWordSentenceChunks) {
  InMemorySubstrate store(M1, 1, 1);
  auto counts = train(store, response({a_b()}));
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts.value(), (TrainCounts{1, 0}));
  const Corpus en = corpus(kEnglish);
  struct Expect {
    Role role;
    size_t items;
  };
  // Edges: 2 sentinels, (aux2, a), (aux2, b), (ROOT, aux2). Begin markers: aux2 and ROOT.
  // In-marks: a and b under aux2 (ROOT has no feats). Feats: a's and b's (aux2 shares b's).
  // Bundles only reach the pool: its sentinel and the members of 11 bundles (obs, feats and in
  // for each word; feats, out, up and END for aux2; END for ROOT).
  const Expect expected[] = {{Role::Feats, 2},  {Role::Edge, 5},   {Role::Token, 2}, {Role::Begin, 2},
                             {Role::InMark, 2}, {Role::Entity, 0}, {Role::Out, 0},   {Role::Obs, 0}};
  for (const Expect& e : expected) EXPECT_EQ(items_in(store, en[e.role]), e.items) << role_name(e.role);
  EXPECT_GE(items_in(store, en[Role::Pool]), 2u);
  EXPECT_LE(items_in(store, en[Role::Pool]), 12u);
  EXPECT_EQ(items_in(store, hv::Domain::from_name("")), 2u);  // the word chunks "a" and "b"

  // Token a: an Octopus of feats, lemma and text with the token note and record.
  const ParseTree tree = ParseTree::from_parsed_sentence(a_b()).value();
  const proto::TokenProto& a = tree.tokens[1];
  proto::TokenKey key{.lemma = a.lemma, .text = a.text, .feats = a.feats};
  auto view = read_view(store);
  auto token = memory::read_chunk_at(*view, en[Role::Token].id, proto::hash_message(key));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value().note, token_note(key, proto::hash_message(key)));
  EXPECT_EQ(token.value().extra->value, key.encode_to_vec());
  EXPECT_TRUE(token.value().enable_semantic_indexing);
  EXPECT_TRUE(token.value().code.is<hv::Octopus>());

  // The edge of a under its phrase.
  const proto::EdgeProto edge = edge_record(&*tree.aux[2], &a, false);
  auto edge_chunk = memory::read_chunk_at(*view, en[Role::Edge].id, proto::hash_message(edge));
  ASSERT_TRUE(edge_chunk.ok());
  EXPECT_EQ(edge_chunk.value().note, edge_label(edge));
  // The pool trained members.
  auto pool = memory::load_from_view(*view, en[Role::Pool]);
  ASSERT_TRUE(pool.ok());
  EXPECT_GT(pool.value().load(), 0u);
}

TEST(Training, WordsWithoutLemmaOrText) {
  InMemorySubstrate store(M1, 1, 1);
  auto s = sentence(kEnglish, {token(1, 2, kNsubj, "", "", kDet), token(2, 0, kRoot, "b", "", kVerb)});
  ASSERT_TRUE(train(store, response({s})).ok());
  EXPECT_EQ(items_in(store, hv::Domain::from_name("")), 1u);  // only the text "b"
  const ParseTree tree = ParseTree::from_parsed_sentence(s).value();
  auto view = read_view(store);
  for (int i : {1, 2}) {
    const proto::TokenProto& t = tree.tokens[i];
    proto::TokenKey key{.lemma = t.lemma, .text = t.text, .feats = t.feats};
    auto token = memory::read_chunk_at(*view, corpus(kEnglish)[Role::Token].id, proto::hash_message(key));
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value().note, fmt::format("/{} (0x..{:x})", t.text, proto::hash_message(key) & 0xFFFF));
  }
}

TEST(Training, LanguagesAndEntities) {
  InMemorySubstrate store(M1, 1, 1);
  // "Ann Lee sings": Ann and Lee form a PERSON entity headed by Lee.
  auto person = sentence(kEnglish, {token(1, 2, kNsubj, "Ann", "Ann", kPropn), token(2, 3, kNsubj, "Lee", "Lee", kPropn),
                                    token(3, 0, kRoot, "sings", "sing", kVerb)},
                         {entity(1, "Ann Lee", {1, 2})});
  auto counts = train(store, response({a_b(kEnglish), a_b(kChinese), person, a_b(kChinese), person}));
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts.value(), (TrainCounts{5, 0}));
  for (int32_t lang : {kEnglish, kChinese}) {
    EXPECT_EQ(items_in(store, corpus(lang)[Role::Pool]), items_in(store, corpus(lang)[Role::Pool]));
    EXPECT_GE(items_in(store, corpus(lang)[Role::Pool]), 2u) << lang;  // sentinel and members
  }
  EXPECT_EQ(items_in(store, corpus(kEnglish)[Role::Entity]), 1u);
  EXPECT_EQ(items_in(store, corpus(kChinese)[Role::Entity]), 0u);
  // Chinese tokens have their own chunks; words are shared across languages.
  EXPECT_EQ(items_in(store, corpus(kChinese)[Role::Token]), 2u);
}

// Every cell but the learner-pool items.
std::vector<std::tuple<base::Bytes, base::Bytes, int64_t>> cells_outside_pools(InMemorySubstrate& store) {
  const uint64_t pools[] = {corpus(kEnglish)[Role::Pool].id, corpus(kChinese)[Role::Pool].id};
  auto all = cells(store);
  std::erase_if(all, [&](const auto& cell) {
    const base::Bytes& value = std::get<1>(cell);
    if (value.empty()) return false;
    auto chunk = memory::Chunk::from_proto(proto::Chunk::decode(value).value());
    return chunk.value().domain_id() == pools[0] || chunk.value().domain_id() == pools[1];
  });
  return all;
}

// The keys of every live cell.
std::vector<base::Bytes> keys(InMemorySubstrate& store) {
  std::vector<base::Bytes> out;
  for (auto& cell : cells(store)) out.push_back(std::move(std::get<0>(cell)));
  return out;
}

TEST(Training, SameResponseTwiceContinuesThePools) {
  auto longer = sentence(kEnglish, {token(1, 2, kNsubj, "The", "the", kDet), token(2, 3, kNsubj, "dog", "dog"),
                                    token(3, 0, kRoot, "barks", "bark", kVerb), token(4, 3, 5, "loudly", "loudly", 5)});
  const std::vector<proto::SentenceProto> sentences = {a_b(), longer, a_b(kChinese), sentence(kEnglish, {})};
  const auto r = response(sentences);
  InMemorySubstrate store(M1, 1, 1);
  ASSERT_TRUE(train(store, r).ok());
  const auto once = cells_outside_pools(store);
  auto counts = train(store, r);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.value(), (TrainCounts{3, 1}));
  // No chunk is added the second time; the pools go on learning, as in one call over the
  // sentences twice.
  EXPECT_TRUE(cells_outside_pools(store) == once);
  std::vector<proto::SentenceProto> doubled = sentences;
  doubled.insert(doubled.end(), sentences.begin(), sentences.end());
  InMemorySubstrate other(M1, 1, 1);
  ASSERT_TRUE(train(other, response(doubled)).ok());
  EXPECT_TRUE(cells(other) == cells(store));
}

TEST(Training, ACallContinuesTheStoredPool) {
  struct Case {
    std::vector<proto::SentenceProto> sentences;
    uint64_t load;  // 11 bundles a sentence
  };
  const Case cases[] = {{{the("cat"), the("cat")}, 22}, {{the("cat"), the("dog")}, 22}, {{the("cat"), a_b(), the("dog")}, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    InMemorySubstrate one(M1, 1, 1);
    ASSERT_TRUE(train(one, response(c.sentences)).ok());
    InMemorySubstrate calls(M1, 1, 1);
    for (const proto::SentenceProto& s : c.sentences) ASSERT_TRUE(train(calls, response({s})).ok());
    const auto [load, ages] = stored_pool(calls);
    EXPECT_EQ(load, c.load);
    EXPECT_EQ(stored_pool(one), std::make_pair(load, ages));
    // Everything else was the same already: the store is that of the one call.
    EXPECT_TRUE(cells(calls) == cells(one));
  }
}

TEST(Training, AStoredPoolOfOtherDimensionsIsRefused) {
  const int32_t hint = hv::rng_hint_code(hv::default_rng_hint());
  const int32_t other_hint = hint % 4 + 1;
  struct Case {
    hv::Model model;
    int32_t rng_hint;
    uint32_t total;
    std::string mismatch;
  };
  const Case cases[] = {
      {M1, hint, 16, "total: stored 16 vs resident 256"},
      {hv::Model::MODEL_1M_10BIT, hint, 256, "model: stored 2 vs resident 1"},
      {M1, other_hint, 256, fmt::format("rng_hint: stored {} vs resident {}", other_hint, hint)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mismatch);
    InMemorySubstrate store(M1, 1, 1);
    {
      hv::LearnerPool pool = hv::LearnerPool::make(c.model, corpus(kEnglish)[Role::Pool], c.rng_hint, c.total);
      pool.init();
      const auto word = hv::Sparkle::from_domain_pod(c.model, hv::Domain::from_name("w"), hv::Pod::from_word("w"));
      ASSERT_TRUE(pool.bundle(word.node->core(), word.node->core()).ok());
      auto view = memory::testing::write_view(store);
      ASSERT_TRUE(memory::flush_to_view(pool, *view).ok());
      ASSERT_TRUE(view->commit().ok());
    }
    const auto before = cells(store);
    auto counts = train(store, response({the("cat")}));
    ASSERT_FALSE(counts.ok());
    EXPECT_EQ(counts.error().code, hv::StatusCode::FailedPrecondition);
    EXPECT_EQ(counts.error().message, "continue stored pool en/pool: pool metadata mismatch: " + c.mismatch);
    EXPECT_TRUE(cells(store) == before);
  }
}

TEST(Training, KnownEntitiesAddNoChunkTheSecondTime) {
  // A known entity skips its members' phrases, so the second call's bundles differ from the
  // first's; every chunk outside the pools stays as it was.
  auto person = sentence(kEnglish, {token(1, 2, kNsubj, "Ann", "Ann", kPropn), token(2, 3, kNsubj, "Lee", "Lee", kPropn),
                                    token(3, 0, kRoot, "Sings", "sing", kVerb)},
                         {entity(1, "Ann Lee", {1, 2})});
  const auto r = response({person, person});
  InMemorySubstrate store(M1, 1, 1);
  ASSERT_TRUE(train(store, r).ok());
  EXPECT_EQ(items_in(store, corpus(kEnglish)[Role::Entity]), 1u);
  const auto once = cells_outside_pools(store);
  ASSERT_TRUE(train(store, r).ok());
  EXPECT_TRUE(cells_outside_pools(store) == once);
}

// "in New York", New tagged `upos`: the place New York, headed by York; "in" lies outside it.
proto::SentenceProto in_new_york(int32_t upos) {
  return sentence(kEnglish, {token(1, 3, kNsubj, "in", "in", kAdp), token(2, 3, kNsubj, "New", "New", upos),
                             token(3, 0, kRoot, "York", "York", kPropn)},
                  {entity(6, "New York", {2, 3})});
}

TEST(Training, KnownEntityMembersGetTheirTokenChunks) {
  // New tagged two ways: the known entity's member still gets its second token chunk.
  InMemorySubstrate store(M1, 1, 1);
  ASSERT_TRUE(train(store, response({in_new_york(kPropn), in_new_york(kAdj)})).ok());
  EXPECT_EQ(items_in(store, corpus(kEnglish)[Role::Entity]), 1u);
  EXPECT_EQ(items_in(store, corpus(kEnglish)[Role::Token]), 4u);
  auto view = read_view(store);
  for (int32_t upos : {kPropn, kAdj}) {
    const ParseTree tree = ParseTree::from_parsed_sentence(in_new_york(upos)).value();
    const proto::TokenProto& t = tree.tokens[2];
    ASSERT_TRUE(t.feats && t.feats->entity);
    proto::TokenKey key{.lemma = t.lemma, .text = t.text, .feats = t.feats};
    auto token = memory::read_chunk_at(*view, corpus(kEnglish)[Role::Token].id, proto::hash_message(key));
    ASSERT_TRUE(token.ok()) << upos;
    EXPECT_EQ(token.value().extra->value, key.encode_to_vec());
  }
  view.reset();
  // Tagged the same way, the second occurrence adds no cell.
  InMemorySubstrate once(M1, 1, 1), twice(M1, 1, 1);
  ASSERT_TRUE(train(once, response({in_new_york(kPropn)})).ok());
  ASSERT_TRUE(train(twice, response({in_new_york(kPropn), in_new_york(kPropn)})).ok());
  EXPECT_TRUE(keys(twice) == keys(once));
}

// Asked once per sentence; requests the interrupt at the (g_interrupt_at + 1)-th ask.
int g_polls = 0, g_interrupt_at = 0;
bool interrupt_after_some() { return g_polls++ == g_interrupt_at; }

TEST(Training, AnInterruptKeepsTheSentencesBeforeIt) {
  auto longer = sentence(kEnglish, {token(1, 2, kNsubj, "The", "the", kDet), token(2, 3, kNsubj, "dog", "dog"),
                                    token(3, 0, kRoot, "barks", "bark", kVerb)});
  const std::vector<proto::SentenceProto> all = {a_b(), longer, a_b(kChinese), sentence(kEnglish, {})};
  for (int at : {0, 1, 2, 3}) {
    SCOPED_TRACE(at);
    InMemorySubstrate store(M1, 1, 1);
    {
      g_polls = 0;
      g_interrupt_at = at;
      base::InterruptScope scope(interrupt_after_some);
      auto counts = train(store, response(all));
      ASSERT_FALSE(counts.ok());
      EXPECT_EQ(counts.error().code, hv::StatusCode::Cancelled);
      EXPECT_EQ(counts.error().message, "training interrupted");
      EXPECT_EQ(g_polls, at + 1);
    }
    // Exactly what training the sentences before the interrupt writes, pools flushed.
    InMemorySubstrate before(M1, 1, 1);
    ASSERT_TRUE(train(before, response({all.begin(), all.begin() + at})).ok());
    EXPECT_TRUE(cells(store) == cells(before));
    // The store takes further work.
    ASSERT_TRUE(train(store, response({a_b()})).ok());
  }
}

// English pools of 4 members: 64 new patterns, which sentences of new nouns fill in a few calls.
const TrainConfig kTinyEnglish{.langs = {{Language::English, 4}, {Language::Chinese, 256}}, .domain_prefix = 3};
const char* const kFull = "LearnerPool saturated: all 4 members full";

hv::Result<TrainCounts> train_tiny(memory::Substrate& store, std::vector<proto::SentenceProto> sentences) {
  return train_parse_response(store, response(std::move(sentences)), kTinyEnglish);
}

// Whether the word chunk of `word` (lemma or text of a trained word) is stored.
bool has_word(InMemorySubstrate& store, const std::string& word) {
  return memory::chunk_exists_at(*read_view(store), 0, hv::Pod::from_word(word).seed);
}

// The nouns n0, n1, ... each in "the <noun>", after a Chinese sentence that trains the other pool.
std::vector<proto::SentenceProto> new_nouns(int n) {
  std::vector<proto::SentenceProto> out = {a_b(kChinese)};
  for (int i = 0; i < n; ++i) out.push_back(the("n" + std::to_string(i)));
  return out;
}

TEST(Training, AFullPoolEndsTheCallAndKeepsTheSentencesBeforeIt) {
  const std::vector<proto::SentenceProto> all = new_nouns(12);
  // The calls over ever longer beginnings of `all`: the first that fails meets the full pool at
  // its last sentence, `all[fits]`.
  size_t fits = 0;
  while (fits < all.size()) {
    InMemorySubstrate probe(M1, 1, 1);
    if (!train_tiny(probe, {all.begin(), all.begin() + fits + 1}).ok()) break;
    ++fits;
  }
  ASSERT_GE(fits, 3u);  // the Chinese sentence and at least two English ones train first
  ASSERT_LT(fits, all.size());
  const std::vector<proto::SentenceProto> before(all.begin(), all.begin() + fits);
  InMemorySubstrate alone(M1, 1, 1);
  ASSERT_TRUE(train_tiny(alone, before).ok());

  InMemorySubstrate store(M1, 1, 1);
  auto counts = train_tiny(store, all);
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().code, hv::StatusCode::ResourceExhausted);
  EXPECT_EQ(counts.error().message, kFull);
  // The sentences before it with both pools as they taught them, every cell the same; nothing of
  // the sentence that met the full pool nor of those after it.
  EXPECT_TRUE(cells(store) == cells(alone));
  EXPECT_EQ(stored_pool(store), stored_pool(alone));
  EXPECT_GT(stored_pool(store).first, 0u);
  EXPECT_TRUE(has_word(store, "n" + std::to_string(fits - 2)));
  for (size_t i = fits - 1; i < all.size() - 1; ++i) EXPECT_FALSE(has_word(store, "n" + std::to_string(i))) << i;

  // A later call trains up to the first sentence the pool cannot take and ends there: the
  // store then holds what the two calls' sentences before it teach alone.
  struct Later {
    std::vector<proto::SentenceProto> sentences;
    size_t trained;  // its sentences before the one that meets the full pool
  };
  const Later later[] = {
      {{all[fits], all[0]}, 0},
      {{all[0], sentence(kChinese, {token(1, 0, kRoot, "x", "x", kVerb), token(2, 1, kNsubj, "y", "y")}), all[fits]}, 2},
  };
  for (const Later& l : later) {
    SCOPED_TRACE(l.trained);
    InMemorySubstrate again(M1, 1, 1);
    ASSERT_FALSE(train_tiny(again, all).ok());
    auto refused = train_tiny(again, l.sentences);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kFull);
    std::vector<proto::SentenceProto> one_call = before;
    one_call.insert(one_call.end(), l.sentences.begin(), l.sentences.begin() + l.trained);
    InMemorySubstrate expected(M1, 1, 1);
    ASSERT_TRUE(train_tiny(expected, one_call).ok());
    EXPECT_TRUE(cells(again) == cells(expected));
  }
}

TEST(Training, AFailedWriteKeepsTheSentencesBeforeIt) {
  // Mutable views: 1 the English sentinels, 2 and 3 the first two sentences, 4 the Chinese
  // sentinels, 5 and 6 the last two sentences, then a flush for each trainer made.
  const std::vector<proto::SentenceProto> all = {a_b(), the("cat"), a_b(kChinese), the("dog")};
  // Writes the English sentinels and pool alone: its dependent has no feats.
  const proto::SentenceProto english_untrained =
      sentence(kEnglish, {token(1, 2, kNsubj, "a", "a", -1), token(2, 0, kRoot, "b")});
  struct Case {
    bool commit;  // the commit refused, else the view itself
    int view;
    size_t before;  // the sentences trained before it
    int views;      // the mutable views opened, the flushes' included
    const char* message;
  };
  const Case cases[] = {
      {true, 2, 0, 3, "commit refused"}, {true, 3, 1, 4, "commit refused"}, {false, 3, 1, 4, "view refused"},
      {true, 4, 2, 5, "commit refused"}, {false, 4, 2, 5, "view refused"},  {true, 6, 3, 8, "commit refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.message << " at view " << c.view);
    auto shared = std::make_shared<InMemorySubstrate>(M1, 1, 1);
    memory::testing::RefusingStore store(shared);
    (c.commit ? store.refused_commits : store.refused_views).insert(c.view);
    auto counts = train(store, response(all));
    ASSERT_FALSE(counts.ok());
    EXPECT_EQ(counts.error().code, hv::StatusCode::Unavailable);
    EXPECT_EQ(counts.error().message, c.message);
    EXPECT_EQ(store.mutable_views, c.views);
    // The store of the sentences before it alone, the pools flushed.
    std::vector<proto::SentenceProto> before(all.begin(), all.begin() + c.before);
    before.push_back(english_untrained);
    InMemorySubstrate alone(M1, 1, 1);
    ASSERT_TRUE(train(alone, response(before)).ok());
    EXPECT_TRUE(cells(*shared) == cells(alone));
    EXPECT_EQ(stored_pool(*shared), stored_pool(alone));
  }
}

TEST(Training, OpenViewIsReported) {
  InMemorySubstrate store(M1, 1, 1);
  auto held = read_view(store);
  auto counts = train(store, response({a_b()}));
  ASSERT_FALSE(counts.ok());
  held.reset();
  EXPECT_TRUE(cells(store).empty());
}

}  // namespace nlp_training_test
}  // namespace quorvane::nlp
