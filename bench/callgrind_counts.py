"""Instruction counts for the Python benchmarks: what a process runs between two points it
marks, under callgrind, which repeats exactly where times move with the machine's load."""
import subprocess


def instructions_between_marks(command, out, marks, env=None):
    """Runs `command` (a Python process) under callgrind and returns the instructions it runs
    between each two consecutive os.getppid() calls of its first `marks` ones: a list of
    `marks` - 1 counts. `out` names callgrind's output files."""
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid", f"--callgrind-out-file={out}",
                    *command], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = []
    for part in range(2, marks + 1):  # dump k holds the counts since dump k - 1
        with open(f"{out}.{part}") as f:
            total = next((int(line.split()[1]) for line in f
                          if line.startswith("summary:") or line.startswith("totals:")), None)
        if not total:  # a stretch that counted nothing measured nothing
            raise RuntimeError(f"no instructions counted in {out}.{part}")
        counts.append(total)
    return counts


def instructions_between_getppid(command, out, env=None):
    """Runs `command` (a Python process) under callgrind and returns the instructions it runs
    between its first two os.getppid() calls. `out` names callgrind's output files."""
    return instructions_between_marks(command, out, 2, env)[0]
