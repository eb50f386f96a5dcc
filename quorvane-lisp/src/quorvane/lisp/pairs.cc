// Pairs in the store: cons, car, cdr, clean-up and the atom test.
#include <functional>
#include <optional>

#include "base/chacha_rng.h"
#include "base/interrupt.h"
#include "quorvane/hv/operators.h"
#include "quorvane/lisp/env.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane::lisp {

using hv::Sparkle;

namespace {

std::function<uint64_t()>& pair_seed_source() {
  thread_local std::function<uint64_t()> source;
  return source;
}

// Pair identities must not repeat across environments, runs or threads, so they come from an
// unpredictable generator of this thread, keyed by the operating system at the first draw.
uint64_t draw_pair_seed() {
  if (const auto& source = pair_seed_source()) return source();
  thread_local base::ChaChaRng rng = base::ChaChaRng::from_os_random();
  return rng.next_u64();
}

}  // namespace

void set_pair_seed_source(std::function<uint64_t()> source) { pair_seed_source() = std::move(source); }

Sparkle LispEnv::fresh_pair_identity() const {
  return Sparkle::from_seed(model_, namespace_domain_, draw_pair_seed());
}

hv::Parcel LispEnv::pair_code(const hv::Seed128& seed, const Value& car, const Value& cdr) const {
  hv::HyperBinaryKind k1 = hv::bind_pair(*car, *c_.left);
  hv::HyperBinaryKind k2 = hv::bind_pair(*cdr, *c_.right);
  return hv::bundle(seed, {std::move(k1), std::move(k2)});
}

Result<Value> LispEnv::cons(const Value& car, const Value& cdr) {
  Sparkle id = fresh_pair_identity();
  QV_TRY_VOID(store_value(memory::Chunk(pair_code(id.node->seed128(), car, cdr))));
  return Value(std::move(id));
}

Result<memory::Chunk> LispEnv::read_pair(const Value& p) const {
  std::unique_ptr<memory::SubstrateView> view = QV_TRY(store_->new_view(std::nullopt));
  return memory::read_chunk_at(*view, p->domain().id, p->pod().seed);
}

Result<Value> LispEnv::pair_part(const Value& p, const Value& role) const {
  memory::Chunk chunk = QV_TRY(read_pair(p));
  return cleanup(Value(hv::release(chunk.code, *role)));
}

Result<Value> LispEnv::car(const Value& p) const { return pair_part(p, c_.left); }
Result<Value> LispEnv::cdr(const Value& p) const { return pair_part(p, c_.right); }

Value LispEnv::cleanup(const Value& x) const {
  // An interrupt would end the search early and leave x unresolved, as if nothing matched: the
  // search runs whole, and evaluation asks for interrupts between its own steps.
  base::InterruptScope whole_search(nullptr);
  memory::NearNeighborSearch search(std::nullopt, memory::Literal::with_code(*x));
  Result<std::unique_ptr<memory::SubstrateView>> view = store_->new_view(std::nullopt);
  if (!view.ok()) return x;
  auto picked = memory::pick_first(**view, search);
  if (!picked.ok()) return x;
  return Value(picked->first.id());
}

bool LispEnv::is_atom(const Value& v) const {
  const Sparkle* s = v.sparkle();
  if (!s) return true;
  if (s->node->domain() != namespace_domain_) return true;  // id, prefix and name
  return !read_pair(v).ok();
}

}  // namespace quorvane::lisp
