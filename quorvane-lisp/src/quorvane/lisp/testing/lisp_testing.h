// Helpers shared by the Lisp test suites: environments, and the texts that the Python class
// shows for one call.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/testing/interrupt_testing.h"
#include "quorvane/lisp/env.h"
#include "quorvane/lisp/printer.h"
#include "quorvane/lisp/reader.h"
#include "quorvane/memory/in_memory.h"

namespace quorvane::lisp::testing {

// A store that forwards to a shared in-process store, so that a test keeps a handle of its own
// after the environment took the store, and that refuses the read views whose numbers (from 1,
// counted over the store's life) are in `refused_views`, with Unavailable "view refused".
class SharedStore final : public memory::Substrate {
 public:
  explicit SharedStore(std::shared_ptr<memory::InMemorySubstrate> s) : s_(std::move(s)) {}
  memory::SparseOpAccess sparse_op() override { return s_->sparse_op(); }
  void reseed(uint64_t high, uint64_t low) override { s_->reseed(high, low); }
  Result<std::unique_ptr<memory::SubstrateView>> new_view(std::optional<int32_t> ttl) override {
    if (refused_views.contains(++views)) return HvError{hv::StatusCode::Unavailable, "view refused"};
    return s_->new_view(ttl);
  }
  Result<std::unique_ptr<memory::MutableSubstrateView>> new_mutable_view(std::optional<int32_t> ttl) override {
    return s_->new_mutable_view(ttl);
  }
  const memory::SubstrateIndex* index() const override { return s_->index(); }
  std::shared_ptr<const memory::SubstrateIndex> index_arc() const override { return s_->index_arc(); }
  Status close() override { return s_->close(); }

  int views = 0;
  std::set<int> refused_views;

 private:
  std::shared_ptr<memory::InMemorySubstrate> s_;
};

inline std::shared_ptr<memory::InMemorySubstrate> new_store(Model model = Model::MODEL_64K_8BIT) {
  return std::make_shared<memory::InMemorySubstrate>(model, kStoreSeed1, kStoreSeed2);
}

// A new in-process environment; a failed construction stops the test.
inline LispEnv new_env(Model model = Model::MODEL_64K_8BIT, std::string_view ns = "default") {
  Result<LispEnv> env = LispEnv::in_memory(model, ns);
  if (!env.ok()) ADD_FAILURE() << env.error().to_string();
  return std::move(env).value();
}

// The value of `text` as read; a parse failure stops the test.
inline Value read(LispEnv& env, std::string_view text) {
  Result<Value> v = parse(env, text);
  if (!v.ok()) ADD_FAILURE() << text << ": " << v.error().to_string();
  return std::move(v).value();
}

using ::CountingPoll;  // base/testing/interrupt_testing.h

// What eval (eval_full) shows: the printed value, or "parse error: " / "eval error: " and the
// error record's text form.
inline std::string eval_text(LispEnv& env, std::string_view text, bool full = false) {
  Result<Value> v = parse(env, text);
  if (!v.ok()) return "parse error: " + v.error().to_string();
  Result<Value> r = full ? env.eval_full(*v) : env.eval(*v);
  if (!r.ok()) return "eval error: " + r.error().to_string();
  return print_value(env, *r);
}

// What parse_display shows.
inline std::string parse_text(LispEnv& env, std::string_view text) {
  Result<Value> v = parse(env, text);
  if (!v.ok()) return "parse error: " + v.error().to_string();
  return print_value(env, *v);
}

// While it lives, the pair identities this thread draws come in twos that share their index id
// (the high half of the seed), each pair of a two with a low half of its own, in an order that
// puts the later pair first by item key half of the time.
class PairsInTwos {
 public:
  PairsInTwos() {
    set_pair_seed_source([n = uint64_t(0)]() mutable {
      const uint64_t k = n++;
      return (mix(k / 2) & 0xFFFFFFFF00000000) | (mix(k) & 0xFFFFFFFF) | 1;
    });
  }
  ~PairsInTwos() { set_pair_seed_source(nullptr); }
  PairsInTwos(const PairsInTwos&) = delete;
  PairsInTwos& operator=(const PairsInTwos&) = delete;

 private:
  // SplitMix64's finalizer: distinct inputs, unrelated outputs.
  static uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    return x ^ (x >> 31);
  }
};

}  // namespace quorvane::lisp::testing
