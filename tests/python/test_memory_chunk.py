"""Chunk: construction and its checks in order, the getters, the packed extra and its
unpacking, the two text forms with their escaped note."""
import pytest
from google.protobuf import empty_pb2, timestamp_pb2

from quorvane_rs import hv, memory

from memtest import assert_arg_error, on_other_thread, spark


class TestRefusals:
    def test_code_must_be_a_hypervector(self):
        for code in (5, "x", None, hv.Domain("d")):
            with pytest.raises(ValueError) as info:
                memory.Chunk(code)
            assert str(info.value) == "expected a HyperBinary type"

    def test_note_is_checked_before_the_code(self):
        with pytest.raises(TypeError) as info:
            memory.Chunk(5, note=5)
        assert_arg_error(info, "note")

    @pytest.mark.parametrize("args, kwargs", [((), {}), ((), dict(note="n")), ((1,), dict(colour=2)),
                                              ((1, "n", None, 4), {})])
    def test_binding_errors(self, args, kwargs):
        with pytest.raises(TypeError):
            memory.Chunk(*args, **kwargs)


class FakeMessage:
    """Stands in for a protobuf message: what its two steps return or raise is set per case."""

    def __init__(self, serialised=b"", full_name="fake.Message", fail=None):
        self.serialised, self.fail = serialised, fail
        if full_name is not None:
            self.DESCRIPTOR = type("Descriptor", (), {"full_name": full_name})()

    def SerializeToString(self):
        if self.fail:
            raise self.fail
        return self.serialised


class TestFields:
    def test_code_alone(self):
        code = spark("cat")
        c = memory.Chunk(code)
        assert c.code is code
        assert c.note == ""
        assert c.extra is None and c.extra_message() is None
        assert str(c) == f'Chunk(code={code}, note="", extra=None)'
        assert str(c).endswith(', note="", extra=None)')
        assert repr(c) == f'Chunk(\n  code={code!r},\n  note="",\n  extra=None\n)'

    def test_keywords_and_none(self):
        code = spark("cat")
        c = memory.Chunk(code=code, note=None, extra=None)
        assert (c.note, c.extra) == ("", None)

    def test_id_is_a_new_equal_sparkle_each_time(self):
        c = memory.Chunk(spark("cat", "animals", model=2))
        a, b = c.id, c.id
        assert type(a) is hv.Sparkle and a is not b
        assert a.equal(b) and a.equal(hv.Sparkle(2, "animals", "cat"))

    def test_id_of_composite_and_sparse_segmented_codes(self):
        seed = hv.Seed128(hv.Domain("s"), hv.Pod("p"))
        assert memory.Chunk(hv.Set(seed, spark("a"))).id.equal(hv.Sparkle(1, "s", "p"))
        bare = hv.SparseSegmented.identity(1)
        c = memory.Chunk(bare)  # a chunk may hold one; only storing it is refused
        assert c.id.equal(hv.Sparkle(1, hv.d0(), hv.p0()))  # the Domain and Pod it carries

    def test_extra_packs_the_message(self):
        ts = timestamp_pb2.Timestamp(seconds=1700000000, nanos=7)
        c = memory.Chunk(spark("cat"), "n", ts)
        assert c.extra == ts.SerializeToString() and type(c.extra) is bytes
        back = c.extra_message()
        assert type(back) is timestamp_pb2.Timestamp and back == ts and back is not ts
        n = len(ts.SerializeToString())
        assert str(c).endswith(f', extra={n} bytes)')
        assert repr(c).endswith(f'\n  extra={n} bytes\n)')

    def test_empty_message(self):
        c = memory.Chunk(spark("cat"), extra=empty_pb2.Empty())
        assert c.extra == b""
        assert str(c).endswith(", extra=0 bytes)")
        assert repr(c).endswith("\n  extra=0 bytes\n)")
        assert type(c.extra_message()) is empty_pb2.Empty

    @pytest.mark.parametrize(
        "serialised, value",
        [(bytearray(b"\x08\x01"), b"\x08\x01"), ([8, 1], b"\x08\x01"), (b"", b"")],
    )
    def test_serialisation_may_be_any_byte_sequence(self, serialised, value):
        assert memory.Chunk(spark("cat"), extra=FakeMessage(serialised)).extra == value

    def test_extra_failures_propagate(self):
        with pytest.raises(AttributeError):
            memory.Chunk(spark("cat"), extra=object())
        with pytest.raises(AttributeError):
            memory.Chunk(spark("cat"), extra=FakeMessage(full_name=None))
        with pytest.raises(TypeError):
            memory.Chunk(spark("cat"), extra=FakeMessage(serialised="text"))
        # Serialisation comes before the descriptor is read.
        with pytest.raises(ZeroDivisionError):
            memory.Chunk(spark("cat"), extra=FakeMessage(full_name=None, fail=ZeroDivisionError()))

    def test_unknown_message_type(self):
        c = memory.Chunk(spark("cat"), extra=FakeMessage(b"", "no.such.Message"))
        assert c.extra == b""
        with pytest.raises(KeyError):
            c.extra_message()

    def test_usable_from_another_thread(self):
        c = memory.Chunk(spark("cat"), "n", empty_pb2.Empty())
        assert on_other_thread(lambda: (str(c), repr(c), c.id, c.code, c.note, c.extra, c.extra_message())) is None


@pytest.mark.parametrize(
    "note, shown",
    [
        ("", '""'),
        ('line\nquote"', r'"line\nquote\""'),
        ("it's", '"it\'s"'),
        ("back\\slash", r'"back\\slash"'),
        ("\t\r\0", r'"\t\r\0"'),
        ("\x07\x1b\x7f", r'"\u{7}\u{1b}\u{7f}"'),
        ("\u00a0\u200b\u2028", r'"\u{a0}\u{200b}\u{2028}"'),
        ("caf\u00e9 \U0001f600 \u4e2d", '"caf\u00e9 \U0001f600 \u4e2d"'),
    ],
)
def test_note_escaping(note, shown):
    code = spark("cat")
    c = memory.Chunk(code, note)
    assert c.note == note
    assert str(c) == f"Chunk(code={code}, note={shown}, extra=None)"
    assert repr(c) == f"Chunk(\n  code={code!r},\n  note={shown},\n  extra=None\n)"
