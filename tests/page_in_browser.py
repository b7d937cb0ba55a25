#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Opens converted pages in headless Chromium and checks what it decoded.

A document is built here whose stories hold every upper-half Mac OS Roman
byte, the angle brackets, carriage returns and the other special bytes.
Its page is loaded into a frame of a small outer page, whose script copies
the frame's character set, body text and element counts into its own DOM,
which Chromium prints (--dump-dom). They are compared with the text that
Python's own Mac OS Roman codec and the conversion rules give.

    page_in_browser.py XPSTORIES
Exit 77 (skipped) when no chromium is installed. Chromium's profile, cache
and crash reports go to the temporary folder, as its home.
"""
import html
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

STORIES = [
    bytes(range(0x80, 0x100)),
    b"Angles <b> & \"quotes\" 'too'\rNext\r\rline\ttab\nfeed\x1fgone\x00nul\x7fdel end",
    b"Plain prose, with a carriage return at the end.\r",
]


def block_doc(stories):
    """Blocks 0-2 empty (block 2 ends the main chain), then per story a
    header block and its text blocks."""
    blocks = [bytes(256)] * 3
    for text in stories:
        first_text = len(blocks) + 1
        pieces = [text[i:i + 256] for i in range(0, len(text), 256)]
        header = struct.pack(">ii", len(text), 8 * len(pieces))
        for i, piece in enumerate(pieces):
            header += struct.pack(">ii", first_text + i + 1, len(piece))
        header += struct.pack(">iii", 8, 1, len(text)) + struct.pack(">iii", 8, 2, len(text))
        assert len(header) <= 252
        blocks.append(header.ljust(256, b"\0"))
        blocks += [piece.ljust(256, b"\0") for piece in pieces]
    return b"".join(blocks)


def expected_text(stories):
    """The body text the page must decode to, from the conversion rules."""
    out = "\n"  # after <body>
    for text in stories:
        for b in text:
            if b == 0x1F:
                continue
            if b == 0x0D:
                out += "\n\n"  # the newline, then the one after <p>
            elif b <= 0x20:
                out += " "
            else:
                out += bytes([b]).decode("mac_roman")
        out += "\n\n"  # "\n<hr>\n"
    return out


OUTER = """<!DOCTYPE html><html><body><pre id="out"></pre>
<iframe id="f" src="page.html" onload="
  var d = document.getElementById('f').contentDocument;
  document.getElementById('out').textContent = JSON.stringify({
    charset: d.characterSet,
    text: d.body.textContent,
    hr: d.getElementsByTagName('hr').length,
    p: d.getElementsByTagName('p').length});
"></iframe></body></html>"""


def main():
    binary = sys.argv[1]
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        print("chromium is not installed (Debian package chromium): skipped")
        return 77
    with tempfile.TemporaryDirectory() as folder:
        doc = os.path.join(folder, "bytes.xpb")
        with open(doc, "wb") as f:
            f.write(block_doc(STORIES))
        with open(os.path.join(folder, "page.html"), "wb") as page:
            subprocess.run([binary, "-v4", doc], stdout=page, check=True)
        with open(os.path.join(folder, "outer.html"), "w") as f:
            f.write(OUTER)
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--allow-file-access-from-files",
                 "--virtual-time-budget=5000", "--user-data-dir=" + os.path.join(folder, "profile")]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium will not start as root otherwise
        home = os.path.join(folder, "home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        dom = subprocess.run([browser] + flags + ["--dump-dom", "file://" + folder + "/outer.html"],
                             capture_output=True, text=True, timeout=120, env=env).stdout
    start = dom.find('<pre id="out">') + len('<pre id="out">')
    got = json.loads(html.unescape(dom[start:dom.find("</pre>", start)]))
    want = expected_text(STORIES)
    failures = []
    if got["charset"] != "UTF-8":
        failures.append(f"character set {got['charset']!r}")
    # The parser may move the newline after </body> into the body.
    if got["text"].rstrip("\n") != want.rstrip("\n"):
        for i, (a, b) in enumerate(zip(got["text"], want)):
            if a != b:
                failures.append(f"text differs at {i}: {got['text'][i:i + 20]!r} != {want[i:i + 20]!r}")
                break
        else:
            failures.append(f"text lengths {len(got['text'])} != {len(want)}")
    if got["hr"] != len(STORIES):
        failures.append(f"{got['hr']} rules for {len(STORIES)} stories")
    carriage_returns = sum(text.count(b"\r") for text in STORIES)
    if got["p"] != carriage_returns:
        failures.append(f"{got['p']} paragraphs for {carriage_returns} carriage returns")
    for failure in failures:
        print("FAIL:", failure)
    print("1 passed, 0 failed" if not failures else "0 passed, 1 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
