#include "quorvane/proto/message_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>

namespace quorvane::proto {
namespace proto_message_codec_test {

// Field lists that QV_PROTO_DEFINE must refuse: anything but valid tags in ascending order.
template <uint32_t A, uint32_t B>
struct TwoFields {
  static constexpr const char* kName = "TwoFields";
  int32_t a = 0;
  int32_t b = 0;
  static constexpr auto kFields = std::tuple{
      field(A, "a", &TwoFields::a, kind::Int32{}),
      field(B, "b", &TwoFields::b, kind::Int32{}),
  };
};

TEST(MessageForm, TagsMustAscend) {
  EXPECT_TRUE((tags_ascending<TwoFields<1, 2>>()));
  EXPECT_TRUE((tags_ascending<TwoFields<15, 16>>()));
  EXPECT_TRUE((tags_ascending<TwoFields<1, (1u << 29) - 1>>()));
  EXPECT_FALSE((tags_ascending<TwoFields<2, 1>>()));           // written out of order
  EXPECT_FALSE((tags_ascending<TwoFields<3, 3>>()));           // one tag, two members
  EXPECT_FALSE((tags_ascending<TwoFields<0, 1>>()));           // tag 0 does not exist
  EXPECT_FALSE((tags_ascending<TwoFields<1, (1u << 29)>>()));  // beyond the largest tag
}

TEST(MessageForm, EqualityWalksEveryListedField) {
  TwoFields<1, 2> x, y;
  EXPECT_TRUE(fields_equal(x, y));
  y.b = 1;
  EXPECT_FALSE(fields_equal(x, y));
  y = x;
  y.a = -1;
  EXPECT_FALSE(fields_equal(x, y));
}

TEST(MessageForm, WriterAndReaderShareTheList) {
  // Each field is written under its listed tag and read back from it; a failure inside a
  // field is reported under the listed name.
  using M = TwoFields<1, 17>;
  M m;
  m.a = 1;
  m.b = -2;
  const base::Bytes bytes = encode_message_to_vec(m);
  const base::Bytes want = {0x08, 0x01, 0x88, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(measure(m), bytes.size());
  base::Result<M> back = decode_message<M>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->a, 1);
  EXPECT_EQ(back->b, -2);
  base::Result<M> cut = decode_message<M>(base::Bytes{0x88, 0x01, 0x80});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "failed to decode Protobuf message: TwoFields.b: invalid varint");
}

}  // namespace proto_message_codec_test
}  // namespace quorvane::proto
