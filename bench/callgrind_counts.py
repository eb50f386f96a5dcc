"""Instruction counts for the Python benchmarks: what a process runs between two points it
marks, under callgrind, which repeats exactly where times move with the machine's load.

The process marks the stretch itself, with two os.getppid() calls from Python, so that the count
covers the same work in every build of the module, however its compiler inlined or named the
functions that do it (a count toggled on by a C++ symbol counts nothing where that function was
inlined away)."""
import os
import subprocess


def instructions_between_marks(command, out, marks, env=None, calling_thread=False):
    """Runs `command` (a Python process) under callgrind and returns the instructions it runs
    between each two consecutive os.getppid() calls of its first `marks` ones: a list of
    `marks` - 1 counts, those of every thread, or with `calling_thread` those of the process's
    first thread alone (the one that runs the Python code), without what background threads did
    meanwhile. `out` names callgrind's output files. Raises when the process set fewer marks or
    ran no instruction between two of them."""
    options = ["--separate-threads=yes"] if calling_thread else []
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid", *options,
                    f"--callgrind-out-file={out}", *command],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = []
    for part in range(2, marks + 1):  # dump k holds the counts since dump k - 1
        dump = f"{out}.{part}-01" if calling_thread else f"{out}.{part}"
        if not os.path.exists(dump):
            raise RuntimeError(f"{' '.join(command)}: no os.getppid() mark {part} ({dump} missing)")
        with open(dump) as f:
            total = next((int(line.split()[1]) for line in f
                          if line.startswith("summary:") or line.startswith("totals:")), None)
        if total is None:
            raise RuntimeError(f"no totals in {dump}")
        if total <= 0:  # a stretch that counted nothing measured nothing
            raise RuntimeError(f"{' '.join(command)}: no instructions between marks {part - 1} and {part}")
        counts.append(total)
    return counts


def instructions_between_getppid(command, out, env=None, calling_thread=False):
    """The instructions `command` runs between its first two os.getppid() calls
    (instructions_between_marks)."""
    return instructions_between_marks(command, out, 2, env, calling_thread)[0]
