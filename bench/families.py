#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every hostile family, in both versions, and the realistic document,
converted by xpstories, by xpstories_plain (whose dry run reads every
entry) and by the converter of an earlier commit, side by side: wall time,
the largest anonymous memory and the page faults of a run.

    families.py BUILD-FOLDER [--against REV] [--mib N] [--rounds N] [--cap SECONDS] [--idle SECONDS]
                [--only NAME]

REV (default: the last release tag, v* in git) is built from `git archive`
in BUILD-FOLDER/against-REV, once (remove that folder when REV names a
branch that has moved). Each round runs the three converters on one
document one after another, back to back; the time is the median over
--rounds rounds, and a converter that takes longer than --cap seconds is
stopped and not run again on that document; with --idle, every run
follows that many seconds of idleness, so that it finds none of the
memory freed by the run before (the second regime). The anonymous memory is the
largest RssAnon that /proc shows during a run of its own (read every
0.2 ms), the faults are the minor and major page faults of that run. The
table is printed as Markdown.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def last_release():
    found = subprocess.run(["git", "-C", ROOT, "describe", "--tags", "--abbrev=0", "--match", "v*"],
                           capture_output=True, text=True)
    if found.returncode != 0:
        sys.exit("families.py: no release tag (v*) in git; name a commit with --against (make bench AGAINST=REV)")
    return found.stdout.strip()


def build_against(build, rev, jobs):
    """The converter of commit rev, built once into build/against-rev."""
    folder = os.path.join(build, "against-" + rev)
    binary = os.path.join(folder, "build", "xpstories")
    if os.path.exists(binary):
        return binary
    tree = os.path.join(folder, "tree")
    os.makedirs(tree, exist_ok=True)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", rev], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        sys.exit(f"families.py: git archive {rev} failed")
    subprocess.run(["cmake", "-S", tree, "-B", os.path.join(folder, "build"), "-DCMAKE_BUILD_TYPE=Release",
                    "-DXPSTORIES_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(folder, "build"), "-j", str(jobs), "--target", "xpstories"],
                   check=True, stdout=subprocess.DEVNULL)
    return binary


def documents(build, only):
    names = subprocess.run([os.path.join(build, "make_hostile"), "--list"], check=True, capture_output=True,
                           text=True).stdout.split() + ["realistic"]
    return [(n, v) for n in names for v in (3, 4) if only is None or only in (n, f"{n}.v{v}")]


def write_document(build, name, version, mib, path):
    if name == "realistic":
        command = [os.path.join(build, "make_realistic"), str(version), str(mib), path]
    else:
        command = [os.path.join(build, "make_hostile"), name, str(version), str(mib * 1024), path]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def timed_run(command, cap):
    """Wall seconds of one run, or None when it was stopped at cap."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    timer = threading.Timer(cap, lambda: child.send_signal(signal.SIGKILL))
    timer.start()
    status = child.wait()
    timer.cancel()
    seconds = time.monotonic() - start
    return None if status == -signal.SIGKILL else seconds


def memory_run(command, cap):
    """The largest RssAnon in MiB and the page faults of one run."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = f"/proc/{child.pid}/status"
    largest = 0
    start = time.monotonic()
    while True:
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        largest = max(largest, int(line.split()[1]))
        except OSError:
            pass
        pid, _, usage = os.wait4(child.pid, os.WNOHANG)
        if pid != 0:
            break
        if time.monotonic() - start > cap:
            child.kill()
            os.wait4(child.pid, 0)
            return None, None
        time.sleep(0.0002)
    child.returncode = 0
    return largest / 1024, usage.ru_minflt + usage.ru_majflt


def measure(commands, rounds, cap, idle):
    times = [[] for _ in commands]
    stopped = [False] * len(commands)
    for _ in range(rounds):
        for i, command in enumerate(commands):
            if stopped[i]:
                continue
            if idle > 0:
                time.sleep(idle)
            seconds = timed_run(command, cap)
            if seconds is None:
                stopped[i] = True
            else:
                times[i].append(seconds)
    results = []
    for i, command in enumerate(commands):
        if stopped[i]:
            results.append((None, None, None))
            continue
        anon, faults = memory_run(command, cap)
        results.append((statistics.median(times[i]), anon, faults))
    return results


def cell(result, reference, cap):
    seconds, anon, faults = result
    if seconds is None:
        return f"> {cap:g} s | | "
    ratio = f" ({seconds / reference:.2f}x)" if reference else ""
    return f"{seconds:.3f}{ratio} | {anon:.1f} | {faults}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--against", default=None)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cap", type=float, default=10.0)
    parser.add_argument("--idle", type=float, default=0.0)
    parser.add_argument("--only", default=None)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rev = args.against or last_release()
    against = build_against(build, rev, args.jobs)
    converters = [os.path.join(build, "xpstories"), os.path.join(build, "xpstories_plain"), against]
    regime = f"each after {args.idle:g} s idle" if args.idle > 0 else "back to back"
    print(f"{args.mib} MiB documents; medians of {args.rounds} rounds, {regime}; runs stopped at {args.cap:g} s; "
          f"against {rev}\n")
    print(f"| document | xpstories s | anon MiB | faults | plain s (x xpstories) | anon MiB | faults "
          f"| {rev} s (x xpstories) | anon MiB | faults |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    path = os.path.join(build, "families-doc.xpb")
    for name, version in documents(build, args.only):
        write_document(build, name, version, args.mib, path)
        commands = [[c, f"-v{version}", path] for c in converters]
        results = measure(commands, args.rounds, args.cap, args.idle)
        reference = results[0][0]
        cells = [cell(results[0], None, args.cap)] + [cell(r, reference, args.cap) for r in results[1:]]
        print(f"| {name}.v{version} | " + " | ".join(cells) + " |", flush=True)
    os.remove(path)


if __name__ == "__main__":
    main()
