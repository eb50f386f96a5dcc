/*
 * Checks the stored form of a value: either the raw payload, or a ten-byte header followed by the
 * payload. The header is 0x00, 'Q' and the expiry as eight big-endian bytes. Encoding adds it when
 * there is an expiry or when the payload itself starts with 0x00, so decoding can tell the two
 * forms apart by the first byte. Decoding stops on a malformed header, while reading just the
 * expiry reports nothing instead.
 */
#include "quorvane/memory/tavek/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/stop_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_envelope_test {

// Spells out bytes one by one, which zeros need: a literal passed as a string_view ends at its
// first zero.
base::Bytes b(std::initializer_list<uint8_t> v) { return base::Bytes(v); }
base::Bytes b(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(ValueEnvelope, EncodeStoresExactBytes) {
  struct Case {
    const char* name;
    base::Bytes payload;
    int64_t expiration;
    base::Bytes stored;
  };
  // Expiry 0 means no header, so an empty payload stores as nothing at all. Negative expiries keep
  // their two's complement bits: -1 is eight 0xff bytes.
  const Case cases[] = {
      {"raw payload", b("abc"), 0, b("abc")},
      {"raw empty", {}, 0, {}},
      {"raw 0x01 then Q", b({0x01, 'Q', 7}), 0, b({0x01, 'Q', 7})},
      {"empty with expiry", {}, 0x0102030405060708, b({0, 'Q', 1, 2, 3, 4, 5, 6, 7, 8})},
      {"payload with expiry", b("xy"), 1, b({0, 'Q', 0, 0, 0, 0, 0, 0, 0, 1, 'x', 'y'})},
      {"never expires", b("p"), -1, b({0, 'Q', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'p'})},
      {"most negative", {}, INT64_MIN, b({0, 'Q', 0x80, 0, 0, 0, 0, 0, 0, 0})},
      // A raw payload that begins with the marker is enveloped so that it reads back unchanged.
      {"raw 0x00 payload", b({0x00}), 0, b({0, 'Q', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00})},
      {"raw envelope-looking payload", b({0x00, 'Q', 1, 2}), 0,
       b({0, 'Q', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 'Q', 1, 2})},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueEnvelope::encode(c.payload, c.expiration), c.stored) << c.name;
}

TEST(ValueEnvelope, DecodeTakesStoredValuesApart) {
  struct Case {
    const char* name;
    base::Bytes stored;
    int64_t expiry;
    base::Bytes payload;
  };
  // A leading 0x01 keeps a value raw even when 'Q' and eight more bytes follow; the first byte
  // alone decides.
  const Case cases[] = {
      {"empty", {}, 0, {}},
      {"raw", b("abc"), 0, b("abc")},
      {"raw beginning 0x01 Q", b({0x01, 'Q', 0, 0, 0, 0, 0, 0, 0, 5}), 0, b({0x01, 'Q', 0, 0, 0, 0, 0, 0, 0, 5})},
      {"raw beginning 0xff", b({0xff}), 0, b({0xff})},
      {"header only", b({0, 'Q', 0, 0, 0, 0, 0, 0, 0, 9}), 9, {}},
      {"with payload", b({0, 'Q', 0, 0, 0, 0, 0, 0, 1, 0, 'z'}), 256, b("z")},
      {"negative", b({0, 'Q', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), -2, {}},
  };
  for (const Case& c : cases) {
    const ValueEnvelope v = ValueEnvelope::decode(c.stored);
    EXPECT_EQ(v.expiry, c.expiry) << c.name;
    EXPECT_EQ(base::Bytes(v.payload.begin(), v.payload.end()), c.payload) << c.name;
    if (!c.stored.empty()) {
      // The payload is a view into the stored bytes, ending where they end, so those bytes must
      // outlive the decoded envelope.
      EXPECT_EQ(v.payload.data() + v.payload.size(), c.stored.data() + c.stored.size()) << c.name;
    }
  }
}

TEST(ValueEnvelope, RoundTripsEveryPayloadAndExpiration) {
  const base::Bytes payloads[] = {{}, b("a"), b({0x00}), b({0x00, 'Q'}), b({0x00, 0x07, 1}), b({'Q', 0x00})};
  const int64_t expirations[] = {0, 1, -1, INT64_MAX, INT64_MIN, 1700000000000000};
  for (const base::Bytes& payload : payloads) {
    for (int64_t expiration : expirations) {
      const base::Bytes stored = ValueEnvelope::encode(payload, expiration);
      const ValueEnvelope v = ValueEnvelope::decode(stored);
      EXPECT_EQ(base::Bytes(v.payload.begin(), v.payload.end()), payload);
      const bool marked = !payload.empty() && payload[0] == 0x00;
      // A marked payload written with expiry 0 reads back as kNeverExpires, not 0, because its
      // header has to hold some expiry. For example, the single byte 0x00 is stored as 11 bytes,
      // while "a" with expiry 0 stays one byte.
      EXPECT_EQ(v.expiry, expiration == 0 && marked ? ValueEnvelope::kNeverExpires : expiration);
      EXPECT_EQ(stored.size(), payload.size() + (expiration != 0 || marked ? 10 : 0));
    }
  }
}

TEST(ValueEnvelope, MalformedEnvelopesStop) {
  struct Case {
    base::Bytes stored;
    std::string message;
  };
  // The version is checked before the length: 0x00 0xff 1 is too short as well, yet reports
  // version 255. A lone 0x00 has no version byte to report, and nine bytes is one short of a
  // header.
  const Case cases[] = {
      {b({0x00}), "truncated envelope"},
      {b({0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}), "unknown envelope version: 7"},
      {b({0x00, 0x00}), "unknown envelope version: 0"},
      {b({0x00, 0xff, 1}), "unknown envelope version: 255"},
      {b({0x00, 'Q'}), "truncated envelope: 2 bytes"},
      {b({0x00, 'Q', 1, 2, 3}), "truncated envelope: 5 bytes"},
      {b({0x00, 'Q', 1, 2, 3, 4, 5, 6, 7}), "truncated envelope: 9 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_message([&] { ValueEnvelope::decode(c.stored); }), c.message);
}

TEST(ValueEnvelope, HeaderExpiryNeverStops) {
  EXPECT_EQ(ValueEnvelope::header_expiry(b({0, 'Q', 0, 0, 0, 0, 0, 0, 0, 3})), 3);
  EXPECT_EQ(ValueEnvelope::header_expiry(b({0, 'Q', 0, 0, 0, 0, 0, 0, 0, 3, 'x'})), 3);
  // Raw values, short headers and unknown versions all give nullopt, including inputs on which
  // decode would stop.
  const base::Bytes refused[] = {{}, b({0x00}), b({0x00, 'Q', 1, 2, 3}), b({0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 3}),
                                 b({0x01, 'Q', 0, 0, 0, 0, 0, 0, 0, 3}), b("raw value")};
  for (const base::Bytes& stored : refused) EXPECT_EQ(ValueEnvelope::header_expiry(stored), std::nullopt);
}

}  // namespace memory_tavek_envelope_test
}  // namespace quorvane::memory::tavek
