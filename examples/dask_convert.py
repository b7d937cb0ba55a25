#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Converts a list of documents on a dask.distributed cluster, one task per
document, each page written beside its document's name in an output tree.

    dask_convert.py --scheduler tcp://HOST:8786 --output pages [--version 4]
                    [--status status.jsonl] (--list docs.txt | DOCUMENT...)

Every worker needs the module xpstories and the same paths to the
documents and the output folder (one machine, or a shared file system).
The page of a/b.xpb is OUTPUT/a/b.html, written to a temporary file that
is then renamed, so that a page is whole or absent. A document that fails
leaves no page. The status file gets one JSON line per document run: its
path, status ("converted", "failed" for a document that does not convert
or whose page cannot be written, "lost" for a task the cluster could not
run), the converter's messages, the page's bytes, the seconds on the
worker, and which worker. A run leaves alone the documents whose last line
says converted, with the same version, and whose page is there; it
converts every other one. The exit status is 1 when a document did not
convert in this run, 2 for a wrong command line.
"""
import argparse
import contextlib
import json
import os
import secrets
import sys
import threading
import time


def page_name(document):
    """The page's name below the output folder: the document's name less
    its extension, with .html; None for a name that would lead out of it."""
    name = os.path.normpath(os.path.splitext(document)[0] + ".html").lstrip(os.sep)
    if name == os.pardir or name.startswith(os.pardir + os.sep):
        return None
    return name


def write_atomically(path, data):
    """Writes data to path through a temporary file beside it, renamed over
    it, so that a reader or a killed writer never leaves half a page."""
    folder, name = os.path.split(path)
    os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, ".%s.%d.%s.tmp" % (name, os.getpid(), secrets.token_hex(4)))
    # os.open applies the umask, as the shell's redirection does.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def convert_one(document, page, version):
    """The task, on a worker: converts one document and writes its page;
    a record of what happened, never an exception for the document's own
    failures, so that a failure comes back as data that any client reads."""
    import xpstories
    from distributed import get_worker

    started = time.monotonic()
    record = {"status": "converted", "messages": [], "error": "", "page_bytes": None}
    try:
        data = xpstories.convert(document, version)
    except (xpstories.Error, OSError) as e:
        record.update(status="failed", messages=str(getattr(e, "messages", "")).splitlines(), error=str(e))
        # As the command-line recipe does: a document that fails has no page.
        # One that cannot be removed is left; the line says failed all the same.
        with contextlib.suppress(OSError):
            os.unlink(page)
    else:
        try:
            write_atomically(page, data)
            record["page_bytes"] = len(data)
        except OSError as e:
            record.update(status="failed", error="cannot write the page: %s" % e)
    record["seconds"] = round(time.monotonic() - started, 6)
    record["worker"] = get_worker().address
    return record


def read_documents(arguments):
    """The documents in the order given, each once."""
    if arguments.list is not None:
        with open(arguments.list, encoding="utf-8", errors="surrogateescape") as f:
            names = [line.rstrip("\n") for line in f]
    else:
        names = arguments.documents
    return list(dict.fromkeys(name for name in names if name))


def read_status(path):
    """The last status line of each document in the status file."""
    last = {}
    with contextlib.suppress(FileNotFoundError), open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            # A line cut short by a killed run, or not of this script, counts as no line.
            with contextlib.suppress(ValueError, KeyError, TypeError):
                record = json.loads(line)
                last[record["path"]] = record
    return last


def is_done(record, page, version):
    return (record is not None and record.get("status") == "converted" and record.get("version") == version
            and os.path.isfile(page))


def open_status(path):
    cut = False
    with contextlib.suppress(FileNotFoundError), open(path, "rb") as f:
        if f.seek(0, os.SEEK_END) > 0:
            f.seek(-1, os.SEEK_END)
            cut = f.read(1) != b"\n"
    status = open(path, "a", encoding="utf-8", errors="surrogateescape")
    # After a run killed mid-line, the next line starts on a line of its own.
    if cut:
        status.write("\n")
    return status


def status_line(document, page, version, record):
    line = {"path": document, "version": version, "page": page}
    line.update(record)
    return json.dumps(line, ensure_ascii=False) + "\n"


def unconverted(status, error):
    """The record of a document whose task did not run to its end."""
    return {"status": status, "messages": [], "error": error, "page_bytes": None, "seconds": None, "worker": None}


def remove_leftovers(pages):
    """The temporary files that a killed worker left beside these pages."""
    for page in pages:
        folder, name = os.path.split(page)
        prefix = "." + name + "."
        with contextlib.suppress(FileNotFoundError):
            for entry in os.scandir(folder):
                if entry.name.startswith(prefix) and entry.name.endswith(".tmp"):
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(entry.path)


def write_results(futures, status, counts, faults):
    """Writes each document's status line as its task ends, in the order
    they end; what stops it is put in faults, for the main thread."""
    from distributed import as_completed

    try:
        write_each_result(as_completed, futures, status, counts)
    except BaseException as e:  # the run must not end as if every line were written
        faults.append(e)


def write_each_result(as_completed, futures, status, counts):
    # The results are fetched as the tasks end, many at once. When the
    # worker that holds one is lost before it is fetched, the client has
    # the task run again and waits for it.
    for future, result in as_completed(futures, with_results=True, raise_errors=False):
        document, page, version = futures[future]
        if isinstance(result, dict):
            record = result
        else:
            # What the cluster could not run: a task whose workers kept
            # dying (KilledWorker), a worker without the module (the
            # exception, as Dask's type, value and traceback), a cancellation.
            error = result[1] if isinstance(result, tuple) else result
            record = unconverted("lost", "%s: %s" % (type(error).__name__, error))
        status.write(status_line(document, page, version, record))
        status.flush()
        counts[record["status"]] += 1


def plan(documents, arguments, previous, status, counts):
    """(document, page) of each document to convert; writes the failure of
    those that cannot be, and counts those done before."""
    todo, owners = [], {}
    for document in documents:
        name = page_name(document)
        page = os.path.normpath(os.path.join(arguments.output, name)) if name else ""
        if not name:
            record = unconverted("failed", "its page would lie outside the output folder")
        elif name in owners:
            # Two documents that differ only in their extensions share a page.
            record = unconverted("failed", "its page is also the page of %s" % owners[name])
        else:
            owners[name] = document
            if is_done(previous.get(document), page, arguments.version):
                counts["done before"] += 1
            else:
                todo.append((document, page))
            continue
        status.write(status_line(document, page, arguments.version, record))
        counts["failed"] += 1
    status.flush()
    return todo


def run(arguments):
    from distributed import Client, progress

    documents = read_documents(arguments)
    previous = read_status(arguments.status)
    counts = dict.fromkeys(("converted", "failed", "lost", "done before"), 0)
    with open_status(arguments.status) as status:
        todo = plan(documents, arguments, previous, status, counts)
        faults = []
        if todo:
            with Client(arguments.scheduler) as client:
                # One message to the scheduler for all the tasks, rather than one each.
                submitted = client.map(convert_one, [os.path.abspath(d) for d, _ in todo],
                                       [os.path.abspath(p) for _, p in todo], [arguments.version] * len(todo),
                                       pure=False)
                futures = {f: (d, p, arguments.version) for f, (d, p) in zip(submitted, todo)}
                # A daemon, so that an interrupted run ends without waiting for the lines.
                writer = threading.Thread(target=write_results, args=(futures, status, counts, faults), daemon=True)
                writer.start()
                # Dask's bar writes to standard output, which this script keeps for nothing else.
                with contextlib.redirect_stdout(sys.stderr):
                    progress(list(futures))
                print(file=sys.stderr)
                writer.join()
            remove_leftovers(page for _, page in todo)
    print(", ".join("%d %s" % (n, what) for what, n in counts.items()), file=sys.stderr)
    if faults:
        print("dask_convert.py: the status lines stopped: %s: %s" % (type(faults[0]).__name__, faults[0]),
              file=sys.stderr)
        return 1
    return 0 if counts["failed"] + counts["lost"] == 0 else 1


def parse_arguments():
    parser = argparse.ArgumentParser(description="Converts XPress block documents on a Dask cluster.")
    parser.add_argument("--scheduler", required=True, help="the scheduler's address, tcp://HOST:PORT")
    parser.add_argument("--output", required=True, help="the folder of the pages")
    parser.add_argument("--version", type=int, choices=(3, 4), default=4,
                        help="the documents' format version, as xpstories -v (default 4)")
    parser.add_argument("--status", default="status.jsonl", help="the status file (default status.jsonl)")
    parser.add_argument("--list", help="a file of documents, one path a line")
    parser.add_argument("documents", nargs="*", help="documents, when no --list is given")
    arguments = parser.parse_args()
    if (arguments.list is None) == (not arguments.documents):
        parser.error("give either --list or documents")
    return arguments


if __name__ == "__main__":
    sys.exit(run(parse_arguments()))
