"""A short tour of quorvane_rs: what the module offers so far."""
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

# Enum labels of the message schema.
print("prewired labels:", proto_label.enum_labels("quorvane.api.v1.Prewired.E"))

try:
    q._train_parse_response(None, b"")
except q.HvError as err:
    print(f"training: {err.reason} ({err.code}): {err.message}")
