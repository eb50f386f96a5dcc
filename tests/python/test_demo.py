"""The demo that ./run shows a newcomer runs to its end, and says so: the inputs it refuses on
purpose are marked as such, and its last line says what ran."""
import os
import subprocess
import sys

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")


def test_the_demo_ends_on_what_it_ran():
    done = subprocess.run([sys.executable, DEMO], capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[-1] == ("demo finished: hypervectors and their messages, training, the in-process and the "
                         "embedded store, and the Lisp all ran as shown above")
    refusals = [line for line in lines if "Error" in line]
    assert refusals == [
        "nesting past the limit refused, as expected: ValueError: hypervector nests 50 levels deep; at most 49 "
        "levels can be written as a message and read back (the decoder's recursion limit is 100)",
        "  refused as expected: ValueError: parse error: InvalidArgument: missing )",
    ]
