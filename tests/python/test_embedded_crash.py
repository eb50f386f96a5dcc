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


def test_a_folder_of_many_live_pods_goes_to_the_next_child(tmp_path):
    # 40,000 live pods take more than the 128 KiB one environment variable may hold.
    tool = load_tool()
    live = list(range(0, 120_000, 3))
    path = str(tmp_path / "store.live")
    tool.write_live_pods(path, live)
    assert tool.read_live_pods(path) == live
    tool.write_live_pods(path, [])
    assert tool.read_live_pods(path) == []

    model = tool.Model()
    for pod in live:
        model.acknowledged(pod, tool.note_of(pod, 1))
    acks, next_pod, died_early, _ = tool.run_trial(str(tmp_path / "store"), model, 120_000, 1.0,
                                                   tool.random.Random(3), os.path.abspath(TOOL), False)
    assert not died_early
    assert next_pod >= 120_000
    assert os.listdir(tmp_path) in (["store"], [])
