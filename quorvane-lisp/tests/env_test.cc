/*
 * Checks how an environment is set up over a store and what it leaves there when that succeeds or
 * fails. Counting stored chunks shows writes that printed results cannot: a fresh environment
 * holds thirteen, new symbols and pairs add to them, and writing a known value again adds nothing.
 * The in-process tests come first, with refused models and a store locked by an open view; the
 * folder tests follow, where a persistent store is created, reopened, found locked or found to be
 * of another model. Expressions go through eval_text, so an expected string covers reading,
 * evaluation and printing together.
 */
#include "quorvane/lisp/env.h"

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "base/testing/stop_testing.h"
#include "base/testing/temp_dir.h"
#include "quorvane/hv/seed.h"
#include "quorvane/lisp/testing/lisp_testing.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/tavek/bootstrap.h"
#include "quorvane/memory/tavek/substrate.h"

namespace quorvane::lisp {
namespace env_test {

using hv::Domain;
using hv::DomainPrefix;
using hv::Prewired;
using hv::Sparkle;
using testing::eval_text;
using testing::new_env;
using testing::read;

uint64_t hash_of(const Sparkle& s) { return Value(s).stable_hash(); }

uint64_t items(LispEnv& env) { return memory::count_items(env.store()).value(); }

const char* const kNamed[] = {"T",      "F",    "NIL",   "CAR",    "CDR",    "CONS",  "EQ",
                              "ATOM",   "QUOTE", "DEFINE", "COND", "LAMBDA", "LABEL"};

TEST(LispEnv, ConstructionBindsAndStoresTheThirteenNamedConstants) {
  LispEnv env = new_env();
  EXPECT_EQ(items(env), 13u);
  Domain sym = Domain::from_prefix_and_name(DomainPrefix::LISP, "sym");
  const LispEnv::Constants& c = env.constants();
  const std::pair<const Value*, uint64_t> prewired[] = {
      {&c.t, hash_of(Sparkle::from_prewired(env.model(), sym, Prewired::TRUE))},
      {&c.f, hash_of(Sparkle::from_prewired(env.model(), sym, Prewired::FALSE))},
      {&c.nil, hash_of(Sparkle::from_prewired(env.model(), sym, Prewired::NIL))},
      {&c.left, hash_of(Sparkle::from_prewired(env.model(), sym, Prewired::LEFT))},
      {&c.right, hash_of(Sparkle::from_prewired(env.model(), sym, Prewired::RIGHT))},
  };
  for (const auto& [value, hash] : prewired) EXPECT_EQ(value->stable_hash(), hash);
  for (const char* name : kNamed) {
    const Value* bound = env.symbol(name);
    ASSERT_NE(bound, nullptr) << name;
    ASSERT_NE(env.name_of_hash(bound->stable_hash()), nullptr) << name;
    EXPECT_EQ(*env.name_of_hash(bound->stable_hash()), name);
    if (std::string_view(name).size() > 3) {  // the special symbols are the symbols of their names
      EXPECT_EQ(bound->stable_hash(), hash_of(Sparkle::from_word(env.model(), sym, name))) << name;
    }
  }
  // T, F and NIL are prewired, not the symbols of their words.
  EXPECT_NE(c.t.stable_hash(), hash_of(Sparkle::from_word(env.model(), sym, "T")));
  // The role vectors are neither named nor stored.
  EXPECT_EQ(env.name_of_hash(c.left.stable_hash()), nullptr);
  EXPECT_EQ(env.name_of_hash(c.right.stable_hash()), nullptr);
  EXPECT_EQ(env.symbol("LEFT"), nullptr);
  // read_pair looks a chunk up by domain id and seed and does not ask whether it is a pair, so its
  // failure shows that nothing is stored under the role's identity.
  EXPECT_FALSE(env.read_pair(c.left).ok());
}

TEST(LispEnv, DomainsFollowTheNamespace) {
  struct Case {
    const char* ns;
    const char* definitions;
  };
  // The definitions domain is the namespace with ".fn" appended, and the empty namespace gets no
  // special case: it yields ".fn".
  for (const Case& c : {Case{"default", "default.fn"}, Case{"", ".fn"}, Case{"work", "work.fn"}}) {
    LispEnv env = new_env(Model::MODEL_64K_8BIT, c.ns);
    EXPECT_EQ(env.symbol_domain(), Domain::from_prefix_and_name(DomainPrefix::LISP, "sym"));
    EXPECT_EQ(env.namespace_domain(), Domain::from_prefix_and_name(DomainPrefix::LISP, c.ns));
    EXPECT_EQ(env.definitions_domain(), Domain::from_prefix_and_name(DomainPrefix::LISP, c.definitions));
    EXPECT_EQ(env.definitions_domain().name, c.definitions);
    EXPECT_EQ(env.definitions_domain().prefix, DomainPrefix::LISP);
  }
}

TEST(LispEnv, EnvironmentsShareSymbolsButNotPairsOrDefinitions) {
  LispEnv a = new_env(Model::MODEL_64K_8BIT, "default");
  LispEnv b = new_env(Model::MODEL_64K_8BIT, "other");
  for (const char* name : {"T", "F", "NIL", "QUOTE"})
    EXPECT_EQ(a.symbol(name)->stable_hash(), b.symbol(name)->stable_hash()) << name;
  // Reading binds APPLE in both environments, so it counts among b's items at the end of this
  // test.
  EXPECT_EQ(read(a, "apple").stable_hash(), read(b, "APPLE").stable_hash());
  Value pair = read(a, "(A)");
  EXPECT_EQ(pair->domain(), a.namespace_domain());
  EXPECT_FALSE(a.is_atom(pair));
  // The domain differs from b's namespace, so is_atom answers before it reads b's store.
  EXPECT_TRUE(b.is_atom(pair));  // another namespace's pair, in another store
  EXPECT_EQ(eval_text(a, "(DEFINE ID (LAMBDA (X) X))"), "NIL");
  EXPECT_EQ(eval_text(a, "(ID Q)"), "Q");
  // b finds no definition of ID, and the atom ID evaluates to itself, so application_step returns
  // the form as it stands and conses nothing new.
  EXPECT_EQ(eval_text(b, "(ID Q)"), "(ID Q)");
  EXPECT_EQ(items(b), 13u + 3 + 2);  // b's own symbols APPLE, ID, Q and the pairs of (ID Q), nothing of a's
}

TEST(LispEnv, OtherModelsWork) {
  for (Model m : {Model::MODEL_1M_10BIT, Model::MODEL_16M_12BIT}) {
    LispEnv env = new_env(m);
    EXPECT_EQ(env.model(), m);
    // CDR gives (B C) and CAR then gives B. Each of the two parts is released from a pair's code
    // and cleaned up by a search of the store, so the answer depends on both steps working at this
    // model's size.
    EXPECT_EQ(eval_text(env, "(CAR (CDR (QUOTE (A B C))))"), "B");
  }
}

TEST(LispEnv, ModelsWithoutKeysStopAtTheFirstBinding) {
  // The failure arrives as a stop with a message, not as an error in the Result, which is why the
  // return value is discarded. Opening a folder with the same two models returns an error instead.
  EXPECT_EQ(stop_message([] { (void)LispEnv::in_memory(Model::MODEL_256M_14BIT); }),
            "ItemMemoryKey: unsupported model Model256m14bit");
  EXPECT_EQ(stop_message([] { (void)LispEnv::in_memory(Model::MODEL_4G_16BIT); }),
            "ItemMemoryKey: unsupported model Model4g16bit");
}

TEST(LispEnv, RefusesAStoreOfAnotherModelAndLeavesItUntouched) {
  for (Model stored : {Model::MODEL_1M_10BIT, Model::MODEL_16M_12BIT}) {
    // make takes ownership of the store it is given, so the test keeps this shared handle to look
    // inside after the refusal.
    auto store = testing::new_store(stored);
    Result<LispEnv> env =
        LispEnv::make(Model::MODEL_64K_8BIT, std::make_unique<testing::SharedStore>(store), "default");
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().to_string(), fmt::format("FailedPrecondition: store of model {} cannot hold an "
                                                   "environment of model Model64k8bit",
                                                   hv::model_debug_name(stored)));
    // Zero items means that the model is compared before the first constant is bound.
    EXPECT_EQ(memory::count_items(*store).value(), 0u);
  }
}

TEST(LispEnv, TheFirstFailedBindingEndsConstruction) {
  auto store = testing::new_store();
  // An open read view keeps every write out.
  std::unique_ptr<memory::SubstrateView> view = store->new_view(std::nullopt).value();
  // Construction has to write, because it binds the named constants, so a store that can only be
  // read is not enough for it.
  Result<LispEnv> env = LispEnv::make(Model::MODEL_64K_8BIT, std::make_unique<testing::SharedStore>(store), "default");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().to_string(), "FailedPrecondition: store is locked by an open view");
  view.reset();
  // Had one of the thirteen bindings gone through, its chunk would be counted here.
  EXPECT_EQ(memory::count_items(*store).value(), 0u);
}

TEST(LispEnv, BindReplacesTheNameOfAHashAndStoresTheValue) {
  LispEnv env = new_env();
  Value apple = read(env, "APPLE");
  // Thirteen constants and APPLE.
  EXPECT_EQ(items(env), 14u);
  ASSERT_TRUE(env.bind("FRUIT", apple).ok());
  EXPECT_EQ(*env.name_of_hash(apple.stable_hash()), "FRUIT");
  EXPECT_EQ(env.symbol("APPLE")->stable_hash(), apple.stable_hash());  // the old name stays bound
  EXPECT_EQ(env.symbol("FRUIT")->stable_hash(), apple.stable_hash());
  EXPECT_EQ(items(env), 14u);  // the same chunk, written again
  // The reader still finds APPLE in the symbol table and gets the same value; the printer goes
  // from the value's hash back to a name, and that entry now says FRUIT.
  EXPECT_EQ(eval_text(env, "APPLE"), "FRUIT");
}

TEST(LispEnv, StoreFailuresAreReturnedAndLeaveTheTablesAsTheyWere) {
  LispEnv env = new_env();
  std::unique_ptr<memory::SubstrateView> view = env.store().new_view(std::nullopt).value();
  // Built directly from its word, since reading the name would already try to bind it.
  Value pear = Sparkle::from_word(env.model(), env.symbol_domain(), "PEAR");
  Status bound = env.bind("PEAR", pear);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().to_string(), "FailedPrecondition: store is locked by an open view");
  EXPECT_EQ(env.symbol("PEAR"), nullptr);
  EXPECT_EQ(env.name_of_hash(pear.stable_hash()), nullptr);
  // The failure comes from binding A, the first write of the parse; the pair of the list is never
  // reached.
  EXPECT_EQ(eval_text(env, "(A)"), "parse error: FailedPrecondition: store is locked by an open view");
  EXPECT_EQ(env.symbol("A"), nullptr);
  // Both parts are constants bound earlier, so the write that fails here is that of the pair
  // itself.
  Result<Value> pair = env.cons(env.constants().t, env.constants().nil);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().to_string(), "FailedPrecondition: store is locked by an open view");
  view.reset();
  EXPECT_EQ(items(env), 13u);
  // Names that failed to bind are bound, and stored, when next read.
  EXPECT_EQ(eval_text(env, "(CAR (QUOTE (A PEAR)))"), "A");
  // The dotted tail makes the cdr the symbol itself, where (A PEAR) would give the list (PEAR).
  // Clean-up can resolve it to PEAR only because reading the form has now stored that symbol's
  // chunk.
  EXPECT_EQ(eval_text(env, "(CDR (QUOTE (A . PEAR)))"), "PEAR");
}

// A folder without a store gets one made for the environment: its seeds, an empty name, no
// background compaction, and the thirteen named constants.
TEST(LispEnv, OpeningAFolderWithoutAStoreCreatesOne) {
  for (bool folder_exists : {false, true}) {
    TempDir dir;
    // Joining an empty name leaves the temporary folder itself, which exists but holds no store;
    // "lisp" names a folder still to be made.
    const std::string path = (dir.path() / (folder_exists ? "" : "lisp")).string();
    Result<LispEnv> env = LispEnv::open(path, Model::MODEL_1M_10BIT);
    ASSERT_TRUE(env.ok()) << env.error().to_string();
    EXPECT_EQ(items(*env), 13u);
    // The environment exposes its store as the base type; the cast reaches the compaction thread,
    // the model and the raw records.
    auto* store = dynamic_cast<memory::tavek::TavekSubstrate*>(&env->store());
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->has_gc_thread());
    EXPECT_EQ(store->model(), Model::MODEL_1M_10BIT);
    auto record = store->items_keyspace()->get(memory::tavek::bootstrap_key());
    ASSERT_TRUE(record.ok() && record->has_value());
    // Comparing the encoded bytes checks every option of the record at once, including the empty
    // name and the three zeros passed at creation.
    EXPECT_EQ(std::string(base::as_chars((*record)->view())),
              std::string(base::as_chars(
                  memory::tavek::seeded_options(Model::MODEL_1M_10BIT, kStoreSeed1, kStoreSeed2, 0, 0, 0)
                      .encode_to_vec())));
    EXPECT_EQ(eval_text(*env, "(CAR (QUOTE (A B)))"), "A");
  }
}

// Only a missing bootstrap record leads to a new store: a store that cannot be opened now is
// reported and left as it is.
TEST(LispEnv, AStoreThatCannotBeOpenedIsNotReplaced) {
  TempDir dir;
  const std::string path = (dir.path() / "store").string();
  // Kept open through the whole test: this handle holds the lock that makes the second opening
  // fail.
  auto open_store = memory::tavek::create_substrate(path, proto::MemoryOpt{"mine", 1, 5, 6, std::nullopt});
  ASSERT_TRUE(open_store.ok());
  Result<LispEnv> env = LispEnv::open(path, Model::MODEL_64K_8BIT);
  ASSERT_FALSE(env.ok());
  // The code is Internal, not NotFound, so open_persistent_store returns it and does not go on to
  // create a store.
  EXPECT_EQ(env.error().to_string(), "Internal: tavek open: TavekError: Locked");
  // Read through the handle that is still open. A store made by the Lisp would carry an empty
  // name, so "mine" shows that the record was not replaced.
  auto record = (*open_store)->items_keyspace()->get(memory::tavek::bootstrap_key());
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ(memory::tavek::decode_bootstrap((*record)->view())->name, "mine");
}

// A later environment over the same folder connects to its store and finds the pairs and
// definitions of the earlier one; it writes the thirteen constants again, nothing more.
TEST(LispEnv, ReopeningAFolderFindsWhatWasStored) {
  TempDir dir;
  const std::string path = (dir.path() / "lisp").string();
  // Declared outside the block so that the count outlives the first environment, which must be
  // gone, and its lock with it, before the folder is opened again.
  uint64_t stored = 0;
  {
    Result<LispEnv> env = LispEnv::open(path, Model::MODEL_64K_8BIT);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(eval_text(*env, "(DEFINE SWAP (LAMBDA (X Y) (CONS Y X)))"), "NIL");
    EXPECT_EQ(eval_text(*env, "(CONS (QUOTE A) (QUOTE (B C)))"), "(A B C)");
    stored = items(*env);
  }
  // Naming "default" must give the same definitions domain as leaving the namespace out did above,
  // or SWAP would not be found.
  Result<LispEnv> env = LispEnv::open(path, Model::MODEL_64K_8BIT, "default");
  ASSERT_TRUE(env.ok()) << env.error().to_string();
  // Counted before anything is evaluated, since reading the next form stores new pairs. Equal
  // counts mean that the constants landed on the chunks they already had.
  EXPECT_EQ(items(*env), stored);
  // The new environment starts without the name SWAP; reading the form binds it again, and the
  // word alone fixes the identity under which the definition was stored. X is A and Y is B, so
  // (CONS Y X) prints as (B . A).
  EXPECT_EQ(eval_text(*env, "(SWAP A B)"), "(B . A)");
  auto* store = dynamic_cast<memory::tavek::TavekSubstrate*>(&env->store());
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->has_gc_thread());
}

// An environment of one model refuses the store of another and writes nothing into it.
TEST(LispEnv, AStoreOfAnotherModelIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string path = (dir.path() / "lisp").string();
  // The environment is a temporary that ends with this statement, so its store is closed before
  // the next line opens the folder.
  ASSERT_TRUE(LispEnv::open(path, Model::MODEL_1M_10BIT).ok());
  Result<LispEnv> env = LispEnv::open(path, Model::MODEL_64K_8BIT);
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().to_string(),
            "FailedPrecondition: store of model Model1m10bit cannot hold an environment of model Model64k8bit");
  // Connecting succeeds only if the refused environment has let go of the store; the count then
  // finds the first environment's constants and nothing else.
  auto connected = memory::tavek::connect_substrate(path, proto::SubstrateOpt{});
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(memory::count_items(*connected->store).value(), 13u);
}

TEST(LispEnv, ModelsWithoutAnIndexCannotCreateAStore) {
  for (Model model : {Model::MODEL_256M_14BIT, Model::MODEL_4G_16BIT}) {
    TempDir dir;
    // The folder has no store, so opening goes on to create one and fails there. The error returns
    // before any constant is bound, which is the point where these models stop an in-process
    // environment.
    Result<LispEnv> env = LispEnv::open((dir.path() / "lisp").string(), model);
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().to_string(),
              std::string("FailedPrecondition: index does not support model ") + hv::model_debug_name(model));
  }
}

}  // namespace env_test
}  // namespace quorvane::lisp
