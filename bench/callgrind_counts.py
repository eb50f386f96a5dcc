"""Instruction counts for the Python benchmarks: what a process runs between two points it
marks, under callgrind, which repeats exactly where times move with the machine's load."""
import subprocess


def instructions_between_getppid(command, out, env=None):
    """Runs `command` (a Python process) under callgrind and returns the instructions it runs
    between its first two os.getppid() calls. `out` names callgrind's output files."""
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid", f"--callgrind-out-file={out}",
                    *command], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(f"{out}.2") as f:  # the counts since the first dump
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {out}.2")
