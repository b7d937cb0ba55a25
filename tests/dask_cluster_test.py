# SPDX-License-Identifier: MIT
"""Runs examples/dask_convert.py on a real dask.distributed cluster on
127.0.0.1: a scheduler and three workers, each a process of its own, that
convert the batch tests' generated archive with some documents missing.
Every page is compared with the program's and every failure with its
messages; then a second conversion, during which one worker is killed
(SIGKILL), must still give each document its page or its failure, once;
then a resumed run converts only what failed or lost its page.
Exit 77 (skipped) when dask.distributed is not installed.
    dask_cluster_test.py XPSTORIES MAKE_ARCHIVE LIBRARY SOURCE_TREE
"""
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The whole test, cluster start-up included, within this many seconds.
TIME_BOUND = 240
WORKERS = 3
MISSING = ["archive/gone/page 01.xpb", "archive/1998/issue 01/page 99.xpb"]

passed = 0
failed = 0
started = []


def check(what, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAIL: %s%s" % (what, "\n  " + detail if detail else ""))


def skip(why):
    print("%s: skipped" % why)
    sys.exit(77)


def dask_commands():
    """The commands that start a scheduler and a worker, beside this Python."""
    folder = os.path.dirname(sys.executable)
    dask = os.path.join(folder, "dask")
    if os.path.exists(dask):
        return [dask, "scheduler"], [dask, "worker"]
    old = [os.path.join(folder, "dask-scheduler"), os.path.join(folder, "dask-worker")]
    if all(os.path.exists(c) for c in old):
        return [old[0]], [old[1]]
    skip("the dask command is not installed beside %s (Debian package python3-distributed)" % sys.executable)


def start(name, command, environment, logs):
    log = open(os.path.join(logs, name + ".log"), "w")
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               env=environment)
    log.close()
    started.append((name, process))
    return process


def stop_all():
    """Every process this test started, by its id: asked first, then
    killed; the workers before the scheduler, whose going would leave
    them trying to reach it."""
    for _, process in reversed(started):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()


def wait_for(what, condition, seconds):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError("waited %d s for %s" % (seconds, what))
        time.sleep(0.005)


def start_cluster(dask_scheduler, dask_worker, environment, tmp):
    scheduler_file = os.path.join(tmp, "scheduler.json")
    start("scheduler", dask_scheduler + ["--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                         "--scheduler-file", scheduler_file], environment, tmp)
    wait_for("the scheduler's file", lambda: os.path.exists(scheduler_file) and os.path.getsize(scheduler_file), 60)
    with open(scheduler_file) as f:
        address = json.load(f)["address"]
    check("the scheduler listens on 127.0.0.1 (%s)" % address, address.startswith("tcp://127.0.0.1:"))
    workers = []
    for n in range(WORKERS):
        workers.append(start("worker-%d" % n, dask_worker + [
            address, "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard",
            "--death-timeout", "60", "--local-directory", os.path.join(tmp, "worker-%d" % n)], environment, tmp))
    from distributed import Client
    with Client(address, timeout=60) as client:
        client.wait_for_workers(WORKERS, timeout=60)
        addresses = {pid: address for address, pid in client.run(os.getpid).items()}
    return address, workers, addresses


def program_results(xpstories, names):
    """What the program gives for each document: (status, page, messages)."""
    results = {}
    for name in names:
        done = subprocess.run([xpstories, "-v4", name], capture_output=True)
        results[name] = (done.returncode, done.stdout, done.stderr.decode())
    return results


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def compare_with_program(what, records, output, wanted):
    """Each record's page or failure against the program's, and the page
    or its absence in the output tree."""
    faults = []
    for record in records:
        name = record["path"]
        status, page, messages = wanted[name]
        page_path = os.path.join(output, os.path.splitext(name)[0] + ".html")
        if status == 0:
            have = open(page_path, "rb").read() if os.path.exists(page_path) else None
            if record["status"] != "converted" or have != page or record["page_bytes"] != len(page):
                faults.append("%s: %s, page %s" % (name, record["status"], "differs" if have else "missing"))
        elif record["status"] != "failed" or record["messages"] != messages.splitlines() or os.path.exists(
                page_path):
            faults.append("%s: %s %r, the program's %r" % (name, record["status"], record["messages"], messages))
    check("%s: every page is the program's, every failure its messages (%d faults)" % (what, len(faults)),
          not faults, "\n  ".join(faults[:5]))


def check_each_once(what, records, names):
    counts = collections.Counter(r["path"] for r in records)
    twice = [n for n, c in counts.items() if c > 1]
    lost = [n for n in names if n not in counts]
    check("%s: each document has one status line (%d twice, %d lost)" % (what, len(twice), len(lost)),
          not twice and not lost and len(counts) == len(names), "%s %s" % (twice[:3], lost[:3]))


def no_leftovers(what, output):
    left = [os.path.join(p, f) for p, _, files in os.walk(output) for f in files if f.endswith(".tmp")]
    check("%s: no temporary file is left (%d)" % (what, len(left)), not left, " ".join(left[:3]))


def start_conversion(script, address, output, status, work):
    command = [sys.executable, script, "--scheduler", address, "--output", output, "--status", status,
               "--list", "docs.txt"]
    run = subprocess.Popen(command, cwd=work, stderr=subprocess.PIPE, text=True)
    started.append(("conversion", run))
    return run


def convert(script, address, output, status, work):
    """The script's exit status and what it wrote on standard error."""
    run = start_conversion(script, address, output, status, work)
    errors = run.communicate()[1]
    return run.returncode, errors


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def first_run(script, address, work, names, wanted):
    status, bar = convert(script, address, "pages", "status.jsonl", work)
    check("the first run's status is 1, as documents failed (%d)" % status, status == 1)
    check("Dask's progress bar reached 100%", "100% Completed" in bar, bar[-300:])
    records = read_lines(os.path.join(work, "status.jsonl"))
    check_each_once("the first run", records, names)
    compare_with_program("the first run", records, os.path.join(work, "pages"), wanted)
    no_leftovers("the first run", os.path.join(work, "pages"))


def run_with_a_killed_worker(script, address, workers, killed, work, names, wanted):
    status_file = os.path.join(work, "status-2.jsonl")
    run = start_conversion(script, address, "pages-2", status_file, work)
    # Once a quarter of the documents have their lines, one worker goes.
    try:
        wait_for("a quarter of the status lines", lambda: count_lines(status_file) >= len(names) // 4, 120)
    finally:
        os.kill(workers[0].pid, signal.SIGKILL)
    at_kill = count_lines(status_file)
    print("killed worker-0 (pid %d) when %d of %d documents had their lines" % (workers[0].pid, at_kill, len(names)))
    workers[0].wait()
    run.communicate()
    status = run.returncode
    check("the worker was killed in the middle of the run (%d of %d lines)" % (at_kill, len(names)),
          0 < at_kill < len(names))
    check("the killed worker ended by SIGKILL", workers[0].returncode == -signal.SIGKILL)
    check("the run with a killed worker ends with status 1 (%d)" % status, status == 1)
    records = read_lines(status_file)
    check_each_once("the run with a killed worker", records, names)
    check("the killed worker had converted documents of the run", any(r["worker"] == killed for r in records))
    compare_with_program("the run with a killed worker", records, os.path.join(work, "pages-2"), wanted)
    no_leftovers("the run with a killed worker", os.path.join(work, "pages-2"))
    return records


def resumed_run(script, address, work, names, wanted, before):
    """The same command again, after one page was removed: only that
    document and those that failed are converted, the other pages untouched."""
    output = os.path.join(work, "pages-2")
    converted = [r["path"] for r in before if r["status"] == "converted"]
    removed = converted[len(converted) // 2]
    pages = {n: os.path.join(output, os.path.splitext(n)[0] + ".html") for n in converted}
    os.unlink(pages[removed])
    stamps = {n: (os.stat(p).st_ino, os.stat(p).st_mtime_ns) for n, p in pages.items() if n != removed}
    status, _ = convert(script, address, "pages-2", "status-2.jsonl", work)
    records = read_lines(os.path.join(work, "status-2.jsonl"))[len(before):]
    failures = sorted(r["path"] for r in before if r["status"] != "converted")
    check("the resumed run converts the removed page's document and the failed ones, once each",
          sorted(r["path"] for r in records) == sorted(failures + [removed]),
          "%s" % sorted(r["path"] for r in records)[:8])
    compare_with_program("the resumed run", records, output, wanted)
    touched = [n for n, stamp in stamps.items() if (os.stat(pages[n]).st_ino, os.stat(pages[n]).st_mtime_ns) != stamp]
    check("the resumed run leaves the other pages untouched (%d touched)" % len(touched), not touched)
    check("the resumed run's status is 1, as documents still fail (%d)" % status, status == 1)


def archive_names(work):
    names = []
    for parent, _, files in os.walk(os.path.join(work, "archive")):
        names += [os.path.relpath(os.path.join(parent, f), work) for f in files if f.endswith(".xpb")]
    return sorted(names) + MISSING


def main():
    xpstories, make_archive, library, source = (os.path.abspath(a) for a in sys.argv[1:5])
    try:
        import distributed  # noqa: F401
    except ImportError:
        skip("dask.distributed is not installed (Debian packages python3-distributed python3-dask)")
    dask_scheduler, dask_worker = dask_commands()
    tmp = tempfile.mkdtemp(prefix="dask-cluster-")
    # Dask's configuration and every file of the run stay below tmp.
    os.makedirs(os.path.join(tmp, "home"))
    environment = dict(os.environ, HOME=os.path.join(tmp, "home"), TMPDIR=tmp, LC_ALL="C",
                       PYTHONPATH=os.path.join(source, "python"), XPSTORIES_LIBRARY=library)
    os.environ.update(HOME=environment["HOME"], TMPDIR=tmp)

    def out_of_time(*_):
        raise TimeoutError("the test ran past its %d s" % TIME_BOUND)

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(TIME_BOUND)
    try:
        os.makedirs(os.path.join(tmp, "generated"))
        subprocess.run([make_archive, os.path.join(tmp, "generated")], check=True)
        work = os.path.join(tmp, "work")
        os.makedirs(work)
        shutil.copytree(os.path.join(tmp, "generated", "archive"), os.path.join(work, "archive"))
        names = archive_names(work)
        with open(os.path.join(work, "docs.txt"), "w") as f:
            f.write("".join(n + "\n" for n in names))
        os.chdir(work)
        wanted = program_results(xpstories, names)
        with open(os.path.join(tmp, "generated", "expected", "failed.txt")) as f:
            failing = sorted(f.read().splitlines() + MISSING)
        check("the program fails on the archive's failing documents and the missing ones",
              sorted(n for n, w in wanted.items() if w[0] != 0) == failing)
        address, workers, addresses = start_cluster(dask_scheduler, dask_worker, environment, tmp)
        script = os.path.join(source, "examples", "dask_convert.py")
        os.environ.update(PYTHONPATH=environment["PYTHONPATH"])
        first_run(script, address, work, names, wanted)
        records = run_with_a_killed_worker(script, address, workers, addresses[workers[0].pid], work, names, wanted)
        resumed_run(script, address, work, names, wanted, records)
    except Exception as e:  # whatever stops the test is reported, and the cluster still stopped
        check("the test ran to its end", False, "%s: %s" % (type(e).__name__, e))
    finally:
        signal.alarm(0)
        stop_all()
        if failed:
            for name, _ in started:
                log = os.path.join(tmp, name + ".log")
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        print("== %s.log, its end\n%s" % (name, "".join(f.readlines()[-15:])))
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
