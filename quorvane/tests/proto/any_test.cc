/*
 * Checks how a LearnerPoolProto travels inside an Any: to_any pairs a type URL with the encoded
 * message, and from_any matches the URL's name before it yields a decoded message. The cases go
 * from the URL parser through a round trip to refused URLs and a broken value. Each test builds
 * its own data, so they can run in any order.
 */
#include "quorvane/proto/any.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/text_testing.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane::proto {
namespace proto_any_test {

LearnerPoolProto sample_pool() {
  LearnerPoolProto p;
  p.model = 2;
  p.rng_hint = 3;
  p.member_domain = Domain{3, "pool", 0};
  p.total = 70000;
  return p;
}

// The name is what follows the last slash, so a/b/c gives c. A missing slash or a name starting
// with a dot gives nullopt, whereas host/ gives an empty name.
TEST(TypeUrl, FullName) {
  struct Case {
    const char* url;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"/quorvane.api.v1.LearnerPoolProto", "quorvane.api.v1.LearnerPoolProto"},
      {"type.googleapis.com/quorvane.api.v1.LearnerPoolProto", "quorvane.api.v1.LearnerPoolProto"},
      {"a/b/c", "c"},
      {"host/", ""},
      {"quorvane.api.v1.LearnerPoolProto", std::nullopt},
      {"", std::nullopt},
      {"/.quorvane.api.v1.LearnerPoolProto", std::nullopt},
      {"a/.b", std::nullopt},
      {"a.b/c.d", "c.d"},
  };
  for (const Case& c : cases) EXPECT_EQ(type_url_full_name(c.url), c.name) << c.url;
}

TEST(LearnerPoolAny, PacksItsEncodingUnderItsUrl) {
  const LearnerPoolProto p = sample_pool();
  const Any a = p.to_any();
  EXPECT_EQ(a.type_url, "/quorvane.api.v1.LearnerPoolProto");
  EXPECT_EQ(a.value, p.encode_to_vec());
  Result<LearnerPoolProto> back = LearnerPoolProto::from_any(a);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, p);

  // Through the bytes of a whole Any as well.
  Result<Any> decoded = Any::decode(a.encode_to_vec());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*LearnerPoolProto::from_any(*decoded), p);

  EXPECT_EQ(LearnerPoolProto{}.to_any().value, base::Bytes{});
}

TEST(LearnerPoolAny, AcceptsAHostBeforeTheName) {
  Any a = sample_pool().to_any();
  a.type_url = "type.googleapis.com/quorvane.api.v1.LearnerPoolProto";
  Result<LearnerPoolProto> back = LearnerPoolProto::from_any(a);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample_pool());
}

TEST(LearnerPoolAny, RefusesOtherUrls) {
  for (const char* url : {"quorvane.api.v1.LearnerPoolProto", "/.quorvane.api.v1.LearnerPoolProto",
                          "/quorvane.nlp.FeatsProto", "", "/", "/quorvane.api.v1.learnerpoolproto"}) {
    // The value stays decodable, so a failure here can come only from the URL.
    Any a = sample_pool().to_any();
    a.type_url = url;
    Result<LearnerPoolProto> back = LearnerPoolProto::from_any(a);
    ASSERT_FALSE(back.ok()) << url;
    EXPECT_EQ(back.error().code, base::StatusCode::FailedPrecondition);
    // The text quotes the refused URL as given and names the slash form as the expected one,
    // though a host is accepted too.
    EXPECT_EQ(back.error().message,
              "failed to decode Protobuf message: unexpected type URL.type_url: expected type URL: "
              "\"/quorvane.api.v1.LearnerPoolProto\" (got: \"" +
                  std::string(url) + "\")");
  }
}

TEST(LearnerPoolAny, AValueThatDoesNotDecodeGivesTheDecoderError) {
  Any a;
  a.type_url = "/quorvane.api.v1.LearnerPoolProto";
  // Key 20 is field 4 as a varint; byte 80 promises another byte, and none follows.
  a.value = hex("2080");  // `total` cut short
  Result<LearnerPoolProto> back = LearnerPoolProto::from_any(a);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message, "failed to decode Protobuf message: LearnerPoolProto.total: invalid varint");
  EXPECT_EQ(back.error().message, LearnerPoolProto::decode(a.value).error().message);
}

}  // namespace proto_any_test
}  // namespace quorvane::proto
