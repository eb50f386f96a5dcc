"""Embedded under kill -9: a few bounded trials of tools/embedded_crash_trials.py. A child writes
chunks (new ones, rewrites, deletes) and is killed at a random moment; each reopen must succeed
and hold every acknowledged write."""
import importlib.util
import os

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "embedded_crash_trials.py")


def load_tool():
    spec = importlib.util.spec_from_file_location("embedded_crash_trials", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_acknowledged_write_survives_a_kill(tmp_path):
    tool = load_tool()
    totals = tool.run_trials(trials=6, max_run=1.5, reset_every=3, seed=47, parent=str(tmp_path))
    assert totals["failures"] == []
    assert (totals["trials"], totals["lost"], totals["failed_opens"], totals["died_early"]) == (6, 0, 0, 0)
    assert totals["acked"] > 0
    assert totals["checked"] > 0


def test_the_trial_model_allows_only_the_acknowledged_state_or_the_write_in_flight():
    tool = load_tool()
    model = tool.Model()
    model.started(1, "a")
    assert model.allowed(1) == [None, "a"]
    model.acknowledged(1, "a")
    assert model.allowed(1) == ["a"]
    model.started(1, None)
    assert model.allowed(1) == ["a", None]
    model.acknowledged(1, None)
    model.started(1, "b")
    assert model.allowed(1) == [None, "b"]
    assert model.pods() == {1}
