/*
 * Builds parse trees from small hand-made sentences and compares their phrases, walk order, entity
 * heads and error messages with expected values. A sentence goes in as words with head indices; a
 * word with dependents gains a phrase with the negated index, kept in `aux`, while words stay in
 * `tokens` and ROOT is 0. Bad input is expected back as an error from the builder, whereas misuse
 * of a finished tree stops the program, which `stop_message` captures. Some tests edit a built
 * tree by hand to reach those stops.
 */
#include "quorvane/nlp/parse_tree.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/stop_testing.h"
#include "quorvane/nlp/testing/nlp_testing.h"

namespace quorvane::nlp {
namespace nlp_parse_tree_test {

using namespace testing;
using proto::TokenProto;

// Lists the indices in the order the traversal from ROOT yields them: children come before the
// phrase that holds them, so ROOT is last. The values are the words' own `this_idx`, which can
// differ from the positions they were found at.
std::vector<int32_t> walk(const ParseTree& tree) {
  std::vector<const TokenProto*> nodes;
  tree.traverse(0, nodes);
  std::vector<int32_t> out;
  for (const TokenProto* n : nodes) out.push_back(n->this_idx);
  return out;
}

ParseTree build(const proto::SentenceProto& s) {
  auto tree = ParseTree::from_parsed_sentence(s);
  // ASSERT_TRUE returns void and cannot be used in a function that returns a tree, so this records
  // the failure and goes on.
  EXPECT_TRUE(tree.ok()) << tree.error().message;
  return std::move(tree).value();
}

TEST(ParseTree, TwoWordSentence) {
  const ParseTree tree = build(a_b());
  // Both lists have one slot more than there are words, since slot 0 belongs to ROOT. Phrase -i is
  // found at `aux[i]`.
  ASSERT_EQ(tree.aux.size(), 3u);
  ASSERT_TRUE(tree.aux[2]);
  const TokenProto& phrase = *tree.aux[2];
  EXPECT_EQ(phrase.this_idx, -2);
  EXPECT_EQ(phrase.head_idx, 0);
  // The phrase lists its own head word 2 beside the dependent 1, so the word itself becomes a
  // leaf. Both words then point at -2, and the phrase takes over the word's former head 0 and its
  // relation.
  EXPECT_EQ(phrase.children, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(phrase.feats, tree.tokens[2].feats);
  EXPECT_EQ(phrase.deprel, kRoot);
  EXPECT_TRUE(phrase.text.empty() && phrase.lemma.empty() && !phrase.entity);
  EXPECT_EQ(tree.tokens[1].head_idx, -2);
  EXPECT_EQ(tree.tokens[2].head_idx, -2);
  EXPECT_TRUE(tree.tokens[2].children.empty());
  // Word 1 has no dependents, so its phrase slot stays empty and must be tested before it is
  // dereferenced.
  EXPECT_FALSE(tree.aux[1]);
  ASSERT_TRUE(tree.aux[0]);
  EXPECT_EQ(tree.aux[0]->children, (std::vector<int32_t>{-2}));
  EXPECT_FALSE(tree.aux[0]->feats);
  EXPECT_EQ(walk(tree), (std::vector<int32_t>{1, 2, -2, 0}));
}

TEST(ParseTree, NestedPhrasesAndDependentOrder) {
  // 1 the  -> 2;  2 dog -> 3;  3 barks (root);  4 loudly -> 3
  const ParseTree tree = build(sentence(1, {token(1, 2, 5, "The", "the", kDet), token(2, 3, kNsubj, "dog"),
                                            token(3, 0, kRoot, "barks", "", kVerb), token(4, 3, 6, "loudly")}));
  // Children stand in sentence order with the head word in its own place. Word 2 has a dependent,
  // so it appears here as its phrase -2; word 4 has none and appears as itself.
  EXPECT_EQ(tree.aux[3]->children, (std::vector<int32_t>{-2, 3, 4}));
  EXPECT_EQ(tree.aux[2]->children, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(tree.aux[2]->head_idx, -3);
  EXPECT_EQ(tree.tokens[4].head_idx, -3);
  EXPECT_EQ(walk(tree), (std::vector<int32_t>{1, 2, -2, 3, 4, -3, 0}));
  EXPECT_EQ(tree.tokens[1].text, "the");
}

TEST(ParseTree, SentenceFailures) {
  struct Case {
    const char* name;
    proto::SentenceProto sentence;
    const char* message;
  };
  // Parser output is expected without an entity head, because the builder works it out; this
  // entity arrives with one already set.
  auto entity_with_head = entity(1, "Ann", {1});
  entity_with_head.head_idx = 1;
  // A root word without dependents gets no phrase and so cannot serve as ROOT's child, which is
  // why "go" alone fails. An entity's head is a member whose own head lies outside the entity: in
  // "a b", words 1 and 2 head each other, so none qualifies.
  const Case cases[] = {
      {"empty", sentence(1, {}), "no ROOT?"},
      {"lone root word", sentence(1, {token(1, 0, kRoot, "go")}), "no ROOT?"},
      {"two rooted phrases",
       sentence(1, {token(1, 2, 1, "a"), token(2, 0, kRoot, "b"), token(3, 4, 1, "c"), token(4, 0, kRoot, "d")}),
       "more than one ROOT?"},
      {"entity head given", sentence(1, a_b().tokens, {entity_with_head}),
       "EntityProto.head_idx already set (expected raw parser output): Ann"},
      {"entity heads inside",
       sentence(1, {token(1, 2, 1, "a"), token(2, 1, kRoot, "b"), token(3, 0, kRoot, "c")},
                {entity(1, "a b", {1, 2})}),
       "no entity head for: a b"},
      {"unknown entity", sentence(1, a_b().tokens, {entity(0, "a", {1})}), "unknown entity: a"},
      {"entity headed by the placeholder", sentence(1, a_b().tokens, {entity(1, "x", {0})}), "no entity head for: x"},
      {"two-word head cycle", sentence(1, {token(1, 2, kRoot, "a"), token(2, 1, 1, "b")}), "cycle in heads"},
      {"self head", sentence(1, {token(1, 1, 1, "a"), token(2, 0, kRoot, "b"), token(3, 2, 1, "c")}),
       "cycle in heads"},
      {"cycle below a root",
       sentence(1, {token(1, 0, kRoot, "a"), token(2, 3, 1, "b"), token(3, 2, 1, "c"), token(4, 1, 1, "d")}),
       "cycle in heads"},
  };
  for (const Case& c : cases) {
    auto tree = ParseTree::from_parsed_sentence(c.sentence);
    ASSERT_FALSE(tree.ok()) << c.name;
    // The messages differ, but the code is the same for all these cases, so a caller can treat
    // them alike.
    EXPECT_EQ(tree.error().code, hv::StatusCode::FailedPrecondition) << c.name;
    EXPECT_EQ(tree.error().message, c.message) << c.name;
  }
}

TEST(ParseTree, PhraseReachedTwiceIsRefused) {
  // Token 2 names itself 0: the phrase of word 3 would list ROOT among its children.
  auto s = sentence(1, {token(1, 0, kRoot, "a"), token(0, 3, 1, "b"), token(3, 1, 1, "c")});
  // Word 3 heads the token at position 2, so its phrase takes in that token's index 0, and ROOT
  // would then lie below itself.
  auto tree = ParseTree::from_parsed_sentence(s);
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().message, "cycle in heads");
}

// Outside data that names no token fails the sentence like any other malformed input: the
// builder never reads or writes outside its lists, and the tree it returns never stops a walk.
TEST(ParseTree, IndicesOutsideTheSentenceFailTheSentence) {
  const std::string out = "Token index out of bounds: ";
  // The message tells where the bad index was met: a word with dependents is reported by
  // `this_idx`, a leaf as a child of its head's phrase. INT32_MIN is included because it has no
  // positive counterpart in 32 bits, so negating it to get a slot number would overflow. The leaf
  // naming -2 is within the range of phrase slots, but word 2 has no phrase there.
  const struct {
    const char* what;
    proto::SentenceProto s;
    std::string message;
  } cases[] = {
      {"head beyond the tokens", sentence(1, {token(1, 3, kRoot, "a")}), out + "head_idx 3 outside the sentence's 1 tokens"},
      {"negative head", sentence(1, {token(1, -1, kRoot, "a")}), out + "head_idx -1 outside the sentence's 1 tokens"},
      {"most negative head", sentence(1, {token(1, 2, kNsubj, "a"), token(2, 0, kRoot, "b"), token(3, INT32_MIN, 1, "c")}),
       out + "head_idx -2147483648 outside the sentence's 3 tokens"},
      {"entity member", sentence(1, a_b().tokens, {entity(1, "x", {7})}), out + "entity member 7 outside the sentence's 2 tokens"},
      {"negative entity member", sentence(1, a_b().tokens, {entity(1, "x", {1, -1})}),
       out + "entity member -1 outside the sentence's 2 tokens"},
      {"this_idx of a head", sentence(1, {token(1, 0, kRoot, "a"), token(9, 1, 1, "b"), token(3, 2, 1, "c")}),
       out + "this_idx 9 outside the sentence's 3 tokens"},
      {"this_idx of a leaf", sentence(1, {token(1, 0, kRoot, "a"), token(100, 1, 1, "b")}),
       out + "child 100 outside the sentence's 2 tokens"},
      {"most negative this_idx of a leaf", sentence(1, {token(1, 0, kRoot, "a"), token(INT32_MIN, 1, 1, "b")}),
       out + "child -2147483648 outside the sentence's 2 tokens"},
      {"a leaf naming an empty phrase slot", sentence(1, {token(1, 0, kRoot, "a"), token(-2, 1, 1, "b")}),
       out + "child -2 outside the sentence's 2 tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tree = ParseTree::from_parsed_sentence(c.s);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().code, base::StatusCode::FailedPrecondition);
    EXPECT_EQ(tree.error().message, c.message);
  }
}

// Word 1 names position 3 as its own, so the phrase of word 2 holds the word found there, whose
// own this_idx training then reads as that word's index: 0 would take it for ROOT, a negative
// one for a phrase. Such a word fails the sentence unless its this_idx names a token.
TEST(ParseTree, AWordWalkedInPlaceOfAnotherNeedsAnIndexNamingAToken) {
  // Word 1 depends on word 2 but calls itself 3, so phrase -2 gets the children 2 and 3. Position
  // 3 holds the word whose index is `own`, and word 1 itself is never reached.
  const auto walked_in_place = [](int32_t own) {
    return sentence(1, {token(3, 2, kNsubj, "a"), token(2, 0, kRoot, "b"), token(own, 0, kNsubj, "c")});
  };
  // The values cover ROOT, phrase-like negatives, the first index past the three words, and both
  // ends of the range.
  for (int32_t own : {0, -1, -2, -3, -99, 4, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(own);
    auto tree = ParseTree::from_parsed_sentence(walked_in_place(own));
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().code, base::StatusCode::FailedPrecondition);
    EXPECT_EQ(tree.error().message,
              fmt::format("Token index out of bounds: word this_idx {} outside the sentence's 3 tokens", own));
  }
  // With `own` 2 the walk yields 2 twice and is still accepted: the words lie at different
  // positions, so a repeated `this_idx` alone is not a cycle.
  for (int32_t own : {1, 2, 3}) {
    SCOPED_TRACE(own);
    const ParseTree tree = build(walked_in_place(own));
    EXPECT_EQ(walk(tree), (std::vector<int32_t>{2, own, -2, 0}));
  }
  // A word left outside the tree (a second root word without dependents) is never walked, so
  // its this_idx is not read.
  const ParseTree outside_the_tree =
      build(sentence(1, {token(1, 2, kNsubj, "a"), token(2, 0, kRoot, "b"), token(-99, 0, kRoot, "c")}));
  EXPECT_EQ(walk(outside_the_tree), (std::vector<int32_t>{1, 2, -2, 0}));
}

// "Dogs bark" with the entity "Dogs": its first member's head (2) lies outside the entity, so
// the head search used to stop there and leave the other members unchecked for the attachment.
TEST(ParseTree, EveryEntityMemberIsCheckedBeforeTheHeadSearch) {
  const auto dogs_bark = [](std::vector<int32_t> members) {
    return sentence(1, {token(1, 2, kNsubj, "Dogs", "dog"), token(2, 0, kRoot, "bark", "bark", kVerb)},
                    {entity(1, "Dogs", std::move(members))});
  };
  // Word 1 already qualifies as the head, so an error here shows that the second member was
  // checked too. 3 is the first index past the two words.
  for (int32_t m : {3, 4, 5, 100, INT32_MAX, INT32_MIN, -1}) {
    SCOPED_TRACE(m);
    auto tree = ParseTree::from_parsed_sentence(dogs_bark({1, m}));
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().message, fmt::format("Token index out of bounds: entity member {} outside the sentence's 2 tokens", m));
  }
  // Members inside the sentence still work: the head is 1, members relative to it.
  auto built = build_parse_tree(dogs_bark({1}));
  ASSERT_TRUE(built.ok()) << built.error().message;
  // Members are stored as offsets from the head word: 1 - 1 = 0.
  EXPECT_EQ(built->first.tokens[1].entity->members, (std::vector<int32_t>{0}));
  EXPECT_NE(built->first.tokens[1].feats->entity->entity_signature, 0u);
}

// A builder or walker that called itself for each nested phrase would need a stack frame per
// level, close to 100000 of them here.
TEST(ParseTree, LongChainBuildsAndWalksWithoutRecursion) {
  // Word i heads word i - 1: 100000 nested phrases.
  constexpr int32_t n = 100000;
  std::vector<TokenProto> tokens;
  for (int32_t i = 1; i <= n; ++i) tokens.push_back(token(i, i == n ? 0 : i + 1, i == n ? kRoot : 1, "w"));
  const ParseTree tree = build(sentence(1, std::move(tokens)));
  std::vector<const TokenProto*> nodes;
  tree.traverse(0, nodes);
  // Word 1 has no dependents and so no phrase, which leaves n + (n - 1) + 1 = 200000 nodes.
  ASSERT_EQ(nodes.size(), size_t{2 * n});  // n words, n - 1 phrases, ROOT
  EXPECT_EQ(nodes.front()->this_idx, 1);
  EXPECT_EQ(nodes.back()->this_idx, 0);
}

TEST(ParseTree, ChineseEntityMerge) {
  struct Case {
    std::vector<proto::EntityProto> in;
    std::vector<std::pair<std::string, std::vector<int32_t>>> out;  // text and members, head first relative
  };
  auto tokens = [] {
    std::vector<TokenProto> t;
    // Words 1 to 5 all depend on word 6, so each member of the entities below has its head outside
    // its entity, and the first member becomes the head.
    for (int32_t i = 1; i <= 6; ++i) t.push_back(token(i, i == 6 ? 0 : 6, i == 6 ? kRoot : 1, "w" + std::to_string(i)));
    return t;
  };
  constexpr int32_t kPerson = 1, kOrg = 3, kGpe = 6;
  // Two entities merge only when both are persons and the second starts right after the first
  // ends. {3, 4} and {5} become {3, 4, 5}, stored as 0, 1, 2 from head 3. The gap at word 4, the
  // shared type kGpe and the mixed types each keep a pair apart.
  const Case cases[] = {
      {{entity(kPerson, "Ma", {3, 4}), entity(kPerson, "Yun", {5})}, {{"MaYun", {0, 1, 2}}}},
      {{entity(kPerson, "Yun", {5}), entity(kPerson, "Ma", {3, 4})}, {{"MaYun", {0, 1, 2}}}},  // sorted first
      {{entity(kGpe, "Bei", {3, 4}), entity(kGpe, "jing", {5})}, {{"Bei", {0, 1}}, {"jing", {0}}}},
      {{entity(kPerson, "A", {3}), entity(kPerson, "B", {5})}, {{"A", {0}}, {"B", {0}}}},
      {{entity(kPerson, "A", {3}), entity(kOrg, "B", {4})}, {{"A", {0}}, {"B", {0}}}},
  };
  for (const Case& c : cases) {
    auto built = build_parse_tree(sentence(2, tokens(), c.in));
    ASSERT_TRUE(built.ok()) << built.error().message;
    const auto& entities = built.value().second;
    // The sizes must agree before the loop, which indexes `c.out` by the position in `entities`.
    ASSERT_EQ(entities.size(), c.out.size()) << c.in[0].text;
    for (size_t i = 0; i < entities.size(); ++i) {
      EXPECT_EQ(entities[i].text, c.out[i].first);
      EXPECT_EQ(entities[i].members, c.out[i].second);
    }
  }
  // The same entities in an English sentence stay apart.
  auto english = build_parse_tree(sentence(1, tokens(), cases[0].in));
  ASSERT_TRUE(english.ok());
  EXPECT_EQ(english.value().second.size(), 2u);
}

TEST(ParseTree, FirstEnglishWordIsLowerCased) {
  struct Case {
    int32_t lang;
    int32_t upos;
    const char* first;
    const char* lowered;
  };
  const Case cases[] = {
      {1, kDet, "The", "the"},
      {1, kPropn, "Paris", "Paris"},
      {1, -1, "NO FEATS", "no feats"},
      {1, kNoun, "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma, as str.lower
      {1, kNoun, "\u0130zmir", "i\u0307zmir"},
      {2, kDet, "The", "The"},
      {3, kDet, "The", "The"},
  };
  for (const Case& c : cases) {
    const ParseTree tree = build(sentence(c.lang, {token(1, 2, 1, c.first, "", c.upos), token(2, 0, kRoot, "Dog")}));
    EXPECT_EQ(tree.tokens[1].text, c.lowered) << c.first;
    EXPECT_EQ(tree.tokens[2].text, "Dog");  // never touched
  }
}

TEST(ParseTree, EntityHeadAndMemberSignatures) {
  // Words 5, 6, 7 form an entity headed by 6 (5 and 7 depend on 6, 6 on 8).
  std::vector<TokenProto> tokens;
  for (int32_t i = 1; i <= 8; ++i) {
    // Only word 6 has its head, 8, outside the entity, so it is the head although it is not the
    // first member.
    const int32_t head = i == 8 ? 0 : (i == 5 || i == 7) ? 6 : 8;
    tokens.push_back(token(i, head, i == 8 ? kRoot : 1, "w" + std::to_string(i), "l" + std::to_string(i)));
  }
  // This vector counts from 0, so index 6 is word 7; `tree.tokens` below counts from 1 because
  // ROOT has slot 0.
  tokens[6].feats.reset();  // word 7 has no feats
  const ParseTree tree = build(sentence(1, tokens, {entity(1, "w5 w6 w7", {5, 6, 7})}));
  ASSERT_TRUE(tree.tokens[6].entity);
  const proto::EntityProto& e = *tree.tokens[6].entity;
  EXPECT_EQ(e.members, (std::vector<int32_t>{-1, 0, 1}));
  EXPECT_EQ(e.head_idx, 0);
  // Hashing the entity as stored, after its head and relative members were filled in, must give
  // the signature found in the words' features. A hash of the raw parser entity would differ.
  const uint64_t signature = proto::hash_message(e);
  for (int32_t i : {5, 6}) {
    ASSERT_TRUE(tree.tokens[i].feats->entity) << i;
    EXPECT_EQ(tree.tokens[i].feats->entity->entity_signature, signature);
    EXPECT_EQ(tree.tokens[i].feats->entity->text, "w" + std::to_string(i));
    EXPECT_EQ(tree.tokens[i].feats->entity->lemma, "l" + std::to_string(i));
  }
  // A member without features is not given any just to carry the signature.
  EXPECT_FALSE(tree.tokens[7].feats);
  EXPECT_FALSE(tree.tokens[4].feats->entity);
  // The phrase of word 6 holds words 5 and 7 (no feats: not sharing) and itself.
  EXPECT_FALSE(tree.members_share_key(*tree.aux[6], signature));
  EXPECT_TRUE(tree.members_share_key(tree.tokens[5], signature));  // no children
}

TEST(ParseTree, MembersShareKey) {
  ParseTree tree = build(a_b());
  const TokenProto& phrase = *tree.aux[2];
  // Signature 0 stands for having no entity, so words without one share that key.
  EXPECT_TRUE(tree.members_share_key(phrase, 0));  // no entity anywhere
  EXPECT_FALSE(tree.members_share_key(phrase, 7));
  // The signatures are written by hand, since the check compares only those numbers with the key.
  // Each child has to match: changing one of the two to 8 below is enough to make the answer
  // false.
  for (int32_t i : {1, 2}) tree.tokens[i].feats->entity = proto::EntityFeats{"", "", 7};
  EXPECT_TRUE(tree.members_share_key(phrase, 7));
  EXPECT_FALSE(tree.members_share_key(phrase, 0));
  tree.tokens[1].feats->entity->entity_signature = 8;
  EXPECT_FALSE(tree.members_share_key(phrase, 7));
  TokenProto odd;
  odd.children = {5};
  // Child 5 is past the three token slots, which is a broken tree and stops the program, while the
  // empty phrase slot below merely counts as not sharing, even for key 0.
  EXPECT_EQ(stop_message([&] { (void)tree.members_share_key(odd, 0); }), "Token index out of bounds");
  odd.children = {-1};  // empty aux slot
  EXPECT_FALSE(tree.members_share_key(odd, 0));
}

TEST(ParseTree, TraverseStops) {
  ParseTree tree = build(a_b());
  std::vector<const TokenProto*> out;
  // Index -1 is within `aux`, but word 1 has no phrase, so the slot is empty; 3 is one past the
  // last token.
  EXPECT_EQ(stop_message([&] { tree.traverse(-1, out); }), "nil aux in traverse");
  EXPECT_EQ(stop_message([&] { tree.traverse(3, out); }), "Token index out of bounds");
  // The phrase now lists itself, so a walk without a cycle check would never end.
  tree.aux[2]->children.push_back(-2);
  EXPECT_EQ(stop_message([&] { tree.traverse(0, out); }), "cycle in traverse");
}

}  // namespace nlp_parse_tree_test
}  // namespace quorvane::nlp
