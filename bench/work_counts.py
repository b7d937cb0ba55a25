# SPDX-License-Identifier: MIT
# The work-count guard: the instructions that converting each hostile
# family (and the realistic document) takes, counted by callgrind at two
# small sizes, against the figures recorded in bench/work_counts.txt.
#   work_counts.py check|record --converter XPSTORIES --make-hostile MAKE_HOSTILE
#       --make-realistic MAKE_REALISTIC --figures FILE --toolchain TEXT [--jobs N]
# check fails when a document's count per block is more than 10% above its
# recorded figure, or when its count grows more than 2.3 times from the
# smaller size to the larger; record writes the figures anew. The counts
# are those of one build (compiler, its version, build type): under
# another, only the growth is checked. Start-up, the same for every
# document, is the count of a four-block document, taken off each count.
# The realistic document is not the same document at twice the size: at
# 2 MiB it holds 2.5 times the text of 1 MiB (its page is 276 KB against
# 110 KB), so its counts are held against the figures only.
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

SIZES_KIB = (1024, 2048)
MOST_RISE = 1.10
MOST_GROWTH = 2.3
SKIPPED = 77


def documents(make_hostile):
    names = subprocess.run([make_hostile, "--list"], check=True, capture_output=True, text=True).stdout.split()
    return [(name, version) for name in names + ["realistic"] for version in (3, 4)]


def write_document(args, folder, name, version, kib):
    path = os.path.join(folder, "%s.v%d.%d.xpb" % (name, version, kib))
    if name == "realistic":
        command = [args.make_realistic, str(version), str(kib // 1024), path]
    else:
        command = [args.make_hostile, name, str(version), str(kib), path]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return path


def instructions(converter, version, path):
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", converter, "-v%d" % version, path],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = re.search(r"Collected : (\d+)", result.stderr)
    if found is None:
        raise RuntimeError("no count from callgrind for %s:\n%s" % (path, result.stderr))
    return int(found.group(1))


def count_document(args, folder, name, version, kib):
    path = write_document(args, folder, name, version, kib)
    try:
        return instructions(args.converter, version, path)
    finally:
        os.remove(path)


def measure(args, folder):
    start_up_path = os.path.join(folder, "start-up.xpb")
    with open(start_up_path, "wb") as f:
        f.write(bytes(4 * 256))
    start_up = instructions(args.converter, 4, start_up_path)
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name, version in documents(args.make_hostile):
            for kib in SIZES_KIB:
                jobs[(name, version, kib)] = pool.submit(count_document, args, folder, name, version, kib)
    return {key: max(0, job.result() - start_up) for key, job in jobs.items()}, start_up


def per_block(count, kib):
    return count / (kib * 4)


def read_figures(path):
    toolchain = None
    figures = {}
    with open(path) as f:
        for line in f:
            if line.startswith("# toolchain: "):
                toolchain = line[len("# toolchain: "):].strip()
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split()
            figures[fields[0]] = [float(x) for x in fields[1:]]
    return toolchain, figures


def write_figures(args, counts):
    with open(args.figures, "w") as f:
        f.write("# Instructions per block of each document's conversion, past start-up, at %s KiB\n"
                % " and ".join(str(k) for k in SIZES_KIB))
        f.write("# (callgrind). Checked by the test work_counts_within_the_recorded_figures;\n")
        f.write("# written by make work-counts, which is run on purpose after a change that\n")
        f.write("# costs more work, and committed with it.\n")
        f.write("# toolchain: %s\n" % args.toolchain)
        for name, version in documents(args.make_hostile):
            key = "%s.v%d" % (name, version)
            f.write("%-26s %s\n" % (key, " ".join("%10.1f" % per_block(counts[(name, version, kib)], kib)
                                                  for kib in SIZES_KIB)))


def check(args, counts):
    toolchain, figures = read_figures(args.figures)
    same_build = toolchain == args.toolchain
    if not same_build:
        print("figures recorded with %s, this build is %s: only the growth is checked" % (toolchain, args.toolchain))
    failures = []
    small, large = SIZES_KIB
    for name, version in documents(args.make_hostile):
        key = "%s.v%d" % (name, version)
        now = [per_block(counts[(name, version, kib)], kib) for kib in SIZES_KIB]
        growth = counts[(name, version, large)] / max(1, counts[(name, version, small)])
        line = "%-26s %s   x%.2f" % (key, " ".join("%10.1f" % x for x in now), growth)
        if growth > MOST_GROWTH and name != "realistic":
            failures.append("%s: the count grows x%.2f from %d to %d KiB (at most x%.1f)"
                            % (key, growth, small, large, MOST_GROWTH))
        if same_build:
            if key not in figures:
                failures.append("%s: no recorded figure (make work-counts)" % key)
            else:
                line += "   recorded %s" % " ".join("%10.1f" % x for x in figures[key])
                for kib, got, want in zip(SIZES_KIB, now, figures[key]):
                    if got > want * MOST_RISE:
                        failures.append("%s: %.1f instructions per block at %d KiB, recorded %.1f (+%.0f%%)"
                                        % (key, got, kib, want, (got / want - 1) * 100))
        print(line)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("check", "record"))
    parser.add_argument("--converter", required=True)
    parser.add_argument("--make-hostile", required=True)
    parser.add_argument("--make-realistic", required=True)
    parser.add_argument("--figures", required=True)
    parser.add_argument("--toolchain", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        print("valgrind is not installed (Debian package valgrind): skipped")
        return SKIPPED
    folder = tempfile.mkdtemp(prefix="work-counts-")
    try:
        counts, start_up = measure(args, folder)
    finally:
        shutil.rmtree(folder)
    print("start-up: %d instructions" % start_up)
    if args.mode == "record":
        write_figures(args, counts)
        print("wrote " + args.figures)
        return 0
    return check(args, counts)


if __name__ == "__main__":
    sys.exit(main())
