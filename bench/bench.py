#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times xpstories against its yardsticks on generated documents, in both
regimes of fresh memory, with hyperfine, as ratios from paired runs.

Yardsticks, each run with its output to /dev/null:
  cat              cat DOC
  load floor       build/load_floor DOC: a malloc of the file's size and one fread
  mapped floor     build/load_floor --map DOC: the file mapped, every page read
  strings | iconv  strings -n 1 DOC | iconv -c -f MACINTOSH -t UTF-8

Paired: every round is one hyperfine call that runs the converter and each
yardstick once, one after the other, so that each ratio compares runs made
moments apart; the figures are the medians over the rounds of the times
and of the per-round ratios. Back to back: --pairs rounds in a row after
one warm-up round, so that each run finds the memory its predecessor
freed still at hand. After idle: --idle-pairs rounds with a pause of
--idle seconds before every run, long enough for the host to take freed
memory back.

    bench.py BUILD-FOLDER [--idle SECONDS] [--pairs N] [--idle-pairs N] [--old XPSTORIES] [SIZE-MIB ...]

Sections: the realistic documents of make_realistic of each size (512 by
default); 400 realistic documents of 32 KiB converted one process each in
a shell loop, against the same loop with cat and with strings | iconv; the
4 MiB amplify document of make_repeated, in both versions, whose headers
name the same 64 text blocks over and over (31 characters of page per
byte); peak memory and, of it, the anonymous memory (what is not the
document's mapped pages: the largest RssAnon seen in /proc while the
converter runs, and the peak resident set less the document's size). With
--old, the version 3 document of make_long_story, whose one story reaches
2^31 - 1 characters, against the converter given.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import families  # beside this script, which python puts first on the path


def generated(build, name, argv):
    path = os.path.join(build, "bench", name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        start = time.monotonic()
        subprocess.run(argv + [path], check=True)
        print(f"generated {path} in {time.monotonic() - start:.1f} s", flush=True)
    return path


def one_round(commands, prepare=None):
    """One hyperfine call that runs every command once, in order: their wall seconds."""
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "report.json")
        argv = ["hyperfine", "--style", "none", "--runs", "1", "--export-json", report]
        if prepare:
            argv += ["--prepare", prepare]
        subprocess.run(argv + commands, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(report) as f:
            return [r["times"][0] for r in json.load(f)["results"]]


def paired(commands, rounds, warmup, prepare=None):
    """Medians over the rounds: each command's seconds, and each command's
    ratio to the first command of its own round."""
    for _ in range(warmup):
        one_round(commands, prepare)
    times = [one_round(commands, prepare) for _ in range(rounds)]
    seconds = [statistics.median(t[i] for t in times) for i in range(len(commands))]
    ratios = [statistics.median(t[i] / t[0] for t in times) for i in range(len(commands))]
    return seconds, ratios


def both_regimes(commands, args):
    back = paired(commands, args["pairs"], 1)
    idle = None
    if args["idle"] > 0:
        idle = paired(commands, args["idle_pairs"], 0, prepare=f"sleep {args['idle']}")
    return back, idle


def peak_mib(command):
    """The maximum resident set of one run, from /usr/bin/time."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                       check=True, stdout=subprocess.DEVNULL)
        return int(report.read().split()[-1]) / 1024


def largest_rss_anon_mib(command):
    """The largest RssAnon that /proc shows while one run goes on, read
    every 0.2 ms (families.memory_run); a peak shorter than that may be
    missed."""
    return families.memory_run(command, float("inf"))[0]


def memory(build, doc, version):
    command = [f"{build}/xpstories", f"-v{version}", doc]
    peak = peak_mib(command)
    anon = max(largest_rss_anon_mib(command) for _ in range(3))
    doc_mib = os.path.getsize(doc) / (1 << 20)
    return f"peak {peak:.1f} MiB, anonymous {anon:.1f} MiB (RssAnon), peak less the document {peak - doc_mib:.1f} MiB"


def ratio_line(label, regime, names, result, want):
    seconds, ratios = result
    parts = [f"{names[0]} {seconds[0]:.4f} s"]
    for i in range(1, len(names)):
        detail = f"xpstories {1 / ratios[i]:.3f} x it, it {ratios[i]:.2f} x xpstories"
        parts.append(f"{names[i]} {seconds[i]:.4f} s ({detail}" + (f"; {want[i]})" if want[i] else ")"))
    print(f"{label}, {regime}: " + ", ".join(parts), flush=True)


def realistic(build, mib, args):
    doc = generated(build, f"realistic-{mib}.v4.xpb", [os.path.join(build, "make_realistic"), "4", str(mib)])
    names = ["xpstories", "cat", "load floor", "mapped floor", "strings | iconv"]
    commands = [f"{build}/xpstories -v4 {doc} > /dev/null", f"cat {doc} > /dev/null",
                f"{build}/load_floor {doc}", f"{build}/load_floor --map {doc}",
                f"strings -n 1 {doc} | iconv -c -f MACINTOSH -t UTF-8 > /dev/null"]
    want = ["", "target xpstories <= 2.5 x cat", "", "", "target >= 35 x xpstories"]
    back, idle = both_regimes(commands, args)
    ratio_line(f"{mib} MiB realistic", "back to back", names, back, want)
    if idle:
        ratio_line(f"{mib} MiB realistic", f"after {args['idle']} s idle", names, idle, want)
    print(f"    {memory(build, doc, 4)} (target anonymous <= 16 MiB)", flush=True)


def small_documents(build, args):
    folder = os.path.join(build, "bench", "small")
    if not os.path.exists(os.path.join(folder, "399.xpb")):
        os.makedirs(folder, exist_ok=True)
        for i in range(400):
            subprocess.run([os.path.join(build, "make_realistic"), "4", "32k", os.path.join(folder, f"{i}.xpb"),
                            str(i)], check=True)
        print(f"generated 400 documents of 32 KiB in {folder}", flush=True)
    loop = f"for f in {folder}/*.xpb; do {{}}; done > /dev/null"
    names = ["xpstories loop", "cat loop", "strings | iconv loop"]
    commands = [loop.format(f'{build}/xpstories -v4 "$f"'), loop.format('cat "$f"'),
                loop.format('strings -n 1 "$f" | iconv -c -f MACINTOSH -t UTF-8')]
    want = ["", "target xpstories <= 0.7 x cat", "target >= 3.5 x xpstories"]
    back, idle = both_regimes(commands, args)
    ratio_line("400 documents of 32 KiB", "back to back", names, back, want)
    if idle:
        ratio_line("400 documents of 32 KiB", f"after {args['idle']} s idle", names, idle, want)


def amplify(build, args):
    for version in (4, 3):
        option = [] if version == 4 else ["-v3"]
        doc = generated(build, f"repeated.v{version}.xpb", [os.path.join(build, "make_repeated")] + option)
        names = ["xpstories", "cat"]
        commands = [f"{build}/xpstories -v{version} {doc} > /dev/null", f"cat {doc} > /dev/null"]
        back, idle = both_regimes(commands, args)
        label = f"4 MiB amplify, version {version} (target <= 0.3 s)"
        ratio_line(label, "back to back", names, back, ["", ""])
        if idle:
            ratio_line(label, f"after {args['idle']} s idle", names, idle, ["", ""])
        print(f"    {memory(build, doc, version)} (target anonymous <= 64 MiB)", flush=True)


def long_story(build, args):
    doc = generated(build, "long-story.v3.xpb", [os.path.join(build, "make_long_story")])
    names = ["xpstories", "previous converter"]
    commands = [f"{build}/xpstories -v3 {doc} > /dev/null", f"{args['old']} -v3 {doc} > /dev/null"]
    want = ["", "target xpstories <= 0.4 x it"]
    rounds = dict(args, pairs=3, idle_pairs=3)
    back, idle = both_regimes(commands, rounds)
    label = "512 KiB version 3, one story of 2^31 - 1 characters"
    ratio_line(label, "back to back", names, back, want)
    if idle:
        ratio_line(label, f"after {args['idle']} s idle", names, idle, want)
    print(f"    {memory(build, doc, 3)} (target anonymous <= 256 MiB)", flush=True)


def main():
    argv = sys.argv[1:]
    if not argv or shutil.which("hyperfine") is None:
        sys.exit("usage: bench.py BUILD-FOLDER [--idle SECONDS] [--pairs N] [--idle-pairs N] [--old XPSTORIES] "
                 "[SIZE-MIB ...]; needs hyperfine (apt-get install -y hyperfine)")
    build = argv.pop(0)
    args = {"idle": 0, "pairs": 7, "idle_pairs": 5, "old": None}
    sizes = []
    while argv:
        a = argv.pop(0)
        if a in ("--idle", "--pairs", "--idle-pairs"):
            args[a[2:].replace("-", "_")] = int(argv.pop(0))
        elif a == "--old":
            args["old"] = argv.pop(0)
        else:
            sizes.append(int(a))
    print(f"machine: {os.cpu_count()} cores; medians of {args['pairs']} paired rounds back to back"
          + (f", {args['idle_pairs']} after {args['idle']} s idle" if args["idle"] else ""), flush=True)
    for mib in sizes or [512]:
        realistic(build, mib, args)
    small_documents(build, args)
    amplify(build, args)
    if args["old"]:
        long_story(build, args)


if __name__ == "__main__":
    main()
