/*
 * Checks how the parse response and graph messages of the nlp package are read, written and
 * hashed, using hex strings as the reference. The input for nested messages is built from the
 * inside out: wrap() puts a key and a length before a body, and response_with_token() adds the
 * sentence and response around a token. Decoding tests look at the resulting values or, through
 * error_of(), at the exact error text with its field path. A table of tags and names covers the
 * field lists by provoking a wire type error in each listed field. Encoding tests go through
 * encoded(), which also compares the announced length, and the last test ties hashes to the
 * encoded bytes.
 */
#include "quorvane/proto/nlp_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/testing/text_testing.h"

namespace quorvane::proto {
namespace proto_nlp_messages_test {

const std::string kPrefix = "failed to decode Protobuf message: ";

// Turns a decode into one text to compare. Success gives "<decoded>", which cannot be mistaken for
// an error because decode errors start with kPrefix, so a case that wrongly decodes fails with a
// clear message.
template <typename M>
std::string error_of(base::ByteView in) {
  Result<M> m = M::decode(in);
  return m.ok() ? "<decoded>" : m.error().message;
}

// Also compares the announced length with the bytes written, so each message passed through here
// has both checked.
template <typename M>
std::string encoded(const M& m) {
  base::Bytes b = m.encode_to_vec();
  EXPECT_EQ(b.size(), m.encoded_len());
  return base::to_hex(b);
}

// Wraps the bytes of a field list into a length-delimited field with `key`.
std::string wrap(const std::string& key, const std::string& body_hex) {
  base::Bytes len;
  // The body is hex text with two digits a byte, hence the halving. It must hold no blanks, since
  // they would be counted as digits. For example, wrap("0a", "0801") gives "0a" + "02" + "0801".
  // The key is copied as it stands, so two-byte keys such as "8201" work as well.
  base::append_varint(len, body_hex.size() / 2);
  return key + base::to_hex(len) + body_hex;
}

// A token whose fields are `token_hex`, inside a sentence, inside a response.
base::Bytes response_with_token(const std::string& token_hex) { return hex(wrap("0a", wrap("2a", token_hex))); }

TEST(ParseResponse, EmptyInputIsAnEmptyResponse) {
  Result<ParseResponse> r = ParseResponse::decode({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->sentences.empty());
  EXPECT_EQ(r->token_count, 0);
  EXPECT_EQ(r->word_count, 0);
}

TEST(ParseResponse, DecodesEveryLevel) {
  // lang 1, sentence "Hi.", start 0, end 3, one token, one entity, two notes (one empty).
  const std::string feats = "0801" "2801" "880301" + wrap("12", "0a024869" "1202686919" "0807060504030201");
  // In tag order: the index 1, start 2, end 3, then head 255 as the varint ff 01 (127 + 1 * 128),
  // the lemma, the text and the features. Tags 16 and 17 need two-byte keys: 82 01 is 130, tag 16
  // with a length, and 8a 01 is 138, tag 17 with a length.
  const std::string token = "0801" "1002" "1803" "20ff01" "2a026869" "32024869" + wrap("3a", feats) + "4001" "4801" +
                            wrap("8201", "0805" "12024869" "1a020102" "2001") + "8a01020203";
  // The start of 0 is written out although an encoder would leave it out; a reader has to take it
  // all the same. The closing 3a 00 is a note of length zero.
  const std::string sentence = "0801" "1203" "48692e" "1800" "2003" + wrap("2a", token) +
                               wrap("32", "0806" "1a0100") + "3a016e" "3a00";
  const base::Bytes in = hex(wrap("0a", sentence) + "1001" "1802");
  Result<ParseResponse> r = ParseResponse::decode(in);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->token_count, 1);
  EXPECT_EQ(r->word_count, 2);
  ASSERT_EQ(r->sentences.size(), 1u);
  const SentenceProto& s = r->sentences[0];
  EXPECT_EQ(s.lang, 1);
  EXPECT_EQ(s.sentence, "Hi.");
  EXPECT_EQ(s.end_char, 3);
  // An empty string in a repeated field is an element of its own and must not be dropped.
  EXPECT_EQ(s.notes, (std::vector<std::string>{"n", ""}));
  ASSERT_EQ(s.entities.size(), 1u);
  EXPECT_EQ(s.entities[0].ner, 6);
  EXPECT_EQ(s.entities[0].members, std::vector<int32_t>{0});
  ASSERT_EQ(s.tokens.size(), 1u);
  const TokenProto& t = s.tokens[0];
  EXPECT_EQ(t.this_idx, 1);
  EXPECT_EQ(t.start_char, 2);
  EXPECT_EQ(t.end_char, 3);
  EXPECT_EQ(t.head_idx, 255);
  EXPECT_EQ(t.lemma, "hi");
  EXPECT_EQ(t.text, "Hi");
  EXPECT_EQ(t.deprel, 1);
  EXPECT_TRUE(t.mwt);
  EXPECT_EQ(t.children, (std::vector<int32_t>{2, 3}));
  ASSERT_TRUE(t.entity);
  EXPECT_EQ(t.entity->ner, 5);
  EXPECT_EQ(t.entity->members, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(t.entity->head_idx, 1);
  ASSERT_TRUE(t.feats);
  EXPECT_EQ(t.feats->upos, 1);
  EXPECT_TRUE(t.feats->is_head);
  EXPECT_EQ(t.feats->punct_side, 1);
  ASSERT_TRUE(t.feats->entity);
  EXPECT_EQ(t.feats->entity->text, "Hi");
  EXPECT_EQ(t.feats->entity->lemma, "hi");
  // The input has the bytes 08 07 06 05 04 03 02 01; a fixed 64-bit value is sent lowest byte
  // first, so they read in reverse.
  EXPECT_EQ(t.feats->entity->entity_signature, 0x0102030405060708u);
}

TEST(ParseResponse, Int32KeepsTheLow32Bits) {
  // Both varints are wider than a signed 32-bit value can hold. The first is 5 + 16 * 2^28 and the
  // second has all 32 low bits set. Neither is an error: the upper bits are cut off and the rest
  // is read as signed.
  Result<ParseResponse> r = ParseResponse::decode(hex("1085808080 10" "18ffffffff0f"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->token_count, 5);  // 2^32 + 5
  EXPECT_EQ(r->word_count, -1);  // 2^32 - 1
  // A negative value sent as ten bytes, and a later occurrence replacing an earlier one.
  Result<ParseResponse> r2 = ParseResponse::decode(hex("1001" "10feffffffffffffffff01"));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->token_count, -2);
}

TEST(ParseResponse, RepeatedIndicesPackedOrNot) {
  const char* forms[] = {
      "8801018801028801 03",  // three unpacked
      "8a0103010203",         // one packed run
      "8a01020102880103",     // a packed run of two, then one unpacked
  };
  for (const char* f : forms) {
    // Going through hex and back takes out the blank in the first form. response_with_token()
    // derives its lengths from the number of digits, so a blank left in would make them wrong.
    Result<ParseResponse> r = ParseResponse::decode(response_with_token(base::to_hex(hex(f))));
    ASSERT_TRUE(r.ok()) << f << ": " << r.error().message;
    EXPECT_EQ(r->sentences[0].tokens[0].children, (std::vector<int32_t>{1, 2, 3})) << f;
  }
  // The same on another message, with the packed run in the middle: 1 alone, then 2 and 3 packed,
  // then 4 alone. Elements are appended in the order in which they arrive, whichever form carries
  // them.
  Result<ParseResponse> r = ParseResponse::decode(hex(wrap("0a", wrap("32", "1801" "1a020203" "1804"))));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sentences[0].entities[0].members, (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST(ParseResponse, RepeatedOptionalMessageMerges) {
  // feats once with upos 1 and gender 2, then with upos 3 and tense 4.
  const std::string token = wrap("3a", "0801" "800102") + wrap("3a", "0803" "d00104");
  Result<ParseResponse> r = ParseResponse::decode(response_with_token(token));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const FeatsProto& f = *r->sentences[0].tokens[0].feats;
  // In a merge the second upos replaces the first, while gender, sent just in the first
  // occurrence, and tense, sent just in the second, both remain.
  EXPECT_EQ(f.upos, 3);
  EXPECT_EQ(f.gender, 2);
  EXPECT_EQ(f.tense, 4);
}

TEST(ParseResponse, UnknownTagsLeaveNoTrace) {
  // Tag 3 of FeatsProto, tag 10 of TokenProto, tag 42 of FeatsProto, a group, a 32-bit field.
  const std::string token = "5001" + wrap("3a", "1807" "d00201" "0801" "1b08011c" "3501020304");
  Result<ParseResponse> r = ParseResponse::decode(response_with_token(token));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Comparing with a whole message that has nothing but upos set shows that no skipped value
  // landed in another member. Tag 42 is the first one past the run of enum fields that ends at tag
  // 41.
  FeatsProto want;
  want.upos = 1;
  EXPECT_EQ(*r->sentences[0].tokens[0].feats, want);
}

TEST(ParseResponse, ErrorsNameTheFieldsTheyPassed) {
  struct Case {
    const char* what;
    base::Bytes in;
    std::string text;
  };
  // The path reads from the field that failed out to the response, since each level adds its name
  // as the error passes through it.
  const std::string path4 = "FeatsProto.upos: TokenProto.feats: SentenceProto.tokens: ParseResponse.sentences: ";
  // The two entity_signature cases both offer five of the eight bytes. With more input behind, the
  // eight bytes can be read but pass the end of the entity, so the length is reported as exceeded
  // and the path starts at FeatsProto.entity. When the input itself ends, the read fails inside
  // the field, and the path names entity_signature too. Errors in the key at the top level, such
  // as tag 0 or wire type 6, come before a field is known and have no path.
  const Case cases[] = {
      {"upos sent length-delimited", response_with_token(wrap("3a", "0a00")),
       kPrefix + path4 + "invalid wire type: LengthDelimited (expected Varint)"},
      {"EntityFeats ends 5 bytes into entity_signature, more input after",
       hex(wrap("0a", wrap("2a", wrap("3a", "1206" "190102030405" "0801" "0000")))),
       kPrefix + "FeatsProto.entity: TokenProto.feats: SentenceProto.tokens: ParseResponse.sentences: "
                 "delimited length exceeded"},
      {"input ends 5 bytes into entity_signature", hex("0a0c" "2a0a" "3a08" "1206" "190102030405"),
       kPrefix + "EntityFeats.entity_signature: FeatsProto.entity: TokenProto.feats: SentenceProto.tokens: "
                 "ParseResponse.sentences: buffer underflow"},
      {"lemma not UTF-8", response_with_token("2a01ff"),
       kPrefix + "TokenProto.lemma: SentenceProto.tokens: ParseResponse.sentences: "
                 "invalid string value: data is not UTF-8 encoded"},
      {"note not UTF-8", hex(wrap("0a", "3a02c328")),
       kPrefix + "SentenceProto.notes: ParseResponse.sentences: invalid string value: data is not UTF-8 encoded"},
      {"mwt sent as 64 bits", response_with_token("490000000000000000"),
       kPrefix + "TokenProto.mwt: SentenceProto.tokens: ParseResponse.sentences: "
                 "invalid wire type: SixtyFourBit (expected Varint)"},
      {"children sent as 32 bits", response_with_token("8d0100000000"),
       kPrefix + "TokenProto.children: SentenceProto.tokens: ParseResponse.sentences: "
                 "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"entity_signature sent as varint", response_with_token(wrap("3a", wrap("12", "1801"))),
       kPrefix + "EntityFeats.entity_signature: FeatsProto.entity: TokenProto.feats: SentenceProto.tokens: "
                 "ParseResponse.sentences: invalid wire type: Varint (expected SixtyFourBit)"},
      {"sentence length beyond the input", hex("0a05" "0801"), kPrefix + "ParseResponse.sentences: buffer underflow"},
      {"token_count cut off", hex("1080"), kPrefix + "ParseResponse.token_count: invalid varint"},
      {"key above 32 bits", hex("8080808010"), kPrefix + "invalid key value: 4294967296"},
      {"wire type 6", hex("0e"), kPrefix + "invalid wire type value: 6"},
      {"tag 0", hex("0001"), kPrefix + "invalid tag value: 0"},
      {"stray end group", hex("24"), kPrefix + "unexpected end group tag"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<ParseResponse>(c.in), c.text) << c.what;
}

TEST(ParseResponse, NestingBudget) {
  // An unknown field needs a budget above 0 and each group level spends one: a response
  // takes unknown groups nested 100 deep, not 101.
  std::string deep;
  // 23 opens a group of tag 4 and 24 closes it. ParseResponse lists tags 1 to 3, so the groups are
  // unknown fields and are skipped one inside the other.
  for (int i = 0; i < 101; ++i) deep += "23";
  for (int i = 0; i < 101; ++i) deep += "24";
  EXPECT_EQ(error_of<ParseResponse>(hex(deep)), kPrefix + "recursion limit reached");
  std::string fits;
  for (int i = 0; i < 100; ++i) fits += "23";
  for (int i = 0; i < 100; ++i) fits += "24";
  EXPECT_EQ(error_of<ParseResponse>(hex(fits)), "<decoded>");
  // The deepest message of the package, five levels down, decodes.
  EXPECT_EQ(error_of<ParseResponse>(response_with_token(wrap("3a", wrap("12", "0a0178")))), "<decoded>");
}

// Every field of every message records its own (message, field) pair: sending it with a wire
// type it does not take names it.
TEST(NlpMessages, EveryFieldNamesItself) {
  // One row of the expected field list. The tag goes into the input and the name into the expected
  // text, so a field listed under the wrong tag or name fails its row.
  struct Field {
    uint32_t tag;
    const char* name;
    char kind;  // 'v' varint, 'l' length-delimited (string, message), 'f' fixed64, 'r' repeated int32
  };
  // The decode function is passed in as an instance of error_of, so one loop serves all message
  // types. Each input is a single field at the top level, which keeps the expected path to just
  // the message and the field.
  auto check = [](const char* message, std::function<std::string(base::ByteView)> decode,
                  std::vector<Field> fields) {
    for (const Field& f : fields) {
      // Varint and repeated fields refuse 32-bit input; the others refuse varint input.
      const bool takes_varint = f.kind == 'v' || f.kind == 'r';
      base::Bytes in;
      // Joins the tag with wire type 5 (32-bit) or 0 (varint), whichever the field does not take.
      // For token_count, tag 2, that is 2 * 8 + 5 = 0x15; for sentences, tag 1, it is 0x08. From
      // tag 16 on the key takes two bytes, which is why it is written as a varint.
      base::append_varint(in, (uint64_t(f.tag) << 3) | (takes_varint ? 5 : 0));
      // Four zero bytes are a complete 32-bit value, and the first of them a complete varint, so
      // the wire type is the one thing wrong with the field.
      for (int i = 0; i < 4; ++i) in.push_back(0);
      const std::string expect = std::string(f.kind == 'f' ? "(expected SixtyFourBit)"
                                             : takes_varint ? "(expected Varint)"
                                                            : "(expected LengthDelimited)");
      // The names keep their trailing blank because the expected part is put directly behind them.
      const std::string actual = takes_varint ? "ThirtyTwoBit " : "Varint ";
      EXPECT_EQ(decode(in), kPrefix + message + "." + f.name + ": invalid wire type: " + actual + expect)
          << message << "." << f.name;
    }
  };
  check("ParseResponse", error_of<ParseResponse>,
        {{1, "sentences", 'l'}, {2, "token_count", 'v'}, {3, "word_count", 'v'}});
  check("SentenceProto", error_of<SentenceProto>,
        {{1, "lang", 'v'}, {2, "sentence", 'l'}, {3, "start_char", 'v'}, {4, "end_char", 'v'}, {5, "tokens", 'l'},
         {6, "entities", 'l'}, {7, "notes", 'l'}});
  check("TokenProto", error_of<TokenProto>,
        {{1, "this_idx", 'v'}, {2, "start_char", 'v'}, {3, "end_char", 'v'}, {4, "head_idx", 'v'},
         {5, "lemma", 'l'}, {6, "text", 'l'}, {7, "feats", 'l'}, {8, "deprel", 'v'}, {9, "mwt", 'v'},
         {16, "entity", 'l'}, {17, "children", 'r'}});
  check("EntityProto", error_of<EntityProto>,
        {{1, "ner", 'v'}, {2, "text", 'l'}, {3, "members", 'r'}, {4, "head_idx", 'v'}});
  check("EntityFeats", error_of<EntityFeats>, {{1, "text", 'l'}, {2, "lemma", 'l'}, {3, "entity_signature", 'f'}});
  check("TokenKey", error_of<TokenKey>, {{1, "lemma", 'l'}, {2, "text", 'l'}, {3, "feats", 'l'}});
  check("EdgeProto", error_of<EdgeProto>,
        {{1, "head_feats", 'l'}, {2, "deprel", 'v'}, {3, "feats", 'l'}, {4, "entity_head", 'v'},
         {5, "entity", 'l'}, {6, "spare_flag", 'v'}});
  // The order carries the tags: the entry at index i is expected under tag 16 + i, from gender at
  // 16 to typo at 41. Moving or inserting a name shifts the ones after it.
  const char* enums[] = {"gender",   "animacy",  "noun_class", "noun_type", "number",    "case",
                         "definite", "degree",   "verb_form",  "mood",      "tense",     "aspect",
                         "voice",    "evident",  "polarity",   "person",    "polite",    "clusivity",
                         "pron_type", "num_type", "num_form",  "possessive", "reflexive", "foreign",
                         "abbreviation", "typo"};
  // Tag 3 is left out on purpose of the count below, as FeatsProto does not list it; an earlier
  // test sends it as an unknown field.
  std::vector<Field> feats = {{1, "upos", 'v'}, {2, "entity", 'l'}, {4, "deprel", 'v'}, {5, "is_head", 'v'}};
  for (uint32_t i = 0; i < std::size(enums); ++i) feats.push_back({16 + i, enums[i], 'v'});
  const char* late[] = {"punct_type", "punct_side", "adp_type", "conj_type", "part_type", "num_value"};
  for (uint32_t i = 0; i < std::size(late); ++i) feats.push_back({48 + i, late[i], 'v'});
  // 4 + 26 + 6 fields. A name lost from one of the lists would otherwise just shorten the check
  // without failing it.
  ASSERT_EQ(feats.size(), 36u);
  check("FeatsProto", error_of<FeatsProto>, feats);
}

TEST(NlpMessages, CanonicalBytes) {
  struct Case {
    const char* what;
    std::string got;
    std::string bytes;
  };
  FeatsProto upos_head;
  upos_head.upos = 1;
  upos_head.is_head = true;
  FeatsProto with_entity;
  with_entity.entity.emplace();
  // Picks fields at the edges of the two tag runs: gender 16, typo 41, punct_type 48 and num_value
  // 53. Their keys need two bytes; typo, for example, is 41 * 8 = 328, written c8 02 (72 + 2 *
  // 128).
  FeatsProto keys;
  keys.gender = 1;
  keys.typo = 2;
  keys.punct_type = 3;
  keys.num_value = -1;
  // Both feature messages are present and empty, so they are written as 0a 00 and 1a 00. This
  // keeps such an edge distinct from a default one, which writes nothing.
  EdgeProto sentinel;
  sentinel.head_feats.emplace();
  sentinel.feats.emplace();
  // Leaves head_feats unset, so the expected bytes begin with tag 2, the deprel of 36 (0x24).
  EdgeProto edge;
  edge.deprel = 36;
  edge.feats = upos_head;
  edge.entity_head = true;
  edge.entity.emplace().ner = 1;
  edge.spare_flag = true;
  EntityProto members;
  // A repeated int32 is written as one packed run. The values 1 and 2 take a byte each and -1
  // takes ten, being widened to 64 bits first, so the run's length is 12, or 0c.
  members.members = {1, 2, -1};
  EntityProto entity;
  entity.ner = 19;
  entity.text = "2";
  entity.head_idx = 4;
  EntityFeats ef;
  ef.text = "a";
  ef.entity_signature = 0x1122334455667788;
  FeatsProto with_signature;
  with_signature.entity = ef;
  TokenKey key;
  key.lemma = "run";
  key.feats = upos_head;
  const Case cases[] = {
      {"feats unset", encoded(FeatsProto{}), ""},
      {"feats with an empty entity", encoded(with_entity), "1200"},
      {"upos and is_head", encoded(upos_head), "08012801"},
      {"two-byte keys", encoded(keys), "800101" "c80202" "800303" "a803ffffffffffffffffff01"},
      {"entity signature", encoded(with_signature), "120c" "0a0161" "198877665544332211"},
      {"sentinel edge", encoded(sentinel), "0a001a00"},
      {"edge with every field", encoded(edge), "1024" "1a0408012801" "2001" "2a020801" "3001"},
      {"packed members with a negative", encoded(members), "1a0c0102ffffffffffffffffff01"},
      {"entity", encoded(entity), "0813" "120132" "2004"},
      {"token key unset", encoded(TokenKey{}), ""},
      {"token key", encoded(key), "0a0372756e" "1a0408012801"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.bytes) << c.what;
}

TEST(NlpMessages, AnyAndHash) {
  FeatsProto f;
  f.upos = 2;
  f.number = 1;
  const Any a = f.to_any();
  EXPECT_EQ(a.type_url, "/quorvane.nlp.FeatsProto");
  // upos has tag 1, so its key is 08; number has tag 20, so its key is 160, written a0 01.
  EXPECT_EQ(base::to_hex(a.value), "0802" "a00101");
  // The hash is taken over the encoded bytes alone, without the type URL. A change in the
  // encoding, such as the order of the fields, would therefore change the hashes too.
  EXPECT_EQ(hash_message(f), base::xxh64(a.value));

  EXPECT_EQ(EntityProto{}.to_any().type_url, "/quorvane.nlp.EntityProto");
  EXPECT_EQ(TokenKey{}.to_any().type_url, "/quorvane.nlp.TokenKey");
  EXPECT_EQ(EdgeProto{}.to_any().type_url, "/quorvane.nlp.EdgeProto");

  // Every default message hashes the empty input (the published XXH64 of nothing).
  for (uint64_t h : {hash_message(FeatsProto{}), hash_message(EntityProto{}), hash_message(TokenKey{}),
                     hash_message(EdgeProto{})})
    EXPECT_EQ(h, 0xEF46DB3751D8E999u);

  EntityProto ab, ba, ab2;
  ab.members = {1, 2};
  ba.members = {2, 1};
  ab2.members = {1, 2};
  // The elements are hashed in list order: {1, 2} encodes as 1a 02 01 02 and {2, 1} as 1a 02 02
  // 01. Lists with equal members in another order are thus different messages, while the
  // separately built ab2 hashes like ab.
  EXPECT_NE(hash_message(ab), hash_message(ba));
  EXPECT_EQ(hash_message(ab), hash_message(ab2));
  EdgeProto e;
  e.head_feats.emplace();
  EXPECT_NE(hash_message(e), hash_message(EdgeProto{}));  // a present empty message counts
}

}  // namespace proto_nlp_messages_test
}  // namespace quorvane::proto
