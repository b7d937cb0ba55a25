# SPDX-License-Identifier: MIT
# A document truncated by another process after Python's faulthandler was
# enabled, which installs its own handler for bus errors after the
# library's: the conversion fails as a short read does, and the
# interpreter lives on.
import pathlib
import shutil
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

SCRIPT = r"""
import faulthandler, os, sys
import xpstories
path = sys.argv[1]
xpstories.convert(path, 4)        # the library's handler comes in here
faulthandler.enable()             # and faulthandler's in front of it
texts = xpstories.stories(path, 4)
next(texts)
os.truncate(path, 0)
try:
    for text in texts:
        pass
except xpstories.Error as e:
    print("status", e.status)
    print(repr(e.messages))
    sys.exit(0)
print("no failure")
sys.exit(1)
"""


def test_truncation_after_faulthandler_enable_is_a_short_read(tmp_path):
    document = tmp_path / "harbour.xpb"
    shutil.copyfile(EXAMPLES / "harbour.v4.xpb", document)
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(document)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)
    assert run.stdout.splitlines() == ["status 3", repr("read(): Input/output error\nmfill: Input/output error\n")]
    assert "Fatal Python error" not in run.stderr
