"""Embedded: the persistent store's class: construction and its argument checks."""
import os

import pytest

from quorvane_rs import memory

from memtest import assert_arg_error


class TestConstruction:
    @pytest.mark.parametrize("model", [0, 6, -1])
    def test_invalid_model_touches_nothing(self, tmp_path, model):
        path = tmp_path / "store"
        with pytest.raises(ValueError) as info:
            memory.Embedded(model, str(path))
        assert str(info.value) == f"invalid model: {model}"
        assert not path.exists()

    @pytest.mark.parametrize("args, kwargs, name", [
        ((None, "p"), {}, "model"),
        (("1", "p"), {}, "model"),
        ((2**31, "p"), {}, "model"),
        ((1, b"p"), {}, "path"),
        ((1, os.path.curdir.encode()), {}, "path"),
        ((1, 5), {}, "path"),
        ((1, "p"), dict(gc_interval_secs=2**63), "gc_interval_secs"),
        ((1, "p"), dict(gc_interval_secs=None), "gc_interval_secs"),
        ((1, "p"), dict(gc_interval_secs=1.5), "gc_interval_secs"),
    ])
    def test_argument_errors(self, tmp_path, monkeypatch, args, kwargs, name):
        monkeypatch.chdir(tmp_path)
        with pytest.raises((TypeError, OverflowError)) as info:
            memory.Embedded(*args, **kwargs)
        assert_arg_error(info, name)
        assert os.listdir(tmp_path) == []

    def test_required_arguments(self):
        with pytest.raises(TypeError) as info:
            memory.Embedded(1)
        assert str(info.value) == "Embedded.__new__() missing 1 required positional argument: 'path'"

    def test_not_subclassable(self):
        with pytest.raises(TypeError):
            type("Sub", (memory.Embedded,), {})
