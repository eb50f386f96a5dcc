"""Every address keeps its own item cell: chunks whose (domain id, pod seed) addresses share the
short item key (a zero low half, the same high halves) are all kept, every read, write and
deletion acts on the asked address alone, in both stores and after reopening; and a domain query
returns its domain whole and nothing else."""
import gc
import struct

import pytest

import quorvane_rs
from quorvane_rs import hv, memory
from quorvane_rs.api.v1 import hv_pb2, memory_pb2, nlp_pb2

from memtest import ITEMS

# Two words whose pod seeds share their high 32 bits (found by search; checked below).
TWIN_WORDS = ("w159405", "w161923")


def seed(pod):
    return hv.Pod(pod).seed() if isinstance(pod, str) else pod


def domain_id(domain):
    return domain.id() if isinstance(domain, hv.Domain) else hv.Domain(domain).id()


def test_the_twin_words_share_the_high_half():
    a, b = (seed(w) for w in TWIN_WORDS)
    assert a != b and a >> 32 == b >> 32


# Each row: two addresses put, and a third that shares their short key but is never put.
PAIRS = [
    ("default domain, integer pods", ("", 1), ("", 2), ("", 3)),
    ("default domain, word twins", ("", TWIN_WORDS[0]), ("", TWIN_WORDS[1]),
     ("", (seed(TWIN_WORDS[0]) >> 32 << 32) | 0x5EED)),
    ("from_id, pod 0", (hv.Domain.from_id(1), 0), (hv.Domain.from_id(2), 0), (hv.Domain.from_id(3), 0)),
    ("from_id(k << 32), integer pods", (hv.Domain.from_id(5 << 32), 1), (hv.Domain.from_id(5 << 32), 2),
     (hv.Domain.from_id(5 << 32), 3)),
    ("named domain (control)", ("fruits", "apple"), ("fruits", "pear"), ("fruits", "kiwi")),
]
PAIR_IDS = [p[0] for p in PAIRS]


class Stores:
    """A store of one kind held in `store`, which `reopen` replaces by the same store reopened (an
    Embedded store from its folder; an InMemory store stays as it is). Callers keep no other
    reference to the store, so that reopening finds its folder free."""

    def __init__(self, kind, tmp_path):
        self.kind, self.path = kind, str(tmp_path / "store")
        self.store = memory.InMemory(1) if kind == "InMemory" else memory.Embedded(1, self.path, 0)

    def reopen(self):
        if self.kind != "InMemory":
            self.store = None
            gc.collect()
            self.store = memory.Embedded(1, self.path, 0)


@pytest.fixture(params=["InMemory", "Embedded", "Embedded reopened"])
def stores(request, tmp_path):
    s = Stores(request.param.split()[0], tmp_path)
    s.reopened = request.param.endswith("reopened")
    return s


def sparkle(address):
    return hv.Sparkle(1, *address)


def put_pair(stores, a, b):
    stores.store.put(memory.Chunk(sparkle(a), note="first"))
    stores.store.put(memory.Chunk(sparkle(b), note="second"))
    if stores.reopened:
        stores.reopen()


def reads(store, address):
    """What every read of one address answers, as notes ("-" for nothing)."""
    d, p = address
    try:
        got = store.get(d, p).note
    except ValueError as e:
        assert str(e) == "not found"
        got = "-"
    out = {
        "get": got,
        "note": store.note(d, p) or "-",
        "exists": store.exists(d, p),
        "mem_get": [c.note for c in store.mem_get(memory.by_item_key(d, p))],
    }
    for opener in (store.new_view, store.new_mutable_view):
        with opener() as v:
            out["chunk_exists"] = v.chunk_exists(d, p)
            try:
                out["read_chunk"] = v.read_chunk(d, p).note
            except quorvane_rs.HvError as e:
                assert (e.code, e.message) == (5, "item not found")
                out["read_chunk"] = "-"
            try:
                out["first_picked"] = memory.first_picked(v, memory.by_item_key(d, p)).note
            except quorvane_rs.HvError as e:
                assert (e.code, e.message) == (5, "nothing picked")
                out["first_picked"] = "-"
    return out


def answers(note):
    present = note != "-"
    return {"get": note, "note": note, "exists": present, "mem_get": [note] if present else [],
            "chunk_exists": present, "read_chunk": note, "first_picked": note}


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_both_are_kept_and_each_read_returns_its_own(stores, what, a, b, c):
    put_pair(stores, a, b)
    assert stores.store.item_count() == 2
    assert reads(stores.store, a) == answers("first")
    assert reads(stores.store, b) == answers("second")
    assert reads(stores.store, c) == answers("-")


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_the_order_of_putting_does_not_matter(what, a, b, c):
    store = memory.InMemory(1)
    store.put(memory.Chunk(sparkle(b), note="second"))
    store.put(memory.Chunk(sparkle(a), note="first"))
    assert (reads(store, a), reads(store, b), store.item_count()) == (answers("first"), answers("second"), 2)


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_deleting_one_leaves_the_other(stores, what, a, b, c):
    put_pair(stores, a, b)
    stores.store.delete(*c)  # never put: removes nothing
    assert stores.store.item_count() == 2
    stores.store.delete(*a)
    assert reads(stores.store, a) == answers("-")
    assert reads(stores.store, b) == answers("second")
    assert stores.store.item_count() == 1
    # The freed cell is taken by the next address, and the one that stayed is still its own.
    stores.store.put(memory.Chunk(sparkle(c), note="third"))
    stores.store.put(memory.Chunk(sparkle(b), note="second again"))
    assert reads(stores.store, c) == answers("third")
    assert reads(stores.store, b) == answers("second again")
    assert stores.store.item_count() == 2
    stores.reopen()
    stores.store.delete(*b)
    assert reads(stores.store, b) == answers("-")
    assert reads(stores.store, c) == answers("third")
    assert stores.store.item_count() == 1


def pod_word(pod):
    return pod if isinstance(pod, str) else ""


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_the_registry_names_only_live_items(tmp_path, what, a, b, c):
    for store in (memory.InMemory(1), memory.Embedded(1, str(tmp_path / "s"), 0)):
        def names():
            return {domain_id(d): store.names(d) for d in (a[0], b[0], c[0])}

        def expected(*live):
            out = {domain_id(d): set() for d in (a[0], b[0], c[0])}
            for d, p in live:
                out[domain_id(d)].add(pod_word(p))
            return {k: sorted(v, key=str.encode) for k, v in out.items()}

        store.put(memory.Chunk(sparkle(a)))
        store.put(memory.Chunk(sparkle(b)))
        assert names() == expected(a, b)
        store.delete(*c)
        assert names() == expected(a, b)
        store.delete(*a)
        assert names() == expected(b)
        store.delete(*b)
        assert names() == expected()


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_producers_keep_twins_apart(stores, what, a, b, c):
    assert stores.store.mem_set(memory.new_terminal(*a, note="first")).note == "first"
    with stores.store.new_mutable_view() as v:
        assert memory.new_terminal(*b, note="second").produce(v).note == "second"
        assert v.read_chunk(*a).note == "first" and v.read_chunk(*b).note == "second"
        v.commit()
    if stores.reopened:
        stores.reopen()
    assert reads(stores.store, a) == answers("first")
    assert reads(stores.store, b) == answers("second")
    assert stores.store.item_count() == 2


@pytest.mark.parametrize("twin_first", [False, True])
def test_the_learner_pool_sentinel_keeps_its_cell_beside_a_twin(tmp_path, twin_first):
    meta = hv_pb2.LearnerPoolProto(model=1, rng_hint=1, member_domain=hv_pb2.Domain(name="pool"), total=4)
    # A domain with the pool domain's high half and pod 0: the sentinel's short key.
    twin = hv.Domain.from_id(hv.Domain("pool").id() >> 32 << 32 | 0x77)
    for store in (memory.InMemory(1), memory.Embedded(1, str(tmp_path / f"s{twin_first}"), 0)):
        puts = [lambda: store.put(memory.Chunk(hv.Sparkle(1, "pool", hv.p0()), extra=meta), disable_id_indexing=True),
                lambda: store.put(memory.Chunk(hv.Sparkle(1, twin, hv.p0()), note="twin"))]
        for put in (puts[::-1] if twin_first else puts):
            put()
        with store.new_view() as v:
            pool = memory.load_learner_pool(v, "pool")
        assert (pool.model(), pool.total()) == (1, 4)
        assert store.get(twin, hv.p0()).note == "twin"


def name_with_top_byte_zero():
    return next(n for n in (f"top{i}" for i in range(100_000)) if hv.Domain(n).id() >> 56 == 0)


def test_the_two_domains_share_their_top_sixteen_bits():
    assert hv.Domain("dom232").id() >> 48 == hv.Domain("dom242").id() >> 48
    assert hv.Domain("dom232").id() != hv.Domain("dom242").id()


@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_a_domain_query_returns_its_domain_whole_and_nothing_else(tmp_path, kind):
    stores = Stores(kind, tmp_path)
    top0 = name_with_top_byte_zero()
    domains = {
        "default": ("", [*range(1, 21), *(f"w{i}" for i in range(10)), *TWIN_WORDS]),
        "five": (hv.Domain.from_id(5), [*range(1, 11), 0]),
        "five high": (hv.Domain.from_id(5 << 32), [*range(1, 6)]),
        "dom232": ("dom232", [f"p{i}" for i in range(50)]),
        "dom242": ("dom242", [f"p{i}" for i in range(50)]),
        "top byte 0": (top0, [f"p{i}" for i in range(20)]),
    }
    # Interleaved, so that no domain's items are put together.
    rows = [(tag, d, p) for tag, (d, pods) in domains.items() for p in pods]
    rows = rows[::2] + rows[1::2]
    for tag, d, p in rows:
        stores.store.put(memory.Chunk(hv.Sparkle(1, d, p), note=f"{tag}|{p}"))
    assert stores.store.item_count() == len(rows)
    stores.reopen()
    # Key order, from the cells themselves.
    with stores.store.new_view() as v:
        in_key_order = [memory_pb2.Chunk.FromString(value).note for _, value in v.scan_prefix(ITEMS)]
    for tag, (d, pods) in domains.items():
        got = [c.note for c in stores.store.mem_get(memory.by_item_domain(d))]
        assert got == [n for n in in_key_order if n.split("|")[0] == tag], tag
        assert len(got) == len(pods), tag
        with stores.store.new_view() as v:
            assert [c.note for c, _ in memory.lazy_selector_iter(v, memory.by_item_domain(d))] == got
    assert stores.store.mem_get(memory.by_item_domain("nowhere")) == []


# ---- the trainer

ROOT, NSUBJ = 36, 1
NOUN, VERB = 1, 3


def sentence_of(word):
    """`word` barks: the word as subject of "bark"."""
    s = nlp_pb2.SentenceProto(lang=nlp_pb2.Language.EN)
    for idx, head, deprel, text, upos in [(1, 2, NSUBJ, word, NOUN), (2, 0, ROOT, "bark", VERB)]:
        t = s.tokens.add(this_idx=idx, head_idx=head, deprel=deprel, text=text, lemma=text)
        t.feats.upos, t.feats.deprel = upos, deprel
    return s


@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_training_keeps_each_word_its_own_chunks(tmp_path, kind):
    stores = Stores(kind, tmp_path)
    data = nlp_pb2.ParseResponse(sentences=[sentence_of(w) for w in TWIN_WORDS]).SerializeToString()
    assert quorvane_rs._train_parse_response(stores.store, data) == (2, 0)
    stores.reopen()
    for w in TWIN_WORDS:
        assert stores.store.get("", w).code.equal(hv.Sparkle(1, "", w))
        with stores.store.new_view() as v:
            found = memory.first_picked(v, memory.nns(memory.with_sparkle("", w)))
        assert found.code.equal(hv.Sparkle(1, "", w))
    tokens = stores.store.mem_get(memory.by_item_domain(hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, "en/token")))
    assert sorted(t.note.split(" ")[0] for t in tokens) == sorted(f"{w}/{w}" for w in (*TWIN_WORDS, "bark"))
    for t in tokens:
        word = t.note.split("/")[0]
        assert t.code.value_by_key("lemma").pod().word() == word
        assert t.code.value_by_key("text").pod().word() == word


# ---- writers that overlap, and export: the embedded store's views hold no lock, so another
# writer may commit between a view's staging and its commit

def cells_by_note(store):
    """How many live item cells hold each note (every address here has notes of its own)."""
    with store.new_view() as v:
        notes = [memory_pb2.Chunk.FromString(value).note for _, value in v.scan_prefix(ITEMS)]
    return {n: notes.count(n) for n in notes}


def check(stores, model, whole=True):
    """Every address of `model` (address -> note, "-" for none) reads as its note everywhere, and,
    when the model is the `whole` store, each is in one cell; checked again after a reopen."""
    for _ in range(2):
        present = {a: n for a, n in model.items() if n != "-"}
        for address, note in model.items():
            assert reads(stores.store, address) == answers(note), (address, note)
        if whole:
            assert stores.store.item_count() == len(present)
            assert cells_by_note(stores.store) == {n: 1 for n in present.values()}
        stores.reopen()


@pytest.fixture
def embedded(tmp_path):
    return Stores("Embedded", tmp_path)


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_a_view_staging_one_twin_while_a_put_commits_the_other_keeps_both(embedded, what, a, b, c):
    v = embedded.store.new_mutable_view()
    memory.new_terminal(*a, note="A staged").produce(v)
    embedded.store.put(memory.Chunk(sparkle(b), note="B put"))
    assert embedded.store.get(*b).note == "B put"
    v.commit()
    v.discard()
    del v
    check(embedded, {a: "A staged", b: "B put", c: "-"})


@pytest.mark.parametrize("a_first", [True, False], ids=["A commits first", "B commits first"])
@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_two_views_each_writing_one_twin_keep_both(embedded, what, a, b, c, a_first):
    va, vb = embedded.store.new_mutable_view(), embedded.store.new_mutable_view()
    memory.new_terminal(*a, note="A").produce(va)
    memory.new_terminal(*b, note="B").produce(vb)
    for v in ((va, vb) if a_first else (vb, va)):
        v.commit()
        v.discard()
    del v, va, vb
    check(embedded, {a: "A", b: "B", c: "-"})


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_a_view_staging_a_twin_in_its_full_key_while_the_other_is_deleted(embedded, what, a, b, c):
    embedded.store.put(memory.Chunk(sparkle(a), note="A"))
    v = embedded.store.new_mutable_view()
    memory.new_terminal(*b, note="B staged").produce(v)  # beside A, in B's full key
    embedded.store.delete(*a)
    embedded.store.put(memory.Chunk(sparkle(b), note="B put"))  # into the freed cell
    v.commit()  # the later write of B
    v.discard()
    del v
    check(embedded, {a: "-", b: "B staged", c: "-"})
    embedded.store.put(memory.Chunk(sparkle(c), note="C"))
    check(embedded, {a: "-", b: "B staged", c: "C"})


def view_answers(v, model):
    """What a mutable view reads of each address of `model` (address -> note, "-" for none): the
    note in read_chunk, first_picked by its key and a near-neighbour search by its identity, and
    once in the query of its domain, chunk_exists agreeing; the domain queries hold no other
    version of any address of `model`."""
    notes = set(model.values())
    for (d, p), note in model.items():
        got = {}
        for read, how in ((lambda: v.read_chunk(d, p), "read_chunk"),
                          (lambda: memory.first_picked(v, memory.by_item_key(d, p)), "first_picked")):
            try:
                got[how] = read().note
            except quorvane_rs.HvError as e:
                assert e.code == 5
                got[how] = "-"
        got["chunk_exists"] = v.chunk_exists(d, p)
        in_domain = [c.note for c, _ in memory.lazy_selector_iter(v, memory.by_item_domain(d))]
        got["in its domain"] = in_domain.count(note) if note != "-" else 0
        assert got == {"read_chunk": note, "first_picked": note, "chunk_exists": note != "-",
                       "in its domain": int(note != "-")}, (d, p)
        assert {n for n in in_domain if n in notes} <= {n for n in model.values() if n != "-"}
        if note != "-":
            assert memory.first_picked(v, memory.nns(memory.with_sparkle(d, p))).note == note


def twin_put_in_the_cell_the_view_staged_in(store, a, b, c):
    v = store.new_mutable_view()
    memory.new_terminal(*a, note="A staged").produce(v)  # into the free short cell
    store.put(memory.Chunk(sparkle(b), note="B put"))  # takes that cell in the store
    return v, {a: "A staged", b: "B put", c: "-"}


def own_write_of_an_address_put_since(store, a, b, c):
    store.put(memory.Chunk(sparkle(a), note="A"))
    v = store.new_mutable_view()
    memory.new_terminal(*c, note="C staged").produce(v)  # beside A, in its full key
    store.delete(*a)
    store.put(memory.Chunk(sparkle(c), note="C put"))  # into the freed cell
    return v, {a: "-", b: "-", c: "C staged"}


# Each row: a view that staged items, and another writer's commits meanwhile; it returns the view
# and what it must read.
VIEW_BESIDE_WRITERS = [twin_put_in_the_cell_the_view_staged_in, own_write_of_an_address_put_since]


@pytest.mark.parametrize("scenario", VIEW_BESIDE_WRITERS, ids=[f.__name__ for f in VIEW_BESIDE_WRITERS])
@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_a_view_reads_what_it_staged_and_else_what_is_committed(embedded, scenario, what, a, b, c):
    v, model = scenario(embedded.store, a, b, c)
    view_answers(v, model)
    v.commit()
    v.discard()
    del v
    check(embedded, model)


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_a_producer_in_a_view_updates_the_learner_of_a_twin_another_writer_put(embedded, what, a, b, c):
    v = embedded.store.new_mutable_view()
    memory.new_terminal(*a, note="A staged").produce(v)
    embedded.store.mem_set(memory.new_learner(*b, note="B learns"))  # into the cell A is staged in
    updated = memory.semantic_updater(memory.by_item_key(*b), memory.with_sparkle("observed", "x")).produce(v)
    assert (updated.note, updated.code.age()) == ("B learns", 1)
    assert v.read_chunk(*b).code.age() == 1
    v.commit()
    v.discard()
    del v
    check(embedded, {a: "A staged", b: "B learns", c: "-"})
    assert embedded.store.get(*b).code.age() == 1


@pytest.mark.parametrize("what, a, b, c", PAIRS, ids=PAIR_IDS)
def test_an_in_memory_view_holds_the_store_and_reads_what_it_staged(tmp_path, what, a, b, c):
    stores = Stores("InMemory", tmp_path)
    stores.store.put(memory.Chunk(sparkle(a), note="A"))
    with stores.store.new_mutable_view() as v:
        memory.new_terminal(*c, note="C staged").produce(v)
        memory.new_terminal(*b, note="B staged").produce(v)
        for write in (lambda: stores.store.delete(*a), lambda: stores.store.put(memory.Chunk(sparkle(c), note="C put"))):
            with pytest.raises(quorvane_rs.HvError, match="store is locked by an open view"):
                write()
        view_answers(v, {a: "A", b: "B staged", c: "C staged"})
    check(stores, {a: "A", b: "B staged", c: "C staged"})


@pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
def test_the_trainer_beside_an_open_view_keeps_every_word(tmp_path, kind):
    stores = Stores(kind, tmp_path)
    first, second = TWIN_WORDS
    data = nlp_pb2.ParseResponse(sentences=[sentence_of(second)]).SerializeToString()
    if kind == "InMemory":
        # Its open mutable view holds the store's lock: the trainer waits for none and is refused.
        with stores.store.new_mutable_view() as v:
            memory.new_terminal("", first, note="user").produce(v)
            with pytest.raises(quorvane_rs.HvError):
                quorvane_rs._train_parse_response(stores.store, data)
        assert quorvane_rs._train_parse_response(stores.store, data) == (1, 0)
    else:
        v = stores.store.new_mutable_view()
        memory.new_terminal("", first, note="user").produce(v)  # staged into the free short cell
        assert quorvane_rs._train_parse_response(stores.store, data) == (1, 0)
        v.commit()
        v.discard()
        del v
    for _ in range(2):
        assert stores.store.get("", first).note == "user"
        assert stores.store.get("", second).code.equal(hv.Sparkle(1, "", second))
        stores.reopen()


# ---- a view's writes of items under one 10-byte key, and raw writes (set, delete) of the cells
# a short address may live in: the view's writes act in its own order, and what it reads before
# its commit is what the commit leaves, whether or not another writer committed elsewhere
# meanwhile

A, B, C = ("", 1), ("", 2), ("", 3)
SHORT = ITEMS + bytes(8)  # the 10-byte key of A, B and C


def full_key(address):
    pod = address[1]
    return SHORT + struct.pack(">HHHH", 0, pod >> 16, 0, pod & 0xFFFF)


CELL_NAMES = {SHORT: "short", full_key(A): "full A", full_key(B): "full B", full_key(C): "full C"}


def chunk_bytes(address, note):
    """The stored form of a chunk of `address`, as its item cell holds it."""
    scratch = memory.InMemory(1)
    scratch.put(memory.Chunk(sparkle(address), note=note))
    with scratch.new_view() as v:
        (_, value), = v.scan_prefix(ITEMS)
    return value


def raw_cells(v):
    """Every live cell under the 10-byte key, by name, as the note of the chunk it holds."""
    return {CELL_NAMES[k]: memory_pb2.Chunk.FromString(value).note for k, value in v.scan_prefix(SHORT)}


def item_notes(v):
    """What a view reads of A, B and C by a point read ("-" for nothing), chunk_exists agreeing."""
    out = {}
    for address in (A, B, C):
        try:
            out[address] = v.read_chunk(*address).note
        except quorvane_rs.HvError as e:
            assert e.code == 5
            out[address] = "-"
        assert v.chunk_exists(*address) == (out[address] != "-")
    return out


# Each row: the items put before the view opens, the view's writes in order, and what it reads
# then: the notes of A, B and C, and the live cells under their 10-byte key.
VIEW_WRITES = [
    ("an item in the free short cell, then a raw deletion of that cell",
     [], [("item", A, "A"), ("raw delete", SHORT)],
     {A: "-", B: "-", C: "-"}, {}),
    ("an item in the free short cell, then a raw set of that cell to its twin's chunk",
     [], [("item", A, "A"), ("raw set", SHORT, B, "B raw")],
     {A: "-", B: "B raw", C: "-"}, {"short": "B raw"}),
    ("a raw deletion of a twin's short cell, then an item",
     [(C, "C")], [("raw delete", SHORT), ("item", A, "A")],
     {A: "A", B: "-", C: "-"}, {"full A": "A"}),
    ("a raw set of the free short cell to a twin's chunk, then an item",
     [], [("raw set", SHORT, B, "B raw"), ("item", A, "A")],
     {A: "A", B: "B raw", C: "-"}, {"short": "B raw", "full A": "A"}),
    ("an item beside a twin, then a raw deletion of the item's full key",
     [(B, "B")], [("item", A, "A"), ("raw delete", full_key(A))],
     {A: "-", B: "B", C: "-"}, {"short": "B"}),
    ("an item in the free short cell, then a twin beside it",
     [], [("item", C, "C"), ("item", A, "A")],
     {A: "A", B: "-", C: "C"}, {"short": "C", "full A": "A"}),
    ("a raw deletion of the empty short cell, then an item",
     [], [("raw delete", SHORT), ("item", A, "A")],
     {A: "A", B: "-", C: "-"}, {"short": "A"}),
    ("a raw deletion of an item's full key, then the item, the short cell free",
     [], [("raw delete", full_key(A)), ("item", A, "A")],
     {A: "A", B: "-", C: "-"}, {"short": "A"}),
    ("a raw deletion of an item's full key, then the item, a twin in the short cell",
     [(B, "B")], [("raw delete", full_key(A)), ("item", A, "A")],
     {A: "A", B: "B", C: "-"}, {"short": "B", "full A": "A"}),
]

LONG = (hv.Domain.from_id(0x0000000700000009), 0x0000000B0000000D)  # both low halves set


@pytest.mark.parametrize("meanwhile", ["InMemory", "Embedded alone", "Embedded beside a put of a long address"])
@pytest.mark.parametrize("what, before, writes, notes, cells", VIEW_WRITES, ids=[r[0] for r in VIEW_WRITES])
def test_a_view_commits_the_items_and_cells_it_reads(tmp_path, meanwhile, what, before, writes, notes, cells):
    stores = Stores(meanwhile.split()[0], tmp_path)
    for address, note in before:
        stores.store.put(memory.Chunk(sparkle(address), note=note))
    v = stores.store.new_mutable_view()
    for write in writes:
        if write[0] == "item":
            memory.new_terminal(*write[1], note=write[2]).produce(v)
        elif write[0] == "raw set":
            v.set(write[1], chunk_bytes(write[2], write[3]))
        else:
            v.delete(write[1])
    expected = dict(notes)
    if meanwhile.endswith("long address"):
        stores.store.put(memory.Chunk(sparkle(LONG), note="long"))
        expected[LONG] = "long"
    assert (item_notes(v), raw_cells(v)) == (notes, cells)
    v.commit()
    v.discard()
    del v
    for _ in range(2):
        for address, note in expected.items():
            assert reads(stores.store, address) == answers(note), (address, note)
        with stores.store.new_view() as r:
            assert raw_cells(r) == cells
        assert stores.store.item_count() == sum(n != "-" for n in expected.values())
        stores.reopen()


# ---- a view's raw write of one cell never costs another writer's chunk: the view stages A
# through a producer into the free short cell, and may write another cell raw; meanwhile another
# writer writes B, which lands in that short cell, free in the store


def other_put(store, address, note):
    store.put(memory.Chunk(sparkle(address), note=note))


def other_mem_set_terminal(store, address, note):
    store.mem_set(memory.new_terminal(*address, note=note))


def other_mem_set_learner(store, address, note):
    store.mem_set(memory.new_learner(*address, note=note))


def other_view(store, address, note):
    w = store.new_mutable_view()
    memory.new_terminal(*address, note=note).produce(w)
    w.commit()
    w.discard()


def other_delete_then_put(store, address, note):
    store.delete(*address)
    store.put(memory.Chunk(sparkle(address), note=note))


OTHER_WRITES = [other_put, other_mem_set_terminal, other_mem_set_learner, other_view, other_delete_then_put]


@pytest.mark.parametrize("raw", ["nothing raw", "a raw set of C's full key", "a raw deletion of C's full key"])
@pytest.mark.parametrize("other", OTHER_WRITES, ids=[f.__name__ for f in OTHER_WRITES])
def test_a_views_raw_write_of_another_cell_never_costs_the_other_writers_chunk(embedded, other, raw):
    if raw == "a raw deletion of C's full key":
        other_put(embedded.store, A, "A0")  # takes the short cell: C goes to its full key
        other_put(embedded.store, C, "C")
        embedded.store.delete(*A)
    v = embedded.store.new_mutable_view()
    memory.new_terminal(*A, note="A staged").produce(v)  # into the free short cell
    expected = {A: "A staged", B: "B other", C: "-"}
    if raw == "a raw set of C's full key":
        v.set(full_key(C), chunk_bytes(C, "C raw"))
        expected[C] = "C raw"
    elif raw == "a raw deletion of C's full key":
        v.delete(full_key(C))
    other(embedded.store, B, "B other")  # into the short cell, free in the store
    assert embedded.store.get(*B).note == "B other"
    v.commit()
    v.discard()
    del v
    for _ in range(2):
        for address, note in expected.items():
            assert reads(embedded.store, address) == answers(note), (address, note)
        with embedded.store.new_view() as r:
            for address in (A, B):
                assert memory.first_picked(r, memory.nns(memory.with_sparkle(*address))).note == expected[address]
        embedded.reopen()


# A raw deletion of an item's full key leaves it the item's: the view's later write of the item
# goes there when another writer has taken the short cell by the commit.
def test_an_items_full_key_deleted_raw_takes_its_later_write_when_another_writer_took_the_short_cell(embedded):
    v = embedded.store.new_mutable_view()
    v.delete(full_key(A))
    memory.new_terminal(*A, note="A").produce(v)  # into the free short cell
    assert raw_cells(v) == {"short": "A"}
    other_put(embedded.store, C, "C")  # into the short cell, free in the store
    v.commit()
    v.discard()
    del v
    for _ in range(2):
        with embedded.store.new_view() as r:
            assert raw_cells(r) == {"short": "C", "full A": "A"}
        for address, note in {A: "A", B: "-", C: "C"}.items():
            assert reads(embedded.store, address) == answers(note), (address, note)
        embedded.reopen()


# Each row: what the destination holds before (address -> note), what the source holds.
EXPORTS = [
    ("destination holds A in the short cell", {0: "dest A"}, {1: "src B"}),
    ("destination holds A and B in its full key", {0: "dest A", 1: "dest B"}, {1: "src B", 2: "src C"}),
    ("destination holds B in its full key only", {0: "dest A", 1: "dest B", "delete": 0}, {0: "src A", 2: "src C"}),
    ("source holds twins in both cells", {}, {0: "src A", 1: "src B"}),
]


@pytest.mark.parametrize("what, dest_rows, source_rows", EXPORTS, ids=[e[0] for e in EXPORTS])
@pytest.mark.parametrize("what_pair, a, b, c", PAIRS, ids=PAIR_IDS)
def test_export_writes_each_item_by_its_address(embedded, what, dest_rows, source_rows, what_pair, a, b, c):
    addresses = (a, b, c)
    model = {x: "-" for x in addresses}
    for i, note in ((i, n) for i, n in dest_rows.items() if i != "delete"):
        embedded.store.put(memory.Chunk(sparkle(addresses[i]), note=note), enable_semantic_indexing=True)
        model[addresses[i]] = note
    if "delete" in dest_rows:
        embedded.store.delete(*addresses[dest_rows["delete"]])
        model[addresses[dest_rows["delete"]]] = "-"
    source = memory.InMemory(1)
    for i, note in source_rows.items():
        source.put(memory.Chunk(sparkle(addresses[i]), note=note), enable_semantic_indexing=True)
        model[addresses[i]] = note
    with source.new_view() as v:
        source_cells = len(v.scan_prefix(b""))
    assert memory.export(source, embedded.store) == source_cells
    check(embedded, model)
    for address, note in model.items():
        if note != "-":
            with embedded.store.new_view() as v:
                found = memory.first_picked(v, memory.nns(memory.with_sparkle(*address)))
            assert found.note == note


def test_two_sessions_exported_into_one_store(embedded):
    sessions = [memory.InMemory(1), memory.InMemory(1)]
    for pod in range(1000):
        sessions[pod // 500].put(memory.Chunk(hv.Sparkle(1, "", pod), note=f"pod {pod}"))
    for s in sessions:
        with s.new_view() as v:
            cells = len(v.scan_prefix(b""))
        assert memory.export(s, embedded.store) == cells
    assert embedded.store.item_count() == 1000
    check(embedded, {("", pod): f"pod {pod}" for pod in range(0, 1000, 37)}, whole=False)
    assert cells_by_note(embedded.store) == {f"pod {pod}": 1 for pod in range(1000)}
    assert embedded.store.get("", 0).note == "pod 0"
