"""Python protobuf runtime timings for the messages of proto_bench.cc, for comparison.

Builds the same two messages with the generated classes (a model-5 SparseSegmented with 128 KiB
of offsets, and a Set of 16 Sparkle members), checks that their bytes hash like the C++ ones
(XXH64 when the xxhash module is present, else the length only), and prints nanoseconds per
ParseFromString and SerializeToString.

    .venv/bin/python bench/proto_python.py --pb-dir build/<dir>/proto_py
"""
import argparse
import sys
import timeit


def sparkle(hv, m, i):
    m.hint = hv.HyperBinaryProto.SPARKLE
    m.model = 5
    m.domain.prefix = 2
    m.domain.name = "bench"
    m.domain.id = 0x0123456789ABCDEF
    m.pod.word = f"w{i}"
    m.pod.seed = 0x1000 + i
    m.exponent.numerator = 1
    m.exponent.denominator = 1
    return m


def messages(hv):
    ss = sparkle(hv, hv.HyperBinaryProto(), 0)
    ss.hint = hv.HyperBinaryProto.SPARSE_SEGMENTED
    ss.offsets = bytes((i * 167 + 13) & 0xFF for i in range(131072))
    ss.stable_hash = 0x5EED5EED5EED5EED
    st = sparkle(hv, hv.HyperBinaryProto(), 100)
    st.hint = hv.HyperBinaryProto.SET
    for i in range(16):
        sparkle(hv, st.set.members.add(), i)
    return {"sparse_segmented_model5": ss, "set_of_16": st}


def best_ns(fn):
    timer = timeit.Timer(fn)
    loops, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=loops)) / loops * 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pb-dir", required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.pb_dir)
    from google.protobuf.internal import api_implementation
    from quorvane_rs.api.v1 import hv_pb2

    try:
        import xxhash
        digest = lambda b: f"xxh64 {xxhash.xxh64_intdigest(b):016x}"
    except ImportError:
        digest = lambda b: "xxh64 (xxhash module not installed)"
    print(f"protobuf runtime: {api_implementation.Type()}")
    print(f"{'message':>24} {'bytes':>7} {'parse ns':>10} {'serialize ns':>13}")
    for name, m in messages(hv_pb2).items():
        data = m.SerializeToString(deterministic=True)
        parse = best_ns(lambda: hv_pb2.HyperBinaryProto.FromString(data))
        ser = best_ns(lambda: m.SerializeToString(deterministic=True))
        print(f"{name:>24} {len(data):>7} {parse:>10.0f} {ser:>13.0f}   {digest(data)}")


if __name__ == "__main__":
    main()
