"""The NLP trainer from Python: `_train_parse_response` over the generated corpus that nlp_bench
wrote (--response), into a fresh InMemory store and then again into the same store, as
sentences per second (the figures nlp_bench prints for the same corpus in C++).

    nlp_python.py RESPONSE_FILE
"""
import sys
import time

import quorvane_rs
from quorvane_rs import memory


def main():
    with open(sys.argv[1], "rb") as f:
        response = f.read()
    store = memory.InMemory()
    t = time.perf_counter()
    trained, failed = quorvane_rs._train_parse_response(store, response)
    first = time.perf_counter() - t
    t = time.perf_counter()
    quorvane_rs._train_parse_response(store, response)
    second = time.perf_counter() - t
    n = trained + failed
    print(f"from Python: {n} sentences ({trained} trained, {failed} failed)")
    print(f"first training:  {n / first:6.2f} sentences/s ({first:.2f} s, two pools initialised)")
    print(f"second training: {n / second:6.2f} sentences/s ({second:.2f} s, every chunk found)")


if __name__ == "__main__":
    main()
