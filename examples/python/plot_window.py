#!/usr/bin/env python3
"""Reads a window of a cache into a numpy array and plots it to a PNG.

    plot_window.py OUT.png                 user-space edition: writes a
                                           signal itself, then plots it
    plot_window.py OUT.png --node 0 --cache imu --fields 'f32 x, f32 y'
                                           the real /dev/kelvane0: plots
                                           the newest 4096 entries of imu
"""
import argparse
import math

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kelvane  # noqa: E402


def demo_window(entries):
    """The user-space edition: a producer writes a damped sine and a cosine,
    a consumer reads them back as one window."""
    import kelvane.host as kh

    kh.load(1)
    with kh.open(0) as node:
        imu = node.create("imu", 8, entries + 1, fields="f32 x, f32 y")
        rec = np.zeros(entries, imu.dtype)
        t = np.arange(entries) * 0.01
        rec["x"] = np.exp(-t / 20) * np.sin(2 * math.pi * 0.5 * t)
        rec["y"] = 0.5 * np.cos(2 * math.pi * 0.2 * t)
        # One entry per record, each at its own time (1000.00 s, 1000.01 s, ...).
        for i in range(entries):
            imu.write(rec[i], at=1000.0 + i * 0.01)
        with node.subscribe("imu", fields="f32 x, f32 y") as sub:
            window = sub.window(kelvane.LATEST, before=entries)
    kh.unload()
    return window


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("png")
    ap.add_argument("--node", help="channel number or node path (default: the user-space edition)")
    ap.add_argument("--cache", default="imu")
    ap.add_argument("--fields", default="f32 x, f32 y")
    ap.add_argument("--entries", type=int, default=4096)
    args = ap.parse_args()

    if args.node is None:
        window = demo_window(args.entries)
    else:
        node = int(args.node) if args.node.isdigit() else args.node
        with kelvane.open(node) as n, n.subscribe(args.cache, fields=args.fields) as sub:
            window = sub.window(kelvane.LATEST, before=args.entries)
    if window.size == 0:
        raise SystemExit(f"cache '{args.cache}' holds no entries")

    t = window["timestamp"] - window["timestamp"][0]
    fig, ax = plt.subplots(figsize=(8, 4), dpi=100)
    for name in window.dtype.names[1:]:
        if window.dtype[name].kind in "iuf" and window.dtype[name].shape == ():
            ax.plot(t, window[name], label=name)
    ax.set_xlabel(f"seconds after {window['timestamp'][0]:.6f}")
    ax.set_title(f"{len(window)} entries of '{args.cache}'")
    ax.legend()
    fig.tight_layout()
    fig.savefig(args.png)
    print(f"{args.png}: {len(window)} entries, {t[-1]:.2f} s")


if __name__ == "__main__":
    main()
