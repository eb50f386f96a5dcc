"""A short tour of quorvane_rs: what the module offers so far."""
import os
import tempfile

import quorvane_rs as q
from quorvane_rs import hv, proto_label

print(f"quorvane_rs {q.__version__}")
print("models:", [name for name in hv.__all__ if name.startswith("MODEL_")])
for model in (hv.MODEL_64K_8BIT, hv.MODEL_4G_16BIT):
    so = hv.SparseOperation(model, 0, 0)
    print(f"  model {model}: width {so.width()}, {so.cardinality()} ON bits, sparsity {so.sparsity()}")

# Identities: a Domain (namespace) and a Pod (slot) hash to the two halves of a 128-bit seed.
animals = hv.Domain("animals")
cat = hv.Pod("cat")
seed = hv.Seed128(animals, cat)
print(f"seed {seed}: high {seed.high():#018x}, low {seed.low():#018x}")
nlp = hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, "en/subj")
print(f"prefixed domain {nlp} ({nlp!r}), prewired pod {hv.Pod.from_prewired(hv.PREWIRED_STEP)}")

# Deterministic randomness: the same SparseOperation gives the same draws on every machine.
for hint in (hv.RNG_XOSHIRO_256PP, hv.RNG_PCG_DXSM, hv.RNG_PHILOX_4X64, hv.RNG_XOROSHIRO_128PP):
    so = hv.SparseOperation(hv.MODEL_64K_8BIT, "animals", "cat", rng_hint=hint)
    print(f"  generator {hint}: {[so.uint64() % 1000 for _ in range(5)]}")
print("random seed:", hv.Seed128.random(hv.SparseOperation(1, 7, 9)))

# Hypervectors: a Sparkle is drawn from its seed on first use; composites are built lazily.
cat_v = hv.Sparkle(hv.MODEL_64K_8BIT, animals, "cat")
dog_v = hv.Sparkle.from_word(hv.MODEL_64K_8BIT, animals, "dog")
fish_v = hv.Sparkle.from_word(hv.MODEL_64K_8BIT, animals, "fish")
print(f"{cat_v} hash {cat_v.stable_hash():#018x}, {cat_v.cardinality()} of {cat_v.width()} bits ON")
bound = hv.Knot(seed, cat_v, dog_v)
pets = hv.Set(seed, cat_v, dog_v, fish_v)
walk = hv.Sequence(seed, cat_v, dog_v, start=1)
mix = hv.Parcel(seed, cat_v, dog_v, weights=[3, 1])
core = pets.unmasked()
print(f"bound {bound}: shares {bound.core().overlap(cat_v)} of 256 segments with cat (nearly orthogonal)")
print(f"set {pets}: its unmasked content shares {core.overlap(cat_v)} segments with cat, "
      f"{core.overlap(hv.Sparkle(1, animals, 'cow'))} with cow")
print(f"sequence {walk}: member 1 is {walk.member(1)}, start {walk.start()}")
print(f"parcel {mix}: shares {mix.core().overlap(cat_v)} with cat (weight 3) and {mix.core().overlap(dog_v)} with dog")
print(f"power: {cat_v.power(3)} exponent {cat_v.power(3).exponent()}, equal to itself at 1: {cat_v.power(1).equal(cat_v)}")
# Messages: every value is written as a HyperBinaryProto and read back by the generated classes too.
from quorvane_rs.api.v1 import hv_pb2

for value in (cat_v, bound, pets, walk, mix, core):
    data = value.proto_bytes()
    message = hv_pb2.HyperBinaryProto.FromString(data)
    print(f"  {type(value).__name__:<15} {len(data):4} bytes, hint {message.hint}, same bytes again: "
          f"{message.SerializeToString() == data}")
print("the sequence as YAML:")
print("  " + repr(walk).rstrip().replace("\n", "\n  "))
print(f"its SVG drawing: {len(walk.render_svg())} characters")
deep = cat_v
try:
    while True:
        deep = hv.Knot(seed, deep)
except ValueError as err:
    print(f"nesting past the limit refused, as expected: ValueError: {err}")

# Enum labels of the message schema.
print("prewired labels:", proto_label.enum_labels("quorvane.api.v1.Prewired.E"))

# Training an in-process store from a dependency parser's answer: "Dogs bark."
from quorvane_rs.api.v1 import nlp_pb2

parsed = nlp_pb2.ParseResponse()
sent = parsed.sentences.add(lang=nlp_pb2.Language.EN)
for idx, head, deprel, text, lemma, upos in [(1, 2, 1, "Dogs", "dog", 1), (2, 0, 36, "bark", "bark", 3)]:
    tok = sent.tokens.add(this_idx=idx, head_idx=head, deprel=deprel, text=text, lemma=lemma)
    tok.feats.upos, tok.feats.deprel = upos, deprel
trained_store = q.memory.InMemory()
trained, failed = q._train_parse_response(trained_store, parsed.SerializeToString())
print(f"training: {trained} trained, {failed} failed; the store holds {trained_store.item_count()} items")

# Associative memory: terminals and a Set written by producers, the Set's members found again
# by near-neighbour search, read lazily with their rank and overlap weight.
mem = q.memory
store = mem.InMemory()
with store.new_mutable_view() as view:
    for word in ("apple", "banana", "cherry"):
        mem.new_terminal("fruits", word, note=word).produce(view)
    basket = mem.from_set_members("baskets", "b1", mem.by_item_domain("fruits"), note="basket")
    view.commit()
    print(f"producer {basket!r} wrote {basket.produce(view)}")
query = mem.nns(mem.set_members(mem.by_item_key("baskets", "b1")))
with store.new_view() as view:
    for chunk, extra in mem.lazy_selector_iter(view, query):
        print(f"  member {chunk.note}: {extra!r}")

# The embedded store keeps the memory in a folder: chunks written there, the store released and
# reopened (as a later process would), and found again by near-neighbour search.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "fruits")
    disk = mem.Embedded(hv.MODEL_64K_8BIT, path)
    with disk.new_mutable_view() as view:
        for word in ("apple", "banana", "cherry"):
            mem.new_terminal("fruits", word, note=word).produce(view)
        view.commit()
        mem.from_set_members("baskets", "b1", mem.by_item_domain("fruits"), note="basket").produce(view)
        view.commit()
    print(f"embedded store in {sorted(os.listdir(path))}: {disk.item_count()} items written")
    del disk  # releases the store: its background thread stops and its files are closed
    disk = mem.Embedded(hv.MODEL_64K_8BIT, path)
    query = mem.nns(mem.set_members(mem.by_item_key("baskets", "b1")))
    with disk.new_view() as view:
        found = sorted(chunk.note for chunk, _ in mem.lazy_selector_iter(view, query))
    print(f"reopened: {disk.item_count()} items; the basket's members found again: {found}")
    del disk

# The Lisp whose every value is a hypervector: each pair is a chunk in the environment's own
# in-process store, taken apart again by near-neighbour clean-up.
from quorvane_rs.lisp import LispEnv

env = LispEnv()
session = [
    "(QUOTE (apple banana cherry))",
    "(CONS (QUOTE apple) (QUOTE (banana)))",
    "(CAR (QUOTE (apple banana)))",
    "(CDR (QUOTE (apple banana)))",
    "(DEFINE SWAP (LAMBDA (X Y) (CONS Y X)))",
    "(SWAP LEFT RIGHT)",
    "((LABEL LAST (LAMBDA (L) (COND ((ATOM (CDR L)) (CAR L)) (T (LAST (CDR L)))))) (QUOTE (a b c)))",
]
for expr in session:
    print(f"lisp> {expr}\n  {env.eval(expr)}")
# Input the reader cannot take is refused with ValueError, and the environment goes on.
print("an expression missing its last parenthesis, refused on purpose:")
try:
    env.eval("(CAR (QUOTE (a b)")
except ValueError as err:
    print(f"lisp> (CAR (QUOTE (a b)\n  refused as expected: ValueError: {err}")
print(f"lisp> (CAR (QUOTE (a b)))\n  {env.eval('(CAR (QUOTE (a b)))')}")

print("demo finished: hypervectors and their messages, training, the in-process and the embedded "
      "store, and the Lisp all ran as shown above")
