"""Values nest only as deep as their messages can be read back: deeper ones are refused."""
import pytest

from quorvane_rs import hv
from quorvane_rs.api.v1 import hv_pb2

from hvtest import SEED, word

LIMIT = 49


def deepen(kind, v):
    if kind == "knot":
        return hv.Knot(SEED, v)
    if kind == "set":
        return hv.Set(SEED, v, word("x"))
    if kind == "sequence":
        return hv.Sequence(SEED, v, start=1)
    if kind == "parcel":
        return hv.Parcel(SEED, v)
    if kind == "expand":
        return hv.Knot(SEED, word("x")).expand(v)
    if kind == "append":
        return hv.Sequence(SEED, word("x")).append(v)
    return hv.Parcel.template(SEED, v)


@pytest.mark.parametrize("kind", ["knot", "set", "sequence", "parcel", "expand", "append", "template"])
def test_deepest_value_is_written_and_one_more_is_refused(kind):
    # A template nests two levels (a Parcel of Knots of the role); it doubles its role, so it
    # is applied once on top of a chain rather than many times.
    levels = 2 if kind == "template" else 1
    v = word("leaf")
    for _ in range(LIMIT - levels):
        v = deepen("knot", v)
    v = deepen(kind, v)
    data = v.proto_bytes()
    msg = hv_pb2.HyperBinaryProto.FromString(data)
    assert msg.SerializeToString() == data
    assert hv.from_proto_bytes(data).proto_bytes() == data
    assert str(v)
    v.compact()
    assert v.equal(v)
    with pytest.raises(ValueError) as info:
        for _ in range(2):
            v = deepen(kind, v)
    text = str(info.value)
    assert "nests" in text and "at most 49 levels" in text and "recursion limit is 100" in text


def test_loop_without_end_stops_with_a_value_error():
    k = word("seed")
    made = 0
    with pytest.raises(ValueError, match="at most 49 levels"):
        for _ in range(LIMIT + 1):  # the last one level too many
            k = hv.Knot(SEED, k, word("x"))
            made += 1
    assert made == LIMIT
    # What exists stays usable.
    assert k.power(2).stable_hash() and k.core().offsets()


def chain(levels):
    v = word("leaf")
    for _ in range(levels):
        v = deepen("knot", v)
    return v


def pool_bundle(v):
    """The member that took `v` in."""
    pool = hv.LearnerPool(1, "pool", 4)
    pool.init()
    pool.bundle(v, word("addr"))
    (member,) = [m for _, m in pool.member_iter() if not m.blank()]
    return member


def learner_bundle(v):
    learner = hv.Learner(1, SEED)
    learner.bundle(v)
    return learner


# (what takes the value in, how many levels it adds above it)
TAKERS = [
    (lambda v: hv.Octopus(SEED, ["k"], v), 1),
    (lambda v: hv.Dart(SEED, v, word("head")), 1),
    (lambda v: hv.Dart(SEED, word("tail"), v), 1),
    (lambda v: hv.Learner(1, SEED, v), 1),
    (learner_bundle, 1),
    (pool_bundle, 2),
]


@pytest.mark.parametrize("take, levels", TAKERS, ids=["octopus", "dart-tail", "dart-head", "learner", "bundle", "pool"])
def test_values_taken_in_by_the_other_classes(take, levels):
    deepest = take(chain(LIMIT - levels))
    assert deepest.proto_bytes() == hv.from_proto_bytes(deepest.proto_bytes()).proto_bytes()
    with pytest.raises(ValueError, match="nests 50 levels deep; at most 49 levels"):
        take(chain(LIMIT - levels + 1))


def test_refused_observation_leaves_the_learner_as_it_was():
    learner = hv.Learner(1, SEED, word("a"))
    before = learner.proto_bytes()
    with pytest.raises(ValueError, match="at most 49 levels"):
        learner.bundle_multiple(chain(LIMIT), 3)
    assert learner.proto_bytes() == before and learner.age() == 1
