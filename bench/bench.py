#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times xpstories against two baselines on generated documents.

For each document the three commands run interleaved, RUNS times each, and
the medians are compared: `cat DOC > /dev/null` (reading the file) and
`strings -n 1 DOC | iconv -c -f MACINTOSH -t UTF-8 > /dev/null` (the text
without this tool). Peak memory is the converter's own maximum resident set.

    bench.py BUILD-FOLDER [SIZE-MIB ...]
"""
import os
import statistics
import subprocess
import sys
import time

RUNS = int(os.environ.get("BENCH_RUNS", "7"))


def document(build, mib):
    path = os.path.join(build, "bench", f"realistic-{mib}.v4.xpb")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        start = time.monotonic()
        subprocess.run([os.path.join(build, "make_realistic"), "4", str(mib), path], check=True)
        print(f"generated {path} in {time.monotonic() - start:.1f} s")
    return path


def timed(argv, shell=False):
    """Wall seconds and peak resident KiB of one run, output to /dev/null."""
    with open(os.devnull, "wb") as null:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=null, shell=shell)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
    if status != 0:
        sys.exit(f"{argv} failed with status {status}")
    return seconds, usage.ru_maxrss


def main():
    build = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [64, 512]
    binary = os.path.join(build, "xpstories")
    print(f"machine: {os.cpu_count()} cores; {RUNS} interleaved runs each; medians")
    print(f"{'size':>8} {'xpstories':>10} {'cat':>8} {'strings|iconv':>14} {'x cat':>7} {'iconv/x':>8} {'peak MiB':>9}")
    base = None
    for mib in sizes:
        doc = document(build, mib)
        runs = {"x": [], "cat": [], "iconv": []}
        peak = 0
        for _ in range(RUNS):
            s, rss = timed([binary, "-v4", doc])
            runs["x"].append(s)
            peak = max(peak, rss)
            runs["cat"].append(timed(f"cat '{doc}' > /dev/null", shell=True)[0])
            runs["iconv"].append(
                timed(f"strings -n 1 '{doc}' | iconv -c -f MACINTOSH -t UTF-8 > /dev/null", shell=True)[0])
        x, cat, iconv = (statistics.median(runs[k]) for k in ("x", "cat", "iconv"))
        print(f"{mib:>5} MiB {x:>10.3f} {cat:>8.3f} {iconv:>14.3f} {x / cat:>7.1f} {iconv / x:>8.1f} {peak / 1024:>9.1f}")
        if base is None:
            base = (mib, x)
        else:
            print(f"         time {mib} MiB / {base[0]} MiB: x{x / base[1]:.2f} (size x{mib / base[0]:.0f})")


if __name__ == "__main__":
    main()
