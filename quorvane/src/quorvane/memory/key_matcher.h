// KeyMatcher: which keys a scan or a delete selects. A walk starts at the first key not less
// than seek_key(), ends at the first key that does not begin with prefix(), and hands on the
// keys that matches() accepts; at a live key inside the prefix range that matches() rejects it
// ends when stops_at_mismatch() is true. exact_key() names the single key the matcher selects,
// when there is one, so a store may answer by a point lookup.
//
//   matcher   | seek_key, prefix | matches(key)                                  | exact_key
//   ExactKey  | the key          | equal to the key                              | the key
//   KeyPrefix | the prefix       | begins with the prefix                        | none
//   MaskedKey | leading non-zero | at least as long as the pattern, and equal to | none
//             | pattern bytes    | it at every non-zero pattern byte             |
// All three stop at a mismatch. Matchers are immutable; the views they return live as long as
// the matcher.
#pragma once

#include <optional>

#include "base/bytes.h"

namespace quorvane::memory {

class KeyMatcher {
 public:
  virtual ~KeyMatcher() = default;
  virtual base::ByteView seek_key() const = 0;
  virtual bool matches(base::ByteView key) const = 0;
  virtual bool stops_at_mismatch() const = 0;
  virtual base::ByteView prefix() const = 0;
  virtual std::optional<base::ByteView> exact_key() const = 0;
};

// Whether `key` begins with `prefix` (every key begins with the empty prefix).
bool starts_with(base::ByteView key, base::ByteView prefix);

class ExactKey final : public KeyMatcher {
 public:
  explicit ExactKey(base::Bytes key) : key_(std::move(key)) {}
  base::ByteView seek_key() const override { return key_; }
  bool matches(base::ByteView key) const override;
  bool stops_at_mismatch() const override { return true; }
  base::ByteView prefix() const override { return key_; }
  std::optional<base::ByteView> exact_key() const override { return base::ByteView(key_); }

 private:
  base::Bytes key_;
};

class KeyPrefix final : public KeyMatcher {
 public:
  explicit KeyPrefix(base::Bytes prefix) : prefix_(std::move(prefix)) {}
  base::ByteView seek_key() const override { return prefix_; }
  bool matches(base::ByteView key) const override { return starts_with(key, prefix_); }
  bool stops_at_mismatch() const override { return true; }
  base::ByteView prefix() const override { return prefix_; }
  std::optional<base::ByteView> exact_key() const override { return std::nullopt; }

 private:
  base::Bytes prefix_;
};

// Zero bytes of the pattern are wildcards; the prefix is the pattern's leading run of non-zero
// bytes.
class MaskedKey final : public KeyMatcher {
 public:
  explicit MaskedKey(base::Bytes pattern);
  base::ByteView seek_key() const override { return prefix(); }
  bool matches(base::ByteView key) const override;
  bool stops_at_mismatch() const override { return true; }
  base::ByteView prefix() const override { return base::ByteView(pattern_).first(prefix_len_); }
  std::optional<base::ByteView> exact_key() const override { return std::nullopt; }

 private:
  base::Bytes pattern_;
  size_t prefix_len_;
};

}  // namespace quorvane::memory
