"""Cost of SparseOperation.uint64() from Python next to a zero-argument builtin method call.

Prints nanoseconds per call for both, measured in the same run, and their ratio (the aim is
at most 1.5). The builtin returns a cached small int while uint64() must allocate a 64-bit int,
so a builtin that also returns a fresh 64-bit int is printed as a second reference.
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


if __name__ == "__main__":
    main()
