/*
 * Settles key selection with plain byte comparisons, checking lengths first so that a short key is
 * rejected before any of its bytes are read.
 */
#include "quorvane/memory/key_matcher.h"

#include <algorithm>
#include <cstring>

namespace quorvane::memory {

bool starts_with(base::ByteView key, base::ByteView prefix) {
  return key.size() >= prefix.size() && (prefix.empty() || std::memcmp(key.data(), prefix.data(), prefix.size()) == 0);
}

bool ExactKey::matches(base::ByteView key) const {
  return key.size() == key_.size() && (key_.empty() || std::memcmp(key.data(), key_.data(), key_.size()) == 0);
}

MaskedKey::MaskedKey(base::Bytes pattern) : pattern_(std::move(pattern)) {
  // Without a zero byte the whole pattern is the prefix; {'8', 'i', 0, 5} gives length 2, leaving
  // the 5 to matches.
  prefix_len_ = size_t(std::find(pattern_.begin(), pattern_.end(), uint8_t{0}) - pattern_.begin());
}

bool MaskedKey::matches(base::ByteView key) const {
  if (key.size() < pattern_.size()) return false;
  for (size_t i = 0; i < pattern_.size(); ++i)
    if (pattern_[i] != 0 && pattern_[i] != key[i]) return false;
  return true;
}

}  // namespace quorvane::memory
