#include "tavek/tree/slice.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/io_error.h"
#include "base/testing/stop_testing.h"

namespace tavek::tree {
namespace slice_test {

TEST(Slice, HoldsShortBytesInlineAndSharesLongOnes) {
  Slice s20(std::string(20, 'a'));
  Slice copy20 = s20;
  EXPECT_NE(copy20.data(), s20.data());  // inline: each copy has its own bytes
  EXPECT_EQ(copy20, s20);

  Slice s21(std::string(21, 'b'));
  Slice copy21 = s21;
  EXPECT_EQ(copy21.data(), s21.data());  // shared buffer
  Slice moved = std::move(copy21);
  EXPECT_EQ(moved.data(), s21.data());
  EXPECT_TRUE(copy21.empty());  // NOLINT: a moved-from Slice is empty

  std::string long_text = "the quick brown fox jumps over the lazy dog";
  Slice whole(long_text);
  Slice tail = whole.slice(4, long_text.size());
  EXPECT_EQ(tail, long_text.substr(4));
  EXPECT_EQ(tail.data(), whole.data() + 4);  // no copy
  Slice small = whole.slice(10, 15);
  EXPECT_EQ(small, "brown");
  Slice none = whole.slice(3, 3);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(stop_message([&] { (void)whole.slice(5, 4); }), "slice range out of bounds");
  EXPECT_EQ(stop_message([&] { (void)whole.slice(0, long_text.size() + 1); }), "slice range out of bounds");

  // The bytes outlive every other holder.
  Slice survivor = Slice(std::string(100, 'z')).slice(50, 100);
  EXPECT_EQ(survivor, std::string(50, 'z'));
  EXPECT_EQ(sizeof(Slice), 24u);
}

TEST(Slice, BorrowedSlicesCountNoReferenceAndTheirCopiesDo) {
  const std::string text(100, 'x');
  std::optional<Slice> holder(Slice("head" + text));
  Slice lent = holder->borrow(4, 104);
  EXPECT_TRUE(lent.borrowed());
  EXPECT_EQ(lent.data(), holder->data() + 4);
  EXPECT_EQ(lent, text);
  Slice moved = std::move(lent);  // a move stays borrowed
  EXPECT_TRUE(moved.borrowed());
  Slice copy = moved;  // a copy counts its reference
  EXPECT_FALSE(copy.borrowed());
  Slice assigned;
  assigned = moved;
  EXPECT_FALSE(assigned.borrowed());
  Slice sub = moved.slice(50, 100);  // so does a counted sub-slice of a borrowed one
  EXPECT_FALSE(sub.borrowed());
  Slice owned = moved.borrow(0, 30);
  owned.own();
  EXPECT_FALSE(owned.borrowed());
  EXPECT_EQ(owned.data(), holder->data() + 4);
  // Short results are inline copies, never borrowed; nor is anything own() leaves alone.
  Slice short_one = holder->borrow(4, 24);
  EXPECT_FALSE(short_one.borrowed());
  short_one.own();
  EXPECT_EQ(short_one, std::string(20, 'x'));
  EXPECT_EQ(stop_message([&] { (void)holder->borrow(5, 4); }), "slice range out of bounds");
  // The holder goes: every counted Slice keeps the bytes.
  moved = Slice();
  holder.reset();
  EXPECT_EQ(copy, text);
  EXPECT_EQ(assigned, text);
  EXPECT_EQ(sub, std::string(50, 'x'));
  EXPECT_EQ(owned, std::string(30, 'x'));
}

TEST(Slice, Order) {
  struct Case {
    std::string a, b;
    int want;  // sign of a <=> b
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"ab", "b", -1},         // the first byte decides
      {"a", "ab", -1},         // a proper prefix first
      {"abcd", "abcde", -1},   // equal four-byte prefixes
      {"abcdefghijklmnopqrstuvwxyz0", "abcdefghijklmnopqrstuvwxyz1", -1},  // long, shared prefix
      {"\xff", "\x01\x02", 1},  // unsigned bytes
      {"\x80zzzzzzzzzzzzzzzzzzzzzzz", "\x7fzzzzzzzzzzzzzzzzzzzzzzzz", 1},
      {std::string(30, 'q'), std::string(30, 'q'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto ord = Slice(c.a) <=> Slice(c.b);
    EXPECT_EQ(ord < 0 ? -1 : ord > 0 ? 1 : 0, c.want);
    auto rev = Slice(c.b) <=> Slice(c.a);
    EXPECT_EQ(rev < 0 ? -1 : rev > 0 ? 1 : 0, -c.want);
    EXPECT_EQ(Slice(c.a) == Slice(c.b), c.want == 0);
  }
  // Sub-slices compare by their own bytes, not their buffer's.
  Slice whole("0123456789abcdefghijklmnop");
  EXPECT_LT(whole.slice(1, 26), whole.slice(2, 26));
  EXPECT_EQ(whole.slice(2, 26) <=> Slice("23456789abcdefghijklmnop"), std::strong_ordering::equal);
}

TEST(Slice, EqualityAroundTheInlineLimit) {
  // Every length from empty to past the inline limit, equal and with one byte changed at
  // each place, built directly and cut from a longer Slice.
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123";
  const Slice whole(text);
  for (size_t n = 0; n <= 24; ++n) {
    SCOPED_TRACE(n);
    const std::string s = text.substr(0, n);
    EXPECT_TRUE(Slice(s) == Slice(s));
    EXPECT_TRUE(whole.slice(0, n) == Slice(s));
    EXPECT_TRUE(whole.slice(1, n + 1) == Slice(text.substr(1, n)));
    for (size_t i = 0; i < n; ++i) {
      std::string t = s;
      t[i] = char(t[i] ^ 0x80);
      EXPECT_FALSE(Slice(s) == Slice(t)) << "differs at " << i;
      EXPECT_FALSE(Slice(t) == whole.slice(0, n)) << "differs at " << i;
    }
    if (n > 0) {
      EXPECT_FALSE(Slice(s) == Slice(text.substr(0, n - 1)));
    }
  }
  // Bytes a Slice no longer holds take no part: a moved-from Slice equals the empty one.
  Slice gone("abcdefgh");
  Slice taken = std::move(gone);
  EXPECT_TRUE(gone == Slice());  // NOLINT: the moved-from state is empty
  EXPECT_TRUE(taken == Slice("abcdefgh"));
  gone = Slice("ab");
  EXPECT_TRUE(gone == Slice("ab"));
}

TEST(Slice, BuildConcatAndDebug) {
  auto built = Slice::build<base::fs::IoError>(30, [](std::span<uint8_t> out) -> base::Result<void, base::fs::IoError> {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t('a' + i % 26);
    return {};
  });
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built, "abcdefghijklmnopqrstuvwxyzabcd");
  EXPECT_LT(*built, Slice("abce"));  // the inline prefix was filled after writing
  auto failed = Slice::build<base::fs::IoError>(5, [](std::span<uint8_t>) -> base::Result<void, base::fs::IoError> {
    return base::fs::IoError::unexpected_eof("failed to fill whole buffer");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to fill whole buffer");

  EXPECT_EQ(Slice::concat(base::as_bytes("key:"), base::as_bytes("value that is long enough")),
            "key:value that is long enough");
  EXPECT_EQ(Slice::concat({}, {}), "");
  // The debug form lists the byte values, inline and long Slices alike.
  EXPECT_EQ(Slice("ab").debug(), "Slice([97, 98])");
  EXPECT_EQ(Slice(std::string_view("a\"b\x01\xff", 5)).debug(), "Slice([97, 34, 98, 1, 255])");
  EXPECT_EQ(Slice().debug(), "Slice([])");
  EXPECT_EQ(Slice("abcdefghijklmnopqrstu").debug(),
            "Slice([97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, "
            "116, 117])");
}

TEST(Slice, WholeBorrowMatchesABorrowOfEveryByte) {
  const Slice inline_one("short"), long_one(std::string(40, 'q'));
  for (const Slice* s : {&inline_one, &long_one}) {
    const Slice whole = s->borrow(), ranged = s->borrow(0, s->size());
    EXPECT_EQ(whole, *s);
    if (s->size() > Slice::kInlineSize) {
      EXPECT_EQ(whole.data(), s->data());
    }
    EXPECT_EQ(whole.borrowed(), ranged.borrowed());
    EXPECT_EQ(whole.owner(), s->owner());
  }
  EXPECT_EQ(inline_one.owner(), nullptr);
  EXPECT_NE(long_one.owner(), nullptr);
  EXPECT_EQ(long_one.slice(3, 30).owner(), long_one.owner());
  EXPECT_NE(Slice(std::string(40, 'q')).owner(), long_one.owner());
}

// Storage written piece by piece, small and huge-page sized (on both sides of the size whose
// mapping with its header fills one huge page): its pieces compare and read as the bytes
// written, and counted pieces keep the storage after its maker lets go of it.
TEST(Slice, StorageHandsOutPiecesThatOutliveIt) {
  for (const size_t len : {size_t(64), size_t(4096), (size_t(2) << 20) - 17, (size_t(2) << 20) - 16, size_t(2) << 20,
                           size_t(5) << 20}) {
    SCOPED_TRACE(len);
    uint8_t* bytes = nullptr;
    std::optional<Slice> storage(Slice::storage(len, &bytes));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(storage->size(), len);
    EXPECT_EQ(storage->data(), bytes);
    std::memset(bytes, 'b', len);
    std::memcpy(bytes, "first piece, 21 bytes", 21);
    std::memcpy(bytes + len - 21, "the last one, 21 byte", 21);
    const Slice first = storage->slice(0, 21);
    const Slice last = storage->borrow(len - 21, len);
    const Slice middle = storage->slice(len / 2 - 10, len / 2 + 11);
    EXPECT_EQ(first, "first piece, 21 bytes");
    EXPECT_EQ(last, "the last one, 21 byte");
    EXPECT_LT(first, last);
    const Slice counted = last;  // a copy of the borrowed piece counts
    storage.reset();
    EXPECT_EQ(first, "first piece, 21 bytes");
    EXPECT_EQ(counted, "the last one, 21 byte");
    EXPECT_EQ(middle, std::string(21, 'b'));
  }
  uint8_t* bytes = nullptr;
  EXPECT_EQ(stop_message([&] { (void)Slice::storage(20, &bytes); }), "slice storage must be longer than the inline size");
}

}  // namespace slice_test
}  // namespace tavek::tree
