#include "quorvane/lisp/env.h"

#include <fmt/format.h>

#include "base/interrupt.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/lisp/persistent_store.h"

namespace quorvane::lisp {

using hv::DomainPrefix;
using hv::Prewired;
using hv::Sparkle;

namespace {

LispEnv::Constants make_constants(Model model, const hv::Domain& sym) {
  auto prewired = [&](Prewired p) { return Value(Sparkle::from_prewired(model, sym, p)); };
  auto word = [&](std::string_view w) { return Value(Sparkle::from_word(model, sym, w)); };
  return {.t = prewired(Prewired::TRUE),
          .f = prewired(Prewired::FALSE),
          .nil = prewired(Prewired::NIL),
          .left = prewired(Prewired::LEFT),
          .right = prewired(Prewired::RIGHT),
          .quote = word("QUOTE"),
          .atom = word("ATOM"),
          .eq = word("EQ"),
          .car = word("CAR"),
          .cdr = word("CDR"),
          .cons = word("CONS"),
          .cond = word("COND"),
          .lambda = word("LAMBDA"),
          .label = word("LABEL"),
          .define = word("DEFINE")};
}

}  // namespace

LispEnv::LispEnv(Model model, std::unique_ptr<memory::Substrate> store, std::string_view ns)
    : model_(model),
      store_(std::move(store)),
      symbol_domain_(hv::Domain::from_prefix_and_name(DomainPrefix::LISP, "sym")),
      namespace_domain_(hv::Domain::from_prefix_and_name(DomainPrefix::LISP, ns)),
      definitions_domain_(hv::Domain::from_prefix_and_name(DomainPrefix::LISP, std::string(ns) + ".fn")),
      c_(make_constants(model, symbol_domain_)) {}

LispEnv::LispEnv(LispEnv&&) noexcept = default;
LispEnv& LispEnv::operator=(LispEnv&&) noexcept = default;
LispEnv::~LispEnv() = default;

Result<LispEnv> LispEnv::make(Model model, std::unique_ptr<memory::Substrate> store, std::string_view ns) {
  // An environment of one model over a store of another would write keys out of the store's
  // range and cells of mixed models.
  Model stored = store->sparse_op()->model();
  if (stored != model)
    return HvError::failed_precondition(fmt::format("store of model {} cannot hold an environment of model {}",
                                                    hv::model_debug_name(stored), hv::model_debug_name(model)));
  LispEnv env(model, std::move(store), ns);
  const Constants& c = env.c_;
  const std::pair<const char*, const Value*> named[] = {
      {"T", &c.t},       {"F", &c.f},         {"NIL", &c.nil},       {"CAR", &c.car},     {"CDR", &c.cdr},
      {"CONS", &c.cons}, {"EQ", &c.eq},       {"ATOM", &c.atom},     {"QUOTE", &c.quote}, {"DEFINE", &c.define},
      {"COND", &c.cond}, {"LAMBDA", &c.lambda}, {"LABEL", &c.label},
  };
  for (const auto& [name, value] : named) QV_TRY_VOID(env.bind(name, *value));
  return env;
}

Result<LispEnv> LispEnv::in_memory(Model model, std::string_view ns) {
  return make(model, std::make_unique<memory::InMemorySubstrate>(model, kStoreSeed1, kStoreSeed2), ns);
}

Result<LispEnv> LispEnv::open(std::string_view path, Model model, std::string_view ns) {
  std::unique_ptr<memory::Substrate> store = QV_TRY(open_persistent_store(path, model));
  return make(model, std::move(store), ns);
}

const Value* LispEnv::symbol(std::string_view name) const {
  auto it = symbols_.find(std::string(name));
  return it == symbols_.end() ? nullptr : &it->second;
}

const std::string* LispEnv::name_of_hash(uint64_t hash) const {
  auto it = names_by_hash_.find(hash);
  return it == names_by_hash_.end() ? nullptr : &it->second;
}

Status LispEnv::bind(std::string name, const Value& value) {
  // Stored first: a name in the tables whose chunk never reached the store would read without
  // being stored again, and every car or cdr meant to yield it would come back unresolved.
  QV_TRY_VOID(store_value(memory::Chunk(*value)));
  names_by_hash_[value.stable_hash()] = name;
  symbols_.insert_or_assign(std::move(name), value);
  return {};
}

Status LispEnv::store_value(const memory::Chunk& chunk) {
  // Asked before every write, so that a long run of them (a long text read, a long list built)
  // ends soon after an interrupt.
  if (base::interrupt_requested()) return interrupted();
  std::unique_ptr<memory::MutableSubstrateView> view = QV_TRY(store_->new_mutable_view(std::nullopt));
  QV_TRY_VOID(memory::write_chunk(*view, chunk));
  // The id band only, whatever the chunk's flags say.
  hv::Sparkle identity = chunk.id();
  const hv::HyperBinaryKind as_value(identity);
  QV_TRY_VOID(memory::for_each_on_position(store_->index(), *view, memory::IndexBand::Id, as_value, identity));
  return view->commit();
}

Status expect_sparkle(const Value& v) {
  if (v.sparkle()) return {};
  return HvError::failed_precondition("expected Sparkle");
}

HvError recursion_depth_exceeded() { return {hv::StatusCode::ResourceExhausted, "recursion depth exceeded"}; }

HvError interrupted() { return {hv::StatusCode::Cancelled, "interrupted"}; }

}  // namespace quorvane::lisp
