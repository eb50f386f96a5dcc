"""Embedded.clear: every chunk, index cell and registered name goes, and the store answers as a
new one, also once reopened; its name, model and seeds stay. (A kill during a clear:
test_embedded_crash.py.)"""
import pytest

from quorvane_rs import memory

from memtest import ID_BAND, ITEMS, SEMANTIC_BAND, spark


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store")


def nns_notes(store, pod):
    return [c.note for c in store.mem_get(memory.nns(memory.by_item_key("d", pod)))]


def cells(store, prefix):
    with store.new_view() as v:
        return v.scan_prefix(prefix)


def test_put_clear_put_again_answers_as_a_new_store(path):
    s = memory.Embedded(1, path)
    s.put(memory.Chunk(spark("old"), note="old"), enable_semantic_indexing=True)
    s.put(memory.Chunk(spark("other"), note="other"))
    assert s.item_count() == 2
    assert s.clear() is None
    assert s.item_count() == 0
    assert s.names("d") == []
    s.put(memory.Chunk(spark("new"), note="new"))
    assert s.item_count() == 1
    assert s.exists("d", "old") is False
    with pytest.raises(ValueError) as info:
        s.get("d", "old")
    assert str(info.value) == "not found"
    assert s.note("d", "old") is None
    assert nns_notes(s, "old") == []
    assert nns_notes(s, "new") == ["new"]
    assert s.names("d") == ["new"]
    assert [c.note for c in s.mem_get(memory.by_item_domain("d"))] == ["new"]
    assert len(cells(s, ITEMS)) == 1
    assert len(cells(s, ID_BAND)) == 256
    assert cells(s, SEMANTIC_BAND) == []
    assert (s.name, s.model) == (path, 1)


def test_clear_then_reopen_is_empty_and_usable(path):
    s = memory.Embedded(1, path)
    for i in range(40):
        s.put(memory.Chunk(spark(f"p{i}"), note=str(i)))
    s.mem_set(memory.new_terminal("fruits", "apple", note="apple"))
    with s.new_mutable_view() as v:
        v.set(b"raw", b"cell")
    s.clear()
    del s
    s = memory.Embedded(2, path)
    assert (s.name, s.model, s.item_count()) == (path, 1, 0)
    assert cells(s, ITEMS) == [] and cells(s, ID_BAND) == []
    with s.new_view() as v:
        assert v.get(b"raw") is None
    assert s.mem_get(memory.by_item_domain("fruits")) == []
    s.put(memory.Chunk(spark("p3"), note="again"))
    del s
    s = memory.Embedded(1, path)
    assert s.item_count() == 1
    assert s.get("d", "p3").note == "again"
    assert nns_notes(s, "p3") == ["again"]
