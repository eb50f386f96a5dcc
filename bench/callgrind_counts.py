"""Instruction counts for the Python benchmarks: what a process runs between two points it
marks, under callgrind, which repeats exactly where times move with the machine's load.

The process marks the stretch itself, with two os.getppid() calls from Python, so that the count
covers the same work in every build of the module, however its compiler inlined or named the
functions that do it (a count toggled on by a C++ symbol counts nothing where that function was
inlined away).

A count is only worth something when the counted calls did their work, so a counted process
runs its calls inside `counted()`, keeping each call's answer (a reference appended to a list:
the stretch holds no other work), and checks the answers after the end mark with check_answers,
check and check_training below; and since an answer may hold over any store (no chunk at an
absent address), it checks the state the calls met too: the store filled as the workload says
(check_filled), or new (new_stores). A check that reads the store comes after the end mark
where the calls did not change what it reads, or changed it in a way the check expects: before
the start mark it would warm caches (blocks, postings) the calls meet. A call that walks a whole
store of thousands of chunks keeps instead how many it found (mem_get's length; a lazy walk,
which has none, its last chunk), so that it frees them inside the stretch as it did before it was
checked. And the count itself must reach the floor its workload states (per_call), so that a
stretch that skipped its calls fails even where no answer tells. Either failure, or a counted
call that raised (call_failed), is a WorkFailed: the process ends with status 1 and one line
naming the workload and what was wrong, and a counted process's failure fails the bench that
counted it with that line."""
import contextlib
import gc
import operator
import os
import re
import subprocess


@contextlib.contextmanager
def counted():
    """The stretch a counted process's calls run in, between its two os.getppid() marks, with
    the cyclic garbage collector off: the answers the stretch keeps would set off collections
    that walk them, the bench's work and not the calls'."""
    gc.disable()
    os.getppid()
    yield
    os.getppid()
    gc.enable()


class WorkFailed(SystemExit):
    """A workload whose counted calls did not do their work. Uncaught, it ends the process with
    status 1 and its message alone (no traceback), in the bench and in a counted process alike;
    a SystemExit, so that no `except Exception` on the way swallows it."""

    def __init__(self, workload, what):
        super().__init__(f"FAILED {workload}: {what}")


def call_failed(workload, error):
    """The WorkFailed of a counted call that raised `error` (a read of an address the store does
    not hold, a search that picked nothing), for a try around the counted stretch: a try costs
    the stretch nothing until it catches."""
    return WorkFailed(workload, f"a counted call raised {type(error).__name__}: {error}")


def describe(value, limit=160):
    """A short text of an answer for a failure's message: a chunk by its identity and note, a
    list by its length and first items."""
    if hasattr(value, "id") and hasattr(value, "note"):
        text = f"chunk {value.id} note {value.note!r}"
    elif isinstance(value, list):
        more = ", ..." if len(value) > 3 else ""
        text = f"{len(value)} items [{', '.join(describe(v, 60) for v in value[:3])}{more}]"
    else:
        text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def check_answers(workload, what, answers, wanted, holds=operator.eq):
    """Fails the workload unless it has one answer per call (`wanted` holding what each call
    should answer, in order) and holds(answer, wanted) for each."""
    if len(answers) != len(wanted):
        raise WorkFailed(workload, f"{len(answers)} {what} for {len(wanted)} calls")
    wrong = [i for i, (a, w) in enumerate(zip(answers, wanted)) if not holds(a, w)]
    if wrong:
        i = wrong[0]
        raise WorkFailed(workload, f"{len(wrong)} of {len(wanted)} {what} wrong; call {i}: {describe(answers[i])},"
                                   f" expected {describe(wanted[i])}")


def check(workload, what, got, wanted):
    """Fails the workload unless `got` is `wanted`."""
    if got != wanted:
        raise WorkFailed(workload, f"{what}: {describe(got)}, expected {describe(wanted)}")


def spread(addresses, n=100):
    """About `n` of `addresses`, evenly spread over them: a sample of a fill to look up."""
    return list(addresses[::max(1, len(addresses) // n)])


def check_filled(workload, store, items, addresses, what="the store"):
    """Fails the workload unless `store` holds `items` items, each of `addresses` ((domain, pod)
    pairs: a sample of those the workload filled it with, spread) among them: the state the
    counted calls met, which answers that hold over any store (an absent address, say) cannot
    show."""
    check(workload, f"items in {what}", store.item_count(), items)
    missing = [a for a in addresses if not store.exists(*a)]
    if missing:
        raise WorkFailed(workload, f"{len(missing)} of the {len(addresses)} filled addresses looked up not in {what},"
                                   f" {describe(missing)}")


def new_stores(workload, memory, kind, paths):
    """One new store of `kind` ("InMemory", else "Embedded" of model 1 at each of `paths`) per
    path, each checked to be empty before the count: an InMemory by its item count (an
    in-process map, with no cache to warm), an Embedded by its folder, which must not exist
    before the store creates it (a look that reads nothing of the store, whose reads would start
    what the counted calls otherwise start)."""
    if kind == "InMemory":
        stores = [memory.InMemory(1) for _ in paths]
        check(workload, "items in the new stores", [s.item_count() for s in stores], [0] * len(stores))
        return stores
    taken = [p for p in paths if os.path.exists(p)]
    if taken or len(set(paths)) != len(paths):
        raise WorkFailed(workload, f"the new stores' folders are not new and distinct: {describe(taken or paths)}")
    return [memory.Embedded(1, p, 0) for p in paths]


def check_training(workload, store, sentences, answer):
    """Fails the workload unless one `_train_parse_response` call answered `answer` for
    `sentences` (the decoded sentences it was given, every one trainable): all of them trained,
    none failed, and each word's lemma stored in the words' domain, as a trained sentence leaves
    it."""
    check(workload, "the trainer's (trained, failed) sentences", answer, (len(sentences), 0))
    lemmas = sorted({t.lemma for s in sentences for t in s.tokens})
    missing = [w for w in lemmas if not store.exists("", w)]
    if missing:
        raise WorkFailed(workload, f"{len(missing)} of the {len(lemmas)} words of the trained sentences not stored,"
                                   f" {describe(missing)}")


def per_call(workload, count, calls, floor, unit="call"):
    """The instructions per call of `count` over `calls` calls, after checking that they reach
    `floor`, the fewest the workload's calls can take: fewer, and the stretch did not make them.
    `unit` names what was counted, when it is not a call (a chunk, a sentence)."""
    per = count / calls
    if per < floor:
        raise WorkFailed(workload, f"{per:,.0f} instructions per {unit}, under the {floor:,} a {unit} takes at the"
                                   f" least: the counted stretch did not do its work")
    return per


def instructions_between_marks(command, out, marks, env=None, calling_thread=False, workload=None):
    """Runs `command` (a Python process) under callgrind and returns the instructions it runs
    between each two consecutive os.getppid() calls of its first `marks` ones: a list of
    `marks` - 1 counts, those of every thread, or with `calling_thread` those of the process's
    first thread alone (the one that runs the Python code), without what background threads did
    meanwhile. `out` names callgrind's output files. Raises WorkFailed, naming `workload` (else
    the command), when the process failed (with the last line it printed to stderr: a counted
    process's own WorkFailed, say), set fewer marks or ran no instruction between two of them."""
    workload = workload or " ".join(command)
    options = ["--separate-threads=yes"] if calling_thread else []
    done = subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid", *options,
                           f"--callgrind-out-file={out}", *command],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    if done.returncode:
        said = [line for line in done.stderr.splitlines() if line.strip() and not re.match(r"==\d+== ", line)]
        last = said[-1] if said else "it printed nothing"
        if last.startswith("FAILED "):  # the process's own check
            raise WorkFailed(workload, f"in the counted process, {last.removeprefix('FAILED ')}")
        raise WorkFailed(workload, f"the counted process ended with status {done.returncode}: {last}")
    counts = []
    for part in range(2, marks + 1):  # dump k holds the counts since dump k - 1
        dump = f"{out}.{part}-01" if calling_thread else f"{out}.{part}"
        if not os.path.exists(dump):
            raise WorkFailed(workload, f"no os.getppid() mark {part} ({dump} missing)")
        with open(dump) as f:
            total = next((int(line.split()[1]) for line in f
                          if line.startswith("summary:") or line.startswith("totals:")), None)
        if total is None:
            raise WorkFailed(workload, f"no totals in {dump}")
        if total <= 0:  # a stretch that counted nothing measured nothing
            raise WorkFailed(workload, f"no instructions between marks {part - 1} and {part}")
        counts.append(total)
    return counts


def instructions_between_getppid(command, out, env=None, calling_thread=False, workload=None):
    """The instructions `command` runs between its first two os.getppid() calls
    (instructions_between_marks)."""
    return instructions_between_marks(command, out, 2, env, calling_thread, workload)[0]
