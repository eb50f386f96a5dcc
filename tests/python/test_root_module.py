import concurrent.futures
import multiprocessing
import pickle
import subprocess
import sys
import textwrap

import pytest

import quorvane_rs
from quorvane_rs import hv

REASONS = [
    ("REASON_OK", "Ok"),
    ("REASON_CANCELLED", "Cancelled"),
    ("REASON_UNKNOWN", "Unknown"),
    ("REASON_INVALID_ARGUMENT", "InvalidArgument"),
    ("REASON_DEADLINE_EXCEEDED", "DeadlineExceeded"),
    ("REASON_NOT_FOUND", "NotFound"),
    ("REASON_ALREADY_EXISTS", "AlreadyExists"),
    ("REASON_PERMISSION_DENIED", "PermissionDenied"),
    ("REASON_RESOURCE_EXHAUSTED", "ResourceExhausted"),
    ("REASON_FAILED_PRECONDITION", "FailedPrecondition"),
    ("REASON_ABORTED", "Aborted"),
    ("REASON_OUT_OF_RANGE", "OutOfRange"),
    ("REASON_UNIMPLEMENTED", "Unimplemented"),
    ("REASON_INTERNAL", "Internal"),
    ("REASON_UNAVAILABLE", "Unavailable"),
    ("REASON_DATA_LOSS", "DataLoss"),
    ("REASON_UNAUTHENTICATED", "Unauthenticated"),
]


def test_root_contents_in_order():
    assert quorvane_rs.__version__ == "6.0.0"
    assert quorvane_rs.__doc__ == ""
    assert quorvane_rs.__all__ == (
        ["__version__", "hv", "HvError"]
        + [name for name, _ in REASONS]
        + ["lisp", "memory", "_train_parse_response", "proto_label"]
    )
    for code, (name, _) in enumerate(REASONS):
        assert getattr(quorvane_rs, name) == code
    assert quorvane_rs.REASON_NOT_FOUND == 5
    assert quorvane_rs.REASON_UNAUTHENTICATED == 16


def test_submodules_are_registered():
    for short in ("hv", "lisp", "memory", "proto_label"):
        assert sys.modules[f"quorvane_rs.{short}"] is getattr(quorvane_rs, short)
    assert quorvane_rs.hv.__name__ == "quorvane_rs.hv"
    assert quorvane_rs.lisp.__name__ == "quorvane_rs.lisp"
    assert quorvane_rs.memory.__name__ == "quorvane_rs.memory"
    assert quorvane_rs.proto_label.__name__ == "proto_label"
    import quorvane_rs.hv as hv_by_name

    assert hv_by_name is quorvane_rs.hv
    assert hv.__doc__ is None


def test_train_parse_response_registration():
    fn = quorvane_rs._train_parse_response
    assert fn.__module__ == "quorvane_rs"
    assert fn.__text_signature__ == "(storage, parse_response)"
    assert fn.__doc__.startswith("INTERNAL: train a serialized")


def test_reimport_shares_types():
    script = textwrap.dedent(
        """
        import sys
        import quorvane_rs as first
        err1 = first.HvError
        hv1 = first.hv
        for key in [k for k in sys.modules if k == "quorvane_rs" or k.startswith("quorvane_rs.")]:
            del sys.modules[key]
        import quorvane_rs as second
        assert second is not first
        assert second.hv is not hv1
        assert sys.modules["quorvane_rs.hv"] is second.hv
        assert second.HvError is err1
        assert second.__all__ == first.__all__
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ok"


def clear_a_store_held_by_a_view():
    """Raises HvError FailedPrecondition: a store cannot be cleared while a view holds it."""
    store = quorvane_rs.memory.InMemory()
    view = store.new_view()
    try:
        store.clear()
    finally:
        view.discard()


class TestHvError:
    def test_type(self):
        assert quorvane_rs.HvError.__name__ == "PyHvError"
        assert quorvane_rs.HvError.__qualname__ == "PyHvError"
        assert quorvane_rs.HvError.__module__ == "quorvane_rs"
        assert quorvane_rs.HvError.__bases__ == (Exception,)
        assert quorvane_rs.HvError.__doc__.startswith("HvError(code, reason, message) \u2014 gRPC-style error")

    def test_raised_record_carries_code_reason_message(self):
        with pytest.raises(quorvane_rs.HvError) as info:
            clear_a_store_held_by_a_view()
        err = info.value
        assert isinstance(err, Exception)
        assert err.code == quorvane_rs.REASON_FAILED_PRECONDITION == 9
        assert err.reason == "FailedPrecondition"
        assert err.message == "store is locked by an open view"
        assert str(err) == "FailedPrecondition: store is locked by an open view"
        assert err.args == (str(err),)

    def test_pickles_with_code_reason_and_message(self):
        with pytest.raises(quorvane_rs.HvError) as info:
            clear_a_store_held_by_a_view()
        back = pickle.loads(pickle.dumps(info.value))
        assert type(back) is quorvane_rs.HvError
        assert (back.args, back.code, back.reason, back.message) == (
            ("FailedPrecondition: store is locked by an open view",), 9, "FailedPrecondition",
            "store is locked by an open view")
        assert "PyHvError" not in quorvane_rs.__all__

    def test_raised_in_a_worker_process_reaches_the_parent(self):
        ctx = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
            with pytest.raises(quorvane_rs.HvError) as info:
                pool.submit(clear_a_store_held_by_a_view).result(timeout=60)
        assert (info.value.code, info.value.reason) == (9, "FailedPrecondition")
        assert str(info.value) == "FailedPrecondition: store is locked by an open view"

    def test_direct_construction_has_no_attributes(self):
        err = quorvane_rs.HvError("x")
        assert err.args == ("x",)
        assert not hasattr(err, "code")


class TestBinding:
    @pytest.mark.parametrize(
        "args, kwargs, exc, text",
        [
            ((None,), {}, TypeError,
             "_train_parse_response() missing 1 required positional argument: 'parse_response'"),
            ((), {}, TypeError,
             "_train_parse_response() missing 2 required positional arguments: 'storage' and 'parse_response'"),
            ((None, b"", 3), {}, TypeError,
             "_train_parse_response() takes 2 positional arguments but 3 were given"),
            ((None, b""), {"x": 1}, TypeError,
             "_train_parse_response() got an unexpected keyword argument 'x'"),
            ((None, b""), {"storage": 1}, TypeError,
             "_train_parse_response() got multiple values for argument 'storage'"),
            ((None, "text"), {}, TypeError, "'str' object is not an instance of 'bytes'"),
            ((None, None), {}, TypeError, "'None' is not an instance of 'bytes'"),
        ],
    )
    def test_errors(self, args, kwargs, exc, text):
        with pytest.raises(exc) as info:
            quorvane_rs._train_parse_response(*args, **kwargs)
        assert str(info.value) == text

    def test_conversion_error_names_the_parameter(self):
        with pytest.raises(TypeError) as info:
            quorvane_rs._train_parse_response(storage=None, parse_response=bytearray(b""))
        assert info.value.__notes__ == ["while processing 'parse_response'"]
