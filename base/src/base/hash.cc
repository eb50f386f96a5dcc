/*
 * Wraps xxHash as one-shot functions and as streams that take data in pieces. Each stream owns a
 * state held through a void pointer, which keeps xxHash types out of the header. The constructor
 * allocates and resets the state, update feeds it, digest reads it and the destructor frees it.
 */
#include "base/hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

namespace base {

uint64_t xxh64(ByteView data, uint64_t seed) { return XXH64(data.data(), data.size(), seed); }

uint64_t xxh3_64(ByteView data) { return XXH3_64bits(data.data(), data.size()); }

u128 xxh3_128(ByteView data) {
  XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  return make_u128(h.high64, h.low64);
}

Xxh64Stream::Xxh64Stream(uint64_t seed) : state_(XXH64_createState()) {
  // Throwing here skips the destructor, and there is no state to free yet.
  if (!state_) throw std::bad_alloc();
  XXH64_reset(static_cast<XXH64_state_t*>(state_), seed);
}
Xxh64Stream::~Xxh64Stream() { XXH64_freeState(static_cast<XXH64_state_t*>(state_)); }
void Xxh64Stream::update(ByteView data) {
  XXH64_update(static_cast<XXH64_state_t*>(state_), data.data(), data.size());
}
// Computing the digest leaves the state as it was, so updates may continue and a later digest
// covers them too.
uint64_t Xxh64Stream::digest() const { return XXH64_digest(static_cast<const XXH64_state_t*>(state_)); }

Xxh3_64Stream::Xxh3_64Stream() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  reset();
}
// Clearing the source leaves the state with one owner; the source's destructor then passes null to
// XXH3_freeState, which accepts it.
Xxh3_64Stream::Xxh3_64Stream(Xxh3_64Stream&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
Xxh3_64Stream::~Xxh3_64Stream() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }
void Xxh3_64Stream::update(ByteView data) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data.data(), data.size());
}
uint64_t Xxh3_64Stream::digest() const { return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_)); }
void Xxh3_64Stream::reset() { XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_)); }

Xxh3_128Stream::Xxh3_128Stream() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}
Xxh3_128Stream::~Xxh3_128Stream() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }
void Xxh3_128Stream::update(ByteView data) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data.data(), data.size());
}
u128 Xxh3_128Stream::digest() const {
  XXH128_hash_t h = XXH3_128bits_digest(static_cast<const XXH3_state_t*>(state_));
  return make_u128(h.high64, h.low64);
}

}  // namespace base
