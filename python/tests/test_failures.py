# SPDX-License-Identifier: MIT
# Failures as Python callers meet them: the system's as the OSError of
# their errno, every Error through pickle and back, and a process pool
# over good, missing and damaged documents.
import concurrent.futures
import copy
import errno
import os
import pathlib
import pickle

import pytest

import xpstories

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
HARBOUR = EXAMPLES / "harbour.v4.xpb"
PAGE = (EXAMPLES / "harbour.html").read_bytes()
SHORT_OF_BLOCKS = "bad length, not multiple of 256\nmfill: Success\n"


def failure_of(document):
    with pytest.raises(xpstories.Error) as caught:
        xpstories.convert(document, 4)
    return caught.value


def failures(tmp_path):
    """Each kind of failure: (name, the Error, the OSError class or None)."""
    missing = tmp_path / "missing.xpb"
    unreadable = tmp_path / "unreadable.xpb"
    unreadable.write_bytes(HARBOUR.read_bytes())
    unreadable.chmod(0)
    cases = [
        ("missing str path", failure_of(str(missing)), FileNotFoundError),
        ("missing pathlib path", failure_of(missing), FileNotFoundError),
        ("missing bytes path", failure_of(Fspath(os.fsencode(missing))), FileNotFoundError),
        ("a path through a missing folder", failure_of(missing / "x.xpb"), FileNotFoundError),
        ("a path through a file", failure_of(HARBOUR / "x.xpb"), NotADirectoryError),
        ("a directory", failure_of(tmp_path), IsADirectoryError),
        ("empty bytes", failure_of(b""), None),
        ("bytes short of a block", failure_of(b"\0" * 300), None),
        ("a bad main chain", failure_of(b"\0" * 256), None),
    ]
    if os.geteuid() != 0:  # root opens what it likes
        cases.append(("a file without read permission", failure_of(unreadable), PermissionError))
    return cases


class Fspath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_a_system_failure_is_the_oserror_of_its_errno(tmp_path):
    for name, e, system_class in failures(tmp_path):
        if system_class is None:
            assert not isinstance(e, OSError), name
            assert e.errno == 0, name
            assert e.messages and str(e) == e.messages.rstrip("\n"), name
            continue
        assert isinstance(e, system_class) and isinstance(e, xpstories.Error), name
        assert e.errno in errno.errorcode, name
        assert type(OSError(e.errno, "")) is system_class, name
        assert e.strerror == os.strerror(e.errno), name
        assert e.filename is not None, name
    missing = failures(tmp_path)[0][1]
    assert missing.status == xpstories.ERROR_PATH and missing.messages == ""
    assert missing.errno == errno.ENOENT
    assert missing.filename == str(tmp_path / "missing.xpb")
    assert str(missing) == "[Errno 2] No such file or directory: %r" % str(tmp_path / "missing.xpb")
    # A failure with lines says them, also when it is the system's.
    directory = failures(tmp_path)[5][1]
    assert str(directory) == "read(): Is a directory\nmfill: Is a directory"
    assert directory.filename == str(tmp_path)


def test_an_error_built_by_hand_takes_its_class_from_errno():
    e = xpstories.Error(xpstories.ERROR_PATH, "", errno.ENOENT, "doc.xpb")
    assert isinstance(e, FileNotFoundError) and e.filename == "doc.xpb" and e.status == 2
    e = xpstories.Error(xpstories.ERROR_LOAD, "read(): Input/output error\nmfill: Input/output error\n", errno.EIO)
    assert type(e).__mro__[2] is OSError and e.errno == errno.EIO and e.filename is None
    e = xpstories.Error(xpstories.ERROR_FORMAT, "bad xpress file\n")
    assert not isinstance(e, OSError) and str(e) == "bad xpress file" and e.errno == 0
    with pytest.raises(FileNotFoundError):
        raise xpstories.Error(xpstories.ERROR_PATH, "", errno.ENOENT)


def test_every_error_pickles_and_copies_to_an_equal_one(tmp_path):
    for name, e, _ in failures(tmp_path):
        for back in (pickle.loads(pickle.dumps(e, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)):
            assert type(back) is type(e), name
            assert (back.status, back.messages, back.errno, back.filename, str(back), back.args) == \
                (e.status, e.messages, e.errno, e.filename, str(e), e.args), name
        assert str(copy.copy(e)) == str(e), name


def test_a_process_pool_gives_each_documents_page_or_failure_and_stays_usable(tmp_path):
    documents = [
        (HARBOUR, PAGE),
        (tmp_path / "missing.xpb", FileNotFoundError),
        (b"\0" * 256, "bad xpress file\n"),
        (HARBOUR.read_bytes(), PAGE),
        (str(tmp_path), IsADirectoryError),
        (b"\0" * 300, SHORT_OF_BLOCKS),
        (str(HARBOUR), PAGE),
    ] * 3
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(xpstories.convert, document, 4) for document, _ in documents]
        for (document, expected), future in zip(documents, futures):
            if isinstance(expected, bytes):
                assert future.result(timeout=60) == expected
                continue
            e = future.exception(timeout=60)
            assert isinstance(e, xpstories.Error), (document, e)
            if isinstance(expected, str):
                assert e.messages == expected and not isinstance(e, OSError)
            else:
                assert isinstance(e, expected) and e.filename == os.fspath(document)
        # The pool still works after the failures.
        assert pool.submit(xpstories.convert, HARBOUR, 4).result(timeout=60) == PAGE
        assert list(pool.map(len, [b"x"])) == [1]
