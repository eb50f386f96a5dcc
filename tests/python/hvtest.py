"""Helpers shared by the hv test files."""
import contextlib

import pytest

from quorvane_rs import hv

D = hv.Domain("d")
SEED = hv.Seed128(hv.Domain("s"), hv.Pod("p"))


def word(w, model=1, domain="d"):
    return hv.Sparkle.from_word(model, domain, w)


@contextlib.contextmanager
def panics(text):
    """A stop of the core: the panic exception (a BaseException, not an Exception) with `text`."""
    with pytest.raises(BaseException) as info:
        yield info
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert text in str(info.value), str(info.value)


def most_negative(value):
    """`value` read back from its message with the exponent numerator -2^31, which a message may carry."""
    from quorvane_rs.api.v1 import hv_pb2

    message = hv_pb2.HyperBinaryProto.FromString(value.proto_bytes())
    message.exponent.numerator = -2**31
    return hv.from_proto_bytes(message.SerializeToString())
