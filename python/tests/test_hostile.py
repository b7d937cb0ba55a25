# SPDX-License-Identifier: MIT
# The module when the document or the process misbehaves: a file truncated
# or rewritten in place while it is read, a signal handler raising in the
# middle of a long conversion, a file that refuses the page.
import errno
import io
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import documents
import xpstories

SHORT_READ = "read(): Input/output error\nmfill: Input/output error\n"
HEAD = (b'<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 3.2//EN">\n<html>\n<head>\n<title>The Varnek</title>\n'
        b'<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">\n</head>\n<body>\n')
TAIL = b"</body>\n</html>\n"


def assert_short_read(e):
    assert isinstance(e, xpstories.Error) and isinstance(e, OSError)
    assert (e.status, e.messages, e.errno) == (xpstories.ERROR_LOAD, SHORT_READ, errno.EIO)


@pytest.fixture(scope="module")
def long_document():
    """A document of 4 MiB whose page is 135 MB: a third of a second's work."""
    return documents.repeated(4, 16384)


def test_a_document_truncated_after_the_read_fails_every_text(tmp_path):
    path = tmp_path / "doc.xpb"
    path.write_bytes(documents.stories_doc(4, [b"one " * 100, b"two " * 300, b"three"]))
    generator = xpstories.stories(path, 4)
    assert next(generator) == "one " * 100
    os.truncate(path, 0)
    with pytest.raises(xpstories.Error) as caught:
        next(generator)
    assert_short_read(caught.value)
    assert caught.value.filename == str(path)


def test_a_document_truncated_during_a_conversion_gives_no_page(tmp_path, long_document):
    path = tmp_path / "long.xpb"
    for call in (lambda: xpstories.convert(path, 4),
                 lambda: xpstories.write_page(path, 4, tempfile.TemporaryFile())):
        path.write_bytes(long_document)
        timer = threading.Timer(0.02, os.truncate, (path, 0))
        timer.start()
        try:
            with pytest.raises(xpstories.Error) as caught:
                call()
        finally:
            timer.join()
        assert_short_read(caught.value)


# The texts of the document and of its rewrite: the same layout, every
# character a letter or a space, and the rewrite's letters two bytes of
# UTF-8 where the first's are one, so that each text and the page change
# their length when the file changes under them.
OLD_TEXTS = [(b"harbour quay tide %03d " % i) * (5 + i % 40) for i in range(120)]
NEW_TEXTS = [bytes(0x8E if c != 0x20 else c for c in t) for t in OLD_TEXTS]  # every letter an e-acute

REWRITER = """
import os, sys
path, old, new = sys.argv[1], open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
fd = os.open(path, os.O_WRONLY)
print("started", flush=True)
while True:
    os.pwrite(fd, new, 0)
    os.pwrite(fd, old, 0)
"""


def is_old_or_new(text, old, new):
    """Whether each character of text is the old or the new one at its place."""
    return len(text) == len(old) and all(c in (o, n) for c, o, n in zip(text, old, new))


def test_a_document_rewritten_in_place_by_another_process_gives_old_new_or_an_error(tmp_path):
    old, new = (documents.stories_doc(4, texts) for texts in (OLD_TEXTS, NEW_TEXTS))
    old_texts = [t.decode("mac_roman") for t in OLD_TEXTS]
    new_texts = [t.decode("mac_roman") for t in NEW_TEXTS]
    path, old_path, new_path = tmp_path / "doc.xpb", tmp_path / "old", tmp_path / "new"
    for p, data in ((path, old), (old_path, old), (new_path, new)):
        p.write_bytes(data)
    rewriter = subprocess.Popen([sys.executable, "-c", REWRITER, str(path), str(old_path), str(new_path)],
                                stdout=subprocess.PIPE)
    seen = {"texts": 0, "mixed texts": 0, "pages": 0, "errors": 0}
    try:
        assert rewriter.stdout.readline() == b"started\n"
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                texts = list(xpstories.stories(path, 4))
                assert len(texts) == len(old_texts)
                for text, o, n in zip(texts, old_texts, new_texts):
                    assert is_old_or_new(text, o, n)
                    seen["texts"] += 1
                    seen["mixed texts"] += text not in (o, n)
                page = xpstories.convert(path, 4)
                assert page.startswith(HEAD) and page.endswith(TAIL)
                body = page[len(HEAD):-len(TAIL)].decode("utf-8").split("\n<hr>\n")
                assert body[-1] == "" and len(body) == len(old_texts) + 1
                for text, o, n in zip(body, old_texts, new_texts):
                    assert is_old_or_new(text, o, n)
                seen["pages"] += 1
            except xpstories.Error as e:
                # The page changed its length at every try.
                assert e.status == xpstories.ERROR_LOAD
                seen["errors"] += 1
    finally:
        rewriter.kill()
        rewriter.wait()
    assert seen["pages"] > 0 and seen["texts"] > 0, seen


class Stop(Exception):
    pass


def raise_once(fired):
    def handler(signum, frame):
        if not fired:
            fired.append(signum)
            raise Stop()
    return handler


@pytest.mark.parametrize("how", ["convert", "write_page to a file", "write_page to a BytesIO", "stories"])
def test_a_signal_handlers_exception_ends_a_long_conversion_with_no_page(how, long_document):
    calls = {
        "convert": lambda: xpstories.convert(long_document, 4),
        "write_page to a file": lambda: xpstories.write_page(long_document, 4, tempfile.TemporaryFile()),
        "write_page to a BytesIO": lambda: xpstories.write_page(long_document, 4, io.BytesIO()),
        "stories": lambda: list(xpstories.stories(long_document, 4)),
    }
    fired = []
    previous = signal.signal(signal.SIGALRM, raise_once(fired))
    result = None
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.01)
        with pytest.raises(Stop):
            result = calls[how]()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert fired == [signal.SIGALRM] and result is None


def test_ctrl_c_in_a_long_conversion_is_a_keyboard_interrupt(long_document):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            xpstories.convert(long_document, 4)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert len(xpstories.convert(long_document, 4)) == 135220981


def test_a_file_that_refuses_the_page_raises_its_error(tmp_path):
    document = documents.stories_doc(4, [b"a story"] * 2000)
    reading, writing = os.pipe()
    os.close(reading)
    with os.fdopen(writing, "wb") as pipe:
        with pytest.raises(BrokenPipeError) as caught:
            xpstories.write_page(document, 4, pipe)
    assert caught.value.status == xpstories.ERROR_WRITE
    assert caught.value.messages == "write(): Broken pipe\n"

    class Refusing(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            raise OSError(errno.ENOSPC, "full")

    with pytest.raises(OSError) as caught:
        xpstories.write_page(document, 4, Refusing())
    assert caught.value.errno == errno.ENOSPC and not isinstance(caught.value, xpstories.Error)
    with pytest.raises(TypeError):
        xpstories.write_page(document, 4, io.StringIO())


def test_write_page_keeps_the_files_own_bytes_in_order(tmp_path):
    document = documents.stories_doc(4, [b"first"])
    with open(tmp_path / "out.html", "wb") as f:
        f.write(b"before\n")
        xpstories.write_page(document, 4, f)
        f.write(b"after\n")
    assert (tmp_path / "out.html").read_bytes() == b"before\n" + xpstories.convert(document, 4) + b"after\n"


UNDER_A_LIMIT = """
import os, resource, sys
import documents, xpstories

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

document, room = sys.argv[1], int(sys.argv[2])
if document == "long":
    document = documents.repeated(4, 16384)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, resource.RLIM_INFINITY))
try:
    page = xpstories.convert(document, 4)
except MemoryError:
    print("MemoryError")
except xpstories.Error as e:
    print("Error", e.status)
else:
    print("page", len(page))
"""


def convert_under_a_limit(document, room):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", UNDER_A_LIMIT, str(document), str(room)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_under_an_address_space_limit_a_page_is_whole_or_a_memory_error(tmp_path):
    # The 135 MB page cannot have room: no part of it comes back as a page.
    assert convert_under_a_limit("long", 64 * 2**20) in (["MemoryError"], ["Error", "4"])
    # Room for 1.1 times the page and 16 MiB is enough (the pieces joined
    # took twice the page).
    assert convert_under_a_limit("long", int(1.1 * 135220981) + 16 * 2**20) == ["page", "135220981"]
    # A document of 256 MiB, all but its first blocks a hole, whose page is
    # small: there is no room for twice the document, but there is for its
    # page, which comes whole.
    path = tmp_path / "sparse.xpb"
    small = documents.stories_doc(4, [b"a small page"])
    with open(path, "wb") as f:
        f.write(small)
        f.truncate(256 * 2**20)
    assert convert_under_a_limit(path, 256 * 2**20 + 128 * 2**20) == \
        ["page", str(len(xpstories.convert(small + bytes(256 * 2**20 - len(small)), 4)))]
