"""The lisp submodule's LispEnv over an in-process store and over a folder: construction and its
argument checks, the printed results of eval, eval_full and parse_display, the texts of every
failure, the depth recursion may reach on any thread, and Ctrl-C."""
import os
import re

import pytest

from alarms import in_a_call, interrupted
from hvtest import panics
from memtest import assert_arg_error, on_other_thread
from quorvane_rs import hv, lisp, memory

LispEnv = lisp.LispEnv

# (expression, printed result of one evaluation), run in order on one environment.
EVAL = [
    # atoms and QUOTE
    ("A", "A"),
    ("nil", "NIL"),
    ("()", "NIL"),
    ("(QUOTE (A B))", "(A B)"),
    ("(QUOTE A B)", "A"),
    ("(quote (a (b) . c))", "(A (B) . C)"),
    # COND, EQ, ATOM
    ("(COND)", "NIL"),
    ("(COND (F A))", "NIL"),
    ("(COND ((EQ A A) B) (T C))", "B"),
    ("(COND (NIL A) (F B) (T C))", "C"),
    ("(EQ A A)", "T"),
    ("(EQ A B)", "F"),
    ("(ATOM A)", "T"),
    ("(ATOM (QUOTE (A)))", "F"),
    # CAR, CDR, CONS
    ("(CAR (QUOTE (A B C)))", "A"),
    ("(CDR (QUOTE (A B C)))", "(B C)"),
    ("(CONS A B)", "(A . B)"),
    ("(CONS A (QUOTE (B)))", "(A B)"),
    # lambdas
    ("(LAMBDA (X) X)", "(LAMBDA (X) X)"),
    ("((LAMBDA (X) X) A)", "A"),
    ("((LAMBDA (X Y) (CONS X Y)) A B)", "(A . B)"),
    ("((LAMBDA (X Y) (CONS X Y)) A)", "(LAMBDA (Y) (CONS A Y))"),
    ("((LAMBDA (X) (LAMBDA (Y) (CONS X Y))) A B)", "(A . B)"),
    ("((LAMBDA (X) X))", "(LAMBDA (X) X)"),
    ("((LAMBDA NIL A))", "(LAMBDA NIL A)"),
    ("((LAMBDA (X) (QUOTE X)) A)", "A"),
    ("((LAMBDA (X) (LAMBDA (X) X)) A)", "(LAMBDA (X) X)"),
    # LABEL
    ("(LABEL F (LAMBDA (X) (F X)))", "(LAMBDA (X) ((LABEL F (LAMBDA (X) (F X))) X))"),
    ("((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (A B)))", "NIL"),
    # applications without a definition, then DEFINE and its use
    ("(G A)", "(G A)"),
    ("(DEFINE G (LAMBDA (X) (CONS X X)))", "NIL"),
    ("(G A)", "(A . A)"),
    ("(DEFINE G (LAMBDA (X) X))", "NIL"),
    ("(G B)", "B"),
    ("(QUOTE stra\u00dfe)", "STRASSE"),
]


def test_eval_table():
    env = LispEnv()
    for expr, result in EVAL:
        assert env.eval(expr) == result, expr
    assert env.eval(expr="(CAR (QUOTE (A B C)))") == "A"


@pytest.mark.parametrize("expr, once, full", [
    ("(QUOTE A)", "A", "(QUOTE A)"),
    ("A", "A", "A"),
    ("(CAR (QUOTE (A B)))", "A", "A"),
    ("(CONS (QUOTE CAR) (QUOTE ((QUOTE (A B)))))", "(CAR (QUOTE (A B)))", "A"),
    ("(G A)", "(G A)", "(G A)"),
])
def test_eval_full(expr, once, full):
    env = LispEnv()
    assert env.eval(expr) == once
    assert env.eval_full(expr) == full


@pytest.mark.parametrize("expr, shown", [
    ("(a b . c)", "(A B . C)"),
    ("(a(b)c)", "(A (B) C)"),
    ("(a b . nil)", "(A B)"),
    ("a.b", "A.B"),
    (".5", ".5"),
    (".", "."),
    ("A B", "A"),
    ("(. A)", "A"),
    # A lone "." where an expression begins is the symbol ".", printed by its name.
    ("(. .)", "."),
    ("(a (. .))", "(A .)"),
    ("(CAR (QUOTE (A B)))", "(CAR (QUOTE (A B)))"),
    ("\u3000(x\u00a0y)\u2028", "(X Y)"),
])
def test_parse_display(expr, shown):
    assert LispEnv().parse_display(expr) == shown


def test_parse_display_evaluates_nothing():
    env = LispEnv()
    assert env.parse_display("(DEFINE F (LAMBDA (X) (CONS X X)))") == "(DEFINE F (LAMBDA (X) (CONS X X)))"
    assert env.eval("(F A)") == "(F A)"


@pytest.mark.parametrize("expr, text", [
    ("", "parse error: InvalidArgument: empty input"),
    (" \t\n", "parse error: InvalidArgument: empty input"),
    (")", "parse error: InvalidArgument: unexpected )"),
    ("(", "parse error: InvalidArgument: missing )"),
    ("(A B", "parse error: InvalidArgument: missing )"),
    ("(A . )", "parse error: InvalidArgument: unexpected )"),
    ("(A . B C)", "parse error: InvalidArgument: missing ) after dotted pair"),
    ("(A .", "parse error: InvalidArgument: unexpected EOF"),
    ("(" * 100000 + ")" * 100000, "parse error: ResourceExhausted: recursion depth exceeded"),
    ("(CAR (CAR (QUOTE A)))", "eval error: FailedPrecondition: expected Sparkle"),
])
@pytest.mark.parametrize("method", ["eval", "eval_full", "parse_display"])
def test_failures(expr, text, method):
    if method == "parse_display" and text.startswith("eval error"):
        return

    def failure(env):
        try:
            return f"returned {getattr(env, method)(expr)}"
        except ValueError as e:
            return str(e)

    assert text in outcomes_in_fresh_envs(failure)


def outcomes_in_fresh_envs(outcome, envs=3):
    """What `outcome` gives in each of a few fresh environments. The car of a symbol is noise, and
    about one draw of pair identities in 10^3 (they are random) stores a pair that this noise lands
    near; a test of what the noise gives asks that some environment give it."""
    return [outcome(LispEnv()) for _ in range(envs)]


@pytest.mark.parametrize("thread", ["main", "other"])
def test_recursion_without_end_is_refused_and_the_environment_goes_on(thread):
    env = LispEnv()
    # Every call waits for the value of the next, so each level holds native stack: the bound
    # (on any thread's stack, a Python thread's of its default size too) comes first.
    assert env.eval("(DEFINE G (ATOM (G)))") == "NIL"
    results = []

    def refused():
        with pytest.raises(ValueError) as info:
            env.eval("(G)")
        results.append(str(info.value))
        results.append(env.eval("(CAR (CDR (QUOTE (A B))))"))

    if thread == "main":
        refused()
    else:
        assert on_other_thread(refused) is None
    assert results == ["eval error: ResourceExhausted: recursion depth exceeded", "B"]
    assert env.eval("((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (A B)))") == "NIL"


def test_a_thousand_nested_calls_answer_on_any_thread():
    env = LispEnv()
    # C0 conses I0 onto what C1 yields, and so on to C1000: a thousand calls within one another.
    for i in range(1000):
        assert env.eval(f"(DEFINE C{i} (CONS I{i} (C{i + 1})))") == "NIL"
    assert env.eval("(DEFINE C1000 NIL)") == "NIL"
    expected = "(" + " ".join(f"I{i}" for i in range(1000)) + ")"
    assert env.eval("(C0)") == expected
    results = []
    assert on_other_thread(lambda: results.append(env.eval("(C0)"))) is None
    assert results == [expected]


# Long calls that end on their own, each asking many times: a walk down a list of twenty items,
# every level of which asks (tenths of a second here, seconds in the sanitized build), and a
# text of a thousand names to bind and print, each bound and each printed after an ask. The
# alarm's handler raises KeyboardInterrupt, as Ctrl-C's would, at one of the call's asks.
WALK = "((LABEL L (LAMBDA (X) (COND ((ATOM X) X) (T (L (CDR X)))))) (QUOTE (%s)))" % " ".join(
    f"A{i}" for i in range(20))
LONG_CALLS = {
    "eval": f"(CONS (DEFINE KEPT (QUOTE (A))) {WALK})",
    "eval_full": WALK,
    "parse_display": "(" + " ".join(f"A{i}" for i in range(1000)) + ")",
}


@pytest.mark.parametrize("where", ["memory", "folder"])
@pytest.mark.parametrize("method", LONG_CALLS)
def test_an_interrupt_ends_a_long_call_and_the_environment_goes_on(tmp_path, where, method):
    # The eval's definition, a small part of the call, must be written before the interrupt: a
    # round whose interrupt came first is run again on a new environment, the first alarm twice
    # as late.
    first = 0.001 if method == "eval" else None
    for attempt in range(12):
        env = LispEnv() if where == "memory" else LispEnv(1, str(tmp_path / f"lisp{attempt}"))
        call = getattr(env, method)
        interrupted(lambda: call(LONG_CALLS[method]), ready=lambda: in_a_call(env.model), first=first)
        assert env.eval("(CAR (QUOTE (A B)))") == "A"
        if method != "eval" or env.eval("(KEPT)") == "(A)":
            break
        first *= 2
    if method == "eval":  # the definition written before the interrupt stays
        assert env.eval("(KEPT)") == "(A)", "every interrupt came before the definition was written"


def test_unnamed_values_print_their_hash():
    # The car of a symbol is an unbound vector, which no stored value resolves but by chance.
    texts = outcomes_in_fresh_envs(lambda env: env.eval("(CONS (CAR (QUOTE A)) B)"))
    assert any(re.fullmatch(r"\(#0x[0-9a-f]{16} \. B\)", t) for t in texts), texts


class TestConstruction:
    @pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((1, None, None), {}),
                                              ((), dict(model=1, path=None, namespace=None))])
    def test_defaults(self, args, kwargs):
        env = LispEnv(*args, **kwargs)
        assert env.model() == 1
        assert env.eval("(CAR (QUOTE (A B C)))") == "A"

    @pytest.mark.parametrize("model", [1, 2, 3])
    def test_models_with_keys(self, model):
        env = LispEnv(model)
        assert env.model() == model
        assert env.eval("((LAMBDA (X Y) (CONS Y X)) A B)") == "(B . A)"

    @pytest.mark.parametrize("model, name", [(4, "Model256m14bit"), (5, "Model4g16bit")])
    def test_models_without_keys_stop(self, model, name):
        with panics(f"ItemMemoryKey: unsupported model {name}"):
            LispEnv(model)

    @pytest.mark.parametrize("model", [0, 6, -1, 2**31 - 1])
    def test_unknown_model(self, model):
        with pytest.raises(ValueError) as info:
            LispEnv(model)
        assert str(info.value) == f"unknown model: {model}"

    @pytest.mark.parametrize("kwargs, name", [(dict(model=None), "model"), (dict(model="1"), "model"),
                                              (dict(model=2**31), "model"), (dict(path=5), "path"),
                                              (dict(namespace=b"ns"), "namespace")])
    def test_argument_errors(self, kwargs, name):
        with pytest.raises((TypeError, OverflowError)) as info:
            LispEnv(**kwargs)
        assert_arg_error(info, name)

    def test_arguments_convert_before_the_model_is_checked(self):
        with pytest.raises(TypeError) as info:
            LispEnv(0, 5)
        assert_arg_error(info, "path")


class TestByPath:
    def test_a_new_folder_gets_a_store(self, tmp_path):
        path = str(tmp_path / "lisp")
        env = LispEnv(2, path, "ns")
        assert env.model() == 2
        assert env.eval("(CDR (CONS (QUOTE A) (QUOTE (B C))))") == "(B C)"
        assert sorted(os.listdir(path)) == ["0.jnl", "keyspaces", "lock", "version"]

    def test_next_to_an_open_embedded_store(self, tmp_path):
        path = str(tmp_path / "store")
        store = memory.Embedded(1, path)
        with pytest.raises(ValueError) as info:
            LispEnv(1, path)
        assert str(info.value) == "Internal: tavek open: TavekError: Locked"
        assert store.item_count() == 0 and store.name == path

    def test_kept_across_reopening(self, tmp_path):
        path = str(tmp_path / "lisp")
        env = LispEnv(1, path)
        assert env.eval("(DEFINE SWAP (LAMBDA (X Y) (CONS Y X)))") == "NIL"
        assert env.eval("(CONS (QUOTE A) (QUOTE (B C)))") == "(A B C)"
        del env
        env = LispEnv(1, path)
        assert env.eval("(SWAP A B)") == "(B . A)"
        assert env.eval("(CDR (CONS (QUOTE A) (QUOTE (B C))))") == "(B C)"
        del env
        store = memory.Embedded(1, path)
        assert store.name == path and store.item_count() > 13

    def test_a_store_of_another_model_is_refused_and_left_alone(self, tmp_path):
        path = str(tmp_path / "store")
        store = memory.Embedded(1, path)
        store.put(memory.Chunk(hv.Sparkle(1, "d", "p")))
        del store
        with pytest.raises(ValueError) as info:
            LispEnv(2, path)
        assert str(info.value) == ("FailedPrecondition: store of model Model64k8bit cannot hold an environment of "
                                   "model Model1m10bit")
        store = memory.Embedded(1, path)
        assert store.item_count() == 1

    @pytest.mark.parametrize("model, name", [(4, "Model256m14bit"), (5, "Model4g16bit")])
    def test_models_without_an_index(self, tmp_path, model, name):
        with pytest.raises(ValueError) as info:
            LispEnv(model, str(tmp_path / "lisp"))
        assert str(info.value) == f"FailedPrecondition: index does not support model {name}"

    @pytest.mark.parametrize("method", ["eval", "eval_full", "parse_display"])
    def test_expr_must_be_text(self, method):
        with pytest.raises(TypeError) as info:
            getattr(LispEnv(), method)(b"(A)")
        assert_arg_error(info, "expr")
        with pytest.raises(TypeError) as info:
            getattr(LispEnv(), method)()
        assert "expr" in str(info.value)


def test_environments_share_nothing():
    first, second = LispEnv(), LispEnv()
    assert first.eval("(DEFINE PAIR (LAMBDA (X) (CONS X X)))") == "NIL"
    assert first.eval("(PAIR A)") == "(A . A)"
    assert second.eval("(PAIR A)") == "(PAIR A)"
    # Namespaces separate definitions too; symbols are the same vectors everywhere.
    other = LispEnv(namespace="other")
    assert other.eval("(PAIR A)") == "(PAIR A)"
    assert other.eval("(EQ A A)") == "T"


def test_usable_from_any_thread():
    env = LispEnv()
    results = []
    assert on_other_thread(lambda: results.append(env.eval("(CDR (QUOTE (A B)))"))) is None
    assert results == ["(B)"]
    assert env.eval("(CAR (QUOTE (A B)))") == "A"
