"""_train_parse_response: a serialised parser answer trained into an in-process store."""
import random

import pytest

import quorvane_rs
from quorvane_rs import hv, memory
from quorvane_rs.api.v1 import hv_pb2, nlp_pb2

from alarms import intervals, interrupted, store_read, ticking
from memtest import ITEMS, clear_acting_once

ENGLISH, CHINESE, FRENCH = nlp_pb2.Language.EN, nlp_pb2.Language.ZH, nlp_pb2.Language.FR
ROOT, NSUBJ = 36, 1  # dependency labels
NOUN, VERB, ADJ, DET = 1, 3, 4, 7  # universal parts of speech
EN_POOL = hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, "en/pool")
ZH_POOL = hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, "zh/pool")


def token(idx, head, deprel, text, lemma, upos):
    t = nlp_pb2.TokenProto(this_idx=idx, head_idx=head, deprel=deprel, text=text, lemma=lemma)
    t.feats.upos = upos
    t.feats.deprel = deprel
    return t


def sentence(lang, tokens):
    return nlp_pb2.SentenceProto(lang=lang, tokens=tokens)


def response(*sentences):
    return nlp_pb2.ParseResponse(sentences=sentences).SerializeToString()


DOGS_BARK = [token(1, 2, NSUBJ, "Dogs", "dog", NOUN), token(2, 0, ROOT, "bark", "bark", VERB)]
# Each word heads the other: no path reaches the root.
CYCLE = [token(1, 2, NSUBJ, "a", "a", NOUN), token(2, 1, NSUBJ, "b", "b", VERB)]


def test_empty_response_writes_nothing():
    store = memory.InMemory()
    assert quorvane_rs._train_parse_response(store, response()) == (0, 0)
    assert store.item_count() == 0


def test_trains_sentences_and_counts_failed_trees():
    store = memory.InMemory()
    trained = quorvane_rs._train_parse_response(
        storage=store, parse_response=response(sentence(ENGLISH, DOGS_BARK), sentence(ENGLISH, CYCLE)))
    assert trained == (1, 1)
    after_one = store.item_count()
    assert after_one > 0
    # Failed trees alone still write the language's sentinels and its pool.
    other = memory.InMemory()
    assert quorvane_rs._train_parse_response(other, response(sentence(ENGLISH, CYCLE))) == (0, 1)
    assert 0 < other.item_count() < after_one


@pytest.mark.parametrize(
    "data, text",
    [
        (b"\x0a", "decode ParseResponse: "),  # a field with its length cut off
        (b"\x0a\x02\x08", "decode ParseResponse: "),
    ],
)
def test_undecodable_bytes_raise_value_error_before_the_store_is_examined(data, text):
    with pytest.raises(ValueError) as info:
        quorvane_rs._train_parse_response(None, data)
    assert str(info.value).startswith(text)
    assert len(str(info.value)) > len(text)


def test_a_store_in_use_by_a_call_under_way_is_busy_not_of_another_type(tmp_path):
    # A signal handler runs between the batches an Embedded's clear deletes, the store held by the
    # clear: a training it starts there (once a view opened before the clear shows it part way)
    # is refused as the store's borrow refuses any other call.
    store = memory.Embedded(1, str(tmp_path / "store"), 0)
    source = memory.InMemory(1)
    for i in range(20000):  # some twenty batches to delete, each followed by an ask
        source.put(memory.Chunk(hv.Sparkle(1, "d", f"p{i}")), disable_id_indexing=True)
    memory.export(source, store)
    seen = []

    def train(probe):
        try:
            seen.append(quorvane_rs._train_parse_response(store, response(sentence(ENGLISH, DOGS_BARK))))
        except Exception as e:
            seen.append((type(e), str(e), getattr(e, "__notes__", None)))

    def part_way(probe):
        items = [k for k, _ in probe.scan_prefix(ITEMS)]
        return lambda: not probe.key_exists(items[0]) and probe.key_exists(items[-1])

    assert clear_acting_once(store, lambda: memory.export(source, store), part_way, train, every=0.0005) is None
    assert seen == [(RuntimeError, "Already mutably borrowed", ["while processing 'storage'"])]
    assert store.item_count() == 0
    # Once the clear is over, the store trains.
    assert quorvane_rs._train_parse_response(store, response(sentence(ENGLISH, DOGS_BARK))) == (1, 0)


def test_storage_must_be_a_store():
    with pytest.raises(TypeError) as info:
        quorvane_rs._train_parse_response(object(), response())
    assert info.value.__notes__ == ["while processing 'storage'"]


@pytest.mark.parametrize("lang", [FRENCH, nlp_pb2.Language.ES, nlp_pb2.Language.JA, nlp_pb2.Language.UNSET, 9, -1])
def test_sentences_of_unconfigured_languages_alone_write_nothing(lang):
    store = memory.InMemory()
    data = nlp_pb2.ParseResponse()
    for _ in range(2):
        data.sentences.add(lang=lang, tokens=DOGS_BARK)  # raw values outside the enum stay as they are
    assert quorvane_rs._train_parse_response(store, data.SerializeToString()) == (0, 2)
    assert store.item_count() == 0


def test_store_held_by_a_view_is_reported_as_hv_error():
    store = memory.InMemory()
    view = store.new_view()
    try:
        with pytest.raises(quorvane_rs.HvError) as info:
            quorvane_rs._train_parse_response(store, response(sentence(CHINESE, DOGS_BARK)))
        assert (info.value.code, info.value.message) == (9, "store is locked by an open view")
    finally:
        view.discard()


def dogs_bark_entity(members):
    s = sentence(ENGLISH, DOGS_BARK)
    s.entities.add(ner=1, text="Dogs", members=members)
    return s


@pytest.mark.parametrize("member", [3, 4, 5, 100, 2**31 - 1, -2**31])
def test_an_entity_member_outside_the_sentence_fails_that_sentence(member):
    data = response(dogs_bark_entity([1, member]))
    store = memory.InMemory()
    assert quorvane_rs._train_parse_response(store, data) == (0, 1)
    # The store works on: the well-formed entity trains.
    assert quorvane_rs._train_parse_response(store, response(dogs_bark_entity([1]))) == (1, 0)


@pytest.mark.parametrize("tokens", [
    [token(1, 0, ROOT, "a", "a", VERB), token(2, 9, NSUBJ, "b", "b", NOUN)],        # head beyond the sentence
    [token(1, 0, ROOT, "a", "a", VERB), token(2, -2**31, NSUBJ, "b", "b", NOUN)],   # most negative head
    [token(1, 0, ROOT, "a", "a", VERB), token(40, 1, NSUBJ, "b", "b", NOUN)],       # a leaf naming no token
    # Word 1 names position 3 as its own: the word there is walked in its place, and its own
    # this_idx must name a token as well.
    *[[token(3, 2, NSUBJ, "a", "a", DET), token(2, 0, ROOT, "b", "b", VERB), token(own, 0, NSUBJ, "c", "c", ADJ)]
      for own in (0, -1, -99, 4)],
], ids=["head", "negative-head", "leaf-this_idx", *[f"walked-this_idx-{own}" for own in (0, -1, -99, 4)]])
def test_an_index_outside_the_sentence_fails_that_sentence_only(tokens):
    store = memory.InMemory()
    data = response(sentence(ENGLISH, DOGS_BARK), sentence(ENGLISH, tokens), sentence(ENGLISH, DOGS_BARK))
    assert quorvane_rs._train_parse_response(store, data) == (2, 1)


def test_an_interrupt_ends_a_long_training_and_keeps_what_was_done():
    # The same sentence over and over: its chunks are found after the first time and its
    # pattern goes to the same pool members, so any prefix leaves the store of one sentence.
    once = memory.InMemory()
    quorvane_rs._train_parse_response(once, response(sentence(ENGLISH, DOGS_BARK)))

    # The interrupt comes at an ask of the training once it has written; a training that ended
    # before is made again, over the same store.
    store = memory.InMemory()
    many = response(*[sentence(ENGLISH, DOGS_BARK)] * 1000)
    interrupted(lambda: quorvane_rs._train_parse_response(store, many),
                ready=lambda: store_read(store) and store.item_count() > 0)
    # Whole sentences, with their pools flushed.
    assert store.item_count() == once.item_count()
    # The store takes further work.
    assert quorvane_rs._train_parse_response(store, response(sentence(ENGLISH, DOGS_BARK))) == (1, 0)
    assert store.item_count() == once.item_count()


def the(noun):
    return sentence(ENGLISH, [token(1, 2, NSUBJ, "the", "the", DET), token(2, 0, ROOT, noun, noun, NOUN)])


@pytest.fixture(params=["InMemory", "Embedded"])
def new_store(request, tmp_path):
    """Makes fresh stores of model 1 of the kind under test."""
    made = []

    def make():
        made.append(memory.InMemory(1) if request.param == "InMemory"
                    else memory.Embedded(1, str(tmp_path / f"store{len(made)}"), 0))
        return made[-1]
    return make


def stored_pool(store):
    """The English pool's load and its trained members' (id, age)."""
    with store.new_view() as v:
        pool = memory.load_learner_pool(v, EN_POOL)
    return pool.load(), [(i, m.age()) for i, m in pool.member_iter() if m.age()]


@pytest.mark.parametrize("nouns, load", [(["cat", "cat"], 22), (["cat", "dog"], 22)])
def test_a_call_continues_the_stored_pool(new_store, nouns, load):
    one = new_store()
    assert quorvane_rs._train_parse_response(one, response(*map(the, nouns))) == (len(nouns), 0)
    calls = new_store()
    for noun in nouns:
        assert quorvane_rs._train_parse_response(calls, response(the(noun))) == (1, 0)
    assert stored_pool(calls) == stored_pool(one)
    assert stored_pool(calls)[0] == load
    assert calls.item_count() == one.item_count()


def test_a_full_pool_ends_the_call_and_keeps_what_the_sentences_before_it_taught():
    # The built-in English pool stored with every member full but member 0, which takes what two
    # sentences of new nouns teach it and refuses the third's new patterns. (A later call stopping
    # at the same sentence is the C++ suite's: each call here reads and writes 65,536 members.)
    pool = hv.LearnerPool(1, EN_POOL, 65536)
    pool.init()
    meta = hv_pb2.LearnerPoolProto.FromString(pool.to_proto_bytes())
    members = [m for _, m in pool.member_iter()]
    for m in members[1:]:
        m.bundle_multiple(hv.Sparkle(1, "full", "x"), 16)
    cells = [memory.Chunk(hv.Sparkle(1, EN_POOL, hv.p0()), extra=meta)] + [memory.Chunk(m) for m in members[1:]]

    def almost_full():
        store = memory.InMemory(1)
        for c in cells:
            store.put(c, disable_id_indexing=True)
        return store

    def member_zero(store):  # the only member that can change, as stored
        code = store.get(EN_POOL, members[0].pod()).code
        return code.age(), code.proto_bytes()

    store, alone = almost_full(), almost_full()
    with pytest.raises(quorvane_rs.HvError) as info:
        quorvane_rs._train_parse_response(store, response(*map(the, ["n0", "n1", "n2", "n3"])))
    assert (info.value.code, info.value.message) == (
        quorvane_rs.REASON_RESOURCE_EXHAUSTED, "LearnerPool saturated: all 65536 members full")
    # What the first two sentences alone leave, pool included; nothing of the third or the fourth.
    assert quorvane_rs._train_parse_response(alone, response(the("n0"), the("n1"))) == (2, 0)
    assert contents(store) == contents(alone)
    assert member_zero(store) == member_zero(alone)
    assert member_zero(store)[0] == 22  # the two sentences' 11 bundles each
    assert store.item_count() == alone.item_count()
    assert [store.exists("", n) for n in ("n0", "n1", "n2", "n3")] == [True, True, False, False]


def test_a_stored_pool_of_other_dimensions_is_refused(new_store):
    store = new_store()
    meta = hv_pb2.LearnerPoolProto.FromString(hv.LearnerPool(1, EN_POOL, 16).to_proto_bytes())
    store.put(memory.Chunk(hv.Sparkle(1, EN_POOL, hv.p0()), extra=meta), disable_id_indexing=True)
    with pytest.raises(quorvane_rs.HvError) as info:
        quorvane_rs._train_parse_response(store, response(the("cat")))
    assert (info.value.code, info.value.message) == (
        9, "continue stored pool en/pool: pool metadata mismatch: total: stored 16 vs resident 65536")
    assert store.item_count() == 1


def without_feats(t):
    t.ClearField("feats")
    return t


# Sentences the parser sent that cannot be trained.
UNTRAINABLE = {
    "French": sentence(FRENCH, DOGS_BARK),
    "raw 9": sentence(9, DOGS_BARK),
    "dependent without feats": sentence(ENGLISH, [without_feats(token(1, 2, NSUBJ, "Dogs", "dog", NOUN)),
                                                  token(2, 0, ROOT, "bark", "bark", VERB)]),
    # Walked after its dependent, whose training must not reach the pool.
    "root word without feats": sentence(ENGLISH, [token(1, 2, NSUBJ, "Dogs", "dog", NOUN),
                                                  without_feats(token(2, 0, ROOT, "bark", "bark", VERB))]),
}
ROLES = ["feats", "edge", "entity", "token", "out", "begin", "obs", "in", "in-mark", "up"]


def contents(store):
    """Every chunk in the trainer's domains but the pools' and in the words' domain: (domain, id,
    note, extra)."""
    names = [f"{label}/{role}" for label in ("en", "zh", "fr", "es", "ja", "") for role in ROLES]
    domains = [hv.Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, n) for n in names] + [""]
    return [(str(d), str(c.id), c.note, c.extra)
            for d in domains for c in store.mem_get(memory.by_item_domain(d))]


@pytest.mark.parametrize("bad", UNTRAINABLE.values(), ids=UNTRAINABLE.keys())
def test_a_sentence_the_parser_left_untrainable_fails_alone(new_store, bad):
    good = [sentence(ENGLISH, DOGS_BARK), the("cat"), sentence(CHINESE, DOGS_BARK), the("dog")]
    alone = new_store()
    assert quorvane_rs._train_parse_response(alone, response(*good)) == (4, 0)
    store = new_store()
    # Among the sentences of its call, and as the last one.
    assert quorvane_rs._train_parse_response(store, response(good[0], bad, *good[1:], bad)) == (4, 2)
    # Every good sentence trained; the pools flushed as without the bad sentence, which left
    # nothing behind.
    chunks = contents(store)
    assert chunks == contents(alone)
    assert len(chunks) > 40
    pool = stored_pool(store)
    assert pool == stored_pool(alone)
    assert pool[0] == 33  # the English sentences' bundles
    assert store.item_count() == alone.item_count()


INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def index_value(rng, n):
    """An index for a sentence of n words: half the time one of -n..n (the words 1..n, heads and
    members 0..n, phrases -n..0), else one at the ends of or outside those ranges."""
    if rng.random() < 0.5:
        return rng.randint(-n, n)
    return rng.choice([0, 1, -1, -99, n, n + 1, -n - 1, INT32_MIN, INT32_MAX, rng.randint(INT32_MIN, INT32_MAX)])


def fuzz_fields(rng, message, n, share, keep=()):
    """Gives each field of `message` but those in `keep`, with probability `share`, a random or
    edge value: indices and enum values alike for integers, lists of indices for repeated ones;
    a message field is cleared or has its own fields given values."""
    for field in message.DESCRIPTOR.fields:
        if field.name in keep or rng.random() >= share:
            continue
        if field.type == field.TYPE_MESSAGE:
            if rng.random() < 0.3:
                message.ClearField(field.name)
            else:
                getattr(message, field.name).SetInParent()
                fuzz_fields(rng, getattr(message, field.name), n, 0.5)
        elif field.is_repeated:
            getattr(message, field.name)[:] = [index_value(rng, n) for _ in range(rng.randint(0, 3))]
        elif field.type == field.TYPE_BOOL:
            setattr(message, field.name, rng.random() < 0.5)
        elif field.type == field.TYPE_STRING:
            setattr(message, field.name, rng.choice(["", "x", "\u0130stanbul", "\u039f\u03a3"]))
        elif field.type == field.TYPE_FIXED64:
            setattr(message, field.name, rng.choice([0, 1, 2**64 - 1, rng.getrandbits(64)]))
        else:
            setattr(message, field.name, index_value(rng, n))


def fuzzed_sentence(rng, lang, mark):
    """A well-formed sentence of 2 to 6 words with entities, some words left outside its tree as
    root words without dependents, whose fields are then given random and edge values. Every
    word keeps in its lemma or its text a word of its own beginning with `mark`, so that the
    word chunks show whether the sentence was trained."""
    n = rng.randint(2, 6)
    order = rng.sample(range(1, n + 1), n)
    inside = rng.randint(2, max(2, n - 1))
    heads = ({order[0]: 0} | {w: rng.choice(order[:k]) for k, w in enumerate(order[1:inside], 1)}
             | {w: 0 for w in order[inside:]})
    tokens = []
    for i in range(1, n + 1):
        word = f"{mark}w{i}"
        lemma, text = rng.choice([(word, word.upper()), (word, ""), ("", word + "\u00df")])
        t = token(i, heads[i], ROOT if i == order[0] else rng.choice([NSUBJ, 5, 8]), text, lemma, rng.randint(1, 17))
        fuzz_fields(rng, t, n, 0.05, keep=("lemma", "text"))
        tokens.append(t)
    # A word naming another's position as its own, whose phrase then holds the word there in its
    # place, and that word with a random or edge this_idx.
    if rng.random() < 0.7:
        other = rng.randint(1, n)
        rng.choice(tokens).this_idx = other
        if rng.random() < 0.7:
            tokens[other - 1].this_idx = index_value(rng, n)
    s = sentence(lang, tokens)
    for _ in range(rng.randint(0, 2)):
        first = rng.randint(1, n)
        e = s.entities.add(ner=rng.randint(1, 18), text="e", members=range(first, rng.randint(first, n) + 1))
        fuzz_fields(rng, e, n, 0.15)
    return s


def words(s):
    """The words a trained sentence leaves in the words' domain, lower-cased first words too."""
    return {w for t in s.tokens for w in (t.lemma, t.text, t.text.lower()) if w}


def pool_chunks(store):
    """Every chunk of the English and Chinese pools as stored: the pool's record and each trained
    member's learner."""
    return [(str(c.id), c.extra, c.code.proto_bytes())
            for domain in (EN_POOL, ZH_POOL) for c in store.mem_get(memory.by_item_domain(domain))]


# Sentences of random and edge values among good ones: whatever they carry, each one trains or
# fails alone, and a failed one leaves nothing of itself behind, in the pools neither.
def test_fuzzed_sentences_fail_alone_or_train(new_store):
    store = new_store()
    seed = 77 if isinstance(store, memory.Embedded) else 72  # a draw of its own for each store
    rng = random.Random(seed)
    good = [sentence(ENGLISH, DOGS_BARK), the("cat"), sentence(CHINESE, DOGS_BARK), the("dog")]
    fuzzed = [fuzzed_sentence(rng, rng.choice([ENGLISH, CHINESE]), f"f{seed}s{i}") for i in range(120)]
    # A good sentence first, last and after every six fuzzed ones.
    sentences = [s for k in range(0, 120, 6) for s in [good[k // 6 % 4], *fuzzed[k:k + 6]]] + good[:1]
    data = response(*sentences)
    trained, failed = quorvane_rs._train_parse_response(store, data)
    # A fuzzed sentence failed when none of its words is there: a trained sentence walks at
    # least one of its words, and a failed one leaves nothing.
    fuzzed_failed = [f for f in fuzzed if not any(store.exists("", w) for w in words(f))]
    assert (trained, failed) == (len(sentences) - len(fuzzed_failed), len(fuzzed_failed))
    assert 20 < len(fuzzed_failed) < len(fuzzed) - 20  # many of either, for the comparison below
    # The store is that of the same call without the failed sentences, pools included.
    without = new_store()
    kept = [s for s in sentences if all(s is not f for f in fuzzed_failed)]
    assert quorvane_rs._train_parse_response(without, response(*kept)) == (len(kept), 0)
    chunks = contents(store)
    assert chunks == contents(without)
    assert pool_chunks(store) == pool_chunks(without)
    assert store.item_count() == without.item_count()
    # The good sentences' lemmas are there, whatever failed.
    assert all(store.exists("", t.lemma) for s in good for t in s.tokens)
    # Bytes that do not decode touch nothing: the response cut inside its last sentence, and
    # with a field whose length is missing.
    for bad in (data[:-1], data + b"\x0a"):
        with pytest.raises(ValueError, match="^decode ParseResponse: "):
            quorvane_rs._train_parse_response(store, bad)
    assert contents(store) == chunks


def test_a_signal_handler_trains_another_store_as_alone_and_not_the_one_in_training():
    # A training asks for an interrupt between its sentences, where a signal handler may train
    # too: a training of the same store would continue the pool as stored before this call and
    # lose what one of the two learned, so it is refused before it writes anything. The refusal
    # is the same for both kinds of store; a training costs an embedded one several times more.
    new_store = memory.InMemory
    nouns = [the(f"n{i}") for i in range(8)]
    alone, other_alone = new_store(), new_store()
    assert quorvane_rs._train_parse_response(alone, response(*nouns)) == (8, 0)
    assert quorvane_rs._train_parse_response(other_alone, response(the("zebra"))) == (1, 0)
    nested, others = [], []

    def handler(signum, frame):
        # Only while the call is under way (it wrote its sentinels and not yet its pool), and
        # not from the asks of the handler's own training (alarms.ticking).
        if store.item_count() == 0 or store.exists(EN_POOL, hv.p0()):
            return
        try:
            nested.append(quorvane_rs._train_parse_response(store, response(the("zebra"))))
        except quorvane_rs.HvError as e:
            nested.append((e.code, e.message))
        if not others:
            others.append(quorvane_rs._train_parse_response(other, response(the("zebra"))))

    # New stores, and alarms twice as frequent, while a training ended before an alarm came in it.
    for every in intervals(0.0005):
        store, other = new_store(), new_store()
        with ticking(handler, every):
            trained = quorvane_rs._train_parse_response(store, response(*nouns))
        if nested:
            break
    assert trained == (8, 0)
    assert nested and set(nested) == {(9, "store is being trained by another call")}
    assert others == [(1, 0)]

    def pool_cells(s):  # the pool's sentinel and its trained members, as stored
        return [(str(c.id), c.extra, c.code.proto_bytes()) for c in s.mem_get(memory.by_item_domain(EN_POOL))]
    for got, want in ((store, alone), (other, other_alone)):
        assert pool_cells(got) == pool_cells(want)
        assert contents(got) == contents(want)
        assert got.item_count() == want.item_count()
