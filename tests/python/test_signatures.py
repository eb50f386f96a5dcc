"""Text signature, first documentation line and call kind of the root and proto_label functions
(the hv submodule has its own table, test_hv_conformance.py)."""
import types

import pytest

import quorvane_rs
from quorvane_rs import proto_label

# (owner, name, kind, __text_signature__, first line of __doc__)
# kind: "method" (called on an object), "static" (called on the class) or "function".
CALLABLES = [
    ("proto_label", "enum_label", "function", "(enum_full_name, value_number)",
     "Look up the `(quorvane.api.label)` annotation for a proto enum value."),
    ("proto_label", "enum_labels", "function", "(enum_full_name)",
     "All `(value_number, label)` pairs for an annotated enum."),
    ("quorvane_rs", "_train_parse_response", "function", "(storage, parse_response)",
     "INTERNAL: train a serialized ``nlp.ParseResponse`` into an Embedded store."),
]

MODULES = {"proto_label": proto_label, "quorvane_rs": quorvane_rs}


def lookup(owner, name):
    return MODULES[owner], getattr(MODULES[owner], name)


def kind_of(owner_obj, name, obj):
    return "function" if isinstance(obj, types.BuiltinFunctionType) else type(obj).__name__


@pytest.mark.parametrize("owner, name, kind, signature, first_line", CALLABLES,
                         ids=[f"{o}.{n}" for o, n, *_ in CALLABLES])
def test_signature_and_summary(owner, name, kind, signature, first_line):
    owner_obj, obj = lookup(owner, name)
    assert obj.__name__ == name
    assert kind_of(owner_obj, name, obj) == kind
    assert obj.__text_signature__ == signature
    # The interpreter strips the signature block ("name(...)\n--\n\n") from what __doc__ shows.
    assert obj.__doc__.splitlines()[0] == first_line


def test_table_lists_every_callable():
    listed = {(o, n) for o, n, *_ in CALLABLES}
    found = set()
    for owner, module in MODULES.items():
        found |= {(owner, n) for n in module.__all__
                  if isinstance(getattr(module, n), types.BuiltinFunctionType)}
    assert found == listed
