#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python module's convert() and stories() against the C library: their
speed-up with a thread per document against the C library's on the same
documents and cores, and convert()'s peak anonymous memory against the
page's size.

    python3 bench/python_threads.py BUILD [--rounds N] [--module DIR] [DOCUMENT ...]

BUILD is a build with the bench tools (make bench-tools): its
libxpstories.so.0, page_threads and make_realistic (and make_repeated)
are used. Without documents it makes eight realistic documents of 64 MiB
(seeds 0 to 7) in BUILD/bench/py/, and the 4 MiB document of
make_repeated, whose page is 135 MB, for the memory figure. --module
names another copy of the module's folder to measure instead of
python/ (an older commit's, say).

A round runs page_threads for one round (serial, then a thread per
document, or the reverse; --stories for the texts) and then the module
the same way in this process, alternating the orders; the figures are
medians over the rounds. Memory is measured in a fresh interpreter per document: the
growth of RssAnon (/proc/self/status) while convert() runs, sampled
every 0.2 ms by a thread, and once more just after it returns.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

MEMORY_PROBE = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import xpstories

def anon_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])

path, version = sys.argv[2], int(sys.argv[3])
xpstories.convert(path, version)  # the library's first use, its handler and caches, out of the figure
base = anon_kib()
peak = [base]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], anon_kib())
        time.sleep(0.0002)
sampler = threading.Thread(target=sample)
sampler.start()
page = xpstories.convert(path, version)
after = anon_kib()
done.set()
sampler.join()
print(len(page), (max(peak[0], after) - base) * 1024)
"""


def make_documents(build):
    folder = build / "bench" / "py"
    folder.mkdir(parents=True, exist_ok=True)
    realistic = [folder / ("realistic-64-%d.v4.xpb" % seed) for seed in range(8)]
    for seed, path in enumerate(realistic):
        if not path.exists():
            subprocess.run([str(build / "make_realistic"), "4", "64", str(path), str(seed)], check=True)
    repeated = folder / "repeated.v4.xpb"
    if not repeated.exists():
        subprocess.run([str(build / "make_repeated"), str(repeated)], check=True)
    return realistic, repeated


def c_round(build, documents, mode):
    out = subprocess.run([str(build / "page_threads")] + mode + ["4", "1"] + [str(d) for d in documents],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), float(out[3])


def python_round(work, documents, parallel_first):
    def serial():
        start = time.perf_counter()
        for d in documents:
            work(d, 4)
        return time.perf_counter() - start

    def parallel():
        threads = [threading.Thread(target=work, args=(d, 4)) for d in documents]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - start

    if parallel_first:
        p = parallel()
        return serial(), p
    s = serial()
    return s, parallel()


def speed_up(rounds):
    serial = statistics.median(s for s, _ in rounds)
    parallel = statistics.median(p for _, p in rounds)
    ratios = statistics.median(s / p for s, p in rounds)
    return serial, parallel, ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--module", type=pathlib.Path, default=ROOT / "python")
    parser.add_argument("documents", nargs="*", type=pathlib.Path)
    args = parser.parse_args()
    build = args.build.resolve()
    os.environ["XPSTORIES_LIBRARY"] = str(build / "libxpstories.so.0")
    sys.path.insert(0, str(args.module))
    import xpstories

    realistic, repeated = make_documents(build)
    documents = args.documents or realistic
    memory_documents = list(dict.fromkeys(args.documents)) or [realistic[0], repeated]
    print("documents: %d, %s" % (len(documents), ", ".join(d.name for d in documents)))
    print("cores: %d" % len(os.sched_getaffinity(0)))

    def all_stories(document, version):
        for _ in xpstories.stories(document, version):
            pass

    for name, work, mode in (("convert()", xpstories.convert, []), ("stories()", all_stories, ["--stories"])):
        c_rounds, py_rounds = [], []
        python_round(work, documents, False)  # warm the page cache and the library
        for r in range(args.rounds):
            c_rounds.append(c_round(build, documents, mode))
            py_rounds.append(python_round(work, documents, r % 2 == 1))
        cs, cp, cx = speed_up(c_rounds)
        ps, pp, px = speed_up(py_rounds)
        print(name)
        print("  C library  serial %.3f s  thread per document %.3f s  speed-up %.2fx" % (cs, cp, cx))
        print("  Python     serial %.3f s  thread per document %.3f s  speed-up %.2fx" % (ps, pp, px))
        print("  Python's speed-up / the C library's: %.2f" % (px / cx))

    for d in memory_documents:
        out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(args.module), str(d), "4"],
                             check=True, capture_output=True, text=True).stdout.split()
        page, peak = int(out[0]), int(out[1])
        limit = 1.1 * page + 16 * 2**20
        print("memory %s: page %.1f MiB, peak anonymous growth %.1f MiB = %.2fx the page; "
              "limit 1.1x + 16 MiB = %.1f MiB: %s"
              % (d.name, page / 2**20, peak / 2**20, peak / page, limit / 2**20,
                 "within" if peak <= limit else "OVER"))


if __name__ == "__main__":
    main()
