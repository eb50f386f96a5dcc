/*
 * Checks that a Chunk takes its identity and storage address from the seed of its code alone, and
 * that its fields survive the way through the wire message. decode_stored_address gets the same
 * address from stored bytes without building the code, so it is held against a full decode on
 * sample messages and on each prefix of them. The remaining tests cover the errors for a missing
 * or unknown code and the replacement of a note.
 */
#include "quorvane/memory/chunk.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/types/header.h"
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

// Members live in a domain of their own, so a composite's seed cannot be mistaken for that of a
// member.
Sparkle member(std::string_view word) { return Sparkle::from_word(M1, Domain::from_name("members"), word); }

// The item key a chunk's identity addresses.
base::Bytes item_key(const Chunk& c) { return ItemMemoryKey{M1, c.domain_id(), c.pod_seed()}.to_vec(); }

// The identity is the Sparkle of the code's seed with exponent 1/1.
void expect_identity_of(const Chunk& c, const Domain& d, const Pod& p) {
  // Wrapped in HyperBinaryKind so that identity and expected Sparkle are read through the same
  // accessors. The hash comes last and covers content that the separate fields might not show.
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
  // All codes below share this seed; they differ in kind, members and exponent, none of which may
  // reach the identity.
  const Seed128 seed(d, p);
  std::vector<HyperBinaryKind> members = {member("apple"), member("pear")};
  struct Case {
    const char* what;
    HyperBinaryKind code;
  };
  // The raised entries carry exponents 3 and -1, yet their identity must be back at 1/1; otherwise
  // a power would get a different identity from its base.
  const Case cases[] = {
      {"set", hv::Set::from_members(seed, members)},
      {"sequence", hv::Sequence::from_members(seed, 3, members)},
      {"octopus", hv::Octopus::from_members(seed, {Pod::from_word("k1"), Pod::from_word("k2")}, members)},
      {"sparkle", Sparkle::from_domain_pod(M1, d, p)},
      {"raised sparkle", HyperBinaryKind(Sparkle::from_domain_pod(M1, d, p)).power(3, 1)},
      {"raised set", HyperBinaryKind(hv::Set::from_members(seed, members)).power(-1, 1)},
      {"learner", hv::Learner::make(M1, seed, -1)},
  };
  // The reference key comes from the plain Sparkle, so each kind is compared with one fixed
  // address and not just with its neighbour.
  const base::Bytes want_key = item_key(Chunk{Sparkle::from_domain_pod(M1, d, p)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chunk chunk{c.code};
    expect_identity_of(chunk, d, p);
    // Same seed, same item cell, whatever the kind.
    EXPECT_EQ(item_key(chunk), want_key);
    // The stored message names the same address without building the code.
    Result<StoredAddress> stored = decode_stored_address(chunk.to_proto().encode_to_vec());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->domain_id, d.id);
    EXPECT_EQ(stored->pod_seed, p.seed);
  }
}

TEST(ChunkRecord, IdentityIsFreshEachCall) {
  Chunk c{member("apple")};
  // Every call builds a new Sparkle, so two identities of one chunk must be compared by content
  // and not by node.
  EXPECT_NE(c.id().node, c.id().node);
}

TEST(ChunkRecord, MessageRoundTrip) {
  struct Case {
    const char* what;
    std::string note;
    std::optional<proto::Any> extra;
    bool semantic, no_id;
  };
  // An extra that is present but empty must not collapse into no extra: the message has to carry
  // its presence as well as its contents.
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
    // Checked before the next line dereferences the optional code.
    ASSERT_TRUE(m.code.has_value());
    EXPECT_EQ(*m.code, hv::types::to_proto(chunk.code));
    EXPECT_EQ(m.note, c.note);
    EXPECT_EQ(m.extra, c.extra);
    EXPECT_EQ(m.enable_semantic_indexing, c.semantic);
    EXPECT_EQ(m.disable_id_indexing, c.no_id);

    // Through the wire bytes and back.
    Result<proto::Chunk> decoded = proto::Chunk::decode(m.encode_to_vec());
    // The trip is made in two stages, bytes to message and message to chunk, so a failure shows
    // which of them broke.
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
  // A default message has no code at all, which is reported differently from a code that is
  // present but cannot be built.
  Result<Chunk> empty = Chunk::from_proto(proto::Chunk{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, hv::StatusCode::FailedPrecondition);
  EXPECT_EQ(empty.error().message, "chunk missing code");

  proto::Chunk bad;
  bad.code.emplace();
  bad.code->hint = 42;
  // A valid model leaves the hint as the only thing to object to.
  bad.code->model = 1;
  Result<Chunk> unknown = Chunk::from_proto(bad);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, hv::StatusCode::FailedPrecondition);
  EXPECT_EQ(unknown.error().message, "unknown hint: 42");
}

// The address of a stored message by the full decode: the whole message decoded, then its
// code's seed fields read as every reader of a code reads them.
Result<StoredAddress> address_by_full_decode(base::ByteView value) {
  Result<proto::Chunk> m = proto::Chunk::decode(value);
  // Carries the same prefix as decode_stored_address, since the comparison below includes the
  // error texts.
  if (!m.ok()) return hv::HvError::failed_precondition("proto decode: " + m.error().message);
  // Tested only after the whole message has decoded, so bytes that are both damaged and without a
  // code report the decode error.
  if (!m->code) return hv::HvError::failed_precondition("chunk missing code");
  // Both fields are optional here; a missing domain or pod gives 0 for its half of the address and
  // not an error.
  const Seed128 seed = hv::types::seed_from_proto(m->code->domain, m->code->pod);
  return StoredAddress{seed.domain.id, seed.pod.seed};
}

TEST(ChunkRecord, StoredAddressIsTheFullDecodesAddress) {
  // A Sparkle message of the given seed fields, with a note and an extra around them.
  auto message = [](std::optional<proto::Domain> d, std::optional<proto::Pod> p) {
    proto::Chunk c;
    // Starts from a valid Sparkle message and swaps only the seed fields, which may be absent
    // altogether.
    c.code = hv::types::to_proto(member("x"));
    c.code->domain = std::move(d);
    c.code->pod = std::move(p);
    c.note = "a note";
    c.extra = proto::Any{"/t", {1}};
    return c.encode_to_vec();
  };
  const uint64_t kRaw = 0x0123456700000000;
  struct Case {
    const char* what;
    base::Bytes bytes;
    uint64_t domain_id, pod_seed;  // both 0 and `error` set: refused
    std::string error = {};
  };
  // The rows fix which field wins. A domain name beats the id, a prewired value beats word and
  // seed, and a word beats the seed. An undeclared prefix or prewired value does not fall back to
  // the other fields: its half becomes 0 even with id 5 or seed 9 set. The failing rows include
  // faults in the note and in a set member, so parts that do not contribute to the address must
  // still be validated.
  const Case cases[] = {
      {"names", message(proto::Domain{0, "fruits", 0}, proto::Pod{"apple", 0, 0}), Domain::from_name("fruits").id,
       Pod::from_word("apple").seed},
      {"prefixed name, its id ignored; prewired, its word and seed ignored",
       message(proto::Domain{2, "fruits", 5}, proto::Pod{"w", 3, 9}),
       Domain::from_prefix_and_name(hv::DomainPrefix::USER, "fruits").id, Pod::from_prewired(hv::Prewired::TRUE).seed},
      {"name before id", message(proto::Domain{0, "fruits", 5}, proto::Pod{"", 0, 9}), Domain::from_name("fruits").id, 9},
      {"raw id and seed", message(proto::Domain{0, "", kRaw}, proto::Pod{"", 0, 42}), kRaw, 42},
      {"undeclared prefix and prewired value: blank halves",
       message(proto::Domain{9, "fruits", 5}, proto::Pod{"w", 12, 9}), 0, 0},
      {"no domain", message(std::nullopt, proto::Pod{"apple", 0, 0}), 0, Pod::from_word("apple").seed},
      {"no pod", message(proto::Domain{0, "", kRaw}, std::nullopt), kRaw, 0},
      {"neither", message(std::nullopt, std::nullopt), 0, 0},
      {"code occurrences merge, unknown fields skipped",
       hex("0807 1205 1a03 120161 2b 0801 2c 1209 2202 1003 5d01020304"), Domain::from_name("a").id,
       Pod::from_prewired(hv::Prewired::TRUE).seed},
      {"no code", hex("1a0161"), 0, 0, "chunk missing code"},
      {"nothing", {}, 0, 0, "chunk missing code"},
      {"code as varint", hex("1001"), 0, 0,
       "proto decode: failed to decode Protobuf message: Chunk.code: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"pod word as varint", hex("1204 2202 0801"), 0, 0,
       "proto decode: failed to decode Protobuf message: Pod.word: HyperBinaryProto.pod: Chunk.code: invalid wire "
       "type: Varint (expected LengthDelimited)"},
      {"note not UTF-8 after the code", hex("1205 1a03 120161 1a01ff"), 0, 0,
       "proto decode: failed to decode Protobuf message: Chunk.note: invalid string value: data is not UTF-8 encoded"},
      {"a set member cut short", hex("1204 6a02 0a05"), 0, 0,
       "proto decode: failed to decode Protobuf message: SetPayload.members: HyperBinaryProto.set: Chunk.code: "
       "buffer underflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<StoredAddress> got = decode_stored_address(c.bytes);
    // An empty error text marks a row that must succeed, so rows with address 0, 0 are not taken
    // for refusals.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, hv::StatusCode::FailedPrecondition);
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->domain_id, c.domain_id);
      EXPECT_EQ(got->pod_seed, c.pod_seed);
    }
    // The full decode, and every cut of the bytes, agree.
    for (size_t n = 0; n <= c.bytes.size(); ++n) {
      const base::ByteView cut(c.bytes.data(), n);
      Result<StoredAddress> light = decode_stored_address(cut);
      Result<StoredAddress> full = address_by_full_decode(cut);
      // Must stop the test on a mismatch, because the branches below read the value or the error
      // of both results.
      ASSERT_EQ(light.ok(), full.ok()) << n;
      if (full.ok()) {
        EXPECT_EQ(light->domain_id, full->domain_id);
        EXPECT_EQ(light->pod_seed, full->pod_seed);
      } else {
        // The texts must match too, so a caller cannot tell which decoder refused the bytes.
        EXPECT_EQ(light.error().message, full.error().message);
      }
    }
  }
}

TEST(ChunkRecord, AStoredAddressOfACodeThatDoesNotBuild) {
  proto::Chunk bad;
  bad.code.emplace();
  bad.code->hint = 42;
  bad.code->model = 1;
  // The id is set without a name, so it is used as it stands, while the pod seed has to be derived
  // from the word.
  bad.code->domain.emplace().id = 7;
  bad.code->pod.emplace().word = "w";
  Result<StoredAddress> named = decode_stored_address(bad.encode_to_vec());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->domain_id, 7u);
  EXPECT_EQ(named->pod_seed, Pod::from_word("w").seed);
  // The same bytes that gave an address fail here, since this call builds the code and hint 42
  // names no kind. A stored record can therefore be located even when it cannot be loaded.
  Result<Chunk> chunk = decode_stored_chunk(bad.encode_to_vec());
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error().message, "unknown hint: 42");
}

TEST(ChunkRecord, SetNoteReplacesTheNote) {
  // The chunk is a temporary that ends with this statement, so the result is kept by value.
  Chunk c = Chunk{member("apple"), "old", proto::Any{"/t", {7}}, true, false}.set_note("new");
  EXPECT_EQ(c.note, "new");
  EXPECT_EQ(c.extra, (proto::Any{"/t", {7}}));
  EXPECT_TRUE(c.enable_semantic_indexing);
}

}  // namespace memory_chunk_test
}  // namespace quorvane::memory
