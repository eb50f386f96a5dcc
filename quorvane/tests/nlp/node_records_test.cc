/*
 * Compares the labels, edge records and keys built from parser features with exact strings and
 * numbers, and checks that a terminal chunk is written once. The label and key checks work on
 * messages alone, several of them recomputing the expected value from the message hash. The store
 * check commits a chunk through one view, then writes to the same place through a second view and
 * compares the chunk it gets back and the cell count with the earlier ones.
 */
#include "quorvane/nlp/node_records.h"

#include <gtest/gtest.h>

#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/nlp/testing/nlp_testing.h"

namespace quorvane::nlp {
namespace nlp_node_records_test {

using proto::EdgeProto;
using proto::FeatsProto;

TEST(NodeRecords, Labels) {
  FeatsProto plain;
  EXPECT_EQ(feats_label(plain), " (0x..e999)");  // empty encoding; XXH64 of no bytes ends in e999

  FeatsProto noun;
  noun.upos = testing::kNoun;
  // The number in the label is the low 16 bits of the message hash, so two different features can
  // share a label.
  EXPECT_EQ(feats_label(noun), fmt::format("NOUN (0x..{:x})", proto::hash_message(noun) & 0xFFFF));

  FeatsProto paris;
  paris.upos = testing::kPropn;
  paris.entity = proto::EntityFeats{.text = "Paris", .lemma = "Paris", .entity_signature = 0x12340a1f};
  EXPECT_EQ(feats_label(paris), fmt::format("PROPN(Paris, 0x..0a1f) (0x..{:x})", proto::hash_message(paris) & 0xFFFF));

  FeatsProto unlabelled;
  unlabelled.upos = 99;
  // A upos without a known name prints as nothing, as in `plain`, and the label still carries the
  // key.
  EXPECT_EQ(feats_label(unlabelled).substr(0, 5), " (0x.");

  EdgeProto edge;
  edge.feats = noun;
  EXPECT_EQ(edge_label(edge), "<NIL> -> " + feats_label(noun));
  EXPECT_EQ(edge_label(EdgeProto{}), "<NIL> -> <NIL>");
  // Features that are present but empty print their own label; `<NIL>` is kept for absent ones.
  edge.head_feats = plain;
  edge.feats = plain;
  EXPECT_EQ(edge_label(edge), " (0x..e999) ->  (0x..e999)");

  proto::TokenKey token{.lemma = "run", .text = "ran", .feats = std::nullopt};
  // The low 16 bits are 0x00f0, printed without padding as f0.
  EXPECT_EQ(token_note(token, 0xabcd00f0), "run/ran (0x..f0)");
}

TEST(NodeRecords, SignatureKeepsLeadingZerosAndFeatsKeyDoesNot) {
  // Find features whose key ends in 0x00ff, then give them a signature ending the same way.
  FeatsProto f;
  // About one value in 65536 matches, so the search has no upper limit and its length depends on
  // the hash.
  for (int32_t n = 1;; ++n) {
    f.number = n;
    if ((proto::hash_message(f) & 0xFFFF) == 0x00FF) break;
  }
  EXPECT_EQ(feats_label(f), " (0x..ff)");
  f.entity = proto::EntityFeats{.text = "X", .lemma = "", .entity_signature = 0x00FF};
  EXPECT_EQ(feats_label(f).substr(0, 13), "(X, 0x..00ff)");
}

TEST(NodeRecords, KeysAndEdgeRecords) {
  proto::TokenProto upper = testing::token(-2, 0, testing::kRoot, "", "", testing::kVerb);
  proto::TokenProto lower = testing::token(1, -2, testing::kNsubj, "a");
  lower.entity = testing::entity(1, "a", {0});
  const EdgeProto e = edge_record(&upper, &lower, true);
  EXPECT_EQ(e.head_feats, upper.feats);
  EXPECT_EQ(e.deprel, testing::kNsubj);
  EXPECT_EQ(e.feats, lower.feats);
  EXPECT_TRUE(e.entity_head);
  EXPECT_EQ(e.entity, lower.entity);
  EXPECT_FALSE(e.spare_flag);
  const EdgeProto none = edge_record(nullptr, nullptr, false);
  EXPECT_EQ(none, EdgeProto{});

  const uint64_t upper_hash = proto::hash_message(*upper.feats);
  EXPECT_EQ(pair_key(*upper.feats, 5), upper_hash * 31 + 5);
  EXPECT_EQ(pair_key(*upper.feats, ~uint64_t{0}), upper_hash * 31 - 1);  // wraps
  EXPECT_EQ(key_pod(42), hv::Pod::from_seed(42));
}

TEST(NodeRecords, WriteOnceFindsWhatIsThere) {
  using memory::testing::count_cells;
  using memory::testing::write_view;
  memory::InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 1, 2);
  const hv::Domain domain = hv::Domain::from_name("d");
  // The lambda's scope ends the first view before the second one opens, and the chunk is returned
  // by value so that it outlives that view.
  auto first = [&] {
    auto view = write_view(store);
    auto c = write_terminal_once(*view, store.index(), domain, key_pod(7), {.note = "first"});
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(view->commit().ok());
    return std::move(c).value();
  }();
  auto view = write_view(store);
  const size_t cells = count_cells(*view, {});
  // Other settings at the same place: the stored chunk comes back and nothing is written.
  auto again = write_terminal_once(*view, store.index(), domain, key_pod(7), {.note = "second"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().note, "first");
  EXPECT_EQ(again.value().to_proto(), first.to_proto());
  EXPECT_EQ(count_cells(*view, {}), cells);

  // A word chunk staged in the same view counts as present.
  auto lemma = write_terminal_by_name(*view, store.index(), "", "run");
  // No commit lies between the two calls, so the second must find the chunk among the view's own
  // staged cells.
  auto text = write_terminal_by_name(*view, store.index(), "", "run");
  ASSERT_TRUE(lemma.ok() && text.ok());
  EXPECT_EQ(lemma.value().to_proto(), text.value().to_proto());
  EXPECT_EQ(lemma.value().domain_id(), 0u);
  EXPECT_EQ(lemma.value().pod_seed(), hv::Pod::from_word("run").seed);
  EXPECT_EQ(count_cells(*view, memory::testing::bytes("8m")), 2u);
}

}  // namespace nlp_node_records_test
}  // namespace quorvane::nlp
