"""InMemory: construction, put and the reads of stored chunks, delete, clear, names, counts,
argument checks; chunks round-trip with their note and extra."""
import enum

import pytest
from google.protobuf import timestamp_pb2

import quorvane_rs
from quorvane_rs import hv, memory

from memtest import ID_BAND, ITEMS, SEMANTIC_BAND, assert_arg_error, assert_stopped, on_other_thread, \
    spark, xxh64

UNSTORABLE = ("SparseSegmented has no domain/pod \u2014 cannot be stored directly; "
              "wrap it in a composite (Set, Knot, etc.) first")


class DomainPrefix(enum.IntEnum):
    UNKNOWN = 0


def keys(store, prefix):
    with store.new_view() as v:
        return v.scan_keys(prefix)


class TestConstruction:
    def test_defaults(self):
        s = memory.InMemory()
        assert (s.model, s.name, s.store_id) == (1, "inmemory", xxh64(b"inmemory"))
        assert s.item_count() == 0

    @pytest.mark.parametrize("model", [1, 2, 3, 4, 5])
    def test_models_and_names(self, model):
        s = memory.InMemory(model, "caf\u00e9")
        assert (s.model, s.name, s.store_id) == (model, "caf\u00e9", xxh64("caf\u00e9".encode()))
        assert memory.InMemory(model=model, name=None).name == "inmemory"

    @pytest.mark.parametrize("model", [0, 6, -1])
    def test_invalid_model(self, model):
        with pytest.raises(ValueError) as info:
            memory.InMemory(model)
        assert str(info.value) == f"invalid model: {model}"

    @pytest.mark.parametrize("kwargs, name", [(dict(model=None), "model"), (dict(model="1"), "model"),
                                              (dict(model=2**40), "model"), (dict(name=5), "name")])
    def test_argument_errors(self, kwargs, name):
        with pytest.raises((TypeError, OverflowError)) as info:
            memory.InMemory(**kwargs)
        assert_arg_error(info, name)

    def test_usable_from_any_thread(self):
        s = memory.InMemory()
        assert on_other_thread(lambda: (s.item_count(), s.names("d"), s.new_view().discard())) is None


class TestEmptyStore:
    def test_missing_chunk(self):
        s = memory.InMemory()
        with pytest.raises(ValueError) as info:
            s.get("d", "p")
        assert str(info.value) == "not found"
        assert s.note("d", "p") is None
        assert s.exists("d", "p") is False
        assert s.names("d") == []
        assert s.delete("d", "p") is None

    @pytest.mark.parametrize("method", ["get", "note", "exists", "delete"])
    def test_domain_then_pod_converted(self, method):
        s = memory.InMemory()
        with pytest.raises(ValueError) as info:
            getattr(s, method)(1.5, 1.5)
        assert str(info.value) == "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"
        with pytest.raises(ValueError) as info:
            getattr(s, method)("d", 1.5)
        assert str(info.value) == "expected a Pod, Prewired enum, int, or str for pod argument"

    def test_put_needs_a_chunk(self):
        with pytest.raises(TypeError) as info:
            memory.InMemory().put(5)
        assert_arg_error(info, "chunk")

    def test_item_count_counts_item_cells_only(self):
        s = memory.InMemory()
        with s.new_mutable_view() as v:
            v.set(ITEMS + b"\x00" * 16, b"")
            v.set(ID_BAND + b"\x00" * 8, b"")
            v.set(b"zz", b"")
        assert s.item_count() == 1

    def test_model_without_keys_stops_item_operations(self):
        s = memory.InMemory(4)
        assert s.model == 4
        with pytest.raises(BaseException) as info:
            s.item_count()
        assert_stopped(info.value, "ItemMemoryKey: unsupported model Model256m14bit")
        with pytest.raises(BaseException) as info:
            s.exists("d", "p")
        assert_stopped(info.value, "ItemMemoryKey: unsupported model Model256m14bit")

    def test_clear_empties_every_cell(self):
        s = memory.InMemory()
        with s.new_mutable_view() as v:
            v.set(b"8mx", b"1")
            v.set(b"other", b"2")
        assert s.clear() is None
        assert keys(s, b"") == [] and s.item_count() == 0


class TestStoredChunks:
    def test_round_trip_keeps_note_and_extra(self):
        s = memory.InMemory()
        extra = timestamp_pb2.Timestamp(seconds=1700000000, nanos=5)
        c = memory.Chunk(spark("cat", "animals"), note="meow \"x\"", extra=extra)
        assert s.put(c) is None
        got = s.get("animals", "cat")
        assert type(got) is memory.Chunk and got is not c
        assert type(got.code) is hv.Sparkle and got.code is not c.code
        assert got.code.equal(c.code) and got.id.equal(c.id)
        assert got.note == 'meow "x"'
        assert got.extra == extra.SerializeToString()
        assert got.extra_message() == extra
        assert str(got) == str(c)
        assert s.exists("animals", "cat") is True
        assert s.note("animals", "cat") == 'meow "x"'
        assert s.item_count() == 1
        assert s.names("animals") == ["cat"]

    def test_every_domain_and_pod_form_finds_it(self):
        s = memory.InMemory()
        s.put(memory.Chunk(spark("cat", "animals")))
        domain = hv.Domain("animals")
        pod = hv.Pod("cat")
        for d, p in ((domain, pod), ("animals", "cat"), (domain.id(), pod.seed()),
                     ((DomainPrefix.UNKNOWN, "animals"), "cat")):
            assert s.exists(d, p)
            assert s.get(d, p).code.equal(spark("cat", "animals"))

    def test_composite_code_keeps_its_class(self):
        s = memory.InMemory()
        code = hv.Set(hv.Seed128(hv.Domain("s"), hv.Pod("p")), spark("a"), spark("b"))
        s.put(memory.Chunk(code, note="set"))
        got = s.get("s", "p")
        assert type(got.code) is hv.Set and got.code.equal(code)
        assert got.id.equal(hv.Sparkle(1, "s", "p"))
        assert got.extra is None and got.extra_message() is None

    def test_identity_takes_the_stores_model(self):
        s = memory.InMemory(2)
        s.put(memory.Chunk(spark("cat")))
        with s.new_view() as v:
            assert [k[:2] for k in v.scan_keys(b"A")] and v.scan_keys(b"8") == []
        assert s.get("d", "cat").code.equal(spark("cat"))

    def test_indexing_flags(self):
        cases = [(dict(), True, False), (dict(disable_id_indexing=True), False, False),
                 (dict(enable_semantic_indexing=True), True, True),
                 (dict(enable_semantic_indexing=True, disable_id_indexing=True), False, True)]
        for kwargs, id_cells, semantic_cells in cases:
            s = memory.InMemory()
            s.put(memory.Chunk(spark("cat")), **kwargs)
            assert bool(keys(s, ID_BAND)) == id_cells, kwargs
            assert bool(keys(s, SEMANTIC_BAND)) == semantic_cells, kwargs
            assert s.get("d", "cat").note == "" and s.item_count() == 1
            # The stored message keeps both flags false.
            with s.new_view() as v:
                (_, value), = v.scan_prefix(ITEMS)
            from quorvane_rs.api.v1 import memory_pb2
            m = memory_pb2.Chunk.FromString(value)
            assert not m.enable_semantic_indexing and not m.disable_id_indexing

    @pytest.mark.parametrize("name", ["enable_semantic_indexing", "disable_id_indexing"])
    def test_flags_must_be_bool(self, name):
        with pytest.raises(TypeError) as info:
            memory.InMemory().put(memory.Chunk(spark("cat")), **{name: 1})
        assert_arg_error(info, name)

    def test_bare_sparse_segmented_is_refused(self):
        s = memory.InMemory()
        with pytest.raises(ValueError) as info:
            s.put(memory.Chunk(hv.SparseSegmented.identity(1)))
        assert str(info.value) == UNSTORABLE and len(UNSTORABLE.encode()) == 111
        assert keys(s, b"") == []

    def test_note_of_empty_note_is_none(self):
        s = memory.InMemory()
        s.put(memory.Chunk(spark("cat")))
        assert s.note("d", "cat") is None

    def test_delete_keeps_index_cells(self):
        s = memory.InMemory()
        s.put(memory.Chunk(spark("cat")))
        s.put(memory.Chunk(spark("dog")))
        index = keys(s, ID_BAND)
        assert s.delete("d", "cat") is None
        assert not s.exists("d", "cat") and s.exists("d", "dog")
        assert s.names("d") == ["dog"] and s.item_count() == 1
        assert keys(s, ID_BAND) == index
        assert s.delete("d", "cat") is None
        s.delete("d", "dog")
        assert s.names("d") == [] and s.item_count() == 0

    def test_names_are_sorted_bytewise_and_only_put_registers(self):
        s = memory.InMemory()
        words = [f"w{i:02d}" for i in range(20)] + ["Zed", "apple", "\u00e9t\u00e9", "~", "B"]
        for w in reversed(words):
            s.put(memory.Chunk(spark(w)))
        s.put(memory.Chunk(spark(7)))  # a pod given by number registers the empty name
        assert s.names("d") == [""] + sorted(words, key=str.encode)
        assert len(s.names("d")) == 26
        assert s.names("other") == []
        s.put(memory.Chunk(spark("x", "e")))
        assert s.names("e") == ["x"]
        s.clear()
        assert s.names("d") == [] and s.names("e") == [] and s.item_count() == 0

    def test_put_while_a_view_is_open_fails_and_registers_nothing(self):
        s = memory.InMemory()
        v = s.new_view()
        with pytest.raises(quorvane_rs.HvError) as info:
            s.put(memory.Chunk(spark("cat")))
        assert (info.value.code, info.value.message) == (9, "store is locked by an open view")
        v.discard()
        assert s.names("d") == [] and s.item_count() == 0

    def test_clear_refused_while_a_view_is_open_changes_nothing(self):
        s = memory.InMemory()
        s.put(memory.Chunk(spark("cat")))
        v = s.new_view()
        with pytest.raises(quorvane_rs.HvError) as info:
            s.clear()
        assert (info.value.code, info.value.message) == (9, "store is locked by an open view")
        v.discard()
        assert s.names("d") == ["cat"] and s.item_count() == 1 and s.exists("d", "cat")

    def test_put_of_a_code_that_would_not_read_back_is_refused_and_stores_nothing(self):
        s = memory.InMemory()
        mixed = hv.Set(hv.Seed128(hv.Domain("s"), hv.Pod("p")), spark("cat"), spark("dog", model=2))
        with pytest.raises(quorvane_rs.HvError) as info:
            s.put(memory.Chunk(mixed), enable_semantic_indexing=True)
        assert (info.value.code, info.value.message) == (
            3, "members of different models, MODEL_64K_8BIT and MODEL_1M_10BIT: "
               "the message of this Set could not be read back")
        assert s.item_count() == 0 and s.names("s") == [] and keys(s, b"") == []
        assert not s.exists("s", "p")
        # A producer that builds such a composite from the chunks it picks is refused alike.
        picks = memory.with_chunks(memory.Chunk(spark("cat")), memory.Chunk(spark("dog", model=2)))
        with pytest.raises(quorvane_rs.HvError) as info:
            s.mem_set(memory.from_set_members("s", "q", picks))
        assert info.value.code == 3 and info.value.message.startswith("members of different models, MODEL_64K_8BIT")
        assert s.item_count() == 0 and keys(s, b"") == []

    def test_put_on_a_model_without_keys_stops(self):
        s = memory.InMemory(4)
        with pytest.raises(BaseException) as info:
            s.put(memory.Chunk(spark("cat", model=4)))
        assert_stopped(info.value, "unsupported model")
        assert s.names("d") == []

    def test_views_read_stored_chunks(self):
        s = memory.InMemory()
        s.put(memory.Chunk(spark("cat"), note="n"))
        for opener in (s.new_view, s.new_mutable_view):
            with opener() as v:
                assert v.chunk_exists("d", "cat") and not v.chunk_exists("d", "dog")
                got = v.read_chunk("d", "cat")
                assert got.note == "n" and got.code.equal(spark("cat"))
