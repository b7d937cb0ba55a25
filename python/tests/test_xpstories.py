# SPDX-License-Identifier: MIT
# The Python module against the program's own page of the examples, its
# failures against the program's messages, and many conversions at once.
import errno
import os
import pathlib
import threading

import pytest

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


@pytest.mark.parametrize("version", [3, 4])
@pytest.mark.parametrize("form", ["str", "pathlib", "bytes", "bytearray", "memoryview"])
def test_every_form_of_document_gives_the_programs_page(version, form):
    path = HARBOUR[version]
    document = {
        "str": str(path),
        "pathlib": path,
        "bytes": path.read_bytes(),
        "bytearray": bytearray(path.read_bytes()),
        "memoryview": memoryview(path.read_bytes()),
    }[form]
    assert xpstories.convert(document, version) == PAGE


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


def test_the_module_is_the_librarys_version():
    assert xpstories.library_version() == xpstories.__version__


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
