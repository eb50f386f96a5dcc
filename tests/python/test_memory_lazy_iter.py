"""memory.lazy_selector_iter: lazy pairs of chunk and metadata, clean and failed ends, the
argument checks, cancellation of an abandoned iteration, and the views it reads."""
import gc
import sys

import pytest

import quorvane_rs
from quorvane_rs import hv, memory

from alarms import in_a_call, interrupted, raiser, ticking
from memtest import assert_stopped, on_other_thread, spark, unraisable_reports

SCANNED = "view is being scanned"


@pytest.fixture
def store():
    s = memory.InMemory()
    for word in ("apple", "banana", "cherry"):
        s.put(memory.Chunk(spark(word, "fruits"), note=word))
    return s


def notes(pairs):
    return [c.note for c, _ in pairs]


class TestIteration:
    def test_no_picks(self, store):
        with store.new_view() as v:
            it = memory.lazy_selector_iter(v, memory.by_item_key("fruits", "fig"))
            assert type(it) is memory.SelectorIterator and iter(it) is it
            assert repr(it) == "SelectorIterator(active)"
            with pytest.raises(StopIteration):
                next(it)
            assert repr(it) == "SelectorIterator(exhausted)"
            with pytest.raises(StopIteration):
                next(it)

    def test_pairs_with_metadata(self, store):
        with store.new_view() as v:
            (c, e), = memory.lazy_selector_iter(v, memory.by_item_key("fruits", "banana"))
            assert type(c) is memory.Chunk and c.note == "banana" and c.code.equal(spark("banana", "fruits"))
            assert type(e) is memory.SelectorExtra and (e.idx, e.weight) == (0, 0)
            pairs = list(memory.lazy_selector_iter(v, memory.by_item_domain("fruits")))
        assert sorted(notes(pairs)) == ["apple", "banana", "cherry"]

    def test_nns_ranks_with_positions_and_weights(self, store):
        members = [spark(w, "fruits") for w in ("apple", "banana", "cherry")]
        store.put(memory.Chunk(hv.Set(hv.Seed128(hv.Domain("baskets"), hv.Pod("b")), *members)))
        with store.new_view() as v:
            pairs = list(memory.lazy_selector_iter(v, memory.nns(memory.set_members(memory.by_item_key("baskets", "b")))))
        assert [e.idx for _, e in pairs] == [0, 1, 2]
        weights = [e.weight for _, e in pairs]
        assert weights == sorted(weights, reverse=True) and min(weights) >= 8
        assert sorted(notes(pairs)) == ["apple", "banana", "cherry"]

    def test_steps_are_lazy(self, store):
        with store.new_view() as v:
            it = memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
            first, _ = next(it)
            assert repr(it) == "SelectorIterator(active)"
            rest = notes(it)
        assert sorted([first.note] + rest) == ["apple", "banana", "cherry"]

    def test_aborted_is_a_clean_end(self, store):
        with store.new_view() as v:
            pairs = list(memory.lazy_selector_iter(v, memory.range_sel(memory.by_item_domain("fruits"), 0, 2)))
        assert len(pairs) == 2

    def test_an_error_is_raised_once_after_the_last_pick(self, store):
        j = memory.joiner(memory.by_item_key("fruits", "apple"), memory.by_item_key("fruits", "fig"))
        with store.new_view() as v:
            it = memory.lazy_selector_iter(v, j)
            assert next(it)[0].note == "apple"
            with pytest.raises(quorvane_rs.HvError) as info:
                next(it)
            assert (info.value.code, info.value.message) == (5, "nothing picked")
            assert repr(it) == "SelectorIterator(exhausted)"
            with pytest.raises(StopIteration):
                next(it)

    def test_a_stop_in_the_selection_is_raised_then_the_iteration_ends(self):
        store = memory.InMemory(4)
        with store.new_view() as v:
            it = memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
            with pytest.raises(BaseException) as info:
                next(it)
            assert_stopped(info.value, "ItemMemoryKey: unsupported model Model256m14bit")
            with pytest.raises(StopIteration):
                next(it)

    def test_a_selector_passing_no_metadata_would_give_none(self, store):
        # Every selector of the module passes metadata; with_chunks gives its position.
        with store.new_view() as v:
            pairs = list(memory.lazy_selector_iter(v, memory.with_chunks(*[memory.Chunk(spark(w)) for w in "abc"])))
        assert [(e.idx, e.weight) for _, e in pairs] == [(0, 0), (1, 0), (2, 0)]


class TestArguments:
    def test_order_of_checks(self, store):
        s = memory.by_item_domain("fruits")
        memory.nns(s)
        with pytest.raises(ValueError) as info:
            memory.lazy_selector_iter(42, s)
        assert str(info.value) == "Selector already consumed (passed to nns or similar)"
        s = memory.by_item_domain("fruits")
        with pytest.raises(ValueError) as info:
            memory.lazy_selector_iter(42, s)
        assert str(info.value) == "expected SubstrateView or MutableSubstrateView"
        with pytest.raises(ValueError):
            memory.nns(s)  # consumed even though the view was refused
        for opener in (store.new_view, store.new_mutable_view):
            v = opener()
            v.discard()
            with pytest.raises(ValueError) as info:
                memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
            assert str(info.value) == "view already discarded"
        with pytest.raises(TypeError):
            memory.lazy_selector_iter(store.new_view(), memory.new_terminal("d", "p"))

    def test_other_thread(self, store):
        with store.new_view() as v:
            it = memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
            err = on_other_thread(lambda: next(it))
            assert_stopped(err, "quorvane_rs::memory::iter::PySelectorIterator is unsendable, but sent to another thread")
            assert len(list(it)) == 3


class TestRelease:
    def test_break_unwinds_and_leaves_the_view_usable(self, store):
        with store.new_view() as v:
            for c, _ in memory.lazy_selector_iter(v, memory.by_item_domain("fruits")):
                break
            assert v.chunk_exists("fruits", "apple")
            assert len(list(memory.lazy_selector_iter(v, memory.by_item_domain("fruits")))) == 3
        # Every lock went with the view and the iterators.
        with store.new_mutable_view() as m:
            m.set(b"k", b"v")

    def test_the_view_object_lives_as_long_as_the_iterator(self, store):
        v = store.new_view()
        base = sys.getrefcount(v)
        it = memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
        assert sys.getrefcount(v) == base + 1
        next(it)
        del it
        gc.collect()
        assert sys.getrefcount(v) == base
        v.discard()

    def test_discarding_the_view_does_not_disturb_a_suspended_iteration(self, store):
        v = store.new_view()
        it = memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
        first = next(it)[0].note
        v.discard()
        assert repr(v) == "SubstrateView(discarded)"
        assert len([first] + notes(it)) == 3
        # The store's lock went with the iteration's share of the view.
        with store.new_mutable_view():
            pass

    def test_abandoned_iterators_leave_nothing_behind(self, store):
        """Iterators dropped in every state: nothing of their stacks stays mapped, and every
        view they held goes."""
        def abandon(state):
            with store.new_view() as v:
                it = memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
                for _ in range(state):
                    next(it, None)
                # An iterator left in a reference cycle goes with the collector.
                holder = [it]
                holder.append(holder)

        for state in range(5):
            abandon(state)
        gc.collect()
        before = mapped_kib()
        for i in range(600):
            abandon(i % 5)
        gc.collect()
        # 600 stacks of 512 KiB would map 300 MiB.
        assert mapped_kib() - before < 32 * 1024
        with store.new_mutable_view():
            pass

    @pytest.mark.parametrize("then", ["the view writes", "the view is discarded", "another iterator goes"])
    def test_iterations_released_elsewhere_unwind_here(self, store, then):
        """An iterator released on another thread: its selection unwinds on the view's thread at
        the next write through the view, the view's discard or another iterator's release, and
        its stack goes with it."""
        def abandon_one(i):
            v = store.new_mutable_view() if then == "the view writes" else store.new_view()
            holder = [memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))]
            next(holder[0])
            if then == "the view writes":
                assert on_other_thread(holder.clear) is None
                v.set(b"k", str(i).encode())
                v.__exit__(None, None, None)
            elif then == "the view is discarded":
                assert on_other_thread(holder.clear) is None
                v.discard()
            else:
                other = memory.lazy_selector_iter(v, memory.by_item_domain("fruits"))
                next(other)
                v.discard()
                assert on_other_thread(holder.clear) is None
                with pytest.raises(quorvane_rs.HvError):
                    store.new_mutable_view()  # the other iteration holds the view
                del other

        with unraisable_reports() as reports:
            for i in range(3):
                abandon_one(i)
            gc.collect()
            before = mapped_kib()
            for i in range(64):
                abandon_one(i)
            gc.collect()
        # 64 stacks of 512 KiB would map 32 MiB.
        assert mapped_kib() - before < 16 * 1024
        assert reports == ["RuntimeError: quorvane_rs::memory::iter::PySelectorIterator is unsendable, "
                           "but is being dropped on another thread"] * 67
        with store.new_mutable_view() as w:
            assert w.get(b"k") == (b"63" if then == "the view writes" else None)


class TestSignals:
    """A step's asks for an interrupt run the signal handlers between the units of its work."""

    @pytest.fixture
    def words(self):
        s = memory.InMemory()
        for i in range(1000):
            s.put(memory.Chunk(spark(f"w{i}", "words"), note=f"w{i}"))
        return s

    @staticmethod
    def search(n):
        return memory.nns(memory.with_chunks(*[memory.Chunk(spark(f"w{i % 1000}", "words")) for i in range(n)]))

    def test_handlers_that_raise_nothing_leave_the_steps_as_they_are(self, words):
        with words.new_view() as v:
            want = [(c.note, e.idx, e.weight) for c, e in memory.lazy_selector_iter(v, self.search(3000))]
        seen, it = [], None

        def handler(signum, frame):
            # Another iteration, run by the handler while a step of the first one waits (or
            # between two of its steps), and not from the asks of its own (alarms.ticking).
            stepping = in_a_call(lambda: repr(it))
            with words.new_view() as v:
                seen.append((stepping, notes(memory.lazy_selector_iter(v, memory.by_item_key("words", "w7")))))

        # Once more while no alarm came during a step, however fast the steps ran; the alarms go
        # on across the iterations.
        with ticking(handler, 0.002):
            for _ in range(20):
                with words.new_view() as v:
                    it = memory.lazy_selector_iter(v, self.search(3000))
                    got = [(c.note, e.idx, e.weight) for c, e in it]
                if got != want or any(stepping for stepping, _ in seen):
                    break
        assert got == want and len(want) >= 1000
        assert any(stepping for stepping, _ in seen)
        assert all(s == ["w7"] for _, s in seen)

    def test_what_a_handler_raises_ends_the_iteration(self, words):
        # The handler raises at an ask of the first step, the alarm disarmed first; a first step
        # that ended before an alarm came is made again on a new iteration.
        with words.new_view() as v:
            its = []

            def start():
                its[:] = [memory.lazy_selector_iter(v, self.search(20000))]

            raised = interrupted(lambda: next(its[0]), ready=lambda: in_a_call(lambda: repr(its[0])),
                                 raises=ValueError, action=raiser(ValueError("from the handler")), before=start)
            assert str(raised) == "from the handler"
            assert repr(its[0]) == "SelectorIterator(exhausted)"
            with pytest.raises(StopIteration):
                next(its[0])
            assert memory.first_picked(v, self.search(1)).note == "w0"
            its.clear()


class TestMutableView:
    def test_reads_see_the_staging(self, store):
        with store.new_mutable_view() as m:
            memory.new_terminal("fruits", "date", note="date").produce(m)
            m.delete(item_key(m, b"apple"))
            got = notes(memory.lazy_selector_iter(m, memory.by_item_domain("fruits")))
        assert sorted(got) == ["banana", "cherry", "date"]

    def test_writes_wait_for_a_suspended_iteration(self, store):
        with store.new_mutable_view() as m:
            it = memory.lazy_selector_iter(m, memory.by_item_domain("fruits"))
            m.set(b"k0", b"v")  # not started: nothing is held yet
            next(it)
            producer = memory.new_terminal("fruits", "date")
            for call in (lambda: m.set(b"k1", b"v"), lambda: m.delete(b"k0"), m.commit,
                         lambda: producer.produce(m)):
                with pytest.raises(ValueError) as info:
                    call()
                assert str(info.value) == SCANNED
            assert m.get(b"k1") is None and m.get(b"k0") == b"v"
            del it
            m.set(b"k1", b"v")
            it = memory.lazy_selector_iter(m, memory.by_item_domain("fruits"))
            assert len(list(it)) == 3
            producer.produce(m)  # an exhausted iteration holds nothing
        assert store.exists("fruits", "date")

    def test_leaving_the_block_with_a_suspended_iteration(self, store):
        m = store.new_mutable_view()
        it = memory.lazy_selector_iter(m, memory.by_item_domain("fruits"))
        next(it)
        with pytest.raises(ValueError) as info:
            m.__exit__(None, None, None)
        assert str(info.value) == SCANNED and repr(m) == "MutableSubstrateView(active)"
        # Leaving on an exception drops the staging without a commit.
        assert m.__exit__(KeyError, KeyError(), None) is False
        assert repr(m) == "MutableSubstrateView(discarded)"
        assert len(list(it)) == 2
        del it
        with store.new_view():
            pass


def mapped_kib():
    """The process's mapped memory, in KiB."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))


def item_key(view, note):
    """The key of the item cell whose value holds `note`."""
    key, = [k for k, value in view.scan_prefix(b"8m") if note in value]
    return key
