# SPDX-License-Identifier: MIT
"""The build backend of the Python module: it builds libxpstories from the
source tree that holds this folder (python/..) with CMake, and writes a
wheel that carries the library inside the package.

It needs nothing but the standard library, so that pip builds the module
offline and on any Python, without setuptools or wheel:
    pip install ./python
Only wheels are built: the module is built from a checkout of the tree,
and an sdist, which would have to carry the C sources, is not made.
"""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sysconfig
import tempfile
import zipfile

PYTHON_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_TREE = os.path.dirname(PYTHON_FOLDER)
PACKAGE = "xpstories"
# The SONAME, which the module loads from beside itself.
LIBRARY_NAME = "libxpstories.so.0"
# Zip entries carry a fixed date, so that a wheel built twice has the same bytes.
ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def _project():
    """name, version, description, requires-python and the licence's text
    from pyproject.toml's [project] table, which holds only strings and
    the one-key table of the licence."""
    fields = {}
    table = None
    with open(os.path.join(PYTHON_FOLDER, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            heading = re.fullmatch(r"\[([^]]+)\]", line)
            if heading:
                table = heading.group(1)
                continue
            if table != "project":
                continue
            pair = re.fullmatch(r'([\w-]+)\s*=\s*"([^"]*)"', line)
            licence = re.fullmatch(r'license\s*=\s*\{\s*text\s*=\s*"([^"]*)"\s*\}', line)
            if pair:
                fields[pair.group(1)] = pair.group(2)
            elif licence:
                fields["license"] = licence.group(1)
    for needed in ("name", "version"):
        if needed not in fields:
            raise RuntimeError("xpstories: pyproject.toml's [project] has no %s" % needed)
    return fields


def _dist_info_name(project):
    return "%s-%s.dist-info" % (project["name"], project["version"])


def _wheel_tag():
    # ctypes needs no particular Python or ABI, only the machine the library was built for.
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "py3-none-" + platform


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"]]
    for key, field in (("description", "Summary"), ("requires-python", "Requires-Python"), ("license", "License")):
        if key in project:
            lines.append("%s: %s" % (field, project[key]))
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(PYTHON_FOLDER, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _wheel_file():
    return "Wheel-Version: 1.0\nGenerator: xpstories_backend\nRoot-Is-Purelib: false\nTag: %s\n" % _wheel_tag()


def _check_source_tree():
    for part in ("CMakeLists.txt", os.path.join("include", "xpstories.h")):
        if not os.path.isfile(os.path.join(SOURCE_TREE, part)):
            raise RuntimeError(
                "xpstories: the module is built from the source tree that holds python/, and %s has no %s; "
                "install from a checkout of the whole tree (pip install ./python, pip 21.3 or later)"
                % (SOURCE_TREE, part))


def _run(command):
    print("xpstories_backend:", " ".join(command), flush=True)
    subprocess.run(command, check=True)


def _build_library(build_folder):
    """The shared library built from the tree in build_folder; its path."""
    _check_source_tree()
    cmake = shutil.which("cmake")
    if not cmake:
        raise RuntimeError("xpstories: cmake is not installed (Debian package cmake); "
                           "the module carries the library, which it builds with cmake and a C++20 compiler")
    _run([cmake, "-S", SOURCE_TREE, "-B", build_folder, "-DCMAKE_BUILD_TYPE=Release", "-DXPSTORIES_TESTS=OFF"])
    build = [cmake, "--build", build_folder, "--target", "libxpstories"]
    # CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of jobs.
    if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        build += ["--parallel", str(os.cpu_count() or 2)]
    _run(build)
    return os.path.realpath(os.path.join(build_folder, LIBRARY_NAME))


def _package_files():
    """(path in the wheel, path on disk) of the module's own files."""
    files = []
    folder = os.path.join(PYTHON_FOLDER, PACKAGE)
    for parent, folders, names in os.walk(folder):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        for name in sorted(names):
            # A library left in the folder by hand is not the one this build makes.
            if name.endswith(".pyc") or name.startswith("libxpstories.so"):
                continue
            path = os.path.join(parent, name)
            files.append((os.path.relpath(path, PYTHON_FOLDER).replace(os.sep, "/"), path))
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _write_entry(archive, name, data, mode):
    entry = zipfile.ZipInfo(name, ZIP_DATE)
    entry.external_attr = (0o100000 | mode) << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(entry, data)


def _add(archive, record, name, data, mode):
    _write_entry(archive, name, data, mode)
    record.append(_record_line(name, data))


def _write_dist_info(folder, project):
    dist_info = os.path.join(folder, _dist_info_name(project))
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(project))
    with open(os.path.join(dist_info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    return os.path.basename(dist_info)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory, _project())


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    dist_info = _dist_info_name(project)
    wheel_name = "%s-%s-%s.whl" % (project["name"], project["version"], _wheel_tag())
    with tempfile.TemporaryDirectory(prefix="xpstories-build-") as build_folder:
        library = _build_library(build_folder)
        with open(library, "rb") as f:
            library_bytes = f.read()
    record = []
    partial = os.path.join(wheel_directory, wheel_name + ".part")
    with zipfile.ZipFile(partial, "w") as archive:
        for name, path in _package_files():
            with open(path, "rb") as f:
                _add(archive, record, name, f.read(), 0o644)
        _add(archive, record, PACKAGE + "/" + LIBRARY_NAME, library_bytes, 0o755)
        with open(os.path.join(SOURCE_TREE, "LICENSE"), "rb") as f:
            _add(archive, record, dist_info + "/LICENSE", f.read(), 0o644)
        _add(archive, record, dist_info + "/METADATA", _metadata(project).encode(), 0o644)
        _add(archive, record, dist_info + "/WHEEL", _wheel_file().encode(), 0o644)
        record.append(dist_info + "/RECORD,,\n")
        _write_entry(archive, dist_info + "/RECORD", "".join(record).encode(), 0o644)
    os.replace(partial, os.path.join(wheel_directory, wheel_name))
    return wheel_name

