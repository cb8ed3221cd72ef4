#!/usr/bin/env python3
"""A 4096-entry window read into a numpy structured array, against the same
read of the chunk from C into a plain buffer (the extension's own loop
around kelvane_client_read_chunk), on the user-space edition.

    PYTHONPATH=build/release/python python3 bench/python_window.py [--reps N] [--strict]

Blocks of the two alternate, the order swapping every repetition; each row
shows the median time per read over the repetitions and the ratio's median
with its min .. max. The goal: Python within 1.5x of C.
"""
import argparse
import statistics
import sys
import time

import numpy as np

import kelvane
import kelvane.host as kh

GOAL = 1.5
WINDOW = 4096


def block_python(sub, n):
    w = sub.window
    t0 = time.perf_counter_ns()
    for _ in range(n):
        w(kelvane.LATEST, WINDOW, 0)
    return (time.perf_counter_ns() - t0) / n


def block_c(sub, n):
    return kelvane.host._host._c_window_ns(sub, kelvane.LATEST, WINDOW, 0, None, n)


def measure(node, name, fields, reps):
    c = node.create(name, kelvane.dtype(fields).itemsize, 2 * WINDOW, fields=fields)
    rec = np.zeros(2 * WINDOW, c.dtype)
    c.write(rec)
    sub = node.subscribe(name, fields=fields, notify=False)
    assert len(sub.window(kelvane.LATEST, WINDOW, 0)) == WINDOW
    # Blocks of about 5 ms each.
    per = block_c(sub, 20)
    n = max(5, int(5e6 / per))
    py_t, c_t, ratios = [], [], []
    for r in range(reps):
        if r % 2:
            p = block_python(sub, n)
            cc = block_c(sub, n)
        else:
            cc = block_c(sub, n)
            p = block_python(sub, n)
        py_t.append(p)
        c_t.append(cc)
        ratios.append(p / cc)
    return statistics.median(py_t), statistics.median(c_t), ratios


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=21)
    ap.add_argument("--strict", action="store_true", help="exit 1 when a goal fails")
    args = ap.parse_args()
    kh.load(1)
    failed = False
    print(f"window read of {WINDOW} entries, MODE_LATEST, user-space edition; {args.reps} repetitions")
    print(f"{'entry':>24}  {'python':>10}  {'C':>10}  {'ratio (min .. max)':>22}  goal")
    with kh.open(0) as node:
        for i, fields in enumerate(["f32 x, f32 y, f32 z, u32 n", "f64 t, f32[12] v, u8[8] flags"]):
            p, c, ratios = measure(node, f"bench{i}", fields, args.reps)
            med = statistics.median(ratios)
            ok = med <= GOAL
            failed |= not ok
            size = kelvane.dtype(fields).itemsize
            print(f"{size:>4} B ({len(kelvane.dtype(fields).names)} fields)        "
                  f"{p / 1000:>8.1f}us  {c / 1000:>8.1f}us  "
                  f"{med:>6.2f}x ({min(ratios):.2f} .. {max(ratios):.2f})  "
                  f"<= {GOAL}x {'holds' if ok else 'FAILS'}")
    kh.unload()
    return 1 if failed and args.strict else 0


if __name__ == "__main__":
    sys.exit(main())
