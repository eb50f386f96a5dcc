"""A Python dict holding the same encoded cells as the in-process store, for comparison with
memory_bench.cc (which writes the cells with --dump_cells=<file>).

A put inserts one chunk's cells (its index cells and its item cell); a point read looks one item
cell up by its key. Puts cycle through the chunks as the C++ benchmark does, so after the first
round they overwrite.

    .venv/bin/python bench/memory_dict.py <cell file>
"""
import struct
import sys
import timeit


def read_cells(path):
    data = open(path, "rb").read()
    pos = 0

    def u32():
        nonlocal pos
        (v,) = struct.unpack_from("<I", data, pos)
        pos += 4
        return v

    def blob():
        nonlocal pos
        n = u32()
        b = data[pos:pos + n]
        pos += n
        return b

    models = {}
    while pos < len(data):
        model = u32()
        chunks = []
        for _ in range(u32()):
            chunks.append([(blob(), blob()) for _ in range(u32())])
        models[model] = chunks
    return models


def best_seconds(fn, number):
    return min(timeit.Timer(fn).repeat(repeat=5, number=number)) / number


def main():
    models = read_cells(sys.argv[1])
    print(f"{'model':>5} {'cells/put':>9} {'puts/s':>10} {'point reads/s':>14}")
    for model, chunks in models.items():
        store = {}

        def put_all():
            for cells in chunks:
                for k, v in cells:
                    store[k] = v

        put = best_seconds(put_all, 1) / len(chunks)
        item_keys = [k for cells in chunks for k, _ in cells if k[1:2] == b"m"]

        def read_all():
            for k in item_keys:
                store[k]

        read = best_seconds(read_all, 20) / len(item_keys)
        print(f"{model:>5} {len(chunks[0]):>9} {1 / put:>10.0f} {1 / read:>14.0f}")


if __name__ == "__main__":
    main()
