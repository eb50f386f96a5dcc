"""SubstrateView and MutableSubstrateView: raw cells, staging and commit, the with block,
discarding, argument checks and their order, the store's lock, thread binding."""
import gc
import threading
import time

import pytest

import quorvane_rs
from quorvane_rs import hv, memory

from alarms import interrupted, view_read
from memtest import assert_arg_error, assert_stopped, on_other_thread, unraisable_reports


@pytest.fixture
def store():
    return memory.InMemory()


def write(store, cells):
    with store.new_mutable_view() as v:
        for k, val in cells.items():
            v.set(k, val)


class TestReads:
    def test_missing_key(self, store):
        with store.new_view() as v:
            assert v.get(b"k") is None
            assert v.key_exists(b"k") is False
            assert v.scan_prefix(b"k") == []
            assert v.scan_keys(b"k") == []

    def test_scans_in_key_order(self, store):
        write(store, {b"b2": b"x", b"a": b"1", b"b1": b"", b"c": b"3"})
        with store.new_view() as v:
            assert v.scan_prefix(b"b") == [(b"b1", b""), (b"b2", b"x")]
            assert v.scan_keys(b"") == [b"a", b"b1", b"b2", b"c"]
            assert v.get(b"b1") == b"" and v.key_exists(b"b1")

    @pytest.mark.parametrize("prefix", [b"8m", bytearray(b"8m"), [56, 109], (56, 109)])
    def test_prefix_takes_any_byte_sequence(self, store, prefix):
        write(store, {b"8mx": b"v", b"8n": b"w"})
        with store.new_view() as v:
            assert v.scan_keys(prefix) == [b"8mx"]
            assert v.scan_prefix(prefix) == [(b"8mx", b"v")]

    @pytest.mark.parametrize("method", ["get", "key_exists"])
    @pytest.mark.parametrize("key", ["k", bytearray(b"k"), [107], None])
    def test_key_must_be_bytes(self, store, method, key):
        with store.new_view() as v:
            with pytest.raises(TypeError) as info:
                getattr(v, method)(key)
            assert_arg_error(info, "key")

    @pytest.mark.parametrize("prefix", ["8m", [256], [-1], 5])
    def test_prefix_refusals(self, store, prefix):
        with store.new_view() as v:
            for scan in (v.scan_prefix, v.scan_keys):
                with pytest.raises((TypeError, OverflowError)) as info:
                    scan(prefix)
                assert_arg_error(info, "prefix")

    def test_bytes_subclass_is_a_key(self, store):
        class Key(bytes):
            pass

        write(store, {b"k": b"v"})
        with store.new_view() as v:
            assert v.get(Key(b"k")) == b"v"

    def test_expired_cells_are_not_read(self, store):
        now_us = int(time.time() * 1e6)
        with store.new_mutable_view() as v:
            v.set(b"old", b"1", 1)
            v.set(b"soon", b"2", now_us + 3600 * 10**6)
            v.set(b"never", b"3", 0)
        with store.new_view() as v:
            assert v.get(b"old") is None and not v.key_exists(b"old")
            assert v.scan_keys(b"") == [b"never", b"soon"]


class TestStaging:
    def test_reads_see_staging_until_and_after_commit(self, store):
        v = store.new_mutable_view()
        v.set(b"k", b"staged")
        assert v.get(b"k") == b"staged"
        assert v.scan_prefix(b"") == [(b"k", b"staged")]
        v.commit()
        assert repr(v) == "MutableSubstrateView(active)"
        assert v.get(b"k") == b"staged"
        v.set(b"k2", b"more")
        v.delete(b"k")
        assert v.get(b"k") is None and not v.key_exists(b"k")
        v.commit()
        v.discard()
        with store.new_view() as r:
            assert r.scan_prefix(b"") == [(b"k2", b"more")]

    def test_deletion_hides_a_set_of_the_same_key(self, store):
        with store.new_mutable_view() as v:
            v.set(b"k", b"1")
            v.delete(b"k")
            assert v.get(b"k") is None
        with store.new_view() as r:
            assert r.get(b"k") is None

    def test_raising_block_leaves_no_trace(self, store):
        write(store, {b"kept": b"1"})
        with pytest.raises(KeyError, match="boom"):
            with store.new_mutable_view() as v:
                v.set(b"new", b"2")
                v.delete(b"kept")
                raise KeyError("boom")
        assert repr(v) == "MutableSubstrateView(discarded)"
        with store.new_view() as r:
            assert r.scan_prefix(b"") == [(b"kept", b"1")]

    def test_discard_drops_uncommitted_writes(self, store):
        v = store.new_mutable_view()
        v.set(b"k", b"1")
        v.discard()
        with store.new_view() as r:
            assert r.get(b"k") is None

    def test_release_drops_uncommitted_writes_and_the_lock(self, store):
        v = store.new_mutable_view()
        v.set(b"k", b"1")
        del v
        gc.collect()
        with store.new_view() as r:
            assert r.get(b"k") is None

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            (dict(key="k", value=b"v"), "key"),
            (dict(key=b"k", value="v"), "value"),
            (dict(key=b"k", value=b"v", expiration="0"), "expiration"),
            (dict(key=b"k", value=b"v", expiration=2**63), "expiration"),
        ],
    )
    def test_set_argument_errors(self, store, kwargs, name):
        with store.new_mutable_view() as v:
            with pytest.raises((TypeError, OverflowError)) as info:
                v.set(**kwargs)
            assert_arg_error(info, name)

    def test_set_takes_byte_sequences(self, store):
        with store.new_mutable_view() as v:
            v.set(bytearray(b"k"), [118], expiration=0)
            v.set(key=[107, 50], value=b"w")
        with store.new_view() as r:
            assert r.scan_prefix(b"k") == [(b"k", b"v"), (b"k2", b"w")]


class TestDiscard:
    @pytest.mark.parametrize("opener", ["new_view", "new_mutable_view"])
    def test_discarded_view(self, store, opener):
        v = getattr(store, opener)()
        name = type(v).__name__
        assert repr(v) == f"{name}(active)"
        assert v.__enter__() is v
        assert v.discard() is None and v.discard() is None
        assert repr(v) == f"{name}(discarded)"
        for call in (lambda: v.get(b"k"), lambda: v.key_exists(b"k"), lambda: v.scan_prefix(b""),
                     lambda: v.scan_keys(b""), lambda: v.chunk_exists("d", "p"),
                     lambda: v.read_chunk("d", "p"), v.__enter__):
            with pytest.raises(ValueError, match="^view already discarded$"):
                call()
        assert v.__exit__(None, None, None) is False
        assert repr(v) == f"{name}(discarded)"

    def test_mutable_discarded_view(self, store):
        v = store.new_mutable_view()
        v.discard()
        for call in (lambda: v.set(b"k", b"v"), lambda: v.delete(b"k"), v.commit):
            with pytest.raises(ValueError, match="^view already discarded$"):
                call()

    def test_argument_errors_come_before_the_discarded_state(self, store):
        v = store.new_mutable_view()
        v.discard()
        for call, name in ((lambda: v.get("k"), "key"), (lambda: v.scan_keys("k"), "prefix"),
                           (lambda: v.set(b"k", "v"), "value"), (lambda: v.delete(bytearray(b"k")), "key")):
            with pytest.raises(TypeError) as info:
                call()
            assert_arg_error(info, name)
        # The chunk reads test the state first.
        with pytest.raises(ValueError, match="^view already discarded$"):
            v.read_chunk(1.5, "p")
        with pytest.raises(ValueError, match="^view already discarded$"):
            v.chunk_exists("d", 1.5)

    def test_read_view_exit_returns_false_so_exceptions_propagate(self, store):
        with pytest.raises(RuntimeError, match="inside"):
            with store.new_view() as v:
                raise RuntimeError("inside")
        assert repr(v) == "SubstrateView(discarded)"


class TestChunkReads:
    def test_missing_chunk(self, store):
        with store.new_view() as v:
            assert v.chunk_exists("d", "p") is False
            with pytest.raises(quorvane_rs.HvError) as info:
                v.read_chunk("d", "p")
        assert (info.value.code, info.value.reason) == (5, "NotFound")

    @pytest.mark.parametrize(
        "args, text",
        [
            ((1.5, "p"), "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"),
            (("d", 1.5), "expected a Pod, Prewired enum, int, or str for pod argument"),
            ((1.5, 1.5), "expected a Domain, (DomainPrefix, str) tuple, int, or str for domain argument"),
        ],
    )
    def test_converter_errors_pass_unchanged(self, store, args, text):
        with store.new_view() as v:
            for call in (v.read_chunk, v.chunk_exists):
                with pytest.raises(ValueError) as info:
                    call(*args)
                assert str(info.value) == text


class TestLockAndLifetime:
    def test_conflicting_views_fail_instead_of_waiting(self, store):
        r1, r2 = store.new_view(), store.new_view()  # readers share the lock
        for call in (store.new_mutable_view, store.clear, lambda: store.delete("d", "p")):
            with pytest.raises(quorvane_rs.HvError) as info:
                call()
            assert info.value.code == 9
            assert info.value.message == "store is locked by an open view"
        r1.discard()
        r2.discard()
        w = store.new_mutable_view()
        for call in (store.new_view, store.item_count, lambda: store.exists("d", "p")):
            with pytest.raises(quorvane_rs.HvError, match="store is locked by an open view"):
                call()
        w.discard()
        assert store.item_count() == 0

    def test_view_outlives_its_store(self):
        store = memory.InMemory()
        write(store, {b"k": b"v"})
        v = store.new_view()
        del store
        gc.collect()
        assert v.get(b"k") == b"v"

    def test_not_constructible(self):
        for cls in (memory.SubstrateView, memory.MutableSubstrateView):
            with pytest.raises(TypeError):
                cls()


class TestThreadBinding:
    @pytest.mark.parametrize("opener, internal", [
        ("new_view", "quorvane_rs::memory::PySubstrateView"),
        ("new_mutable_view", "quorvane_rs::memory::PyMutableSubstrateView"),
    ])
    def test_use_on_another_thread_is_stopped(self, store, opener, internal):
        v = getattr(store, opener)()
        for call in (lambda: v.get(b"k"), lambda: repr(v), v.discard):
            assert_stopped(on_other_thread(call), f"{internal} is unsendable, but sent to another thread")
        v.discard()
        assert repr(v).endswith("(discarded)")


LOCKED = "store is locked by an open view"


def assert_locked(call):
    with pytest.raises(quorvane_rs.HvError) as info:
        call()
    assert (info.value.code, info.value.message) == (9, LOCKED)


def open_on_worker(store, opener, use):
    """Opens a view on a worker thread and runs `use(view)` there; the traceback of an exception
    the worker caught keeps the view alive past the thread's end. Returns that exception: the
    view's last reference."""
    kept = []

    def work():
        view = getattr(store, opener)()
        use(view)
        try:
            raise LookupError("kept")
        except LookupError as e:
            kept.append(e)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    return kept.pop()


def read_old(view):
    assert view.get(b"old") == b"1"


def commit_one_stage_one(view):
    view.set(b"committed", b"2")
    view.commit()
    view.set(b"staged", b"3")
    view.delete(b"old")


class TestReleasedOnAnotherThread:
    """A view whose last reference goes on another thread is reported and its core view is kept,
    but the store's lock goes back; what a mutable view staged is never committed."""

    @pytest.mark.parametrize("opener, internal, use, cells", [
        ("new_view", "quorvane_rs::memory::PySubstrateView", read_old, [(b"old", b"1")]),
        ("new_mutable_view", "quorvane_rs::memory::PyMutableSubstrateView", commit_one_stage_one,
         [(b"committed", b"2"), (b"old", b"1")]),
    ], ids=["read", "mutable"])
    def test_the_store_takes_writes_again(self, store, opener, internal, use, cells):
        write(store, {b"old": b"1"})
        kept = open_on_worker(store, opener, use)
        assert_locked(lambda: store.put(memory.Chunk(hv.Sparkle(1, "d", "p"))))
        with unraisable_reports() as reports:
            del kept
            gc.collect()
        assert reports == [f"RuntimeError: {internal} is unsendable, but is being dropped on another thread"]
        with store.new_view() as r:
            assert r.scan_prefix(b"") == cells
        store.put(memory.Chunk(hv.Sparkle(1, "d", "p"), note="put"))
        store.put(memory.Chunk(hv.Sparkle(1, "d", "q")))
        assert (store.note("d", "p"), store.item_count(), store.names("d")) == ("put", 2, ["p", "q"])
        store.delete("d", "q")
        assert (store.exists("d", "q"), store.item_count(), store.names("d")) == (False, 1, ["p"])
        store.clear()
        assert (store.item_count(), store.names("d")) == (0, [])
        with store.new_view() as r:
            assert r.scan_prefix(b"") == []
        with store.new_mutable_view() as w:
            w.set(b"after", b"4")
        with store.new_view() as r:
            assert r.scan_prefix(b"") == [(b"after", b"4")]

    @pytest.mark.parametrize("kind", ["InMemory", "Embedded"])
    def test_a_view_released_on_a_worker_commits_nothing(self, kind, tmp_path):
        if kind == "InMemory":
            store = memory.InMemory()
        else:
            store = memory.Embedded(1, str(tmp_path / "store"), gc_interval_secs=0)
        holder = [store.new_mutable_view()]
        holder[0].set(b"staged", b"1")
        with unraisable_reports() as reports:
            t = threading.Thread(target=holder.clear)
            t.start()
            t.join()
        assert reports == ["RuntimeError: quorvane_rs::memory::PyMutableSubstrateView is unsendable, "
                           "but is being dropped on another thread"]
        store.put(memory.Chunk(hv.Sparkle(1, "d", "p")))
        with store.new_view() as r:
            assert r.get(b"staged") is None
        assert store.item_count() == 1

    def test_the_store_stays_locked_while_another_view_is_open(self, store):
        write(store, {b"old": b"1"})
        other = store.new_view()
        kept = open_on_worker(store, "new_view", read_old)
        with unraisable_reports() as reports:
            del kept
            gc.collect()
        assert len(reports) == 1
        # The other view's share of the lock is still held, and only that one.
        for call in (store.new_mutable_view, store.clear, lambda: store.delete("d", "p"),
                     lambda: store.put(memory.Chunk(hv.Sparkle(1, "d", "p")))):
            assert_locked(call)
        with store.new_view() as r:
            assert r.get(b"old") == b"1"
        assert other.get(b"old") == b"1"
        other.discard()
        store.put(memory.Chunk(hv.Sparkle(1, "d", "p")))
        assert store.item_count() == 1

    def test_a_lazy_iteration_released_with_its_view_gives_the_lock_back(self, store):
        for i in range(3):
            store.put(memory.Chunk(hv.Sparkle(1, "d", f"p{i}")))
        holder = []

        def work():
            v = store.new_view()
            it = memory.lazy_selector_iter(v, memory.by_item_domain("d"))
            next(it)  # suspended inside its selection, which holds the view
            holder.append(it)

        t = threading.Thread(target=work)
        t.start()
        t.join()
        assert_locked(store.clear)
        with unraisable_reports() as reports:
            holder.clear()
            gc.collect()
        assert sorted(reports) == [
            f"RuntimeError: quorvane_rs::memory::{name} is unsendable, but is being dropped on another thread"
            for name in ("PySubstrateView", "iter::PySelectorIterator")]
        store.clear()
        assert store.item_count() == 0

    def test_two_views_released_here_each_give_their_share_back(self, store):
        write(store, {b"old": b"1"})
        first = open_on_worker(store, "new_view", read_old)
        second = open_on_worker(store, "new_view", read_old)
        with unraisable_reports() as reports:
            del first
            gc.collect()
            assert_locked(store.clear)
            del second
            gc.collect()
        assert len(reports) == 2
        store.clear()
        with store.new_view() as r:
            assert r.scan_prefix(b"") == []


def release_last_reference(holder, where):
    """Drops the one reference in list `holder` here or on another thread."""
    if where == "here":
        holder.clear()
    else:
        assert on_other_thread(holder.clear) is None


def iterator_and_view_releases():
    """(opener, stepped, order, how the view goes, where the iterator goes): a read or mutable
    view, an iteration stepped once or not started, and either order of the two releases, the
    view let go by its ``with`` end, ``discard()`` or its last reference here or elsewhere. A
    clean ``with`` end of a mutable view under a live suspended iteration refuses to commit
    (test_memory_lazy_iter.py), so that order is not among them."""
    return [pytest.param(opener, stepped, order, view_goes, iterator_goes,
                         id="-".join((opener, "stepped" if stepped else "not started", order, view_goes,
                                      iterator_goes)))
            for opener in ("new_view", "new_mutable_view")
            for stepped in (True, False)
            for order in ("iterator first", "view first")
            for view_goes in ("with end", "discard", "last reference here", "last reference elsewhere")
            for iterator_goes in ("here", "elsewhere")
            if (opener, stepped, order, view_goes) != ("new_mutable_view", True, "view first", "with end")]


class TestIteratorsAndViewsReleasedInAnyOrder:
    """A selector iterator and its view let go in either order, each on the view's thread or
    another: afterwards the store takes writes and views, a mutable view commits only at a clean
    ``with`` end, and every release on another thread is reported."""

    @pytest.fixture(params=["InMemory", "Embedded"])
    def store(self, request, tmp_path):
        if request.param == "InMemory":
            s = memory.InMemory()
        else:
            s = memory.Embedded(1, str(tmp_path / "store"), gc_interval_secs=0)
        for pod in ("p0", "p1", "p2"):
            s.put(memory.Chunk(hv.Sparkle(1, "d", pod)))
        return s

    @pytest.mark.parametrize("opener, stepped, order, view_goes, iterator_goes", iterator_and_view_releases())
    def test_the_store_is_given_back(self, store, opener, stepped, order, view_goes, iterator_goes):
        mutable = opener == "new_mutable_view"
        views = [getattr(store, opener)()]
        if mutable:
            views[0].set(b"staged", b"1")
        iterators = [memory.lazy_selector_iter(views[0], memory.by_item_domain("d"))]
        if stepped:
            assert next(iterators[0])[0].code.pod().word() in ("p0", "p1", "p2")

        def view_step():
            v = views[0]
            if view_goes == "with end":
                assert v.__exit__(None, None, None) is False
            elif view_goes == "discard":
                v.discard()
            del v
            release_last_reference(views, "elsewhere" if view_goes.endswith("elsewhere") else "here")

        with unraisable_reports() as reports:
            if order == "iterator first":
                release_last_reference(iterators, iterator_goes)
                view_step()
            else:
                view_step()
                release_last_reference(iterators, iterator_goes)
            gc.collect()
        # The view object goes with the later of the two: the iterator keeps it alive.
        view_gone_elsewhere = (view_goes.endswith("elsewhere") if order == "iterator first"
                               else iterator_goes == "elsewhere")
        internal = "PyMutableSubstrateView" if mutable else "PySubstrateView"
        expected = ["iter::PySelectorIterator"] * (iterator_goes == "elsewhere") + [internal] * view_gone_elsewhere
        assert sorted(reports) == sorted(
            f"RuntimeError: quorvane_rs::memory::{name} is unsendable, but is being dropped on another thread"
            for name in expected)

        with store.new_view() as r:
            assert r.get(b"staged") == (b"1" if mutable and view_goes == "with end" else None)
        store.put(memory.Chunk(hv.Sparkle(1, "d", "p3"), note="after"))
        store.delete("d", "p0")
        assert (store.note("d", "p3"), store.exists("d", "p0"), store.item_count()) == ("after", False, 3)
        store.clear()
        assert store.item_count() == 0
        with store.new_mutable_view() as w:
            w.set(b"new", b"2")
        with store.new_view() as r:
            assert (r.get(b"new"), r.get(b"staged")) == (b"2", None)


@pytest.mark.parametrize("scan", ["scan_prefix", "scan_keys"])
def test_an_interrupt_ends_a_long_scan_and_the_view_reads_on(scan):
    # Every semantically indexed chunk adds hundreds of index cells: a scan of everything
    # lists about a million of them.
    from quorvane_rs import hv

    store = memory.InMemory()
    for i in range(4000):
        store.put(memory.Chunk(hv.Sparkle(1, "scan", f"w{i}")), enable_semantic_indexing=True)

    # A mutable view, whose borrow by the scan a claim of it shows.
    with store.new_mutable_view() as v:
        everything = len(v.scan_keys(b""))
        assert everything > 1_000_000
        interrupted(lambda: getattr(v, scan)(b""), ready=lambda: view_read(v))
        # Nothing was held back by the interrupted scan.
        assert len(getattr(v, scan)(b"")) == everything
    store.put(memory.Chunk(hv.Sparkle(1, "scan", "after")))
    assert store.exists(hv.Domain("scan"), hv.Pod("after"))
