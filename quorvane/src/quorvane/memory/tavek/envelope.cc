/*
 * Puts an expiry in front of a payload and takes it off again, leaving a payload raw when it has
 * no expiry and cannot be mistaken for an envelope.
 */
#include "quorvane/memory/tavek/envelope.h"

#include "base/stop.h"

namespace quorvane::memory::tavek {

base::Bytes ValueEnvelope::encode(base::ByteView payload, int64_t expiration) {
  if (expiration == 0 && (payload.empty() || payload[0] != kMarker)) return base::Bytes(payload.begin(), payload.end());
  // Only a payload that starts with the marker gets here with expiration 0: 00 41 is stored as 00
  // 51, eight FF bytes (-1), then 00 41.
  if (expiration == 0) expiration = kNeverExpires;
  base::Bytes out;
  out.reserve(kHeaderLength + payload.size());
  out.push_back(kMarker);
  out.push_back(kVersion);
  base::append_be64(out, uint64_t(expiration));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ValueEnvelope ValueEnvelope::decode(base::ByteView stored) {
  if (stored.empty() || stored[0] != kMarker) return ValueEnvelope{0, stored};
  if (stored.size() == 1) base::stop("truncated envelope");
  if (stored[1] != kVersion) base::stopf("unknown envelope version: {}", stored[1]);
  if (stored.size() < kHeaderLength) base::stopf("truncated envelope: {} bytes", stored.size());
  return ValueEnvelope{int64_t(base::load_be64(stored.data() + 2)), stored.subspan(kHeaderLength)};
}

std::optional<int64_t> ValueEnvelope::header_expiry(base::ByteView stored) {
  // The length test comes first, so bytes 0 and 1 are read only when they exist.
  if (stored.size() < kHeaderLength || stored[0] != kMarker || stored[1] != kVersion) return std::nullopt;
  return int64_t(base::load_be64(stored.data() + 2));
}

}  // namespace quorvane::memory::tavek
