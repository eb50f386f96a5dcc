// ValueEnvelope: how the embedded store keeps a cell's expiry inside the stored value, so that
// the storage database needs no notion of time. Stored data: every byte here is fixed.
//
//   offset size
//   0      1    0x00 (marker)
//   1      1    'Q' (version)
//   2      8    expiry: signed 64-bit big-endian microseconds since the Unix epoch
//   10     n    payload, unchanged (possibly empty)
//
// A stored value is read as an envelope exactly when it is non-empty and begins with 0x00;
// any other stored value is a raw payload with expiry 0 (never expires). Expiries follow
// quorvane/memory/expiry.h: 0 or negative never expires, otherwise live while >= now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace quorvane::memory::tavek {

struct ValueEnvelope {
  static constexpr uint8_t kMarker = 0x00;
  static constexpr uint8_t kVersion = 'Q';
  static constexpr size_t kHeaderLength = 10;
  // The expiry a payload beginning with the marker is stored with when it has none of its
  // own: never expires, and keeps the payload from being read as an envelope.
  static constexpr int64_t kNeverExpires = -1;

  int64_t expiry = 0;
  base::ByteView payload;  // a view into the stored bytes it was decoded from

  // The stored form of `payload` with `expiration`: the envelope when `expiration` is not 0;
  // the payload itself when it is 0, unless the payload begins with the marker, which is then
  // enveloped with kNeverExpires so that it reads back unchanged.
  static base::Bytes encode(base::ByteView payload, int64_t expiration);

  // Takes a stored value apart: (0, the whole value) for an empty value or one that does not
  // begin with the marker; otherwise the envelope's expiry and payload.
  // Stops: "truncated envelope" for the single byte 0x00; "unknown envelope version: <byte in
  // decimal>" when the second byte is not 'Q'; "truncated envelope: <n> bytes" for 2 to 9
  // bytes with the right version byte.
  static ValueEnvelope decode(base::ByteView stored);

  // The expiry of a well-formed envelope header (at least 10 bytes, marker, version), or
  // nothing for anything else; never stops.
  static std::optional<int64_t> header_expiry(base::ByteView stored);
};

}  // namespace quorvane::memory::tavek
