# SPDX-License-Identifier: MIT
# Which library the module loads: XPSTORIES_LIBRARY when set (a path, or a
# bare name for the system's loader), then the copy carried in the package,
# then the system's; each case in a fresh interpreter, on copies of the
# module and of the library that the module under test loaded.
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import xpstories

NAME = "libxpstories.so.0"

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")


def loaded_libraries():
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if "libxpstories" in line})


LOADED = """
import xpstories
with open("/proc/self/maps") as maps:
    print(*sorted({line.split()[-1] for line in maps if "libxpstories" in line}))
"""


@pytest.fixture
def places(tmp_path):
    """A copy of the package with a carried library, one without, a folder
    standing for the system's libraries, and a library named by its path."""
    # The file itself: the module may have named it for the system's loader.
    source = pathlib.Path(loaded_libraries()[0])
    package = pathlib.Path(xpstories.__file__).parent
    made = {}
    for name, carries in (("carrying", True), ("bare", False)):
        copy = tmp_path / name / "xpstories"
        shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__", NAME + "*"))
        if carries:
            shutil.copy(source, copy / NAME)
        made[name] = copy.parent
    for folder in ("system", "named"):
        (tmp_path / folder).mkdir()
        shutil.copy(source, tmp_path / folder / NAME)
        made[folder] = tmp_path / folder
    return made


@pytest.mark.parametrize("package, chosen, loaded", [
    ("carrying", None, "carrying/xpstories"),
    ("carrying", "named", "named"),
    ("carrying", NAME, "system"),
    ("bare", None, "system"),
    ("bare", "named", "named"),
])
def test_the_explicit_choice_then_the_carried_copy_then_the_systems(places, package, chosen, loaded):
    environment = {k: v for k, v in os.environ.items() if k != "XPSTORIES_LIBRARY"}
    environment["PYTHONPATH"] = str(places[package])
    environment["LD_LIBRARY_PATH"] = str(places["system"])
    if chosen == "named":
        environment["XPSTORIES_LIBRARY"] = str(places["named"] / NAME)
    elif chosen:
        environment["XPSTORIES_LIBRARY"] = chosen
    done = subprocess.run([sys.executable, "-c", LOADED], env=environment, capture_output=True, text=True,
                          cwd="/")
    assert done.returncode == 0, done.stderr
    base = places["named"].parent
    assert done.stdout.split() == [str(base / loaded / NAME)]
