"""A short tour of quorvane_rs: what the module offers so far."""
import quorvane_rs as q
from quorvane_rs import hv

print(f"quorvane_rs {q.__version__}")
print("models:", [name for name in hv.__all__ if name.startswith("MODEL_")])
print("reason codes:", {name: getattr(q, name) for name in q.__all__ if name.startswith("REASON_")})
try:
    q._train_parse_response(None, b"")
except q.HvError as err:
    print(f"training: {err.reason} ({err.code}): {err.message}")
