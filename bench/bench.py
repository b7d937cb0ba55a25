#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times xpstories against its baselines on generated documents, in both
regimes of fresh memory, with hyperfine.

Baselines, each run with its output to /dev/null:
  load floor       build/load_floor DOC: the loader's malloc and fread alone
  cat              cat DOC
  strings | iconv  strings -n 1 DOC | iconv -c -f MACINTOSH -t UTF-8

Back to back: every command runs BENCH_RUNS times in a row after two
warm-up runs, so each run finds the memory its predecessor freed still at
hand. After idle: xpstories and the load floor run BENCH_IDLE_RUNS times,
each after a pause of --idle seconds, long enough for the host to take
freed memory back. Medians throughout; peak memory is the converter's
maximum resident set as /usr/bin/time reports it.

    bench.py BUILD-FOLDER [--idle SECONDS] [SIZE-MIB ...]

The realistic documents are those of make_realistic; the last line is the
4 MiB document of make_repeated, whose headers name their text blocks over
and over.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
IDLE_RUNS = int(os.environ.get("BENCH_IDLE_RUNS", "5"))


def generated(build, name, argv):
    path = os.path.join(build, "bench", name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        start = time.monotonic()
        subprocess.run(argv + [path], check=True)
        print(f"generated {path} in {time.monotonic() - start:.1f} s", flush=True)
    return path


def medians(commands, runs, warmup=0, prepare=None, shell=False):
    """hyperfine's median wall seconds of each command, in order."""
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "report.json")
        argv = ["hyperfine", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
                "--export-json", report]
        if not shell:
            argv.append("-N")
        if prepare:
            argv += ["--prepare", prepare]
        subprocess.run(argv + commands, check=True, stdout=subprocess.DEVNULL)
        with open(report) as f:
            return [r["median"] for r in json.load(f)["results"]]


def peak_mib(command):
    """The maximum resident set of one run, from /usr/bin/time."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                       check=True, stdout=subprocess.DEVNULL)
        return int(report.read().split()[-1]) / 1024


def page_and_characters(command):
    """The page's size in bytes, and the story characters it was written
    from: every character gives one code point but a carriage return (the
    five of a paragraph mark) and an angle bracket (an entity of four)."""
    page = subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout
    text = page.decode("utf-8")
    body = text[text.index("<body>\n") + 7:text.rindex("</body>")]
    separators = body.count("\n<hr>\n")
    marks = body.count("\n<p>\n")
    entities = body.count("&lt;") + body.count("&gt;")
    return len(page), len(body) - 6 * separators - 4 * marks - 3 * entities


def measure(build, doc, idle, with_iconv):
    xp = f"{build}/xpstories -v4 {doc}"
    floor = f"{build}/load_floor {doc}"
    cat = f"cat {doc}"
    m = {}
    m["x"], m["floor"], m["cat"] = medians([xp, floor, cat], RUNS, warmup=2)
    if with_iconv:
        m["iconv"] = medians([f"strings -n 1 '{doc}' | iconv -c -f MACINTOSH -t UTF-8"], RUNS, shell=True)[0]
    if idle > 0:
        m["x idle"], m["floor idle"] = medians([xp, floor], IDLE_RUNS, prepare=f"sleep {idle}")
    m["peak"] = peak_mib(xp.split())
    m["page"], m["chars"] = page_and_characters(xp.split())
    return m


def print_realistic(mib, m, idle):
    print(f"{mib} MiB, back to back: xpstories {m['x']:.3f} s, load floor {m['floor']:.3f} s, "
          f"cat {m['cat']:.3f} s, strings | iconv {m['iconv']:.3f} s")
    print(f"    x floor {m['x'] / m['floor']:.2f} (target <= 1.6), x cat {m['x'] / m['cat']:.1f} (<= 6), "
          f"iconv / xpstories {m['iconv'] / m['x']:.1f} (>= 20)")
    if idle > 0:
        print(f"{mib} MiB, after {idle} s idle: xpstories {m['x idle']:.3f} s, load floor {m['floor idle']:.3f} s")
        print(f"    x floor {m['x idle'] / m['floor idle']:.2f} (target <= 1.6), x cat {m['x idle'] / m['cat']:.1f} "
              f"(<= 6), iconv / xpstories {m['iconv'] / m['x idle']:.1f} (>= 20)")
    target = mib + 1.2 * m["chars"] / (1 << 20) + 32
    print(f"    peak {m['peak']:.1f} MiB for {m['chars']:,} story characters (target <= {target:.1f} MiB)", flush=True)


def main():
    args = sys.argv[1:]
    if not args or shutil.which("hyperfine") is None:
        sys.exit("usage: bench.py BUILD-FOLDER [--idle SECONDS] [SIZE-MIB ...]; needs hyperfine "
                 "(apt-get install -y hyperfine)")
    build = args.pop(0)
    idle = 0
    if args[:1] == ["--idle"]:
        idle = int(args[1])
        args = args[2:]
    sizes = [int(s) for s in args] or [64, 512]
    print(f"machine: {os.cpu_count()} cores; medians of {RUNS} runs back to back, "
          f"{IDLE_RUNS} after {idle} s idle" if idle else f"machine: {os.cpu_count()} cores; medians of {RUNS} runs")
    first = None
    for mib in sizes:
        doc = generated(build, f"realistic-{mib}.v4.xpb", [os.path.join(build, "make_realistic"), "4", str(mib)])
        m = measure(build, doc, idle, with_iconv=True)
        print_realistic(mib, m, idle)
        if first is None:
            first = (mib, m)
        else:
            growth = f"x{m['x'] / first[1]['x']:.2f} back to back"
            if idle > 0:
                growth += f", x{m['x idle'] / first[1]['x idle']:.2f} after idle"
            print(f"    time {mib} MiB / {first[0]} MiB: {growth} (size x{mib / first[0]:.0f}; target <= 8.5)")

    doc = generated(build, "repeated.v4.xpb", [os.path.join(build, "make_repeated")])
    m = measure(build, doc, idle, with_iconv=False)
    page = m["page"] / (1 << 20)
    line = f"4 MiB of repeated text blocks: xpstories {m['x']:.3f} s back to back"
    if idle > 0:
        line += f", {m['x idle']:.3f} s after idle"
    print(line + " (target <= 0.5 s)")
    print(f"    peak {m['peak']:.1f} MiB for a page of {page:.1f} MiB (target <= {page + 4 + 64:.1f} MiB)")


if __name__ == "__main__":
    main()
