#include "quorvane/memory/chunk.h"

#include <gtest/gtest.h>

#include "quorvane/hv/composite.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/types/writer.h"
#include "quorvane/memory/keys.h"

namespace quorvane::memory {
namespace memory_chunk_test {

using hv::Domain;
using hv::HyperBinaryKind;
using hv::Model;
using hv::Pod;
using hv::Seed128;
using hv::Sparkle;

const Model M1 = Model::MODEL_64K_8BIT;

Sparkle member(std::string_view word) { return Sparkle::from_word(M1, Domain::from_name("members"), word); }

// The item key a chunk's identity addresses.
base::Bytes item_key(const Chunk& c) { return ItemMemoryKey{M1, c.domain_id(), c.pod_seed()}.to_vec(); }

// The identity is the Sparkle of the code's seed with exponent 1/1.
void expect_identity_of(const Chunk& c, const Domain& d, const Pod& p) {
  const HyperBinaryKind id(c.id());
  const HyperBinaryKind want(Sparkle::from_domain_pod(M1, d, p));
  EXPECT_TRUE(id.is<Sparkle>());
  EXPECT_EQ(id.domain(), d);
  EXPECT_EQ(id.pod(), p);
  EXPECT_EQ(id.exponent(), (hv::Exponent{1, 1}));
  EXPECT_EQ(id.stable_hash(), want.stable_hash());
}

TEST(ChunkRecord, IdentityOfEveryKindIsTheSparkleOfItsSeed) {
  const Domain d = Domain::from_prefix_and_name(hv::DomainPrefix::USER, "fruits");
  const Pod p = Pod::from_word("basket");
  const Seed128 seed(d, p);
  std::vector<HyperBinaryKind> members = {member("apple"), member("pear")};
  struct Case {
    const char* what;
    HyperBinaryKind code;
  };
  const Case cases[] = {
      {"set", hv::Set::from_members(seed, members)},
      {"sequence", hv::Sequence::from_members(seed, 3, members)},
      {"octopus", hv::Octopus::from_members(seed, {Pod::from_word("k1"), Pod::from_word("k2")}, members)},
      {"sparkle", Sparkle::from_domain_pod(M1, d, p)},
      {"raised sparkle", HyperBinaryKind(Sparkle::from_domain_pod(M1, d, p)).power(3, 1)},
      {"raised set", HyperBinaryKind(hv::Set::from_members(seed, members)).power(-1, 1)},
      {"learner", hv::Learner::make(M1, seed, -1)},
  };
  const base::Bytes want_key = item_key(Chunk{Sparkle::from_domain_pod(M1, d, p)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chunk chunk{c.code};
    expect_identity_of(chunk, d, p);
    // Same seed, same item cell, whatever the kind.
    EXPECT_EQ(item_key(chunk), want_key);
    // The stored message names the same address without building the code.
    Result<StoredMessage> stored = decode_stored_message(chunk.to_proto().encode_to_vec());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->domain_id, d.id);
    EXPECT_EQ(stored->pod_seed, p.seed);
  }
}

TEST(ChunkRecord, IdentityIsFreshEachCall) {
  Chunk c{member("apple")};
  EXPECT_NE(c.id().node, c.id().node);
}

TEST(ChunkRecord, MessageRoundTrip) {
  struct Case {
    const char* what;
    std::string note;
    std::optional<proto::Any> extra;
    bool semantic, no_id;
  };
  const Case cases[] = {
      {"empty note, no extra", "", std::nullopt, false, false},
      {"both flags", "n", std::nullopt, true, true},
      {"semantic only", "", std::nullopt, true, false},
      {"extra", "a note", proto::Any{"/x", {0x01}}, false, true},
      {"extra with empty parts stays present", "", proto::Any{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Chunk chunk{member("apple"), c.note, c.extra, c.semantic, c.no_id};
    const proto::Chunk m = chunk.to_proto();
    ASSERT_TRUE(m.code.has_value());
    EXPECT_EQ(*m.code, hv::types::to_proto(chunk.code));
    EXPECT_EQ(m.note, c.note);
    EXPECT_EQ(m.extra, c.extra);
    EXPECT_EQ(m.enable_semantic_indexing, c.semantic);
    EXPECT_EQ(m.disable_id_indexing, c.no_id);

    // Through the wire bytes and back.
    Result<proto::Chunk> decoded = proto::Chunk::decode(m.encode_to_vec());
    ASSERT_TRUE(decoded.ok());
    Result<Chunk> back = Chunk::from_proto(*decoded);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->note, c.note);
    EXPECT_EQ(back->extra, c.extra);
    EXPECT_EQ(back->enable_semantic_indexing, c.semantic);
    EXPECT_EQ(back->disable_id_indexing, c.no_id);
    EXPECT_TRUE(HyperBinaryKind::equal(back->code, chunk.code));
    // Rebuilt from its message: no lazily computed node is shared.
    EXPECT_NE(back->code.node(), chunk.code.node());
  }
}

TEST(ChunkRecord, FromProtoErrors) {
  Result<Chunk> empty = Chunk::from_proto(proto::Chunk{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, hv::StatusCode::FailedPrecondition);
  EXPECT_EQ(empty.error().message, "chunk missing code");

  proto::Chunk bad;
  bad.code.emplace();
  bad.code->hint = 42;
  bad.code->model = 1;
  Result<Chunk> unknown = Chunk::from_proto(bad);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, hv::StatusCode::FailedPrecondition);
  EXPECT_EQ(unknown.error().message, "unknown hint: 42");
}

TEST(ChunkRecord, StoredMessageErrorsAndAnAddressOfACodeThatDoesNotBuild) {
  Result<StoredMessage> garbage = decode_stored_message(base::Bytes{0x12, 0x05, 0x08});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code, hv::StatusCode::FailedPrecondition);
  EXPECT_EQ(garbage.error().message.rfind("proto decode: ", 0), 0u) << garbage.error().message;
  Result<StoredMessage> empty = decode_stored_message(proto::Chunk{}.encode_to_vec());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "chunk missing code");

  proto::Chunk bad;
  bad.code.emplace();
  bad.code->hint = 42;
  bad.code->model = 1;
  bad.code->domain.emplace().id = 7;
  bad.code->pod.emplace().word = "w";
  Result<StoredMessage> named = decode_stored_message(bad.encode_to_vec());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->domain_id, 7u);
  EXPECT_EQ(named->pod_seed, Pod::from_word("w").seed);
  EXPECT_FALSE(Chunk::from_proto(named->message).ok());
}

TEST(ChunkRecord, SetNoteReplacesTheNote) {
  Chunk c = Chunk{member("apple"), "old", proto::Any{"/t", {7}}, true, false}.set_note("new");
  EXPECT_EQ(c.note, "new");
  EXPECT_EQ(c.extra, (proto::Any{"/t", {7}}));
  EXPECT_TRUE(c.enable_semantic_indexing);
}

}  // namespace memory_chunk_test
}  // namespace quorvane::memory
