"""Cost of a call into the module from Python next to builtin calls of the same shape.

Prints nanoseconds per call, measured in the same run, and their ratios. First a method that
takes nothing: SparseOperation.uint64() next to a zero-argument builtin method (the aim is at
most 1.5); the builtin returns a cached small int while uint64() must allocate a 64-bit int, so
a builtin that also returns a fresh 64-bit int is printed as a second reference. Then a static
method with one argument, by position and by keyword (Pod.from_seed, which also makes a new
object), next to int.from_bytes given its second argument the same way.
"""
import timeit

from quorvane_rs import hv


def per_call_ns(stmt, glob, number=2_000_000, repeat=7):
    best = min(timeit.repeat(stmt, globals=glob, number=number, repeat=repeat))
    return best / number * 1e9


def main():
    so = hv.SparseOperation(hv.MODEL_64K_8BIT, 1, 2)
    draw = so.uint64
    zero = 0
    bit_length = zero.bit_length
    ours = per_call_ns("draw()", {"draw": draw})
    builtin = per_call_ns("bit_length()", {"bit_length": bit_length})
    big_neg = (2**63 + 5).__neg__
    big = per_call_ns("big_neg()", {"big_neg": big_neg})
    print(f"SparseOperation.uint64(): {ours:6.1f} ns/call")
    print(f"(0).bit_length():         {builtin:6.1f} ns/call")
    print(f"(2**63 + 5).__neg__():    {big:6.1f} ns/call")
    print(f"ratio to bit_length:      {ours / builtin:6.2f}")
    print(f"ratio to __neg__:         {ours / big:6.2f}")

    from_seed = hv.Pod.from_seed
    from_bytes = int.from_bytes
    glob = {"from_seed": from_seed, "from_bytes": from_bytes, "b": b"\x07"}
    by_position = per_call_ns("from_seed(7)", glob, number=1_000_000)
    by_keyword = per_call_ns("from_seed(seed=7)", glob, number=1_000_000)
    ref_position = per_call_ns("from_bytes(b, 'little')", glob, number=1_000_000)
    ref_keyword = per_call_ns("from_bytes(b, byteorder='little')", glob, number=1_000_000)
    print(f"Pod.from_seed(7):         {by_position:6.1f} ns/call")
    print(f"Pod.from_seed(seed=7):    {by_keyword:6.1f} ns/call")
    print(f"int.from_bytes(b, 'little'):           {ref_position:6.1f} ns/call")
    print(f"int.from_bytes(b, byteorder='little'): {ref_keyword:6.1f} ns/call")
    print(f"ratio by position:        {by_position / ref_position:6.2f}")
    print(f"ratio by keyword:         {by_keyword / ref_keyword:6.2f}")


if __name__ == "__main__":
    main()
