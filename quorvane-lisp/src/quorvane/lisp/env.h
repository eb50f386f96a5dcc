// LispEnv: the whole state of one interpreter of the small Lisp whose every value is a
// hypervector: the model of its vectors, the store its pairs live in, three domains, the
// constant vectors, and the two tables that join names and values. The reader and printer
// (quorvane/lisp/reader.h, quorvane/lisp/printer.h) and the evaluator below all work on one
// environment.
//
// Values. Any hypervector value (`Value`). Symbols, constants and pair identities are Sparkles;
// other kinds arise only inside car and cdr. Two values are equal exactly when their stable
// hashes are equal; nothing else is ever compared.
//
// Domains (prefix Lisp): "sym" for the constants and every symbol; the namespace for pair
// identities; the namespace followed by ".fn" for definitions. The symbol of a word is the
// same vector in every environment of a model, whatever its namespace.
//
// Pairs. A pair is a chunk in the store: its identity is a fresh random Sparkle of the
// namespace domain, its code the bundle (under the identity's seed) of car bound to LEFT and
// cdr bound to RIGHT. car and cdr read the chunk back, unbind the role and clean the noisy
// result up to the nearest stored identity by near-neighbour search. Nothing is cached and
// nothing is ever removed from the store.
//
// Tables. `symbols` maps every bound name (as read: upper case) to its value; `names_by_hash`
// a value's stable hash to the name bound to it. Every value in `symbols` has its name in
// `names_by_hash` and a chunk of its own in the store. Entries are never removed.
//
// Depth. Evaluation and substitution recurse. Every nested call counts one level, and so does
// every expression a form hands on in a tail position (the body of an applied lambda, the chosen
// expression of a COND, a rebuilt application). Going deeper than kMaxEvalDepth levels, or on
// with less than kStackReserve bytes of the thread's stack left, fails with
//   Error ResourceExhausted: "recursion depth exceeded"
// so no expression can exhaust the native stack, whatever stack the calling thread has. An
// expression in a tail position is evaluated in the frame that reached it: a recursion through
// tail positions (a walk down a list) takes no native stack per level. Lists, membership
// included, are walked along their cdr without recursion.
//
// Interrupts. Evaluation and substitution ask for an interrupt (base/interrupt.h) at every
// level, and every store write asks before it begins; one requested ends the call with
//   Error Cancelled: "interrupted"
// Every write made before stays in the store, and the environment is ready for the next call.
//
// Threads. An environment is used by one thread at a time; it has no locks of its own. Pair
// identities come from a generator per thread, seeded from the operating system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/platform.h"
#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::lisp {

using hv::HvError;
using hv::Model;
using hv::Result;
using hv::Status;

// A value: a shared handle to an immutable hypervector of any kind. Copies share it; it is
// never empty. Small, so that the evaluator's recursion keeps small frames.
class Value {
 public:
  Value(hv::HyperBinaryKind v) : v_(std::make_shared<const hv::HyperBinaryKind>(std::move(v))) {}
  Value(hv::Sparkle s) : Value(hv::HyperBinaryKind(std::move(s))) {}

  const hv::HyperBinaryKind& kind() const { return *v_; }
  const hv::HyperBinaryKind& operator*() const { return *v_; }
  const hv::HyperBinaryKind* operator->() const { return v_.get(); }
  // The Sparkle held, or nullptr for any other kind.
  const hv::Sparkle* sparkle() const { return v_->get_if<hv::Sparkle>(); }
  // The value's identity in the Lisp: equal values have equal stable hashes.
  uint64_t stable_hash() const { return v_->stable_hash(); }

 private:
  std::shared_ptr<const hv::HyperBinaryKind> v_;
};

// The most levels of evaluation and substitution (see Depth above). A recursive walk down a
// list takes two or three levels per item, so lists of well over a thousand items can be
// walked. Every level reads and writes the store, whose searches slow as it grows: a recursion
// without end takes seconds to minutes to reach the bound (an interrupt ends it sooner).
inline constexpr uint32_t kMaxEvalDepth = 5000;
// The native stack a level keeps free below itself for the store work it calls (about 20 KiB,
// and 75 KiB in sanitizer builds, whose frames are several times larger).
inline constexpr size_t kStackReserve = (base::platform::kSanitized ? size_t(512) : size_t(128)) << 10;
// The most passes of eval_full and the most items list_items collects.
inline constexpr uint32_t kMaxPasses = 100;
inline constexpr size_t kMaxListItems = 100;
// The seeds of every in-process store of an environment.
inline constexpr uint64_t kStoreSeed1 = 0xCAFE;
inline constexpr uint64_t kStoreSeed2 = 0xBEEF;

class LispEnv {
 public:
  // `LispEnv::new`: the domains and constants of `model` over `store`, then thirteen bindings
  // in this order: "T", "F", "NIL", "CAR", "CDR", "CONS", "EQ", "ATOM", "QUOTE", "DEFINE",
  // "COND", "LAMBDA", "LABEL". The first failed binding is the result (the chunks committed
  // before it stay in the store).
  // REQUIRES: model is 1 to 5; store not null.
  // Error FailedPrecondition: "store of model <store's> cannot hold an environment of model
  // <model>" (debug names) when the store was made for another model; nothing is written then.
  // Stops: "ItemMemoryKey: unsupported model <name>" for models 4 and 5, which have no keys.
  static Result<LispEnv> make(Model model, std::unique_ptr<memory::Substrate> store, std::string_view ns);
  // `make` over a new in-process store seeded with (kStoreSeed1, kStoreSeed2).
  static Result<LispEnv> in_memory(Model model, std::string_view ns = "default");
  // `make` over the persistent store at `path` (quorvane/lisp/persistent_store.h), with its
  // errors.
  static Result<LispEnv> open(std::string_view path, Model model, std::string_view ns = "default");

  LispEnv(LispEnv&&) noexcept;
  LispEnv& operator=(LispEnv&&) noexcept;
  LispEnv(const LispEnv&) = delete;
  LispEnv& operator=(const LispEnv&) = delete;
  ~LispEnv();

  // The constants.
  // The constants, all Sparkles of the symbol domain.
  struct Constants {
    Value t, f, nil, left, right;
    Value quote, atom, eq, car, cdr, cons, cond, lambda, label, define;
  };

  Model model() const { return model_; }
  memory::Substrate& store() const { return *store_; }
  const hv::Domain& symbol_domain() const { return symbol_domain_; }
  const hv::Domain& namespace_domain() const { return namespace_domain_; }
  const hv::Domain& definitions_domain() const { return definitions_domain_; }
  const Constants& constants() const { return c_; }

  // ---- Names ----

  // The value bound to `name`, or nullptr.
  const Value* symbol(std::string_view name) const;
  // The name bound to a value with stable hash `hash`, or nullptr.
  const std::string* name_of_hash(uint64_t hash) const;
  // store_value of the value's chunk (code = value, all else empty), then `symbols`[name] =
  // value and `names_by_hash`[stable hash] = name (replacing an earlier name of that hash). A
  // store failure is returned and leaves the tables as they were.
  // REQUIRES: value is a Sparkle.
  Status bind(std::string name, const Value& value);
  // One mutable view: the chunk's item cell, then the id-band index cells of its identity
  // (whatever its flags say), committed. On failure nothing of the chunk reaches the store.
  // Error Cancelled: "interrupted" when an interrupt is requested before the write begins.
  // Stops: "ItemMemoryKey: unsupported model <name>" for models 4 and 5.
  Status store_value(const memory::Chunk& chunk);

  // ---- Pairs ----

  // A new pair identity: the Sparkle of the namespace domain and a seed drawn from this
  // thread's generator (or from the source set_pair_seed_source gave this thread).
  hv::Sparkle fresh_pair_identity() const;
  // The bundle, under `seed`, of bind(car, LEFT) and bind(cdr, RIGHT).
  hv::Parcel pair_code(const hv::Seed128& seed, const Value& car, const Value& cdr) const;
  // Stores a new pair and returns its identity; a store failure is returned and nothing of
  // the pair is stored.
  Result<Value> cons(const Value& car, const Value& cdr);
  // The chunk stored at the item key of any Sparkle `p`.
  // Error NotFound: "item not found"; FailedPrecondition: "proto decode: ...", "chunk missing
  // code"; the store's read errors.
  Result<memory::Chunk> read_pair(const Value& p) const;
  // The car (cdr): read_pair, unbind LEFT (RIGHT) from its code, clean up. Errors of read_pair.
  // REQUIRES: p is a Sparkle.
  Result<Value> car(const Value& p) const;
  Result<Value> cdr(const Value& p) const;
  // The identity of the stored item that agrees best (in 8 segments or more) with `x` through
  // the id band, or `x` itself when there is none or the search fails. Never fails, and is not
  // interrupted (an interrupt waits for the next step of evaluation).
  Value cleanup(const Value& x) const;
  // False exactly for a Sparkle of the namespace domain (id, prefix and name) whose chunk can
  // be read. Never fails.
  bool is_atom(const Value& v) const;

  // ---- Evaluation ----

  // One evaluation: atoms evaluate to themselves; forms by the special form of their head
  // (QUOTE, LAMBDA, COND, DEFINE, LABEL, CAR, CDR, CONS, EQ, ATOM, in that order of
  // precedence), else as an application. The first failure of any step is the result.
  // Error FailedPrecondition: "expected Sparkle" where a value taken apart is not a Sparkle.
  // Error ResourceExhausted: "recursion depth exceeded" (see Depth above).
  // Error Cancelled: "interrupted" (see Interrupts above).
  Result<Value> eval(const Value& x);
  // eval repeated until a pass returns its input (or an atom, or a form headed by QUOTE or
  // LAMBDA, is reached), at most kMaxPasses evaluations; reaching the bound is not a failure.
  Result<Value> eval_full(const Value& x);
  // The value of the first clause whose test yields T; NIL when none does.
  Result<Value> eval_cond(const Value& clauses);
  // Stores the definition (DEFINE name body) and returns NIL; the body is not evaluated.
  Result<Value> eval_define(const Value& args);
  // The stored body of the definition named by `head`.
  // Error NotFound: "unknown function" when no name is bound to head; read_chunk_at's errors.
  Result<Value> lookup_definition(const Value& head) const;
  // The items of a list in order, at most kMaxListItems.
  Result<std::vector<Value>> list_items(const Value& list) const;
  // Applies a lambda form to evaluated arguments, one parameter at a time.
  Result<Value> eval_lambda(const Value& fn, std::span<const Value> args);
  // (LABEL name fn): fn with every free occurrence of name replaced by the whole LABEL form.
  Result<Value> eval_label(const Value& args);
  // `e` with every free occurrence of `name` replaced by `r`; every pair rebuilt with a new
  // identity, atoms and lambda forms that bind `name` returned as they are.
  Result<Value> substitute(const Value& e, const Value& name, const Value& r);
  // Whether `x` equals an item of `list` or the atom that ends it; a failed read ends the walk
  // with false. Never fails.
  bool is_member(const Value& x, const Value& list) const;

  // Whether `v` equals the constant `c`.
  static bool lisp_eq(const Value& v, const Value& c) { return v.stable_hash() == c.stable_hash(); }

 private:
  LispEnv(Model model, std::unique_ptr<memory::Substrate> store, std::string_view ns);

  // The levels (see Depth and Interrupts above) of one call of eval or substitute, counted in
  // depth_ for as long as it lives.
  class Level {
   public:
    explicit Level(LispEnv& env) : env_(env) {}
    ~Level() { env_.depth_ -= levels_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    // One level more: the call's own, then one for every tail position it goes on to. Fails when
    // that is too deep, when the stack is nearly full, or when an interrupt is requested.
    Status deepen();

   private:
    LispEnv& env_;
    uint32_t levels_ = 0;
  };
  // What one step of evaluation yields: the value, or (tail) the expression whose value is the
  // value, for eval to go on with in its own frame.
  struct Step {
    Value value;
    bool tail;
  };
  // eval's step for one expression: one level more, then the step of its form. The steps of
  // the forms follow (`rest` the argument list); each leaves to frames of its own what the
  // native recursion through it need not hold.
  Result<Step> eval_step(Level& level, const Value& x);
  // QUOTE, DEFINE and LABEL, whose arguments are not evaluated.
  Result<Step> unevaluated_step(const Value& head, const Value& rest);
  // CAR, CDR and ATOM; CONS and EQ.
  Result<Step> unary_step(const Value& head, const Value& rest);
  Result<Step> unary_result_step(const Value& head, const Value& v);
  Result<Step> binary_step(const Value& head, const Value& rest);
  Result<Step> binary_result_step(const Value& head, const Value& va, const Value& vb);
  Result<Step> cond_step(const Value& clauses);
  Result<Step> chosen_step(const Value& clause);
  Result<Step> application_step(const Value& x, const Value& head, const Value& rest);
  // `fn` applied to the values of the items of `rest`.
  Result<Step> call_step(const Value& fn, const Value& rest);
  Result<Step> label_step(const Value& head, const Value& rest);
  // The form (fn . rest), in a tail position.
  Result<Step> rebuilt_step(const Value& fn, const Value& rest);
  Result<Step> lambda_step(const Value& fn, std::span<const Value> args);
  // A step's value, evaluating it when it is a tail position.
  Result<Value> finish(Result<Step> step);
  // `fn` with its first parameter replaced by `arg`: its body, or a lambda form of the
  // parameters left.
  Result<Value> apply_one(const Value& fn, const Value& arg);
  Result<std::vector<Value>> eval_items(const Value& rest);
  // The car and cdr of a form.
  Result<std::pair<Value, Value>> head_and_rest(const Value& x) const;
  // The car of a list.
  Result<Value> first_of(const Value& list) const;
  // The first two items of a list, as read.
  Result<std::pair<Value, Value>> first_two(const Value& list) const;
  // The car and cdr of a pair that substitution walks into; nothing when the pair is a lambda
  // form whose parameters include `name`, which it shadows.
  Result<std::optional<std::pair<Value, Value>>> substitution_parts(const Value& p, const Value& name) const;
  Result<Value> pair_part(const Value& p, const Value& role) const;

  Model model_;
  std::unique_ptr<memory::Substrate> store_;
  hv::Domain symbol_domain_;
  hv::Domain namespace_domain_;
  hv::Domain definitions_domain_;
  Constants c_;
  std::unordered_map<std::string, Value> symbols_;
  std::unordered_map<uint64_t, std::string> names_by_hash_;
  uint32_t depth_ = 0;
};

// Fails with FailedPrecondition "expected Sparkle" unless `v` is a Sparkle.
Status expect_sparkle(const Value& v);
// ResourceExhausted "recursion depth exceeded": input nested deeper than a limit.
HvError recursion_depth_exceeded();
// Cancelled "interrupted": an interrupt was requested (base/interrupt.h).
HvError interrupted();

// For tests: while `source` is set on the calling thread, the pair seeds drawn there are its
// values instead of the generator's, so that pair identities can be made to share an index id
// as chance seldom does. An empty source gives the generator back.
void set_pair_seed_source(std::function<uint64_t()> source);

}  // namespace quorvane::lisp
