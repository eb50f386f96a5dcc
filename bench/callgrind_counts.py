"""Instruction counts for the Python benchmarks: what a process runs between two points it
marks, under callgrind, which repeats exactly where times move with the machine's load.

The process marks the stretch itself, with two os.getppid() calls from Python, so that the count
covers the same work in every build of the module, however its compiler inlined or named the
functions that do it (a count toggled on by a C++ symbol counts nothing where that function was
inlined away)."""
import os
import subprocess


def instructions_between_getppid(command, out, env=None, calling_thread=False):
    """Runs `command` (a Python process) under callgrind and returns the instructions it runs
    between its first two os.getppid() calls: those of every thread, or with `calling_thread`
    those of the process's first thread alone (the one that runs the Python code), without
    what background threads did meanwhile. `out` names callgrind's output files. Raises when
    the process did not mark two points or ran no instruction between them."""
    options = ["--separate-threads=yes"] if calling_thread else []
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid", *options,
                    f"--callgrind-out-file={out}", *command],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dump = f"{out}.2-01" if calling_thread else f"{out}.2"  # the counts since the first dump
    if not os.path.exists(dump):
        raise RuntimeError(f"{' '.join(command)}: no second os.getppid() mark ({dump} missing)")
    with open(dump) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                count = int(line.split()[1])
                if count <= 0:
                    raise RuntimeError(f"{' '.join(command)}: no instructions between its marks")
                return count
    raise RuntimeError(f"no totals in {dump}")
