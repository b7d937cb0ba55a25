# SPDX-License-Identifier: MIT
# The Python module against the program's own page of the examples, its
# failures against the program's messages, and many conversions at once.
import array
import errno
import io
import mmap
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import typing

import pytest

import documents
import xpstories

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
HARBOUR = {3: EXAMPLES / "harbour.v3.xpb", 4: EXAMPLES / "harbour.v4.xpb"}
PAGE = (EXAMPLES / "harbour.html").read_bytes()
HEAD = (b'<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 3.2//EN">\n<html>\n<head>\n<title>The Varnek</title>\n'
        b'<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">\n</head>\n<body>\n')
TAIL = b"</body>\n</html>\n"


def as_page_text(text):
    """A story's text under the page's rules, from its characters."""
    out = []
    for ch in text:
        if ch == "\x1f":
            continue
        if ch == "\r":
            out.append("\n<p>\n")
        elif ord(ch) <= 0x20:
            out.append(" ")
        elif ch == "<":
            out.append("&lt;")
        elif ch == ">":
            out.append("&gt;")
        else:
            out.append(ch)
    return "".join(out) + "\n<hr>\n"


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def document_forms(path, tmp_path):
    """Every kind of document the module takes, of the same file."""
    data = path.read_bytes()
    odd = tmp_path / os.fsdecode(b"caf\xe9 \xff.xpb")  # a name that is not UTF-8
    odd.write_bytes(data)
    mapped = open(path, "rb")
    forms = {
        "str": str(path),
        "pathlib": path,
        "bytes path through os.fsdecode": os.fsdecode(os.fsencode(odd)),
        "PathLike of bytes": BytesPath(os.fsencode(odd)),
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "memoryview of a bytearray": memoryview(bytearray(data)),
        "read-only mmap": mmap.mmap(mapped.fileno(), 0, access=mmap.ACCESS_READ),
        "array of unsigned ints": array.array("I", data),
        "memoryview cast to ints": memoryview(data).cast("I"),
        "memoryview that is not contiguous": memoryview(bytes(b for b in data for _ in (0, 1)))[::2],
    }
    mapped.close()
    return forms


@pytest.mark.parametrize("version", [3, 4])
def test_every_form_of_document_gives_the_programs_page(version, tmp_path):
    forms = document_forms(HARBOUR[version], tmp_path)
    for name, document in forms.items():
        assert xpstories.convert(document, version) == PAGE, name
        assert len(list(xpstories.stories(document, version))) == 3, name
        out = io.BytesIO()
        xpstories.write_page(document, version, out)
        assert out.getvalue() == PAGE, name
    forms["read-only mmap"].close()


def test_a_buffer_is_read_in_place_and_held_while_read():
    texts = [b"First story.", b"Second story, as it was."]
    document = bytearray(documents.stories_doc(4, texts))
    generator = xpstories.stories(document, 4)
    assert next(generator) == "First story."
    # The document's own bytes are the second text: a change shows at once.
    at = document.index(b"Second")
    document[at:at + 6] = b"SECOND"
    with pytest.raises(BufferError):
        document.extend(b"\0" * 256)  # it is exported while the conversion reads it
    assert next(generator) == "SECOND story, as it was."
    with pytest.raises(StopIteration):
        next(generator)
    document.extend(b"\0" * 256)  # let go with the conversion

    with tempfile.TemporaryFile() as f:
        f.write(document)
        f.flush()
        mapped = mmap.mmap(f.fileno(), 0)
        generator = xpstories.stories(mapped, 4)
        next(generator)
        with pytest.raises(BufferError):
            mapped.close()
        generator.close()
        mapped.close()


@pytest.mark.parametrize("path", [
    "doc\0.bak",
    pathlib.Path("doc\0.bak"),
    BytesPath(b"doc\0.bak"),
    "\0",
])
def test_a_path_with_a_nul_is_refused_not_cut(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "doc").write_bytes(HARBOUR[4].read_bytes())
    calls = [
        lambda: xpstories.convert(path, 4),
        lambda: next(xpstories.stories(path, 4)),
        lambda: xpstories.write_page(path, 4, io.BytesIO()),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="null"):
            call()


@pytest.mark.parametrize("document", [None, 4, 4.0, ["doc.xpb"], object()])
def test_what_is_neither_a_path_nor_a_buffer_is_a_type_error(document):
    with pytest.raises(TypeError):
        xpstories.convert(document, 4)


@pytest.mark.parametrize("version", [3, 4])
def test_stories_under_the_page_rules_are_the_page(version):
    texts = list(xpstories.stories(HARBOUR[version], version))
    assert len(texts) == 3
    assert texts[0].startswith("The Harbour at Dawn\r")
    assert "Zoë" in texts[0]
    assert HEAD + "".join(as_page_text(t) for t in texts).encode() + TAIL == PAGE
    assert list(xpstories.stories(HARBOUR[version].read_bytes(), version)) == texts


def test_the_other_version_finds_no_story():
    assert list(xpstories.stories(HARBOUR[4], 3)) == []
    assert xpstories.convert(HARBOUR[4], 3) == HEAD + TAIL


@pytest.mark.parametrize("document, status, messages", [
    (b"", xpstories.ERROR_LOAD, "malloc(): Success\nmfill: Success\n"),
    (b"\0" * 300, xpstories.ERROR_LOAD, "bad length, not multiple of 256\nmfill: Success\n"),
    (b"\0" * 256, xpstories.ERROR_FORMAT, "bad xpress file\n"),
])
def test_failures_carry_the_programs_lines(document, status, messages):
    for call in (xpstories.convert, lambda d, v: list(xpstories.stories(d, v))):
        with pytest.raises(xpstories.Error) as caught:
            call(document, 4)
        assert caught.value.status == status
        assert caught.value.messages == messages
        assert str(caught.value) == messages.rstrip("\n")


def test_a_missing_path_has_no_lines_but_its_errno(tmp_path):
    with pytest.raises(xpstories.Error) as caught:
        xpstories.convert(tmp_path / "missing.xpb", 4)
    assert caught.value.status == xpstories.ERROR_PATH
    assert caught.value.messages == ""
    assert caught.value.errno == errno.ENOENT


def test_a_directory_fails_as_the_loader_does(tmp_path):
    with pytest.raises(xpstories.Error) as caught:
        xpstories.convert(tmp_path, 4)
    assert caught.value.status == xpstories.ERROR_LOAD
    assert caught.value.messages.endswith("\n") and "mfill: " in caught.value.messages


def test_a_version_other_than_3_or_4_is_refused():
    for version in (0, 2, 5, "4", None):
        with pytest.raises(ValueError):
            xpstories.convert(HARBOUR[4], version)


def test_the_module_is_the_librarys_version_and_the_packages():
    assert re.fullmatch(r"\d+\.\d+\.\d+", xpstories.__version__)
    assert xpstories.library_version() == xpstories.__version__
    pyproject = (pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml").read_text()
    assert re.search(r'^version = "([^"]*)"$', pyproject, re.M).group(1) == xpstories.__version__


def test_the_module_is_typed():
    package = pathlib.Path(xpstories.__file__).parent
    assert (package / "py.typed").is_file()
    for function in (xpstories.convert, xpstories.stories, xpstories.write_page, xpstories.library_version):
        hints = typing.get_type_hints(function)
        assert "return" in hints and function.__doc__, function.__name__
    assert typing.get_type_hints(xpstories.convert)["return"] is bytes


CALLER = """
import io, mmap, pathlib
import xpstories

page: bytes = xpstories.convert(pathlib.Path("doc.xpb"), 4)
page = xpstories.convert(bytearray(page), 3)
xpstories.write_page("doc.xpb", 4, io.BytesIO())
for text in xpstories.stories(memoryview(page), 4):
    text.upper()
try:
    pass
except xpstories.Error as e:
    status: int = e.status
    lines: str = e.messages
"""


@pytest.mark.parametrize("mistake", ["", "xpstories.convert('doc.xpb', 4).encode()",
                                     "n: int = xpstories.library_version()"])
def test_a_callers_types_are_checked_against_the_modules(mistake, tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (Debian package mypy)")
    program = tmp_path / "caller.py"
    program.write_text(CALLER + mistake + "\n")
    # An installed module is found by mypy as an installed package, which
    # it reads only when the package holds py.typed; a module of the source
    # tree through MYPYPATH.
    env = dict(os.environ)
    package_parent = pathlib.Path(xpstories.__file__).resolve().parents[1]
    if package_parent.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(package_parent)
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
                          "--python-executable", sys.executable, "--no-incremental",
                          "--cache-dir", str(tmp_path / "cache"), str(program)],
                         env=env, capture_output=True, text=True)
    assert (out.returncode == 0) == (mistake == ""), out.stdout


def test_conversions_in_threads_at_once_give_the_same_pages():
    documents = [(HARBOUR[v].read_bytes(), v) for v in (3, 4)] * 4
    failures = []

    def work(document, version):
        for _ in range(25):
            if xpstories.convert(document, version) != PAGE:
                failures.append(version)
            if list(xpstories.stories(document, 3 if version == 4 else 4)) != []:
                failures.append(-version)

    threads = [threading.Thread(target=work, args=d) for d in documents]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_a_story_generator_left_early_lets_its_conversion_go():
    generator = xpstories.stories(HARBOUR[4], 4)
    assert next(generator).startswith("The Harbour")
    generator.close()
    assert xpstories.convert(HARBOUR[4], 4) == PAGE


if __name__ == "__main__":
    raise SystemExit(pytest.main([__file__]))
