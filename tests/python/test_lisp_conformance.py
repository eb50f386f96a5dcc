"""Conformance of the lisp submodule: its one name, the class's constructor signature and
documentation, and every method's text signature and documentation, exactly."""
import pytest

from quorvane_rs import lisp

CLASS_DOC = "VSA-based LISP interpreter environment.\n\nEvery data structure is a hypervector; every operation is VSA algebra."

EVAL_DOC = (
    "Evaluate a LISP expression string once and pretty-print the result.\n\n"
    "Parses the input, evaluates it once, and renders the result.\n\n"
    "Args:\n    expr (str): An S-expression to evaluate.\n\n"
    "Returns:\n    str: pretty-printed result.\n\n"
    "Raises:\n    ValueError: on parse or evaluation failure.\n\n"
    "Examples:\n    >>> env = LispEnv()\n    >>> env.eval(\"(CAR (QUOTE (A B C)))\")\n    'A'"
)
EVAL_FULL_DOC = (
    "Evaluate a LISP expression repeatedly until it stabilizes.\n\n"
    "Useful for expressions that require multiple evaluation passes\n"
    "(e.g. recursive ``LABEL``-based functions).\n\n"
    "Args:\n    expr (str): An S-expression to evaluate to a fixed point.\n\n"
    "Returns:\n    str: pretty-printed final result.\n\n"
    "Raises:\n    ValueError: on parse or evaluation failure."
)
PARSE_DISPLAY_DOC = (
    "Parse and pretty-print an S-expression without evaluating it.\n\n"
    "Args:\n    expr (str): An S-expression to parse.\n\n"
    "Returns:\n    str: the parsed structure rendered as a string.\n\n"
    "Raises:\n    ValueError: on parse failure."
)
MODEL_DOC = "Return the model constant for this environment.\n\nReturns:\n    int: a ``hv.MODEL_*`` constant."

METHODS = [
    ("eval", "($self, expr)", EVAL_DOC),
    ("eval_full", "($self, expr)", EVAL_FULL_DOC),
    ("parse_display", "($self, expr)", PARSE_DISPLAY_DOC),
    ("model", "($self)", MODEL_DOC),
]


def test_module_contents():
    assert lisp.__name__ == "quorvane_rs.lisp"
    assert lisp.__all__ == ["LispEnv"]
    assert list(vars(lisp))[-1] == "LispEnv"


def test_class():
    cls = lisp.LispEnv
    assert (cls.__name__, cls.__qualname__) == ("LispEnv", "LispEnv")
    assert cls.__text_signature__ == "(model=1, path=None, namespace=None)"
    assert cls.__doc__ == CLASS_DOC
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name, signature, doc", METHODS, ids=[m for m, _, _ in METHODS])
def test_method(name, signature, doc):
    method = getattr(lisp.LispEnv, name)
    assert method.__name__ == name
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
